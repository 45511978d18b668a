/*
 * Checks the free timer functions, which pass their calls on to the current instance. Without one,
 * adding and deleting answer CONN_ERR_INIT; with one, a timer can be added, run by a poll or
 * deleted, and the counters follow.
 */
#include "instance/ConnTimerEntry.h"

#include <gtest/gtest.h>

#include "api/ConnStatus.h"
#include "connlib_test_support.h"

namespace {

int g_fired = 0;
int proc(CONN_EVENT* event) {
  ++g_fired;
  EXPECT_EQ(event->event, 12);
  return 0;
}

TEST(ConnTimerEntry, AnswersInitUntilAnInstanceExists) {
  uint32_t id = 9;
  EXPECT_EQ(ConnAddTimer(nullptr, &proc, 10, &id), CONN_ERR_INIT);
  EXPECT_EQ(ConnDeleteTimer(&id), CONN_ERR_INIT);
  EXPECT_EQ(id, 9u) << "the invalid instance leaves its arguments alone";
  EXPECT_EQ(ConnReleaseTimerInfo(nullptr), CONN_SUCCESS);
}

TEST(ConnTimerEntry, ReachesTheThreadsInstance) {
  g_fired = 0;
  connlib_test::Started instance;
  ASSERT_EQ(instance.status, 0);
  CONN_TIMER_INFO info = {};
  info.name = "$test";
  uint32_t id = 0;
  ASSERT_EQ(ConnAddTimer(&info, &proc, 0, &id), CONN_SUCCESS);
  EXPECT_NE(id, 0u);
  int count = 0;
  EXPECT_EQ(ConnPollQueue(0x80, 0, &count), 5) << "the due timer runs inside the poll";
  EXPECT_EQ(g_fired, 1);
  // A minute is far longer than the test runs, so this timer is still pending when it is deleted.
  ASSERT_EQ(ConnAddTimer(&info, &proc, 60000, &id), CONN_SUCCESS);
  EXPECT_EQ(ConnDeleteTimer(&id), CONN_SUCCESS);
  EXPECT_EQ(id, 0u);
  // Two added, one fired and one deleted: firing does not count as a deletion.
  EXPECT_EQ(instance.counter(2), 2u) << "timers created";
  EXPECT_EQ(instance.counter(3), 1u) << "timers deleted";
}

}  // namespace
