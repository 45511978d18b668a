/*
 * Sends the allocations of its helpers through one retry loop, steered by two atomic function
 * pointers: the exhaustion handler and a replaceable allocator. The duplicating helpers add a copy
 * on top, while tstrncpy allocates nothing and writes to the caller's buffer.
 */
#include "tmalloc.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "cmn_log.h"

namespace {
std::atomic<tmalloc_handler_t> g_handler{nullptr};
std::atomic<cmn_test::raw_alloc_t> g_raw_alloc{nullptr};

void* raw_alloc(size_t size) {
  cmn_test::raw_alloc_t alloc = g_raw_alloc.load();
  return alloc ? alloc(size) : malloc(size);
}

// Tries until the allocation succeeds or the handler gives up; then the program ends.
void* alloc_or_die(size_t size, const char* handler_name, const char* failure_line) {
  for (;;) {
    void* p = raw_alloc(size);
    if (p) return p;
    // Loaded anew each round, so a handler swapped in meanwhile is used; its answer of 0 means try
    // again.
    tmalloc_handler_t handler = g_handler.load();
    if (!handler || handler(size, handler_name) != 0) break;
  }
  cmn_log(0, "%s", failure_line);
  abort();
}
}  // namespace

namespace cmn_test {
void set_raw_alloc(raw_alloc_t alloc) { g_raw_alloc = alloc; }
}  // namespace cmn_test

extern "C" {

void* tmalloc(size_t size) {
  // malloc(0) may return null, which would pass for an exhausted heap, so one byte is requested.
  return alloc_or_die(size ? size : 1, "tmalloc", "tmalloc: out of memory\n");
}

void* tcalloc(size_t count, size_t size) {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    // No block can have that size: the same end as an exhausted heap.
    cmn_log(0, "%s", "tcalloc: out of memory\n");
    abort();
  }
  void* p = alloc_or_die(total ? total : 1, "tcalloc", "tcalloc: out of memory\n");
  // malloc leaves the bytes unset, so they are zeroed here.
  memset(p, 0, total ? total : 1);
  return p;
}

char* tstrdup(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char* p = static_cast<char*>(alloc_or_die(n, "tsrtdup", "tstrdup: out of memory\n"));
  memcpy(p, text, n);
  return p;
}

void* tmemdup(const void* bytes, size_t n) {
  // Null here means there was nothing to copy.
  if (!bytes || n == 0) return nullptr;
  void* p = alloc_or_die(n, "tmemdup", "tmemdup: out of memory\n");
  memcpy(p, bytes, n);
  return p;
}

char* tstrncpy(char* destination, const char* source, int n) {
  if (!destination || !source || n < 0) return nullptr;
  strncpy(destination, source, static_cast<size_t>(n));
  // The terminator goes to index n, so the destination needs n + 1 bytes.
  destination[n] = '\0';
  return destination;
}

tmalloc_handler_t tmalloc_set_handler(tmalloc_handler_t handler) { return g_handler.exchange(handler); }

}  // extern "C"
