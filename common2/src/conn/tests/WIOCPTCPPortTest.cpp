/*
 * Tests the TCP transport over loopback sockets and Unix stream pairs: accepting, reading with and
 * without a pooled buffer, limiting writes, closing, synchronous sending and the control commands.
 * The fixture's tests put a port under a TopPort and use Pump to run the queue until a condition
 * holds, reading the port's counters directly. The last test starts a library instance instead and
 * collects events through a callback. Peers are plain sockets on the same thread, so anything they
 * wait for has to be pumped or read at the right moment.
 */
#include "iocp/WIOCPTCPPort.h"

#include <netinet/tcp.h>

#include <atomic>
#include <thread>

#include "iocp/WIOCPQueue.h"
#include "connlib_test_support.h"
#include "transport_test_support.h"

namespace {

using transport_test::Seen;
using transport_test::TopPort;

class WIOCPTCPPortTest : public transport_test::IocpTest {
 protected:
  void SetUp() override {
    IocpTest::SetUp();
    conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE | CONN_TF_DEBUG | CONN_TF_OPEN | CONN_TF_WRITE);
  }
  WIOCPTCPPort* ListenOn(int* port, TopPort** top) {
    WIOCPTCPPort* p = StackOf<WIOCPTCPPort>("tcp", top);
    EXPECT_EQ(p->CreateSocket(AF_INET, nullptr, 0), CONN_SUCCESS);
    // Port 0 has the system choose a free port, and control 20 below reads the chosen one back.
    CONN_ADDRESS a = fd_test::host_port(0);
    EXPECT_EQ(p->Listen(&a, 128, 0), CONN_SUCCESS);
    EXPECT_EQ(p->Control(20, port, sizeof(int)), CONN_SUCCESS);
    return p;
  }
  // A port on the first end of a connected stream pair.
  WIOCPTCPPort* OnPair(int* peer, TopPort** top = nullptr) {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    WIOCPTCPPort* p = StackOf<WIOCPTCPPort>("tcp", top);
    // From here the first end is the port's, and a read goes out on it at once. The other end
    // belongs to the test, which has to close it.
    EXPECT_EQ(p->Create(ends[0], 0), CONN_SUCCESS);
    *peer = ends[1];
    return p;
  }
  static int Client(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = fd_test::loopback(port);
    // The kernel completes the connect from the listener's backlog, so this returns before the
    // port has taken the accept.
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    return s;
  }
  std::vector<TopPort*> AcceptedTops(TopPort* listener) {
    // Built afresh from the list of tops on every call, so a pumped condition sees connections as
    // they come in.
    std::vector<TopPort*> found;
    for (TopPort* t : TopPort::all())
      if (t && t != listener && t->find(PORT_EVENT_ACCEPTED)) found.push_back(t);
    return found;
  }
};

TEST_F(WIOCPTCPPortTest, AListenerKeepsOneAcceptOutAndSurvivesAClientThatResetsFirst) {
  int port = 0;
  TopPort* listener = nullptr;
  WIOCPTCPPort* lp = ListenOn(&port, &listener);
  EXPECT_EQ(lp->outstanding, 1);
  // The platform layer's own count for the socket has to agree with the port's.
  EXPECT_EQ(plat::iocp::test::outstanding(lp->socket), 1);
  // Connected and reset while nobody waits on the queue: the accept finds it gone.
  int early = Client(port);
  // Lingering for zero seconds turns the close into a reset in place of an orderly end.
  linger l = {1, 0};
  setsockopt(early, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(early);
  // Gives the reset time to arrive before the queue is first pumped.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(Pump([&] { return capture.text().find("Async accept error\n") != std::string::npos; })) << capture.text();
  EXPECT_TRUE(AcceptedTops(listener).empty());
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Client(port));
  // These three can be served only if the failed accept was followed by a new one.
  ASSERT_TRUE(Pump([&] { return AcceptedTops(listener).size() == 3; }));
  EXPECT_EQ(lp->outstanding, 1);
  for (TopPort* t : AcceptedTops(listener)) {
    WIOCPTCPPort* accepted = dynamic_cast<WIOCPTCPPort*>(t->next);
    EXPECT_EQ(accepted->state, PORT_STATE_CONNECTED);
    EXPECT_EQ(accepted->outstanding, 1) << "its read";
    int nodelay = 0;
    socklen_t length = sizeof(nodelay);
    getsockopt(accepted->socket, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length);
    // Accepted sockets have TCP_NODELAY set, which Linux leaves off by default, so small writes
    // are not held back.
    EXPECT_EQ(nodelay, 1);
  }
  for (int s : clients) close(s);
}

TEST_F(WIOCPTCPPortTest, TheSixtyFifthConnectionReadsWithoutABufferAndStillGetsAllInput) {
  int port = 0;
  TopPort* listener = nullptr;
  ListenOn(&port, &listener);
  // One more than the 64 buffers the pool hands out.
  const int kClients = 65;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Client(port));
  ASSERT_TRUE(Pump([&] { return static_cast<int>(AcceptedTops(listener).size()) == kClients; }, 10000));
  int withoutBuffer = 0;
  for (TopPort* t : AcceptedTops(listener)) {
    WIOCPTCPPort* p = dynamic_cast<WIOCPTCPPort*>(t->next);
    if (!p->readBuffer) {
      // With the pool used up, the port's read is posted with length 0. The blocks sent below show
      // that its input still arrives whole.
      ++withoutBuffer;
      EXPECT_EQ(p->readLength, 0u);
    }
  }
  EXPECT_EQ(withoutBuffer, 1);
  EXPECT_EQ(q()->readBufferPool.allocated, 64);
  // More than one buffer's worth through every connection.
  std::string block(40000, '\0');
  // The pattern repeats every 251 bytes, which fits no power of two: a piece moved by 256 bytes is
  // off by 5 in the pattern and is noticed.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
  // Nobody reads until the Pump below, so a whole block has to fit into the kernel's socket
  // buffers or this send would block the test.
  for (int s : clients) ASSERT_EQ(send(s, block.data(), block.size(), 0), static_cast<ssize_t>(block.size()));
  ASSERT_TRUE(Pump(
      [&] {
        for (TopPort* t : AcceptedTops(listener))
          if (t->input.size() < block.size()) return false;
        return true;
      },
      15000));
  for (TopPort* t : AcceptedTops(listener)) EXPECT_TRUE(t->input == block);
  for (int s : clients) close(s);
}

TEST_F(WIOCPTCPPortTest, WritesInFlightStopOneAbovePendingWrites) {
  struct Case {
    int limit;
    int inFlight;
  };
  // One write more than the limit goes out: 17 for the default of 16, and 3 for 2.
  static const Case kCases[] = {{16, 17}, {2, 3}};
  for (const Case& c : kCases) {
    int peer = -1;
    TopPort* top = nullptr;
    WIOCPTCPPort* p = OnPair(&peer, &top);
    EXPECT_EQ(p->pendingWrites, 16) << "the option's default";
    p->pendingWrites = c.limit;
    // Writes are held back, so each one stays in flight; the large ones may each
    // take a batch of their own.
    plat::iocp::test::hold_sends(true);
    const int kWrites = 20;
    const size_t kSize = 600000;
    std::string data(kWrites * kSize, '\0');
    // i * 7 alone would repeat every 256 bytes. Mixing in i >> 12 makes neighbouring 4096-byte
    // blocks differ: byte 0 is 0, byte 4096 is 1.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) ^ (i >> 12));
    for (int i = 0; i < kWrites; ++i) {
      conn_iobuf_t b = {data.data() + i * kSize, static_cast<int32_t>(kSize)};
      ASSERT_EQ(top->Send(&b, 1, nullptr, nullptr), CONN_SUCCESS);
    }
    EXPECT_EQ(p->outstandingWrites, c.inFlight) << c.limit;
    // Of 20 writes, 17 are out in the first row, which leaves 3 of 600000 bytes, or 1800000, in
    // the queue. The second row leaves 17, or 10200000.
    EXPECT_EQ(p->GetQueuedBytes(), static_cast<int64_t>((kWrites - c.inFlight) * kSize));
    std::string got;
    std::atomic<bool> reading{true};
    // The peer has to be emptied while this thread pumps, or the socket buffers would fill up and
    // the writes would never complete.
    std::thread reader([&] {
      char chunk[65536];
      while (reading || got.size() < data.size()) {
        pollfd r = {peer, POLLIN, 0};
        // The short timeout lets the reader notice that reading was switched off. It then leaves
        // once nothing more arrives, even if bytes are missing, so a failure cannot hang the join.
        if (poll(&r, 1, 50) <= 0) {
          if (!reading) break;
          continue;
        }
        ssize_t n = recv(peer, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
      }
    });
    plat::iocp::test::hold_sends(false);
    // Keeps the highest count seen while queued writes follow completed ones, as the limit has to
    // hold then too and not just for the first batch.
    int most = p->outstandingWrites;
    EXPECT_TRUE(Pump(
        [&] {
          if (p->outstandingWrites > most) most = p->outstandingWrites;
          return p->outstandingWrites == 0 && p->GetQueuedBytes() == 0;
        },
        20000));
    EXPECT_LE(most, c.inFlight);
    reading = false;
    // got belongs to the reader until it is joined, so the main thread looks at it only after
    // this.
    reader.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "in order";
    close(peer);
  }
}

TEST_F(WIOCPTCPPortTest, CloseWithAReadOutAnswersPendingAndEndsAfterTheCancelledRead) {
  int peer = -1;
  TopPort* top = nullptr;
  WIOCPTCPPort* p = OnPair(&peer, &top);
  EXPECT_EQ(p->outstanding, 1);
  // Saved because the close sets p->socket to -1 while the trace names the old number.
  int socket = p->socket;
  // The cancelled read still has to come back through the queue, so the port stays in the closing
  // state and the closed event is raised by the Pump below.
  EXPECT_EQ(p->Close(0, 0), CONN_PENDING);
  EXPECT_EQ(p->state, PORT_STATE_CLOSING);
  EXPECT_EQ(top->find(PORT_EVENT_CLOSED), nullptr);
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_CLOSED) != nullptr; }));
  EXPECT_EQ(p->socket, -1);
  EXPECT_EQ(p->state, PORT_STATE_CLOSED);
  EXPECT_EQ(top->find(PORT_EVENT_EXCEPTION), nullptr) << "a closed port raises nothing";
  EXPECT_NE(capture.text().find("closesocket(" + std::to_string(socket) + ",0)\n"), std::string::npos);
  char c;
  EXPECT_EQ(recv(peer, &c, 1, 0), 0) << "the peer sees the end";
  close(peer);
}

TEST_F(WIOCPTCPPortTest, SyncModeRefusesMoreThanSixtyFourBuffers) {
  int peer = -1;
  TopPort* top = nullptr;
  WIOCPTCPPort* p = OnPair(&peer, &top);
  int sync = PORT_MODE_SYNC;
  ASSERT_EQ(p->Control(2, &sync, sizeof(sync)), CONN_SUCCESS);
  std::vector<conn_iobuf_t> many(100, conn_iobuf_t{"x", 1});
  // The send is refused as a whole: the first 64 buffers do not go out either, as the empty peer
  // shows.
  EXPECT_EQ(top->Send(many.data(), 100, nullptr, nullptr), CONN_ERR_ARG);
  char got[128];
  EXPECT_EQ(recv(peer, got, sizeof(got), MSG_DONTWAIT), -1) << "nothing sent";
  EXPECT_EQ(top->Send(many.data(), 64, nullptr, nullptr), CONN_SUCCESS);
  // The 64 bytes are there without any Pump, since a synchronous send has finished when it
  // returns.
  EXPECT_EQ(recv(peer, got, sizeof(got), MSG_DONTWAIT), 64);
  close(peer);
}

TEST_F(WIOCPTCPPortTest, ControlsAnswerAsTheTableSays) {
  int peer = -1;
  TopPort* top = nullptr;
  WIOCPTCPPort* p = OnPair(&peer, &top);
  int one = PORT_MODE_SYNC, seven = 7;
  // Two bytes wide, for the rows that must be refused because the answer would not fit.
  int16_t small = 0;
  int value = -1;
  CONN_ADDRESS empty = {};
  struct Case {
    const char* name;
    int command;
    void* argument;
    int size;
    int answer;
    const char* message;  // traced, or null
  };
  // The rows share one port and run in order. "mode sync" leaves the mode that is checked after
  // the loop, and the rows before it must be refused without changing it.
  const Case kCases[] = {
      {"mode without argument", 2, nullptr, 4, CONN_ERR_ARG, "Invalid argument 'arg' value\n"},
      {"mode of the wrong size", 2, &one, 2, CONN_ERR_ARG, "Invalid argument 'size==sizeof(int)' value\n"},
      {"mode of no such value", 2, &seven, 4, CONN_ERR_ARG,
       "Invalid argument 'temp == PORT_MODE_SYNC || temp == PORT_MODE_ASYNC' value\n"},
      {"mode sync", 2, &one, 4, CONN_SUCCESS, nullptr},
      {"push output", 12, &value, 4, CONN_SUCCESS, nullptr},
      {"socket error, small", 13, &small, 2, CONN_ERR_ARG, "_CHECK_IOCTL(int,arg,size)= 1014\n"},
      {"socket error", 13, &value, 4, CONN_SUCCESS, nullptr},
      {"unregister", 14, nullptr, 0, CONN_ERR_COMMAND, nullptr},
      {"resolution, small", 15, &empty, 8, CONN_ERR_ARG, "_CHECK_IOCTL(CONN_ADDRESS,arg,size)= 1014\n"},
      {"resolution without address", 15, &empty, static_cast<int>(sizeof(empty)), CONN_SUCCESS, nullptr},
      {"local port, small", 20, &small, 2, CONN_ERR_ARG, nullptr},
      {"pending connect done, none pending", 1001, nullptr, 0, CONN_SUCCESS, nullptr},
  };
  for (const Case& c : kCases) {
    capture.clear();
    // Reset to -1 for each row, so the 0 expected of commands 12 and 13 must have been written by
    // the call.
    value = -1;
    EXPECT_EQ(p->Control(c.command, c.argument, c.size), c.answer) << c.name;
    if (c.message) {
      EXPECT_NE(capture.text().find(c.message), std::string::npos) << c.name << ": " << capture.text();
    }
    if ((c.command == 12 || c.command == 13) && c.answer == CONN_SUCCESS) {
      EXPECT_EQ(value, 0) << c.name;
    }
  }
  EXPECT_EQ(p->mode, PORT_MODE_SYNC);
  ASSERT_NE(top->find(PORT_EVENT_EXCEPTION), nullptr);
  // The resolution command itself answered success. Its failure reaches the connection as an
  // exception event, because the address was empty.
  EXPECT_EQ(top->find(PORT_EVENT_EXCEPTION)->error.status, CONN_ERR_RESOLVE);
  // The local port of a listener.
  int port = 0;
  TopPort* listener = nullptr;
  WIOCPTCPPort* lp = ListenOn(&port, &listener);
  EXPECT_EQ(port, fd_test::local_port(lp->socket));
  close(peer);
}

struct ConnectEvent {
  int kind;
  int status;
  int osError;
};
std::vector<ConnectEvent> g_events;

// The exception's data lives only during the call.
int record_event(CONN_EVENT* e) {
  // Status and error stay 0 unless an exception brings its own, which is what the connected row
  // expects.
  ConnectEvent seen = {e->event, 0, 0};
  if (e->event == PORT_EVENT_EXCEPTION && e->data) {
    const PORT_ERROR_INFO* error = static_cast<const PORT_ERROR_INFO*>(e->data);
    seen.status = error->status;
    seen.osError = error->os_error;
  }
  g_events.push_back(seen);
  return 0;
}

// Returns the first event of the kind, or null. The pointer goes stale when g_events next grows.
const ConnectEvent* find_event(int kind) {
  for (const ConnectEvent& e : g_events)
    if (e.kind == kind) return &e;
  return nullptr;
}

struct PendingCase {
  const char* name;
  bool listening;
  int kind;      // the event that ends the connect
  int status;    // of an exception
  int osError;   // of an exception
};

TEST(WIOCPTCPPendingConnect, WithoutTheExtensionAConnectEndsThroughThePendingTable) {
  // 10061 is the Windows socket code for a refused connection, reported in that form on Linux too.
  static const PendingCase kCases[] = {
      {"to a listener", true, PORT_EVENT_CONNECTED, 0, 0},
      {"to a closed port", false, PORT_EVENT_EXCEPTION, CONN_ERR_IO, 10061},
  };
  // The extension comes back whatever the case ends in.
  struct Missing {
    Missing() {
      // What an earlier lookup found is dropped, so that the next one runs while the extension is
      // missing. The destructor drops it again so that the absence is not remembered either.
      conn_test::wiocp_forget_extensions();
      plat::iocp::test::set_connect_ex_missing(true);
    }
    ~Missing() {
      plat::iocp::test::set_connect_ex_missing(false);
      conn_test::wiocp_forget_extensions();
    }
  };
  for (const PendingCase& c : kCases) {
    conn_test::options_reset();
    // Declared before the instance, so it is destroyed after it and the extension stays missing
    // for the instance's whole life.
    Missing missing;
    g_events.clear();
    connlib_test::Started instance(0, nullptr, CONN_PROVIDER_QUEUE);
    ASSERT_EQ(instance.status, CONN_SUCCESS);
    IOQueue* base = nullptr;
    ASSERT_EQ(instance.lib->GetQueue(&base), CONN_SUCCESS);
    WIOCPQueue* queue = dynamic_cast<WIOCPQueue*>(base);
    ASSERT_NE(queue, nullptr);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = fd_test::loopback(0);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int port = fd_test::local_port(listener);
    if (c.listening) listen(listener, 4);
    // Binding and then closing yields a port number on which nobody is listening.
    if (!c.listening) close(listener);
    CONN_INFO cinfo = {};
    cinfo.protocol = 1;
    cinfo.flags = CONN_FLAG_ASYNC;
    CONN_ADDRESS remote;
    ConnInitHostPortAddress(&remote, "127.0.0.1", port);
    CONN_HANDLE h = -1;
    ASSERT_EQ(ConnConnectEx(&cinfo, &record_event, &remote, nullptr, &h), CONN_SUCCESS) << c.name;
    // The call has returned success with the connect still open. Its one table entry must be gone
    // once the final event has been seen.
    EXPECT_EQ(queue->pendingCount, 1) << c.name;
    int count = 0;
    for (int i = 0; i < 200 && !find_event(c.kind); ++i) ConnPollQueue(0x80, 10, &count);
    // Nothing polls again before the last use of e, so g_events does not grow and the pointer
    // stays valid.
    const ConnectEvent* e = find_event(c.kind);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(queue->pendingCount, 0);
    EXPECT_EQ(e->status, c.status) << c.name;
    EXPECT_EQ(e->osError, c.osError) << c.name;
    if (c.listening) close(listener);
  }
  conn_test::options_reset();
}

}  // namespace
