// The stack's counted pointer: an object (a text buffer or a header entry), the cell of
// its shared count (from the process-wide integer pool) and the allocator that takes it
// back when the last handle lets go. Counts are plain integers: one thread.
#pragma once
#include <stdint.h>

#include "CKXAllocator.h"
#include "ksip_intpool.h"

class CKHdrInfo;

// How an object without allocator is released: a text buffer with free(), a header
// entry through its destructor.
void ksip_xptr_plain_free(char* object);
void ksip_xptr_plain_free(CKHdrInfo* object);

template <class T>
class CKXPtr {
 public:
  CKXPtr() {}
  CKXPtr(const CKXPtr& other) { Assign(other); }
  CKXPtr& operator=(const CKXPtr& other) {
    if (this != &other) Assign(other);
    return *this;
  }
  virtual ~CKXPtr() { Release(); }

  // Releases this handle, then shares other's object.
  void Assign(const CKXPtr& other) {
    if (other.m_pCount == m_pCount) return;  // same object (or both empty)
    // Taken before the release: other may live inside the object this handle frees.
    int32_t* cell = other.m_pCount;
    T* object = other.m_pObject;
    CKXAllocator<T>* allocator = other.m_pAllocator;
    if (cell) ++*cell;
    Release();
    m_pCount = cell;
    m_pObject = object;
    m_pAllocator = allocator;
  }

  // Drops this handle's reference; the last one frees the object and its cell.
  void Release() {
    if (!m_pCount) return;
    int32_t* cell = m_pCount;
    T* object = m_pObject;
    CKXAllocator<T>* allocator = m_pAllocator;
    m_pCount = nullptr;
    m_pObject = nullptr;
    m_pAllocator = nullptr;
    if (--*cell != 0) return;
    if (allocator)
      allocator->Free(object);
    else
      ksip_xptr_plain_free(object);
    ksip_intpool_free(cell);
  }

  // Makes this handle the first one of a new object (count 1); -1, with the handle
  // empty, when no count cell can be had.
  int Attach(T* object, CKXAllocator<T>* allocator) {
    Release();
    int32_t* cell = ksip_intpool_alloc();
    if (!cell) return -1;
    *cell = 1;
    m_pCount = cell;
    m_pObject = object;
    m_pAllocator = allocator;
    return 0;
  }

  T* Get() const { return m_pObject; }
  T* operator->() const { return m_pObject; }
  bool IsEmpty() const { return m_pCount == nullptr; }
  int32_t RefCount() const { return m_pCount ? *m_pCount : 0; }

 private:
  int32_t* m_pCount = nullptr;
  T* m_pObject = nullptr;
  CKXAllocator<T>* m_pAllocator = nullptr;
};
