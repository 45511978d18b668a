// Wall clock in milliseconds, monotonic ticks and calendar breakdown, shared by
// commonlib and ConnLib. The process-start readings are taken by static initialisers.
#pragma once
#include <stdint.h>
#include <time.h>

extern "C" {

int64_t conn_time_ms(int64_t* out);
// Milliseconds since 1970-01-01 UTC (event times, the timer clock); also stored
// through out when given.
int64_t conn_wall_clock_ms(int64_t* out);
// Milliseconds of the monotonic tick counter since the process started.
int64_t conn_monotonic_ms(void);
// The first wall-clock reading of the process (the timer clock's origin).
int64_t conn_wall_clock_start_ms(void);
// Answer a per-thread conversion record (null on failure); copied to out when given.
const struct tm* conn_gmtime(int64_t seconds, struct tm* out);
const struct tm* conn_localtime(int64_t seconds, struct tm* out);

}  // extern "C"
