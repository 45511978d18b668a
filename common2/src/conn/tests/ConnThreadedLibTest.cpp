/*
 * Exercises an instance whose I/O thread only queues events, while their handlers run later on the
 * thread that polls. The tests start an instance, add timers or raise events, wait until these are
 * queued, then poll and look at what record() noted. The vectors it fills have no lock, which
 * works because delivery and checks happen on the test's own thread. The last test goes around the
 * queue to block the I/O thread itself and see how clean-up copes.
 */
#include "instance/ConnThreadedLib.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api/ConnLibEntry.h"
#include "api/ConnStatus.h"
#include "conn_test_support.h"
#include "connlib_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::thread::id> g_threads;
std::vector<int> g_values;
int record(CONN_EVENT* e) {
  g_threads.push_back(std::this_thread::get_id());
  // A timer event carries the caller's info.handle in its cookie, so that comes first; a
  // connection event here has cookie 0 and is noted by its handle.
  g_values.push_back(static_cast<int>(e->cookie) ? static_cast<int>(e->cookie) : e->handle);
  return 0;
}

struct ThreadedTest : ::testing::Test {
  void SetUp() override {
    g_threads.clear();
    g_values.clear();
  }
  ConnThreadedLib* lib() { return dynamic_cast<ConnThreadedLib*>(connlib_test::current()); }
  // Waits (bounded) until the I/O thread has queued n events.
  bool queued(int n) {
    // 400 tries 5 ms apart give up after about two seconds, so a lost event fails the test instead
    // of hanging it.
    for (int i = 0; i < 400; ++i) {
      if (lib()->QueuedEvents() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(ThreadedTest, TimersRunOnTheIOThreadAndAreDeliveredByPolls) {
  connlib_test::Started instance(4);
  ASSERT_EQ(instance.status, CONN_SUCCESS);
  ASSERT_NE(lib(), nullptr);
  EXPECT_EQ(ConnLibInstance()->GetThreadModel(), 2);
  CONN_TIMER_INFO info = {};
  info.handle = 7;
  uint32_t id = 0;
  ASSERT_EQ(ConnAddTimer(&info, &record, 0, &id), CONN_SUCCESS);
  // Waiting first gives the next check its meaning: the timer has expired and its event is queued,
  // yet the handler has not run.
  ASSERT_TRUE(queued(1));
  EXPECT_TRUE(g_values.empty()) << "nothing reaches the handler on the I/O thread";
  int count = -1;
  EXPECT_EQ(ConnPollQueue(0x90, 0, &count), CONN_SUCCESS);
  ASSERT_EQ(g_values, std::vector<int>{7});
  EXPECT_EQ(g_threads[0], std::this_thread::get_id()) << "delivered on the polling thread";
  EXPECT_EQ(count, 0);
}

TEST_F(ThreadedTest, OnePollDeliversAtMostTheMaximumRequests) {
  // The limit is read while the instance starts, so it must be set before and can be removed right
  // after, which keeps it out of later tests.
  setenv("KCTI_CONN_NUM_REQ", "2", 1);
  connlib_test::Started instance(4);
  unsetenv("KCTI_CONN_NUM_REQ");
  ASSERT_EQ(instance.status, CONN_SUCCESS);
  CONN_TIMER_INFO info = {};
  for (int i = 1; i <= 5; ++i) {
    info.handle = static_cast<uint32_t>(i);
    uint32_t id = 0;
    ASSERT_EQ(ConnAddTimer(&info, &record, 0, &id), CONN_SUCCESS);
  }
  ASSERT_TRUE(queued(5));
  int count = 0;
  // With a limit of 2, the five events take three polls: 1 and 2, then 3 and 4, then 5.
  EXPECT_EQ(ConnPollQueue(0x90, 0, &count), CONN_SUCCESS);
  EXPECT_EQ(g_values, (std::vector<int>{1, 2}));
  EXPECT_EQ(ConnPollQueue(0x90, 0, &count), CONN_SUCCESS);
  EXPECT_EQ(ConnPollQueue(0x90, 0, &count), CONN_SUCCESS);
  EXPECT_EQ(g_values, (std::vector<int>{1, 2, 3, 4, 5})) << "in order of expiry";
}

TEST_F(ThreadedTest, TimerDeletedAfterItsExpiryWasQueuedIsNotDelivered) {
  connlib_test::Started instance(4);
  ASSERT_EQ(instance.status, CONN_SUCCESS);
  CONN_TIMER_INFO info = {};
  info.handle = 9;
  uint32_t id = 0;
  ASSERT_EQ(ConnAddTimer(&info, &record, 0, &id), CONN_SUCCESS);
  ASSERT_TRUE(queued(1));
  // The expiry is already queued, so deleting the timer must also keep that event from reaching
  // the handler.
  ConnDeleteTimer(&id);
  EXPECT_EQ(id, 0u);
  int count = 0;
  EXPECT_EQ(ConnPollQueue(0x90, 0, &count), CONN_SUCCESS);
  EXPECT_TRUE(g_values.empty());
  EXPECT_EQ(lib()->QueuedEvents(), 0) << "the stale expiry is dropped";
}

TEST_F(ThreadedTest, HandleListRestrictsDelivery) {
  connlib_test::Started instance(4);
  ASSERT_EQ(instance.status, CONN_SUCCESS);
  connlib_test::Registered a(60);
  connlib_test::Registered b(61);
  for (connlib_test::TableConnection* c : {a.c, b.c}) {
    CONN_EVENT e = {};
    e.event = PORT_EVENT_INPUT;
    e.handle = c->handle;
    e.deferred = &record;
    e.connection = c;
    // Called directly on the test thread, so both events are queued when it returns and no waiting
    // is needed. The deferred field names the handler for the later poll.
    EXPECT_EQ(conn_threaded_event_callback(&e), CONN_SUCCESS);
  }
  ASSERT_EQ(lib()->QueuedEvents(), 2);
  int count = 0;
  EXPECT_EQ(ConnPoll(61, 0x11, 0, &count), CONN_SUCCESS);
  EXPECT_EQ(g_values, std::vector<int>{61}) << "only the listed connection";
  EXPECT_EQ(lib()->QueuedEvents(), 1) << "the other stays queued";
  // Without flag 0x10 the listed connection's event is held back and counted.
  CONN_EVENT e = {};
  e.event = PORT_EVENT_INPUT;
  e.handle = 61;
  e.deferred = &record;
  e.connection = b.c;
  conn_threaded_event_callback(&e);
  EXPECT_EQ(ConnPoll(61, 0x1, 0, &count), CONN_SUCCESS);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(g_values, std::vector<int>{61});
  EXPECT_EQ(ConnPollQueue(0x10, 0, &count), CONN_SUCCESS);
  // Only 60 is new here: the second event of 61, counted by the poll before, is not delivered by
  // this one.
  EXPECT_EQ(g_values, (std::vector<int>{61, 60}));
  EXPECT_EQ(a->GetReferenceCount(), 2) << "queued copies released their references";
}

// 0 before the handler runs, 1 while it sleeps, 2 when it is done. Atomic because the I/O thread
// writes it while the test thread reads it.
std::atomic<int> g_blocked{0};
int block_io_thread(CONN_EVENT*) {
  g_blocked = 1;
  // Much longer than the 500 ms that clean-up waits, so the thread is still asleep when clean-up
  // gives up on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  g_blocked = 2;
  return 0;
}

TEST_F(ThreadedTest, CleanupGoesOnWhenTheIOThreadIsBlocked) {
  connlib_test::Started instance(4);
  ASSERT_EQ(instance.status, CONN_SUCCESS);
  CONN_TIMER_INFO info = {};
  uint32_t id = 0;
  // Through the base operation, so that the procedure runs on the I/O thread itself.
  ASSERT_EQ(lib()->ConnLib::AddTimer(&info, &block_io_thread, 0, &id), CONN_SUCCESS);
  for (int i = 0; i < 400 && g_blocked.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(g_blocked.load(), 1);
  conn_support::LogCapture log;
  auto start = Clock::now();
  EXPECT_EQ(ConnCleanup(), CONN_SUCCESS);
  instance.status = -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Less than 450 ms would mean that clean-up did not give the thread its 500 ms; 1150 or more
  // would mean that it sat out the handler's 1200 ms sleep.
  EXPECT_GE(ms, 450);
  EXPECT_LT(ms, 1150) << "clean-up did not wait for the thread";
  EXPECT_NE(log.text().find("ConnThreadedLib: I/O thread did not stop within 500 ms, left to finish\n"),
            std::string::npos)
      << log.text();
  // The thread leaves at its next step and drops the instance's last reference.
  for (int i = 0; i < 400 && g_blocked.load() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace
