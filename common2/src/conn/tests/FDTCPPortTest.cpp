#include "ports/FDTCPPort.h"

#include <netinet/tcp.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fd_test_support.h"

namespace {

using fd_test::Seen;
using fd_test::TopPort;

class FDTCPPortTest : public fd_test::SelectTest {
 protected:
  void SetUp() override {
    fd_test::SelectTest::SetUp();
    conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE | CONN_TF_DEBUG | CONN_TF_OPEN | CONN_TF_WRITE);
  }
  // A listening port on a fresh loopback port.
  FDTCPPort* ListenOn(int* port, TopPort** top, int backlog = 0) {
    FDTCPPort* p = Stack<FDTCPPort>(top);
    EXPECT_EQ(p->CreateSocket(AF_INET, nullptr, 0), CONN_SUCCESS);
    CONN_ADDRESS a = fd_test::host_port(0);
    EXPECT_EQ(p->Listen(&a, backlog, 0), CONN_SUCCESS);
    EXPECT_EQ(p->Control(20, port, sizeof(int)), CONN_SUCCESS);
    return p;
  }
  // The stack made for the first accepted connection.
  TopPort* Accepted(TopPort* listener) {
    for (TopPort* t : TopPort::all())
      if (t && t != listener && t->find(PORT_EVENT_ACCEPTED)) return t;
    return nullptr;
  }
};

TEST_F(FDTCPPortTest, AcceptsFromNcAndReportsTheClose) {
  int port = 0;
  TopPort* listener = nullptr;
  FDTCPPort* lp = ListenOn(&port, &listener);
  EXPECT_EQ(lp->state, PORT_STATE_LISTEN);
  // Backlog 0 listens with 5: the kernel shows a listener's backlog as its send queue.
  char command[128];
  snprintf(command, sizeof(command), "timeout 5 ss -Hltn 'sport = :%d' | awk '{print $3}'", port);
  FILE* f = popen(command, "r");
  char line[32] = {};
  ASSERT_TRUE(f && fgets(line, sizeof(line), f));
  pclose(f);
  EXPECT_EQ(atoi(line), 5);

  sp_test::PeerProcess nc(sp_test::shell("echo 'hello there' | timeout 10 nc -N 127.0.0.1 " + std::to_string(port)));
  TopPort* top = nullptr;
  ASSERT_TRUE(Pump([&] {
    top = Accepted(listener);
    return top && top->find(PORT_EVENT_EXCEPTION);
  }));
  std::vector<int> kinds = top->kinds();
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], PORT_EVENT_NEW);
  EXPECT_EQ(kinds[1], PORT_EVENT_ACCEPTED);
  EXPECT_EQ(top->seen[1].state, PORT_STATE_CONNECTED);
  EXPECT_EQ(top->input, "hello there\n");
  EXPECT_EQ(top->find(PORT_EVENT_EXCEPTION)->error.status, CONN_ERR_RECV);
  FDTCPPort* accepted = static_cast<FDTCPPort*>(top->next);
  char expected[96];
  snprintf(expected, sizeof(expected), "recv() returned 0, fd=%d, socket closed by client.\n", accepted->socket);
  EXPECT_NE(capture.text().find(expected), std::string::npos);
}

TEST_F(FDTCPPortTest, ListenOnAPortInUseAnswersBind) {
  int port = 0;
  TopPort* first = nullptr;
  ListenOn(&port, &first);
  FDTCPPort* second = Stack<FDTCPPort>();
  ASSERT_EQ(second->CreateSocket(AF_INET, nullptr, 0), CONN_SUCCESS);
  CONN_ADDRESS a = fd_test::host_port(port);
  EXPECT_EQ(second->Listen(&a, 5, 0), CONN_ERR_BIND);
  EXPECT_NE(capture.text().find("cannot bind socket"), std::string::npos);
  EXPECT_EQ(queue.ports.Size(), 1u);
}

TEST_F(FDTCPPortTest, AsyncConnectWritesAMebibyteAndClosesGracefully) {
  int port = fd_test::free_port();
  char file[] = "/tmp/fdtcp_XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(file);
  sp_test::PeerProcess socat(sp_test::shell("timeout 20 socat -u TCP-LISTEN:" + std::to_string(port) +
                                            ",bind=127.0.0.1,reuseaddr OPEN:" + file + ",creat"));
  ASSERT_TRUE(fd_test::wait_listening(port));

  TopPort* top = nullptr;
  FDTCPPort* p = Stack<FDTCPPort>(&top);
  CONN_ADDRESS remote = fd_test::host_port(port);
  ASSERT_EQ(p->Connect(&remote, nullptr, 1), CONN_SUCCESS);
  EXPECT_EQ(p->state, PORT_STATE_CONNECTING);
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_CONNECTED) != nullptr; }));

  // 300 buffers of uneven sizes, 1 MiB in all.
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  size_t offset = 0;
  for (int i = 0; i < 300; ++i) {
    size_t n = i == 299 ? data.size() - offset : 1000 + static_cast<size_t>((i * 7919) % 5000);
    conn_iobuf_t b = {data.data() + offset, static_cast<int32_t>(n)};
    ASSERT_EQ(top->Send(&b, 1, nullptr, nullptr), CONN_SUCCESS);
    offset += n;
  }
  ASSERT_EQ(offset, data.size());
  EXPECT_EQ(p->Close(1, 0), CONN_PENDING);
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_CLOSED) != nullptr; }, 15000));
  EXPECT_EQ(p->socket, -1);
  ASSERT_TRUE(socat.Wait(10000));
  std::ifstream in(file, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  unlink(file);
  EXPECT_EQ(got.str().size(), data.size());
  EXPECT_TRUE(got.str() == data);
}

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

TEST_F(FDTCPPortTest, AsyncConnectToAClosedPortRaisesConnectRefused) {
  TopPort* top = nullptr;
  FDTCPPort* p = Stack<FDTCPPort>(&top);
  CONN_ADDRESS remote = fd_test::host_port(fd_test::free_port());
  ASSERT_EQ(p->Connect(&remote, nullptr, 1), CONN_SUCCESS);
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_EXCEPTION) != nullptr; }));
  const Seen* e = top->find(PORT_EVENT_EXCEPTION);
  EXPECT_EQ(e->error.status, CONN_ERR_CONNECT);
  EXPECT_STREQ(conn_errno_name(e->error.os_error), "econnrefused");
}

TEST_F(FDTCPPortTest, SyncConnectWithTimeOutToAFullListenerTimesOut) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = fd_test::loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  int port = fd_test::local_port(listener);
  // Fill the accept queue until a connect no longer completes.
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in to = fd_test::loopback(port);
    connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    fillers.push_back(s);
    pollfd w = {s, POLLOUT, 0};
    if (poll(&w, 1, 300) == 0) break;
  }
  FDTCPPort* p = Stack<FDTCPPort>();
  CONN_ADDRESS remote = fd_test::host_port(port);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p->Connect(&remote, nullptr, 2000 << 10), CONN_ERR_TIMEOUT);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 1900);
  EXPECT_LT(ms, 6000);
  EXPECT_EQ(queue.ports.Size(), 0u);
  EXPECT_TRUE(fcntl(p->socket, F_GETFL) & O_NONBLOCK);
  for (int s : fillers) close(s);
  close(listener);
}

TEST_F(FDTCPPortTest, SyncConnectWithTimeOutToAClosedPortFails) {
  FDTCPPort* p = Stack<FDTCPPort>();
  CONN_ADDRESS remote = fd_test::host_port(fd_test::free_port());
  EXPECT_EQ(p->Connect(&remote, nullptr, 2000 << 10), CONN_ERR_CONNECT);
  EXPECT_NE(p->state, PORT_STATE_CONNECTED);
  EXPECT_EQ(queue.ports.Size(), 0u);
}

TEST_F(FDTCPPortTest, SyncConnectWithoutTimeOutSendsAtOnce) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = fd_test::loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  TopPort* top = nullptr;
  FDTCPPort* p = Stack<FDTCPPort>(&top);
  CONN_ADDRESS remote = fd_test::host_port(fd_test::local_port(listener));
  ASSERT_EQ(p->Connect(&remote, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(p->state, PORT_STATE_CONNECTED);
  EXPECT_EQ(p->mode, PORT_MODE_SYNC);
  EXPECT_FALSE(fcntl(p->socket, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(queue.ports.Size(), 1u);
  int peer = accept(listener, nullptr, nullptr);
  conn_iobuf_t b = {"now", 3};
  ASSERT_EQ(top->Send(&b, 1, nullptr, nullptr), CONN_SUCCESS);
  char got[8] = {};
  EXPECT_EQ(recv(peer, got, sizeof(got), MSG_DONTWAIT), 3);
  EXPECT_STREQ(got, "now");
  close(peer);
  close(listener);
}

TEST_F(FDTCPPortTest, WritingToAResetPeerRaisesSendFailure) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = fd_test::loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  TopPort* top = nullptr;
  FDTCPPort* p = Stack<FDTCPPort>(&top);
  CONN_ADDRESS remote = fd_test::host_port(fd_test::local_port(listener));
  ASSERT_EQ(p->Connect(&remote, nullptr, 1), CONN_SUCCESS);
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_CONNECTED) != nullptr; }));
  int peer = accept(listener, nullptr, nullptr);
  linger l = {1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(peer);  // sends a reset
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p->SetReadEnabled(0);
  std::string block(64 * 1024, 'x');
  for (int i = 0; i < 4; ++i) {
    conn_iobuf_t b = {block.data(), static_cast<int32_t>(block.size())};
    top->Send(&b, 1, nullptr, nullptr);
  }
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_EXCEPTION) != nullptr; }));
  const Seen* e = top->find(PORT_EVENT_EXCEPTION);
  EXPECT_EQ(e->error.status, CONN_ERR_SEND);
  EXPECT_STREQ(conn_errno_name(e->error.os_error), "econnreset");
  close(listener);
}

TEST_F(FDTCPPortTest, ControlsAndDirectSendLimits) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  FDTCPPort* p = Stack<FDTCPPort>();
  p->socket = ends[0];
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
  queue.Remove(p);
  close(ends[0]);
  close(ends[1]);
  p->socket = -1;
}

}  // namespace
