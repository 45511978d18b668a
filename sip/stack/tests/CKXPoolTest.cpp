/*
 * Pins down how the page pool cuts pages into blocks, when it takes another page and in which
 * order freed blocks return. The tests fill pages exactly and then ask for one block more, since
 * that is where a new page has to appear. Pages stay with the pool after their blocks are freed.
 */
#include "util/CKXPool.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "util/ksip_intpool.h"

TEST(CKXPool, BlockGeometry) {
  struct {
    int requested;
    int block;
    int per_page;
  } cases[] = {{3, 4, 2044}, {0, 4, 2044}, {4, 4, 2044}, {5, 8, 1022}, {84, 84, 97}, {86, 88, 92}, {8176, 8176, 1}};
  // Sizes round up to a multiple of 4, with 4 as the least, and 8176 bytes of a page are shared
  // out: 86 becomes 88, and 8176 / 88 gives 92 blocks.
  for (const auto& c : cases) {
    CKXPool<KSIP_PAGE_SIZE> pool(c.requested, 0);
    EXPECT_EQ(pool.BlockSize(), c.block) << c.requested;
    EXPECT_EQ(pool.BlocksPerPage(), c.per_page) << c.requested;
    EXPECT_EQ(pool.PageCount(), 0);
  }
  CKXPool<KSIP_PAGE_SIZE> grown(84, 200);  // 200 / 97 = 2 pages at once
  EXPECT_EQ(grown.PageCount(), 2);
  CKXPool<KSIP_PAGE_SIZE> below(84, 96);
  EXPECT_EQ(below.PageCount(), 0);
}

TEST(CKXPool, SecondPageAndReuse) {
  CKXPool<KSIP_PAGE_SIZE> pool(4, 0);
  std::vector<void*> blocks;
  std::set<void*> distinct;
  // A page holds 2044 blocks of 4 bytes, so the 2045th needs a second page.
  for (int i = 0; i < 2045; ++i) {
    void* b = pool.Allocate();
    ASSERT_NE(b, nullptr);
    *static_cast<int32_t*>(b) = i;  // the whole block is the caller's
    blocks.push_back(b);
    distinct.insert(b);
  }
  EXPECT_EQ(pool.PageCount(), 2);
  EXPECT_EQ(pool.BlocksOut(), 2045);
  EXPECT_EQ(distinct.size(), 2045u);
  // Reading back after all the writes would show blocks that overlap.
  for (int i = 0; i < 2045; ++i) EXPECT_EQ(*static_cast<int32_t*>(blocks[i]), i);
  for (void* b : blocks) pool.Free(b);
  EXPECT_EQ(pool.PageCount(), 2);
  EXPECT_EQ(pool.BlocksOut(), 0);
  // Both pages serve again without a third one; the last freed block comes first.
  EXPECT_EQ(pool.Allocate(), blocks.back());
  // Two pages hold 4088 blocks and one is already out, so this loop empties both exactly.
  for (int i = 1; i < 4088; ++i) ASSERT_NE(pool.Allocate(), nullptr);
  EXPECT_EQ(pool.PageCount(), 2);
  EXPECT_NE(pool.Allocate(), nullptr);
  EXPECT_EQ(pool.PageCount(), 3);
}

TEST(KsipIntpool, CellsAndCounter) {
  CKXPool<KSIP_PAGE_SIZE>& pool = ksip_intpool();
  EXPECT_EQ(pool.BlockSize(), 4);
  int32_t before = ksip_intpool_count();
  int pages = pool.PageCount();
  // One more cell than the pool has free takes exactly one new page, kept after freeing.
  int n = pool.FreeBlocks() + 1;
  std::vector<int32_t*> cells;
  for (int i = 0; i < n; ++i) cells.push_back(ksip_intpool_alloc());
  EXPECT_EQ(ksip_intpool_count(), before + n);
  EXPECT_EQ(pool.PageCount(), pages + 1);
  for (int32_t* c : cells) ksip_intpool_free(c);
  EXPECT_EQ(ksip_intpool_count(), before);
  EXPECT_EQ(pool.PageCount(), pages + 1);
  ksip_intpool_free(nullptr);
  EXPECT_EQ(ksip_intpool_count(), before);
}
