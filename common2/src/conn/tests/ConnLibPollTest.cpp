// Waits, timers, background jobs and library events of the instance.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "instance/ConnLib.h"
#include "api/ConnLibEntry.h"
#include "api/ConnStatus.h"
#include "conn_test_support.h"
#include "connlib_test_support.h"

namespace {

using connlib_test::Registered;
using connlib_test::Started;
using Clock = std::chrono::steady_clock;

// The steady clock is used because a change of the system time must not distort the measured
// waits.
int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::vector<CONN_EVENT> g_library_events;
int library_event(CONN_EVENT* e) {
  // The event is copied, but its data pointer still refers to the sender's buffer, which must
  // outlive any check through it.
  g_library_events.push_back(*e);
  return 0;
}

std::vector<int64_t> g_ran;
int record_timer(CONN_EVENT* e) {
  // The cookie brings back the handle set in the timer's CONN_TIMER_INFO, so g_ran shows which
  // timers ran and in what order.
  g_ran.push_back(e->cookie);
  return 0;
}

// The instance is a member, so gtest starts it before SetUp and ends it after TearDown, anew for
// each test. The loopback listener gives the select wait a socket to watch; without one it would
// not wait and the timing checks would mean nothing.
struct ConnLibPollTest : ::testing::Test {
  void SetUp() override {
    conn_test::options_reset();
    g_library_events.clear();
    g_ran.clear();
    ASSERT_EQ(instance.status, CONN_SUCCESS);
    ASSERT_GT(connlib_test::listen_loopback(), 0);
  }
  void TearDown() override { conn_test::options_reset(); }
  Started instance{0, &library_event};
};

TEST_F(ConnLibPollTest, NegativeTimeoutWaitsAHundredMilliseconds) {
  int count = -1;
  auto start = Clock::now();
  // A negative limit is not endless: it stands for about 100 ms. The lower bound leaves room for
  // rounding, the upper one for a busy machine.
  EXPECT_EQ(ConnPollQueue(0, -1, &count), CONN_WAIT_TIMEOUT);
  int64_t ms = elapsed_ms(start);
  EXPECT_GE(ms, 90);
  EXPECT_LT(ms, 3000);
}

TEST_F(ConnLibPollTest, TimerRunsInsideThePollWithFlag80) {
  CONN_TIMER_INFO info = {};
  info.handle = 42;
  uint32_t id = 0;
  ASSERT_EQ(ConnAddTimer(&info, &record_timer, 20, &id), CONN_SUCCESS);
  int count = -1;
  auto start = Clock::now();
  // The wait is cut from 2000 ms to the 20 ms until the timer is due. Running a timer is not I/O,
  // so the answer is still a timeout.
  EXPECT_EQ(ConnPollQueue(0x80, 2000, &count), CONN_WAIT_TIMEOUT) << "no I/O: the time limit";
  int64_t ms = elapsed_ms(start);
  EXPECT_EQ(g_ran, std::vector<int64_t>{42});
  EXPECT_GE(ms, 15);
  EXPECT_LT(ms, 1500) << "the step is cut to the timer's due time";
  // Without flag 0x80 no timer runs.
  ASSERT_EQ(ConnAddTimer(&info, &record_timer, 0, &id), CONN_SUCCESS);
  EXPECT_EQ(ConnPollQueue(0, 10, &count), CONN_WAIT_TIMEOUT);
  EXPECT_EQ(g_ran.size(), 1u);
}

TEST_F(ConnLibPollTest, PollRepeatsUntilTheWholeTimeout) {
  Registered c(50);
  int count = 0;
  auto start = Clock::now();
  // Unlike the queue poll, ConnPoll starts further wait steps until the 120 ms are used up; the
  // registered connection counts them in waits.
  EXPECT_EQ(ConnPoll(50, 0, 120, &count), CONN_WAIT_TIMEOUT);
  EXPECT_GE(elapsed_ms(start), 110);
  EXPECT_GE(c->waits, 2) << "several steps";
  EXPECT_EQ(ConnPoll(51, 0, 10, &count), CONN_ERR_HANDLE);
  // The queue poll takes one step: a timer due in 10 ms ends it long before 2 s.
  CONN_TIMER_INFO info = {};
  uint32_t id = 0;
  ASSERT_EQ(ConnAddTimer(&info, &record_timer, 10, &id), CONN_SUCCESS);
  start = Clock::now();
  EXPECT_EQ(ConnPollQueue(0x80, 2000, &count), CONN_WAIT_TIMEOUT);
  EXPECT_LT(elapsed_ms(start), 1500);
}

TEST_F(ConnLibPollTest, AfterShutDownEveryPollAnswersAborted) {
  // The handle is registered so that ConnPoll can't fail with CONN_ERR_HANDLE; its waits count
  // then proves that no wait was begun.
  Registered c(52);
  EXPECT_EQ(ConnShutDown(), CONN_SUCCESS);
  int count = 0;
  auto start = Clock::now();
  EXPECT_EQ(ConnPollQueue(0x80, 1000, &count), CONN_ERR_ABORTED);
  EXPECT_EQ(ConnPoll(52, 0, 1000, &count), CONN_ERR_ABORTED);
  EXPECT_EQ(ConnPollHandle(nullptr, 0, 1000, &count), CONN_ERR_ABORTED);
  EXPECT_LT(elapsed_ms(start), 500) << "at once";
  EXPECT_EQ(c->waits, 0);
  EXPECT_EQ(instance.lib->RaiseEvent(CONNLIB_EVENT_CONTINUE, nullptr, 0, nullptr), CONN_ERR_ABORTED);
  EXPECT_EQ(instance.lib->ProcessBackground(), CONN_ERR_ABORTED);
}

TEST_F(ConnLibPollTest, BackgroundJobsRunOneAtATimeOldestFirst) {
  // Counter 2 counts created timers. Its value is taken first so that only a change made by the
  // jobs below would show.
  uint64_t timers = instance.counter(2);
  CONN_TIMER_INFO info = {};
  info.flags = CONN_TIMER_BACKGROUND;
  uint32_t first = 0, second = 0;
  info.handle = 1;
  ASSERT_EQ(ConnAddTimer(&info, &record_timer, 0, &first), CONN_SUCCESS);
  info.handle = 2;
  ASSERT_EQ(ConnAddTimer(&info, &record_timer, 0, &second), CONN_SUCCESS);
  // Both jobs get the same id, so an id can't pick out one job and is no use for deleting it.
  EXPECT_EQ(first, CONNLIB_BACKGROUND_ID);
  EXPECT_EQ(second, CONNLIB_BACKGROUND_ID);
  EXPECT_EQ(instance.counter(2), timers) << "background jobs are not timers";
  // Each call runs at most one job: g_ran becomes {1}, then {1, 2}, and the third call finds
  // nothing and still succeeds.
  EXPECT_EQ(instance.lib->ProcessBackground(), CONN_SUCCESS);
  EXPECT_EQ(g_ran, std::vector<int64_t>{1});
  EXPECT_EQ(instance.lib->ProcessBackground(), CONN_SUCCESS);
  EXPECT_EQ(g_ran, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(instance.lib->ProcessBackground(), CONN_SUCCESS) << "nothing pending";
  // A wait step that ends by time limit without a timer runs pending work.
  info.handle = 3;
  ASSERT_EQ(ConnAddTimer(&info, &record_timer, 0, &first), CONN_SUCCESS);
  int count = 0;
  EXPECT_EQ(ConnPollQueue(0x80, 1, &count), CONN_WAIT_TIMEOUT);
  EXPECT_EQ(g_ran, (std::vector<int64_t>{1, 2, 3}));
  // Status values from 1000 up are failures.
  EXPECT_GE(ConnDeleteTimer(&first), 1000) << "background jobs cannot be deleted";
}

TEST_F(ConnLibPollTest, DeletingAnUnknownTimerCountsAnInvalidTimer) {
  uint32_t id = 0x123456;
  int r = ConnDeleteTimer(&id);
  EXPECT_GE(r, 1000);
  // The caller's id is cleared even though the deletion failed, so it can't be used again by
  // mistake.
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(instance.counter(4), 1u) << "invalid timers";
  EXPECT_EQ(instance.counter(3), 0u) << "timers deleted";
  EXPECT_EQ(ConnDeleteTimer(nullptr), CONN_ERR_ARG);
}

TEST_F(ConnLibPollTest, ClockChecks) {
  struct Case {
    int64_t jump;
    int64_t delay;
    std::vector<int> events;
  };
  // The delay limit is exclusive: 5000 ms is silent and 5001 is reported. Jumps of -3000 and 700
  // are both reported, and when both conditions hold the delay comes first.
  const Case cases[] = {
      {0, 5000, {}},
      {0, 5001, {CONNLIB_EVENT_APP_DELAYED}},
      {-3000, 0, {CONNLIB_EVENT_CLOCK_CHANGED}},
      {700, 6000, {CONNLIB_EVENT_APP_DELAYED, CONNLIB_EVENT_CLOCK_CHANGED}},
  };
  for (const Case& c : cases) {
    g_library_events.clear();
    ConnClockCheck check = {c.jump, c.delay};
    EXPECT_EQ(instance.lib->RaiseEvent(CONNLIB_EVENT_CLOCK, &check, sizeof check, nullptr), CONN_SUCCESS);
    std::vector<int> kinds;
    for (const CONN_EVENT& e : g_library_events) {
      kinds.push_back(e.event);
      EXPECT_EQ(e.handle, 0);
      // The time field carries the measured value instead of a clock time, and the cast back to
      // signed restores a jump such as -3000.
      EXPECT_EQ(static_cast<int64_t>(e.time), e.event == CONNLIB_EVENT_APP_DELAYED ? c.delay : c.jump);
    }
    EXPECT_EQ(kinds, c.events) << "jump " << c.jump << " delay " << c.delay;
  }
  // Two of the four rows exceed the delay limit and two contain a jump, so each counter ends at 2.
  EXPECT_EQ(instance.counter(0), 2u) << "application delayed";
  EXPECT_EQ(instance.counter(1), 2u) << "clock changed";
}

TEST_F(ConnLibPollTest, OtherQueueEventsReachTheLibraryCallback) {
  char data[3] = {1, 2, 3};
  // This event is accepted without a callback, while an event number such as 200 is passed on.
  EXPECT_EQ(instance.lib->RaiseEvent(CONNLIB_EVENT_CONTINUE, nullptr, 0, nullptr), CONN_SUCCESS);
  EXPECT_TRUE(g_library_events.empty());
  EXPECT_EQ(instance.lib->RaiseEvent(200, data, 3, nullptr), CONN_SUCCESS);
  ASSERT_EQ(g_library_events.size(), 1u);
  EXPECT_EQ(g_library_events[0].event, 200);
  // The pointers are compared, not the bytes: the callback sees the sender's own buffer.
  EXPECT_EQ(g_library_events[0].data, data);
  EXPECT_EQ(g_library_events[0].size, 3);
  EXPECT_GT(g_library_events[0].time, 1600000000000u) << "wall-clock ms";
}

TEST(ConnLibPollThreads, TimersFromAnotherThreadWhileThePollingThreadRunsThem) {
  // Model 1 is needed because the second thread joins this instance through model 2.
  Started instance(1);
  ASSERT_EQ(instance.status, CONN_SUCCESS);
  ASSERT_GT(connlib_test::listen_loopback(), 0);
  ConnLib* lib = instance.lib;
  uint64_t created = instance.counter(2);
  uint64_t deleted = instance.counter(3);
  std::atomic<bool> done{false};
  std::atomic<int> fired{0};
  // A lambda that captures can't become a plain callback pointer, so the callbacks reach the
  // counter through a static. It is assigned separately because a static initializer runs once,
  // and a repeated test would keep the address of a dead local.
  static std::atomic<int>* counter;
  counter = &fired;
  std::thread other([&] {
    ConnStartupWithBase(1, 2, lib);
    CONN_TIMER_INFO info = {};
    for (int i = 0; i < 2000; ++i) {
      uint32_t a = 0, b = 0;
      ConnAddTimer(&info, [](CONN_EVENT*) { return ++*counter, 0; }, 0, &a);
      ConnAddTimer(&info, [](CONN_EVENT*) { return ++*counter, 0; }, 50, &b);
      // The exact totals below rely on this deletion coming before the 50 ms are over.
      ConnDeleteTimer(&b);
    }
    ConnSetInstance(nullptr);
    done = true;
  });
  int count = 0;
  while (!done) ConnPollQueue(0x80, 1, &count);
  other.join();
  // The last timers may still be pending when the other thread ends, so up to 100 short polls
  // drain them.
  for (int i = 0; i < 100 && fired.load() < 2000; ++i) ConnPollQueue(0x80, 1, &count);
  EXPECT_EQ(fired.load(), 2000);
  // 2000 rounds create two timers each and delete one, which gives 4000 created, 2000 deleted and
  // 2000 fired.
  EXPECT_EQ(instance.counter(2) - created, 4000u);
  EXPECT_EQ(instance.counter(3) - deleted, 2000u);
}

}  // namespace
