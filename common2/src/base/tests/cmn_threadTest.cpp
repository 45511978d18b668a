/*
 * Runs small routines on real threads and checks stack size, nice value, thread-local values with
 * clean-up routines, and the results of start, join and control calls. A routine reports through
 * its argument or through the globals here, and the test reads the result after joining, except
 * where it starts a thread without a handle and polls an atomic. The clean-up log and the three
 * keys are globals because thread routines are plain functions that cannot reach the fixture. The
 * tests also show how the two starters differ: threads from cmn_thread_start run clean-ups at
 * their end, those from cmn_create_thread do not.
 */
#include "cmn_thread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmn_log.h"
#include "platform/os/plat_thread.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Returns 7 so that the 0 expected from cmn_thread_join shows that a join does not hand back the
// routine's own result.
int read_stack_size(void* arg) {
  *static_cast<size_t*>(arg) = plat::thread_stack_size_of_self();
  return 7;
}

TEST(CmnThread, StackSizeIsClamped) {
  struct Case {
    const char* what;
    uint32_t requested;
    size_t expected;
  };
  // Requests are held between 102400 bytes and 1 GiB.
  static const Case cases[] = {
      {"0 means the minimum", 0, 102400},
      {"4096 raised", 4096, 102400},
      {"minimum kept", 102400, 102400},
      {"1 MiB kept", 1048576, 1048576},
      {"2 GiB lowered to 1 GiB", 2147483648u, 1073741824},
  };
  for (const Case& c : cases) {
    size_t got = 0;
    cmn_thread_t t = nullptr;
    ASSERT_EQ(cmn_thread_start(read_stack_size, &got, &t, c.requested, 0), 0) << c.what;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(cmn_thread_join(t), 0) << c.what;
    EXPECT_EQ(got, c.expected) << c.what;
  }
  // The default starter takes no size and ends up with the same minimum.
  size_t got = 0;
  cmn_thread_t t = nullptr;
  ASSERT_EQ(cmn_thread_create_default(read_stack_size, &got, &t), 0);
  cmn_thread_join(t);
  EXPECT_EQ(got, 102400u);
}

// Clean-up routines log into this, in the order they run.
std::mutex g_log_mutex;
std::vector<std::string> g_cleanups;
// Reads the value as C text, so a key with this routine must hold text or null by the time
// clean-ups run.
void cleanup_a(void* v) {
  std::lock_guard<std::mutex> g(g_log_mutex);
  g_cleanups.push_back(std::string("a:") + static_cast<const char*>(v));
}
void cleanup_b(void* v) {
  std::lock_guard<std::mutex> g(g_log_mutex);
  g_cleanups.push_back(std::string("b:") + static_cast<const char*>(v));
}

// The fixture allocates these before each test that uses it, and the routines below read them from
// other threads.
cmn_tls_key_t g_a, g_b, g_plain;

// Gives each test fresh keys and an empty log: two keys with clean-up routines and one without.
// The members are references to the globals, so the test body and the thread routines work on the
// same keys.
class CmnTls : public ::testing::Test {
 protected:
  void SetUp() override {
    g_cleanups.clear();
    ASSERT_EQ(cmn_tls_alloc(&a_, cleanup_a), 0);
    ASSERT_EQ(cmn_tls_alloc(&b_, cleanup_b), 0);
    ASSERT_EQ(cmn_tls_alloc(&plain_, nullptr), 0);
  }
  void TearDown() override {
    cmn_tls_free(a_.slot);
    cmn_tls_free(b_.slot);
    cmn_tls_free(plain_.slot);
  }
  cmn_tls_key_t& a_ = g_a;
  cmn_tls_key_t& b_ = g_b;
  cmn_tls_key_t& plain_ = g_plain;
};

// One thread run: the routine, the log entries it should leave in the order they are made, and the
// exact text on stderr.
struct Scenario {
  const char* what;
  int (*routine)(void*);
  std::vector<std::string> cleanups;
  const char* stderr_text;
};

// Sets a before b, so newest-first clean-up logs "b:2" and then "a:1".
int set_both(void*) {
  cmn_tls_set(g_a.slot, g_a.cleanup, const_cast<char*>("1"));
  cmn_tls_set(g_b.slot, g_b.cleanup, const_cast<char*>("2"));
  return 0;
}
// Throws only after both values are set, so that clean-up has something to do on the error path.
int set_both_then_throw(void* arg) {
  set_both(arg);
  throw std::runtime_error("boom");
}
// Throws an int, which a handler for std::exception alone would not catch.
int throw_int(void*) {
  cmn_tls_set(g_a.slot, g_a.cleanup, const_cast<char*>("x"));
  throw 5;
}
// The later null replaces "1", so cleanup_a is not called at all.
int set_a_to_null(void* arg) {
  set_both(arg);
  cmn_tls_set(g_a.slot, g_a.cleanup, nullptr);
  return 0;
}
// Only "new" reaches cleanup_a; the replaced "old" is dropped without a call.
int set_a_twice(void*) {
  cmn_tls_set(g_a.slot, g_a.cleanup, const_cast<char*>("old"));
  cmn_tls_set(g_a.slot, g_a.cleanup, const_cast<char*>("new"));
  return 0;
}

TEST_F(CmnTls, CleanupsRunAtThreadEnd) {
  const Scenario scenarios[] = {
      {"newest key first", set_both, {"b:2", "a:1"}, ""},
      {"a throwing routine still cleans up", set_both_then_throw, {"b:2", "a:1"}, "thread exception\n"},
      {"any thrown value is caught", throw_int, {"a:x"}, "thread exception\n"},
      {"a null value is skipped", set_a_to_null, {"b:2"}, ""},
      {"one record per key, last value", set_a_twice, {"a:new"}, ""},
  };
  for (const Scenario& s : scenarios) {
    g_cleanups.clear();
    // Capture has to begin before the thread starts and be read after the join, or the message
    // could be missed.
    CaptureStderr();
    cmn_thread_t t = nullptr;
    ASSERT_EQ(cmn_thread_start(s.routine, nullptr, &t, 0, 0), 0) << s.what;
    // Joining gives 0 even when the routine threw.
    EXPECT_EQ(cmn_thread_join(t), 0) << s.what;
    EXPECT_EQ(GetCapturedStderr(), s.stderr_text) << s.what;
    EXPECT_EQ(g_cleanups, s.cleanups) << s.what;
  }
}

// In these tests the second argument of cmn_tls_get is 1 for a key with a clean-up routine and 0
// for one without.
TEST_F(CmnTls, ValuesAreThreadLocal) {
  EXPECT_EQ(cmn_tls_get(plain_.slot, 0), nullptr);
  EXPECT_EQ(cmn_tls_get(a_.slot, 1), nullptr);
  int x = 1, y = 2;
  EXPECT_EQ(cmn_tls_set(plain_.slot, nullptr, &x), 0);
  EXPECT_EQ(cmn_tls_set(a_.slot, a_.cleanup, &y), 0);
  EXPECT_EQ(cmn_tls_get(plain_.slot, 0), &x);
  EXPECT_EQ(cmn_tls_get(a_.slot, 1), &y);
  // Both start non-null, so the nulls checked below can only have been stored by the second
  // thread.
  void* seen[2] = {&x, &x};
  std::thread([&] {
    seen[0] = cmn_tls_get(plain_.slot, 0);
    seen[1] = cmn_tls_get(a_.slot, 1);
  }).join();
  EXPECT_EQ(seen[0], nullptr);
  EXPECT_EQ(seen[1], nullptr);
  // Clean up this thread by hand; the value must not be handed to cleanup_a as text.
  cmn_tls_set(a_.slot, a_.cleanup, nullptr);
  cmn_thread_cleanup();
  EXPECT_EQ(cmn_tls_get(a_.slot, 1), nullptr);
  EXPECT_TRUE(g_cleanups.empty());
}

// Clean-up may be called on a thread that goes on running. It passes "m" to cleanup_b, clears the
// value and empties the list, so the second call finds nothing and the log stays at one entry.
TEST_F(CmnTls, CleanupByHandRunsAndForgets) {
  cmn_tls_set(b_.slot, b_.cleanup, const_cast<char*>("m"));
  ASSERT_NE(cmn_thread_cleanup_list(), nullptr);
  EXPECT_NE(*cmn_thread_cleanup_list(), nullptr);
  cmn_thread_cleanup();
  EXPECT_EQ(g_cleanups, std::vector<std::string>{"b:m"});
  EXPECT_EQ(*cmn_thread_cleanup_list(), nullptr) << "the cell stays, empty";
  EXPECT_EQ(cmn_tls_get(b_.slot, 1), nullptr);
  cmn_thread_cleanup();
  EXPECT_EQ(g_cleanups.size(), 1u);
}

TEST(CmnTlsAlloc, NullKey) { EXPECT_EQ(cmn_tls_alloc(nullptr, nullptr), 22); }

// On Linux the nice value belongs to the single thread, so the kernel thread id is passed to read
// this thread's own.
int read_nice(void* arg) {
  errno = 0;
  *static_cast<int*>(arg) = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  return 0;
}

// Context for the log callback. The mutex is there because a started thread may log while the test
// thread owns the object.
struct LogLines {
  std::mutex m;
  std::vector<std::string> lines;
};
// The argument list is valid only during the call, so the line is formatted and copied at once;
// vsnprintf cuts it at 255 characters.
int collect(void* ctx, int, const char* format, va_list args) {
  char buf[256];
  vsnprintf(buf, sizeof(buf), format, args);
  LogLines* l = static_cast<LogLines*>(ctx);
  std::lock_guard<std::mutex> g(l->m);
  l->lines.push_back(buf);
  return 0;
}

// Where lowering the nice value is not permitted, the thread says so once and keeps
// the default.
TEST(CmnThread, PriorityBecomesTheThreadsNiceValue) {
  struct Case {
    int priority;
    int nice;  // 99: unchanged
  };
  // Priorities 1, 2 and 15 map to fixed nice values, while 0 and negative ones leave the default
  // alone.
  static const Case cases[] = {{1, -5}, {2, -10}, {15, -15}, {0, 99}, {-3, 99}};
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, 0);
  for (const Case& c : cases) {
    LogLines log;
    cmn_set_log_callback(&log, collect);
    // Lies outside the range of nice values, so a routine that never ran cannot pass for a right
    // answer.
    int nice = 1000;
    cmn_thread_t t = nullptr;
    ASSERT_EQ(cmn_thread_start(read_nice, &nice, &t, 0, c.priority), 0);
    cmn_thread_join(t);
    // Comes after the join, so that whatever the thread logs reaches collect, and before log,
    // whose address the callback was given, goes out of scope.
    cmn_test::log_reset();
    // Three outcomes are accepted: no change asked for and nothing logged, the new value set in
    // silence, or one logged line with the inherited value kept.
    if (c.nice == 99) {
      EXPECT_EQ(nice, base) << c.priority;
      EXPECT_TRUE(log.lines.empty()) << c.priority;
    } else if (log.lines.empty()) {
      EXPECT_EQ(nice, c.nice) << c.priority;
    } else {
      EXPECT_EQ(log.lines.size(), 1u) << c.priority;
      EXPECT_EQ(nice, base) << c.priority << ": " << log.lines[0];
    }
  }
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), base) << "the starting thread keeps its own";
}

int count_up(void* arg) {
  ++*static_cast<std::atomic<int>*>(arg);
  return 0;
}
int record_self(void* arg) {
  *static_cast<int32_t*>(arg) = cmn_thread_self();
  return 0;
}

// A null routine is not an error: the thread starts and can be joined. Joining a null handle gives
// -1.
TEST(CmnThread, NullRoutineEndsAtOnce) {
  cmn_thread_t t = nullptr;
  ASSERT_EQ(cmn_thread_start(nullptr, nullptr, &t, 0, 0), 0);
  EXPECT_EQ(cmn_thread_join(t), 0);
  EXPECT_EQ(cmn_thread_join(nullptr), -1);
}

int raise_flag(void* arg) {
  static_cast<std::atomic<bool>*>(arg)->store(true);
  return 0;
}

// A thread nobody will join needs no handle and leaves nothing behind (ASan's leak check).
TEST(CmnThread, WithoutOutHandle) {
  // Static because nothing joins the thread, so it could still touch the flag after this function
  // has returned.
  static std::atomic<bool> ran{false};
  ASSERT_EQ(cmn_thread_start(raise_flag, &ran, nullptr, 0, 0), 0);
  // Gives up after 10000 sleeps of at least 1 ms each, so a thread that never runs fails the test
  // instead of hanging it.
  for (int i = 0; i < 10000 && !ran; ++i) cmn_sleep(1);
  EXPECT_TRUE(ran);
}

TEST(CmnThread, SelfIsTheKernelThreadId) {
  int32_t other = 0;
  cmn_thread_t t = nullptr;
  ASSERT_EQ(cmn_thread_start(record_self, &other, &t, 0, 0), 0);
  cmn_thread_join(t);
  EXPECT_EQ(cmn_thread_self(), static_cast<int32_t>(syscall(SYS_gettid)));
  EXPECT_NE(other, 0);
  EXPECT_NE(other, cmn_thread_self());
}

// Only the lower bound is checked, since the scheduler may wake a thread late.
TEST(CmnThread, SleepWaitsAtLeastTheTime) {
  auto start = std::chrono::steady_clock::now();
  cmn_sleep(30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

// A refused call leaves the handle usable, so the join still works and the count reaches 1.
TEST(CmnThread, ControlThatLinuxCannotDo) {
  std::atomic<int> n{0};
  cmn_thread_t t = nullptr;
  ASSERT_EQ(cmn_thread_start(count_up, &n, &t, 0, 0), 0);
  EXPECT_EQ(cmn_thread_terminate(t), -1);
  EXPECT_EQ(cmn_thread_suspend(t), -1);
  EXPECT_EQ(cmn_thread_resume(t), -1);
  EXPECT_EQ(cmn_thread_join(t), 0);
  EXPECT_EQ(n, 1) << "the thread ran to its end";
}

// This starter requires an out handle and gives 1014 without one, whereas cmn_thread_start accepts
// null there.
TEST(CmnCreateThread, PlainStarter) {
  std::atomic<int> n{0};
  EXPECT_EQ(cmn_create_thread(count_up, &n, nullptr), 1014);
  // Gives a thread started by mistake time to count, so that the 0 below means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(n, 0) << "nothing started";

  cmn_thread_t t = reinterpret_cast<cmn_thread_t>(0x1);
  ASSERT_EQ(cmn_create_thread(count_up, &n, &t), 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(cmn_terminate_thread(nullptr), 1014);
  EXPECT_EQ(cmn_terminate_thread(t), 1012) << "not supported; the thread goes on";
  EXPECT_EQ(cmn_thread_join(t), 0);
  EXPECT_EQ(n, 1);
}

int plain_sets_key(void* key) {
  cmn_tls_key_t* k = static_cast<cmn_tls_key_t*>(key);
  cmn_tls_set(k->slot, k->cleanup, const_cast<char*>("p"));
  return 0;
}

// Allocates its own key because it does not use the fixture, and clears the log by hand as earlier
// tests may have left entries. The key is a local that the thread reads through its argument, so
// it is freed only after the join.
TEST(CmnCreateThread, RunsNoCleanups) {
  g_cleanups.clear();
  cmn_tls_key_t key;
  ASSERT_EQ(cmn_tls_alloc(&key, cleanup_a), 0);
  cmn_thread_t t = nullptr;
  ASSERT_EQ(cmn_create_thread(plain_sets_key, &key, &t), 0);
  cmn_thread_join(t);
  EXPECT_TRUE(g_cleanups.empty());
  cmn_tls_free(key.slot);
}

}  // namespace
