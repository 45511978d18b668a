// The endpoint's client transactions on the fake clock: the configured SIP transaction
// timeout shortens INVITE and non-INVITE transactions, not BYE; a BYE retransmitted past
// it blacklists the address, gives up its transport and acquires one again, which goes
// to the destination's other address.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common2/src/conn/tests/conn_test_support.h"
#include "core/KSeptBase.h"
#include "core/ks_time.h"
#include "platform/os/plat_clock.h"
#include "signalling/SIPstackSM.h"
#include "signalling/SmDNS.h"
#include "signalling/sipconn_glue.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPClientTransaction.h"
#include "sip/stack/transaction/CKSIPTransactionUser.h"
#include "sm_stack_fixture.h"

namespace {

using sm_test::Library;

// The elapsed time is not read from a clock here: the loop that moves the fake clock adds the same
// amount to elapsed, so timed_out_at is in fake milliseconds since the loop began. It starts at -1
// because 0 would be a valid time.
class TimeoutTU : public CKSIPTransactionUser {
 public:
  int OnTransactionEvent(int event, CKSIPTransaction*) override {
    // The first TIMEOUT wins, so a later one cannot move the recorded time.
    if (event == TIMEOUT && timed_out_at < 0) timed_out_at = elapsed;
    return 0;
  }
  int64_t elapsed = 0;
  int64_t timed_out_at = -1;
};

class Transactions : public ::testing::Test {
 protected:
  Transactions() {
    sipconn_local[0].sip_text = "127.0.0.1";
    // The endpoint clock never runs back: the fake one starts past what it has seen.
    plat::fake_clock_set(5000000, ks_time_ms64() + 1000);
  }
  // The stack goes first, while the log and the library, which are members, still exist. The
  // timeouts and the SmDNS state outlive the fixture, so they are put back here; a leftover 8000
  // ms would shorten the 32 s that another test expects.
  ~Transactions() override {
    delete stack;
    ks_sip_timer_f_ms = 0;
    ks_sip_invite_timeout_ms = 0;
    SmDNS::Reset();
    SmDNS::SetNamesResolved(false);
    plat::fake_clock_clear();
  }
  // The branch, From tag and Call-ID are built from n, so calls with different numbers give
  // requests that belong to separate transactions. The Via names the stack's own port, the
  // Request-URI the peer's.
  CKXPtrCOM<CKSIPWMessage> Request(const std::string& method, int n) {
    std::string text = method + " sip:peer@127.0.0.1:" + std::to_string(peer.port) +
                       " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bKto" +
                       std::to_string(n) + "\r\nMax-Forwards: 70\r\nFrom: <sip:me@127.0.0.1>;tag=t" +
                       std::to_string(n) + "\r\nTo: <sip:peer@127.0.0.1>\r\nCall-ID: to-" + std::to_string(n) +
                       "@127.0.0.1\r\nCSeq: 1 " + method + "\r\nContent-Length: 0\r\n\r\n";
    CKXPtrCOM<CKSIPWMessage> m;
    stack->MessageFactory()->NewMessage(m);
    CKXPtr<char> buffer;
    // The buffer holds exactly the text, without a terminating zero; the length goes to the parser
    // separately.
    stack->MessageFactory()->BufferManager()->AllocBuffer(buffer, static_cast<int>(text.size()));
    memcpy(buffer.Get(), text.data(), text.size());
    m->ParseShared(buffer, static_cast<int>(text.size()));
    return m;
  }
  // Seconds until the transaction of the method timed out, on the fake clock.
  double TimeoutOf(const std::string& method, int n) {
    TimeoutTU tu;
    CKXPtrCOM<CKSIPWMessage> request = Request(method, n);
    auto* t = static_cast<CKSIPClientTransaction*>(
        stack->GetTransactionManager()->CreateClientTransaction(&tu, request.Get(), 0));
    // A failure to create or send gives -1. A timeout that never comes gives -0.001, since
    // timed_out_at is still -1 when it is divided, so neither can pass for a measured time.
    if (!t || t->SendRequest(request.Get(), 1, "127.0.0.1", peer.port) != 0) return -1;
    // The loop covers at most 180 steps of 250 ms, 45 s on the fake clock, which leaves room
    // beyond the 32 s a full timeout takes.
    for (int step = 0; step < 180 && tu.timed_out_at < 0; ++step) {
      plat::fake_clock_advance(250);
      tu.elapsed += 250;
      // The condition never holds, so it cannot end the pumping early; the stack gets a slice of
      // real time to act on the clock's new value.
      Library::Pump([] { return false; }, 5);
    }
    return static_cast<double>(tu.timed_out_at) / 1000.0;
  }
  sm_test::LogCapture log;
  Library lib;
  sm_test::UdpPeer peer;
  int port = sm_test::free_port();
  // Members are built in declaration order: the log and the library exist and port has its value
  // before the stack is made from it.
  SIPstackSM* stack = new SIPstackSM(port, 0, 0, 4);
};

TEST_F(Transactions, ConfiguredTimeoutShortensAllButBye) {
  ASSERT_EQ(lib.status, 0);
  ASSERT_EQ(stack->Start(), 0);
  ks_sip_timer_f_ms = 8000;
  ks_sip_invite_timeout_ms = 8000;
  EXPECT_NEAR(TimeoutOf("INVITE", 1), 8.0, 0.6);
  EXPECT_NEAR(TimeoutOf("REGISTER", 2), 8.0, 0.6);
  // Clearing the log ties the lines checked below to the BYE alone; the REGISTER before it also
  // ran into the 8 s timeout.
  log.Clear();
  EXPECT_NEAR(TimeoutOf("BYE", 3), 32.0, 0.6);
  EXPECT_TRUE(log.Has("SIPnon-inviteTRN:timeout(age=")) << log.Text();
  EXPECT_TRUE(log.Has(",timerF=8000ms)"));
  EXPECT_GE(log.Count("AllocateTransport(UDP,127.0.0.1,"), 2) << "the transport is acquired again";
}

// A datagram socket on another loopback address, at the peer's port.
class SecondAddress {
 public:
  SecondAddress(const char* address, int port) {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SecondAddress() {
    if (m_fd >= 0) close(m_fd);
  }
  // The socket does not block, so recv fails once the queue is empty and the loop ends. An empty
  // datagram would end it too, as recv then returns 0.
  int Drain() {
    int n = 0;
    char buffer[65536];
    while (recv(m_fd, buffer, sizeof buffer, 0) > 0) ++n;
    return n;
  }
  bool ok = false;

 private:
  int m_fd = -1;
};

TEST_F(Transactions, ByePastTheTimeoutBlacklistsTheAddressAndMovesToTheOther) {
  ASSERT_EQ(lib.status, 0);
  conn_support::FakeResolver resolver;  // the destination's two addresses
  plat::fake_clock_set(5000000, ks_time_ms64() + 1000);
  conn_support::FakeResolver::add_host("two.test", {"127.0.0.1", "127.0.0.2"});
  SmDNS::Reset();
  SmDNS::SetNamesResolved(true);
  SecondAddress second("127.0.0.2", peer.port);
  ASSERT_TRUE(second.ok);
  ASSERT_EQ(stack->Start(), 0);
  ks_sip_timer_f_ms = 8000;

  TimeoutTU tu;
  CKXPtrCOM<CKSIPWMessage> request = Request("BYE", 5);
  auto* t = static_cast<CKSIPClientTransaction*>(
      stack->GetTransactionManager()->CreateClientTransaction(&tu, request.Get(), 0));
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->SendRequest(request.Get(), 1, "two.test", peer.port), 0);
  // Which address each transmission reached, by the time it was sent.
  std::vector<std::pair<int64_t, int>> sent;
  // Each datagram gets the time of the step in which it was collected, so times are exact to 250
  // ms. Within one step those at the first address are listed before those at the second, whatever
  // their order of arrival.
  auto collect = [&] {
    Library::Pump([] { return false; }, 5);
    while (!peer.Receive(0).empty()) sent.push_back({tu.elapsed, 1});
    for (int n = second.Drain(); n > 0; --n) sent.push_back({tu.elapsed, 2});
  };
  // The initial transmission is collected before the clock moves and so carries time 0.
  collect();
  for (int step = 0; step < 180 && tu.timed_out_at < 0; ++step) {
    plat::fake_clock_advance(250);
    tu.elapsed += 250;
    collect();
  }
  // Moving to the other address does not restart the transaction: it still ends 32 s after the
  // first transmission.
  EXPECT_NEAR(tu.timed_out_at / 1000.0, 32.0, 0.6);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(1, sent.front().second) << "the first address of the two";
  EXPECT_TRUE(log.Has("SmDNS:blacklisted(127.0.0.1|" + std::to_string(peer.port) + ")")) << log.Text();
  // Up to the timeout every transmission reached the first address; the first one
  // after it the second.
  size_t moved = 0;
  while (moved < sent.size() && sent[moved].second == 1) ++moved;
  // When nothing reached the second address, moved equals the size, and stopping here keeps the
  // index below in range.
  ASSERT_LT(moved, sent.size()) << log.Text();
  // Retransmission intervals double from 0.5 s up to 4 s, so the one after 7.5 s is due at 11.5 s.
  // That is the first one past the 8 s timeout and lies inside this window.
  EXPECT_GT(sent[moved].first, 8000);
  EXPECT_LT(sent[moved].first, 12500);
  EXPECT_GE(moved, 5u) << "0, 0.5, 1.5, 3.5 and 7.5 s went to the first address";
  // The timeout has to be logged before the blacklisting. A missing timeout line would give npos,
  // the largest value, and fail as well.
  EXPECT_LT(log.Text().find("SIPnon-inviteTRN:timeout(age="), log.Text().find("SmDNS:blacklisted(127.0.0.1"));
}

TEST_F(Transactions, WithoutConfiguredTimeoutTheStackKeeps32Seconds) {
  ASSERT_EQ(lib.status, 0);
  ASSERT_EQ(stack->Start(), 0);
  EXPECT_NEAR(TimeoutOf("REGISTER", 4), 32.0, 0.6);
  EXPECT_FALSE(log.Has("SIPnon-inviteTRN:timeout"));
}

}  // namespace
