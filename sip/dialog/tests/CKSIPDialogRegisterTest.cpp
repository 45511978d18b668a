// The REGISTER dialog on the test stack and the fake clock: renewal times, refreshes,
// unregistration, failures, refusals and the registration events.
#include "CKSIPDialogRegister.h"

#include <gtest/gtest.h>

#include "dialog_test_kinds.h"

namespace {

using namespace dialog_test;

const char* kContact = "<sip:alice@127.0.0.1:5060>";

// No network here: Start makes the stack send, Answer feeds a response in as a datagram, and
// timers.Advance moves the clock. The timers are declared before the stack, so they are built
// first and outlive it.
class RegisterDialog : public ::testing::Test {
 protected:
  RegisterDialog() { ksip_set_trace_level(1, 3); }
  ~RegisterDialog() override { ksip_set_trace_level(0, 0); }
  void TearDown() override {
    // The messages the stack sent must be added before Check, or they would not be among those it
    // looks at.
    BuiltMessages::Instance().AddAll(stack.AllSent());
    BuiltMessages::Instance().Check();
  }

  // With kind_word false the dialog takes no notice of the registrar's grant, as the last row of
  // RenewalTimes shows.
  TestRegister* Make(bool kind_word = true, uint32_t own_expiry = 500) {
    auto* d = new TestRegister(stack, kind_word);
    held.push_back(CKXPtrCOM<CKSIPDialog>(d));
    d->SetOwnExpiry(own_expiry);
    return d;
  }
  // Hands back InitiateTo's result unchecked, so the same helper serves the refusals. Without
  // with_contact a null contact is passed.
  int Start(TestRegister* d, bool with_contact = true) {
    CKSIPWURI target = Parsed<CKSIPWURI>(stack.messages, "sip:127.0.0.2:5070");
    CKSIPWEndPoint aor = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:alice@127.0.0.2>");
    CKSIPWEndPoint contact = Parsed<CKSIPWEndPoint>(stack.messages, kContact);
    CKHdrSet extra(stack.messages.BufferManager());
    extra.AddHeader(KSIP_HDR_MAX_FORWARDS, "70", true);
    extra.AddHeader(KSIP_HDR_USER_AGENT, "dialog-test/1", true);
    return d->InitiateTo(&target, &aor, &aor, with_contact ? &contact : nullptr, kViaPrefix, &extra, 1, "127.0.0.2",
                         5070);
  }
  // Holds what was sent since the fixture began, retransmissions included, so tests compare counts
  // with an earlier count where the stack has been used before.
  std::vector<std::string> Registers() { return stack.Sent("REGISTER "); }
  // Answers the last REGISTER.
  void Answer(int status, const std::string& extra = "") {
    std::vector<std::string> all = Registers();
    // Guards back() on an empty list. A failed ASSERT leaves only this helper, and the test itself
    // goes on.
    ASSERT_FALSE(all.empty());
    stack.Datagram(ResponseTo(all.back(), status, "reg-1", extra));
  }

  KsipTestSink sink;
  KsipFakeTimers timers;
  DialogStack stack;
  std::vector<CKXPtrCOM<CKSIPDialog>> held;
};

// The renewal falls at half the expiry, counted in milliseconds: 3600 s gives 1800000 and 1 s
// gives 500, not 0. A grant of 0 starts no timer even with an own expiry of 1, and the space after
// "Expires: 60" does no harm.
TEST_F(RegisterDialog, RenewalTimes) {
  struct {
    const char* name;
    bool kind_word;
    uint32_t own;
    std::string grant;  // lines of the 200
    int64_t renewal;    // ms; 0: none
  } cases[] = {
      {"own expiry without a grant", true, 500, "", 250000},
      {"a Contact granting 3600", true, 500, "Contact: <sip:alice@127.0.0.1:5060>;expires=3600\r\n", 1800000},
      {"a grant of 1", true, 500, "Contact: <sip:alice@127.0.0.1:5060>;expires=1\r\n", 500},
      {"grant 0 with own expiry 1", true, 1, "Contact: <sip:alice@127.0.0.1:5060>;expires=0\r\n", 0},
      {"an Expires header when the Contact has none", true, 500,
       "Contact: <sip:alice@127.0.0.1:5060>\r\nExpires: 60 \r\n", 30000},
      {"without the kind method word the own expiry decides", false, 500,
       "Contact: <sip:alice@127.0.0.1:5060>;expires=3600\r\n", 250000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRegister* d = Make(c.kind_word, c.own);
    // The cases share one stack, so this case's requests are counted from here.
    size_t first = Registers().size();
    ASSERT_EQ(Start(d), 0);
    ASSERT_EQ(Registers().size(), first + 1);
    std::string sent = Registers().back();
    EXPECT_EQ(HeaderOf(sent, "Contact"), kContact);
    EXPECT_EQ(HeaderOf(sent, "Expires"), std::to_string(c.own));
    EXPECT_EQ(HeaderOf(sent, "User-Agent"), "dialog-test/1");
    // Empties the trace, so the renewal line found below must come from this answer.
    sink.ClearText();
    Answer(200, c.grant);
    EXPECT_EQ(d->GetState(), CKSIPDialogCS::kEstablished);
    EXPECT_EQ(Text(d->GetRemoteTag()), "reg-1");
    if (c.renewal == 0) {
      EXPECT_EQ(d->GetRenewalTimerId(), 0);
      char line[64];
      snprintf(line, sizeof line, "ksip:DLG[%d]: No Renewal: Expires: 0\n", static_cast<int>(d->GetDialogId()));
      EXPECT_NE(sink.Text().find(line), std::string::npos);
      timers.Advance(3600000);
      EXPECT_EQ(Registers().size(), first + 1);
    } else {
      char line[64];
      snprintf(line, sizeof line, "ksip:DLG[%d]: Renewal in %d [tid=", static_cast<int>(d->GetDialogId()),
               static_cast<int>(c.renewal));
      EXPECT_NE(sink.Text().find(line), std::string::npos) << sink.Text();
      // Stops one millisecond short and then takes the last step. For 250000 ms nothing may go out
      // at 249999.
      timers.Advance(c.renewal - 1);
      EXPECT_EQ(Registers().size(), first + 1);
      timers.Advance(1);
      ASSERT_EQ(Registers().size(), first + 2) << "the refresh goes out on time";
      std::string refresh = Registers().back();
      // The refresh is a new transaction of the same registration: Call-ID and From tag stay, CSeq
      // goes up by one and the branch changes.
      View a = OwnView(sent), b = OwnView(refresh);
      EXPECT_EQ(b.cseq, std::to_string(std::stoi(a.cseq) + 1));
      EXPECT_EQ(b.call_id, a.call_id);
      EXPECT_EQ(b.from_tag, a.from_tag);
      EXPECT_EQ(b.to_tag, "reg-1") << "the refresh carries the registrar's tag";
      EXPECT_NE(b.via_branch, a.via_branch);
      EXPECT_EQ(HeaderOf(refresh, "Contact"), kContact);
      // The refresh asks for the dialog's own expiry again, not the granted one: 500 even after a
      // grant of 3600.
      EXPECT_EQ(HeaderOf(refresh, "Expires"), std::to_string(c.own));
      // The stored contact must not be added a second time when the request is built again.
      EXPECT_EQ(HeadersOf(refresh, "Contact").size(), 1u);
      EXPECT_EQ(d->GetState(), CKSIPDialogCS::kRequestSent);
      // Leaves no request unanswered, whose retransmissions could upset the next case's counts.
      Answer(200, c.grant);
    }
    // Ends the renewal that the last answer started. On the shared clock it could otherwise fire
    // during a later case.
    d->DESTROY();
  }
}

TEST_F(RegisterDialog, RegistrationEventsThroughUnregister) {
  TestRegister* d = Make();
  ASSERT_EQ(Start(d), 0);
  Answer(200);
  // The 200 named no expiry, so half of the own 500 s counts.
  timers.Advance(250000);
  Answer(200);
  EXPECT_NE(d->GetRenewalTimerId(), 0);
  ASSERT_EQ(d->Unregister(), 0);
  EXPECT_EQ(d->GetRenewalTimerId(), 0) << "the renewal is killed before the request goes";
  EXPECT_EQ(d->GetState(), CKSIPDialogCS::kTerminating);
  std::string last = Registers().back();
  EXPECT_EQ(HeaderOf(last, "Expires"), "0");
  EXPECT_EQ(HeaderOf(last, "Contact"), kContact);
  // Unregister sets the own expiry to 0, the same value the request carries.
  EXPECT_EQ(d->GetOwnExpiry(), 0u);
  Answer(200);
  EXPECT_EQ(d->GetState(), CKSIPDialogCS::kTerminated);
  EXPECT_EQ(d->events, (std::vector<int>{KSIP_REG_EVENT_SENT, KSIP_REG_EVENT_REGISTERED, KSIP_REG_EVENT_REFRESH_SENT,
                                         KSIP_REG_EVENT_REGISTERED, KSIP_REG_EVENT_UNREGISTERING}))
      << "the answer to the unregistration raises nothing";
  size_t sent = Registers().size();
  timers.Advance(3600000);
  EXPECT_EQ(Registers().size(), sent) << "no refresh after the unregistration";
  EXPECT_EQ(d->Refresh(), -1);
  EXPECT_EQ(d->Unregister(), -1);
  d->DESTROY();
}

TEST_F(RegisterDialog, FailuresEndTheRegistration) {
  struct {
    const char* name;
    bool refresh;  // the failure hits the refresh, not the first REGISTER
    int status;    // 0: no answer (transaction timeout)
    // Raw event numbers in the order raised. The refresh rows begin 0, 2, 1, the sent, registered
    // and refresh-sent course of the test above. The last number is 3 when an answer refuses and 4
    // when none comes.
    std::vector<int> events;
  } cases[] = {
      {"423 to the first REGISTER, no retry", false, 423, {0, 3}},
      {"481 to the first REGISTER", false, 481, {0, 3}},
      {"first REGISTER timed out", false, 0, {0, 4}},
      {"refresh answered 403", true, 403, {0, 2, 1, 3}},
      {"refresh timed out", true, 0, {0, 2, 1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRegister* d = Make();
    ASSERT_EQ(Start(d), 0);
    if (c.refresh) {
      Answer(200);
      timers.Advance(250000);
    }
    size_t sent = Registers().size();
    if (c.status != 0) {
      Answer(c.status);
    } else {
      // 32 s is 64 times SIP's default T1 of 500 ms, the time after which a request other than
      // INVITE gives up waiting for a final answer.
      timers.Advance(32000);
      sent = Registers().size();  // the retransmissions of the request
    }
    EXPECT_EQ(d->GetState(), CKSIPDialogCS::kTerminated);
    EXPECT_EQ(d->events, c.events);
    EXPECT_EQ(d->GetRenewalTimerId(), 0);
    // A whole hour passes, so a renewal or retry left behind would show up in the count.
    timers.Advance(3600000);
    EXPECT_EQ(Registers().size(), sent) << "nothing more is sent";
    d->DESTROY();
  }
}

TEST_F(RegisterDialog, DestroyEndsTheRenewalWhileReferencesRemain) {
  TestRegister* d = Make();
  ASSERT_EQ(Start(d), 0);
  Answer(200);
  ASSERT_NE(d->GetRenewalTimerId(), 0);
  // DESTROY ends the dialog but doesn't free it while held keeps a reference, which is why d can
  // still be asked below.
  d->DESTROY();
  EXPECT_EQ(d->GetRenewalTimerId(), 0);
  EXPECT_EQ(d->GetDialogId(), 0u);
  timers.Advance(3600000);
  // The one REGISTER is the first: DESTROY doesn't unregister, unlike Close.
  EXPECT_EQ(Registers().size(), 1u) << "the test still holds the dialog, which sends nothing more";
}

TEST_F(RegisterDialog, Refusals) {
  TestRegister* d = Make();
  // A refused start leaves the dialog idle, so the same object can be started properly further
  // down.
  EXPECT_EQ(Start(d, false), -1) << "no contact";
  EXPECT_TRUE(Registers().empty());
  EXPECT_EQ(d->Refresh(), -1) << "idle";
  ASSERT_EQ(Start(d), 0);
  EXPECT_EQ(Start(d), -1) << "not idle";
  EXPECT_EQ(d->Refresh(), -1) << "while the first REGISTER is out";
  EXPECT_EQ(d->Unregister(), -1);
  EXPECT_EQ(Registers().size(), 1u);
  auto request = Message(stack.messages, PeerRequest("REGISTER", "z9hG4bK-r", 1, "t", "", "r@h"));
  // This kind takes the sending side only, so a REGISTER from a peer is turned down by both
  // accepting calls.
  EXPECT_EQ(d->Accept(nullptr, request.Get(), kViaPrefix), -1);
  EXPECT_EQ(d->AcceptRequest(nullptr, request.Get()), -1);
  EXPECT_EQ(d->SendRegisterRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr), -1);
  EXPECT_EQ(d->Unsupported(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  Answer(200);
  // INFO was refused before the answer too. Repeating it once established shows that the method is
  // refused, and not just the state.
  EXPECT_EQ(d->SendRegisterRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr), -1);
  // A REGISTER sent this way leaves the state alone, whereas the timed refresh in RenewalTimes
  // moves it to kRequestSent.
  EXPECT_EQ(d->SendRegisterRequest(KSIP_METHOD_REGISTER, nullptr, nullptr, 0, nullptr), 0);
  EXPECT_EQ(d->GetState(), CKSIPDialogCS::kEstablished) << "an other request keeps it established";
  EXPECT_EQ(Registers().size(), 2u);
  Answer(200);
  EXPECT_EQ(d->Close(), 0) << "Close unregisters";
  EXPECT_EQ(d->GetState(), CKSIPDialogCS::kTerminating);
  d->DESTROY();
}

}  // namespace
