#include "TLogRecordPool.h"

#include <stdlib.h>

namespace {
const int kLockTries = 64;
}  // namespace


TLogRecordPool::TLogRecordPool(size_t record_size, int keep_limit, bool locked)
    : m_record_size(record_size < sizeof(void*) ? sizeof(void*) : record_size),
      m_keep_limit(keep_limit),
      m_kept(0),
      m_first(nullptr),
      m_locked(locked) {}

TLogRecordPool::~TLogRecordPool() {
  if (m_locked) m_lock.Lock();
  while (m_first) {
    void* next = *static_cast<void**>(m_first);
    free(m_first);
    m_first = next;
  }
  m_kept = 0;
  if (m_locked) m_lock.Unlock();
}

// The lock is held for a few instructions: a few more tries nearly always get it, where
// giving up at once sent the writer thread's every other record to malloc and free.
bool TLogRecordPool::TryLock() {
  if (!m_locked) return true;
  for (int i = 0; i < kLockTries; ++i)
    if (cmn_mutex_trylock(m_lock.Record()) == 0) return true;
  return false;
}

void TLogRecordPool::Unlock() {
  if (m_locked) m_lock.Unlock();
}

void* TLogRecordPool::Get() {
  void* buffer = nullptr;
  if (TryLock()) {
    if (m_first) {
      buffer = m_first;
      m_first = *static_cast<void**>(buffer);
      --m_kept;
    }
    Unlock();
  }
  return buffer ? buffer : malloc(m_record_size);
}

void TLogRecordPool::Put(void* buffer) {
  if (!buffer) return;
  if (TryLock()) {
    const bool keep = m_kept < m_keep_limit;
    if (keep) {
      *static_cast<void**>(buffer) = m_first;
      m_first = buffer;
      ++m_kept;
    }
    Unlock();
    if (keep) return;
  }
  free(buffer);
}
