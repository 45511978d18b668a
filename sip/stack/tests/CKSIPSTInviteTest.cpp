/*
 * Runs the server INVITE transaction on fake timers, from the delivered INVITE through the TU's
 * answers to the ACK or the timeout. Start delivers the request, Answer plays the TU and Ack
 * delivers the client's ACK; flags given at creation change how 100, reliable provisional and 2xx
 * responses are handled. Each test compares the times at which a status was sent with the letters
 * of the TU events, where Q is the request, A the ACK, T the timeout and D the end.
 */
#include "transaction/CKSIPSTInvite.h"

#include <gtest/gtest.h>

#include "ksip_st_fixture.h"

namespace {

using namespace ksip_st_test;

class STInvite : public StBase {
 protected:
  CKSIPSTInvite* Start(int type = 1, unsigned flags = 0) {
    CKSIPSTInvite* t = Make<CKSIPSTInvite>(flags);
    EXPECT_EQ(Deliver(t, StRequest("INVITE"), type), 0);
    return t;
  }
  // The ACK carries the same branch as the INVITE, as SIP requires for the ACK of a non-2xx
  // answer. The type should be the one given to Start.
  int Ack(CKSIPSTInvite* t, int type = 1) {
    return Deliver(t, StRequest("ACK", "", std::string("client.example:5070;branch=") + kStBranch, "tt3"), type);
  }
};

TEST_F(STInvite, EarlyAnswerMeansNoTrying) {
  CKSIPSTInvite* t = Start();
  timers.Advance(150);
  Answer(t, 180);
  // The answer at 150 ms cancels the pending automatic 100, and id 0 means that no such timer is
  // set. Advancing well past 200 ms confirms it.
  EXPECT_EQ(t->GetAutoTryingTimerId(), 0);
  timers.Advance(1000);
  EXPECT_TRUE(SentAt(100).empty());
  EXPECT_EQ(SentAt(180), (std::vector<int64_t>{150}));
}

TEST_F(STInvite, SilentTuGetsTryingAfter200Ms) {
  CKSIPSTInvite* t = Start();
  timers.Advance(199);
  EXPECT_TRUE(manager.transport.sent.empty());
  timers.Advance(1);
  EXPECT_EQ(SentAt(100), (std::vector<int64_t>{200}));
  EXPECT_EQ(t->GetResponseStatus(), 100);
  timers.Advance(800);
  // At 1000 ms the client repeats its INVITE. The last response, the 100, is sent again and the TU
  // gets no second request event.
  Deliver(t, StRequest("INVITE"));
  EXPECT_EQ(SentAt(100), (std::vector<int64_t>{200, 1000}));
  EXPECT_EQ(Events(), "Q");
}

TEST_F(STInvite, RetransmissionBeforeAnyResponse) {
  struct {
    unsigned flags;
    size_t sent;
    // Without flags the repeated INVITE at 50 ms brings a 100 at once, and the timer at 200 ms
    // still sends the second. The flag suppresses both.
    size_t later;  // after the automatic-100 timer's time
    const char* trace;
  } cases[] = {
      {0, 1, 2, "]: << INVITE <<\n"},
      {KSIP_TRN_FLAG_NO_TRYING, 0, 0, "]: >> 0 >> no auto trying\n"},
  };
  for (const auto& c : cases) {
    manager.transport.sent.clear();
    sink.ClearText();
    CKSIPSTInvite* t = Start(1, c.flags);
    timers.Advance(50);
    Deliver(t, StRequest("INVITE"));
    EXPECT_EQ(SentAt(100).size(), c.sent) << c.flags;
    EXPECT_NE(sink.Text().find(c.trace), std::string::npos) << c.flags;
    timers.Advance(500);
    EXPECT_EQ(SentAt(100).size(), c.later) << c.flags;
    manager.ReleaseAll();
  }
  // The sink was last cleared at the start of the second case, so this line belongs to the case
  // with the flag.
  EXPECT_NE(sink.Text().find("]: << INVITE << no auto trying\n"), std::string::npos);
}

TEST_F(STInvite, UdpNonSuccessRetransmitsUntilAck) {
  CKSIPSTInvite* t = Start();
  Answer(t, 486);
  EXPECT_EQ(t->GetState(), 2);
  // The sends at 0, 500 and 1500 have happened and the next is due at 3500, so the ACK at 2000
  // shows that it stops them.
  timers.Advance(2000);
  EXPECT_EQ(Ack(t), 0);
  EXPECT_EQ(t->GetState(), 3);
  EXPECT_TRUE(t->GetFlags() & KSIP_TRN_FLAG_ACK_RECEIVED);
  EXPECT_NE(t->GetAck(), nullptr);
  EXPECT_EQ(Events(), "Q A");
  timers.Advance(4999);
  EXPECT_EQ(Events(), "Q A");
  timers.Advance(1);
  EXPECT_EQ(Events(), "Q A D");
  // The transaction stays for 5000 ms after the ACK to absorb further copies: 2000 + 5000 = 7000.
  EXPECT_EQ(EventAt(CKSIPTransactionUser::DESTROY), 7000);
  EXPECT_EQ(SentAt(486), (std::vector<int64_t>{0, 500, 1500}));
}

TEST_F(STInvite, UdpNonSuccessWithoutAckTimesOut) {
  CKSIPSTInvite* t = Start();
  Answer(t, 486);
  timers.Advance(31999);
  EXPECT_EQ(Events(), "Q");
  timers.Advance(1);
  EXPECT_EQ(Events(), "Q T D");
  EXPECT_EQ(EventAt(CKSIPTransactionUser::TIMEOUT), 32000);
  // The gaps double up to 4000 ms and then stay there. The next send would be at 35500, but the
  // wait for the ACK ends at 32000.
  EXPECT_EQ(SentAt(486), (std::vector<int64_t>{0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}));
}

TEST_F(STInvite, TcpNonSuccessAndAckEndInOneCall) {
  CKSIPSTInvite* t = Start(2);
  Answer(t, 486);
  timers.Advance(10000);
  EXPECT_EQ(SentAt(486), (std::vector<int64_t>{0}));
  EXPECT_EQ(Ack(t, 2), 0);
  // The clock does not move between ACK and end: a reliable transport delivers no late copies to
  // wait for.
  EXPECT_EQ(Events(), "Q A D");
  EXPECT_EQ(timers.Live(), 0u);
}

TEST_F(STInvite, SuccessIsResentOnlyWhenAsked) {
  struct {
    unsigned flags;
    std::vector<int64_t> sent;
  } cases[] = {
      {0, {0}},
      {KSIP_TRN_FLAG_RETRANSMIT_2XX, {0, 500, 1500, 3500}},
  };
  // The ACK comes at 4000. With the flag the next copy would be due at 7500, which the later
  // advance of 10000 passes, so the list also proves that the ACK stopped the resends.
  for (const auto& c : cases) {
    tu.events.clear();
    manager.transport.sent.clear();
    int64_t start = timers.Now();
    CKSIPSTInvite* t = Start(1, c.flags);
    Answer(t, 200);
    EXPECT_EQ(t->GetState(), 2);
    timers.Advance(4000);
    EXPECT_EQ(Ack(t), 0);
    timers.Advance(10000);
    EXPECT_EQ(SentAt(200, start), c.sent) << c.flags;
    EXPECT_EQ(Events(), "Q A D") << c.flags;
  }
}

TEST_F(STInvite, ReliableTransportsRunTimerGFor2xxOnlyWhenKept) {
  CKSIPSTInvite* t = Start(2, KSIP_TRN_FLAG_KEEP_AFTER_2XX_ACK | KSIP_TRN_FLAG_RETRANSMIT_2XX);
  Answer(t, 200);
  timers.Advance(600);
  // Even on a reliable type the 200 is repeated after 500 ms when both flags are set.
  EXPECT_EQ(SentAt(200), (std::vector<int64_t>{0, 500}));
  EXPECT_EQ(Ack(t, 2), 0);
  EXPECT_EQ(Events(), "Q A D");
}

TEST_F(STInvite, ReliableProvisionalUntilPrack) {
  CKSIPSTInvite* t = Start(1, KSIP_TRN_FLAG_100REL);
  // The sequence number is set before the answer, because the PRACK is later compared with the
  // number in flight.
  t->SetLastRSeq(1);
  Answer(t, 183);
  EXPECT_TRUE(t->GetFlags() & KSIP_TRN_FLAG_PRACK_PENDING);
  timers.Advance(4000);
  int prack = 42;
  // Number 2 does not match the pending 1. The call still returns 0, so only the flag tells that
  // the response is unacknowledged.
  EXPECT_EQ(t->AcknowledgeReliableProvisional(2, 0, &prack), 0);  // not the one in flight
  EXPECT_TRUE(t->GetFlags() & KSIP_TRN_FLAG_PRACK_PENDING);
  timers.Advance(4000);
  // The clock is at 8000. The next copy would come at 11500, so the unchanged count after 20000
  // more shows that the matching PRACK ended the resends.
  EXPECT_EQ(SentAt(183), (std::vector<int64_t>{0, 500, 1500, 3500, 7500}));
  sink.ClearText();
  EXPECT_EQ(t->AcknowledgeReliableProvisional(1, 0, &prack), 0);
  std::string want = "ksip:TRN[" + std::to_string(t->GetId()) + "]: RPR(RSeq=1) Acknowledged by PRACK, TRN[42]\n";
  EXPECT_NE(sink.Text().find(want), std::string::npos);
  EXPECT_FALSE(t->GetFlags() & KSIP_TRN_FLAG_PRACK_PENDING);
  timers.Advance(20000);
  EXPECT_EQ(SentAt(183).size(), 5u);
}

TEST_F(STInvite, ProvisionalsAreNotReliableWithoutTheFlag) {
  CKSIPSTInvite* t = Start();
  t->SetLastRSeq(1);
  Answer(t, 183);
  Answer(t, 100);
  timers.Advance(5000);
  EXPECT_EQ(SentAt(183), (std::vector<int64_t>{0}));
  EXPECT_EQ(t->GetReliableProvisionalTimerId(), 0);
}

TEST_F(STInvite, FinalInCompletedIsIgnored) {
  CKSIPSTInvite* t = Start(2);
  Answer(t, 486);
  // The return value is 0 although the 200 is dropped; the stored status and the single send show
  // that the 486 stands.
  EXPECT_EQ(Answer(t, 200), 0);
  EXPECT_EQ(t->GetResponseStatus(), 486);
  EXPECT_EQ(manager.transport.sent.size(), 1u);
}

TEST_F(STInvite, NonSuccessBeforeTheInviteEventGoesToCompleted) {
  auto* t = Make<CKSIPSTInvite>();
  ASSERT_EQ(t->GetState(), 0);
  CKSIPServerTransaction* base = t;
  // The request is stored without the INVITE event, as the error path does.
  manager.transport.m_type = 1;
  CKXPtrCOM<CKSIPWMessage> m = manager.Parse(StRequest("INVITE"));
  // The qualified call bypasses virtual dispatch: the base class stores the request, but the
  // INVITE handling of the derived class does not run and the state stays 0.
  ASSERT_EQ(base->CKSIPServerTransaction::HandleMessage(m, &manager.transport), 0);
  Answer(t, 603);
  EXPECT_EQ(t->GetState(), 2);
  EXPECT_EQ(SentAt(603).size(), 1u);
}

TEST_F(STInvite, OtherMethodsAreNotEvents) {
  CKSIPSTInvite* t = Start();
  sink.ClearText();
  // A method that is neither INVITE nor ACK is logged and dropped without an error, and the state
  // is kept.
  EXPECT_EQ(Deliver(t, StRequest("BYE")), 0);
  EXPECT_NE(sink.Text().find("]: Unexpected SIP request, method = 2\n"), std::string::npos);
  EXPECT_EQ(t->GetState(), 1);
}

}  // namespace
