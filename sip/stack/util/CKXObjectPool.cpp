/*
 * Builds objects in place inside pooled blocks and counts the live ones; one shared pool serves
 * the header entries, which reach callers through a smart pointer that is given the pool as their
 * owner.
 */
#include "CKXObjectPool.h"

#include <new>

#include "message/CKHdrInfo.h"
#include "ksip_trace.h"

template <class T, int PageSize>
T* CKXObjectPool<T, PageSize>::Allocate(int size) {
  void* block = m_pool.Allocate();
  if (!block) return nullptr;
  T* object = new (block) T();
  ++m_live;
  if (ksip_trace_on(5))
    ksip_trace5("ksip:OBJPOOL[0x%p]:(%d): >> 0x%p\n", static_cast<void*>(this), m_live, static_cast<void*>(object));
  return object;
}

template <class T, int PageSize>
void CKXObjectPool<T, PageSize>::Free(T* object) {
  if (!object) return;
  --m_live;
  if (ksip_trace_on(5))
    ksip_trace5("ksip:OBJPOOL[0x%p]:(%d): << 0x%p\n", static_cast<void*>(this), m_live, static_cast<void*>(object));
  // The destructor must run before the block returns to the pool, which may hand it out again.
  object->~T();
  m_pool.Free(object);
}

template class CKXObjectPool<CKHdrInfo, KSIP_PAGE_SIZE>;

CKXObjectPool<CKHdrInfo, KSIP_PAGE_SIZE>& ksip_hdr_info_pool(void) {
  using Pool = CKXObjectPool<CKHdrInfo, KSIP_PAGE_SIZE>;
  // Placement in static storage means no destructor runs at exit, so entries released by late
  // static destructors still find their pool.
  alignas(Pool) static unsigned char storage[sizeof(Pool)];
  static Pool* pool = new (storage) Pool(84);
  return *pool;
}

static CKXObjectPool<CKHdrInfo, KSIP_PAGE_SIZE>& g_built = ksip_hdr_info_pool();

CKXPtr<CKHdrInfo>& ksip_alloc_hdr_info(CKXPtr<CKHdrInfo>& out) {
  out.Release();
  CKXObjectPool<CKHdrInfo, KSIP_PAGE_SIZE>& pool = ksip_hdr_info_pool();
  CKHdrInfo* entry = pool.Allocate(0);
  if (!entry) return out;
  // If Attach fails, the entry goes back here or it would leak.
  if (out.Attach(entry, &pool) != 0) pool.Free(entry);
  return out;
}
