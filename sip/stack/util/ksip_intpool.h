// The process-wide pool of 4-byte cells that hold the reference counts of CKXPtr.
// Unlocked: every user runs on the stack's thread.
#pragma once
#include <stdint.h>

#include "CKXPool.h"

extern "C" {

// A cell, or null when memory is exhausted; the cell counter grows by one.
int32_t* ksip_intpool_alloc(void);
void ksip_intpool_free(int32_t* cell);
// Cells handed out and not yet freed.
int32_t ksip_intpool_count(void);

}  // extern "C"

// The pool itself (for diagnosis and tests). It is never destroyed, so that counted
// pointers held by static objects can still be released during process exit.
CKXPool<KSIP_PAGE_SIZE>& ksip_intpool(void);
