/*
 * Checks that the lock is recursive for its holder, closed to another thread until every enter has
 * its leave, and answers -1 to null.
 */
#include "log_cs.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

// The try needs its own thread, because the holder's would succeed. A lock gained there is left
// there.
int TryElsewhere(log_cs_t* cs) {
  int r = -2;
  std::thread([&] {
    r = log_cs_try_enter(cs);
    if (r == 0) log_cs_leave(cs);
  }).join();
  return r;
}

TEST(LogCs, RecursiveWithTryEnter) {
  log_cs_t cs;
  ASSERT_EQ(log_cs_init(&cs), 0);
  EXPECT_EQ(log_cs_enter(&cs), 0);
  EXPECT_EQ(log_cs_try_enter(&cs), 0);  // the holder enters again
  EXPECT_EQ(TryElsewhere(&cs), 1);
  EXPECT_EQ(log_cs_leave(&cs), 0);
  EXPECT_EQ(TryElsewhere(&cs), 1);
  EXPECT_EQ(log_cs_leave(&cs), 0);
  EXPECT_EQ(TryElsewhere(&cs), 0);
  EXPECT_EQ(log_cs_delete(&cs), 0);
}

TEST(LogCs, NullAnswersMinusOne) {
  EXPECT_EQ(log_cs_init(nullptr), -1);
  EXPECT_EQ(log_cs_delete(nullptr), -1);
  EXPECT_EQ(log_cs_enter(nullptr), -1);
  EXPECT_EQ(log_cs_leave(nullptr), -1);
  EXPECT_EQ(log_cs_try_enter(nullptr), -1);
}

}  // namespace
