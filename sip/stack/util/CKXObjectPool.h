// A pool of objects constructed in fixed blocks of a CKXPool. The process-wide
// instance for header entries is ksip_hdr_info_pool(); its live count is exported as
// "Hdr infos". Unlocked: one thread.
#pragma once
#include <stdint.h>

#include "CKXAllocator.h"
#include "CKXPool.h"

template <class T, int PageSize>
class CKXObjectPool : public CKXAllocator<T> {
 public:
  explicit CKXObjectPool(int initial_count) : m_pool(static_cast<int>(sizeof(T)), initial_count) {}
  // Constructs a T in a block; null when no block could be had.
  T* Allocate(int size) override;
  // Destroys the object without freeing its memory and returns the block.
  void Free(T* object) override;
  ~CKXObjectPool() override {}

  int32_t LiveCount() const { return m_live; }
  const CKXPool<PageSize>& Pool() const { return m_pool; }

 private:
  CKXPool<PageSize> m_pool;
  int32_t m_live = 0;
};

class CKHdrInfo;
extern template class CKXObjectPool<CKHdrInfo, KSIP_PAGE_SIZE>;

// The process-wide header-entry pool (84 initial entries, below one page, so it starts
// without pages). Never destroyed, so entries released during process exit stay valid.
CKXObjectPool<CKHdrInfo, KSIP_PAGE_SIZE>& ksip_hdr_info_pool(void);

// A new header entry in a new handle (count 1, the pool as allocator); an empty handle
// when the pool has no block.
template <class T>
class CKXPtr;
CKXPtr<CKHdrInfo>& ksip_alloc_hdr_info(CKXPtr<CKHdrInfo>& out);
