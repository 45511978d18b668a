// The TCP and UDP scenarios with outside peers, run on the three providers' queues. Where
// the providers answer differently by design (the exception a failed completion
// raises, the number a refused datagram reports), each row takes its provider's code.
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "iocp/WIOCPTCPPort.h"
#include "iocp/WIOCPUDPPort.h"
#include "transport_test_support.h"

namespace {

using transport_test::Seen;
using transport_test::TopPort;

// Each scenario builds a port stack with a recording TopPort on top, starts it through Connect or
// Listen, and runs Pump until the recorded events meet a condition. Plain sockets, nc or socat
// play the other end, so what arrives there can be compared with what the port reports. The
// parameter string selects the provider, and checks that look inside a queue branch on it:
// Outstanding counts operations posted to the completion port, while Registered counts entries in
// the queue's table. Results checked without a Pump in between show that the work was done inside
// the call itself.
class TransportTest : public transport_test::QueueTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // A parameter that matches neither this name nor the one below runs as plain select.
  bool UseIocp() const override { return strcmp(GetParam(), "iocp") == 0; }
  bool UseAsyncSelect() const override { return strcmp(GetParam(), "asyncselect") == 0; }
  void SetUp() override {
    QueueTest::SetUp();
    // Some scenarios search the captured log for exact lines, so tracing is switched on broadly
    // here.
    conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE | CONN_TF_DEBUG | CONN_TF_OPEN | CONN_TF_WRITE);
  }
  // The provider's answer: select (and async-select) first, completion port second.
  int Code(int select, int iocp) const { return UseIocp() ? iocp : select; }
  // A listening TCP port on a fresh loopback port.
  ConnPort* ListenOn(int* port, TopPort** top, int backlog = 0) {
    // Port 0 lets the kernel choose a free port, and Control code 20 writes the chosen number to
    // *port, which peers need to connect. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    ConnPort* p = Stack("tcp", top);
    EXPECT_EQ(p->CreateSocket(AF_INET, nullptr, 0), CONN_SUCCESS);
    CONN_ADDRESS a = fd_test::host_port(0);
    EXPECT_EQ(p->Listen(&a, backlog, 0), CONN_SUCCESS);
    EXPECT_EQ(p->Control(20, port, sizeof(int)), CONN_SUCCESS);
    return p;
  }
  // No CreateSocket is needed first, since Listen makes the socket. A datagram port has nobody to
  // accept, so it must be in the connected state as soon as Listen returns. The flags choose
  // queued (1) or direct (0) output.
  ConnPort* UdpListenOn(int* port, TopPort** top, int flags) {
    ConnPort* p = Stack("udp", top);
    CONN_ADDRESS a = fd_test::host_port(0);
    EXPECT_EQ(p->Listen(&a, 0, flags), CONN_SUCCESS);
    EXPECT_EQ(p->state, PORT_STATE_CONNECTED);
    *port = fd_test::local_port(p->GetPortHandle());
    return p;
  }
  // Operations started on the port's handle and not yet completed (completion port).
  static int Outstanding(ConnPort* p) { return plat::iocp::test::outstanding(p->GetPortHandle()); }
  // Port 0 binds to a number the kernel picks, which local_port can read back. The caller owns the
  // descriptor and must close it.
  static int UdpSocket(int port = 0) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = fd_test::loopback(port);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return s;
  }
  // Wraps a loopback sockaddr_in as a CONN_ADDRESS, the form these tests hand to Send as a
  // datagram's destination.
  static CONN_ADDRESS SockAddr(int port) {
    sockaddr_in a = fd_test::loopback(port);
    CONN_ADDRESS c;
    ConnInitSocketAddress(&c, &a, sizeof(a));
    return c;
  }
  // Starts from 0, so an address that yields no port fails the callers' checks instead of giving a
  // random number.
  static int SenderPort(const Seen& s) {
    int port = 0;
    ConnAddressGetPort(&s.address, &port);
    return port;
  }
  // Once this returns, the kernel completes connects by itself, before accept is called. That lets
  // a test connect and accept on the same thread without blocking.
  static int Loopback(int listener) {
    sockaddr_in a = fd_test::loopback(0);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener, 4);
    return fd_test::local_port(listener);
  }
};

// The strings must match those compared in UseIocp and UseAsyncSelect. They also become the test
// name suffixes, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Providers, TransportTest, ::testing::Values("select", "iocp", "asyncselect"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(TransportTest, AcceptsFromNcAndReportsTheClose) {
  int port = 0;
  TopPort* listener = nullptr;
  ConnPort* lp = ListenOn(&port, &listener);
  EXPECT_EQ(lp->state, PORT_STATE_LISTEN);
  // Backlog 0 listens with 5: the kernel shows a listener's backlog as its send queue.
  char command[128];
  // ss prints the state, the receive queue and then the send queue, so the third field of "LISTEN
  // 0 5" is the 5 expected below.
  snprintf(command, sizeof(command), "timeout 5 ss -Hltn 'sport = :%d' | awk '{print $3}'", port);
  FILE* f = popen(command, "r");
  char line[32] = {};
  ASSERT_TRUE(f && fgets(line, sizeof(line), f));
  pclose(f);
  EXPECT_EQ(atoi(line), 5);

  // With -N, nc shuts its sending side once its input ends, so the port sees the text followed by
  // an end of stream.
  sp_test::PeerProcess nc(sp_test::shell("echo 'hello there' | timeout 10 nc -N 127.0.0.1 " + std::to_string(port)));
  TopPort* top = nullptr;
  // The accepted connection has no top until the listener has run, so the lookup is repeated on
  // each round. Waiting for the exception means the input that came before it has been recorded
  // too.
  ASSERT_TRUE(Pump([&] {
    top = Accepted(listener);
    return top && top->find(PORT_EVENT_EXCEPTION);
  }));
  std::vector<int> kinds = top->kinds();
  // Four is the least possible: new, accepted, one or more inputs, and the exception for the
  // close.
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], PORT_EVENT_NEW);
  EXPECT_EQ(kinds[1], PORT_EVENT_ACCEPTED);
  EXPECT_EQ(top->seen[1].state, PORT_STATE_CONNECTED);
  EXPECT_EQ(top->input, "hello there\n");
  // An orderly close by the peer is raised as a receive failure, not as a separate kind of event.
  EXPECT_EQ(top->find(PORT_EVENT_EXCEPTION)->error.status, CONN_ERR_RECV);
  int accepted = top->next->GetPortHandle();
  char expected[96];
  // The log line names the descriptor of the accepted connection, which belongs to the port below
  // the top, not to the listener.
  if (UseIocp()) {
    snprintf(expected, sizeof(expected), "HandleRead: WSARecv(%d,1): 0\n", accepted);
  } else {
    snprintf(expected, sizeof(expected), "recv() returned 0, fd=%d, socket closed by client.\n", accepted);
  }
  EXPECT_NE(capture.text().find(expected), std::string::npos) << capture.text();
}

TEST_P(TransportTest, ListenOnAPortInUseAnswersBind) {
  int port = 0;
  TopPort* first = nullptr;
  ListenOn(&port, &first);
  ConnPort* second = Stack("tcp");
  ASSERT_EQ(second->CreateSocket(AF_INET, nullptr, 0), CONN_SUCCESS);
  CONN_ADDRESS a = fd_test::host_port(port);
  // CreateSocket succeeds because the address is not bound until Listen, so the conflict shows up
  // here.
  EXPECT_EQ(second->Listen(&a, 5, 0), CONN_ERR_BIND);
  EXPECT_NE(capture.text().find(UseIocp() ? "error bind: " : "cannot bind socket"), std::string::npos);
  // The one entry is the first listener; the failed port must not leave one of its own.
  EXPECT_EQ(Registered(), 1);
}

TEST_P(TransportTest, AsyncConnectWritesAMebibyteAndClosesGracefully) {
  int port = fd_test::free_port();
  char file[] = "/tmp/fdtcp_XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  // Only the unique name is wanted. socat creates the file itself, so its existence later shows
  // that socat accepted the connection.
  unlink(file);
  sp_test::PeerProcess socat(sp_test::shell("timeout 20 socat -u TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr OPEN:" +
                      file + ",creat"));
  // Connecting before socat listens would be refused.
  ASSERT_TRUE(fd_test::wait_listening(port));

  TopPort* top = nullptr;
  ConnPort* p = Stack("tcp", &top);
  CONN_ADDRESS remote = fd_test::host_port(port);
  // A third argument of 1 makes the connect asynchronous: the call returns while the port is still
  // connecting, and success arrives as an event during Pump.
  ASSERT_EQ(p->Connect(&remote, nullptr, 1), CONN_SUCCESS);
  EXPECT_EQ(p->state, PORT_STATE_CONNECTING);
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_CONNECTED) != nullptr; }));

  // 300 buffers of uneven sizes, 1 MiB in all.
  std::string data(1 << 20, '\0');
  // The product repeats every 256 bytes, and the shifted term alters it every 512: byte 0 is 0 and
  // byte 512 is 1. Neighbouring blocks therefore differ, and a swapped or lost block is noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  size_t offset = 0;
  for (int i = 0; i < 300; ++i) {
    // Sizes run 1000, 3919, 1838 and so on, and the last buffer takes what is left. If the count
    // or sizes change, the first 299 must still total less than 1 MiB, or this unsigned
    // subtraction wraps.
    size_t n = i == 299 ? data.size() - offset : 1000 + static_cast<size_t>((i * 7919) % 5000);
    conn_iobuf_t b = {data.data() + offset, static_cast<int32_t>(n)};
    ASSERT_EQ(top->Send(&b, 1, nullptr, nullptr), CONN_SUCCESS);
    offset += n;
  }
  ASSERT_EQ(offset, data.size());
  // The close answers pending because output may still be queued. The closed event must come after
  // that output has gone, which the comparison with the file proves.
  EXPECT_EQ(p->Close(1, 0), CONN_PENDING);
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_CLOSED) != nullptr; }, 15000));
  EXPECT_EQ(p->GetPortHandle(), -1);
  // The file is complete only when socat has exited, so it is not read before.
  ASSERT_TRUE(socat.Wait(10000));
  std::ifstream in(file, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  unlink(file);
  // The size is compared separately to give a readable number. The contents go through EXPECT_TRUE
  // so that a mismatch does not print a mebibyte.
  EXPECT_EQ(got.str().size(), data.size());
  EXPECT_TRUE(got.str() == data);
}

TEST_P(TransportTest, AsyncConnectToAClosedPortRaisesConnectRefused) {
  TopPort* top = nullptr;
  ConnPort* p = Stack("tcp", &top);
  CONN_ADDRESS remote = fd_test::host_port(fd_test::free_port());
  // The connect itself still succeeds, since the refusal is learned later and comes as an
  // exception event.
  ASSERT_EQ(p->Connect(&remote, nullptr, 1), CONN_SUCCESS);
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_EXCEPTION) != nullptr; }));
  const Seen* e = top->find(PORT_EVENT_EXCEPTION);
  // A failed connect completion is an I/O failure of the completion port.
  EXPECT_EQ(e->error.status, Code(CONN_ERR_CONNECT, CONN_ERR_IO));
  EXPECT_STREQ(conn_errno_name(e->error.os_error), "econnrefused");
}

TEST_P(TransportTest, SyncConnectWithTimeOutToAFullListenerTimesOut) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = fd_test::loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // With backlog 0 Linux still queues one finished connection. Later handshakes are left hanging,
  // and that is the condition the time-out needs.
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
    // No answer within 300 ms means this connect is stuck, so the queue is full and the port's own
    // connect will hang as well. The fillers stay open until the end to keep it full.
    if (poll(&w, 1, 300) == 0) break;
  }
  ConnPort* p = Stack("tcp");
  CONN_ADDRESS remote = fd_test::host_port(port);
  auto start = std::chrono::steady_clock::now();
  // The value is 2048000: the time-out in milliseconds sits above the low ten bits. Bit 0, which
  // asks for an asynchronous connect, stays clear, so the call blocks until it has an answer.
  EXPECT_EQ(p->Connect(&remote, nullptr, 2000 << 10), CONN_ERR_TIMEOUT);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The lower bound allows for timer rounding and rules out an early failure; the upper one leaves
  // room for a loaded machine.
  EXPECT_GE(ms, 1900);
  EXPECT_LT(ms, 6000);
  // A connect that timed out must leave nothing armed: no operation posted on the completion port,
  // and no table entry with the other providers.
  if (UseIocp()) {
    EXPECT_EQ(Outstanding(p), 0) << "no read posted";
  } else {
    EXPECT_EQ(Registered(), 0);
  }
  EXPECT_NE(p->state, PORT_STATE_CONNECTED);
  EXPECT_TRUE(fcntl(p->GetPortHandle(), F_GETFL) & O_NONBLOCK);
  for (int s : fillers) close(s);
  close(listener);
}

TEST_P(TransportTest, SyncConnectWithTimeOutToAClosedPortFails) {
  ConnPort* p = Stack("tcp");
  CONN_ADDRESS remote = fd_test::host_port(fd_test::free_port());
  // The refusal comes back as the call's own result, not through an event, so here the providers
  // agree on the status. It must not be mistaken for a time-out.
  EXPECT_EQ(p->Connect(&remote, nullptr, 2000 << 10), CONN_ERR_CONNECT);
  EXPECT_NE(p->state, PORT_STATE_CONNECTED);
  if (UseIocp()) {
    EXPECT_EQ(Outstanding(p), 0);
  } else {
    EXPECT_EQ(Registered(), 0);
  }
}

TEST_P(TransportTest, SyncConnectWithoutTimeOutSendsAtOnce) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int port = Loopback(listener);
  TopPort* top = nullptr;
  ConnPort* p = Stack("tcp", &top);
  CONN_ADDRESS remote = fd_test::host_port(port);
  // With neither the asynchronous bit nor a time-out, the port is connected on return and no Pump
  // is needed.
  ASSERT_EQ(p->Connect(&remote, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(p->state, PORT_STATE_CONNECTED);
  EXPECT_EQ(dynamic_cast<IOPort*>(p)->mode, PORT_MODE_SYNC);
  // Without a time-out the socket stays blocking, unlike after the timed connect above.
  EXPECT_FALSE(fcntl(p->GetPortHandle(), F_GETFL) & O_NONBLOCK);
  // Connecting also arms the port for input, as one posted read or one table entry.
  if (UseIocp()) {
    EXPECT_EQ(Outstanding(p), 1) << "the read";
  } else {
    EXPECT_EQ(Registered(), 1);
  }
  int peer = accept(listener, nullptr, nullptr);
  conn_iobuf_t b = {"now", 3};
  ASSERT_EQ(top->Send(&b, 1, nullptr, nullptr), CONN_SUCCESS);
  char got[8] = {};
  // The peer reads without waiting and nothing has pumped since Send, so the bytes must have been
  // written directly by Send.
  EXPECT_EQ(recv(peer, got, sizeof(got), MSG_DONTWAIT), 3);
  EXPECT_STREQ(got, "now");
  close(peer);
  close(listener);
}

TEST_P(TransportTest, WritingToAResetPeerFailsWithoutASignal) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int port = Loopback(listener);
  TopPort* top = nullptr;
  ConnPort* p = Stack("tcp", &top);
  CONN_ADDRESS remote = fd_test::host_port(port);
  ASSERT_EQ(p->Connect(&remote, nullptr, 1), CONN_SUCCESS);
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_CONNECTED) != nullptr; }));
  int peer = accept(listener, nullptr, nullptr);
  // Linger switched on with zero seconds makes close discard the connection with a reset, not the
  // usual orderly end.
  linger l = {1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(peer);  // sends a reset
  // Gives the reset time to arrive, so that the first write already meets it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // With reading off, the select provider finds the reset through a write; otherwise the read
  // would report it first.
  if (!UseIocp()) dynamic_cast<FDPort*>(p)->SetReadEnabled(0);
  std::string block(64 * 1024, 'x');
  std::vector<int> answers;
  for (int i = 0; i < 4; ++i) {
    conn_iobuf_t b = {block.data(), static_cast<int32_t>(block.size())};
    answers.push_back(top->Send(&b, 1, nullptr, nullptr));
  }
  // Reaching this point also shows that no SIGPIPE was delivered, since its default action would
  // have ended the test process.
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_EXCEPTION) != nullptr; }));
  const Seen* e = top->find(PORT_EVENT_EXCEPTION);
  if (UseIocp()) {
    // The write that the reset socket refuses answers at once; the read then ends.
    EXPECT_EQ(answers[0], CONN_ERR_SEND);
    EXPECT_EQ(e->error.status, CONN_ERR_RECV);
  } else if (UseAsyncSelect()) {
    // FD_CLOSE is asked for whatever the port's mask, and it is handled as a read.
    EXPECT_EQ(e->error.status, CONN_ERR_RECV);
  } else {
    EXPECT_EQ(e->error.status, CONN_ERR_SEND);
    // The first write after a reset takes the socket's pending ECONNRESET; a later one would get
    // EPIPE.
    EXPECT_STREQ(conn_errno_name(e->error.os_error), "econnreset");
  }
  close(listener);
}

TEST_P(TransportTest, ManyConnectionsAboveDescriptor1023Echo) {
  // Both ends live in this process, so 1100 connections need about 2200 descriptors. That passes
  // 1024, the usual FD_SETSIZE, and the limit of 2600 leaves room for the rest.
  const int kConnections = 1100;
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit saved = limit;
  if (limit.rlim_cur < 2600) {
    if (limit.rlim_max < 2600) GTEST_SKIP() << "the hard limit of open files is below 2600";
    limit.rlim_cur = 2600;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  TopPort* listenerTop = nullptr;
  ConnPort* listener = Stack("tcp", &listenerTop);
  // Set on the listener's top only, yet the echoes below come from the accepted connections.
  listenerTop->echo = true;
  ASSERT_EQ(listener->CreateSocket(AF_INET, nullptr, 0), CONN_SUCCESS);
  CONN_ADDRESS a = fd_test::host_port(0);
  ASSERT_EQ(listener->Listen(&a, 2048, 0), CONN_SUCCESS);
  int port = fd_test::local_port(listener->GetPortHandle());
  std::vector<int> clients;
  sockaddr_in to = fd_test::loopback(port);
  for (int i = 0; i < kConnections; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    clients.push_back(s);
    // The connects block on the same thread that must accept them, so a short pump every 100
    // connections empties the accept queue before it can fill.
    if (i % 100 == 99) Pump([] { return false; }, 1);
  }
  // The extra one is the listener, which makes 1101 entries.
  ASSERT_TRUE(Pump([&] { return Registered() == kConnections + 1; }, 20000));
  int highest = 0;
  for (TopPort* t : TopPort::all())
    if (t && t->next) highest = std::max(highest, t->next->GetPortHandle());
  // Without a descriptor above 1023 the test would pass without covering the case it is named for.
  EXPECT_GT(highest, 1023);
  for (int i = 0; i < kConnections; ++i) {
    std::string m = "m" + std::to_string(i);
    ASSERT_EQ(send(clients[static_cast<size_t>(i)], m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
  }
  int answered = 0;
  std::vector<bool> done(kConnections, false);
  // The condition does the work: each round it polls the clients still waiting and marks those
  // answered. The result of Pump is ignored because the count is checked right after.
  Pump(
      [&] {
        for (int i = 0; i < kConnections; ++i) {
          if (done[static_cast<size_t>(i)]) continue;
          char got[16] = {};
          // The longest message, "m1099", has 5 bytes, and reading at most 15 into a zeroed buffer
          // keeps it terminated.
          if (recv(clients[static_cast<size_t>(i)], got, sizeof(got) - 1, MSG_DONTWAIT) > 0) {
            EXPECT_EQ(std::string(got), "m" + std::to_string(i));
            done[static_cast<size_t>(i)] = true;
            ++answered;
          }
        }
        return answered == kConnections;
      },
      30000);
  EXPECT_EQ(answered, kConnections);
  for (TopPort* t : TopPort::all())
    if (t) t->Destroy();
  TopPort::all().clear();
  for (int s : clients) close(s);
  // The limit belongs to the whole process, so it is put back for the tests that follow.
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_P(TransportTest, DatagramsArriveWithSenderAndLength) {
  int port = 0;
  TopPort* top = nullptr;
  UdpListenOn(&port, &top, 0);
  // printf adds no newline, which is why the length expected below is exactly 14.
  sp_test::PeerProcess socat(sp_test::shell("printf 'first datagram' | timeout 10 socat -u - UDP-SENDTO:127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_INPUT) != nullptr; }));
  const Seen* first = top->find(PORT_EVENT_INPUT);
  EXPECT_EQ(first->data, "first datagram");
  EXPECT_EQ(first->length, 14);
  ASSERT_TRUE(first->hasAddress);
  // socat's own port is not known here, so it can only be checked for being present. The plain
  // socket's port below is known and compared exactly.
  EXPECT_GT(SenderPort(*first), 0);

  int plain = UdpSocket();
  sockaddr_in to = fd_test::loopback(port);
  // An empty datagram is legal in UDP and does not mean the end of the stream, as a zero read does
  // in TCP.
  ASSERT_EQ(sendto(plain, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  if (UseIocp()) {
    // The empty datagram is dropped; the next one comes through.
    ASSERT_EQ(sendto(plain, "next", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
    ASSERT_TRUE(Pump([&] { return top->seen.size() >= 2; }));
    EXPECT_EQ(top->seen[1].data, "next");
  } else {
    ASSERT_TRUE(Pump([&] { return top->seen.size() >= 2; }));
    EXPECT_EQ(top->seen[1].length, 0);
  }
  EXPECT_EQ(top->seen[1].kind, PORT_EVENT_INPUT);
  EXPECT_EQ(SenderPort(top->seen[1]), fd_test::local_port(plain));
  close(plain);
}

TEST_P(TransportTest, ListenFlagChoosesQueuedOrDirectOutput) {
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
    ConnPort* p = UdpListenOn(&port, &top, c.flags);
    IOPort* io = dynamic_cast<IOPort*>(p);
    EXPECT_EQ(io->mode, c.mode);
    conn_iobuf_t b = {"ping", 4};
    ASSERT_EQ(top->Send(&b, 1, nullptr, &to), CONN_SUCCESS);
    if (UseIocp()) {
      // Queued output goes out at once; its completion is what waits.
      EXPECT_EQ(dynamic_cast<WIOCPPort*>(p)->outstandingWrites, c.queued ? 1 : 0) << c.flags;
    } else {
      EXPECT_EQ(io->GetQueuedBytes() > 0, c.queued) << c.flags;
      // Direct output has reached the receiver by now, while queued output must not have, so this
      // read succeeds in exactly one of the two cases.
      EXPECT_EQ(recv(receiver, got, sizeof(got), MSG_DONTWAIT) == 4, !c.queued) << c.flags;
      // The direct datagram was just taken, so the poll below would wait for nothing.
      if (!c.queued) continue;
    }
    if (c.queued) {
      ASSERT_TRUE(Pump([&] { return io->GetQueuedBytes() == 0; }));
    }
    pollfd r = {receiver, POLLIN, 0};
    ASSERT_EQ(poll(&r, 1, 2000), 1);
    // Also empties the receiver, so that the next case does not read this one's datagram.
    EXPECT_EQ(recv(receiver, got, sizeof(got), MSG_DONTWAIT), 4);
  }
  close(receiver);
}

TEST_P(TransportTest, QueuedDatagramsGoOutInOrderEachToItsAddress) {
  int port = 0;
  TopPort* top = nullptr;
  ConnPort* p = UdpListenOn(&port, &top, 1);
  std::vector<int> ports;
  std::vector<std::string> files;
  std::vector<std::unique_ptr<sp_test::PeerProcess>> receivers;
  for (int i = 0; i < 3; ++i) {
    ports.push_back(fd_test::free_port(SOCK_DGRAM));
    // The process id keeps runs that overlap from writing to the same files.
    files.push_back("/tmp/fdudp_" + std::to_string(getpid()) + "_" + std::to_string(i));
    receivers.emplace_back(new sp_test::PeerProcess(sp_test::shell("timeout 10 socat -u UDP-RECV:" + std::to_string(ports[i]) +
                                             ",bind=127.0.0.1 - > " + files[i])));
  }
  // A datagram sent before socat bound its port would be lost.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fd_test::wait_listening(ports[static_cast<size_t>(i)], 10000, true));
  for (int i = 0; i < 3; ++i) {
    CONN_ADDRESS to = SockAddr(ports[static_cast<size_t>(i)]);
    std::string text = "datagram " + std::to_string(i);
    conn_iobuf_t b = {text.data(), static_cast<int32_t>(text.size())};
    ASSERT_EQ(top->Send(&b, 1, nullptr, &to), CONN_SUCCESS);
  }
  if (UseIocp()) {
    // One send at a time: the first is out, the others wait in order behind it.
    WIOCPUDPPort* u = dynamic_cast<WIOCPUDPPort*>(p);
    EXPECT_EQ(u->outstandingWrites, 1);
    // Each text, such as "datagram 0", is 10 bytes. Of the 30 sent, the 10 already posted no
    // longer count as queued.
    EXPECT_EQ(u->GetQueuedBytes(), 20);
    // Both conditions are needed: the queue is empty as soon as the last datagram is posted, while
    // its completion is still outstanding.
    ASSERT_TRUE(Pump([&] { return u->GetQueuedBytes() == 0 && u->outstandingWrites == 0; }));
  } else {
    // One datagram per write report, the oldest first.
    FDUDPPort* u = dynamic_cast<FDUDPPort*>(p);
    for (int i = 0; i < 3; ++i) {
      int64_t before = u->GetQueuedBytes();
      // Called directly and not through Pump, so that the 10 bytes leaving with each report can be
      // measured.
      ASSERT_EQ(u->HandleWrite(1), CONN_SUCCESS);
      EXPECT_EQ(before - u->GetQueuedBytes(), 10);
    }
  }
  for (int i = 0; i < 3; ++i) {
    std::string got;
    // Another process writes the file, so the read is retried every 10 ms, for about 2 seconds at
    // most.
    for (int tries = 0; tries < 200 && got.empty(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(files[static_cast<size_t>(i)]);
      std::stringstream s;
      s << in.rdbuf();
      got = s.str();
    }
    EXPECT_EQ(got, "datagram " + std::to_string(i));
    // socat would go on receiving until its own time-out, so it is stopped here.
    receivers[static_cast<size_t>(i)]->Stop();
    unlink(files[static_cast<size_t>(i)].c_str());
  }
}

TEST_P(TransportTest, ConnectAfterListenKeepsOneTableEntry) {
  int port = 0;
  TopPort* top = nullptr;
  ConnPort* p = UdpListenOn(&port, &top, 0);
  int socketBefore = p->GetPortHandle();
  int peer = UdpSocket();
  CONN_ADDRESS remote = fd_test::host_port(fd_test::local_port(peer));
  ASSERT_EQ(p->Connect(&remote, nullptr, 0), CONN_SUCCESS);
  EXPECT_EQ(p->GetPortHandle(), socketBefore);
  // Listen has already entered this socket, so Connect must reuse that entry. A second one would
  // watch the same descriptor twice.
  EXPECT_EQ(Registered(), 1);
  if (UseIocp()) {
    EXPECT_EQ(Outstanding(p), 1) << "one receive";
  }
  EXPECT_EQ(p->Control(18, nullptr, 0), Code(CONN_ERR_INTERNAL, CONN_ERR_IOCTL));
  conn_iobuf_t b = {"to peer", 7};
  // No address is given: after Connect the datagram goes to the connected peer. Flags 0 chose
  // direct output, so the peer can read it at once.
  ASSERT_EQ(top->Send(&b, 1, nullptr, nullptr), CONN_SUCCESS);
  char got[16];
  EXPECT_EQ(recv(peer, got, sizeof(got), MSG_DONTWAIT), 7);
  close(peer);
}

TEST_P(TransportTest, PortUnreachableRaisesRecvButKeepsReceiving) {
  int closedPort = fd_test::free_port(SOCK_DGRAM);
  TopPort* top = nullptr;
  ConnPort* p = Stack("udp", &top);
  CONN_ADDRESS remote = fd_test::host_port(closedPort);
  // Linux passes an unreachable answer on to a UDP socket that is connected, so a Send with an
  // explicit address would not do here.
  ASSERT_EQ(p->Connect(&remote, nullptr, 0), CONN_SUCCESS);
  conn_iobuf_t b = {"anyone?", 7};
  ASSERT_EQ(top->Send(&b, 1, nullptr, nullptr), CONN_SUCCESS);
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_EXCEPTION) != nullptr; }));
  EXPECT_EQ(top->find(PORT_EVENT_EXCEPTION)->error.status, CONN_ERR_RECV);
  // The completion port reports the unreachable peer as a reset.
  EXPECT_EQ(top->find(PORT_EVENT_EXCEPTION)->error.os_error, Code(10061, 10054));
  // Unlike a failed TCP receive, this error must leave the port usable.
  EXPECT_EQ(p->state, PORT_STATE_CONNECTED);
  // The peer comes up on that port and is heard.
  int peer = UdpSocket(closedPort);
  sockaddr_in to = fd_test::loopback(fd_test::local_port(p->GetPortHandle()));
  // A connected UDP socket accepts datagrams from its peer's address only, which is why the new
  // socket had to be bound to the port that was closed.
  ASSERT_EQ(sendto(peer, "back", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
  ASSERT_TRUE(Pump([&] { return top->input == "back"; }));
  close(peer);
}

}  // namespace
