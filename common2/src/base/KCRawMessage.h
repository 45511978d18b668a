// A growable byte buffer that may start on memory the caller provides: the caller's
// memory is written in place until it runs out, then the bytes move to a heap block
// of our own; the caller's memory is never freed. One thread at a time.
#pragma once
#include <stddef.h>
#include <stdint.h>

class KCRawMessage {
 public:
  // With memory: starts on it with that capacity. Without: allocates size bytes
  // (1024 for 0); capacity 0 when no block could be had.
  KCRawMessage(void* memory, int size);
  KCRawMessage(const KCRawMessage& other);
  KCRawMessage& operator=(const KCRawMessage& other);
  virtual ~KCRawMessage();

  // Room for at least need more bytes: capacity grows by half, or by need when
  // half is less. 1, or 0 with the buffer unchanged when no memory was obtained.
  int grow(int need);

  unsigned char* buffer() const { return m_buffer; }
  uint32_t used() const { return m_used; }
  int32_t capacity() const { return m_capacity; }

 protected:
  unsigned char* m_buffer;
  unsigned char* m_caller_buffer;
  uint32_t m_used;
  int32_t m_capacity;

 private:
  void copy_from(const KCRawMessage& other);
  void release();
};

namespace cmn_test {
// Replaces the allocator behind the message buffers (null restores realloc), so that
// tests can make growth fail.
using realloc_t = void* (*)(void* block, size_t size);
void set_message_realloc(realloc_t fn);
}  // namespace cmn_test
