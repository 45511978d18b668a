/*
 * Drives a datagram port on a completion-port queue through real loopback sockets and checks what
 * it delivers, sends, refuses and traces. A test builds a stack with a recording port on top,
 * opens the datagram port with Listen or Connect where traffic is needed, and pumps the queue
 * until the result shows. Receive failures are injected through a switch that lies outside the
 * fixture, so it has to be put back after use.
 */
#include "iocp/WIOCPUDPPort.h"

#include "iocp/WIOCPQueue.h"
#include "transport_test_support.h"

namespace {

using transport_test::TopPort;

class WIOCPUDPPortTest : public transport_test::IocpTest {
 protected:
  // Disarms the injected failures even when a fatal assertion has ended the test early, so they
  // can't reach the next test.
  void TearDown() override {
    plat::iocp::test::fail_receives(0, 0);
    IocpTest::TearDown();
  }
  WIOCPUDPPort* Udp(TopPort** top = nullptr) { return StackOf<WIOCPUDPPort>("udp", top); }
  // Binding to port 0 lets the system pick a free port, which local_port reads back later. The
  // caller closes the descriptor.
  static int UdpSocket() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = fd_test::loopback(0);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return s;
  }
};

TEST_F(WIOCPUDPPortTest, ADatagramPortOfTypeFiveThatIsNeverCloned) {
  WIOCPUDPPort* p = Udp();
  EXPECT_EQ(p->GetPortType(), PORT_TYPE_FILE);
  EXPECT_TRUE(p->flags & PORT_FLAG_DATAGRAM);
  // Starts from a non-null dummy, so the null below proves that the refusal itself clears the
  // output.
  ConnPort* clone = reinterpret_cast<ConnPort*>(1);
  EXPECT_EQ(p->Clone(&clone), CONN_ERR_PROTOCOL);
  EXPECT_EQ(clone, nullptr);
}

TEST_F(WIOCPUDPPortTest, AnEmptyDatagramIsDroppedAndTheReceiveGoesOn) {
  TopPort* top = nullptr;
  WIOCPUDPPort* p = Udp(&top);
  CONN_ADDRESS a = fd_test::host_port(0);
  ASSERT_EQ(p->Listen(&a, 0, 0), CONN_SUCCESS);
  // Listen posts the first receive itself, before any peer has sent.
  EXPECT_EQ(p->outstanding, 1);
  int sender = UdpSocket();
  sockaddr_in to = fd_test::loopback(fd_test::local_port(p->socket));
  ASSERT_EQ(sendto(sender, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  // An empty datagram leaves nothing at the top port to wait for, so the queue's completion count
  // shows that it was handled.
  uint64_t before = q()->completions;
  ASSERT_TRUE(Pump([&] { return q()->completions > before; }));
  EXPECT_TRUE(top->seen.empty());
  EXPECT_EQ(p->outstanding, 1) << "received again";
  ASSERT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1);
  ASSERT_TRUE(Pump([&] { return top->input == "x"; }));
  close(sender);
}

TEST_F(WIOCPUDPPortTest, ReceivesGiveUpOnlyAfterTenThousandResetsInARow) {
  struct Case {
    int failures;
    int error;
    int answer;
    bool message;
  };
  // Ten thousand resets use up the retries and end in the traced error, while after 9999 there is
  // still one attempt left, which succeeds. An error that is not a reset fails at the first
  // occurrence and without the message.
  static const Case kCases[] = {
      {10000, plat::WSAECONNRESET_, CONN_ERR_RECV, true},
      {9999, plat::WSAENETRESET_, CONN_SUCCESS, false},
      {1, plat::WSAENETDOWN_, CONN_ERR_RECV, false},
  };
  for (const Case& c : kCases) {
    capture.clear();
    TopPort* top = nullptr;
    WIOCPUDPPort* p = Udp(&top);
    plat::iocp::test::fail_receives(c.failures, c.error);
    CONN_ADDRESS a = fd_test::host_port(0);
    EXPECT_EQ(p->Listen(&a, 0, 0), c.answer) << c.failures;
    plat::iocp::test::fail_receives(0, 0);
    EXPECT_EQ(capture.text().find("WSARecvFrom: Cannot recover after WSACONNRESET error\n") != std::string::npos,
              c.message)
        << c.failures;
    EXPECT_TRUE(top->seen.empty()) << "the start raises nothing";
  }
}

TEST_F(WIOCPUDPPortTest, QueuedDatagramsShowTheirDestinationOrTheDefault) {
  conn_set_trace_flags(CONN_TF_EVERYTHING);
  int peer = UdpSocket();
  int other = UdpSocket();
  TopPort* top = nullptr;
  WIOCPUDPPort* p = Udp(&top);
  CONN_ADDRESS remote = fd_test::host_port(fd_test::local_port(peer));
  ASSERT_EQ(p->Connect(&remote, nullptr, 1), CONN_SUCCESS);
  EXPECT_EQ(p->mode, PORT_MODE_ASYNC);
  conn_iobuf_t b = {"to peer", 7};
  ASSERT_EQ(top->Send(&b, 1, nullptr, nullptr), CONN_SUCCESS);
  sockaddr_in o = fd_test::loopback(fd_test::local_port(other));
  CONN_ADDRESS elsewhere;
  ConnInitSocketAddress(&elsewhere, &o, sizeof(o));
  conn_iobuf_t c = {"elsewhere", 9};
  ASSERT_EQ(top->Send(&c, 1, nullptr, &elsewhere), CONN_SUCCESS);
  // Waits for writes in flight as well as for queued bytes, so both datagrams have left before the
  // log and the peers are read.
  ASSERT_TRUE(Pump([&] { return p->outstandingWrites == 0 && p->GetQueuedBytes() == 0; }));
  std::string log = capture.text();
  EXPECT_NE(log.find("sendto(" + std::to_string(p->socket) + ",(DefaultAddr),7,1)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("sendto(" + std::to_string(p->socket) + ",127.0.0.1:" + std::to_string(fd_test::local_port(other)) +
                     ",9,1)\n"),
            std::string::npos)
      << log;
  char got[16] = {};
  // Each recv takes one whole datagram, so the lengths 7 and 9 also show that neither peer got the
  // other's data.
  EXPECT_EQ(recv(peer, got, sizeof(got), MSG_DONTWAIT), 7);
  EXPECT_EQ(recv(other, got, sizeof(got), MSG_DONTWAIT), 9);
  // Direct output takes at most 64 buffers.
  int sync = PORT_MODE_SYNC;
  p->SetMode(sync);
  std::vector<conn_iobuf_t> many(100, conn_iobuf_t{"x", 1});
  EXPECT_EQ(top->Send(many.data(), 100, nullptr, nullptr), CONN_ERR_ARG);
  // The peer's empty socket shows that the refused call sent no part of its 100 buffers.
  EXPECT_EQ(recv(peer, got, sizeof(got), MSG_DONTWAIT), -1);
  close(peer);
  close(other);
}

}  // namespace
