// Replaces the allocation functions of the test binary with counting forwarders to the
// real ones (the sanitizer's interceptors when present, else the C library's).
#include "ksip_alloc_counter.h"

#include <stddef.h>

#include <new>

extern "C" {
// Being weak, these have a null address when no sanitizer is linked in, and the forwarders test
// for that before each call.
void* __interceptor_malloc(size_t) __attribute__((weak));
void* __interceptor_calloc(size_t, size_t) __attribute__((weak));
void* __interceptor_realloc(void*, size_t) __attribute__((weak));
void* __interceptor_aligned_alloc(size_t, size_t) __attribute__((weak));
void __interceptor_free(void*) __attribute__((weak));
// The C library's own entry points do not come back through the malloc defined below, so
// forwarding to them cannot recurse.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

// Not instrumented: the loader calls malloc before the sanitizer runtime is ready.
#define KSIP_RAW __attribute__((no_sanitize_address, no_sanitize("undefined")))

namespace {
// Builtins rather than std::atomic, whose inline members would be instrumented.
int g_counting = 0;
long g_count = 0;

// Atomic adds keep the count exact across threads; relaxed order is enough because no other data
// is published through it.
KSIP_RAW inline void note() {
  if (__atomic_load_n(&g_counting, __ATOMIC_RELAXED)) __atomic_fetch_add(&g_count, 1, __ATOMIC_RELAXED);
}

// Does not count. operator new calls note() itself and then this function, so one new counts once;
// going through malloc would count it twice.
KSIP_RAW void* real_malloc(size_t n) { return __interceptor_malloc ? __interceptor_malloc(n) : __libc_malloc(n); }
KSIP_RAW void real_free(void* p) {
  if (__interceptor_free)
    __interceptor_free(p);
  else
    __libc_free(p);
}
}  // namespace

namespace ksip_test {
// The count is cleared before counting is switched on, so no allocation made after the switch is
// lost. A second start discards the running count, so pairs cannot be nested.
void AllocCountStart() {
  __atomic_store_n(&g_count, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&g_counting, 1, __ATOMIC_RELAXED);
}
long AllocCountStop() {
  __atomic_store_n(&g_counting, 0, __ATOMIC_RELAXED);
  return __atomic_load_n(&g_count, __ATOMIC_RELAXED);
}
}  // namespace ksip_test

extern "C" {
KSIP_RAW void* malloc(size_t n) {
  note();
  return real_malloc(n);
}
KSIP_RAW void* calloc(size_t n, size_t size) {
  note();
  return __interceptor_calloc ? __interceptor_calloc(n, size) : __libc_calloc(n, size);
}
// Counts as one allocation even when the block shrinks or stays where it is.
KSIP_RAW void* realloc(void* p, size_t n) {
  note();
  return __interceptor_realloc ? __interceptor_realloc(p, n) : __libc_realloc(p, n);
}
KSIP_RAW void* aligned_alloc(size_t alignment, size_t n) {
  note();
  return __interceptor_aligned_alloc ? __interceptor_aligned_alloc(alignment, n) : __libc_memalign(alignment, n);
}
}

void* operator new(size_t n) {
  note();
  // A zero size is raised to 1 because malloc(0) may return null, which would be taken for lack of
  // memory, while new must return a non-null pointer.
  void* p = real_malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
// Counted by the operator new it forwards to, so it must not call note() as well.
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  note();
  return real_malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
// The delete forms release through real_free, which picks the sanitizer or C library by the same
// kind of test as real_malloc, so a block returns to the allocator it came from.
void operator delete(void* p) noexcept { real_free(p); }
void operator delete[](void* p) noexcept { real_free(p); }
void operator delete(void* p, size_t) noexcept { real_free(p); }
void operator delete[](void* p, size_t) noexcept { real_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { real_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { real_free(p); }
