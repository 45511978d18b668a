// The log library's clocks: the wall clock cut to whole milliseconds. Every stamp
// (records, banner, start time, writer) reads the time through these.
#pragma once
#include <stdint.h>

extern "C" {

// Seconds since 1970 (all 64 bits) and the milliseconds times 1000; answers 0.
int log_clock_now(int64_t* seconds, int32_t* microseconds);
// The same reading for time stamps; either out may be null.
void log_time_of_day(int64_t* seconds, int32_t* microseconds);

}  // extern "C"
