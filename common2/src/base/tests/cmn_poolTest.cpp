/*
 * Tests a pool that keeps returned records on a bounded free list and otherwise falls back to the
 * heap. Whether a record came from the list is judged by its address and by the pool's free count.
 * The pooling mode is shared by the whole process, so the fixture turns it on before creating its
 * pool and off after destroying it. The permanent setting is tried only in a child process.
 */
#include "cmn_pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

class CmnPool : public ::testing::Test {
 protected:
  void SetUp() override {
    cmn_pools_enable(1);
    pool_ = cmn_pool_create("test", 32, 100);
  }
  void TearDown() override {
    cmn_pool_destroy(pool_);
    cmn_pools_enable(0);
  }
  std::vector<void*> take(int n) {
    std::vector<void*> v;
    for (int i = 0; i < n; ++i) {
      void* r = cmn_pool_get(pool_);
      // Writing the full size lets a memory checker notice a record that is too short, and it
      // overwrites any link left from the free list.
      memset(r, 0x5A, 32);  // each record is 32 usable bytes
      v.push_back(r);
    }
    return v;
  }
  cmn_pool_t* pool_ = nullptr;
};

// 50 of the 150 go back to the heap; ASan's leak check catches them if they do not.
TEST_F(CmnPool, FreeListStopsAtTheLimit) {
  std::vector<void*> records = take(150);
  for (void* r : records) cmn_pool_put(pool_, r);
  EXPECT_EQ(pool_->free_count, 100);

  std::vector<void*> again = take(100);
  EXPECT_EQ(pool_->free_count, 0);
  for (void* r : again)
    EXPECT_NE(std::find(records.begin(), records.end(), r), records.end()) << "reused record";
  for (void* r : again) cmn_pool_put(pool_, r);
}

// Records come back in reverse order of return. They are put back at the end, so that none is left
// outside the pool when it is destroyed.
TEST_F(CmnPool, LastReturnedIsTakenFirst) {
  std::vector<void*> r = take(2);
  cmn_pool_put(pool_, r[0]);
  cmn_pool_put(pool_, r[1]);
  EXPECT_EQ(cmn_pool_get(pool_), r[1]);
  EXPECT_EQ(cmn_pool_get(pool_), r[0]);
  cmn_pool_put(pool_, r[0]);
  cmn_pool_put(pool_, r[1]);
}

TEST_F(CmnPool, PoolingOffUsesTheHeap) {
  std::vector<void*> kept = take(3);
  for (void* r : kept) cmn_pool_put(pool_, r);
  ASSERT_EQ(pool_->free_count, 3);
  // The switch affects records from now on; the three already on the list stay there until the
  // pool is destroyed.
  cmn_pools_enable(0);
  void* fresh = cmn_pool_get(pool_);
  EXPECT_EQ(pool_->free_count, 3) << "free list untouched";
  cmn_pool_put(pool_, fresh);
  EXPECT_EQ(pool_->free_count, 3) << "freed to the heap";
}

TEST_F(CmnPool, BusyLockFallsBackToTheHeap) {
  std::vector<void*> kept = take(2);
  for (void* r : kept) cmn_pool_put(pool_, r);
  std::atomic<int> stage{0};
  // A second thread has to hold the lock, because its holder may enter again and would not find it
  // busy. The stage goes to 1 once the lock is held and to 2 when the checks are done.
  std::thread holder([&] {
    cmn_cs_enter(&pool_->lock);
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    cmn_cs_leave(&pool_->lock);
  });
  while (stage != 1) std::this_thread::yield();
  void* r = cmn_pool_get(pool_);  // must not wait for the holder
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::find(kept.begin(), kept.end(), r), kept.end());
  cmn_pool_put(pool_, r);
  // The put also met a busy lock, so the record went to the heap and the count is still 2.
  EXPECT_EQ(pool_->free_count, 2);
  stage = 2;
  holder.join();
}

TEST_F(CmnPool, NullPoolAndNullRecord) {
  EXPECT_EQ(cmn_pool_get(nullptr), nullptr);
  cmn_pool_put(pool_, nullptr);
  EXPECT_EQ(pool_->free_count, 0);
  cmn_pool_put(nullptr, malloc(8));  // goes to the heap
}

TEST_F(CmnPool, RecordsHoldTheFreeListLink) {
  cmn_pool_t* tiny = cmn_pool_create("tiny", 1, 10);
  // A free record stores the link to the next one in its own bytes, so a requested size of 1 is
  // raised to that of a pointer.
  EXPECT_EQ(tiny->element_size, sizeof(void*));
  void* a = cmn_pool_get(tiny);
  void* b = cmn_pool_get(tiny);
  cmn_pool_put(tiny, a);
  cmn_pool_put(tiny, b);
  EXPECT_EQ(cmn_pool_get(tiny), b);
  EXPECT_EQ(cmn_pool_get(tiny), a);
  cmn_pool_put(tiny, a);
  cmn_pool_put(tiny, b);
  cmn_pool_destroy(tiny);
}

TEST(CmnPoolNamed, SystemPoolsAndTheirLimits) {
  struct Case {
    const char* name;
    int limit;
  };
  static const Case cases[] = {
      {"kvlist", 100},
      {"kvpair", 500},
      {"message", 100},
      {"attribute", 500},
  };
  for (const Case& c : cases) {
    // The name selects one shared pool. A later request for 16 bytes fits its 48-byte records, but
    // one for 64 gets null.
    cmn_pool_t* p = cmn_pool_named(c.name, 48);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->limit, c.limit) << c.name;
    EXPECT_STREQ(p->name, c.name);
    EXPECT_EQ(cmn_pool_named(c.name, 16), p) << c.name << ": smaller records fit";
    EXPECT_EQ(p->element_size, 48u) << c.name << ": the first caller fixes the size";
    EXPECT_EQ(cmn_pool_named(c.name, 64), nullptr) << c.name << ": larger records would overrun";
  }
  EXPECT_EQ(cmn_pool_named("other", 8), nullptr);
  EXPECT_EQ(cmn_pool_named(nullptr, 8), nullptr);
}

TEST(CmnPoolsEnable, MinusOneIsForGood) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The setting cannot be undone, so it is made in a child process and the other tests keep a
  // working pool. The exit code is 0 only if mode 5 was stored as given, -1 survived both later
  // calls, and the returned record did not go to the free list.
  EXPECT_EXIT(
      {
        cmn_pools_enable(5);
        bool on = cmn_pools_mode() == 5;
        cmn_pools_enable(-1);
        cmn_pools_enable(1);
        cmn_pools_enable(0);
        cmn_pool_t* p = cmn_pool_named("kvpair", 16);
        void* r = cmn_pool_get(p);
        cmn_pool_put(p, r);
        exit(on && cmn_pools_mode() == -1 && p->free_count == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
