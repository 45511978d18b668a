/*
 * Checks a pool of read buffers that allocates up to 64, hands returned ones out again and can
 * drop its free ones. The fixture tracks the buffers a test still holds and frees them itself,
 * leaving the free ones to the pool's destroy.
 */
#include "ports/conn_read_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
struct ReadPoolTest : ::testing::Test {
  conn_read_pool_t pool;
  std::vector<void*> out;
  void SetUp() override { conn_read_pool_init(&pool, this); }
  void TearDown() override {
    for (void* b : out) free(b);
    conn_read_pool_destroy(&pool);
  }
  void* get() {
    void* b = conn_read_pool_get(&pool);
    if (b) out.push_back(b);
    return b;
  }
  void put(void* b) {
    for (auto it = out.begin(); it != out.end(); ++it)
      if (*it == b) {
        out.erase(it);
        break;
      }
    conn_read_pool_put(&pool, b);
  }
};
}  // namespace

TEST_F(ReadPoolTest, AllocatesUpToSixtyFourThenNeedsTwoFree) {
  EXPECT_EQ(pool.owner, this);
  for (int i = 0; i < 64; ++i) ASSERT_NE(get(), nullptr) << i;
  EXPECT_EQ(pool.allocated, 64);
  EXPECT_EQ(get(), nullptr);
  void* first = out[0];
  put(first);
  EXPECT_EQ(get(), nullptr);  // one free buffer is not enough
  // put() erased the first entry, so out[0] is now a different buffer.
  put(out[0]);
  EXPECT_EQ(pool.free, 2);
  void* b = get();
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(pool.free, 1);
  EXPECT_EQ(pool.allocated, 64);
}

TEST_F(ReadPoolTest, ReusesFreeBuffersAndAllocatesAnewAfterFlush) {
  void* a = get();
  void* b = get();
  put(a);
  // Below the limit a single free buffer is enough to be reused.
  EXPECT_EQ(get(), a);  // taken from the free list
  EXPECT_EQ(pool.allocated, 2);
  put(a);
  put(b);
  conn_read_pool_flush(&pool);
  EXPECT_EQ(pool.free, 0);
  EXPECT_EQ(pool.allocated, 2);
  void* c = get();
  ASSERT_NE(c, nullptr);
  // A flush empties the free list but does not lower this count, so a new buffer makes it 3.
  EXPECT_EQ(pool.allocated, 3);
}
