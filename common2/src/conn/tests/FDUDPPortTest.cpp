/*
 * Runs the datagram port against plain sockets and socat processes on the loopback address.
 * ListenOn gives a port bound to a number the system picks, with a top port above it that records
 * what arrives; Pump runs the queue until a condition holds. The listen flags decide whether a
 * send is queued until the next write report or goes out during the call, and the output cases
 * depend on that choice. The last two cases connect the port to one peer and check that it keeps
 * its socket, and that it survives an unreachable destination.
 */
#include "ports/FDUDPPort.h"

#include <fstream>
#include <sstream>

#include "fd_test_support.h"

namespace {

using fd_test::Seen;
using fd_test::TopPort;

class FDUDPPortTest : public fd_test::SelectTest {
 protected:
  FDUDPPort* ListenOn(int* port, TopPort** top, int flags) {
    FDUDPPort* p = Stack<FDUDPPort>(top);
    // Port 0 lets the system choose a free number, which is read back from the socket below.
    CONN_ADDRESS a = fd_test::host_port(0);
    EXPECT_EQ(p->Listen(&a, 0, flags), CONN_SUCCESS);
    EXPECT_EQ(p->state, PORT_STATE_CONNECTED);
    *port = fd_test::local_port(p->socket);
    return p;
  }
  static int UdpSocket(int port = 0) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = fd_test::loopback(port);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return s;
  }
  static CONN_ADDRESS SockAddr(int port) {
    // Builds the destination from a ready sockaddr_in, where Listen and Connect are given the
    // host_port form.
    sockaddr_in a = fd_test::loopback(port);
    CONN_ADDRESS c;
    ConnInitSocketAddress(&c, &a, sizeof(a));
    return c;
  }
  static int SenderPort(const Seen& s) {
    int port = 0;
    ConnAddressGetPort(&s.address, &port);
    return port;
  }
};

TEST_F(FDUDPPortTest, DatagramsArriveWithSenderAndLength) {
  int port = 0;
  TopPort* top = nullptr;
  ListenOn(&port, &top, 0);
  sp_test::PeerProcess socat(
      sp_test::shell("printf 'first datagram' | timeout 10 socat -u - UDP-SENDTO:127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_INPUT) != nullptr; }));
  const Seen* first = top->find(PORT_EVENT_INPUT);
  EXPECT_EQ(first->data, "first datagram");
  EXPECT_EQ(first->length, 14);
  ASSERT_TRUE(first->hasAddress);
  EXPECT_GT(SenderPort(*first), 0);

  int plain = UdpSocket();
  sockaddr_in to = fd_test::loopback(port);
  // An empty datagram is a message of its own in UDP, so it must arrive as input of length 0 with
  // its sender and not pass for the end of a stream.
  ASSERT_EQ(sendto(plain, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  ASSERT_TRUE(Pump([&] { return top->seen.size() >= 2; }));
  EXPECT_EQ(top->seen[1].kind, PORT_EVENT_INPUT);
  EXPECT_EQ(top->seen[1].length, 0);
  EXPECT_EQ(SenderPort(top->seen[1]), fd_test::local_port(plain));
  close(plain);
}

TEST_F(FDUDPPortTest, ListenFlagChoosesQueuedOrDirectOutput) {
  int receiver = UdpSocket();
  CONN_ADDRESS to = SockAddr(fd_test::local_port(receiver));
  char got[32];
  struct Case {
    int flags;
    int mode;
    bool queued;
  };
  static const Case kCases[] = {
      {1, PORT_MODE_ASYNC, true},
      {0, PORT_MODE_SYNC, false},
  };
  for (const Case& c : kCases) {
    int port = 0;
    TopPort* top = nullptr;
    FDUDPPort* p = ListenOn(&port, &top, c.flags);
    EXPECT_EQ(p->mode, c.mode);
    conn_iobuf_t b = {"ping", 4};
    ASSERT_EQ(top->Send(&b, 1, nullptr, &to), CONN_SUCCESS);
    // With flag 1 the datagram stays queued and the receiver finds nothing until the queue is
    // pumped; with flag 0 it is already there when Send returns.
    EXPECT_EQ(p->GetQueuedBytes() > 0, c.queued) << c.flags;
    EXPECT_EQ(recv(receiver, got, sizeof(got), MSG_DONTWAIT) == 4, !c.queued) << c.flags;
    if (c.queued) {
      ASSERT_TRUE(Pump([&] { return p->GetQueuedBytes() == 0; }));
      // The port's queue being empty means the datagram was handed over, so the receiver gets up
      // to two seconds to see it.
      pollfd r = {receiver, POLLIN, 0};
      ASSERT_EQ(poll(&r, 1, 2000), 1);
      EXPECT_EQ(recv(receiver, got, sizeof(got), MSG_DONTWAIT), 4);
    }
  }
  close(receiver);
}

TEST_F(FDUDPPortTest, QueuedDatagramsGoOutInOrderEachToItsAddress) {
  int port = 0;
  TopPort* top = nullptr;
  FDUDPPort* p = ListenOn(&port, &top, 1);
  std::vector<int> ports;
  std::vector<std::string> files;
  std::vector<std::unique_ptr<sp_test::PeerProcess>> receivers;
  for (int i = 0; i < 3; ++i) {
    ports.push_back(fd_test::free_port(SOCK_DGRAM));
    files.push_back("/tmp/fdudp_" + std::to_string(getpid()) + "_" + std::to_string(i));
    receivers.emplace_back(new sp_test::PeerProcess(sp_test::shell(
        "timeout 10 socat -u UDP-RECV:" + std::to_string(ports[i]) + ",bind=127.0.0.1 - > " + files[i])));
  }
  // A datagram sent before socat bound its port would be lost.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fd_test::wait_listening(ports[static_cast<size_t>(i)], 10000, true));
  for (int i = 0; i < 3; ++i) {
    CONN_ADDRESS to = SockAddr(ports[static_cast<size_t>(i)]);
    std::string text = "datagram " + std::to_string(i);
    // The text and the address go out of scope at the end of this round while the datagram is
    // still queued, so Send has to keep its own copies.
    conn_iobuf_t b = {text.data(), static_cast<int32_t>(text.size())};
    ASSERT_EQ(top->Send(&b, 1, nullptr, &to), CONN_SUCCESS);
  }
  // One datagram per write report, the oldest first.
  for (int i = 0; i < 3; ++i) {
    int64_t before = p->GetQueuedBytes();
    ASSERT_EQ(p->HandleWrite(1), CONN_SUCCESS);
    // Each text, such as "datagram 0", is 10 bytes long, so a drop of 10 means exactly one
    // datagram left per call.
    EXPECT_EQ(before - p->GetQueuedBytes(), 10);
  }
  for (int i = 0; i < 3; ++i) {
    std::string got;
    // socat writes its file in its own time, so reading is repeated for up to about two seconds.
    for (int tries = 0; tries < 200 && got.empty(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(files[static_cast<size_t>(i)]);
      std::stringstream s;
      s << in.rdbuf();
      got = s.str();
    }
    EXPECT_EQ(got, "datagram " + std::to_string(i));
    receivers[static_cast<size_t>(i)]->Stop();
    unlink(files[static_cast<size_t>(i)].c_str());
  }
}

TEST_F(FDUDPPortTest, ConnectAfterListenKeepsOneTableEntry) {
  int port = 0;
  TopPort* top = nullptr;
  FDUDPPort* p = ListenOn(&port, &top, 0);
  int socketBefore = p->socket;
  int peer = UdpSocket();
  CONN_ADDRESS remote = fd_test::host_port(fd_test::local_port(peer));
  ASSERT_EQ(p->Connect(&remote, nullptr, 0), CONN_SUCCESS);
  // Connect reuses the listening socket, so the port number stays and the table gains no second
  // entry.
  EXPECT_EQ(p->socket, socketBefore);
  EXPECT_EQ(queue.ports.Size(), 1u);
  EXPECT_EQ(p->Control(18, nullptr, 0), CONN_ERR_INTERNAL);
  conn_iobuf_t b = {"to peer", 7};
  // No address is given, so the datagram goes to the connected peer; flag 0 made output direct, so
  // it can be received without pumping.
  ASSERT_EQ(top->Send(&b, 1, nullptr, nullptr), CONN_SUCCESS);
  char got[16];
  EXPECT_EQ(recv(peer, got, sizeof(got), MSG_DONTWAIT), 7);
  close(peer);
}

TEST_F(FDUDPPortTest, PortUnreachableRaisesRecvButKeepsReceiving) {
  int closedPort = fd_test::free_port(SOCK_DGRAM);
  TopPort* top = nullptr;
  FDUDPPort* p = Stack<FDUDPPort>(&top);
  CONN_ADDRESS remote = fd_test::host_port(closedPort);
  ASSERT_EQ(p->Connect(&remote, nullptr, 0), CONN_SUCCESS);
  conn_iobuf_t b = {"anyone?", 7};
  // The send itself succeeds, since UDP learns only afterwards, from an ICMP answer, that no one
  // holds the port.
  ASSERT_EQ(top->Send(&b, 1, nullptr, nullptr), CONN_SUCCESS);
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_EXCEPTION) != nullptr; }));
  EXPECT_EQ(top->find(PORT_EVENT_EXCEPTION)->error.status, CONN_ERR_RECV);
  EXPECT_EQ(top->find(PORT_EVENT_EXCEPTION)->error.os_error, 10061);
  // One refused datagram does not end the port; a stream port would go to the error state.
  EXPECT_EQ(p->state, PORT_STATE_CONNECTED);
  // The peer comes up on that port and is heard.
  int peer = UdpSocket(closedPort);
  // A connected UDP socket accepts datagrams only from its peer's address, which is why the
  // answering socket was bound to closedPort.
  sockaddr_in to = fd_test::loopback(fd_test::local_port(p->socket));
  ASSERT_EQ(sendto(peer, "back", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
  ASSERT_TRUE(Pump([&] { return top->input == "back"; }));
  close(peer);
}

}  // namespace
