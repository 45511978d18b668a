/*
 * Checks how a stream port drains its send queue, answers control commands and limits a direct
 * send, and how an attached socket reports readiness without being read. The partial write case
 * replaces the socket write with one that takes at most 100 bytes and calls HandleWrite by hand,
 * so it needs no socket. The other cases use real socket pairs, and the attached one pumps the
 * queue until the top port has seen the expected event.
 */
#include "ports/FDTCPPort.h"

#include <netinet/tcp.h>

#include "fd_test_support.h"

namespace {

using fd_test::TopPort;

class FDTCPPortTest : public fd_test::SelectTest {
 protected:
  void SetUp() override {
    fd_test::SelectTest::SetUp();
    conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE | CONN_TF_DEBUG | CONN_TF_OPEN | CONN_TF_WRITE);
  }
};

// Takes at most 100 bytes per write, like a socket with little room.
class ShortWritePort : public FDTCPPort {
 public:
  using FDTCPPort::FDTCPPort;
  int WriteVector(IOBatchEntry*, int, uint32_t* written) override {
    *written = pending < 100 ? pending : 100;
    return CONN_SUCCESS;
  }
};

TEST_F(FDTCPPortTest, PartialWriteKeepsTheRestOfTheVector) {
  ShortWritePort* p = Stack<ShortWritePort>();
  p->SetState(PORT_STATE_CONNECTED);
  static char a[50], b[100], c[100];
  conn_iobuf_t buffers[3] = {{a, 50}, {b, 100}, {c, 100}};
  int cookie = 0;
  ASSERT_EQ(p->Send(buffers, 3, &cookie, nullptr), CONN_SUCCESS);
  EXPECT_TRUE(p->enabled & FD_EVENT_WRITE);
  ASSERT_EQ(p->HandleWrite(0), CONN_SUCCESS);
  // Of the 250 queued bytes the first write takes all of a and half of b. That leaves 150 in two
  // entries, the front one starting 50 bytes into b. The next writes take 100 and 50, and write
  // interest ends with the last.
  EXPECT_EQ(p->pending, 150u);
  ASSERT_EQ(p->vectorCount, 2);
  EXPECT_EQ(p->vector[0].data, b + 50);
  EXPECT_EQ(p->vector[0].length, 50u);
  EXPECT_EQ(p->vector[1].data, c);
  EXPECT_EQ(p->vector[1].length, 100u);
  ASSERT_EQ(p->HandleWrite(0), CONN_SUCCESS);
  ASSERT_EQ(p->HandleWrite(0), CONN_SUCCESS);
  EXPECT_EQ(p->pending, 0u);
  EXPECT_FALSE(p->enabled & FD_EVENT_WRITE);
}

TEST_F(FDTCPPortTest, ControlsAndDirectSendLimits) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  FDTCPPort* p = Stack<FDTCPPort>();
  p->socket = ends[0];
  // Two bytes cannot hold the int result, so the command is refused.
  int16_t small = 0;
  EXPECT_EQ(p->Control(13, &small, sizeof(small)), CONN_ERR_ARG);
  int value = -1;
  EXPECT_EQ(p->Control(13, &value, sizeof(value)), CONN_SUCCESS);
  EXPECT_EQ(value, 0);
  value = -1;
  EXPECT_EQ(p->Control(12, &value, sizeof(value)), CONN_SUCCESS);
  EXPECT_EQ(value, 0);
  std::vector<conn_iobuf_t> many(65, conn_iobuf_t{"x", 1});
  EXPECT_EQ(p->SendDirect(many.data(), 65, nullptr, nullptr), CONN_ERR_ARG);
  char got[80];
  // The refusal comes before any output: not even the first 64 buffers were sent.
  EXPECT_EQ(recv(ends[1], got, sizeof(got), MSG_DONTWAIT), -1);
  EXPECT_EQ(p->SendDirect(many.data(), 64, nullptr, nullptr), CONN_SUCCESS);
  EXPECT_EQ(recv(ends[1], got, sizeof(got), MSG_DONTWAIT), 64);
  close(ends[1]);
}

TEST_F(FDTCPPortTest, AttachedSocketReportsReadinessWithoutReading) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  TopPort* top = nullptr;
  FDPort* p = Stack<FDPort>(&top);
  ASSERT_EQ(p->Create(ends[0], 0), CONN_SUCCESS);
  EXPECT_EQ(p->state, PORT_STATE_CONNECTED);
  ASSERT_EQ(write(ends[1], "z", 1), 1);
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_INPUT) != nullptr; }));
  EXPECT_EQ(top->find(PORT_EVENT_INPUT)->length, 0);
  char c;
  EXPECT_EQ(recv(ends[0], &c, 1, MSG_DONTWAIT), 1) << "the byte is left for the owner";
  p->EnableEvents(FD_EVENT_WRITE);
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_WRITABLE) != nullptr; }));
  p->DisableEvents(FD_EVENT_WRITE);
  EXPECT_EQ(p->Create(-1, 0), CONN_ERR_INIT);
  EXPECT_EQ(queue.ports.Size(), 1u);
  // The port leaves the queue before its socket is closed, and the -1 below keeps it from using
  // the closed number.
  queue.Remove(p);
  close(ends[0]);
  close(ends[1]);
  p->socket = -1;
}

}  // namespace
