/*
 * Runs the server non-INVITE transaction from the delivered request through the TU's answer to its
 * end. Start delivers an OPTIONS and Answer plays the TU; a further Deliver stands for a client
 * that repeats its request. On the unreliable type the final response is kept for repeats until a
 * timer ends the transaction, while on reliable types the end comes within the answering call.
 */
#include "transaction/CKSIPSTNonInvite.h"

#include <gtest/gtest.h>

#include "ksip_st_fixture.h"

namespace {

using namespace ksip_st_test;

class STNonInvite : public StBase {
 protected:
  CKSIPSTNonInvite* Start(int type = 1) {
    CKSIPSTNonInvite* t = Make<CKSIPSTNonInvite>();
    EXPECT_EQ(Deliver(t, StRequest("OPTIONS"), type), 0);
    return t;
  }
};

TEST_F(STNonInvite, UdpFinalIsResentAndKeptForTimerJ) {
  CKSIPSTNonInvite* t = Start();
  EXPECT_EQ(Events(), "Q");
  EXPECT_EQ(t->GetState(), 1);
  timers.Advance(100);
  Answer(t, 200);
  EXPECT_EQ(t->GetState(), 3);
  timers.Advance(10000);
  Deliver(t, StRequest("OPTIONS"));
  EXPECT_EQ(SentAt(200), (std::vector<int64_t>{100, 10100}));
  // The repeat 10000 ms after the answer does not restart the timer. It counts from the answer at
  // 100, so the end falls at 32100.
  timers.Advance(31999 - 10000);
  EXPECT_EQ(Events(), "Q");
  timers.Advance(1);
  EXPECT_EQ(Events(), "Q D");
  EXPECT_EQ(EventAt(CKSIPTransactionUser::DESTROY), 32100);
  EXPECT_EQ(manager.released, 1);
}

TEST_F(STNonInvite, RetransmissionBeforeTheAnswerIsDropped) {
  CKSIPSTNonInvite* t = Start();
  sink.ClearText();
  // No response exists yet that could be sent again, so the repeat gets -4 and the TU is not told
  // a second time.
  EXPECT_EQ(Deliver(t, StRequest("OPTIONS")), -4);
  EXPECT_TRUE(manager.transport.sent.empty());
  EXPECT_EQ(Events(), "Q");
  EXPECT_NE(sink.Text().find("NO FSM TRANSITION S:1,E:0; IGNORED"), std::string::npos);
}

TEST_F(STNonInvite, ProvisionalIsResentOnRetransmission) {
  CKSIPSTNonInvite* t = Start();
  Answer(t, 180);
  EXPECT_EQ(t->GetState(), 2);
  timers.Advance(700);
  Deliver(t, StRequest("OPTIONS"));
  EXPECT_EQ(SentAt(180), (std::vector<int64_t>{0, 700}));
  Answer(t, 200);
  EXPECT_EQ(SentAt(200).size(), 1u);
}

TEST_F(STNonInvite, SecondFinalInCompletedIsIgnored) {
  CKSIPSTNonInvite* t = Start();
  Answer(t, 404);
  // The second final is dropped with a return value of 0; the client must not see two different
  // results for one request.
  EXPECT_EQ(Answer(t, 500), 0);
  EXPECT_EQ(t->GetResponseStatus(), 404);
  EXPECT_EQ(manager.transport.sent.size(), 1u);
}

TEST_F(STNonInvite, ReliableFinalEndsWithinRespond) {
  for (int type : {2, 3}) {
    tu.events.clear();
    CKSIPSTNonInvite* t = Start(type);
    // The transaction ends inside Answer, so this extra reference keeps it readable for the state
    // check. The Release below returning 0 shows that it was the last one.
    t->AddRef();
    sink.ClearText();
    Answer(t, 200);
    EXPECT_EQ(Events(), "Q D") << type;
    EXPECT_EQ(t->GetState(), 5);
    EXPECT_EQ(SentAt(200).size(), 1u);
    // Completed, Terminated, Destroyed in one call.
    for (const char* step : {": 1 >> 3 [E:1,T:2]", ": 3 >> 4 [E:3,T:5]", ": 4 >> 5 [E:5,T:6]"})
      EXPECT_NE(sink.Text().find(step), std::string::npos) << step;
    EXPECT_EQ(t->Release(), 0);
    manager.transport.sent.clear();
  }
  EXPECT_EQ(timers.Live(), 0u);
}

TEST_F(STNonInvite, FinalWithoutTransportEndsAtOnce) {
  CKSIPSTNonInvite* t = Start();
  t->ClearTransport();
  // The current transport is cleared and a new one is refused, so the 200 cannot be sent. The
  // transaction must still end and not wait for a connection.
  manager.refuse_type = 1;
  Answer(t, 200);
  EXPECT_EQ(Events(), "Q D");
  EXPECT_NE(sink.Text().find(":TRANSMIT:NO TRANSPORT;EXIT\n"), std::string::npos);
}

}  // namespace
