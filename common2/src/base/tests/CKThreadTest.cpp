#include "CKThread.h"

#include <gtest/gtest.h>

#include "platform/os/plat_thread.h"

namespace {

struct Seen {
  void* argument = nullptr;
  size_t stack = 0;
};
Seen g_seen;
int remember(void* arg) {
  g_seen.argument = arg;
  g_seen.stack = plat::thread_stack_size_of_self();
  return 3;
}

TEST(CKThread, JoinNeedsASuccessfulStart) {
  CKThread never(remember, 0, nullptr, 0);
  EXPECT_EQ(never.Join(), -1);
  EXPECT_EQ(never.Terminate(), -1);

  CKThread no_routine(nullptr, 0, nullptr, 0);
  EXPECT_EQ(no_routine.Start(), -1);
  EXPECT_EQ(no_routine.IsStarted(), 0);
  EXPECT_EQ(no_routine.Join(), -1);
}

TEST(CKThread, StartRunsTheRoutineWithItsArgument) {
  int stored = 0, given = 0;
  struct Case {
    const char* what;
    bool with_argument;
    void* expected;
  };
  const Case cases[] = {
      {"stored argument", false, &stored},
      {"argument of Start", true, &given},
  };
  for (const Case& c : cases) {
    g_seen = Seen();
    // Far from the other tests' sizes: the C library hands a cached stack of up to
    // four times the size asked for to a new thread, which the size tests would see.
    CKThread t(remember, 524288, &stored, 0);
    ASSERT_EQ(c.with_argument ? t.Start(&given) : t.Start(), 0) << c.what;
    EXPECT_EQ(t.IsStarted(), 1);
    EXPECT_EQ(t.Join(), 0) << c.what;
    EXPECT_EQ(g_seen.argument, c.expected) << c.what;
    EXPECT_GE(g_seen.stack, 524288u) << c.what;
    EXPECT_EQ(t.IsStarted(), 1) << c.what << ": joining keeps the flag";
    EXPECT_EQ(t.Join(), -1) << c.what << ": the handle is closed";
    EXPECT_EQ(t.Terminate(), -1) << c.what;
  }
}

}  // namespace
