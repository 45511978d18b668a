// The allocator interface of the stack's pools: Allocate gives a new object or buffer
// (null on failure), Free takes it back. The template itself serves one T from the heap.
#pragma once
#include <stdint.h>

#include <new>

template <class T>
class CKXAllocator {
 public:
  virtual T* Allocate(int size) { return new (std::nothrow) T; }
  virtual void Free(T* object) { delete object; }
  virtual ~CKXAllocator() {}
};

// The Release of a counted object that an allocator may own: one reference fewer; the
// last one hands the object back to its owner (or deletes it when it has none). The
// references left.
template <class T>
int ksip_release_owned(T* object, int32_t& ref_count, CKXAllocator<T>* owner) {
  if (ref_count != 1) return --ref_count;
  ref_count = 0;
  if (owner)
    owner->Free(object);
  else
    delete object;
  return 0;
}
