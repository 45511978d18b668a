// The bridged INVITE dialog as a 3PCC bridge and InitiateLink: a controller's INVITE
// goes out by its OUT leg to a sipp callee, whose 200 and the controller's ACK complete
// on both (the controller's state machine, requests and responses mirrored); the
// controller's operations without legs; the bridge ending while the OUT leg fires an
// event; the manager's unregistration and stop leaving no reference between legs; and
// InitiateLink starting the peer leg with a received INVITE (its refusals, the To it
// builds, the headers and the transaction links).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CKSIPAsDialogInvite.h"
#include "dialog_net_support.h"
#include "dialog_test_kinds.h"
#include "invite_test_agent.h"

namespace {

using namespace dialog_test;

// A bridged leg that records its dialog events and the requests it builds, and lets a
// test act on an event.
class BridgeLeg : public CKSIPAsDialogInvite {
 public:
  BridgeLeg(CKSIPWMessageFactory* f, CKSIPTransactionManager* t, CKSIPDialogManager* m)
      : CKSIPAsDialogInvite(f, t, m) {}
  // The code is stored before the handler runs, so Saw already answers true for an event while
  // on_event is still acting on it. A handler may call back into the leg from here, for example to
  // send an ACK or to end the bridge.
  void OnInviteEvent(int code, TKSIPTransactionDescriptor* d) override {
    events.push_back(code);
    // The handler gets a copy, and an empty descriptor when d is null, so it can take a reference
    // without a check. What it changes in the copy does not get back to the leg.
    TKSIPTransactionDescriptor copy = d ? *d : TKSIPTransactionDescriptor();
    if (on_event) on_event(code, copy);
  }
  void OnRequestBuilt(int method, const char* content_type, const char* body, int length, CKHdrSet& headers,
                      TKSIPTransactionDescriptor* info, CKSIPWMessage* message) override {
    CKSIPAsDialogInvite::OnRequestBuilt(method, content_type, body, length, headers, info, message);
    built.push_back(std::string(message->MessageStart(), static_cast<size_t>(message->MessageLength())));
  }
  bool Saw(int code) const { return std::find(events.begin(), events.end(), code) != events.end(); }

  std::vector<int> events;
  std::vector<std::string> built;
  std::function<void(int, TKSIPTransactionDescriptor&)> on_event;
};

std::string bridge_sdp(const char* origin) {
  return std::string("v=0\r\n") + origin +
         " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40002 RTP/AVP 0\r\n";
}

// ---- the controller against a sipp callee ----

class BridgePeers : public ::testing::Test {
 protected:
  // Logged reads the trace text, so tracing has to be on before a leg does anything. The level is
  // global, which is why the destructor sets it back to 0 for the tests that follow.
  BridgePeers() { ksip_set_trace_level(1, 3); }
  ~BridgePeers() override { ksip_set_trace_level(0, 0); }
  void TearDown() override {
    // Each leg is ended here, while net and sink still exist. The pointers in legs keep the
    // objects themselves until the fixture's members go.
    for (auto& l : legs) l->DESTROY();
    if (HasFailure()) {
      const std::string& text = sink.Text();
      std::cerr << (text.size() > 60000 ? text.substr(text.size() - 60000) : text);
      if (!log.empty()) std::cerr << "---- sipp\n" << read_text(log);
    }
  }
  BridgeLeg* Make() {
    auto* l = new BridgeLeg(&net.messages, &net.manager, &net.dialogs);
    // The fixture keeps a counted reference from the start, so the raw pointer handed to the test
    // stays valid until the fixture is torn down, even after the leg was ended or unregistered.
    legs.push_back(CKXPtrCOM<BridgeLeg>(l));
    l->SetLocalContactText(("<sip:b2b@127.0.0.1:" + std::to_string(net.UdpPort()) + ">").c_str());
    return l;
  }
  bool Logged(const std::string& line) const { return sink.Text().find(line) != std::string::npos; }
  // A sipp callee holding its port (a port seen free may be taken first: tried again).
  std::unique_ptr<sp_test::PeerProcess> Callee(const std::string& scenario, int* port) {
    // Up to five ports are tried. The loop stops when sipp listens, and also when it failed for a
    // reason other than a taken port, since another port would not help then. The caller gets the
    // process in either case, so a callee that never came up shows as a failed wait in the test,
    // with log naming the output of the last attempt.
    std::unique_ptr<sp_test::PeerProcess> sipp;
    for (int attempt = 1; attempt <= 5; ++attempt) {
      *port = sp_test::free_loopback_port_pair();
      log = scratch_path("bridge_callee.log");
      sipp = std::make_unique<sp_test::PeerProcess>(sp_test::shell(
          "timeout 40 sipp -sf '" + scenario + "' -t u1 -i 127.0.0.1 -p " + std::to_string(*port) +
          " -m 1 -timeout 30 -nostdin > '" + log + "' 2>&1"));
      if (wait_for_port(*sipp, *port, true) || !sp_test::port_was_taken(read_text(log))) break;
    }
    return sipp;
  }

  // Members are destroyed from the last to the first: the legs are released while net, whose
  // factory and managers they were built with, still exists, and the sink goes last. Keep this
  // order when adding members.
  KsipTestSink sink;
  NetDialogStack net;
  std::vector<CKXPtrCOM<BridgeLeg>> legs;
  std::string log;
};

// The test has three phases on one sipp call. The OUT leg first sets up a plain call of its own;
// the bridge is then switched on and the controller's INVITE and ACK travel in that dialog; last,
// a BYE sent by the OUT leg itself ends the call and must stay unseen by the controller.
TEST_F(BridgePeers, ControllerInviteGoesOutByTheOutLeg) {
  ASSERT_TRUE(net.ready);
  BridgeLeg* c = Make();
  BridgeLeg* in = Make();
  BridgeLeg* out = Make();
  c->Register();
  in->Register();
  int port = 0;
  auto sipp = Callee(std::string(TEST_SOURCE_DIR) + "/sipp/callee_3pcc.xml", &port);

  // The OUT leg's own call: the controller's INVITE then goes in that dialog.
  out->on_event = [out](int code, TKSIPTransactionDescriptor&) {
    // Event 4 reports the 200 of a first INVITE. For the 200 of the later INVITE in the call this
    // leg gets 33 instead, so this handler acknowledges only its own call and leaves the bridged
    // one to the controller.
    if (code == 4) out->SendACK(nullptr, nullptr, 0, nullptr);
  };
  CKSIPWURI uri = Parsed<CKSIPWURI>(net.messages, "sip:callee@127.0.0.1:" + std::to_string(port));
  CKSIPWEndPoint local = Parsed<CKSIPWEndPoint>(net.messages, "<sip:b2b@127.0.0.1>");
  CKSIPWEndPoint remote = Parsed<CKSIPWEndPoint>(net.messages, "<sip:callee@127.0.0.1>");
  std::string via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(net.UdpPort());
  ASSERT_EQ(out->Initiate(&uri, &local, &remote, via.c_str(), "application/sdp", kFixedSdp,
                          static_cast<int>(strlen(kFixedSdp)), nullptr, 1, "127.0.0.1", port, nullptr),
            0);
  // A call that fails ends the wait at once instead of using up the 15 seconds. The state check on
  // the next line then tells the two outcomes apart.
  ASSERT_TRUE(net.Pump([&] { return out->GetAck() != nullptr || out->IsEnded(); }, 15000)) << read_text(log);
  ASSERT_EQ(out->GetState(), CKSIPDialogInvite::kConnected);

  ASSERT_EQ(c->BridgeOn(in, out), 0);
  std::string offer = bridge_sdp("o=controller 7 7");
  std::string answer = bridge_sdp("o=controller 7 8");
  // A value that neither success (0) nor refusal (-1) gives, so the wait below can tell "the
  // handler has not run yet" from a result, and the result is checked only afterwards.
  int acked = -99;
  c->on_event = [&](int code, TKSIPTransactionDescriptor& d) {
    if (code == 4) acked = c->SendACKForTransaction(d, "application/sdp", answer.c_str(), int(answer.size()), nullptr);
  };
  TKSIPTransactionDescriptor info;
  ASSERT_EQ(c->SendRequest(KSIP_METHOD_INVITE, "application/sdp", offer.c_str(), int(offer.size()), nullptr, &info), 0);
  std::string c_id = std::to_string(c->GetDialogId());
  std::string out_id = std::to_string(out->GetDialogId());
  EXPECT_TRUE(Logged("ksip:ASDLGI[" + c_id + "]:REQUEST:INVITE - BRIDGED OVERRIDE"));
  EXPECT_TRUE(Logged("ksip:ASDLGI[" + c_id + "]:BRIDGED/REQ: >> INVITE >> OUT/ASDLG[" + out_id + "]"));
  // Sent by the OUT leg, which stays the transaction's user; the controller holds it too.
  ASSERT_NE(info.transaction, nullptr);
  EXPECT_EQ(info.transaction->GetTU(), out);
  EXPECT_EQ(info.owner, out->GetDialogId());
  EXPECT_TRUE(info.flags & KSIP_TD_BRIDGED);
  EXPECT_TRUE(c->IsTransactionRegistered(info.id));
  EXPECT_TRUE(Logged("OUT/BRIDGED:INVITE+3PCC/REGISTER >> TRD[" + std::to_string(info.id) + "] >> ASDLGI[" + c_id +
                     "]"));
  ASSERT_NE(c->GetLastRequest(), nullptr);
  // The pointers are compared, not the text: both legs hold the same message object.
  EXPECT_EQ(c->GetLastRequest(), out->GetLastRequest());
  // The two machines see the same INVITE differently. For the controller it is a first INVITE, so
  // it goes to calling and gets events 0 and 4; the OUT leg is already connected and gets 27 and
  // 33.
  EXPECT_EQ(c->GetState(), CKSIPDialogInvite::kCalling);
  EXPECT_TRUE(c->Saw(0)) << "the controller's machine ran the sent INVITE";

  ASSERT_TRUE(net.Pump([&] { return acked != -99 || sipp->Ended(); }, 15000)) << read_text(log);
  EXPECT_EQ(acked, 0);
  EXPECT_TRUE(Logged("ksip:ASDLGI[" + c_id + "]:ACK:BRIDGED OVERRIDE"));
  EXPECT_TRUE(Logged("ksip:ASDLGI[" + c_id + "]:BRIDGED/ACK: >> ACK >> OUT/ASDLG[" + out_id + "]"));
  EXPECT_EQ(c->GetState(), CKSIPDialogInvite::kConnected);
  ASSERT_NE(c->GetInitialResponse(), nullptr);
  EXPECT_EQ(c->GetInitialResponse()->GetStatusCode(), 200);
  EXPECT_EQ(c->GetLastResponse(), c->GetInitialResponse());
  // The OUT leg writes these lines as it hands each event on, so its id stands first and the
  // controller's id last.
  for (int event : {CKSIPDialogInvite::kInviteSent, CKSIPDialogInvite::k2xxReceived, CKSIPDialogInvite::kAckSent})
    EXPECT_TRUE(Logged("ksip:ASDLGI[" + out_id + "]:OUT/BRIDGED: >> FSM EVENT[" + std::to_string(event) +
                       "] >> ASDLGI[" + c_id + "]"))
        << event;
  // The OUT leg ran the same events itself.
  EXPECT_TRUE(out->Saw(27)) << "re-INVITE sent in the call";
  EXPECT_TRUE(out->Saw(33)) << "its 200 in the call";
  // A request of the OUT leg's own is not mirrored.
  size_t mirrored = sink.Text().find("FSM EVENT[" + std::to_string(CKSIPDialogInvite::kByeSent) + "]");
  ASSERT_EQ(out->SendRequest(KSIP_METHOD_BYE, nullptr, nullptr, 0, nullptr, nullptr), 0);
  // The wait is longer than the 40 second limit in the sipp command line, so even a stuck callee
  // has ended by then and its exit status can be read.
  ASSERT_TRUE(net.Pump([&] { return sipp->Ended(); }, 45000));
  EXPECT_EQ(sipp->Status(), 0) << read_text(log);
  EXPECT_EQ(mirrored, std::string::npos);
  EXPECT_EQ(sink.Text().find("FSM EVENT[" + std::to_string(CKSIPDialogInvite::kByeSent) + "]"), std::string::npos);
  EXPECT_EQ(c->GetState(), CKSIPDialogInvite::kConnected);

  // Switching the bridge off has to clear both directions: the OUT leg's peer and the controller's
  // own note of its OUT leg.
  ASSERT_EQ(c->BridgeOff(), 0);
  EXPECT_EQ(out->GetPeer(), nullptr);
  EXPECT_EQ(c->GetOutLeg(), nullptr);
}

// ---- in-process: the controller without legs, the bridge ending mid-event, the
// manager's unregistration ----

class BridgeLocal : public ::testing::Test {
 protected:
  BridgeLocal() { ksip_set_trace_level(1, 3); }
  ~BridgeLocal() override { ksip_set_trace_level(0, 0); }
  void TearDown() override {
    for (auto& l : legs) l->DESTROY();
    BuiltMessages::Instance().Forget();
  }
  BridgeLeg* Make() {
    auto* l = new BridgeLeg(&stack.messages, &stack.manager, &stack.dialogs);
    legs.push_back(CKXPtrCOM<BridgeLeg>(l));
    return l;
  }
  bool Logged(const std::string& line) const { return sink.Text().find(line) != std::string::npos; }
  // A controller and its two legs to be, registered.
  void Legs(BridgeLeg** c, BridgeLeg** in, BridgeLeg** out) {
    for (BridgeLeg** l : {c, in, out}) {
      *l = Make();
      (*l)->Register();
    }
  }
  // The leg calls 127.0.0.3 (the fake transport takes what it sends).
  int Call(BridgeLeg* leg, TKSIPTransactionDescriptor* info = nullptr) {
    CKSIPWURI uri = Parsed<CKSIPWURI>(stack.messages, "sip:far@127.0.0.3:5080");
    CKSIPWEndPoint local = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:b2b@127.0.0.1>");
    CKSIPWEndPoint remote = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:far@127.0.0.3>");
    return leg->Initiate(&uri, &local, &remote, kViaPrefix, nullptr, nullptr, 0, nullptr, 1, "127.0.0.3", 5080, info);
  }
  // An INVITE from 127.0.0.2 accepted by a new leg, which is then called.
  BridgeLeg* Called(const std::string& call_id, const std::string& extra = "", uint32_t options = 0) {
    BridgeLeg* leg = Make();
    // The options are set before the INVITE arrives, because Accept runs inside the Datagram call
    // below and has to find them in place.
    leg->AddOptionFlags(options);
    stack.factory.make_dialog = [leg](CKSIPTransaction* t, CKSIPWMessage* r) -> CKSIPDialog* {
      return leg->Accept(t, r, kViaPrefix) == 0 ? leg : nullptr;
    };
    // Branch, From tag and Call-ID are all made from call_id, so several calls can live in one
    // stack as long as each test passes different ids. The same id twice would look like a repeat
    // of the first INVITE.
    stack.Datagram(PeerRequest("INVITE", "z9hG4bK" + call_id, 1, "ft" + call_id, "", call_id, extra));
    // The hook captures this leg. Left in place, it would offer the next incoming INVITE to a leg
    // that already has its call.
    stack.factory.make_dialog = nullptr;
    return leg;
  }

  KsipTestSink sink;
  KsipFakeTimers timers;
  DialogStack stack;
  std::vector<CKXPtrCOM<BridgeLeg>> legs;
};

TEST_F(BridgeLocal, ControllerOperationsWithoutLegsAnswerMinusOne) {
  BridgeLeg* c = Make();
  BridgeLeg* in = Make();
  // A bridge needs both legs. The refusal must leave the controller with none, which the calls
  // below depend on: each has to answer -1 for lack of an OUT leg.
  EXPECT_EQ(c->BridgeOn(in, nullptr), -1);
  TKSIPTransactionDescriptor d;
  d.flags = KSIP_TD_BRIDGED;
  uint32_t ltid = 0;
  struct {
    const char* name;
    std::function<int()> run;
  } cases[] = {
      {"SendBridgedInvite", [&] { return c->SendBridgedInvite(nullptr, nullptr, 0, nullptr, nullptr); }},
      {"SendBridgedAck", [&] { return c->SendBridgedAck(d, nullptr, nullptr, 0, nullptr); }},
      {"RelayBridgedInvite", [&] { return c->RelayBridgedInvite(d, nullptr, ltid); }},
      {"RelayBridgedAck", [&] { return c->RelayBridgedAck(CKSIPTransactionUser::ACK, nullptr, d, ltid); }},
  };
  for (auto& k : cases) EXPECT_EQ(k.run(), -1) << k.name;
  EXPECT_TRUE(stack.AllSent().empty());
}

TEST_F(BridgeLocal, ControllerHandsRelayedRequestsToItsOutLeg) {
  BridgeLeg *c, *in, *out;
  Legs(&c, &in, &out);
  ASSERT_EQ(c->BridgeOn(in, out), 0);
  std::string c_id = std::to_string(c->GetDialogId());
  std::string out_id = std::to_string(out->GetDialogId());
  // A descriptor made by hand, with no transaction behind it. The id 9 only serves to find the
  // hand-over again in the OUT leg's trace, so the ACK relay is judged by its traces and not by
  // its result.
  TKSIPTransactionDescriptor rd;
  rd.id = 9;
  rd.method = KSIP_METHOD_ACK;
  uint32_t ltid = 0;
  c->RelayBridgedAck(CKSIPTransactionUser::ACK, nullptr, rd, ltid);
  EXPECT_TRUE(Logged("ksip:ASDLGI[" + c_id + "]:BRIDGED: >> ACK >> OUT/ASDLG[" + out_id + "]"));
  EXPECT_TRUE(Logged("ksip:ASDLGI[" + out_id + "]: << 5 << TRN[9]:ASDLGI[" + c_id + "]"));
  // An INVITE the OUT leg cannot send leaves no link behind on either side.
  rd.method = KSIP_METHOD_INVITE;
  EXPECT_EQ(c->RelayBridgedInvite(rd, nullptr, ltid), -1);
  EXPECT_TRUE(Logged("ksip:ASDLGI[" + c_id + "]:BRIDGED/LTE: >> INVITE >> OUT/ASDLG[" + out_id + "]"));
  EXPECT_EQ(out->Links().Size(), 0u);
  EXPECT_EQ(c->Links().Size(), 0u);
  EXPECT_TRUE(stack.AllSent().empty());
}

TEST_F(BridgeLocal, OutLegTransactionsEndOnTheController) {
  BridgeLeg *c, *in, *out;
  Legs(&c, &in, &out);
  out->on_event = [out](int code, TKSIPTransactionDescriptor&) {
    if (code == 4) out->SendACK(nullptr, nullptr, 0, nullptr);
  };
  ASSERT_EQ(Call(out), 0);
  std::string first = stack.Sent("INVITE ").back();
  // The later answers use the tag far1 again, so they belong to the dialog this 200 sets up.
  stack.Datagram(ResponseTo(first, 200, "far1", "Contact: <sip:far@127.0.0.3:5080>\r\n"), "127.0.0.3");
  ASSERT_EQ(out->GetState(), CKSIPDialogInvite::kConnected);
  ASSERT_EQ(c->BridgeOn(in, out), 0);
  // The OUT leg's own INVITE was never the controller's.
  EXPECT_EQ(c->Transactions().Size(), 0u);

  int acked = -99;
  c->on_event = [&](int code, TKSIPTransactionDescriptor& d) {
    if (code == 4) acked = c->SendACKForTransaction(d, nullptr, nullptr, 0, nullptr);
  };
  TKSIPTransactionDescriptor info;
  ASSERT_EQ(c->SendRequest(KSIP_METHOD_INVITE, nullptr, nullptr, 0, nullptr, &info), 0);
  ASSERT_TRUE(c->IsTransactionRegistered(info.id));
  std::string second = stack.Sent("INVITE ").back();
  // A provisional answer moves only the controller's last response. Its initial response stays
  // null until the 200 below.
  stack.Datagram(ResponseTo(second, 180, "far1"), "127.0.0.3");
  EXPECT_EQ(c->GetLastResponse()->GetStatusCode(), 180);
  EXPECT_EQ(c->GetInitialResponse(), nullptr) << "only the 200 is the controller's initial response";
  stack.Datagram(ResponseTo(second, 200, "far1", "Contact: <sip:far@127.0.0.3:5080>\r\n"), "127.0.0.3");
  EXPECT_EQ(acked, 0);
  // One ACK is the OUT leg's for its own call and one is the controller's. A third would mean that
  // the OUT leg had also acknowledged the bridged 200 by itself.
  EXPECT_EQ(stack.Sent("ACK ").size(), 2u);
  EXPECT_EQ(c->GetState(), CKSIPDialogInvite::kConnected);
  ASSERT_NE(c->GetInitialResponse(), nullptr);
  EXPECT_EQ(c->GetInitialResponse()->GetStatusCode(), 200);
  // The words the controller's handlers keep follow onto the OUT leg's record.
  EXPECT_EQ(out->FindTransaction(info.id).user1, c->FindTransaction(info.id).user1);

  // The transaction's end on the OUT leg ends it on the controller too.
  timers.Advance(40000);
  // A finished transaction usually lives for 64*T1, which is 32 seconds at SIP's default T1 of 500
  // ms. Advancing the fake timers by 40000 goes past that without waiting.
  EXPECT_FALSE(out->IsTransactionRegistered(info.id));
  EXPECT_FALSE(c->IsTransactionRegistered(info.id));
  EXPECT_TRUE(Logged("ksip:ASDLGI[" + std::to_string(out->GetDialogId()) +
                     "]:OUT/BRIDGED:INVITE+3PCC/UNREGISTER << TRD[" + std::to_string(info.id) + "] << ASDLGI[" +
                     std::to_string(c->GetDialogId()) + "]"));
  // The controller keeps no hold on a transaction it does not own.
  EXPECT_TRUE(Logged("]:BRIDGED(OWNER=" + std::to_string(out->GetDialogId()) + "):TU PRESERVED"));
}

TEST_F(BridgeLocal, BridgeEndingWhileTheOutLegFiresIsRefused) {
  BridgeLeg *c, *in, *out;
  Legs(&c, &in, &out);
  ASSERT_EQ(Call(out), 0);
  ASSERT_EQ(c->BridgeOn(in, out), 0);
  // The controller's user ends the bridge on the event of its sent INVITE.
  c->on_event = [c](int code, TKSIPTransactionDescriptor&) {
    if (code == 0) c->BridgeOff();
  };
  int before = out->GetState();
  // The calls nest: the controller's SendRequest makes the OUT leg send, the OUT leg first mirrors
  // the event to the controller, and the handler ends the bridge right there. Back in the OUT leg
  // the link is gone, so it stops before running its own machine and the send answers -1. The
  // order matters: with its own machine run first, its state would already have changed.
  EXPECT_EQ(c->SendRequest(KSIP_METHOD_INVITE, nullptr, nullptr, 0, nullptr, nullptr), -1);
  EXPECT_TRUE(Logged("ksip:ASDLGI[" + std::to_string(out->GetDialogId()) +
                     "]:WARNING: linked dialog is destroyed after processing EVENT[" +
                     std::to_string(CKSIPDialogInvite::kInviteSent) + "]"));
  EXPECT_EQ(out->GetState(), before) << "the OUT leg's own machine did not run";
  EXPECT_EQ(out->GetPeer(), nullptr);
  EXPECT_EQ(c->GetOutLeg(), nullptr);
  // Whatever stayed registered leaves with the legs (ASan sees no leak or use after free).
}

TEST_F(BridgeLocal, UnregistrationAndStopLeaveNoReference) {
  struct {
    const char* name;
    std::function<void(CKSIPDialogManager&)> end;
  } cases[] = {
      {"UnregisterAllDialogs", [](CKSIPDialogManager& m) { m.UnregisterAllDialogs(); }},
      {"Stop", [](CKSIPDialogManager& m) { m.Stop(); }},
  };
  for (auto& k : cases) {
    // Each case ends a whole dialog manager, so it gets a stack of its own. Declared before the
    // legs, the stack also outlives them.
    DialogStack s;
    CKXPtrCOM<BridgeLeg> c(new BridgeLeg(&s.messages, &s.manager, &s.dialogs));
    CKXPtrCOM<BridgeLeg> in(new BridgeLeg(&s.messages, &s.manager, &s.dialogs));
    CKXPtrCOM<BridgeLeg> out(new BridgeLeg(&s.messages, &s.manager, &s.dialogs));
    CKXPtrCOM<BridgeLeg> far(new BridgeLeg(&s.messages, &s.manager, &s.dialogs));
    for (auto* l : {c.Get(), in.Get(), out.Get(), far.Get()}) l->Register();
    ASSERT_EQ(c->BridgeOn(in.Get(), out.Get()), 0) << k.name;
    // The controller gets an ordinary peer besides its bridge legs. Linked both ways, the two
    // would keep each other alive if the manager did not break the link.
    c->SetLinkedDialog(far.Get());
    far->SetLinkedDialog(c.Get());
    k.end(s.dialogs);
    for (auto* l : {in.Get(), out.Get(), far.Get(), c.Get()}) EXPECT_EQ(l->GetPeer(), nullptr) << k.name;
    // The controller still names its legs: only the test and the controller hold them.
    EXPECT_EQ(c->GetRefCount(), 1) << k.name;
    EXPECT_EQ(far->GetRefCount(), 1) << k.name;
    // Two holders are left: the test's pointer and the controller, which keeps its legs until it
    // is released itself.
    EXPECT_EQ(in->GetRefCount(), 2) << k.name;
    c.Reset();
    EXPECT_EQ(in->GetRefCount(), 1) << k.name << ": the controller's release frees its legs";
    EXPECT_EQ(out->GetRefCount(), 1) << k.name;
  }
}

// ---- InitiateLink ----

TEST_F(BridgeLocal, InitiateLinkRefusals) {
  BridgeLeg* idle = Make();
  BridgeLeg* lone = Called("lone");
  BridgeLeg* twice = Called("twice");
  BridgeLeg* peer = Make();
  twice->SetLinkedDialog(peer);
  peer->SetLinkedDialog(twice);
  ASSERT_EQ(lone->GetState(), CKSIPDialogInvite::kCalled);
  TKSIPTransactionDescriptor lone_invite = lone->GetNackTransaction();
  TKSIPTransactionDescriptor invite = twice->GetNackTransaction();
  ASSERT_NE(invite.transaction, nullptr);
  TKSIPTransactionDescriptor empty;
  // This first call succeeds and sets the peer calling. The last case below repeats it with the
  // same valid descriptor, so only the busy peer can be the cause of its refusal.
  ASSERT_EQ(twice->InitiateLink(&invite, nullptr, nullptr, nullptr, nullptr, 1, "127.0.0.3", 5080, nullptr), 0);
  struct {
    const char* name;
    BridgeLeg* leg;
    TKSIPTransactionDescriptor* d;
    std::string trace;
  } cases[] = {
      {"not called", idle, &empty, "]: Wrong state [0] for InitiateLink"},
      {"no peer", lone, &lone_invite, "]:InitiateLink: No linked dialog"},
      {"no descriptor", twice, nullptr, "]:InitiateLink: Invalid transaction descriptor"},
      {"no transaction", twice, &empty, "]:InitiateLink: Invalid transaction descriptor"},
      {"the peer already calls", twice, &invite, "]: ERROR - Failed to initiate dialog, result=-1"},
  };
  for (auto& k : cases) {
    // Two cases expect the same line from the same leg. Without clearing, the second would pass on
    // the trace the first left behind.
    sink.ClearText();
    size_t sent = stack.Sent("INVITE ").size();
    EXPECT_EQ(k.leg->InitiateLink(k.d, nullptr, nullptr, nullptr, nullptr, 1, "127.0.0.3", 5080, nullptr), -1)
        << k.name;
    EXPECT_TRUE(Logged("ksip:ASDLGI[" + std::to_string(k.leg->GetDialogId()) + k.trace)) << k.name << sink.Text();
    EXPECT_EQ(stack.Sent("INVITE ").size(), sent) << k.name;
  }
}

TEST_F(BridgeLocal, InitiateLinkStartsThePeerLeg) {
  struct {
    const char* name;
    uint32_t options;
    const char* uri;  // null: the INVITE's
    const char* target_host;
    const char* request_line;
    const char* to;
  } cases[] = {
      {"the INVITE's To without the option", 0, "sip:bob@far.example", "", "INVITE sip:bob@far.example SIP/2.0",
       "<sip:stack@127.0.0.1>"},
      {"user and host", KSIP_DIOPT_LINKED_TO, "sip:bob@far.example", "", "INVITE sip:bob@far.example SIP/2.0",
       "<sip:bob@far.example>"},
      {"the target host replaces the host", KSIP_DIOPT_LINKED_TO, "sip:bob@far.example;user=phone", "gw.example",
       "INVITE sip:bob@far.example;user=phone SIP/2.0", "<sip:bob@gw.example>"},
      {"no user", KSIP_DIOPT_LINKED_TO, "sip:far.example", "", "INVITE sip:far.example SIP/2.0", "<sip:far.example>"},
      {"no request URI: the INVITE's", KSIP_DIOPT_LINKED_TO, nullptr, "", "INVITE sip:stack@127.0.0.1 SIP/2.0",
       "<sip:stack@127.0.0.1>"},
  };
  int n = 0;
  for (auto& k : cases) {
    std::string call_id = "link" + std::to_string(++n);
    // One header that must cross to the new INVITE and one that must not: a Record-Route belongs
    // to the route of the call it arrived in.
    BridgeLeg* a = Called(call_id, "X-Account: 77\r\nRecord-Route: <sip:proxy.example;lr>\r\n");
    BridgeLeg* b = Make();
    a->SetLinkedDialog(b);
    b->SetLinkedDialog(a);
    a->SetOptionFlags(a->GetOptionFlags() | k.options);
    a->SetTargetHost(k.target_host);
    TKSIPTransactionDescriptor invite = a->GetNackTransaction();
    ASSERT_NE(invite.transaction, nullptr) << k.name;
    // Declared outside the condition so that the pointer passed to InitiateLink stays valid. A
    // case without a URI passes null, and the request URI of the received INVITE is used.
    CKSIPWURI uri;
    if (k.uri) uri = Parsed<CKSIPWURI>(stack.messages, k.uri);
    CKHdrSet extra(stack.messages.BufferManager());
    extra.AddHeaderByName("X-Leg", "b", true);
    TKSIPTransactionDescriptor info;
    size_t sent = stack.Sent("INVITE ").size();
    ASSERT_EQ(a->InitiateLink(&invite, k.uri ? &uri : nullptr, &extra, "<sip:b2b@127.0.0.1:5090>",
                              "SIP/2.0/UDP 127.0.0.1:5090", 1, "127.0.0.3", 5080, &info),
              0)
        << k.name << sink.Text();
    auto invites = stack.Sent("INVITE ");
    ASSERT_EQ(invites.size(), sent + 1) << k.name;
    const std::string& m = invites.back();
    EXPECT_EQ(m.substr(0, m.find("\r\n")), k.request_line) << k.name;
    EXPECT_EQ(HeaderOf(m, "To"), k.to) << k.name;
    // The caller's From is taken over together with its tag, so it is the new Call-ID, checked
    // below, that keeps the two calls apart.
    EXPECT_EQ(HeaderOf(m, "From"), "<sip:peer@127.0.0.2>;tag=ft" + call_id) << k.name;
    EXPECT_EQ(HeaderOf(m, "Contact"), "<sip:b2b@127.0.0.1:5090>") << k.name;
    EXPECT_EQ(HeaderOf(m, "X-Leg"), "b") << k.name;
    EXPECT_EQ(HeaderOf(m, "X-Account"), "77") << k.name;
    EXPECT_EQ(HeaderOf(m, "Max-Forwards"), "69") << k.name;
    EXPECT_EQ(HeaderOf(m, "Record-Route"), "") << k.name;
    EXPECT_NE(HeaderOf(m, "Call-ID"), call_id) << k.name;
    EXPECT_NE(HeaderOf(m, "Via").find("127.0.0.1:5090"), std::string::npos) << k.name;
    // Linked both ways, INVITE to INVITE.
    EXPECT_EQ(a->LinkedLocal(info.id), invite.id) << k.name;
    EXPECT_EQ(b->LinkedLocal(invite.id), info.id) << k.name;
    EXPECT_EQ(b->GetState(), CKSIPDialogInvite::kCalling) << k.name;
    EXPECT_TRUE(Logged("ksip:ASDLGI[" + std::to_string(a->GetDialogId()) + "]: Linked Dialog Initiated: ASDLGI[" +
                       std::to_string(b->GetDialogId()) + "]"))
        << k.name;
  }
}

TEST_F(BridgeLocal, InitiateLinkOffersReliableProvisionalsOnlyWhenTheCallerDid) {
  struct {
    const char* name;
    std::string supported;  // of the incoming INVITE
    bool offered;
  } cases[] = {
      {"caller without 100rel", "", false},
      {"caller with 100rel", "Supported: 100rel\r\n", true},
  };
  int n = 0;
  for (auto& k : cases) {
    // The second case expects the suppression line to be absent, so the one traced by the first
    // has to go.
    sink.ClearText();
    std::string call_id = "rel" + std::to_string(++n);
    // Both legs have 100rel switched on in each case, so the Supported header of the incoming
    // INVITE is the only thing that can change the outcome.
    BridgeLeg* a = Called(call_id, k.supported, KSIP_DIOPT_100REL);
    BridgeLeg* b = Make();
    a->SetLinkedDialog(b);
    b->SetLinkedDialog(a);
    b->Enable100rel();
    TKSIPTransactionDescriptor invite = a->GetNackTransaction();
    ASSERT_EQ(a->InitiateLink(&invite, nullptr, nullptr, nullptr, nullptr, 1, "127.0.0.3", 5080, nullptr), 0) << k.name;
    const std::string m = stack.Sent("INVITE ").back();
    EXPECT_EQ(HeaderOf(m, "Supported").find("100rel") != std::string::npos, k.offered) << k.name << m;
    EXPECT_EQ(Logged("]: 100REL SUPPRESSED"), !k.offered) << k.name;
    EXPECT_EQ(b->GetOptionFlags() & KSIP_DIOPT_NO_100REL_OUT, 0u) << k.name << ": the setting is put back";
  }
}

}  // namespace
