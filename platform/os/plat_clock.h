// Wall clock and monotonic ticks of the process, with a hook so that tests can
// fix or move both clocks. Thread-safe; the hook is process-wide.
#pragma once
#include <cstdint>

namespace plat {

// CLOCK_REALTIME cut to whole milliseconds since 1970-01-01 UTC.
int64_t wall_ms();
// CLOCK_MONOTONIC in milliseconds.
int64_t mono_ms();
// CLOCK_MONOTONIC in milliseconds, never faked: for code that paces real time (an audio
// device's 10 ms cadence), which a frozen test clock would stall.
int64_t realtime_ms();

// Test hook: from now on both clocks read the given values until moved or cleared.
void fake_clock_set(int64_t wall_ms, int64_t mono_ms);
// Moves both fake clocks forward (or back, for a negative step).
void fake_clock_advance(int64_t ms);
// Moves the fake wall clock alone (a clock jump); ticks stay.
void fake_clock_set_wall(int64_t wall_ms);
// Back to the system clocks.
void fake_clock_clear();
bool fake_clock_active();

}  // namespace plat
