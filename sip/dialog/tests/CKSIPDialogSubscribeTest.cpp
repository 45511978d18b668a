// The SUBSCRIBE kind on the test stack and the fake clock: the subscriber's course as
// subscription events (sent, accepted, NOTIFY, refresh, unsubscribe), the methods it
// may send, the NOTIFY that comes before the answer, and the notifier side.
#include "CKSIPDialogSubscribe.h"

#include <gtest/gtest.h>

#include "dialog_test_kinds.h"

namespace {

using namespace dialog_test;

const char* kSubscriberContact = "<sip:alice@127.0.0.1:5060>";

// Plays the user of the dialog: it records the events in order and answers the peer's requests
// from inside the callback.
class TestSubscribe : public Recording<CKSIPDialogSubscribe> {
 public:
  using Recording<CKSIPDialogSubscribe>::Recording;
  // The descriptor is tested before use, as an event may come without one. The events left out,
  // such as TERMINATED, are recorded but get no answer from here.
  void OnSubscribeEvent(int event, TKSIPTransactionDescriptor* d) override {
    events.push_back(event);
    // The user answers the requests it is told of.
    if (d && (event == KSIP_SUB_EVENT_REQUEST || event == KSIP_SUB_EVENT_RECEIVED ||
              event == KSIP_SUB_EVENT_REFRESH))
      SendResponse(*d, 200, nullptr, nullptr, 0, nullptr, 0);
  }
  std::vector<int> events;
};

class SubscribeDialog : public ::testing::Test {
 protected:
  SubscribeDialog() {
    ksip_set_trace_level(1, 3);
    // The REGISTER tests do without this. Here the peer sends requests of its own, so the factory
    // is given the stack's dialogs before the first one arrives.
    stack.factory.dialogs = &stack.dialogs;
  }
  ~SubscribeDialog() override { ksip_set_trace_level(0, 0); }
  void TearDown() override {
    BuiltMessages::Instance().AddAll(stack.AllSent());
    BuiltMessages::Instance().Check();
  }

  TestSubscribe* Make() {
    auto* d = new TestSubscribe(&stack.messages, &stack.manager, &stack.dialogs);
    held.push_back(CKXPtrCOM<CKSIPDialog>(d));
    return d;
  }
  // The From tag is fixed to own-1 so that Notify can address this dialog. A null body passes no
  // content type, while an empty one passes the type with length 0.
  int Start(TestSubscribe* d, const char* body = nullptr, bool with_contact = true) {
    CKSIPWURI target = Parsed<CKSIPWURI>(stack.messages, "sip:mbox@127.0.0.2:5070");
    CKSIPWEndPoint from = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:alice@127.0.0.1>;tag=own-1");
    CKSIPWEndPoint to = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:mbox@127.0.0.2>");
    CKSIPWEndPoint contact = Parsed<CKSIPWEndPoint>(stack.messages, kSubscriberContact);
    CKHdrSet extra(stack.messages.BufferManager());
    extra.AddHeaderByName("Event", "message-summary", true);
    return d->InitiateTo(&target, &from, &to, with_contact ? &contact : nullptr, kViaPrefix, &extra, 1, "127.0.0.2",
                         5070, body ? "application/x-test" : nullptr, body, body ? static_cast<int>(strlen(body)) : 0);
  }
  std::vector<std::string> Subscribes() { return stack.Sent("SUBSCRIBE "); }
  void Answer(int status, const std::string& extra = "") {
    std::vector<std::string> all = Subscribes();
    ASSERT_FALSE(all.empty());
    // The tag is the one Notify sends from, so answer and NOTIFY come from the same notifier.
    stack.Datagram(ResponseTo(all.back(), status, "notifier-1", extra));
  }
  void Notify(const std::string& call_id, int cseq, const std::string& state) {
    // The branch is made from cseq (1 gives z9hG4bKn1), so a new number makes a new transaction; a
    // repeated one would look like a retransmission. The tags are seen from the notifier, with
    // own-1 in To.
    stack.Datagram(PeerRequest("NOTIFY", "z9hG4bKn" + std::to_string(cseq), cseq, "notifier-1", "own-1", call_id,
                               "Event: message-summary\r\nSubscription-State: " + state + "\r\n",
                               "sip:alice@127.0.0.1:5060"));
  }

  KsipTestSink sink;
  KsipFakeTimers timers;
  DialogStack stack;
  std::vector<CKXPtrCOM<CKSIPDialog>> held;
};

TEST_F(SubscribeDialog, SubscriberCourseAsEvents) {
  TestSubscribe* d = Make();
  EXPECT_TRUE(d->GetKindFlags() & KSIP_DLGSIG_SUBSCRIBE);
  // The test set no expiry, so 600 is this kind's default.
  EXPECT_EQ(d->GetOwnExpiry(), 600u);
  ASSERT_EQ(Start(d, "a\r\n"), 0);
  std::string sent = Subscribes().back();
  EXPECT_EQ(HeaderOf(sent, "Expires"), "600");
  EXPECT_EQ(HeaderOf(sent, "Contact"), kSubscriberContact);
  EXPECT_EQ(HeaderOf(sent, "Content-Type"), "application/x-test");
  EXPECT_EQ(sent.substr(sent.size() - 3), "a\r\n");
  Answer(200, "Expires: 120\r\n");
  EXPECT_EQ(d->GetState(), CKSIPDialogCS::kEstablished);
  std::string call_id = HeaderOf(sent, "Call-ID");
  Notify(call_id, 1, "active;expires=120");
  // This single 200 was sent by OnSubscribeEvent, when it was told of the NOTIFY.
  ASSERT_EQ(stack.Sent("SIP/2.0 200").size(), 1u) << "the NOTIFY is answered by the user";
  // The notifier granted 120 s, so the refresh is due after 60 s and not after half of the 600
  // asked for.
  timers.Advance(60000);
  ASSERT_EQ(Subscribes().size(), 2u) << "refreshed at half the grant";
  EXPECT_EQ(Subscribes().back().substr(Subscribes().back().size() - 3), "a\r\n") << "with the stored body";
  Answer(200, "Expires: 120\r\n");
  // No answer is fed in after this, so TERMINATED at the end of the list is raised without waiting
  // for one.
  ASSERT_EQ(d->Terminate(), 0);
  EXPECT_EQ(HeaderOf(Subscribes().back(), "Expires"), "0");
  EXPECT_EQ(d->events, (std::vector<int>{KSIP_SUB_EVENT_SENT, KSIP_SUB_EVENT_ACCEPTED, KSIP_SUB_EVENT_REQUEST,
                                         KSIP_SUB_EVENT_REFRESH_SENT, KSIP_SUB_EVENT_ACCEPTED,
                                         KSIP_SUB_EVENT_TERMINATED}));
  d->DESTROY();
}

TEST_F(SubscribeDialog, RefusalsAndMatching) {
  TestSubscribe* d = Make();
  // As with REGISTER, a refused start doesn't use the dialog up: the next Start on it succeeds.
  EXPECT_EQ(Start(d, nullptr, false), -1) << "no Contact";
  EXPECT_EQ(d->SendRequest(KSIP_METHOD_NOTIFY, nullptr, nullptr, 0, nullptr, nullptr), -1) << "not established";
  ASSERT_EQ(Start(d, ""), 0);
  EXPECT_EQ(HeaderOf(Subscribes().back(), "Content-Type"), "") << "an empty body sends none";
  EXPECT_EQ(Start(d), -1) << "only once";
  Answer(200);
  // The dialog is established by now, so these are refused for their method, unlike the NOTIFY
  // above, which came too early.
  for (int method : {KSIP_METHOD_INFO, KSIP_METHOD_BYE, KSIP_METHOD_REFER, KSIP_METHOD_INVITE})
    EXPECT_EQ(d->SendRequest(method, nullptr, nullptr, 0, nullptr, nullptr), -1) << method;
  size_t before = stack.Sent("NOTIFY ").size();
  EXPECT_EQ(d->SendNotify("presence", nullptr, nullptr, 0, nullptr), 0);
  ASSERT_EQ(stack.Sent("NOTIFY ").size(), before + 1);
  EXPECT_EQ(HeaderOf(stack.Sent("NOTIFY ").back(), "Event"), "presence");
  // Both tags and the Call-ID belong to no dialog of this test, and Match accepts the request all
  // the same. A true result is therefore no proof that the tags fit.
  CKXPtrCOM<CKSIPWMessage> other = Message(stack.messages, PeerRequest("NOTIFY", "z9hG4bKx", 1, "stranger", "nobody",
                                                                       "x@y"));
  EXPECT_TRUE(d->Match(other.Get())) << "tags do not decide";
  // Action 2 has no subscription event, which the mapping reports as -1.
  EXPECT_EQ(CKSIPDialogSubscribe::EventOfAction(2), -1);
  EXPECT_EQ(CKSIPDialogSubscribe::EventOfAction(23), KSIP_SUB_EVENT_EXPIRED);
  d->DESTROY();
}

TEST_F(SubscribeDialog, NotifierAcceptsAndEnds) {
  TestSubscribe* d = nullptr;
  // The dialog goes back to the stack only when Accept succeeds. The test on d keeps a later
  // SUBSCRIBE from making a second one.
  stack.factory.make_dialog = [&](CKSIPTransaction* t, CKSIPWMessage* r) -> CKSIPDialog* {
    if (r->GetMethodId() != KSIP_METHOD_SUBSCRIBE || d) return nullptr;
    d = Make();
    d->SetLocalContactText(kSubscriberContact);
    return d->Accept(t, r, kViaPrefix) == 0 ? d : nullptr;
  };
  stack.Datagram(PeerRequest("SUBSCRIBE", "z9hG4bKs1", 1, "sub-1", "", "sub@127.0.0.2", "Expires: 300\r\n"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->GetState(), CKSIPDialogCS::kEstablished);
  EXPECT_EQ(Text(ksip_dialog_value_text(d->GetRemoteTarget())), "sip:peer@127.0.0.2:5070");
  ASSERT_EQ(stack.Sent("SIP/2.0 200").size(), 1u);
  EXPECT_EQ(HeaderOf(stack.Sent("SIP/2.0 200").back(), "Expires"), "300");
  // The dialog chose this tag itself. The next SUBSCRIBE must carry it in To to count as part of
  // the same dialog.
  std::string tag = OwnView(stack.Sent("SIP/2.0 200").back()).to_tag;
  // A higher CSeq and a new branch make this a fresh request in the dialog. Expires 0 ends the
  // subscription, so TERMINATED follows RECEIVED and no refresh event comes between.
  stack.Datagram(PeerRequest("SUBSCRIBE", "z9hG4bKs2", 2, "sub-1", tag, "sub@127.0.0.2", "Expires: 0\r\n"));
  EXPECT_EQ(d->GetState(), CKSIPDialogCS::kTerminated);
  EXPECT_EQ(d->events, (std::vector<int>{KSIP_SUB_EVENT_RECEIVED, KSIP_SUB_EVENT_TERMINATED}));
  d->DESTROY();
}

}  // namespace
