/*
 * Reads the platform's wall and monotonic clocks in milliseconds and breaks seconds down into
 * calendar fields. Monotonic time is counted from a reading taken during static initialisation.
 */
#include "conn_clock.h"

#include <string.h>

#include "platform/os/plat_clock.h"

namespace {
// A later conversion of the same kind on this thread overwrites the record behind an earlier
// answer, so a caller that keeps a result passes out.
thread_local struct tm t_gm;
thread_local struct tm t_local;
const int64_t g_mono_start = plat::mono_ms();
const int64_t g_wall_start = plat::wall_ms();
}  // namespace

extern "C" {

int64_t conn_time_ms(int64_t* out) {
  int64_t ms = plat::wall_ms();
  if (out) *out = ms;
  return ms;
}

int64_t conn_wall_clock_ms(int64_t* out) { return conn_time_ms(out); }

int64_t conn_monotonic_ms(void) { return plat::mono_ms() - g_mono_start; }

int64_t conn_wall_clock_start_ms(void) { return g_wall_start; }

const struct tm* conn_gmtime(int64_t seconds, struct tm* out) {
  time_t t = static_cast<time_t>(seconds);
  if (!gmtime_r(&t, &t_gm)) return nullptr;
  if (out) *out = t_gm;
  return &t_gm;
}

const struct tm* conn_localtime(int64_t seconds, struct tm* out) {
  time_t t = static_cast<time_t>(seconds);
  if (!localtime_r(&t, &t_local)) return nullptr;
  if (out) *out = t_local;
  return &t_local;
}

}  // extern "C"
