// Recycles fixed-size record buffers between the log writers and the writer thread.
// With a lock the pool may be used from any thread, and it never makes a caller
// sleep on its lock: under lasting contention Get allocates and Put frees instead.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "common2/src/base/CKMutex.h"

class TLogRecordPool {
 public:
  TLogRecordPool(size_t record_size, int keep_limit, bool locked);
  ~TLogRecordPool();
  TLogRecordPool(const TLogRecordPool&) = delete;
  TLogRecordPool& operator=(const TLogRecordPool&) = delete;

  // An uninitialised buffer of the record size, or null when memory runs out.
  void* Get();
  // Keeps the buffer for reuse, or frees it; null is ignored.
  void Put(void* buffer);

  int kept() const { return m_kept; }

 private:
  bool TryLock();
  void Unlock();

  size_t m_record_size;  // at least one pointer: a kept buffer links to the next
  int m_keep_limit;
  int m_kept;
  void* m_first;
  bool m_locked;
  CKMutex m_lock;
};
