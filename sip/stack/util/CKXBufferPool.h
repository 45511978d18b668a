// A pool of text buffers of one size class, with the bytes it has handed out. The
// buffer manager builds nine of them for its counters; no buffer is drawn from them.
#pragma once
#include <stdint.h>

#include "CKXAllocator.h"
#include "CKXPool.h"

template <int PageSize>
class CKXBufferPool : public CKXAllocator<char> {
 public:
  explicit CKXBufferPool(int block_size) : m_pool(block_size, 0) {}
  char* Allocate(int size) override;
  void Free(char* block) override;
  ~CKXBufferPool() override {}

  int32_t BytesInUse() const { return m_bytesInUse; }
  int BlockSize() const { return m_pool.BlockSize(); }

 private:
  CKXPool<PageSize> m_pool;
  int32_t m_bytesInUse = 0;
};

extern template class CKXBufferPool<KSIP_PAGE_SIZE>;
