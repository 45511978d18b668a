/*
 * Wraps a fixed-size block pool with a running byte count, raised by Allocate and lowered by Free,
 * and traces both at level 5.
 */
#include "CKXBufferPool.h"

#include "ksip_trace.h"

template <int PageSize>
char* CKXBufferPool<PageSize>::Allocate(int size) {
  // The requested size is ignored; the caller must fit within BlockSize().
  char* block = static_cast<char*>(m_pool.Allocate());
  if (!block) return nullptr;
  m_bytesInUse += m_pool.BlockSize();
  if (ksip_trace_on(5))
    ksip_trace5("ksip:BUFFPOOL[%d]:(%d): >> 0x%p\n", m_pool.BlockSize(), m_bytesInUse, static_cast<void*>(block));
  return block;
}

template <int PageSize>
void CKXBufferPool<PageSize>::Free(char* block) {
  if (!block) return;
  m_bytesInUse -= m_pool.BlockSize();
  if (ksip_trace_on(5))
    ksip_trace5("ksip:BUFFPOOL[%d]:(%d): << 0x%p\n", m_pool.BlockSize(), m_bytesInUse, static_cast<void*>(block));
  m_pool.Free(block);
}

template class CKXBufferPool<KSIP_PAGE_SIZE>;
