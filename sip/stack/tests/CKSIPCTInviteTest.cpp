/*
 * Runs INVITE client transactions against a recording transport and a clock moved by hand, and
 * checks what is sent, what the transaction user hears and when the transaction ends. Start()
 * sends the request, manager.Route() feeds in responses, and timers.Advance() lets time pass. The
 * user's events are compared as a short string: R with a status code is a response, T a timeout
 * and D the end of the transaction. Transport type 1 is UDP and type 2 is TCP, which decides
 * whether requests are repeated and whether the transaction lingers after a final response.
 */
#include "transaction/CKSIPCTInvite.h"

#include <gtest/gtest.h>

#include "message/ksip_method.h"
#include "ksip_trn_fixture.h"

namespace {

using namespace ksip_trn_test;

class CTInvite : public Base {
 protected:
  // Flags and user are set before SendRequest, and the transaction is registered with the manager
  // first. The tests do not delete the returned object themselves: it ends on its own or through
  // the manager.
  CKSIPCTInvite* Start(int type, unsigned flags = 0) {
    auto* t = new CKSIPCTInvite;
    t->SetTU(&tu);
    t->SetFlags(flags);
    manager.Register(t);
    request = Message(Request("INVITE"));
    EXPECT_EQ(t->SendRequest(request.Get(), type, "192.0.2.9", 5060), 0);
    return t;
  }
  std::vector<int64_t> Times(const char* start) const { return manager.transport.TimesOf(start); }
  std::vector<std::string> Acks() const {
    std::vector<std::string> out;
    for (const auto& s : manager.transport.sent)
      if (s.text.compare(0, 4, "ACK ") == 0) out.push_back(s.text);
    return out;
  }
  // The TU's ACK of a 2xx, as it would build it.
  std::string TuAck() const {
    // The ACK of a 2xx is a transaction of its own and so has its own branch, but it repeats the
    // CSeq number 11 of the INVITE.
    return "ACK sip:bob@192.0.2.9 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-ack-2\r\n"
           "From: <sip:alice@192.0.2.1>;tag=ft1\r\nTo: <sip:bob@192.0.2.9>;tag=tt9\r\n"
           "Call-ID: call-1@192.0.2.1\r\nCSeq: 11 ACK\r\nContent-Length: 0\r\n\r\n";
  }
  CKXPtrCOM<CKSIPWMessage> request;
};

TEST_F(CTInvite, NoAnswerEndsByTimerB) {
  struct {
    int type;
    unsigned flags;
    // Over UDP the wait starts at 500 ms and doubles after each sending: 500, 500 + 1000 = 1500,
    // then 3500 and so on. After 31500 the next would fall at 63500, past the end at 32000.
    std::vector<int64_t> sends;
  } cases[] = {
      {1, 0, {0, 500, 1500, 3500, 7500, 15500, 31500}},
      {1, KSIP_TRN_FLAG_NO_RETRANSMIT, {0}},
      {2, 0, {0}},
  };
  for (const auto& c : cases) {
    manager.transport.sent.clear();
    tu.events.clear();
    Start(c.type, c.flags);
    // Timer B runs 64 * 500 = 32000 ms; one millisecond before that the user has heard nothing.
    timers.Advance(31999);
    EXPECT_EQ(tu.Trace(), "");
    timers.Advance(1);
    EXPECT_EQ(Times("INVITE "), c.sends) << c.type;
    EXPECT_EQ(tu.Trace(), "T D") << c.type;
    EXPECT_EQ(timers.Live(), 0u);
    timers.Advance(-timers.Now());  // the next case starts at 0 again
  }
}

TEST_F(CTInvite, NonSuccessOverUdpAcksEveryRetransmission) {
  // The counters run on from earlier transactions, so the test compares differences rather than
  // values.
  uint64_t timers_before[KSIP_STATS_TIMER_KINDS];
  ksip_stats_get_timers(timers_before);
  CKSIPCTInvite* t = Start(1);
  timers.Advance(100);
  manager.Route(Reply(180, "INVITE"));
  timers.Advance(100);
  size_t before = manager.transport.sent.size();
  manager.Route(Reply(486, "INVITE"));
  EXPECT_EQ(tu.Trace(), "R180 R486");
  ASSERT_EQ(manager.transport.sent.size(), before + 1);  // the ACK went out before the TU heard
  ASSERT_EQ(Acks().size(), 1u);
  EXPECT_EQ(std::string(t->GetAckText(), static_cast<size_t>(t->GetAckLength())), Acks()[0]);
  EXPECT_NE(Acks()[0].find("CSeq: 11 ACK\r\n"), std::string::npos);
  // The To tag comes from the response, since the INVITE had none to give.
  EXPECT_NE(Acks()[0].find("tag=tt9"), std::string::npos);
  // Each repeated 486 is answered with the stored ACK and kept from the user, which gives 1 + 3 =
  // 4 identical ACKs.
  for (int i = 0; i < 3; ++i) {
    timers.Advance(1000);
    manager.Route(Reply(486, "INVITE"));
  }
  manager.Route(Reply(180, "INVITE"));  // after the final response: dropped, nothing stored
  EXPECT_EQ(t->GetLastResponse()->GetStatusCode(), 486);
  EXPECT_EQ(t->GetLastProvisional()->GetStatusCode(), 180);
  auto acks = Acks();
  ASSERT_EQ(acks.size(), 4u);
  for (const auto& a : acks) EXPECT_EQ(a, acks[0]);
  EXPECT_EQ(tu.Trace(), "R180 R486");
  // Timer D runs from the first 486 and the repeats do not restart it. The loop has used 3000 of
  // its 32000 ms, so this stops one millisecond short.
  timers.Advance(32000 - 3000 - 1);
  EXPECT_EQ(tu.Trace(), "R180 R486");
  timers.Advance(1);
  EXPECT_EQ(tu.Trace(), "R180 R486 D");
  uint64_t timers_after[KSIP_STATS_TIMER_KINDS];
  ksip_stats_get_timers(timers_after);
  EXPECT_EQ(timers_after[2] - timers_before[2], 1u);  // Timer D
  EXPECT_EQ(timers_after[0] - timers_before[0], 1u);  // Timer A: once, a NOOP after the 180
}

TEST_F(CTInvite, NonSuccessOverTcpEndsAtOnce) {
  Start(2);
  int destroyed_during = -1;
  // Counting the ACKs at the moment of DESTROY shows that the ACK went out before the transaction
  // ended, inside the same Route() call.
  tu.hook = [&](int event, CKSIPTransaction*) {
    if (event == CKSIPTransactionUser::DESTROY) destroyed_during = static_cast<int>(Acks().size());
  };
  manager.Route(Reply(486, "INVITE"));
  EXPECT_EQ(tu.Trace(), "R486 D");
  EXPECT_EQ(destroyed_during, 1);
  EXPECT_EQ(timers.Live(), 0u);
}

TEST_F(CTInvite, NonSuccessOverConnectingTcpEndsWhenTheAckIsFlushed) {
  // While the transport is not connected it holds back both the INVITE and the ACK. OnConnect(0)
  // sends them in that order, and only then can the transaction end.
  manager.transport.m_connected = 0;
  Start(2);
  manager.Route(Reply(486, "INVITE"));
  EXPECT_EQ(tu.Trace(), "R486");
  manager.transport.OnConnect(0);
  EXPECT_EQ(tu.Trace(), "R486 D");
  ASSERT_EQ(manager.transport.sent.size(), 2u);
  EXPECT_EQ(manager.transport.sent[1].text.compare(0, 4, "ACK "), 0);
}

TEST_F(CTInvite, SuccessOverUdp) {
  struct {
    const char* what;
    unsigned flags;
    bool tu_acks;
    // T appears only in the rows where the user sends no ACK; an acknowledged transaction ends
    // with D alone.
    const char* events;
    size_t acks;
  } cases[] = {
      {"plain", 0, false, "R200 R200 R200 T D", 0},
      {"hide retransmissions", KSIP_TRN_FLAG_HIDE_2XX_RETRANSMISSIONS, false, "R200 T D", 0},
      {"TU acks", 0, true, "R200 R200 R200 D", 1},
      {"TU acks, resend", KSIP_TRN_FLAG_RESEND_2XX_ACK, true, "R200 R200 R200 D", 3},
  };
  for (const auto& c : cases) {
    manager.transport.sent.clear();
    tu.events.clear();
    CKSIPCTInvite* t = Start(1, c.flags);
    manager.Route(Reply(200, "INVITE"));
    if (c.tu_acks) {
      auto ack = Message(TuAck());
      EXPECT_EQ(t->SendRequest(ack.Get(), 1, "192.0.2.9", 5060), 0) << c.what;
    }
    timers.Advance(1000);
    manager.Route(Reply(200, "INVITE"));
    manager.Route(Reply(200, "INVITE"));
    // This completes 32000 ms since the first 200; the two repeats have not moved the end.
    timers.Advance(31000);
    EXPECT_EQ(tu.Trace(), c.events) << c.what;
    EXPECT_EQ(Acks().size(), c.acks) << c.what;
    EXPECT_EQ(timers.Live(), 0u) << c.what;
    timers.Advance(-timers.Now());
  }
}

TEST_F(CTInvite, SuccessOverTcpEndsWithTheTusAckUnlessKept) {
  // Over TCP the user's ACK ends the transaction at once. With the keep flag it stays, passes on a
  // further 200 and ends after 32000 ms.
  CKSIPCTInvite* t = Start(2);
  manager.Route(Reply(200, "INVITE"));
  auto ack = Message(TuAck());
  EXPECT_EQ(t->SendRequest(ack.Get(), 2, "192.0.2.9", 5060), 0);
  EXPECT_EQ(tu.Trace(), "R200 D");

  tu.events.clear();
  t = Start(2, KSIP_TRN_FLAG_KEEP_AFTER_2XX_ACK);
  manager.Route(Reply(200, "INVITE"));
  EXPECT_EQ(t->SendRequest(ack.Get(), 2, "192.0.2.9", 5060), 0);
  EXPECT_NE(sink.Text().find("ACKREL supressed, allow 200OK retransmits\n"), std::string::npos);
  manager.Route(Reply(200, "INVITE"));
  EXPECT_EQ(tu.Trace(), "R200 R200");
  timers.Advance(32000);
  EXPECT_EQ(tu.Trace(), "R200 R200 D");
}

TEST_F(CTInvite, CleanupTimerUntilTheFirstAckResend) {
  // Without an ACK the clean-up timer runs its 600000 ms.
  Start(1, KSIP_TRN_FLAG_CLEANUP_TIMER);
  manager.Route(Reply(200, "INVITE"));
  EXPECT_NE(sink.Text().find("cleanup timeout is used instead of Timer D\n"), std::string::npos);
  timers.Advance(599999);
  EXPECT_EQ(tu.Trace(), "R200");
  timers.Advance(1);
  EXPECT_EQ(tu.Trace(), "R200 T D");

  // The TU's ACK turns it into an ordinary Timer D.
  tu.events.clear();
  CKSIPCTInvite* t = Start(1, KSIP_TRN_FLAG_CLEANUP_TIMER);
  manager.Route(Reply(200, "INVITE"));
  timers.Advance(1000);
  // Earlier trace text is dropped, so the search below sees what the ACK caused.
  sink.ClearText();
  auto ack = Message(TuAck());
  ASSERT_EQ(t->SendRequest(ack.Get(), 1, "192.0.2.9", 5060), 0);
  // The expected text names transaction 2, the second one started in this test; starting another
  // before it would change the number.
  EXPECT_NE(sink.Text().find("ksip:TRN[2]: cleanup timer is reset \n"), std::string::npos);
  EXPECT_EQ(t->GetCleanupTimerId(), 0);
  // The new timer counts its 32000 ms from the ACK, so the end comes 33000 ms after the 200.
  timers.Advance(31999);
  EXPECT_EQ(tu.Trace(), "R200");
  timers.Advance(1);
  EXPECT_EQ(tu.Trace(), "R200 D");
}

TEST_F(CTInvite, ReliableProvisionalResponses) {
  const std::string rel = "Require: 100rel\r\nRSeq: 1\r\n";
  struct {
    const char* what;
    std::vector<std::string> extras;  // one 183 per entry
    const char* events;
    const char* trace;
    // The flag survives as long as the 183 has both Require: 100rel and an RSeq; if either is
    // absent, it is cleared.
    bool flag_after;
  } cases[] = {
      {"retransmission", {rel, rel}, "R183", "ksip:TRN[%d]: RPR RETR (RSeq 1 <= 1)\n", true},
      {"next", {rel, "Require: 100rel\r\nRSeq: 2\r\n"}, "R183 R183", "ksip:TRN[%d]: RPR NEXT (RSeq 2 > 1)\n", true},
      {"not required", {"Supported: 100rel\r\nRSeq: 1\r\n"}, "R183",
       "ksip:TRN[%d]: 100REL OFF (not required by UAS)\n", false},
      {"no RSeq", {"Require: 100rel\r\n"}, "R183", "ksip:TRN[%d]: 100REL OFF (missing RSeq)\n", false},
  };
  for (const auto& c : cases) {
    tu.events.clear();
    sink.ClearText();
    CKSIPCTInvite* t = Start(2, KSIP_TRN_FLAG_100REL);
    // A 183 whose RSeq is not above the last one is kept from the user: 1, 1 gives one event and
    // 1, 2 gives two.
    for (const auto& extra : c.extras) manager.Route(Reply(183, "INVITE", extra));
    EXPECT_EQ(tu.Trace(), c.events) << c.what;
    char line[128];
    // The expected trace is a format string because the transaction id differs from round to
    // round.
    snprintf(line, sizeof(line), c.trace, t->GetId());
    EXPECT_NE(sink.Text().find(line), std::string::npos) << c.what;
    EXPECT_EQ((t->GetFlags() & KSIP_TRN_FLAG_100REL) != 0, c.flag_after) << c.what;
    // No final response has arrived, so the transaction is still alive and has to be removed
    // before the next round.
    manager.ReleaseAll();
  }
}

TEST_F(CTInvite, FirstProvisionalLandsInTheResponseTimeHistogram) {
  uint64_t before[KSIP_STATS_OBJECT_KINDS];
  ksip_stats_get_objects(before);
  Start(1);
  timers.Advance(30);
  manager.Route(Reply(180, "INVITE"));
  manager.Route(Reply(183, "INVITE"));  // from Proceeding: not counted
  uint64_t after[KSIP_STATS_OBJECT_KINDS];
  ksip_stats_get_objects(after);
  uint64_t counted = 0;
  // Summing the range of buckets shows that one response was counted, without fixing which bucket
  // took it.
  for (int k = KSIP_STATS_RT_BELOW_20MS; k <= KSIP_STATS_RT_ABOVE_10S; ++k) counted += after[k] - before[k];
  EXPECT_EQ(counted, 1u);
  EXPECT_EQ(after[KSIP_STATS_RT_BELOW_20MS] - before[KSIP_STATS_RT_BELOW_20MS], 0u);  // 30 ms
}

TEST_F(CTInvite, SendRequestRefusals) {
  CKSIPCTInvite* t = Start(1);
  auto ack = Message(TuAck());
  EXPECT_EQ(t->SendRequest(ack.Get(), 1, "192.0.2.9", 5060), -1);  // no 2xx yet
  manager.Route(Reply(486, "INVITE"));
  // After a 486 the transaction has sent its own ACK, so one from the user is refused.
  EXPECT_EQ(t->SendRequest(ack.Get(), 1, "192.0.2.9", 5060), -1);
  auto bye = Message(Request("BYE"));
  EXPECT_EQ(t->SendRequest(bye.Get(), 1, "192.0.2.9", 5060), -1);
  CKSString host;
  int port = 0, type = 0;
  EXPECT_EQ(t->GetTarget(host, port, type), 0);
  EXPECT_EQ(host, CKSString("192.0.2.9"));
  EXPECT_EQ(port, 5060);
  EXPECT_EQ(type, 1);
  t->SetTimerB(0);
  EXPECT_NE(sink.Text().find("SetTimerB:Wrong timeout value 0 - IGNORED\n"), std::string::npos);
}

TEST_F(CTInvite, SetTimerBReplacesTimerB) {
  CKSIPCTInvite* t = Start(2);
  timers.Advance(1000);
  // The new 4000 ms start at this call and replace what was left of the first 32000, so the
  // timeout comes 5000 ms after the request.
  t->SetTimerB(4000);
  timers.Advance(3999);
  EXPECT_EQ(tu.Trace(), "");
  timers.Advance(1);
  EXPECT_EQ(tu.Trace(), "T D");
}

}  // namespace
