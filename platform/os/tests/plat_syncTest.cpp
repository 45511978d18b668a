/*
 * Exercises the platform lock, the counting semaphore and the atomic helpers through their public
 * functions. Each test builds the objects it needs and shares none with the others. The lock test
 * brings in a second thread, because the holder's own try succeeds at any depth and would prove
 * nothing. The semaphore tests stay on one thread, so their counts are arranged for no wait to
 * block.
 */
#include "plat_sync.h"

#include <cerrno>
#include <gtest/gtest.h>

#include <thread>

namespace {

// Tries the lock from a fresh thread and releases it there at once, so a success leaves the lock
// as it was. The join makes got safe to read.
bool try_elsewhere(plat::RecursiveLock* lock) {
  bool got = false;
  std::thread([&] {
    got = plat::lock_try_enter(lock);
    if (got) plat::lock_leave(lock);
  }).join();
  return got;
}

TEST(PlatLock, RecursiveForTheHolderOnly) {
  static plat::RecursiveLock early = PLAT_RECURSIVE_LOCK_INITIALIZER(7);
  plat::RecursiveLock made;
  ASSERT_EQ(plat::lock_init(&made, 3), 0);
  EXPECT_EQ(made.spin_count, 3u);
  EXPECT_EQ(early.spin_count, 7u);
  for (plat::RecursiveLock* l : {&early, &made}) {
    plat::lock_enter(l);
    plat::lock_enter(l);
    EXPECT_TRUE(plat::lock_try_enter(l));
    EXPECT_FALSE(try_elsewhere(l));
    plat::lock_leave(l);
    plat::lock_leave(l);
    // Three enters need three leaves: after two the depth is still 1, so the other thread is
    // refused.
    EXPECT_FALSE(try_elsewhere(l));
    plat::lock_leave(l);
    EXPECT_TRUE(try_elsewhere(l));
  }
  plat::lock_destroy(&made);
}

TEST(PlatSemaphore, CountsWithinTheMaximum) {
  struct Case {
    const char* what;
    int32_t initial, maximum;
    bool created;
  };
  static const Case cases[] = {
      {"empty", 0, 3, true},  {"full", 3, 3, true},           {"above maximum", 4, 3, false},
      {"negative", -1, 3, false}, {"no room at all", 0, 0, false},
  };
  for (const Case& c : cases) {
    plat::Semaphore* s = plat::semaphore_create(c.initial, c.maximum);
    EXPECT_EQ(s != nullptr, c.created) << c.what;
    plat::semaphore_destroy(s);
  }

  plat::Semaphore* s = plat::semaphore_create(1, 3);
  // A refused post must add nothing: the post of 2 below fits only if the count is still 1, and
  // takes it to exactly 3.
  EXPECT_FALSE(plat::semaphore_post(s, 3)) << "would pass the maximum";
  EXPECT_FALSE(plat::semaphore_post(s, 0));
  EXPECT_FALSE(plat::semaphore_post(s, -1));
  EXPECT_TRUE(plat::semaphore_post(s, 2));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(plat::semaphore_wait(s), 0);
  EXPECT_TRUE(plat::semaphore_post(s, 3));
  plat::semaphore_destroy(s);
  EXPECT_EQ(plat::semaphore_wait(nullptr), EINVAL);
  EXPECT_FALSE(plat::semaphore_post(nullptr, 1));
}

TEST(PlatAtomic, NewValueAnswered) {
  volatile int32_t cell = 0;
  EXPECT_EQ(plat::atomic_inc(&cell), 1);
  EXPECT_EQ(plat::atomic_dec(&cell), 0);
  EXPECT_EQ(plat::atomic_dec(&cell), -1);
}

}  // namespace

namespace {

TEST(PlatSemaphoreWaitUpTo, TakesWhatThereIsUpToTheLimit) {
  plat::Semaphore* s = plat::semaphore_create(5, 10);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(plat::semaphore_wait_up_to(s, 3), 3);
  // Only 2 of the 5 are left, so the call returns 2 instead of blocking for 8.
  EXPECT_EQ(plat::semaphore_wait_up_to(s, 8), 2);
  EXPECT_TRUE(plat::semaphore_post(s, 1));
  EXPECT_EQ(plat::semaphore_wait_up_to(s, 8), 1);
  EXPECT_EQ(plat::semaphore_wait_up_to(s, 0), -EINVAL);
  EXPECT_EQ(plat::semaphore_wait_up_to(nullptr, 1), -EINVAL);
  plat::semaphore_destroy(s);
}

}  // namespace
