/*
 * Checks two shared helpers: the comparison of byte spans and the atomic increment.
 */
#include "util/ksip_shared.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(KsipShared, SpanEqual) {
  // a and b hold the same bytes at different addresses, so equality has to come from the contents.
  char a[] = "abc", b[] = "abc", c[] = "abd";
  struct {
    const char* what;
    TKSpan x, y;
    int equal;
  } cases[] = {
      {"both absent", TKSpan(), TKSpan(), 1},
      {"absent and empty", TKSpan(), TKSpan(a, 0), 1},
      {"same bytes elsewhere", TKSpan(a, 3), TKSpan(b, 3), 1},
      {"one byte differs", TKSpan(a, 3), TKSpan(c, 3), 0},
      {"prefix", TKSpan(a, 2), TKSpan(b, 3), 0},
      {"absent and present", TKSpan(), TKSpan(a, 1), 0},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(ksip_span_equal(k.x, k.y), k.equal) << k.what;
    EXPECT_EQ(ksip_span_equal(k.y, k.x), k.equal) << k.what;
  }
}

TEST(KsipShared, AtomicIncrementFromManyThreads) {
  volatile int32_t counter = 0;
  // The increment returns the new value, not the old one.
  EXPECT_EQ(ksip_atomic_increment(&counter), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&counter] {
      for (int i = 0; i < 10000; ++i) ksip_atomic_increment(&counter);
    });
  for (std::thread& t : threads) t.join();
  // 1 from the first call plus 4 times 10000; a lost update would leave less. The joins come first
  // so that all increments are done.
  EXPECT_EQ(counter, 40001);
}
