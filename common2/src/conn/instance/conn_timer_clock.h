// The time base of the timer queues: a millisecond counter from 0 at process start
// that follows the wall clock by differences. A step back, or one of ten minutes or
// more, is not added (the counter stands still across a clock change) and is kept as
// the last jump, which a caller reads once. Process-wide and thread-safe.
#pragma once
#include <stdint.h>

#define CONN_TIMER_CLOCK_MAX_STEP 600000  // ms; a larger forward step is a clock change

extern "C" {

int64_t conn_timer_clock_ms(void);
// The last jump in ms (0 when none), then cleared.
int64_t conn_timer_clock_jump(void);

}  // extern "C"
