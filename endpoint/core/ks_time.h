// The endpoint's 64-bit millisecond clock: a 32-bit millisecond tick of the monotonic
// clock in the low word and a wrap counter in the high word, so it keeps growing across
// the tick's wrap. Tests move it through the platform clock's fake hook. Any thread.
#pragma once
#include <stdint.h>

extern "C" int64_t ks_time_ms64(void);
