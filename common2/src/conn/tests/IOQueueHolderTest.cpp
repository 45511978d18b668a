/*
 * Checks that an IOQueueHolder keeps exactly one reference on the queue it holds and gives it up
 * when another queue is set or the holder goes out of scope.
 */
#include "ports/IOQueueHolder.h"

#include "port_test_support.h"

namespace {

using port_test::destroyed;
using port_test::TestQueue;

class IOQueueHolderTest : public port_test::PortTest {};

TEST_F(IOQueueHolderTest, HoldsOneReference) {
  TestQueue* first = new TestQueue(CONN_SUCCESS, "first");
  TestQueue* second = new TestQueue(CONN_SUCCESS, "second");
  {
    IOQueueHolder holder;
    EXPECT_EQ(holder.Get(), nullptr);
    holder.Set(first);
    EXPECT_EQ(first->GetReferenceCount(), 1);
    holder.Set(first);  // the same again keeps it alive
    EXPECT_EQ(first->GetReferenceCount(), 1);
    holder.Set(second);
    EXPECT_EQ(destroyed(), std::vector<std::string>{"first"});
    EXPECT_EQ(holder.Get(), second);
  }
  // The holder's reference was the last one on second.
  EXPECT_EQ(destroyed(), (std::vector<std::string>{"first", "second"}));
}

}  // namespace
