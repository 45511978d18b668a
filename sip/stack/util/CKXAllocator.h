// The allocator interface of the stack's pools: Allocate gives a new object or buffer
// (null on failure), Free takes it back. The template itself serves one T from the heap.
#pragma once
#include <new>

template <class T>
class CKXAllocator {
 public:
  virtual T* Allocate(int size) { return new (std::nothrow) T; }
  virtual void Free(T* object) { delete object; }
  virtual ~CKXAllocator() {}
};
