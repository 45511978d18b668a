/*
 * Runs the client non-INVITE transaction on fake timers and checks it by its traces. Start
 * registers a transaction with the fixture's manager and sends a request; the tests then move the
 * clock or route replies through that manager. Results are read from the letters in the TU trace,
 * the send times kept by the fake transport and the text in the log sink. The clock and these
 * records persist within a test, so loops clear them or subtract a start time.
 */
#include "transaction/CKSIPCTNonInvite.h"

#include <gtest/gtest.h>

#include "message/ksip_method.h"
#include "ksip_trn_fixture.h"

namespace {

using namespace ksip_trn_test;

class CTNonInvite : public Base {
 protected:
  // The TU is set and the transaction registered before SendRequest, so events and routed replies
  // already have a destination when the first send happens. The returned pointer must not be used
  // once the trace shows D.
  CKSIPCTNonInvite* Start(int type, const std::string& method = "OPTIONS") {
    auto* t = new CKSIPCTNonInvite;
    t->SetTU(&tu);
    manager.Register(t);
    request = Message(Request(method));
    EXPECT_EQ(t->SendRequest(request.Get(), type, "192.0.2.9", 5060), 0);
    return t;
  }
  std::vector<int64_t> Sends() const { return manager.transport.TimesOf("OPTIONS "); }
  CKXPtrCOM<CKSIPWMessage> request;
};

TEST_F(CTNonInvite, RetransmitsOnUdpOnlyUntilTimerF) {
  struct {
    int type;
    // Type 1 is unreliable: the gaps double from 500 to 4000 ms and then stay there. The send at
    // 31500 is the last because the next would fall at 35500, after the 32000 ms limit. Types 2
    // and 3 send once.
    std::vector<int64_t> sends;
  } cases[] = {
      {1, {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}},
      {2, {0}},
      {3, {0}},
  };
  for (const auto& c : cases) {
    manager.transport.sent.clear();
    tu.events.clear();
    // The fake clock runs on from case to case, so send and event times are compared relative to
    // this start.
    int64_t start = timers.Now();
    Start(c.type);
    // Stopping at 31999 and then adding 1 pins the timeout to exactly 32000 ms.
    timers.Advance(31999);
    EXPECT_EQ(tu.Trace(), "") << c.type;
    timers.Advance(1);
    std::vector<int64_t> at;
    for (int64_t t : Sends()) at.push_back(t - start);
    EXPECT_EQ(at, c.sends) << c.type;
    ASSERT_EQ(tu.Trace(), "T D") << c.type;
    EXPECT_EQ(tu.events[0].at - start, 32000);
    EXPECT_EQ(timers.Live(), 0u);
    EXPECT_TRUE(manager.registered.empty());
  }
}

TEST_F(CTNonInvite, ProvisionalThenFinal) {
  CKSIPCTNonInvite* t = Start(1);
  timers.Advance(100);
  EXPECT_EQ(manager.Route(Reply(100, "OPTIONS")), 0);
  EXPECT_EQ(t->GetState(), 2);
  timers.Advance(100);
  manager.Route(Reply(180, "OPTIONS"));  // a second 1xx: still Proceeding
  EXPECT_EQ(t->GetState(), 2);
  EXPECT_EQ(t->GetLastProvisional()->GetStatusCode(), 180);
  // The two earlier steps of 100 ms are subtracted, so the clock stands at 9000. The timer armed
  // before the 100 still fires at 500; the later sends are 4000 apart, and the next would be at
  // 12500.
  timers.Advance(9000 - 200);
  // Timer E fired once more at 500, then every 4000 ms in Proceeding.
  EXPECT_EQ(Sends(), (std::vector<int64_t>{0, 500, 4500, 8500}));
  EXPECT_EQ(t->Fire(0), -4);  // no cell: dropped with a trace, state kept
  EXPECT_NE(sink.Text().find(": NO FSM TRANSITION S:2,E:0; IGNORED\n"), std::string::npos);
  EXPECT_EQ(t->GetState(), 2);
  EXPECT_EQ(manager.Route(Reply(200, "OPTIONS")), 0);
  // The clock has not moved since the 200 was routed, so the transaction ends inside Route even on
  // the unreliable type.
  EXPECT_EQ(tu.Trace(), "R100 R180 R200 D");
  EXPECT_EQ(manager.released, 1);
  EXPECT_EQ(timers.Live(), 0u);
  // The transaction is gone: a late answer finds nothing.
  EXPECT_EQ(manager.Route(Reply(200, "OPTIONS")), -1);
}

TEST_F(CTNonInvite, ResponseOfAnotherMethodDoesNotMatch) {
  Start(2);
  // The reply differs from the one that matches in other tests only by its method, and -1 reports
  // that no transaction took it.
  EXPECT_EQ(manager.Route(Reply(200, "INFO")), -1);
  EXPECT_EQ(tu.Trace(), "");
}

TEST_F(CTNonInvite, SetTimerF) {
  CKSIPCTNonInvite* t = Start(2);
  int id = t->GetTimerFId();
  for (int bad : {0, -5}) {
    sink.ClearText();
    t->SetTimerF(bad);
    EXPECT_NE(sink.Text().find("ksip:TRN[1]:SetTimerF:Wrong timeout value " + std::to_string(bad) + " - IGNORED\n"),
              std::string::npos);
    // A rejected value leaves the running timer in place, which the unchanged id shows.
    EXPECT_EQ(t->GetTimerFId(), id);
  }
  timers.Advance(1000);
  // The new time counts from this call, not from the start: set at 1000 with 5000, the timeout
  // falls at 6000.
  t->SetTimerF(5000);
  EXPECT_NE(t->GetTimerFId(), id);
  EXPECT_EQ(timers.Live(), 1u);  // the old Timer F is gone
  timers.Advance(4999);
  EXPECT_EQ(tu.Trace(), "");
  timers.Advance(1);
  EXPECT_EQ(tu.Trace(), "T D");
}

TEST_F(CTNonInvite, CountsTimersAndMessages) {
  // The counters are read through global functions and may already hold values from earlier tests,
  // so only the differences between two snapshots are checked.
  uint64_t timers_before[KSIP_STATS_TIMER_KINDS];
  TKSIPStatsMessage before[KSIP_STATS_METHOD_RECORDS];
  ksip_stats_get_timers(timers_before);
  ksip_stats_get_methods(before);
  Start(1);
  timers.Advance(32000);
  uint64_t timers_after[KSIP_STATS_TIMER_KINDS];
  TKSIPStatsMessage after[KSIP_STATS_METHOD_RECORDS];
  ksip_stats_get_timers(timers_after);
  ksip_stats_get_methods(after);
  EXPECT_STREQ(ksip_stats_timer_name(3), "Client non invite transaction timer E");
  // Eleven sends are the first one plus ten firings of timer E. The request counts once as
  // generated but eleven times as sent.
  EXPECT_EQ(timers_after[3] - timers_before[3], 10u);
  EXPECT_EQ(timers_after[4] - timers_before[4], 1u);
  const int m = KSIP_METHOD_OPTIONS;
  EXPECT_EQ(after[m].count[KSIP_STATS_GENERATED] - before[m].count[KSIP_STATS_GENERATED], 1u);
  EXPECT_EQ(after[m].count[KSIP_STATS_SENT] - before[m].count[KSIP_STATS_SENT], 11u);
}

TEST_F(CTNonInvite, TracesTheMachine) {
  Start(2);
  manager.Route(Reply(200, "OPTIONS"));
  const std::string& text = sink.Text();
  // Each line shows the old state, the new state and the event. With a reliable type, one 200
  // takes the machine through 3 and 4 to 5 within a single Route call.
  for (const char* line : {"ksip:TRN[1]: << 200 <<\n", ": 0 >> 1 [E:0,T:0]\n", ": 1 >> 3 [E:3,T:3]\n",
                           ": 3 >> 4 [E:5,T:6]\n", ": 4 >> 5 [E:7,T:7]\n", "ksip:TRN[1]:[CTNI;R:"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace
