/*
 * Splits the platform's millisecond wall clock into seconds and a fraction, shared by both entry
 * points.
 */
#include "log_clock.h"

#include "platform/os/plat_clock.h"

namespace {

void read_clock(int64_t* seconds, int32_t* microseconds) {
  const int64_t ms = plat::wall_ms();
  // Floor division keeps the fraction positive for times before 1970.
  int64_t s = ms / 1000;
  int64_t rest = ms % 1000;
  if (rest < 0) {
    // For -1 ms the remainder is -1, which becomes 999 with the second lowered to -1.
    rest += 1000;
    --s;
  }
  if (seconds) *seconds = s;
  if (microseconds) *microseconds = int32_t(rest * 1000);
}

}  // namespace

extern "C" {

int log_clock_now(int64_t* seconds, int32_t* microseconds) {
  read_clock(seconds, microseconds);
  return 0;
}

void log_time_of_day(int64_t* seconds, int32_t* microseconds) { read_clock(seconds, microseconds); }

}  // extern "C"
