#include "TLogRecordPool.h"

#include <string.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(TLogRecordPool, KeepsUpToTheLimitAndReuses) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    TLogRecordPool pool(11280, 2, locked);
    void* a = pool.Get();
    void* b = pool.Get();
    void* c = pool.Get();
    ASSERT_TRUE(a && b && c);
    memset(a, 0x5A, 11280);  // the whole record size is usable
    pool.Put(a);
    pool.Put(b);
    EXPECT_EQ(pool.kept(), 2);
    pool.Put(c);  // beyond the limit: freed (the sanitizer sees a leak otherwise)
    EXPECT_EQ(pool.kept(), 2);
    pool.Put(nullptr);
    EXPECT_EQ(pool.kept(), 2);
    void* again = pool.Get();
    EXPECT_TRUE(again == a || again == b);
    EXPECT_EQ(pool.kept(), 1);
    pool.Put(again);
  }
}

TEST(TLogRecordPool, TinyRecordsStillLink) {
  TLogRecordPool pool(1, 4, false);
  void* a = pool.Get();
  void* b = pool.Get();
  pool.Put(a);
  pool.Put(b);
  EXPECT_EQ(pool.Get(), b);
  EXPECT_EQ(pool.Get(), a);
  pool.Put(a);
  pool.Put(b);
}

// Under contention the pool allocates or frees instead of waiting; nothing is lost.
TEST(TLogRecordPool, ConcurrentUse) {
  TLogRecordPool pool(64, 50, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 2000; ++i) {
        void* a = pool.Get();
        void* b = pool.Get();
        ASSERT_TRUE(a && b);
        pool.Put(a);
        pool.Put(b);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(pool.kept(), 50);
}

}  // namespace
