// The SUBSCRIBE/REGISTER dialog as the receiving side of SUBSCRIBE (the test kind
// stands in for the endpoint's subscription) and its engine hooks, on the test stack
// and the fake clock.
#include "CKSIPDialogCS.h"

#include <gtest/gtest.h>

#include "dialog_test_kinds.h"

namespace {

using namespace dialog_test;

// The Call-ID shared by the requests of Subscribe. The expiry test makes a new one for each case,
// because each case needs a dialog of its own.
const char* kCall = "sub-1@127.0.0.2";

class SubscriptionDialog : public ::testing::Test {
 protected:
  SubscriptionDialog() {
    ksip_set_trace_level(1, 3);
    // The new dialog goes into held before Accept, so a reference exists while Accept runs, and a
    // refused dialog stays held too. The contact is set before Accept so that answers built from
    // then on can carry it. A null result means that no dialog is made for the request.
    stack.factory.make_dialog = [this](CKSIPTransaction* t, CKSIPWMessage* r) -> CKSIPDialog* {
      if (r->GetMethodId() != KSIP_METHOD_SUBSCRIBE) return nullptr;
      auto* d = new TestSubscription(stack);
      held.push_back(CKXPtrCOM<CKSIPDialog>(d));
      d->SetLocalContactText("<sip:stack@127.0.0.1:5060>");
      if (d->Accept(t, r, kViaPrefix) != 0) return nullptr;
      d->SetRouteSet(r, 0);
      return d;
    };
  }
  ~SubscriptionDialog() override { ksip_set_trace_level(0, 0); }
  void TearDown() override {
    // Collects what the stack sent during the test and checks it while the stack still exists; the
    // fixture's members are destroyed after TearDown.
    BuiltMessages::Instance().AddAll(stack.AllSent());
    BuiltMessages::Instance().Check();
  }
  // The latest dialog, or null before the first one. The cast relies on held containing nothing
  // but TestSubscription objects.
  TestSubscription* Current() { return held.empty() ? nullptr : static_cast<TestSubscription*>(held.back().Get()); }
  // A SUBSCRIBE from the peer; in the dialog when to_tag is set.
  void Subscribe(int cseq, const std::string& expires, const std::string& to_tag = "") {
    std::string lines = "Event: message-summary\r\n";
    if (!expires.empty()) lines += "Expires: " + expires + "\r\n";
    // The counter gives each request a new branch. With a repeated branch the stack could take the
    // request for a retransmission of the one before.
    stack.Datagram(PeerRequest("SUBSCRIBE", "z9hG4bK-sub-" + std::to_string(++m_branch), cseq, "peer-1", to_tag, kCall,
                               lines));
  }
  std::string LastOk() {
    std::vector<std::string> ok = stack.Sent("SIP/2.0 200 ");
    return ok.empty() ? "" : ok.back();
  }

  KsipTestSink sink;
  KsipFakeTimers timers;
  DialogStack stack;
  // Declared after stack, so the dialogs are released before the stack they were built on.
  std::vector<CKXPtrCOM<CKSIPDialog>> held;
  int m_branch = 0;
};

TEST_F(SubscriptionDialog, ExpiryOfAReceivedSubscription) {
  // The peer's wish is kept up to 3600 seconds: 120 gives 120000 ms, 7200 is cut to 3600, and a
  // request without Expires gets 3600 as well.
  struct {
    const char* asked;
    int64_t expiry_ms;
    const char* answered;
  } cases[] = {{"120", 120000, "120"}, {"7200", 3600000, "3600"}, {"", 3600000, "3600"}};
  int call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    std::string call_id = "exp-" + std::to_string(++call);
    std::string lines = std::string("Event: presence\r\n") + (*c.asked ? std::string("Expires: ") + c.asked + "\r\n" : "");
    stack.Datagram(PeerRequest("SUBSCRIBE", "z9hG4bK-e" + call_id, 1, "peer-1", "", call_id, lines));
    TestSubscription* d = Current();
    ASSERT_NE(d, nullptr);
    // An entry such as 0>1/E2 reads as a move from state 0 to state 1 on event 2.
    EXPECT_EQ(d->transitions, (std::vector<std::string>{"0>1/E2/A5", "1>3/E10/A7"}));
    EXPECT_EQ(d->GetState(), CKSIPDialogCS::kEstablished);
    // The default of 3600 does not count as the peer's own value: without the header this stays
    // false.
    EXPECT_EQ(d->HasPeerExpiry(), *c.asked != '\0');
    std::string ok = LastOk();
    EXPECT_EQ(HeaderOf(ok, "Expires"), c.answered);
    std::vector<std::string> contacts = HeadersOf(ok, "Contact");
    EXPECT_NE(std::find(contacts.begin(), contacts.end(), "<sip:stack@127.0.0.1:5060>"), contacts.end());
    char line[64];
    snprintf(line, sizeof line, "ksip:DLG[%d]: Expire in %d [tid=", static_cast<int>(d->GetDialogId()),
             static_cast<int>(c.expiry_ms));
    EXPECT_NE(sink.Text().find(line), std::string::npos);
    // One millisecond before the end the dialog must still stand, and the next one must end it.
    // For 120 seconds these steps are 119999 and 120000.
    timers.Advance(c.expiry_ms - 1);
    EXPECT_EQ(d->GetState(), CKSIPDialogCS::kEstablished);
    timers.Advance(1);
    EXPECT_EQ(d->GetState(), CKSIPDialogCS::kTerminated) << "expired";
    // Event 1 is kExpired, the event fired when the subscription's time has run out.
    EXPECT_EQ(d->transitions.back(), "3>7/E1/A23");
    d->DESTROY();
  }
}

TEST_F(SubscriptionDialog, RefreshUnsubscribeAndStaleTimer) {
  Subscribe(1, "120");
  TestSubscription* d = Current();
  ASSERT_NE(d, nullptr);
  // The peer must send this tag as its To tag for later requests to reach the same dialog.
  std::string local = Text(d->GetLocalTag());
  int first_timer = d->GetExpiryTimerId();
  ASSERT_GT(first_timer, 0);
  timers.Advance(60000);
  // Comes 60 seconds into a grant of 120. The dialog goes back to state 1 and on to 3, and the
  // expiry starts again from here, so it now falls 180 seconds after the first request.
  Subscribe(2, "120", local);
  EXPECT_EQ(d->transitions.size(), 4u);
  EXPECT_EQ(d->transitions[2], "3>1/E2/A11");
  EXPECT_EQ(d->transitions[3], "1>3/E10/A7");
  int second_timer = d->GetExpiryTimerId();
  EXPECT_NE(second_timer, first_timer) << "the refresh re-armed the expiry";
  // The first timer firing late changes nothing.
  sink.ClearText();
  // OnTimer compares the fired id with the stored one. A timer replaced by a refresh no longer
  // matches, and without that check it would end a subscription that has just been renewed.
  d->OnTimer(first_timer, CKSIPDialogCS::kExpiryTimer);
  char line[96];
  snprintf(line, sizeof line, "ksip:DLG[%d]: Expiration check: %d fired, %d stored\n",
           static_cast<int>(d->GetDialogId()), first_timer, second_timer);
  EXPECT_NE(sink.Text().find(line), std::string::npos);
  EXPECT_EQ(sink.Text().find("EXPIRED"), std::string::npos);
  EXPECT_EQ(d->GetState(), CKSIPDialogCS::kEstablished);
  // This is 179999 ms after the first SUBSCRIBE, well past the first grant and 1 ms short of the
  // second. The clock then stands still until the dialog has ended, so what ends it is the Expires
  // 0.
  timers.Advance(119999);
  EXPECT_EQ(d->GetState(), CKSIPDialogCS::kEstablished) << "counted from the refresh";
  // An in-dialog request of another method is answered and keeps it established.
  stack.Datagram(PeerRequest("INFO", "z9hG4bK-info", 3, "peer-1", local, kCall));
  EXPECT_EQ(d->transitions.back(), "3>3/E10/A20");
  // Expires 0 while established ends it.
  sink.ClearText();
  Subscribe(4, "0", local);
  EXPECT_EQ(d->GetState(), CKSIPDialogCS::kTerminated);
  // The dialog reaches state 7 first, and event 10 then leaves it there. The answer still tells
  // the peer Expires 0.
  EXPECT_EQ(d->transitions[d->transitions.size() - 2], "3>7/E14/A24");
  EXPECT_EQ(d->transitions.back(), "7>7/E10/A31");
  snprintf(line, sizeof line, "ksip:DLG[%d]: TERMINATED\n", static_cast<int>(d->GetDialogId()));
  EXPECT_NE(sink.Text().find(line), std::string::npos);
  EXPECT_EQ(HeaderOf(LastOk(), "Expires"), "0");
  EXPECT_EQ(d->GetExpiryTimerId(), 0);
  // Longer than the whole grant of 120 seconds, so an expiry timer left armed would fire within it
  // and add a transition.
  timers.Advance(200000);
  EXPECT_EQ(d->transitions.back(), "7>7/E10/A31") << "no expiry after the end";
  d->DESTROY();
}

TEST_F(SubscriptionDialog, EngineHooksAndRefusals) {
  TestSubscription d(stack);
  d.AddRef();  // the test owns it on the stack: no release may delete it
  sink.ClearText();
  // State 0 has no cell for the expiry: the engine reports this by its result and the trace, and
  // the attempt is noted as "no 0/E1".
  EXPECT_EQ(d.Fire(CKSIPDialogCS::kExpired, nullptr), KSIP_FSM_NO_TRANSITION);
  EXPECT_NE(sink.Text().find("FSM ERROR - no transition from state 0 for event 1\n"), std::string::npos);
  EXPECT_EQ(d.transitions, (std::vector<std::string>{"no 0/E1"}));
  EXPECT_EQ(d.SetCell(0, 0, 1, 1), -1) << "the table is constant";
  EXPECT_EQ(d.NextState(4, 2), -1) << "states 4 and 5 have no cells";
  // Operations outside their states.
  TKSIPTransactionDescriptor none;
  // The dialog is still in state 0. The calls below must refuse with -1, although the arguments
  // they get are mostly null.
  EXPECT_EQ(d.SendRequest(KSIP_METHOD_NOTIFY, nullptr, nullptr, 0, nullptr, nullptr), -1);
  EXPECT_EQ(d.SendResponse(none, 200, nullptr, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(d.Term(nullptr), -1);
  EXPECT_EQ(d.Renew(nullptr), -1);
  EXPECT_EQ(d.AcceptRequest(nullptr, nullptr), -1);
  EXPECT_NE(sink.Text().find(":AcceptDialogRequest: ERROR - Wrong state 0"), std::string::npos);
  CKSIPWURI target = Parsed<CKSIPWURI>(stack.messages, "sip:peer@127.0.0.2:5070");
  CKSIPWEndPoint aor = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:peer@127.0.0.2>");
  // The target and addresses parse, so what stops the call is that no contact was set on this
  // dialog.
  EXPECT_EQ(d.Initiate(&target, &aor, &aor, kViaPrefix, nullptr, nullptr, 0, nullptr, 1, "127.0.0.2", 5070, nullptr), -1)
      << "no contact";
  // A transition without an operation still moves the state.
  d.SetState(CKSIPDialogCS::kRequestReceived);
  sink.ClearText();
  // The trace calls this transition unsupported because it has no operation, yet Fire returns 0
  // and the state goes from 1 to 7 on event 15.
  EXPECT_EQ(d.Fire(CKSIPDialogCS::kTimeout, nullptr), 0);
  EXPECT_EQ(d.GetState(), CKSIPDialogCS::kTerminated);
  EXPECT_NE(sink.Text().find("ERROR - Unsupported Transition"), std::string::npos);
  EXPECT_NE(sink.Text().find("]:[CS;R:"), std::string::npos);
  EXPECT_NE(sink.Text().find(": 1 >> 7 [E:15,T:10]"), std::string::npos);
  EXPECT_EQ(d.Fire(CKSIPDialogCS::kDestroy, nullptr), 0);
  EXPECT_EQ(d.GetState(), CKSIPDialogCS::kDestroyed);
  // The count left is the AddRef made at the start, so passing through the destroyed state did not
  // use up the test's own reference.
  EXPECT_EQ(d.GetRefCount(), 1);
}

TEST_F(SubscriptionDialog, InitiatingSideSendsAndRenews) {
  auto* d = new TestSubscription(stack);
  held.push_back(CKXPtrCOM<CKSIPDialog>(d));
  d->SetOwnExpiry(600);
  CKSIPWURI target = Parsed<CKSIPWURI>(stack.messages, "sip:mailbox@127.0.0.2:5070");
  CKSIPWEndPoint local = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:alice@127.0.0.1>");
  CKSIPWEndPoint remote = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:mailbox@127.0.0.2>");
  CKSIPWEndPoint contact = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:alice@127.0.0.1:5060>");
  // Initiate was refused without a contact in the test above, so one is set here before the call.
  ASSERT_EQ(d->SetRemoteContactEndPoint(contact), 0);
  d->SetLocalContactText("");
  CKHdrSet extra(stack.messages.BufferManager());
  extra.AddHeaderByName("Event", "message-summary", true);
  const char* body = "hello";
  // The length 5 covers "hello" without its closing zero. The extra header and the body are looked
  // for again in the renewal below.
  ASSERT_EQ(d->Initiate(&target, &local, &remote, kViaPrefix, "text/plain", body, 5, &extra, 1, "127.0.0.2", 5070,
                        nullptr),
            0);
  std::vector<std::string> subs = stack.Sent("SUBSCRIBE ");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(HeaderOf(subs[0], "Expires"), "600");
  EXPECT_EQ(HeaderOf(subs[0], "Event"), "message-summary");
  EXPECT_EQ(d->GetState(), CKSIPDialogCS::kRequestSent);
  stack.Datagram(ResponseTo(subs[0], 180, "n-1"));
  EXPECT_EQ(Text(d->GetRemoteTag()), "n-1") << "a provisional response gives the tag";
  // The peer grants less than the 600 seconds asked for, and its 100 becomes the value the renewal
  // is counted from.
  stack.Datagram(ResponseTo(subs[0], 200, "n-1", "Expires: 100\r\n"));
  EXPECT_EQ(d->GetState(), CKSIPDialogCS::kEstablished);
  EXPECT_EQ(d->GetPeerExpiry(), 100u);
  // Half of 100 seconds is 50000 ms, at which the second SUBSCRIBE goes out without a call from
  // the test.
  timers.Advance(50000);
  subs = stack.Sent("SUBSCRIBE ");
  ASSERT_EQ(subs.size(), 2u) << "renewed at half the granted expiry";
  EXPECT_EQ(HeaderOf(subs[1], "Event"), "message-summary") << "the caller's headers come again";
  EXPECT_EQ(HeaderOf(subs[1], "Content-Type"), "text/plain");
  EXPECT_NE(subs[1].find("\r\n\r\nhello"), std::string::npos) << "and the body";
  stack.Datagram(ResponseTo(subs[1], 200, "n-1", "Expires: 100\r\n"));
  // An in-dialog request while established, then the end.
  ASSERT_EQ(d->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(d->transitions.back(), "3>3/E9/A13");
  EXPECT_EQ(HeaderOf(stack.Sent("INFO ").back(), "Expires"), "") << "request headers go only with the initiating method";
  // Ending the subscription is another SUBSCRIBE, with Expires 0. The dialog waits in state 6 for
  // the answer.
  ASSERT_EQ(d->Term(nullptr), 0);
  subs = stack.Sent("SUBSCRIBE ");
  EXPECT_EQ(HeaderOf(subs.back(), "Expires"), "0");
  // Even an error answer to the final SUBSCRIBE completes the end: 481 takes the dialog from state
  // 6 to 7.
  stack.Datagram(ResponseTo(subs.back(), 481, "n-1"));
  EXPECT_EQ(d->transitions.back(), "6>7/E4/A26");
}

}  // namespace
