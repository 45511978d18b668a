/*
 * Checks that the event port turns a buffer of packed records into events on its queue, where a
 * TopPort collects them, and that the select provider creates a select queue.
 */
#include "ports/FDEventPort.h"

#include "ports/FDSelectProvider.h"
#include "ports/IOQueueHolder.h"
#include "fd_test_support.h"

namespace {

using fd_test::TopPort;

class FDEventPortTest : public fd_test::SelectTest {};

TEST_F(FDEventPortTest, RecordsAreRaisedOnTheQueueInOrder) {
  TopPort above;
  above.Bind(&queue);
  FDEventPort port(&queue, -1);
  EXPECT_STREQ(port.GetName(), "event");
  EXPECT_EQ(port.enabled, 0u);
  // A record is three 32-bit words, kind first and length third. These 28 bytes hold two records
  // of 12; the last 4 are dropped and the call still succeeds.
  int32_t records[7] = {101, 7, 12, 102, 8, 0, 99};  // two whole records and a torn tail
  EXPECT_EQ(port.HandleInput(records, sizeof(records), nullptr, 0), CONN_SUCCESS);
  ASSERT_EQ(above.seen.size(), 2u);
  EXPECT_EQ(above.seen[0].kind, 101);
  EXPECT_EQ(above.seen[0].length, 12);
  EXPECT_EQ(above.seen[1].kind, 102);
  above.Bind(nullptr);
  TopPort::all().clear();
}

TEST_F(FDEventPortTest, SelectProviderMakesASelectQueue) {
  FDSelectProvider provider;
  EXPECT_STREQ(provider.GetName(), "Select");
  IOQueueHolder holder;
  ConnMultiThreadModel threads;
  // The first word becomes the queue's thread model number.
  uint32_t info[8] = {1};
  ASSERT_EQ(provider.Create(info, &threads, &holder), CONN_SUCCESS);
  ASSERT_NE(holder.Get(), nullptr);
  EXPECT_STREQ(holder.Get()->GetName(), "select");
  EXPECT_EQ(static_cast<FDQueue*>(holder.Get())->threadModelNumber, 1);
}

}  // namespace
