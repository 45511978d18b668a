/*
 * Checks that the timer entries answer CONN_ERR_INIT until hooks are installed, then pass calls to
 * them, and refuse again once the hooks are removed.
 */
#include "ConnTimerEntry.h"

#include <gtest/gtest.h>

#include "ConnStatus.h"

namespace {

int g_added = 0;
// Hands the timeout back as the id, so a timeout of 10 must show up as id 10.
int add(const CONN_TIMER_INFO*, conn_event_proc_t, int timeout, uint32_t* id) {
  ++g_added;
  *id = static_cast<uint32_t>(timeout);
  return CONN_SUCCESS;
}
int remove(uint32_t* id) {
  *id = 0;
  return CONN_SUCCESS;
}
int proc(CONN_EVENT*) { return 0; }

TEST(ConnTimerEntry, AnswersInitUntilAnInstanceExists) {
  uint32_t id = 9;
  EXPECT_EQ(ConnAddTimer(nullptr, &proc, 10, &id), CONN_ERR_INIT);
  EXPECT_EQ(ConnDeleteTimer(&id), CONN_ERR_INIT);
  // Still 9: the refused calls did not write to the id.
  EXPECT_EQ(id, 9u);
  EXPECT_EQ(ConnReleaseTimerInfo(nullptr), CONN_SUCCESS);

  static const conn_test::TimerHooks hooks = {&add, &remove};
  conn_test::set_timer_hooks(&hooks);
  EXPECT_EQ(ConnAddTimer(nullptr, &proc, 10, &id), CONN_SUCCESS);
  EXPECT_EQ(id, 10u);
  EXPECT_EQ(ConnDeleteTimer(&id), CONN_SUCCESS);
  EXPECT_EQ(id, 0u);
  conn_test::set_timer_hooks(nullptr);
  EXPECT_EQ(ConnAddTimer(nullptr, &proc, 10, &id), CONN_ERR_INIT);
  // One call in three reached the hook, so the refused ones never got that far.
  EXPECT_EQ(g_added, 1);
}

}  // namespace
