/*
 * Checks the ADDP keep-alive from both ends of the protocol. The first group places the protocol
 * between a fake upper and a fake lower port: tests inject packets from below, advance a fake
 * clock and compare the bytes sent, so periods can be checked to the millisecond. The second group
 * runs it over a real TCP connection with timers driven by the real clock, and therefore allows
 * wide margins. In both, configuration comes before the connect, since that is what makes the
 * protocol a client.
 */
#include <string>

#include "framing/ConnADDPProtocol.h"
#include "framing_test_support.h"
#include "common2/src/base/xkvlist.h"

namespace {

using conn_support::glob;
using framing_test::bytes;
using framing_test::FakeTimers;
using framing_test::frame;
using framing_test::LowerPort;
using framing_test::UpperPort;

// Builds a 6-byte control packet: two fixed bytes, the command and a 24-bit value, high byte
// first. 30000 is 0x7530 and goes out as 00 75 30.
std::string packet(char command, uint32_t value) {
  return bytes({'p', '2', command, static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                static_cast<int>(value & 0xFF)});
}

// {key, value} text pairs; a null value adds nothing.
XKVList* params(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  XKVList* list = xkvlist_new();
  for (const auto& p : pairs)
    if (p.second) xkvlist_add_string(list, p.first, p.second);
  return list;
}

class ADDPTest : public framing_test::FramingTest {
 protected:
  void SetUp() override {
    FramingTest::SetUp();
    // Build also fills in the two fake ports around the protocol.
    proto = Build<ConnADDPProtocol>(&upper, &lower);
  }
  void Configure(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    XKVList* list = params(pairs);
    // The control takes the address of the list pointer, hence the size of a pointer. The list
    // remains the helper's to free.
    EXPECT_EQ(upper->Control(PROTOCOL_CONFIGURE, &list, sizeof(list)), CONN_SUCCESS);
    xkvlist_free(list);
  }
  // A client configured while not yet open, then connected synchronously.
  void Client(const char* timeout, const char* remote, const char* trace = nullptr) {
    // With the port not open yet, configuring only stores the values; on an open one it would send
    // a request to the peer at once.
    lower->state = PORT_STATE_NULL;
    Configure(
        {{"protocol", "addp"}, {"addp-timeout", timeout}, {"addp-remote-timeout", remote}, {"addp-trace", trace}});
    ASSERT_EQ(upper->Connect(nullptr, nullptr, 0), CONN_SUCCESS);
  }
  // Empties the record of sends, so each check sees only what went out since the last one.
  std::string TakeSent() {
    std::string s = lower->Sent();
    lower->sends.clear();
    return s;
  }
  ConnADDPProtocol* proto = nullptr;
  UpperPort* upper = nullptr;
  LowerPort* lower = nullptr;
};

TEST_F(ADDPTest, ClientAnnouncesAndPollsAfterSilence) {
  Client("10", "30");
  EXPECT_TRUE(logged("(addp_xconfig) local 10000 msec, remote 30000 msec, trace off\n")) << log();
  // The init carries the remote period, 30000, and not the client's own 10000: it tells the peer
  // how often to poll.
  EXPECT_EQ(TakeSent(), bytes({0x70, 0x32, 0x49, 0x00, 0x75, 0x30}));
  EXPECT_EQ(proto->localTimeout, 10000);
  EXPECT_TRUE(proto->addpFlags & ADDP_ACTIVE);

  // One millisecond short of the period nothing may go out, which pins the poll to exactly 10000.
  FakeTimers::advance(9999);
  EXPECT_EQ(TakeSent(), "");
  FakeTimers::advance(1);
  EXPECT_EQ(TakeSent(), packet('P', 1));
  // The server's answer arrives: activity, so the next poll waits a whole period again.
  FakeTimers::advance(4000);
  ASSERT_EQ(lower->Inject(packet('i', 77)), CONN_SUCCESS);
  // The field that held the remote period is reused: once the init is answered it holds the value
  // from that answer.
  EXPECT_EQ(proto->remoteTimeout, 77) << "the server's handle";
  FakeTimers::advance(9999);
  EXPECT_EQ(TakeSent(), "");
  FakeTimers::advance(1);
  EXPECT_EQ(TakeSent(), packet('P', 2));
  EXPECT_EQ(upper->Count(PORT_EVENT_EXCEPTION), 0);
}

TEST_F(ADDPTest, AnsweredPollsKeepTheConnectionSilenceEndsIt) {
  Client("10", "30");
  TakeSent();
  for (int period = 1; period <= 5; ++period) {
    FakeTimers::advance(10000);
    // The answer comes 500 ms after the poll and restarts the period, so each round lasts 10500 ms
    // in total.
    ASSERT_EQ(TakeSent(), packet('P', static_cast<uint32_t>(period)));
    FakeTimers::advance(500);
    ASSERT_EQ(lower->Inject(packet('p', static_cast<uint32_t>(period))), CONN_SUCCESS);
  }
  EXPECT_EQ(upper->Count(PORT_EVENT_EXCEPTION), 0);
  // Messages count as activity too.
  FakeTimers::advance(9000);
  ASSERT_EQ(lower->Inject(frame("data")), CONN_SUCCESS);
  EXPECT_EQ(upper->requests, std::vector<std::string>{"data"});
  // 18000 ms have passed since the last answer but only 9000 since the message, so no poll is due
  // yet.
  FakeTimers::advance(9000);
  EXPECT_EQ(TakeSent(), "");
  // Then silence: a poll after one period, the close after the second.
  FakeTimers::advance(1000);
  EXPECT_EQ(TakeSent(), packet('P', 6));
  FakeTimers::advance(9999);
  EXPECT_EQ(upper->Count(PORT_EVENT_EXCEPTION), 0);
  FakeTimers::advance(1);
  EXPECT_EQ(upper->ExceptionStatus(), CONN_ERR_TIMEOUT);
  // No init answer was injected in this test, so the bracket still shows the configured remote
  // period of 30000.
  EXPECT_TRUE(logged("ADDP: closing 9 - timed out (10000 msec), remote socket [30000]\n")) << log();
  EXPECT_EQ(FakeTimers::timers().size(), 0u);
}

TEST_F(ADDPTest, TheClosingLineCarriesItsMessageId) {
  int level = -1;
  // A local struct, because the callback must be a plain function; the int to fill arrives through
  // the context pointer.
  struct Sink {
    static int take(void* context, int lineLevel, const char* format, va_list) {
      // Looks at the format string, not the finished line, so it needs no formatting of the
      // arguments.
      if (strstr(format, "ADDP: closing")) *static_cast<int*>(context) = lineLevel;
      return 0;
    }
  };
  Client("1", "1");
  cmn_set_log_callback(&level, &Sink::take);
  // Covers both periods in one step: the poll falls at 1000 ms and the close at 2000 ms.
  FakeTimers::advance(2000);
  // Unset before the test ends, because the context points at a local variable.
  cmn_set_log_callback(nullptr, nullptr);
  EXPECT_EQ(level, 7041);
}

// A server (mode 0, as the setup protocol installs it) takes its period from the init.
TEST_F(ADDPTest, ServerAnswersInitAndPollsWithTheAnnouncedPeriod) {
  ASSERT_EQ(lower->Inject(packet('I', 30000)), CONN_SUCCESS);
  // The answer carries the server's own handle, 9 for the fake port.
  EXPECT_EQ(TakeSent(), packet('i', 9));
  EXPECT_EQ(proto->localTimeout, 30000);
  for (uint32_t poll = 1; poll <= 3; ++poll) {
    FakeTimers::advance(29999);
    EXPECT_EQ(TakeSent(), "");
    FakeTimers::advance(1);
    EXPECT_EQ(TakeSent(), packet('P', poll));
    // Each poll is answered at once; otherwise the second period would end the connection instead
    // of polling again.
    ASSERT_EQ(lower->Inject(packet('p', poll)), CONN_SUCCESS);
  }
  // Polls, reconfiguration and the version probe are answered.
  ASSERT_EQ(lower->Inject(packet('P', 41)), CONN_SUCCESS);
  EXPECT_EQ(TakeSent(), packet('p', 41));
  ASSERT_EQ(lower->Inject(packet('R', 5000)), CONN_SUCCESS);
  // The reply reports the period in force until now, 30000, and only then does the new 5000 apply.
  EXPECT_EQ(TakeSent(), packet('r', 30000));
  EXPECT_EQ(proto->localTimeout, 5000);
  ASSERT_EQ(lower->Inject(packet('V', 3)), CONN_SUCCESS);
  EXPECT_EQ(TakeSent(), packet('v', 512));
  EXPECT_EQ(proto->peerValue, 3);
  // Control packets and messages share the stream.
  ASSERT_EQ(lower->Inject(frame("a") + packet('p', 1) + frame("b")), CONN_SUCCESS);
  EXPECT_EQ(upper->requests, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ADDPTest, TimeoutValues) {
  struct Case {
    const char* timeout;
    const char* remote;
    int local;
    int remoteMs;
    const char* trace;
  };
  // Fractions of a millisecond are cut off, so 0.0015 s gives 1. Values above an hour are refused
  // with a trace line: a refused local period becomes 0, while a refused remote one falls back to
  // the local period.
  const Case cases[] = {
      {"2.5", nullptr, 2500, 2500, nullptr},
      {"10", nullptr, 10000, 10000, nullptr},  // the remote period follows the local one
      {"0.0015", "1", 1, 1000, nullptr},
      {"3601", nullptr, 0, 0, "addp: incorrect timeout addp-timeout:3601,3601000\n"},
      {"1.x", nullptr, 0, 0, "addp: incorrect timeout addp-timeout:1.x\n"},
      {"-4", nullptr, 0, 0, nullptr},
      {"3600", "3600.5", 3600000, 3600000, "addp: incorrect timeout addp-remote-timeout:3600.5,3600500\n"},
      {nullptr, "7", 0, 7000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout ? c.timeout : "none");
    // Each case gets a new protocol and log. The pairs stay balanced, as the framework has already
    // run the first SetUp and will run the last TearDown.
    TearDown();
    SetUp();
    lower->state = PORT_STATE_NULL;
    Configure({{"protocol", "addp"}, {"addp-timeout", c.timeout}, {"addp-remote-timeout", c.remote}});
    EXPECT_EQ(proto->mode, ADDP_MODE_CLIENT);
    EXPECT_EQ(proto->localTimeout, c.local);
    EXPECT_EQ(proto->remoteTimeout, c.remoteMs);
    if (c.trace) {
      EXPECT_TRUE(logged(c.trace)) << log();
    }
  }
  // Integer values are seconds as well.
  TearDown();
  SetUp();
  XKVList* list = params({{"protocol", "addp"}});
  xkvlist_add_int(list, "addp-timeout", 4);
  // Calls the protocol directly with the list itself, not through the control as the helper does.
  EXPECT_EQ(proto->Configure(list), CONN_SUCCESS);
  xkvlist_free(list);
  EXPECT_EQ(proto->localTimeout, 4000);
}

TEST_F(ADDPTest, TraceModes) {
  struct Case {
    const char* text;
    uint32_t mode;
  };
  // The digits count from one, so "2" means mode 1 and "4" mode 3. Unknown words switch tracing
  // off.
  const Case cases[] = {
      {"off", 0},    {"1", 0}, {"false", 0}, {"on", 1},   {"true", 1}, {"local", 1}, {"2", 1},
      {"remote", 2}, {"3", 2}, {"both", 3},  {"full", 3}, {"4", 3},    {"loud", 0},  {"n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with all trace bits set, so the cases that expect 0 prove that the bits are cleared
    // and not merely left alone.
    proto->addpFlags = ADDP_TRACE_MASK;
    lower->state = PORT_STATE_NULL;
    Configure({{"protocol", "addp"}, {"addp-trace", c.text}});
    EXPECT_EQ(proto->addpFlags & ADDP_TRACE_MASK, c.mode);
    EXPECT_TRUE(logged(std::string("addp-trace ") + c.text + "\n")) << log();
  }
}

TEST_F(ADDPTest, TracedInitCarriesTheTraceBit) {
  Client("10", "30", "both");
  EXPECT_EQ(proto->addpFlags & ADDP_TRACE_MASK, 3u);
  EXPECT_TRUE(logged("(addp_xconfig) local 10000 msec, remote 30000 msec, trace both\n")) << log();
  EXPECT_TRUE(logged("(addp-init) client side ADDP timeout=10000\n")) << log();
  // Tracing sets the top bit of the 24-bit value: 0x800000 plus 30000 gives 80 75 30. The longest
  // period, 3600000 ms, stays below that bit, so the two cannot mix.
  EXPECT_EQ(TakeSent(), bytes({0x70, 0x32, 0x49, 0x80, 0x75, 0x30}));
  EXPECT_TRUE(glob(log(), "*-AI[t/o:30000,trace]->-9 @*:*:*.*\n*")) << log();
  ASSERT_EQ(lower->Inject(packet('i', 12)), CONN_SUCCESS);
  EXPECT_TRUE(glob(log(), "*-Ai[12]-<-9 @*")) << log();
  // A server that receives the bit traces too.
  TearDown();
  SetUp();
  ASSERT_EQ(lower->Inject(packet('I', 0x800000 | 5000)), CONN_SUCCESS);
  EXPECT_EQ(proto->addpFlags & ADDP_TRACE_LOCAL, ADDP_TRACE_LOCAL);
  EXPECT_TRUE(glob(log(), "*-Ai[9]->-9 @*")) << log();
}

TEST_F(ADDPTest, ReceivedXoffSuspendsAtMostAnHour) {
  ASSERT_EQ(lower->Inject(packet('I', 10000)), CONN_SUCCESS);
  TakeSent();
  // The value of an Xoff is in seconds, unlike the milliseconds of an init. 7200 is cut to 3600,
  // which makes the timer 3600000 ms.
  ASSERT_EQ(lower->Inject(packet('X', 7200)), CONN_SUCCESS);
  EXPECT_TRUE(logged("addp: incorrect Xoff timeout 7200, 1h used \n")) << log();
  ASSERT_NE(FakeTimers::find("$addp"), nullptr);
  EXPECT_EQ(FakeTimers::find("$addp")->timeout, 3600000);
  EXPECT_TRUE(proto->addpFlags & ADDP_SUSPENDED);
  // Input while suspended notes nothing; no poll for the hour.
  FakeTimers::advance(1800000);
  ASSERT_EQ(lower->Inject(frame("x")), CONN_SUCCESS);
  // 1800000 and 1799999 leave one millisecond of the hour. The message in the middle must not have
  // pushed the end back.
  FakeTimers::advance(1799999);
  EXPECT_EQ(TakeSent(), "");
  // On resume a poll goes out at once.
  FakeTimers::advance(1);
  EXPECT_EQ(TakeSent(), packet('P', 1));
  EXPECT_FALSE(proto->addpFlags & ADDP_SUSPENDED);

  // Xon resumes before the time is up.
  ASSERT_EQ(lower->Inject(packet('X', 60)), CONN_SUCCESS);
  FakeTimers::advance(1000);
  ASSERT_EQ(lower->Inject(packet('X', 0)), CONN_SUCCESS);
  EXPECT_FALSE(proto->addpFlags & ADDP_SUSPENDED);
  FakeTimers::advance(10000);
  // The poll numbers carry on across a suspension, and only one poll goes out in the period after
  // the Xon.
  EXPECT_EQ(TakeSent(), packet('P', 2));
}

TEST_F(ADDPTest, XoffAndXonControls) {
  EXPECT_EQ(conn_addp_xoff(9, 0), -1);
  EXPECT_EQ(upper->Control(PROTOCOL_ADDP_XOFF, nullptr, 4), CONN_ERR_ARG);
  int two = 2;
  // Two bytes are too few for an int, so the pointer must not be read. The empty send record below
  // shows that refused calls tell the peer nothing.
  EXPECT_EQ(upper->Control(PROTOCOL_ADDP_XOFF, &two, 2), CONN_ERR_ARG);
  EXPECT_EQ(TakeSent(), "");
  EXPECT_EQ(conn_addp_xoff(9, 5000), 0);
  // Here the sending side makes the cut to an hour, so the peer never sees the 5000.
  EXPECT_EQ(TakeSent(), packet('X', 3600));
  EXPECT_EQ(FakeTimers::find("$addp")->timeout, 3600000);
  EXPECT_EQ(conn_addp_xon(9), 0);
  EXPECT_EQ(TakeSent(), packet('X', 0));
  EXPECT_EQ(FakeTimers::find("$addp"), nullptr) << "no local period: nothing polls";
  // The failure line below is a debug trace, so that level has to be on first.
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_DEBUG);
  EXPECT_EQ(conn_addp_xon(123), -1);
  EXPECT_TRUE(logged("ConnIoCtl((CONN_HANDLE)fd,PROTOCOL_ADDP_XON,0,0)=1024\n")) << log();
}

TEST_F(ADDPTest, ReconfiguredWhileOpenAsksThePeer) {
  Client("10", "30");
  TakeSent();
  Configure({{"protocol", "addp"}, {"addp-timeout", "5"}, {"addp-remote-timeout", "20"}});
  // The request carries the peer's new period. The client's own 5000 applies at once, without
  // waiting for an answer.
  EXPECT_EQ(TakeSent(), packet('R', 20000));
  FakeTimers::advance(5000);
  EXPECT_EQ(TakeSent(), packet('P', 1));
  // Back to plain framing: the keep-alive stops.
  Configure({{"protocol", "Simple"}});
  EXPECT_EQ(proto->mode, ADDP_MODE_SIMPLE);
  EXPECT_EQ(FakeTimers::timers().size(), 0u);
  // An unfamiliar protocol name, an empty list and a null list must all be accepted without an
  // error.
  Configure({{"protocol", "kpl"}});
  Configure({});
  EXPECT_EQ(proto->Configure(nullptr), CONN_SUCCESS);
}

TEST_F(ADDPTest, AsynchronousConnectSendsInitWhenConnected) {
  lower->state = PORT_STATE_NULL;
  Configure({{"protocol", "addp"}, {"addp-timeout", "3"}});
  ASSERT_EQ(upper->Connect(nullptr, nullptr, 1), CONN_SUCCESS);
  // The connect has returned but the connection is not up, so the init has to wait for the event.
  EXPECT_EQ(TakeSent(), "");
  lower->state = PORT_STATE_CONNECTED;
  lower->RaiseEvent(PORT_EVENT_CONNECTED, nullptr, 0, nullptr);
  // No remote period was given, so the init announces the local one.
  EXPECT_EQ(TakeSent(), packet('I', 3000));
  EXPECT_EQ(upper->Count(PORT_EVENT_CONNECTED), 1);
}

TEST_F(ADDPTest, CloneKeepsModeAndPeriod) {
  proto->mode = ADDP_MODE_CLIENT;
  proto->localTimeout = 4000;
  proto->remoteTimeout = 9000;
  proto->addpFlags = ADDP_TRACE_MASK;
  ConnPort* copy = nullptr;
  ASSERT_EQ(proto->Clone(&copy), CONN_SUCCESS);
  ConnADDPProtocol* clone = static_cast<ConnADDPProtocol*>(copy);
  EXPECT_EQ(clone->mode, ADDP_MODE_CLIENT);
  EXPECT_EQ(clone->localTimeout, 4000);
  // Only settings are cloned. The remote value and the flags change with the life of one
  // connection, so the copy starts them at zero.
  EXPECT_EQ(clone->remoteTimeout, 0);
  EXPECT_EQ(clone->addpFlags, 0u);
  copy->Destroy();
  // The plain framing's checks hold here too.
  EXPECT_EQ(lower->Inject(framing_test::bytes({0, 0, 0x40, 0})), CONN_ERR_PROTOCOL);
}

}  // namespace

namespace {

// The keep-alive over a real TCP transport, its timer on the real clock.
class ADDPPeerTest : public fd_test::SelectTest {
 protected:
  void TearDown() override {
    // The descriptors start at -1, so a test that never opened them closes nothing.
    if (peer >= 0) close(peer);
    if (listener >= 0) close(listener);
    fd_test::SelectTest::TearDown();
  }
  // A client with the given period connected to the port.
  void Connect(int port, const char* timeout) {
    top = new UpperPort();
    ConnADDPProtocol* proto = new ConnADDPProtocol(top);
    FDTCPPort* transport = new FDTCPPort(&queue, -1);
    // The stack is bound from the top down: upper port, protocol, then the TCP transport.
    top->Bind(proto);
    proto->Bind(transport);
    XKVList* list = params({{"protocol", "addp"}, {"addp-timeout", timeout}});
    // Must come before the connect, so that the protocol is already a client when the connected
    // event passes through it.
    ASSERT_EQ(top->Control(PROTOCOL_CONFIGURE, &list, sizeof(list)), CONN_SUCCESS);
    xkvlist_free(list);
    CONN_ADDRESS remote = fd_test::host_port(port);
    ASSERT_EQ(transport->Connect(&remote, nullptr, 1), CONN_SUCCESS);
    top->Register();
    ASSERT_TRUE(Pump([&] {
      // The timers do not fire by themselves; each round of the pump has to run those that are
      // due.
      FakeTimers::run_due();
      return top->find(PORT_EVENT_CONNECTED) != nullptr;
    }));
  }
  bool PumpWithTimers(const std::function<bool()>& done, int ms) {
    return Pump(
        [&] {
          FakeTimers::run_due();
          return done();
        },
        ms);
  }
  framing_test::Hooks hooks{false};
  UpperPort* top = nullptr;
  int listener = -1;
  int peer = -1;
};

TEST_F(ADDPPeerTest, SilentPeerIsDeclaredDeadAfterTwoPeriods) {
  int port = fd_test::free_port();
  // The peer accepts and then just sleeps, so polls go unanswered. Its 12 seconds outlast the
  // 8-second wait below, so the exception cannot come from the peer closing.
  sp_test::PeerProcess socat(sp_test::shell("timeout 15 socat TCP-LISTEN:" + std::to_string(port) +
                                            ",bind=127.0.0.1,reuseaddr SYSTEM:'sleep 12'"));
  ASSERT_TRUE(fd_test::wait_listening(port));
  Connect(port, "1");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpWithTimers([&] { return top->find(PORT_EVENT_EXCEPTION) != nullptr; }, 8000));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Two periods of one second are expected. The lower bound leaves room for time spent before the
  // clock was read, the upper one for a busy machine.
  EXPECT_GE(ms, 1800);
  EXPECT_LT(ms, 6000);
  EXPECT_EQ(top->ExceptionStatus(), CONN_ERR_TIMEOUT);
  char line[128];
  snprintf(line, sizeof(line), "ADDP: closing %d - timed out (1000 msec), remote socket [1000]\n",
           top->GetPortHandle());
  EXPECT_TRUE(capture.text().find(line) != std::string::npos) << capture.text();
}

TEST_F(ADDPPeerTest, AnsweringPeerKeepsTheConnection) {
  listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = fd_test::loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  // The connect completes before accept is called, because the system finishes the handshake for a
  // listening socket. That lets one thread play both sides.
  Connect(fd_test::local_port(listener), "0.3");
  peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // The peer reads the stream and answers each poll with the same value.
  std::string in;
  int polls = 0;
  // Runs once in each pump round and must not block, as the same thread also drives the client.
  auto answer = [&] {
    char buffer[256];
    ssize_t r;
    while ((r = recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) in.append(buffer, static_cast<size_t>(r));
    // The client sends no messages here, so its stream consists of 6-byte packets and can be cut
    // at that size. A partial packet waits for the next round, and the init is dropped without an
    // answer.
    while (in.size() >= 6) {
      if (in[0] == 'p' && in[1] == '2' && in[2] == 'P') {
        std::string reply = in.substr(0, 6);
        reply[2] = 'p';
        send(peer, reply.data(), reply.size(), 0);
        ++polls;
      }
      in.erase(0, 6);
    }
    // Without answers the connection would end after two periods, so five polls prove that the
    // replies count.
    return polls >= 5;
  };
  ASSERT_TRUE(PumpWithTimers(answer, 10000));
  EXPECT_EQ(top->Count(PORT_EVENT_EXCEPTION), 0);
}

}  // namespace
