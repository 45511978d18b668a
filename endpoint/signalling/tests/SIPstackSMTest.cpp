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

class StackTest : public ::testing::Test {
 protected:
  StackTest() {
    sipconn_local[0].sip_text = "127.0.0.1";
    sipconn_local[1].sip_text = "";
  }
  ~StackTest() override {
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

std::string StatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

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
    ASSERT_TRUE(peer.Send(Request(c.method, peer.port, ++n, c.to_tag), port));
    EXPECT_EQ(StatusLine(peer.Receive()), c.status);
  }
  EXPECT_TRUE(log.Has("SIPstackSM: to-tag not empty -- INVITE rejected"));
  EXPECT_TRUE(log.Has("SIPport["));
  EXPECT_TRUE(log.Has(" bytes from 127.0.0.1:" + std::to_string(peer.port) + " <<<<<\nOPTIONS sip:stack@127.0.0.1"));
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
  EXPECT_GE(size, 65535);
  // A second stack on the same port cannot open its UDP listener.
  SIPstackSM* second = NewStack(port);
  EXPECT_LT(second->Start(), 0);
  EXPECT_TRUE(log.Has("SIPstack:UDP failed (port=" + std::to_string(port) + ")"));
}

TEST_F(StackTest, TwoStacksShareOneCallIdHostWord) {
  ASSERT_EQ(lib.status, 0);
  SIPstackSM::ResetCallIdHostWord();
  SIPstackSM* a = NewStack(sm_test::free_port());
  ASSERT_EQ(a->Start(), 0);
  CKSString word = SIPstackSM::CallIdHostWord();
  SIPstackSM* b = NewStack(sm_test::free_port());
  ASSERT_EQ(b->Start(), 0);
  EXPECT_EQ(std::string(SIPstackSM::CallIdHostWord().GetString()), std::string(word.GetString()));
  ASSERT_EQ(word.GetLength(), 4);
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
  SIPstackSM* tls_only = NewStack(0, taken);
  EXPECT_LT(tls_only->Start(), 0);
  EXPECT_TRUE(log.Has("SIPstack:TLS failed (port=" + std::to_string(taken) + ")"));
  SIPstackSM* both = NewStack(sm_test::free_port(), taken);
  EXPECT_EQ(both->Start(), 0);
  EXPECT_EQ(both->TLSPort(), 0);
  close(fd);
}

TEST_F(StackTest, OutgoingUdpLeavesFromTheListeningPort) {
  ASSERT_EQ(lib.status, 0);
  int port = sm_test::free_port();
  SIPstackSM* stack = NewStack(port);
  ASSERT_EQ(stack->Start(), 0);
  UdpPeer peer;
  CKSIPTransport* t = stack->TransportManager()->GetTransport(1, "127.0.0.1", peer.port);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(log.Has("AllocateTransport(UDP,127.0.0.1," + std::to_string(peer.port) + ")"));
  Library::Pump([&] { return t->IsConnected(); }, 2000);
  std::string text = Request("OPTIONS", port, 99);
  EXPECT_GE(t->Send(text.data(), static_cast<int>(text.size())), 0);
  int from = 0;
  EXPECT_EQ(StatusLine(peer.Receive(3000, &from)), "OPTIONS sip:stack@127.0.0.1 SIP/2.0");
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
  Library::Pump([] { return false; }, 100);
  EXPECT_FALSE(log.Has("]:deleted"));
  plat::fake_clock_advance(2000);
  EXPECT_TRUE(Library::Pump([&] { return log.Has("]:deleted"); }, 2000));
  plat::fake_clock_clear();
}

TEST(SIPstackSMFilter, DtmfDigitsAreMaskedOnlyWithTheFilter) {
  SIPstackSM stack(0, 0, 0, 4);
  const char* info = "INFO sip:a SIP/2.0\r\nContent-Type: application/dtmf-relay\r\n\r\nSignal=123#\r\nDuration=160\r\n";
  ks_dtmf_log_filter = false;
  EXPECT_EQ(std::string(stack.FilterTrace(info).GetString()), info);
  ks_dtmf_log_filter = true;
  std::string masked = stack.FilterTrace(info).GetString();
  EXPECT_NE(masked.find("Signal=xxxx\r\nDuration=160"), std::string::npos) << masked;
  // No "dtmf" in the text: nothing is masked.
  const char* other = "MESSAGE sip:a SIP/2.0\r\n\r\nSignal=55\r\n";
  EXPECT_EQ(std::string(stack.FilterTrace(other).GetString()), other);
  ks_dtmf_log_filter = false;
}

}  // namespace
