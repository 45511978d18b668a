/*
 * Runs real SIPstackSM objects on loopback and checks what leaves them on the wire and what they
 * log. Raw sockets, UDP peers and sipp act as the other side. Sockets and timers advance only
 * while the library is polled, so the tests wait through Library::Pump with a condition. Tests of
 * the delayed deletion after Stop put the platform clock on fake time before stopping the stack
 * and clear it at the end.
 */
#include "signalling/SIPstackSM.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <set>
#include <string>

#include "core/KSeptBase.h"
#include "platform/os/plat_clock.h"
#include "signalling/SIPConnectionSM.h"
#include "signalling/sipconn_glue.h"
#include "sm_stack_fixture.h"

namespace {

using sm_test::Library;
using sm_test::LogCapture;
using sm_test::Request;
using sm_test::UdpPeer;

// Stacks made with NewStack belong to the fixture. A stack that a test stops deletes itself later,
// so such tests create it with plain new to avoid a second delete here.
class StackTest : public ::testing::Test {
 protected:
  StackTest() {
    sipconn_local[0].sip_text = "127.0.0.1";
    sipconn_local[1].sip_text = "";
  }
  ~StackTest() override {
    // The destructor's body runs before the members are destroyed, so the stacks go while the
    // library and the log capture still exist.
    for (SIPstackSM* s : stacks) delete s;
  }
  SIPstackSM* NewStack(int sip_port, int tls_port = 0) {
    auto* s = new SIPstackSM(sip_port, tls_port, 0, 4);
    stacks.push_back(s);
    return s;
  }
  LogCapture log;
  Library lib;
  std::vector<SIPstackSM*> stacks;
};

// With no line end in the text, find gives npos and the whole text is returned; an empty answer
// after a timeout therefore stays empty and fails the comparison.
std::string StatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// A TCP connection of the test's own to the stack's port on loopback; -1 when refused.
int ConnectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The kernel completes the handshake from the listen backlog, so this succeeds before the stack
  // has accepted anything.
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Sends a request on the connection and reads up to the end of the answer's header
// while the library is polled.
std::string TcpExchange(int fd, const std::string& text) {
  std::string got;
  // A short or failed send returns an empty string, which the callers see as a missing status
  // line.
  if (send(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return got;
  // The poll has a zero timeout, so the condition never blocks the library that has to produce the
  // answer. Data is collected across calls, as TCP may deliver the header in pieces.
  Library::Pump([&] {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buffer[4096];
    ssize_t r = recv(fd, buffer, sizeof buffer, 0);
    if (r > 0) got.append(buffer, static_cast<size_t>(r));
    return got.find("\r\n\r\n") != std::string::npos;
  });
  return got;
}

// Without a To tag a request stands outside any dialog and is answered by its method. With a tag
// it claims a dialog this stack does not have: BYE, NOTIFY and REFER get 481, and INVITE gets 400
// with a log line of its own.
TEST_F(StackTest, RequestsOutsideDialogsAreAlwaysAnswered) {
  ASSERT_EQ(lib.status, 0);
  int port = sm_test::free_port();
  SIPstackSM* stack = NewStack(port);
  ASSERT_EQ(stack->Start(), 0);
  UdpPeer peer;
  struct {
    const char* method;
    const char* to_tag;
    const char* status;
  } cases[] = {
      {"OPTIONS", "", "SIP/2.0 200 OK"},
      {"INFO", "", "SIP/2.0 200 OK"},
      {"REGISTER", "", "SIP/2.0 405 Method Not Allowed"},
      {"SUBSCRIBE", "", "SIP/2.0 501 Not Implemented"},
      {"BYE", "x1", "SIP/2.0 481 Call Leg/Transaction Does Not Exist"},
      {"NOTIFY", "x2", "SIP/2.0 481 Call Leg/Transaction Does Not Exist"},
      {"REFER", "x3", "SIP/2.0 481 Call Leg/Transaction Does Not Exist"},
      {"INVITE", "x4", "SIP/2.0 400 Bad Request"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The counter gives each request its own branch, so that one is not taken for a retransmission
    // of the one before.
    ASSERT_TRUE(peer.Send(Request(c.method, peer.port, ++n, c.to_tag), port));
    EXPECT_EQ(StatusLine(peer.Receive()), c.status);
  }
  EXPECT_TRUE(log.Has("SIPstackSM: to-tag not empty -- INVITE rejected"));
  EXPECT_TRUE(log.Has("SIPport["));
  EXPECT_TRUE(log.Has(" bytes from 127.0.0.1:" + std::to_string(peer.port) + " <<<<<\nOPTIONS sip:stack@127.0.0.1"));
}

// Max-Forwards is 1*DIGIT: leading zeros count for nothing, what remains is at most 255.
TEST_F(StackTest, MaxForwardsWithLeadingZerosOnTheWire) {
  ASSERT_EQ(lib.status, 0);
  int port = sm_test::free_port();
  SIPstackSM* stack = NewStack(port);
  ASSERT_EQ(stack->Start(), 0);
  UdpPeer peer;
  struct {
    const char* value;
    const char* status;
  } cases[] = {
      {"0068", "SIP/2.0 200 OK"},
      {"000255", "SIP/2.0 200 OK"},
      {"0", "SIP/2.0 200 OK"},
      {"00256", "SIP/2.0 400 Bad Max-Forwards"},
      {"1000", "SIP/2.0 400 Bad Max-Forwards"},
  };
  int n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string text = Request("OPTIONS", peer.port, ++n);
    // The 16 characters replaced are exactly "Max-Forwards: 70", so the line end after them stays.
    text.replace(text.find("Max-Forwards: 70"), 16, std::string("Max-Forwards: ") + c.value);
    ASSERT_TRUE(peer.Send(text, port));
    EXPECT_EQ(StatusLine(peer.Receive()), c.status);
  }
}

// The top Via of a UDP request as a NAT leaves it: a sent-by port nobody listens on
// behind it. With ";rport" the answer goes back to the port the request came from and
// says so (RFC 3581); an old received is replaced, never repeated.
TEST_F(StackTest, ResponsesFollowRportAndCarryOneReceived) {
  ASSERT_EQ(lib.status, 0);
  int port = sm_test::free_port();
  SIPstackSM* stack = NewStack(port);
  ASSERT_EQ(stack->Start(), 0);
  UdpPeer peer;
  // Holding this port open proves where the answer did not go, as well as where it went.
  UdpPeer decoy;  // the sent-by port of the Via
  const std::string source = std::to_string(peer.port);
  struct {
    const char* what;
    const char* params;  // before the branch
    bool to_source;      // else to the Via's port
    std::string via;     // the answer's Via parameters after the sent-by
  } cases[] = {
      {"rport without value", ";rport", true, ";rport=" + source + ";branch=z9hG4bKsm1;received=127.0.0.1"},
      {"rport and an old received", ";received=10.1.2.3;rport", true,
       ";rport=" + source + ";branch=z9hG4bKsm2;received=127.0.0.1"},
      {"an old received without rport", ";received=10.1.2.3", false, ";branch=z9hG4bKsm3;received=127.0.0.1"},
      {"no rport", "", false, ";branch=z9hG4bKsm4;received=127.0.0.1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The Via names the decoy's port although the request is sent from peer, just as behind a NAT.
    std::string text = Request("OPTIONS", decoy.port, ++n);
    const std::string branch = ";branch=z9hG4bKsm" + std::to_string(n);
    // Replacing zero characters inserts the parameters in front of the branch. The answer keeps
    // rport there, now with its value, while received is dropped from its old place and added at
    // the end.
    text.replace(text.find(branch), 0, c.params);
    ASSERT_TRUE(peer.Send(text, port));
    UdpPeer& expected = c.to_source ? peer : decoy;
    UdpPeer& other = c.to_source ? decoy : peer;
    const std::string got = expected.Receive();
    EXPECT_EQ(StatusLine(got), "SIP/2.0 200 OK");
    EXPECT_NE(got.find("\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(decoy.port) + c.via + "\r\n"),
              std::string::npos)
        << got;
    // Waits 200 ms for a stray copy; an empty string means nothing arrived.
    EXPECT_EQ(other.Receive(200), "");
  }
}

// The listeners of a stack that stops while a TCP peer still holds its connection open
// again on the same ports at once: a single-port account restarts.
TEST_F(StackTest, RestartOnTheSamePortWhileAPeerHoldsItsConnection) {
  ASSERT_EQ(lib.status, 0);
  int port = sm_test::free_port();
  // A stopped stack deletes itself (on the fake clock here).
  auto* first = new SIPstackSM(port, 0, 0, 4);
  ASSERT_EQ(first->Start(), 0);
  int fd = ConnectTcp(port);
  ASSERT_GE(fd, 0);
  // ConnectTcp may return before the stack has accepted. Waiting for the connection makes sure
  // that Stop really has one to close.
  ASSERT_TRUE(Library::Pump([&] { return first->Connections() != nullptr; }));
  // Set before Stop, so that the deletion timer starts on the fake clock.
  plat::fake_clock_set(1000000, 1000000);
  first->Stop();
  // The stack closed its side first: the port is in TIME_WAIT, and the peer has not
  // closed yet.
  SIPstackSM* second = NewStack(port);
  // The first stack still exists at this point, as its deletion is due only later, yet its ports
  // must already be released.
  EXPECT_EQ(second->Start(), 0) << log.Text();
  EXPECT_TRUE(log.Has("SIPstack:TCP started (port=" + std::to_string(port) + ")"));
  // It answers.
  int fresh = ConnectTcp(port);
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(StatusLine(TcpExchange(fresh, Request("OPTIONS", port, 8, "", "", "TCP"))), "SIP/2.0 200 OK");
  close(fresh);
  close(fd);
  // 37 seconds is just past the 36 after which a stopped stack is deleted.
  plat::fake_clock_advance(37000);
  EXPECT_TRUE(Library::Pump([&] { return log.Has("]:deleted"); }, 2000));
  plat::fake_clock_clear();
}

TEST_F(StackTest, StartOpensListenersAndWidensTheReceiveBuffer) {
  ASSERT_EQ(lib.status, 0);
  int port = sm_test::free_port();
  SIPstackSM* stack = NewStack(port);
  ASSERT_EQ(stack->Start(), 0);
  EXPECT_TRUE(log.Has("SIPstack:UDP started (port=" + std::to_string(port) + ")"));
  EXPECT_TRUE(log.Has("SIPstack:TCP started (port=" + std::to_string(port) + ")"));
  int size = 0;
  socklen_t n = sizeof size;
  ASSERT_EQ(getsockopt(stack->GetUDPListener()->GetListenSocket(), SOL_SOCKET, SO_RCVBUF, &size, &n), 0);
  // A UDP datagram can be almost 64 KB long, so a smaller buffer could lose a large message.
  EXPECT_GE(size, 65535);
  // A second stack on the same port cannot open its UDP listener.
  SIPstackSM* second = NewStack(port);
  EXPECT_LT(second->Start(), 0);
  EXPECT_TRUE(log.Has("SIPstack:UDP failed (port=" + std::to_string(port) + ")"));
}

TEST_F(StackTest, TwoStacksShareOneCallIdHostWord) {
  ASSERT_EQ(lib.status, 0);
  // The word is shared by the whole process, so one left by an earlier test is dropped first, and
  // the first Start here has to choose it.
  SIPstackSM::ResetCallIdHostWord();
  SIPstackSM* a = NewStack(sm_test::free_port());
  ASSERT_EQ(a->Start(), 0);
  // Copied before the second stack starts, to show that its Start leaves the word alone.
  CKSString word = SIPstackSM::CallIdHostWord();
  SIPstackSM* b = NewStack(sm_test::free_port());
  ASSERT_EQ(b->Start(), 0);
  EXPECT_EQ(std::string(SIPstackSM::CallIdHostWord().GetString()), std::string(word.GetString()));
  ASSERT_EQ(word.GetLength(), 4);
  // These 64 characters are allowed in a Call-ID without quoting.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-";
  for (int i = 0; i < 4; ++i) EXPECT_NE(alphabet.find(word[i]), std::string::npos);
  EXPECT_TRUE(log.Has(std::string("SIPstack:Initialized(") + word.GetString() + ",srtp:0)"));
}

TEST_F(StackTest, AFailingTlsListenerOnlyStopsAStackWithoutSipPort) {
  ASSERT_EQ(lib.status, 0);
  // The TLS port is taken by the test, so the listener cannot open.
  int taken = 0;
  int fd = sm_test::bound_socket(SOCK_STREAM, &taken);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(listen(fd, 1), 0);
  // With SIP port 0 the TLS listener is the only one, so its failure makes Start fail.
  SIPstackSM* tls_only = NewStack(0, taken);
  EXPECT_LT(tls_only->Start(), 0);
  EXPECT_TRUE(log.Has("SIPstack:TLS failed (port=" + std::to_string(taken) + ")"));
  SIPstackSM* both = NewStack(sm_test::free_port(), taken);
  EXPECT_EQ(both->Start(), 0);
  // The stack runs on with UDP and TCP, and the port of 0 shows that TLS is off.
  EXPECT_EQ(both->TLSPort(), 0);
  close(fd);
}

TEST_F(StackTest, OutgoingUdpLeavesFromTheListeningPort) {
  ASSERT_EQ(lib.status, 0);
  int port = sm_test::free_port();
  SIPstackSM* stack = NewStack(port);
  ASSERT_EQ(stack->Start(), 0);
  UdpPeer peer;
  // Type 1 asks for UDP, and the transport is made on demand, which the log line confirms.
  CKSIPTransport* t = stack->TransportManager()->GetTransport(1, "127.0.0.1", peer.port);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(log.Has("AllocateTransport(UDP,127.0.0.1," + std::to_string(peer.port) + ")"));
  Library::Pump([&] { return t->IsConnected(); }, 2000);
  std::string text = Request("OPTIONS", port, 99);
  EXPECT_GE(t->Send(text.data(), static_cast<int>(text.size())), 0);
  int from = 0;
  EXPECT_EQ(StatusLine(peer.Receive(3000, &from)), "OPTIONS sip:stack@127.0.0.1 SIP/2.0");
  // Replies and NAT bindings depend on this: the datagram must come from the listening port, not
  // from one the system picked.
  EXPECT_EQ(from, port);
}

TEST_F(StackTest, StopDeletesTheStackAfter36Seconds) {
  ASSERT_EQ(lib.status, 0);
  plat::fake_clock_set(1000000, 1000000);
  auto* stack = new SIPstackSM(sm_test::free_port(), 0, 0, 4);
  ASSERT_EQ(stack->Start(), 0);
  stack->Stop();
  EXPECT_TRUE(log.Has("]:Stop"));
  plat::fake_clock_advance(35000);
  // The condition is never true, so this polls for the full 100 ms and gives a timer that is due
  // too early the chance to fire.
  Library::Pump([] { return false; }, 100);
  EXPECT_FALSE(log.Has("]:deleted"));
  // Now 37 seconds have passed in total, beyond the 36.
  plat::fake_clock_advance(2000);
  EXPECT_TRUE(Library::Pump([&] { return log.Has("]:deleted"); }, 2000));
  plat::fake_clock_clear();
}

// An endpoint shutting down within the 36 s deletes its stopped stacks itself; the timer
// that would have done it later is gone with them.
TEST_F(StackTest, StoppedStacksAreDeletedBeforeTheLibraryGoes) {
  ASSERT_EQ(lib.status, 0);
  plat::fake_clock_set(1000000, 1000000);
  auto* stack = new SIPstackSM(sm_test::free_port(), 0, 0, 4);
  ASSERT_EQ(stack->Start(), 0);
  stack->Stop();
  // Deletes at once, without waiting for the clock.
  SIPstackSM::DeleteStoppedStacks();
  EXPECT_EQ(log.Count("]:deleted"), 1);
  plat::fake_clock_advance(37000);
  // Had the old timer survived, it would fire here on a stack that is already gone.
  Library::Pump([] { return false; }, 200);
  EXPECT_EQ(log.Count("]:deleted"), 1);
  // A second call finds nothing left to delete, so the count stays at one.
  SIPstackSM::DeleteStoppedStacks();
  EXPECT_EQ(log.Count("]:deleted"), 1);
  plat::fake_clock_clear();
}

TEST(SIPstackSMFilter, DtmfDigitsAreMaskedOnlyWithTheFilter) {
  // With all ports 0 and no Start the stack opens nothing; filtering needs only the object.
  SIPstackSM stack(0, 0, 0, 4);
  const char* info = "INFO sip:a SIP/2.0\r\nContent-Type: application/dtmf-relay\r\n\r\nSignal=123#\r\nDuration=160\r\n";
  ks_dtmf_log_filter = false;
  EXPECT_EQ(std::string(stack.FilterTrace(info).GetString()), info);
  ks_dtmf_log_filter = true;
  std::string masked = stack.FilterTrace(info).GetString();
  // Each of the four characters of "123#" becomes an x, and the line after it is untouched.
  EXPECT_NE(masked.find("Signal=xxxx\r\nDuration=160"), std::string::npos) << masked;
  // No "dtmf" in the text: nothing is masked.
  const char* other = "MESSAGE sip:a SIP/2.0\r\n\r\nSignal=55\r\n";
  EXPECT_EQ(std::string(stack.FilterTrace(other).GetString()), other);
  // The filter flag is global, so it is switched off again for other tests.
  ks_dtmf_log_filter = false;
}

}  // namespace

namespace {

// Three consecutive ports free for TCP on loopback, the first of them; 0 when none found.
int free_port_run() {
  // The step of 97 moves on quickly from a busy area: the bases tried are 42000, 42097 and so on
  // up to 59945.
  for (int base = 42000; base < 60000; base += 97) {
    int fds[3];
    int ok = 0;
    for (int i = 0; i < 3; ++i) {
      int p = base + i;
      // The three sockets are held open together, so the run counts only when all three ports are
      // free at the same time.
      fds[i] = sm_test::bound_socket(SOCK_STREAM, &p);
      ok += fds[i] >= 0;
    }
    // Closed after a partial success too, so that no descriptors pile up over the attempts.
    for (int fd : fds)
      if (fd >= 0) close(fd);
    if (ok == 3) return base;
  }
  return 0;
}

int accepted_peer_port(int listen_fd) {
  // Stays -1 when no connection comes within the three seconds.
  int port = -1;
  // Polls the library while it waits, because the connecting side is the stack in this same
  // process.
  Library::Pump([&] {
    pollfd p = {listen_fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    sockaddr_in from = {};
    socklen_t n = sizeof from;
    int fd = accept(listen_fd, reinterpret_cast<sockaddr*>(&from), &n);
    if (fd < 0) return false;
    // The peer's port as accept reports it is the client-side port the stack has bound.
    port = ntohs(from.sin_port);
    close(fd);
    return true;
  }, 3000);
  return port;
}

TEST_F(StackTest, ClientSidePortsComeFromTheConfiguredRange) {
  ASSERT_EQ(lib.status, 0);
  SIPstackSM* stack = NewStack(sm_test::free_port());
  ASSERT_EQ(stack->Start(), 0);
  int target = 0;
  int server = sm_test::bound_socket(SOCK_STREAM, &target);
  ASSERT_GE(server, 0);
  ASSERT_EQ(listen(server, 4), 0);
  int base = free_port_run();
  ASSERT_GT(base, 0);
  // The first two ports of the range are in use.
  int p0 = base, p1 = base + 1;
  // Sockets that stay bound make these ports fail for the stack, which then has to try the next.
  int b0 = sm_test::bound_socket(SOCK_STREAM, &p0);
  int b1 = sm_test::bound_socket(SOCK_STREAM, &p1);
  ASSERT_GE(b0, 0);
  ASSERT_GE(b1, 0);
  // Both ends belong to the range, so it holds three ports and only the last one is free.
  ks_tcp_port_min = base;
  ks_tcp_port_max = base + 2;
  CKSIPTransport* t = stack->TransportManager()->GetTransport(2, "127.0.0.1", target);
  EXPECT_NE(t, nullptr);
  EXPECT_EQ(accepted_peer_port(server), base + 2);
  // One log line for each attempt: base, base + 1 and base + 2.
  EXPECT_EQ(log.Count("trying client-side port "), 3);
  EXPECT_TRUE(log.Has("trying client-side port " + std::to_string(base + 2)));
  EXPECT_FALSE(log.Has("Could not allocate client-side TCP port"));
  // With the whole range taken the connect fails and says which range.
  int p2 = base + 2;
  int b2 = -1;
  // The connection just made may still hold base + 2, so binding is retried while the library
  // handles its closing.
  Library::Pump([&] {
    b2 = sm_test::bound_socket(SOCK_STREAM, &p2);
    return b2 >= 0;
  }, 3000);
  // Cleared so that only the messages of the second attempt are searched.
  log.Clear();
  int other = 0;
  int server2 = sm_test::bound_socket(SOCK_STREAM, &other);
  ASSERT_EQ(listen(server2, 4), 0);
  CKSIPTransport* none = stack->TransportManager()->GetTransport(2, "127.0.0.1", other);
  // With no client-side port left, the manager returns null instead of falling back to a port
  // outside the range.
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(log.Has("Could not allocate client-side TCP port from range " + std::to_string(base) + ".." +
                      std::to_string(base + 2)))
      << log.Text();
  // Zero turns the range off again; these are globals that other tests would inherit.
  ks_tcp_port_min = 0;
  ks_tcp_port_max = 0;
  for (int fd : {b0, b1, b2, server, server2})
    if (fd >= 0) close(fd);
}

}  // namespace

namespace {

TEST_F(StackTest, ListenBindingBindsTheLocalSipAddressOnly) {
  ASSERT_EQ(lib.status, 0);
  sm_set_listen_binding(true);
  int port = sm_test::free_port();
  SIPstackSM* stack = NewStack(port);
  // Switched off before Start, yet the binding still applies below: the stack takes over the
  // setting when it is constructed.
  sm_set_listen_binding(false);
  ASSERT_EQ(stack->Start(), 0);
  EXPECT_TRUE(log.Has("SIPstack(UDP):SetListenIP(127.0.0.1)"));
  EXPECT_TRUE(log.Has("SIPstack(TCP):SetListenIP(127.0.0.1)"));
  for (SIPListenerSM* l : {stack->GetUDPListener(), stack->GetTCPListener()}) {
    sockaddr_in a = {};
    socklen_t n = sizeof a;
    // Asks the kernel for the bound address, so the check does not rest on the log alone.
    ASSERT_EQ(getsockname(l->GetListenSocket(), reinterpret_cast<sockaddr*>(&a), &n), 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
  }
  // Made with the setting off, this stack listens on all interfaces, which shows that the setting
  // was not kept for later stacks.
  SIPstackSM* open_stack = NewStack(sm_test::free_port());
  ASSERT_EQ(open_stack->Start(), 0);
  sockaddr_in a = {};
  socklen_t n = sizeof a;
  ASSERT_EQ(getsockname(open_stack->GetUDPListener()->GetListenSocket(), reinterpret_cast<sockaddr*>(&a), &n), 0);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_ANY);
}

TEST_F(StackTest, AcceptedTcpConnectionsAreAnsweredAndClosedByStop) {
  ASSERT_EQ(lib.status, 0);
  int port = sm_test::free_port();
  auto* stack = new SIPstackSM(port, 0, 0, 4);
  ASSERT_EQ(stack->Start(), 0);
  int fd = ConnectTcp(port);
  ASSERT_GE(fd, 0);
  std::string text = Request("OPTIONS", port, 7, "", "", "TCP");
  EXPECT_EQ(StatusLine(TcpExchange(fd, text)), "SIP/2.0 200 OK");
  // The logged size equals the request's length, so the stack took it from the stream as one whole
  // message.
  EXPECT_TRUE(log.Has(",TCP] " + std::to_string(text.size()) + " bytes from 127.0.0.1:"));
  ASSERT_NE(stack->Connections(), nullptr);
  plat::fake_clock_set(1000000, 1000000);
  stack->Stop();
  EXPECT_TRUE(log.Has(",TCP] disconnected"));
  // The peer sees the connection close.
  EXPECT_TRUE(Library::Pump([&] {
    char c;
    pollfd p = {fd, POLLIN, 0};
    // A recv of 0 bytes is an orderly close by the stack; an error such as a reset gives -1 and
    // does not count.
    return poll(&p, 1, 0) > 0 && recv(fd, &c, 1, 0) == 0;
  }));
  close(fd);
  // Lets the stopped stack delete itself while the library is still there.
  plat::fake_clock_advance(37000);
  EXPECT_TRUE(Library::Pump([&] { return log.Has("]:deleted"); }, 2000));
  plat::fake_clock_clear();
}

}  // namespace

#include <sys/stat.h>

#include "testsupport/peer_port.h"
#include "testsupport/peer_process.h"

namespace {

// sipp as the client of a started stack, over UDP and over TCP.
TEST_F(StackTest, SippRequestsOutsideDialogsGetTheirAnswers) {
  ASSERT_EQ(lib.status, 0);
  // In sipp's terms u1 is UDP on one socket and t1 is TCP on one connection.
  for (const char* mode : {"u1", "t1"}) {
    SCOPED_TRACE(mode);
    int port = sm_test::free_port();
    SIPstackSM* stack = NewStack(port);
    ASSERT_EQ(stack->Start(), 0);
    sp_test::PeerOptions o;
    o.limit = 40;
    o.nullInput = true;
    mkdir(TEST_BINARY_DIR, 0755);
    // The transport and the process id in the name keep parallel runs from writing to the same
    // log.
    o.output = std::string(TEST_BINARY_DIR) + "/sm_sipp_" + mode + "_" + std::to_string(getpid()) + ".log";
    sp_test::PeerProcess sipp;
    // A port seen free can be taken by another program before sipp binds it: sipp then
    // ends at once, having sent nothing, and runs again on another port.
    for (int attempt = 1; attempt <= 5; ++attempt) {
      const int sipp_port = sm_test::free_port();
      ASSERT_TRUE(sipp.Start({"sipp", "-sf", std::string(TEST_SOURCE_DIR) + "/sipp/outside_dialogs.xml", "-t", mode,
                              "-m", "1", "-timeout", "20", "-nostdin", "-i", "127.0.0.1", "-p",
                              std::to_string(sipp_port), "127.0.0.1:" + std::to_string(port)},
                             o));
      // sipp is a separate process, but the stack answers only while this loop polls the library,
      // so a plain wait for sipp would stall both.
      EXPECT_TRUE(Library::Pump([&] { return sipp.Ended(); }, 40000));
      // Only a failure caused by a taken port is tried again; any other one leaves the loop and is
      // reported below with sipp's output.
      if (sipp.Status() == 0 || !sp_test::port_was_taken(sipp.Output())) break;
    }
    EXPECT_EQ(sipp.Status(), 0) << sp_test::command_output("cat '" + o.output + "'");
  }
}

}  // namespace
