/*
 * Checks thread creation, joining, stack size, ids, nice value and sleeping, partly against the
 * kernel's own answers. A thread body reports or is steered through a pointer to a variable of the
 * test that starts it. Where a test joins, the join orders the thread's writes before the test's
 * reads and keeps the test's locals alive long enough; the thread without a handle reports through
 * an atomic instead.
 */
#include "plat_thread.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace {

void store_id(void* arg) { *static_cast<int32_t*>(arg) = plat::thread_id(); }

TEST(PlatThread, RunsAndJoins) {
  int32_t id = 0;
  plat::Thread* t = nullptr;
  ASSERT_EQ(plat::thread_create(&t, store_id, &id, 0), 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(plat::thread_join(t), 0);
  EXPECT_NE(id, 0);
  EXPECT_NE(id, plat::thread_id());
  EXPECT_EQ(plat::thread_join(nullptr), -1);
}

void read_stack(void* arg) { *static_cast<size_t*>(arg) = plat::thread_stack_size_of_self(); }

TEST(PlatThread, StackSizeIsTheRequestedOne) {
  size_t got = 0;
  plat::Thread* t = nullptr;
  ASSERT_EQ(plat::thread_create(&t, read_stack, &got, 3u << 20), 0);
  plat::thread_join(t);
  EXPECT_EQ(got, 3u << 20);
}

TEST(PlatThread, BadRequestsStartNothing) {
  int32_t id = 0;
  // Starts out non-null to show that a failed create sets the handle to null instead of leaving it
  // untouched.
  plat::Thread* t = reinterpret_cast<plat::Thread*>(0x1);
  EXPECT_EQ(plat::thread_create(&t, store_id, &id, 16), EINVAL) << "stack below the system minimum";
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(plat::thread_create(&t, nullptr, &id, 0), EINVAL);
}

// The thread may end well before the join: the join then answers at once and the
// handle is released exactly once (ASan checks the release).
void slow(void* arg) {
  while (!static_cast<std::atomic<bool>*>(arg)->load()) plat::sleep_ms(1);
}
TEST(PlatThread, JoinAfterTheThreadEnded) {
  std::atomic<bool> go{true};
  plat::Thread* t = nullptr;
  ASSERT_EQ(plat::thread_create(&t, slow, &go, 0), 0);
  // The thread finds go already true, so this pause gives it time to finish before the join.
  plat::sleep_ms(20);
  EXPECT_EQ(plat::thread_join(t), 0);
}

void raise_flag(void* arg) { static_cast<std::atomic<bool>*>(arg)->store(true); }

// Without a handle the thread releases everything itself (ASan sees no leak).
TEST(PlatThread, WithoutHandle) {
  // Static because no join bounds the thread's life: it may still store to the flag after the test
  // has given up, which takes at least 10 s (10000 rounds of 1 ms).
  static std::atomic<bool> ran{false};
  ASSERT_EQ(plat::thread_create(nullptr, raise_flag, &ran, 0), 0);
  for (int i = 0; i < 10000 && !ran; ++i) plat::sleep_ms(1);
  EXPECT_TRUE(ran);
}

TEST(PlatThread, OwnNiceAndSystemFacts) {
  errno = 0;
  int before = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(plat::thread_set_own_nice(before), 0) << "the current value is always allowed";
  EXPECT_GE(plat::processor_count(), 1);
  auto start = std::chrono::steady_clock::now();
  plat::sleep_ms(15);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
}

}  // namespace

namespace {

// The id is cached per thread; a forked child must not answer its parent's.
TEST(PlatThread, IdIsTheKernelsAlsoAfterFork) {
  const int32_t parent = plat::thread_id();
  EXPECT_EQ(parent, static_cast<int32_t>(syscall(SYS_gettid)));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child's only thread is its main one, whose kernel id equals the pid; the parent's cached
  // id would differ and give exit code 1. _exit keeps the child from running the rest of the tests
  // and the exit handlers copied from the parent.
  if (child == 0) _exit(plat::thread_id() == static_cast<int32_t>(getpid()) ? 0 : 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(plat::thread_id(), parent);
}

}  // namespace
