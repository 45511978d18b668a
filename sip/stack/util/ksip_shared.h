// Small operations that several layers of the stack share: the process-wide counter
// increment and span equality.
#pragma once
#include <stdint.h>

#include "message/TKSpan.h"

extern "C" {

// One sequentially consistent atomic addition; the new value.
int32_t ksip_atomic_increment(volatile int32_t* counter);

}  // extern "C"

// 1 when both spans are absent or empty; else 1 only for equal lengths and bytes of two
// present spans (case-sensitive); 0 otherwise.
int ksip_span_equal(const TKSpan& a, const TKSpan& b);
