// Allocation helpers that never return a failed allocation: on exhaustion they ask the
// installable handler, and without one (or when it gives up) they log and abort.
#pragma once
#include <stddef.h>

typedef int (*tmalloc_handler_t)(size_t size, const char* function_name);

extern "C" {

void* tmalloc(size_t size);
void* tcalloc(size_t count, size_t size);
char* tstrdup(const char* text);
void* tmemdup(const void* bytes, size_t n);
char* tstrncpy(char* destination, const char* source, int n);
tmalloc_handler_t tmalloc_set_handler(tmalloc_handler_t handler);

}  // extern "C"

namespace cmn_test {
// Replaces the C library allocation behind the helpers (null restores it), so that
// tests can make allocations fail without exhausting memory.
using raw_alloc_t = void* (*)(size_t size);
void set_raw_alloc(raw_alloc_t alloc);
}  // namespace cmn_test
