/*
 * Formats a second count as text and keeps the result per thread, so that repeated calls within
 * one second redo only the fraction. A new second forces a new calendar conversion, and a new
 * second or letter forces a new strftime. The fraction is then written behind the kept part in the
 * same buffer.
 */
#include "conn_time_text.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "common2/src/base/conn_clock.h"
#include "common2/src/base/timestr.h"

namespace {

struct Formatter {
  bool valid = false;
  int64_t second = 0;
  struct tm tm_of_second;
  char text[64] = {0};
  int length = 0;     // length of the date-and-time part in text
  char letter = 0;    // the letter that part was made for
};

thread_local Formatter t_fmt;

}  // namespace

extern "C" {

const char* conn_time_text(int64_t seconds, int32_t microseconds, char letter) {
  const char* format;
  if (letter == 'S')
    format = "%H:%M:%S";
  else if (letter == 'L')
    format = "%m/%d/%y %H:%M:%S";
  else
    return "error format";
  Formatter& f = t_fmt;
  if (!f.valid || f.second != seconds) {
    const struct tm* r =
        timestr_get_utc() ? conn_gmtime(seconds, &f.tm_of_second) : conn_localtime(seconds, &f.tm_of_second);
    // A failed conversion is cached as a zeroed calendar, so 'S' then prints 00:00:00 instead of
    // undefined fields.
    if (!r) memset(&f.tm_of_second, 0, sizeof(f.tm_of_second));
    f.second = seconds;
    f.valid = true;
    f.letter = 0;
  }
  if (f.letter != letter) {
    f.length = static_cast<int>(strftime(f.text, 33, format, &f.tm_of_second));
    f.letter = letter;
  }
  // 123456 microseconds give 1234, printed as ".1234"; the division cuts and does not round.
  unsigned fraction = static_cast<unsigned>((microseconds / 100) % 10000);
  snprintf(f.text + f.length, sizeof(f.text) - static_cast<size_t>(f.length), ".%04u", fraction);
  return f.text;
}

const char* conn_time_text_now(char letter) {
  timestr_pair_t p;
  timestr_get(&p);
  return conn_time_text(p.seconds, p.microseconds, letter);
}

void conn_time_text_clear(void) { t_fmt = Formatter(); }

}  // extern "C"
