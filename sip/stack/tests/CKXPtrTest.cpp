/*
 * Follows counted handles from Attach through copies to the last release, and checks that the
 * object and its count cell go back exactly once. An allocator that counts its frees makes the
 * moment of release visible. Header entries from the object pool cover handles stored inside the
 * objects they manage.
 */
#include "util/CKXPtr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "message/CKHdrInfo.h"
#include "util/CKXObjectPool.h"

namespace {
// Counts what comes back through it.
class CountingAllocator : public CKXAllocator<char> {
 public:
  char* Allocate(int size) override { return static_cast<char*>(malloc(static_cast<size_t>(size))); }
  void Free(char* p) override {
    ++freed;
    free(p);
  }
  int freed = 0;
};
}  // namespace

TEST(CKXPtr, SharingAndRelease) {
  CountingAllocator alloc;
  int32_t cells = ksip_intpool_count();
  {
    CKXPtr<char> a;
    EXPECT_TRUE(a.IsEmpty());
    a.Release();  // nothing happens
    ASSERT_EQ(a.Attach(alloc.Allocate(8), &alloc), 0);
    // One cell serves all handles of an object, so the copies below take no more.
    EXPECT_EQ(ksip_intpool_count(), cells + 1);
    CKXPtr<char> b(a);
    CKXPtr<char> c;
    c.Assign(b);
    EXPECT_EQ(a.RefCount(), 3);
    EXPECT_EQ(c.Get(), a.Get());
    b.Release();
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(a.RefCount(), 2);
    EXPECT_EQ(alloc.freed, 0);
    a = a;  // self-assignment keeps the object
    EXPECT_EQ(c.RefCount(), 2);
    // Only c is left now, and its destructor at the end of the block frees the object.
    a.Release();
    EXPECT_EQ(alloc.freed, 0);
  }
  EXPECT_EQ(alloc.freed, 1);
  EXPECT_EQ(ksip_intpool_count(), cells);
}

TEST(CKXPtr, PlainAllocatorAndAssignFromInsideTheObject) {
  int32_t cells = ksip_intpool_count();
  CKXPtr<char> plain;
  ASSERT_EQ(plain.Attach(static_cast<char*>(malloc(4)), nullptr), 0);  // freed with free()
  plain.Release();
  EXPECT_EQ(ksip_intpool_count(), cells);

  // A handle assigned from a link that lives inside the entry it releases.
  CKXPtr<CKHdrInfo> first, second;
  ksip_alloc_hdr_info(first);
  ksip_alloc_hdr_info(second);
  first->m_next.Assign(second);
  second.Release();
  int live = ksip_hdr_info_pool().LiveCount();
  // The source handle lives in the entry that loses its last reference here, so its target must be
  // secured before that entry is freed.
  first.Assign(first->m_next);
  EXPECT_EQ(ksip_hdr_info_pool().LiveCount(), live - 1);
  EXPECT_EQ(first.RefCount(), 1);
  first.Release();
  EXPECT_EQ(ksip_hdr_info_pool().LiveCount(), live - 2);
  EXPECT_EQ(ksip_intpool_count(), cells);
}
