// Recycles fixed-size record buffers between the log writers and the writer thread.
// A shared pool is a lock-free ring of kept buffers, so getting and returning one
// never waits on another thread: with none kept Get allocates, with the ring full Put
// frees. A pool for one thread keeps a plain list.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "CKBoundedRing.h"

class TLogRecordPool {
 public:
  TLogRecordPool(size_t record_size, int keep_limit, bool shared);
  ~TLogRecordPool();
  TLogRecordPool(const TLogRecordPool&) = delete;
  TLogRecordPool& operator=(const TLogRecordPool&) = delete;

  // An uninitialised buffer of the record size, or null when memory runs out.
  void* Get();
  // Keeps the buffer for reuse, or frees it; null is ignored.
  void Put(void* buffer);

  int kept() const { return m_shared ? m_ring.Size() : m_kept; }

 private:
  size_t m_record_size;  // at least one pointer: a kept buffer links to the next
  int m_keep_limit;
  bool m_shared;
  // One thread: a list.
  int m_kept;
  void* m_first;
  // Shared: the ring (empty when it could not be built: then every buffer is malloc'd).
  CKBoundedRing<void*> m_ring;
};
