/*
 * Keeps message bytes in a block that is either lent by the caller or taken from the heap, and
 * tells the two apart by comparing m_buffer with m_caller_buffer. Construction, copying and growth
 * all take memory through one replaceable allocator. When that fails, the constructors leave
 * capacity 0, and growth leaves the present block in use. Release frees the block only when it is
 * not the caller's.
 */
#include "KCRawMessage.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {
std::atomic<cmn_test::realloc_t> g_realloc{nullptr};

// Message buffers may fail to grow (the caller gets 0 and keeps its message), so
// they use the C library directly rather than the aborting allocation helpers.
void* buffer_realloc(void* block, size_t size) {
  cmn_test::realloc_t fn = g_realloc.load();
  return fn ? fn(block, size) : realloc(block, size);
}
}  // namespace

namespace cmn_test {
// Blocks from a replacement are still released with free(), so it must return memory that free()
// accepts.
void set_message_realloc(realloc_t fn) { g_realloc = fn; }
}  // namespace cmn_test

KCRawMessage::KCRawMessage(void* memory, int size)
    : m_buffer(nullptr), m_caller_buffer(nullptr), m_used(0), m_capacity(0) {
  if (memory) {
    m_buffer = m_caller_buffer = static_cast<unsigned char*>(memory);
    m_capacity = size > 0 ? size : 0;
    return;
  }
  if (size < 0) return;
  if (size == 0) size = 1024;
  m_buffer = static_cast<unsigned char*>(buffer_realloc(nullptr, size_t(size)));
  if (m_buffer) m_capacity = size;
}

KCRawMessage::KCRawMessage(const KCRawMessage& other)
    : m_buffer(nullptr), m_caller_buffer(nullptr), m_used(0), m_capacity(0) {
  copy_from(other);
}

KCRawMessage& KCRawMessage::operator=(const KCRawMessage& other) {
  if (this == &other) return *this;
  release();
  copy_from(other);
  return *this;
}

KCRawMessage::~KCRawMessage() { release(); }

// The copy gets its own heap block even when the source still sits on caller memory, so neither
// depends on the other's lifetime.
void KCRawMessage::copy_from(const KCRawMessage& other) {
  m_buffer = nullptr;
  m_caller_buffer = nullptr;
  m_used = 0;
  m_capacity = 0;
  if (other.m_capacity <= 0) return;
  m_buffer = static_cast<unsigned char*>(buffer_realloc(nullptr, size_t(other.m_capacity)));
  if (!m_buffer) return;
  memcpy(m_buffer, other.m_buffer, size_t(other.m_capacity));
  m_capacity = other.m_capacity;
  m_used = other.m_used;
}

void KCRawMessage::release() {
  if (m_buffer && m_buffer != m_caller_buffer) free(m_buffer);
  m_buffer = nullptr;
  m_caller_buffer = nullptr;
  m_used = 0;
  m_capacity = 0;
}

int KCRawMessage::grow(int need) {
  if (need < 0) return 0;
  const int64_t half = m_capacity / 2;
  int64_t capacity = int64_t(m_capacity) + half;
  // From capacity 1024, a need of 100 gives 1536, and a need of 2000 gives 1024 + 512 + 2000 =
  // 3536.
  if (half < need) capacity += need;
  // The sum is 64-bit, so a result beyond the int32_t capacity is refused here instead of
  // wrapping.
  if (capacity > INT32_MAX || capacity <= 0) return 0;
  unsigned char* block;
  if (!m_buffer || m_buffer == m_caller_buffer) {
    block = static_cast<unsigned char*>(buffer_realloc(nullptr, size_t(capacity)));
    if (!block) return 0;
    if (m_buffer && m_capacity > 0) memcpy(block, m_buffer, size_t(m_capacity));
  } else {
    // A failed realloc leaves the old block valid, so m_buffer is replaced only after the check.
    block = static_cast<unsigned char*>(buffer_realloc(m_buffer, size_t(capacity)));
    if (!block) return 0;
  }
  m_buffer = block;
  m_capacity = int32_t(capacity);
  return 1;
}
