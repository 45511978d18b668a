/*
 * Checks the block cache: freed blocks of exactly CONN_BLOCK_SIZE are kept for reuse up to a
 * limit, and other sizes go past it. Cached blocks outlive a test, so each test flushes first to
 * count from zero and flushes again at its end.
 */
#include "ports/conn_block_pool.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

TEST(ConnBlockPool, CachesAtMostAThousandBlocks) {
  conn_block_flush();
  std::vector<void*> blocks;
  // All 1005 blocks are held at once, so freeing them overruns the limit by five.
  for (int i = 0; i < 1005; ++i) blocks.push_back(conn_block_alloc(CONN_BLOCK_SIZE));
  for (void* b : blocks) conn_block_free(b, CONN_BLOCK_SIZE);
  EXPECT_EQ(conn_block_cached(), 1000);
  void* again = conn_block_alloc(CONN_BLOCK_SIZE);
  EXPECT_EQ(conn_block_cached(), 999);
  conn_block_free(again, CONN_BLOCK_SIZE);
  conn_block_flush();
  EXPECT_EQ(conn_block_cached(), 0);
}

TEST(ConnBlockPool, OtherSizesBypassTheCache) {
  conn_block_flush();
  void* b = conn_block_alloc(100);
  conn_block_free(b, 100);
  EXPECT_EQ(conn_block_cached(), 0);
  void* big = conn_block_alloc(CONN_BLOCK_SIZE);
  conn_block_free(big, CONN_BLOCK_SIZE);
  void* other = conn_block_alloc(CONN_BLOCK_SIZE + 1);  // only the exact size is served from the cache
  EXPECT_NE(other, big);
  EXPECT_EQ(conn_block_cached(), 1);
  conn_block_free(other, CONN_BLOCK_SIZE + 1);
  void* copy = conn_block_copy("abc", 3);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(copy, "abc", 3), 0);
  conn_block_free(copy, 3);
  conn_block_flush();
}
