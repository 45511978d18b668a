// The older procedural interface over a started library: start-up and the loop,
// servers and connects against real loopback peers, datagram ports fed by socat,
// external sockets, timers and the stub traces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "instance/ConnLib.h"
#include "api/ConnLibEntry.h"
#include "instance/ConnLibInstance.h"
#include "options/ConnOptions.h"
#include "api/conn_connection.h"
#include "ports/conn_socket.h"
#include "conn_test_support.h"
#include "connlib_test_support.h"
#include "common2/src/base/tests/log_capture.h"
#include "common2/src/base/xkvlist.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Polls the library until done() or about five seconds have passed.
template <class F>
bool pump_until(F done) {
  Clock::time_point start = Clock::now();
  while (!done()) {
    if (elapsed_ms(start) > 5000) return false;
    // The answer is ignored, since running out of time is normal here. The short wait of 10 ms
    // lets done() look again at things the library does not report, such as a raw peer socket.
    conn_wait(nullptr, 10, CONN_MAIN_LOOP_FLAGS);
  }
  return true;
}

// A plain listening socket on loopback that the test reads with its own calls.
struct RawListener {
  // Binds to port 0 and reads the chosen port back, so the tests depend on no fixed port.
  RawListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~RawListener() {
    if (peer >= 0) close(peer);
    close(fd);
  }
  // Checks with a select of zero length, so the library keeps running between the looks; a
  // blocking accept would hold up the very thread that polls it. By the time accept is called a
  // connection is pending.
  bool Accept() {
    bool ok = pump_until([&] {
      timeval tv = {0, 0};
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd, &set);
      return select(fd + 1, &set, nullptr, nullptr, &tv) > 0;
    });
    if (ok) peer = accept(fd, nullptr, nullptr);
    return peer >= 0;
  }
  // Reads n bytes while the library keeps polling.
  std::string Read(size_t n) {
    std::string got;
    pump_until([&] {
      char buf[256];
      // Must not block, because the library may need its next turn on this thread to write the
      // awaited bytes.
      ssize_t r = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) got.append(buf, static_cast<size_t>(r));
      return got.size() >= n;
    });
    // Holds fewer than n bytes after a time-out and may hold more than n otherwise, so callers
    // compare the whole string.
    return got;
  }
  int fd = -1;
  int peer = -1;
  int port = 0;
};

// Starts the library after the base set-up and cleans it up before the base tear-down, so it runs
// wholly within the span of the base fixture.
class ConnConnectionTest : public conn_support::OptionsTest {
 protected:
  void SetUp() override {
    conn_support::OptionsTest::SetUp();
    ASSERT_EQ(conn_startup(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(conn_cleanup(), 0);
    conn_support::OptionsTest::TearDown();
  }
};

// The caller owns the list and frees it with xkvlist_free. The tests do so right after the connect
// or server call, so nothing may depend on the list after that.
XKVList* params_of(std::initializer_list<std::pair<const char*, const char*>> texts) {
  XKVList* p = xkvlist_new();
  for (const auto& kv : texts) xkvlist_add_string(p, kv.first, kv.second);
  return p;
}

// ---- start-up and loop -------------------------------------------------------------------

TEST(ConnConnectionStartup, SelectProviderSharedModelProcessInstanceAndCleanup) {
  conn_test::options_reset();
  // An inherited setting would select the completion-port queue, so it is removed before start-up.
  unsetenv("KCTI_CONN_IOCP");
  ASSERT_EQ(conn_startup(), 0);
  ConnLib* bound = nullptr;
  ASSERT_EQ(ConnGetInstance(&bound), 0);
  EXPECT_EQ(bound->GetThreadModel(), 2) << "the critical-section model, shareable";
  ConnLib* process = nullptr;
  EXPECT_EQ(conn_get_process_instance(&process), 0);
  EXPECT_EQ(process, bound);
  EXPECT_EQ(conn_startup(), -1) << "a second start-up on the thread is refused";
  // One clean-up is enough: the refused second start-up neither replaced the first instance nor
  // added a hold on it.
  EXPECT_EQ(conn_cleanup(), 0);
  EXPECT_NE(conn_get_process_instance(&process), 0) << "the process instance is forgotten";
  EXPECT_EQ(conn_wait(nullptr, 5, CONN_MAIN_LOOP_FLAGS), -1) << "no instance left";
}

TEST(ConnConnectionStartup, CompletionPortRequestRunsOnTheCompletionPortQueue) {
  conn_test::options_reset();
  setenv("KCTI_CONN_IOCP", "1", 1);
  std::string log;
  {
    LogCapture capture;
    int r = conn_startup();
    log = capture.text();
    // Removed before the assertion, so a failed start-up doesn't leave the variable set for later
    // tests.
    unsetenv("KCTI_CONN_IOCP");
    ASSERT_EQ(r, 0);
  }
  EXPECT_EQ(log.find("not available"), std::string::npos) << log;
  ConnLib* bound = nullptr;
  ASSERT_EQ(ConnGetInstance(&bound), 0);
  IOQueue* queue = nullptr;
  ASSERT_EQ(bound->GetQueue(&queue), 0);
  // The log only shows that no refusal was traced; the name proves which queue is in use.
  EXPECT_STREQ(queue->GetName(), "iocp");
  EXPECT_EQ(conn_wait(nullptr, 5, CONN_MAIN_LOOP_FLAGS), -2) << "the completion-port queue waits";
  EXPECT_EQ(conn_cleanup(), 0);
}

TEST_F(ConnConnectionTest, WaitWithNothingReadyAnswersMinusTwoAfterItsTime) {
  Clock::time_point start = Clock::now();
  EXPECT_EQ(conn_wait(nullptr, 5, CONN_MAIN_LOOP_FLAGS), -2);
  int64_t took = elapsed_ms(start);
  // The bound is 4 and not 5 because elapsed_ms cuts off fractions of a millisecond. The upper
  // bound is wide to allow for a busy machine.
  EXPECT_GE(took, 4);
  EXPECT_LT(took, 2000);
}

TEST_F(ConnConnectionTest, PollOfNoHandleAnswersAtOnce) {
  Clock::time_point start = Clock::now();
  EXPECT_EQ(conn_poll(-1, 1000, 0), -1);
  // Waiting out these five seconds would break the 500 ms bound below, so the bad handle must be
  // noticed before the wait.
  EXPECT_EQ(conn_poll_seconds_default(-1, 5), -1);
  EXPECT_LT(elapsed_ms(start), 500);
}

int g_stop_answer = -99;
// Runs inside conn_main_loop as a timer callback that can return nothing, so it leaves the answer
// in a global; -99 there means it has not run.
void stop_loop(void*) { g_stop_answer = conn_stop_main_loop(); }

TEST_F(ConnConnectionTest, MainLoopReturnsAfterAHandlerStopsIt) {
  g_stop_answer = -99;
  ASSERT_NE(conn_set_timer(20, &stop_loop, nullptr), 0u);
  Clock::time_point start = Clock::now();
  conn_main_loop();
  EXPECT_LT(elapsed_ms(start), 5000);
  EXPECT_EQ(g_stop_answer, 0);
  EXPECT_EQ(conn_resume_main_loop(), 0);
}

// ---- timers ------------------------------------------------------------------------------

void count_call(void* data) { ++*static_cast<int*>(data); }

TEST_F(ConnConnectionTest, TimerWithoutCallbackStartsNothing) {
  // The counters may already be above zero, so a snapshot is taken and only the change counts.
  // Slot 2 holds the timers created.
  uint64_t before[12] = {};
  ConnIoCtl(-1, CONNLIB_STATISTICS, before, sizeof before);
  EXPECT_EQ(conn_set_timer(10, nullptr, nullptr), 0u);
  EXPECT_EQ(conn_add_bg_timer(nullptr, nullptr), 0u);
  uint64_t after[12] = {};
  ConnIoCtl(-1, CONNLIB_STATISTICS, after, sizeof after);
  EXPECT_EQ(after[2], before[2]) << "no timer created";
}

TEST_F(ConnConnectionTest, TimersFireOnceAndDeletedOnesNever) {
  int fired = 0;
  int deleted = 0;
  uint32_t kept = conn_set_timer(5, &count_call, &fired);
  // Has the same delay as the kept timer, so it would be due at about the same time if the
  // deletion had no effect.
  uint32_t gone = conn_set_timer_ex(0, 5, &count_call, &deleted);
  ASSERT_NE(kept, 0u);
  ASSERT_NE(gone, 0u);
  EXPECT_EQ(conn_delete_timer(gone), 0);
  EXPECT_TRUE(pump_until([&] { return fired == 1; }));
  // Gives a repeated or late call up to 30 ms more to show itself before the counts are checked.
  for (int i = 0; i < 3; ++i) conn_wait(nullptr, 10, CONN_MAIN_LOOP_FLAGS);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(deleted, 0);
  LogCapture capture;
  // Firing ends the timer's id, so deleting it now fails and is traced, whereas deleting the
  // pending one above answered 0.
  EXPECT_EQ(conn_delete_timer(kept), -1) << "a fired timer is gone";
  EXPECT_NE(capture.text().find("ERROR: conn_delete_timer("), std::string::npos);
}

TEST_F(ConnConnectionTest, BackgroundJobRunsInThePollsBackgroundStep) {
  // Background work runs when a wait on sockets times out, so the queue gets one.
  CONN_HANDLE listener = connlib_test::listen_loopback();
  ASSERT_GE(listener, 0);
  int ran = 0;
  ASSERT_NE(conn_add_bg_timer(&count_call, &ran), 0u);
  EXPECT_EQ(ran, 0) << "nothing runs before a poll";
  EXPECT_TRUE(pump_until([&] { return ran == 1; }));
  // One more wait would run the job again if it had stayed queued.
  conn_wait(nullptr, 10, CONN_MAIN_LOOP_FLAGS);
  EXPECT_EQ(ran, 1) << "a job runs once";
  EXPECT_EQ(conn_close(listener), 0);
}

// ---- servers and connects ----------------------------------------------------------------

TEST_F(ConnConnectionTest, ServerRefusalsCreateNothing) {
  struct Case {
    uint32_t flags;
    std::initializer_list<std::pair<const char*, const char*>> params;
    const char* trace;
  };
  // As the traces show, 0x10 asks for a unix path and 0x100 for a datagram port. Together they are
  // refused even with a path given, and 0x10 alone fails for want of the path. The last two cases
  // need a port, and a missing one reads as -1.
  const Case cases[] = {
      {0x110, {{"path", "/tmp/x"}}, "Invalid argument '!(mode&C2K_PROTO_UDP)' value\n"},
      {0x10, {}, "unix path is not specified\n"},
      {0, {}, "invalid port number -1\n"},
      {0x100, {}, "invalid port number -1\n"},
  };
  for (const Case& c : cases) {
    XKVList* p = params_of(c.params);
    uint64_t before[12] = {};
    ConnIoCtl(-1, CONNLIB_STATISTICS, before, sizeof before);
    LogCapture capture;
    EXPECT_EQ(conn_create_server(c.flags, p, nullptr, nullptr, nullptr), -1) << c.trace;
    EXPECT_NE(capture.text().find(c.trace), std::string::npos) << capture.text();
    uint64_t after[12] = {};
    ConnIoCtl(-1, CONNLIB_STATISTICS, after, sizeof after);
    // Slot 5 holds the connections created. It must not move, which shows that the arguments are
    // checked before a connection exists.
    EXPECT_EQ(after[5], before[5]) << "no connection created: " << c.trace;
    xkvlist_free(p);
  }
  XKVList* p = xkvlist_new();
  // Cut to 16 bits, 70000 would become the valid port 4464. The trace has to show the full number,
  // so the range is checked on the uncut value.
  xkvlist_add_int(p, "port", 70000);
  LogCapture capture;
  EXPECT_EQ(conn_create_server(0, p, nullptr, nullptr, nullptr), -1);
  EXPECT_NE(capture.text().find("invalid port number 70000\n"), std::string::npos);
  xkvlist_free(p);
}

TEST_F(ConnConnectionTest, ConnectWithAnUnknownProtocolFramesSimply) {
  RawListener peer;
  XKVList* p = params_of({{"protocol", "no-such-framing"}, {"host", "127.0.0.1"}});
  xkvlist_add_int(p, "port", peer.port);
  CONN_HANDLE h = conn_connect(0, p, nullptr, nullptr, nullptr);
  xkvlist_free(p);
  ASSERT_GE(h, 0);
  ASSERT_TRUE(peer.Accept());
  EXPECT_EQ(conn_is_connection(h), 1);
  EXPECT_EQ(conn_is_open(h), 1);
  ASSERT_EQ(conn_write(h, "hello", 5), 0);
  // A frame is a four-byte length, high byte first, and then the payload, so 5 travels as 0, 0, 0,
  // 5. The explicit 9 keeps std::string from stopping at the first zero byte.
  EXPECT_EQ(peer.Read(9), std::string("\0\0\0\5hello", 9));
  EXPECT_EQ(conn_close_mode(h, 1), 0);
  // The close may need further polls to finish, so the test waits until the handle is no longer
  // known.
  EXPECT_TRUE(pump_until([&] { return conn_is_connection(h) == 0; })) << "closed";
}

TEST_F(ConnConnectionTest, TimeoutTextGoesIntoBitsTenToThirty) {
  RawListener peer;
  struct Case {
    const char* text;
    int number;
    uint32_t limit;
  };
  // The limit may come as text or as an integer, and both must reach the same field. Here -1 is a
  // filler that is not read, because the text is set.
  const Case cases[] = {{"2500", -1, 2500}, {nullptr, 700, 700}};
  for (const Case& c : cases) {
    XKVList* p = params_of({{"host", "127.0.0.1"}});
    xkvlist_add_int(p, "port", peer.port);
    if (c.text)
      xkvlist_add_string(p, "timeout", c.text);
    else
      xkvlist_add_int(p, "timeout", c.number);
    xkvlist_add_empty(p, "mt");
    // Bits already in the timeout field are replaced.
    CONN_HANDLE h = conn_connect(1 | (5u << 10), p, nullptr, nullptr, nullptr);
    xkvlist_free(p);
    ASSERT_GE(h, 0);
    connection* record = conn_get_connection(h);
    ASSERT_NE(record, nullptr);
    // The field is the 21 bits from 10 up to 30, and the call put a 5 there beforehand. If the new
    // limit were merely or-ed in, 2500 would read as 2501 and 700 as 701.
    EXPECT_EQ((record->flags >> 10) & 0x1FFFFFu, c.limit);
    // Bit 0 was passed in by the caller. Bit 1 comes from the mt parameter, which counts by being
    // present, as it has no value.
    EXPECT_EQ(record->flags & 3u, 3u) << "asynchronous, mt";
    EXPECT_EQ(conn_close(h), 0);
  }
}

TEST_F(ConnConnectionTest, ControlsOfAnUnknownHandleFail) {
  EXPECT_EQ(conn_get_connection(4321), nullptr);
  EXPECT_EQ(conn_is_connection(4321), 0);
  // An unknown handle gives -1, which counts as true in a plain condition, so the answer has to be
  // compared with 1. conn_is_connection above answers 0 instead.
  EXPECT_EQ(conn_is_open(4321), -1);
  EXPECT_EQ(conn_has_output(4321), -1);
  EXPECT_EQ(conn_nread(4321), -1);
  EXPECT_EQ(conn_socket_error(4321), -1);
  EXPECT_EQ(conn_get_parent(4321), -1);
  EXPECT_EQ(conn_write(4321, "x", 1), -1);
  EXPECT_EQ(conn_close_mode(4321, 2), -1);
  EXPECT_EQ(conn_set_request_handler(4321, nullptr), -1);
  // These two take a queue node instead of a handle and answer 1, not -1, when it is null.
  EXPECT_EQ(conn_get_peer_data(nullptr, nullptr), 1);
  EXPECT_EQ(conn_get_peer_sockaddr4(nullptr, nullptr), 1);
}

// A listener of the default server protocol classifies a peer's first bytes; the hello
// answer names the listener.
TEST_F(ConnConnectionTest, DefaultServerAnswersHelloWithTheListenersName) {
  XKVList* p = params_of({{"name", "frontdesk"}});
  // Unlike a missing port, an explicit 0 is accepted and lets the system choose; the choice is
  // read back below.
  xkvlist_add_int(p, "port", 0);
  CONN_HANDLE h = conn_create_server(0, p, nullptr, nullptr, nullptr);
  xkvlist_free(p);
  ASSERT_GE(h, 0);
  int port = 0;
  ASSERT_EQ(ConnControlGetSockPort(h, &port), 0);
  char path[] = "/tmp/conn_hello_XXXXXX";
  int out = mkstemp(path);
  ASSERT_GE(out, 0);
  // Only the unique name is needed, since the shell opens the file again for the answer.
  close(out);
  // The shell's printf turns each \0 into a zero byte, so the peer sends four bytes. The time
  // limit ends nc even if the server never closes the connection.
  std::string command = "printf 'pH\\0\\0' | timeout 5 nc -N 127.0.0.1 " + std::to_string(port) + " > " + path;
  std::atomic<bool> done{false};
  // system() blocks until nc ends, and the server can answer only while this thread polls, so the
  // client needs a thread of its own.
  std::thread peer([&] {
    (void)system(command.c_str());
    done = true;
  });
  pump_until([&] { return done.load(); });
  // Returns even if the pump gave up first, because the command is limited to five seconds.
  peer.join();
  FILE* f = fopen(path, "r");
  ASSERT_NE(f, nullptr);
  char text[512] = {};
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  unlink(path);
  // Built from the length read, so a zero byte in the answer would not cut it short.
  std::string answer(text, n);
  EXPECT_NE(answer.find("C2 MT-Safe"), std::string::npos) << answer;
  EXPECT_NE(answer.find("addp"), std::string::npos) << answer;
  EXPECT_NE(answer.find("frontdesk"), std::string::npos) << answer;
  EXPECT_EQ(conn_close(h), 0);
}

// ---- datagram ports and external sockets ------------------------------------------------------

struct Datagram {
  int calls = 0;
  std::string data;
  uint8_t peer[32] = {};
  uint8_t peer4[16] = {};
};
Datagram g_datagram;

// One call may bring several queued datagrams, so the queue is drained. A node taken from it
// belongs to the handler, which copies the data and both address forms before freeing it. With
// several datagrams, calls counts each one while the other fields keep the last.
int take_datagram(int, conn_queue* queue) {
  while (conn_queue_node* n = conn_queue_get(queue)) {
    ++g_datagram.calls;
    g_datagram.data.assign(n->data, static_cast<size_t>(n->length));
    conn_get_peer_data(n, g_datagram.peer);
    conn_get_peer_sockaddr4(n, g_datagram.peer4);
    conn_queue_free_node(n);
  }
  return 0;
}

TEST_F(ConnConnectionTest, BoundDatagramPortReceivesWithTheSendersAddress) {
  // The handler is given no user pointer, so its results pass through this global, which is
  // cleared for each run.
  g_datagram = Datagram();
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in local is still zero, so the system assigns one.
  CONN_HANDLE h = conn_bind_sockaddr(&local, nullptr, nullptr, &take_datagram, nullptr);
  ASSERT_GE(h, 0);
  int port = 0;
  ASSERT_EQ(ConnControlGetSockPort(h, &port), 0);
  ASSERT_GT(port, 0);
  std::string command =
      "echo datagram-one | timeout 10 socat -u - UDP-SENDTO:127.0.0.1:" + std::to_string(port) + " 2>/dev/null";
  // The sender finishes before the first poll; its datagram waits in the socket's receive buffer
  // until the library reads it.
  ASSERT_EQ(system(command.c_str()), 0);
  ASSERT_TRUE(pump_until([] { return g_datagram.calls > 0; }));
  EXPECT_EQ(g_datagram.data, "datagram-one\n");
  sockaddr_in from;
  // Copied instead of cast, because a byte array need not have the alignment that sockaddr_in
  // requires.
  memcpy(&from, g_datagram.peer, sizeof from);
  EXPECT_EQ(from.sin_family, AF_INET);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(from.sin_port, 0);
  // For an IPv4 sender both forms must agree over the 16 bytes of a sockaddr_in.
  EXPECT_EQ(memcmp(g_datagram.peer, g_datagram.peer4, 16), 0);
  EXPECT_EQ(conn_close(h), 0);
}

int g_input_fd = -1;
std::string g_input;
// The library only reports that the descriptor is readable; taking the bytes is the handler's job.
// It must not block the loop, and it appends because a stream may deliver the text in pieces.
int read_input(int fd) {
  g_input_fd = fd;
  char buf[64];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) g_input.append(buf, static_cast<size_t>(n));
  return 0;
}

TEST_F(ConnConnectionTest, InputHandlerOnASocketPairReportsInput) {
  g_input_fd = -1;
  g_input.clear();
  int pair[2] = {-1, -1};
  ASSERT_EQ(conn_create_socket_pair(pair), 0);
  ASSERT_EQ(conn_register_input_handler(pair[0], &read_input), 0);
  ASSERT_EQ(send(pair[1], "ping", 4, 0), 4);
  EXPECT_TRUE(pump_until([] { return g_input.size() >= 4; }));
  EXPECT_EQ(g_input, "ping");
  EXPECT_EQ(g_input_fd, pair[0]);
  // Unregistered before the close, so the library does not go on watching a descriptor number that
  // the system may hand out again. The sockets stay the test's own to close.
  EXPECT_EQ(conn_unregister_input_handler(pair[0]), 0);
  close(pair[0]);
  close(pair[1]);
}

// ---- stubs ---------------------------------------------------------------------------------

TEST_F(ConnConnectionTest, StubsTraceUnderTheApiDebugSwitchOnly) {
  struct Case {
    // Lambdas without captures convert to a plain function pointer, so calls with different
    // arguments fit in one table.
    int (*call)();
    int answer;
    const char* trace;
  };
  const Case cases[] = {
      {[] { return conn_set_buffer_cache_limit(10); }, 0, "Unimplemented call - conn_set_buffer_cache_limit"},
      {[] { return conn_register_output_handler(4321, nullptr); }, -1,
       "Unimplemented call - conn_register_output_handler(4321)\n"},
      {[] { return conn_unregister_output_handler(4321); }, -1,
       "Unimplemented call - conn_unregister_output_handler(4321)\n"},
      {[] { return conn_enable_output(4321); }, 0, "Unimplemented call - conn_enable_output"},
      {[] { return conn_disable_output(4321); }, 0, "Unimplemented call - conn_disable_output"},
      {[] { return conn_write_now(1); }, -1, "Unimplemented call - conn_write_now"},
      {[] { return conn_flush_all_out(); }, -1, "Unimplemented call - conn_flush_all_out"},
      {[] { return conn_disable_input(1); }, -1, "Unimplemented call - conn_disable_input"},
      {[] { return conn_enable_input(1); }, -1, "Unimplemented call - conn_enable_input"},
      {[] { return conn_stats_xkvlist(nullptr); }, 0, "Unimplemented call - conn_stats_xkvlist"},
      {[] { return kpl_configure(1, nullptr); }, -1, "Unimplemented call - kpl_configure"},
      {[] { return setup_protocol_from_xkvlist(1, nullptr); }, -1,
       "Unimplemented call - setup_protocol_from_xkvlist"},
  };
  // This pass needs the debug switch off, so it comes before the options are read. The answers
  // must be the same in both passes; only the trace may differ.
  for (const Case& c : cases) {
    LogCapture quiet;
    EXPECT_EQ(c.call(), c.answer) << c.trace;
    EXPECT_EQ(quiet.text().find("Unimplemented call - "), std::string::npos) << c.trace;
  }
  // argv takes pointers to writable characters, so the arguments are arrays and not string
  // literals.
  char arg0[] = "test";
  char arg1[] = "-conn-debug-api";
  char arg2[] = "1";
  char* argv[] = {arg0, arg1, arg2};
  conn_read_command_line_options(3, argv);
  for (const Case& c : cases) {
    LogCapture capture;
    EXPECT_EQ(c.call(), c.answer) << c.trace;
    // Compares the whole capture, so a stub must write its one trace and nothing else. Only the
    // two output-handler traces carry the handle and end in a newline.
    EXPECT_EQ(capture.text(), c.trace);
  }
}

}  // namespace
