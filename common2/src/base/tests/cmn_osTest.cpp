/*
 * Tests the operating system layer: atomic counters, recursive mutexes, critical sections,
 * counting semaphores, allocation helpers and system information. Blocking and ownership can be
 * seen only from a second thread, so many tests start one, let it try, and join it before reading
 * the outcome. Success values differ between the families, and the tests pin them. The
 * process-wide lock is used before main by a static object, whose stored result a later test
 * checks.
 */
#include "cmn_os.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Taken during static initialisation, before main: the process-wide lock must work then.
struct EarlyUser {
  // Stored here and checked by the CmnGlobalCs test, since no test is running yet when the
  // constructor does its work.
  bool entered = false;
  EarlyUser() {
    cmn_cs_enter(cmn_global_cs());
    // The holder enters a second time, so two leaves are needed to release the lock.
    entered = cmn_cs_try_enter(cmn_global_cs()) != 0;
    cmn_cs_leave(cmn_global_cs());
    cmn_cs_leave(cmn_global_cs());
  }
};
EarlyUser g_early;

// Tries the lock from a fresh thread, because the mutex is recursive and the holder's own attempt
// would succeed. errno belongs to each thread, so it is copied out inside the thread, before the
// unlock can change it. A lock that was obtained is released again, which leaves the mutex as it
// was found.
int trylock_elsewhere(cmn_mutex_t* m, int* err) {
  int rc = 0;
  std::thread t([&] {
    errno = 0;
    rc = cmn_mutex_trylock(m);
    *err = errno;
    if (rc == 0) cmn_mutex_unlock(m);
  });
  t.join();
  return rc;
}

TEST(CmnAtomic, ReturnsNewValue) {
  struct Case {
    const char* what;
    int32_t start;
    bool inc;
    int32_t expected;
  };
  static const Case cases[] = {
      {"inc of -1 is 0", -1, true, 0},
      {"dec of 1 is 0", 1, false, 0},
      {"dec of 0 goes negative", 0, false, -1},
      {"inc of 41", 41, true, 42},
  };
  for (const Case& c : cases) {
    volatile int32_t cell = c.start;
    int32_t r = c.inc ? cmn_atomic_inc(&cell) : cmn_atomic_dec(&cell);
    EXPECT_EQ(r, c.expected) << c.what;
    EXPECT_EQ(cell, c.expected) << c.what;
  }
}

TEST(CmnAtomic, TwoDecrementersSeeOneAndZero) {
  for (int round = 0; round < 200; ++round) {
    volatile int32_t cell = 2;
    int32_t seen[2] = {-9, -9};
    std::atomic<bool> go{false};
    // Both threads spin on the flag so that their decrements overlap as closely as possible.
    std::thread a([&] { while (!go) {} seen[0] = cmn_atomic_dec(&cell); });
    std::thread b([&] { while (!go) {} seen[1] = cmn_atomic_dec(&cell); });
    go = true;
    a.join();
    b.join();
    // Either thread may come first, so the results are sorted. Exactly one must see 0, which is
    // what a reference count needs to release its object once.
    std::sort(seen, seen + 2);
    ASSERT_EQ(seen[0], 0) << "round " << round;
    ASSERT_EQ(seen[1], 1) << "round " << round;
  }
}

TEST(CmnAtomic, EightThreadsOfPairsEndAtStart) {
  volatile int32_t cell = 7;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 100000; ++k) {
        cmn_atomic_inc(&cell);
        cmn_atomic_dec(&cell);
      }
    });
  for (auto& t : threads) t.join();
  // Each thread adds and removes 1 in turn; a single lost update would leave a value other than 7.
  EXPECT_EQ(cell, 7);
}

TEST(CmnMutex, RecursiveLockNeedsAsManyUnlocks) {
  cmn_mutex_t m;
  ASSERT_EQ(cmn_mutex_init(&m, nullptr), 0);
  // Lock, unlock and destroy answer 1 on success, while init and trylock answer 0.
  EXPECT_EQ(cmn_mutex_lock(&m), 1);
  EXPECT_EQ(cmn_mutex_lock(&m), 1);
  EXPECT_EQ(cmn_mutex_trylock(&m), 0) << "the holder may enter again";
  EXPECT_EQ(cmn_mutex_unlock(&m), 1);

  int err = 0;
  EXPECT_EQ(trylock_elsewhere(&m, &err), -1);
  EXPECT_EQ(err, 16);
  // Three entries were made, two by lock and one by trylock, so other threads are kept out until
  // the third unlock.
  EXPECT_EQ(cmn_mutex_unlock(&m), 1);
  EXPECT_EQ(trylock_elsewhere(&m, &err), -1) << "still held once";
  EXPECT_EQ(err, 16);
  EXPECT_EQ(cmn_mutex_unlock(&m), 1);
  EXPECT_EQ(trylock_elsewhere(&m, &err), 0);
  EXPECT_EQ(cmn_mutex_destroy(&m), 1);
}

TEST(CmnMutex, InitClearsRecordAndTakesSpinCount) {
  struct Case {
    const char* what;
    bool with_attr;
    uint32_t spin;
    uint32_t expected_spin;
  };
  static const Case cases[] = {
      {"no attributes: default", false, 0, 4000},
      {"spin count 0: blocks at once", true, 0, 0},
      {"spin count 10", true, 10, 10},
  };
  for (const Case& c : cases) {
    cmn_mutex_t m;
    // Filling the record with a pattern first proves that init sets these fields itself and does
    // not rely on zeroed memory.
    memset(&m, 0xA5, sizeof(m));
    cmn_mutex_attr_t attr;
    cmn_mutex_attr_init(&attr);
    EXPECT_EQ(attr.kind, 0);
    EXPECT_EQ(attr.spin_count, 4000u);
    attr.spin_count = c.spin;
    ASSERT_EQ(cmn_mutex_init(&m, c.with_attr ? &attr : nullptr), 0) << c.what;
    EXPECT_EQ(m.kind, 0) << c.what;
    EXPECT_EQ(m.name, nullptr) << c.what;
    EXPECT_EQ(m.spin_count, c.expected_spin) << c.what;
    // The count is kept both in the record and in its inner lock; the two must agree.
    EXPECT_EQ(m.lock.spin_count, c.expected_spin) << c.what;
    cmn_mutex_destroy(&m);
  }
  cmn_mutex_attr_init(nullptr);  // ignored
}

// A contended lock, spinning or not, waits for the holder and then enters.
TEST(CmnMutex, ContendedLockWaitsForRelease) {
  for (uint32_t spin : {0u, 4000u}) {
    cmn_mutex_attr_t attr;
    cmn_mutex_attr_init(&attr);
    attr.spin_count = spin;
    cmn_mutex_t m;
    ASSERT_EQ(cmn_mutex_init(&m, &attr), 0);
    cmn_mutex_lock(&m);
    std::atomic<bool> entered{false};
    std::thread t([&] {
      EXPECT_EQ(cmn_mutex_lock(&m), 1);
      entered = true;
      cmn_mutex_unlock(&m);
    });
    // Gives the thread time to reach the lock. If it starts late the check below still holds,
    // because the lock has not been released.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered) << "spin " << spin;
    cmn_mutex_unlock(&m);
    t.join();
    EXPECT_TRUE(entered) << "spin " << spin;
    cmn_mutex_destroy(&m);
  }
}

TEST(CmnMutex, NullRecordsAnswerMinusOne) {
  EXPECT_EQ(cmn_mutex_init(nullptr, nullptr), -1);
  EXPECT_EQ(cmn_mutex_destroy(nullptr), -1);
  EXPECT_EQ(cmn_mutex_lock(nullptr), -1);
  EXPECT_EQ(cmn_mutex_unlock(nullptr), -1);
  EXPECT_EQ(cmn_mutex_trylock(nullptr), -1);
}

TEST(CmnMutex, NewGivesInitialisedRecord) {
  cmn_mutex_t* m = cmn_mutex_new();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->spin_count, 4000u);
  EXPECT_EQ(cmn_mutex_lock(m), 1);
  EXPECT_EQ(cmn_mutex_unlock(m), 1);
  // Destroy releases the lock but not the memory of the record, so the caller frees that
  // afterwards.
  EXPECT_EQ(cmn_mutex_destroy(m), 1);
  free(m);
}

TEST(CmnMutex, StaticInitialiserIsUsable) {
  // No init call is made: the initialiser alone must give the default spin count and a recursive
  // lock.
  static cmn_mutex_t m = CMN_MUTEX_INITIALIZER;
  EXPECT_EQ(m.spin_count, 4000u);
  EXPECT_EQ(cmn_mutex_lock(&m), 1);
  EXPECT_EQ(cmn_mutex_lock(&m), 1);
  int err = 0;
  EXPECT_EQ(trylock_elsewhere(&m, &err), -1);
  cmn_mutex_unlock(&m);
  cmn_mutex_unlock(&m);
  EXPECT_EQ(trylock_elsewhere(&m, &err), 0);
}

TEST(CmnCriticalSection, TryEnterOnlyWhenFreeOrHeld) {
  cmn_cs_t cs;
  ASSERT_EQ(cmn_cs_init(&cs, 100), &cs);
  cmn_cs_enter(&cs);
  // Unlike trylock, success here is any value other than 0, and 0 means the section is busy.
  EXPECT_NE(cmn_cs_try_enter(&cs), 0) << "holder re-enters";
  // Starts at a value other than 0, so the 0 expected below must come from the call in the thread.
  int other = -1;
  std::thread([&] { other = cmn_cs_try_enter(&cs); }).join();
  EXPECT_EQ(other, 0);
  cmn_cs_leave(&cs);
  cmn_cs_leave(&cs);
  std::thread([&] {
    other = cmn_cs_try_enter(&cs);
    if (other) cmn_cs_leave(&cs);
  }).join();
  EXPECT_NE(other, 0);
  cmn_cs_delete(&cs);
}

TEST(CmnGlobalCs, LivesFromStaticInitialisationToExit) {
  EXPECT_TRUE(g_early.entered);
  EXPECT_EQ(cmn_global_cs(), cmn_global_cs());
  // Taken by a handler that runs after static objects are destroyed.
  EXPECT_EXIT(
      {
        atexit([] {
          cmn_cs_enter(cmn_global_cs());
          cmn_cs_leave(cmn_global_cs());
          fputs("late lock ok\n", stderr);
        });
        exit(0);
      },
      ::testing::ExitedWithCode(0), "late lock ok");
}

TEST(CmnSem, PostStopsAtMaximum) {
  cmn_sem_t s;
  ASSERT_EQ(cmn_sem_init(&s, nullptr, 0, 2), 0);
  // Post answers nonzero on success and 0 when refused, whereas wait answers 0 on success.
  EXPECT_NE(cmn_sem_post(&s), 0);
  EXPECT_NE(cmn_sem_post(&s), 0);
  EXPECT_EQ(cmn_sem_post(&s), 0) << "above the maximum";
  EXPECT_EQ(cmn_sem_wait(&s), 0);
  EXPECT_EQ(cmn_sem_wait(&s), 0);
  // The two waits brought the count back to 0, so two units fit at once and one more is refused.
  EXPECT_NE(cmn_sem_post_n(&s, 2), 0);
  EXPECT_EQ(cmn_sem_post_n(&s, 1), 0);
  EXPECT_EQ(cmn_sem_destroy(&s), 0);
}

TEST(CmnSem, InitRejectsImpossibleCounts) {
  struct Case {
    const char* what;
    int32_t initial, maximum;
  };
  static const Case cases[] = {
      {"initial above maximum", 3, 2},
      {"negative initial", -1, 2},
      {"maximum 0", 0, 0},
  };
  for (const Case& c : cases) {
    cmn_sem_t s;
    EXPECT_EQ(cmn_sem_init(&s, nullptr, c.initial, c.maximum), -1) << c.what;
  }
  EXPECT_EQ(cmn_sem_init(nullptr, nullptr, 0, 1), -1);
}

TEST(CmnSem, WaitBlocksUntilPost) {
  cmn_sem_t s;
  ASSERT_EQ(cmn_sem_init(&s, "named", 0, 5), 0);
  std::atomic<bool> got{false};
  std::thread t([&] {
    EXPECT_EQ(cmn_sem_wait(&s), 0);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The count started at 0 and nothing has been posted, so the waiter cannot have passed yet.
  EXPECT_FALSE(got);
  EXPECT_NE(cmn_sem_post(&s), 0);
  t.join();
  EXPECT_TRUE(got);
  cmn_sem_destroy(&s);
}

TEST(CmnSem, PostNReleasesNWaiters) {
  cmn_sem_t s;
  ASSERT_EQ(cmn_sem_init(&s, nullptr, 0, 3), 0);
  std::atomic<int> done{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      cmn_sem_wait(&s);
      ++done;
    });
  // The order does not matter: units posted before a waiter arrives stay in the count until it
  // takes them.
  EXPECT_NE(cmn_sem_post_n(&s, 3), 0);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(done, 3);
  EXPECT_EQ(cmn_sem_post_n(&s, 4), 0) << "more than the maximum at once";
  cmn_sem_destroy(&s);
}

TEST(CmnMalloc, RefusesWithoutTouchingOut) {
  // Only compared, never dereferenced: a recognisable value that shows whether a refused call
  // wrote to the output.
  void* sentinel = reinterpret_cast<void*>(0x1234);
  void* out = sentinel;
  EXPECT_EQ(cmn_malloc(&out, 0), -1);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(cmn_malloc(nullptr, 8), -1);
  ASSERT_EQ(cmn_malloc(&out, 8), 0);
  ASSERT_NE(out, nullptr);
  memset(out, 1, 8);
  cmn_free(out, 1);
}

TEST(CmnFree, FlagZeroKeepsTheBlock) {
  char* block = static_cast<char*>(malloc(16));
  cmn_free(block, 0);
  memset(block, 2, 16);  // still ours: a freed block would fail under ASan
  EXPECT_EQ(block[15], 2);
  cmn_free(nullptr, 1);
  cmn_free(block, 1);
}

TEST(CmnSystem, InfoAndVersion) {
  cmn_system_info_t info;
  // The expected answer is -1, yet the same record must then yield a processor count of at least
  // 1. The -1 is not a sign of an unusable record.
  EXPECT_EQ(cmn_system_info(&info), -1);
  EXPECT_GE(cmn_processor_count(&info), 1);
  EXPECT_EQ(cmn_processor_count(nullptr), -1);
  // Four decimal numbers separated by dots.
  const char* v = cmn_version();
  int numbers = 0;
  for (const char* p = v; *p;) {
    ASSERT_TRUE(*p >= '0' && *p <= '9') << v;
    while (*p >= '0' && *p <= '9') ++p;
    ++numbers;
    if (*p == '.') {
      // Steps over the dot and rejects one at the end of the text; two dots in a row fail the
      // digit check on the next round.
      ASSERT_NE(*++p, '\0') << v;
    }
  }
  EXPECT_EQ(numbers, 4) << v;
}

}  // namespace
