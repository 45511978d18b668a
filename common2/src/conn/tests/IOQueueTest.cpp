/*
 * Exercises the base IOQueue through a bare Owner and a TestQueue bound below it. Port creation
 * travels down to the bottom queue, while the question of who owns the stack travels up. Reference
 * counting is checked as well: the last Release takes the queue and its factories with it.
 */
#include "ports/IOQueue.h"

#include "port_test_support.h"

namespace {

using port_test::destroyed;
using port_test::TestFactory;
using port_test::TestQueue;
using port_test::TestTransport;

class Owner : public IOQueue {
 public:
  Owner() : IOQueue(nullptr) {}
  const char* GetName() override { return "connlib"; }
  int Init(const void*) override { return CONN_SUCCESS; }
  void* GetOwner() override { return this; }
};

class IOQueueTest : public port_test::PortTest {};

TEST_F(IOQueueTest, TransportsComeFromTheLowestQueue) {
  Owner* library = new Owner();
  TestQueue* provider = new TestQueue();
  provider->Init(nullptr);
  // Once bound, library has provider below it, so CreatePort on library is answered by provider's
  // factories.
  library->Bind(provider);

  ConnPort* port = nullptr;
  ASSERT_EQ(library->CreatePort("tcp", "tcp", &port), CONN_SUCCESS);
  EXPECT_EQ(static_cast<TestTransport*>(port)->queue, provider) << "registered with the queue that made it";
  port->Destroy();
  EXPECT_EQ(library->CreatePort("udp", "udp", &port), CONN_ERR_INIT);

  EXPECT_EQ(provider->GetOwner(), library) << "asked upwards";
  EXPECT_EQ(library->PostEvent(1, nullptr, 0), CONN_ERR_INIT) << "the base queue cannot post";
  EXPECT_EQ(library->Reserved(), CONN_ERR_INIT);
  EXPECT_EQ(library->ReleaseHandle(5), CONN_SUCCESS);
  library->Destroy();
}

TEST_F(IOQueueTest, OwnerAloneIsNull) {
  // Nothing is bound above this queue, so the upward search for an owner ends with null.
  TestQueue queue;
  EXPECT_EQ(queue.GetOwner(), nullptr);
  queue.Lock();  // a queue is not locked by the stack above it
  queue.Unlock();
}

TEST_F(IOQueueTest, ReleaseDestroysTheFactoriesFirst) {
  bool factoryGone = false;
  TestQueue* queue = new TestQueue();
  queue->factories.Register(new TestFactory("file", &factoryGone));
  queue->Retain("");
  // With two references held, the first Release answers 1 and must leave the factory alone; the
  // second reaches 0 and destroys it.
  queue->Retain("");
  EXPECT_EQ(queue->Release(""), 1);
  EXPECT_FALSE(factoryGone);
  EXPECT_EQ(queue->Release(""), 0);
  EXPECT_TRUE(factoryGone);
  EXPECT_EQ(destroyed(), std::vector<std::string>{"testq"});
}

}  // namespace
