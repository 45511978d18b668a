/*
 * Reads the wall clock in milliseconds, splits it into a seconds and microseconds pair, and
 * renders such pairs as fixed-width text. The stamp and time texts are cached per thread: the part
 * down to the second is rebuilt when the second changes, while the fraction is written over its
 * place on each call. A shared atomic setting picks UTC or local time. The date comparisons and
 * the month lookup stand apart and touch no shared state.
 */
#include "timestr.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "cmn_string.h"
#include "conn_clock.h"
#include "platform/os/plat_clock.h"

namespace {
// Zero renders local time, a positive value UTC.
std::atomic<int> g_utc{0};

// The longest stamp, mm/dd/yy hh:mm:ss.cccc, takes 22 characters and a terminator.
constexpr int kBufSize = 25;

// Per-thread buffers: stamps are taken on several threads at once.
struct StampState {
  char buf[kBufSize] = {0};
  bool has_seconds = false;
  int32_t seconds = 0;
  // Hour and tens of minutes of the last dated stamp, such as 12:3; zeros at first, so a thread's
  // first stamp carries its date.
  char kept[4] = {0};
};
struct TimeState {
  char buf[kBufSize] = {0};
  bool has_seconds = false;
  int32_t seconds = 0;
};
thread_local StampState t_stamp;
thread_local TimeState t_time;
thread_local char t_strftime[kBufSize];
thread_local char t_datetime[kBufSize];

bool broken_down(int64_t seconds, struct tm* out) {
  const struct tm* r = g_utc.load() ? conn_gmtime(seconds, out) : conn_localtime(seconds, out);
  return r != nullptr;
}

void put_fraction(char* at, int32_t microseconds) {
  // Units of 100 microseconds: 123456 becomes 1234 and prints as .1234.
  int32_t f = (microseconds / 100) % 10000;
  unsigned v = static_cast<unsigned>(f < 0 ? f + 10000 : f);  // four digits even for bad input
  at[0] = '.';
  at[1] = static_cast<char>('0' + v / 1000);
  at[2] = static_cast<char>('0' + (v / 100) % 10);
  at[3] = static_cast<char>('0' + (v / 10) % 10);
  at[4] = static_cast<char>('0' + v % 10);
  at[5] = '\0';
}

int64_t now_seconds() { return plat::wall_ms() / 1000; }

const char* const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
}  // namespace

extern "C" {

int32_t timestr_get(timestr_pair_t* pair) {
  int64_t ms = plat::wall_ms();
  timestr_pair_t p;
  p.seconds = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ms / 1000)));
  p.microseconds = static_cast<int32_t>(ms % 1000) * 1000;
  if (pair) *pair = p;
  return p.microseconds;
}

static int64_t pack_pair(const timestr_pair_t& p) {
  // Microseconds take the high half; the unsigned casts keep a negative seconds value from
  // spreading its sign bits over them.
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(p.microseconds)) << 32) |
                              static_cast<uint32_t>(p.seconds));
}

int64_t timestr_now(void) {
  timestr_pair_t p;
  timestr_get(&p);
  return pack_pair(p);
}

int64_t timestr_after_ms(uint32_t milliseconds) {
  timestr_pair_t p;
  timestr_get(&p);
  // Unsigned sums: the 32-bit seconds wrap instead of overflowing.
  uint32_t seconds = static_cast<uint32_t>(p.seconds) + milliseconds / 1000;
  // Both parts are at most 999000, so one carry is enough: 700000 plus 1500 ms gives 1200000,
  // stored as two more seconds and 200000.
  int32_t micro = p.microseconds + static_cast<int32_t>(milliseconds % 1000) * 1000;
  if (micro >= 1000000) {
    seconds += 1;
    micro -= 1000000;
  }
  p.seconds = static_cast<int32_t>(seconds);
  p.microseconds = micro;
  return pack_pair(p);
}

void timestr_get_pair(timestr_pair_t* pair) {
  if (pair) timestr_get(pair);
}

const char* timestr_stamp(void) {
  timestr_pair_t p;
  timestr_get(&p);
  return timestr_stamp_of(p.seconds, p.microseconds);
}

const char* timestr_stamp_of(int32_t seconds, int32_t microseconds) {
  StampState& s = t_stamp;
  if (!s.has_seconds || s.seconds != seconds) {
    struct tm tmv;
    if (!broken_down(static_cast<int64_t>(seconds), &tmv)) memset(&tmv, 0, sizeof(tmv));
    // The text has a fixed width even for a zeroed tm, which puts the time at offset 9 and the dot
    // at 17; cccc reserves room for the digits.
    strftime(s.buf, sizeof(s.buf), "%m/%d/%y %H:%M:%S.cccc", &tmv);
    s.seconds = seconds;
    s.has_seconds = true;
  }
  put_fraction(s.buf + 17, microseconds);
  char* time_part = s.buf + 9;
  // Going from 12:39 to 12:40 changes the kept characters and returns the dated text; 12:41 then
  // returns the time alone.
  if (memcmp(time_part, s.kept, 4) == 0) return time_part;
  memcpy(s.kept, time_part, 4);
  return s.buf;
}

const char* timestr_time_text(void) {
  timestr_pair_t p;
  timestr_get(&p);
  TimeState& s = t_time;
  if (!s.has_seconds || s.seconds != p.seconds) {
    struct tm tmv;
    if (!broken_down(static_cast<int64_t>(p.seconds), &tmv)) memset(&tmv, 0, sizeof(tmv));
    strftime(s.buf, sizeof(s.buf), "%H:%M:%S.cccc", &tmv);
    s.seconds = p.seconds;
    s.has_seconds = true;
  }
  put_fraction(s.buf + 8, p.microseconds);
  return s.buf;
}

const char* timestr_strftime(const char* format) {
  struct tm tmv;
  t_strftime[0] = '\0';
  if (format && broken_down(now_seconds(), &tmv)) {
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, so it is
    // emptied.
    if (strftime(t_strftime, sizeof(t_strftime), format, &tmv) == 0) t_strftime[0] = '\0';
  }
  return t_strftime;
}

// Shares its buffer with timestr_strftime, so each call overwrites the other's text.
const char* timestr_date_text(void) { return timestr_strftime("%m/%d/%y"); }

const char* timestr_datetime_text(void) {
  struct tm tmv;
  t_datetime[0] = '\0';
  if (broken_down(now_seconds(), &tmv)) strftime(t_datetime, sizeof(t_datetime), "%m/%d/%y@%H:%M:%S", &tmv);
  return t_datetime;
}

int timestr_compare_ymd(int ya, int ma, int da, int yb, int mb, int db) {
  if (ya != yb) return ya > yb ? 1 : -1;
  if (ma != mb) return ma > mb ? 1 : -1;
  if (da != db) return da > db ? 1 : -1;
  return 0;
}

int timestr_compare_dates(const char* a, const char* b) {
  if (!a || !b) return 0;
  int da, ya, db, yb;
  char ma[4] = {0}, mb[4] = {0};
  // %3s plus its terminator fills the four-byte arrays exactly. A null or unparsable date gives 0,
  // the same answer as equal dates.
  if (sscanf(a, "%d-%3s-%d", &da, ma, &ya) != 3) return 0;
  if (sscanf(b, "%d-%3s-%d", &db, mb, &yb) != 3) return 0;
  // An unknown month counts as -1 and sorts before January.
  return timestr_compare_ymd(ya, timestr_month_number(ma), da, yb, timestr_month_number(mb), db);
}

int timestr_month_number(const char* text) {
  if (!text) return -1;
  for (int i = 0; i < 12; ++i)
    if (cmn_stricmp_null(text, kMonths[i]) == 0) return i + 1;
  return -1;
}

int timestr_set_utc(int value) {
  int prev = g_utc.load();
  // A negative value changes nothing, so passing -1 just reads the setting.
  if (value >= 0) g_utc = value;
  return prev;
}

int timestr_get_utc(void) { return g_utc.load(); }

}  // extern "C"
