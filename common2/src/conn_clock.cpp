/*
 * Reads the wall clock and breaks seconds into calendar fields. UTC and local results have
 * separate thread records, so each pointer holds until the same thread repeats that conversion; a
 * failure leaves out untouched.
 */
#include "conn_clock.h"

#include <string.h>

#include "platform/os/plat_clock.h"

namespace {
thread_local struct tm t_gm;
thread_local struct tm t_local;
}  // namespace

extern "C" {

int64_t conn_time_ms(int64_t* out) {
  int64_t ms = plat::wall_ms();
  if (out) *out = ms;
  return ms;
}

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
