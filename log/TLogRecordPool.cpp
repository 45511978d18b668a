/*
 * Hands out raw buffers of one size and takes returned ones back for reuse up to a limit. In the
 * single-thread form the first bytes of a returned buffer become its list link, so its contents do
 * not survive Put.
 */
#include "TLogRecordPool.h"

#include <stdlib.h>

TLogRecordPool::TLogRecordPool(size_t record_size, int keep_limit, bool shared)
    : m_record_size(record_size < sizeof(void*) ? sizeof(void*) : record_size),
      m_keep_limit(keep_limit),
      m_shared(shared),
      m_kept(0),
      m_first(nullptr) {
  if (m_shared && m_keep_limit > 0) m_ring.Init(m_keep_limit);
}

// Frees just the kept buffers; those still held by callers are not tracked here.
TLogRecordPool::~TLogRecordPool() {
  void* buffer = nullptr;
  while (m_ring.TryPop(&buffer)) free(buffer);
  while (m_first) {
    void* next = *static_cast<void**>(m_first);
    free(m_first);
    m_first = next;
  }
  m_kept = 0;
}

void* TLogRecordPool::Get() {
  void* buffer = nullptr;
  if (m_shared) {
    if (m_ring.TryPop(&buffer)) return buffer;
  } else if (m_first) {
    // Takes the buffer returned last.
    buffer = m_first;
    m_first = *static_cast<void**>(buffer);
    --m_kept;
    return buffer;
  }
  return malloc(m_record_size);
}

void TLogRecordPool::Put(void* buffer) {
  if (!buffer) return;
  if (m_shared) {
    if (m_ring.TryPush(buffer)) return;
  } else if (m_kept < m_keep_limit) {
    *static_cast<void**>(buffer) = m_first;
    m_first = buffer;
    ++m_kept;
    return;
  }
  free(buffer);
}
