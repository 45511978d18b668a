// The bridged INVITE dialog in-process: transaction links and their descriptor flags,
// the links of two legs and their ends (Unlink, the manager's unregistration), the
// bridge controller's roles, the link keys of its records and the HA link record.
#include <gtest/gtest.h>

#include <functional>

#include "CKSIPAsDialogInvite.h"
#include "CKSIPDialogHAScanner.h"
#include "dialog_test_kinds.h"

namespace {

using namespace dialog_test;

// A leg whose transaction table the test fills without the stack.
class Leg : public CKSIPAsDialogInvite {
 public:
  // Construction does not register the leg. Tests that look a leg up by its dialog id call
  // Register first.
  explicit Leg(DialogStack& s) : CKSIPAsDialogInvite(&s.messages, &s.manager, &s.dialogs) {}
  // Copies the key into the record as well, because the descriptor carries its own id beside the
  // table key. The test fills in the side, method or CSeq it needs through Stored.
  void Put(uint32_t id) { m_transactionTable.Insert(id)->value.id = id; }
  // The result of Find is dereferenced unchecked, so Put must have run for this id. The reference
  // points into the table, and writes through it change what the leg itself reads.
  TKSIPTransactionDescriptor& Stored(uint32_t id) { return m_transactionTable.Find(id)->value; }
  // Sets the dialog's Call-ID and tags directly, so that a Replaces value can be matched against a
  // leg that has exchanged no message.
  void Identity(const char* call_id, const char* local, const char* remote) {
    m_callId = call_id;
    m_localTag = local;
    m_remoteTag = remote;
  }
};

class AsDialog : public ::testing::Test {
 protected:
  // Many checks here read the trace text through Logged, so the level goes up before the test body
  // runs and back to 0 in the destructor, while the sink still exists.
  AsDialog() { ksip_set_trace_level(1, 3); }
  ~AsDialog() override { ksip_set_trace_level(0, 0); }
  // BuiltMessages is reached through a shared instance, so what one test gathered there is dropped
  // before the next one starts.
  void TearDown() override { BuiltMessages::Instance().Forget(); }
  // The fixture keeps a counted reference in legs, so the raw pointer stays valid until the
  // fixture goes, even after Unlink or DESTROY. This one reference is also the count of 1 that the
  // unregistration test expects.
  Leg* Make() {
    Leg* l = new Leg(stack);
    legs.push_back(CKXPtrCOM<Leg>(l));
    return l;
  }
  bool Logged(const std::string& line) const { return sink.Text().find(line) != std::string::npos; }
  // The scanner works on the string's own buffer, not on a copy. Keep the string alive and
  // unchanged until Deserialize, which is given the same buffer, has read it.
  int Scan(CKSIPDialogHAScanner& scanner, std::string& text) { return scanner.Scan(&text[0], int(text.size())); }

  KsipTestSink sink;
  KsipFakeTimers timers;
  DialogStack stack;
  // Declared after stack on purpose: members are destroyed in reverse order, so the legs are
  // released while the managers they were built with still exist.
  std::vector<CKXPtrCOM<Leg>> legs;
};

TEST_F(AsDialog, TransactionLinksSetTheDescriptorFlags) {
  Leg* a = Make();
  EXPECT_TRUE(a->GetKindFlags() & KSIP_DLGSIG_AS_INVITE);
  a->Put(7);
  // A remote id of 0 means the partner is not known yet: the descriptor is marked pending and no
  // entry is made in the link table.
  a->SetTransactionLink(7, 0);
  EXPECT_EQ(a->Stored(7).flags & (KSIP_TD_LINKED | KSIP_TD_LINK_PENDING), KSIP_TD_LINK_PENDING);
  EXPECT_EQ(a->Links().Size(), 0u);
  // Once the real remote id arrives, the pending flag gives way to the linked flag; the two are
  // not set together.
  a->SetTransactionLink(7, 21);
  EXPECT_EQ(a->Stored(7).flags & (KSIP_TD_LINKED | KSIP_TD_LINK_PENDING), KSIP_TD_LINKED);
  EXPECT_EQ(a->LinkedLocal(21), 7u);
  // Links are found by remote id, so LinkedLocal(21) moves from 7 to 8 and the size stays 1.
  // Transaction 8 was not Put, which shows that a link can be stored without a local descriptor.
  a->SetTransactionLink(8, 21);  // a second link of the same RTID replaces the first
  EXPECT_EQ(a->LinkedLocal(21), 8u);
  EXPECT_EQ(a->Links().Size(), 1u);
  EXPECT_TRUE(Logged("Transaction Link Set: LTID=7, RTID=21\n"));
  // Removal goes by the remote id: the entry for 21 names 8 by now, yet removing (7, 21) empties
  // the table and also clears the flags of descriptor 7. LinkedLocal then gives 0, the value for
  // no link.
  a->RemoveTransactionLink(7, 21);
  EXPECT_EQ(a->Links().Size(), 0u);
  EXPECT_EQ(a->Stored(7).flags & (KSIP_TD_LINKED | KSIP_TD_LINK_PENDING), 0u);
  EXPECT_EQ(a->LinkedLocal(21), 0u);
  EXPECT_TRUE(Logged("Transaction Link Removed: LTID=7, RTID=21\n"));
}

TEST_F(AsDialog, LinkedLegsUnlinkBothWaysAndOnUnregistration) {
  Leg* a = Make();
  Leg* b = Make();
  // The link is set once from each side, so that a points to b and b to a. Two counted references
  // in a circle would keep both legs alive, which is why the ways of ending a link are tested for
  // both ends.
  a->SetLinkedDialog(b);
  b->SetLinkedDialog(a);
  CKXPtrCOM<CKSIPAsDialogInvite> target;
  a->GetLinkTarget(target, KSIP_METHOD_INVITE);
  EXPECT_EQ(target.Get(), b);
  // The target pointer holds a reference of its own. Left set, it would raise b's count to 2 and
  // break the reference check at the end.
  target.Reset();
  // Called on one leg only, yet both must lose their peer.
  a->Unlink();
  EXPECT_EQ(a->GetPeer(), nullptr);
  EXPECT_EQ(b->GetPeer(), nullptr);
  EXPECT_TRUE(Logged("Dialog Link Destroyed with ASDLGI["));

  // The manager's unregistration of every dialog leaves no reference between them.
  a->Register();
  b->Register();
  a->SetLinkedDialog(b);
  b->SetLinkedDialog(a);
  stack.dialogs.UnregisterAllDialogs();
  EXPECT_EQ(a->GetPeer(), nullptr);
  EXPECT_EQ(b->GetPeer(), nullptr);
  // The one reference left is that of the fixture's legs list. A higher count would mean that the
  // manager or the other leg still holds this one.
  EXPECT_EQ(a->GetRefCount(), 1);
  EXPECT_EQ(b->GetRefCount(), 1);
}

TEST_F(AsDialog, BridgeOnAndOff) {
  Leg* c = Make();
  Leg* in = Make();
  Leg* out = Make();
  // A missing leg is refused before anything changes: the result is -1 and the controller's role
  // stays 0.
  EXPECT_EQ(c->BridgeOn(nullptr, out), -1);
  EXPECT_EQ(c->BridgeOn(in, nullptr), -1);
  EXPECT_EQ(c->GetBridgeRole(), 0);
  // Bridging gives out the roles: 1 for the controller, 2 for the IN leg, 3 for the OUT leg, and 0
  // for a dialog in no bridge.
  ASSERT_EQ(c->BridgeOn(in, out), 0);
  EXPECT_EQ(c->GetBridgeRole(), 1);
  EXPECT_EQ(in->GetBridgeRole(), 2);
  EXPECT_EQ(out->GetBridgeRole(), 3);
  EXPECT_TRUE(c->GetOptionFlags() & KSIP_DIOPT_BRIDGED);
  EXPECT_TRUE(in->GetOptionFlags() & KSIP_DIOPT_3PCC_LEG);
  EXPECT_TRUE(out->GetOptionFlags() & KSIP_DIOPT_3PCC_LEG);
  // The two legs are not linked to each other. Both have the controller as peer, so what passes
  // between them goes through it.
  EXPECT_EQ(in->GetPeer(), c);
  EXPECT_EQ(out->GetPeer(), c);
  CKXPtrCOM<CKSIPAsDialogInvite> target;
  c->GetLinkTarget(target, KSIP_METHOD_INVITE);
  EXPECT_EQ(target.Get(), in);
  // The controller's target depends on the method: INVITE leads to the IN leg, BYE to none. The
  // same pointer is passed again, so the call must also clear what the first one left in it.
  c->GetLinkTarget(target, KSIP_METHOD_BYE);
  EXPECT_EQ(target.Get(), nullptr);
  // A leg going away keeps the controller's own link.
  Leg* far = Make();
  // The controller's own peer is kept apart from its IN and OUT legs. When the IN leg unlinks, the
  // controller must drop that leg without touching its link to far.
  c->SetLinkedDialog(far);
  in->Unlink();
  EXPECT_EQ(c->GetPeer(), far);
  // The IN leg has already left, so BridgeOff must cope with a missing leg and still reset the
  // role, option flag and peer of the OUT leg.
  ASSERT_EQ(c->BridgeOff(), 0);
  EXPECT_EQ(c->GetBridgeRole(), 0);
  EXPECT_EQ(out->GetBridgeRole(), 0);
  EXPECT_EQ(c->GetOptionFlags() & KSIP_DIOPT_BRIDGED, 0u);
  EXPECT_EQ(out->GetOptionFlags() & KSIP_DIOPT_3PCC_LEG, 0u);
  EXPECT_EQ(out->GetPeer(), nullptr);
  EXPECT_EQ(c->GetInLeg(), nullptr);
  EXPECT_EQ(c->GetOutLeg(), nullptr);
  // BridgeOff ends the bridge and not the controller's own link, so the link to far is taken down
  // separately.
  c->Unlink();
  EXPECT_TRUE(Logged("BRIDGED=OFF/[F:0x"));
}

TEST_F(AsDialog, RecordsCarryTheLinks) {
  Leg* a = Make();
  Leg* b = Make();
  Leg* in = Make();
  Leg* out = Make();
  // Records name other dialogs by id, and reading one back looks these ids up among the registered
  // dialogs.
  for (Leg* l : {a, b, in, out}) l->Register();
  a->SetLinkedDialog(b);
  // The suppressed methods are a bit mask in which bit n stands for the method with id n. Key 404
  // carries the mask as a decimal number.
  a->SetSuppressedMethods(1u << KSIP_METHOD_INFO);
  a->SetTargetHost("gw.example");
  CKSString text;
  a->Serialize(text);
  std::string t = Text(text);
  EXPECT_NE(t.find("400=" + std::to_string(b->GetDialogId()) + "\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("401=0\r\n"), std::string::npos);
  EXPECT_NE(t.find("404=" + std::to_string(1u << KSIP_METHOD_INFO) + "\r\n"), std::string::npos);
  EXPECT_NE(t.find("405=gw.example\r\n"), std::string::npos);
  // Without an IN leg the key is left out, whereas the role under 401 is written even when it is
  // 0.
  EXPECT_EQ(t.find("402="), std::string::npos);

  // The peers and legs are compared as pointers: the ids in keys 400, 402 and 403 must lead back
  // to the very objects registered above. In the second case 999 and 998 belong to no dialog, so
  // the pointers stay null.
  struct {
    const char* name;
    std::string keys;
    Leg* peer;
    Leg* in;
    Leg* out;
  } cases[] = {
      {"indexed ids", "400=" + std::to_string(b->GetDialogId()) + "\r\n401=1\r\n402=" +
                          std::to_string(in->GetDialogId()) + "\r\n403=" + std::to_string(out->GetDialogId()) +
                          "\r\n404=3\r\n405=h\r\n",
       b, in, out},
      {"unknown ids stay empty", "400=999\r\n402=998\r\n401=1\r\n", nullptr, nullptr, nullptr},
  };
  for (auto& c : cases) {
    Leg* d = Make();
    std::string record = "1=3\r\n2=77\r\n" + c.keys;
    CKSIPDialogHAScanner scanner(stack.messages.BufferManager());
    ASSERT_EQ(Scan(scanner, record), 0) << c.name;
    d->Deserialize(scanner, record.c_str());
    EXPECT_EQ(d->GetPeer(), c.peer) << c.name;
    EXPECT_EQ(d->GetInLeg(), c.in) << c.name;
    EXPECT_EQ(d->GetOutLeg(), c.out) << c.name;
    // The role is taken from key 401 by itself. It is 1 in the second case too, although no leg
    // was found.
    EXPECT_EQ(d->GetBridgeRole(), 1) << c.name;
    // Takes down the restored links, so that d does not go on holding b, in and out into the next
    // case.
    d->Unlink();
    d->BridgeOff();
  }
  a->Unlink();
}

TEST_F(AsDialog, LinkRecordLinksAndUnlinks) {
  Leg* a = Make();
  Leg* b = Make();
  a->Register();
  b->Register();
  std::string id_a = std::to_string(a->GetDialogId());
  std::string id_b = std::to_string(b->GetDialogId());
  // Key 2 names the dialog to change and key 400 its new peer. The record speaks of a alone, but b
  // must get its link back to a as well. The joined string is a temporary that lives until the end
  // of this statement, long enough for the call to read it.
  EXPECT_EQ(stack.dialogs.SyncHandleData(("1=5\r\n2=" + id_a + "\r\n400=" + id_b + "\r\n").c_str()), 0);
  EXPECT_EQ(a->GetPeer(), b);
  EXPECT_EQ(b->GetPeer(), a);
  EXPECT_TRUE(Logged("DLG[" + id_a + "] LINKED WITH DLG[" + id_b + "] << HA <<")) << sink.Text();
  // A peer id of 0 is the order to unlink, and it too works on both legs.
  EXPECT_EQ(stack.dialogs.SyncHandleData(("1=5\r\n2=" + id_a + "\r\n400=0\r\n").c_str()), 0);
  EXPECT_EQ(a->GetPeer(), nullptr);
  EXPECT_EQ(b->GetPeer(), nullptr);
}

}  // namespace

namespace {

using namespace dialog_test;

// A leg that sends nothing: the answers it would give are counted.
class QuietLeg : public Leg {
 public:
  using Leg::Leg;
  // Keeps the status and reports success without looking at the descriptor's transaction. This is
  // what allows the test below to store a pointer that is no real transaction.
  int SendResponse(TKSIPTransactionDescriptor& d, int status, const char*, const char*, int, const CKHdrSet*,
                   int) override {
    answered.push_back(status);
    return 0;
  }
  std::vector<int> answered;
};

TEST_F(AsDialog, LinkedEventsWithoutRelay) {
  QuietLeg* a = new QuietLeg(stack);
  legs.push_back(CKXPtrCOM<Leg>(a));
  Leg* b = Make();
  TKSIPTransactionDescriptor rd;
  rd.id = 40;
  // Starts at 99 so that a call that leaves the output alone can be told from one that writes 0 or
  // a real id.
  uint32_t ltid = 99;
  EXPECT_EQ(a->ProcessLinkedEvent(CKSIPTransactionUser::TIMEOUT, nullptr, rd, ltid), -1);
  EXPECT_TRUE(Logged("ERROR: No linked dialog found. Failed to process transaction. \n"));
  a->SetLinkedDialog(b);
  b->SetLinkedDialog(a);
  // With a peer but no link for transaction 40, the event counts as handled: the result is 0 and
  // ltid keeps its 99. Only the missing peer above gave -1.
  EXPECT_EQ(a->ProcessLinkedEvent(CKSIPTransactionUser::TIMEOUT, nullptr, rd, ltid), 0);
  EXPECT_TRUE(Logged("No link with remote TRN[40]\n"));
  EXPECT_EQ(ltid, 99u);

  // Timer, transport error and the timeout of the peer's client transaction.
  a->Put(5);
  a->Stored(5).side = KSIP_TD_SERVER;
  a->Stored(5).transaction = reinterpret_cast<CKSIPTransaction*>(&rd);  // never dereferenced by the quiet leg
  a->SetTransactionLink(5, 40);
  // Remote 40 is now linked to local 5, so the event finds the local transaction and hands its id
  // back in ltid.
  EXPECT_EQ(a->ProcessLinkedEvent(CKSIPTransactionUser::timer, nullptr, rd, ltid), 0);
  EXPECT_EQ(ltid, 5u);
  EXPECT_EQ(a->ProcessLinkedEvent(CKSIPTransactionUser::TransportERR, nullptr, rd, ltid), 0);
  EXPECT_TRUE(Logged("<< KSIP_TE_TRANSPORTERR; *** TODO ***\n"));
  // Of the three events only TIMEOUT answers the waiting server transaction, with 408. The vector
  // is compared whole, so an answer to the timer or the transport error would show up as well.
  EXPECT_EQ(a->ProcessLinkedEvent(CKSIPTransactionUser::TIMEOUT, nullptr, rd, ltid), 0);
  EXPECT_EQ(a->answered, std::vector<int>{408});

  // A suppressed method leaves no link on either leg.
  a->SetSuppressedMethods(1u << KSIP_METHOD_INFO);
  TKSIPTransactionDescriptor info;
  info.id = 41;
  info.method = KSIP_METHOD_INFO;
  info.side = KSIP_TD_SERVER;
  info.transaction = reinterpret_cast<CKSIPTransaction*>(&rd);
  a->SetTransactionLink(0, 41);  // pending on both legs, as an accepted request leaves it
  b->Put(41);
  b->SetTransactionLink(41, 0);
  // A suppressed request is dropped but still counts as handled, with result 0. No message is
  // passed, so the decision has to rest on the descriptor's method.
  EXPECT_EQ(a->ProcessLinkedEvent(CKSIPTransactionUser::REQUEST, nullptr, info, ltid), 0);
  EXPECT_TRUE(Logged(">> INFO(" + std::to_string(KSIP_METHOD_INFO) + ") << SUPPRESSED\n"));
  EXPECT_EQ(a->LinkedLocal(41), 0u);
  EXPECT_EQ(a->Links().Find(41), nullptr);
  // The pending mark on the peer's own record must go as well, or b would go on waiting for a link
  // that will not come.
  EXPECT_EQ(b->Stored(41).flags & (KSIP_TD_LINKED | KSIP_TD_LINK_PENDING), 0u);

  // The end of the peer's transaction removes the link.
  EXPECT_EQ(a->ProcessLinkedEvent(CKSIPTransactionUser::DESTROY, nullptr, rd, ltid), 0);
  // This takes away the link between 5 and 40. An empty table also confirms that the suppressed
  // transaction 41 left nothing behind.
  EXPECT_EQ(a->Links().Size(), 0u);
  // The descriptor rd ends with this test body, while the fixture holds the leg a little longer.
  // The false pointer is cleared so that the leg's destruction cannot follow it.
  a->Stored(5).transaction = nullptr;
  a->Unlink();
}

}  // namespace

namespace {

using namespace dialog_test;

TEST_F(AsDialog, CopiedHeaders) {
  Leg* a = Make();
  Leg* b = Make();
  a->Identity("a-call@h", "al", "ar");
  b->Identity("b-call@h", "bl", "br");
  a->Register();
  b->Register();
  a->SetLinkedDialog(b);
  b->SetLinkedDialog(a);
  // The relaying leg has no peer and is not registered, so a dialog named in a Refer-To has to be
  // found among the registered ones, a and b.
  Leg* relay = Make();
  auto copied = [&](const std::string& extra, bool request = true) {
    std::string text = PeerRequest("INFO", "z9hG4bKc", 2, "ft", "tt", "c@h", extra);
    // Swaps the start line alone, from the first character up to the first line end, so that the
    // response carries the same headers as the request.
    if (!request) text.replace(0, text.find("\r\n"), "SIP/2.0 200 OK");
    CKXPtrCOM<CKSIPWMessage> m = Message(stack.messages, text, false);
    CKHdrSet set(stack.messages.BufferManager());
    relay->CopyHeaders(set, m.Get());
    return Entries(set);
  };
  std::vector<std::string> got = copied(
      "X-Thing: one\r\nRoute: <sip:r@h;lr>\r\nRecord-Route: <sip:rr@h;lr>\r\nSession-Expires: 90\r\n"
      "Min-SE: 90\r\nRAck: 1 1 INVITE\r\nRSeq: 1\r\nContent-Type: text/plain\r\n");
  // The routes, session timer, RAck, RSeq and Content-Type stay behind, as they belong to one leg
  // or to its body. A request gets Max-Forwards 69 in front of the copied headers; the response
  // below gets none.
  EXPECT_EQ(got, (std::vector<std::string>{std::to_string(KSIP_HDR_MAX_FORWARDS) + ":69", "X-Thing:one"}));
  EXPECT_EQ(copied("X-Thing: two\r\n", false), (std::vector<std::string>{"X-Thing:two"}));

  const std::string refer = std::to_string(KSIP_HDR_REFER_TO) + ":";
  // The Replaces value names leg a as its peer sees it: to-tag al is a's local tag, from-tag ar
  // its remote one. The rewritten value names b from the far side: to-tag br is b's remote tag,
  // from-tag bl its local one. Escapes and the trailing p=1 must survive, and a value that names
  // no known dialog or does not parse passes unchanged.
  struct {
    const char* name;
    std::string value;
    std::string expected;
  } cases[] = {
      {"names one leg", "<sip:x@h?Replaces=a-call%40h%3Bto-tag%3Dal%3Bfrom-tag%3Dar>;p=1",
       "<sip:x@h?Replaces=b-call%40h%3Bto-tag%3Dbr%3Bfrom-tag%3Dbl>;p=1"},
      {"names no known dialog", "<sip:x@h?Replaces=z%40h%3Bto-tag%3Dal%3Bfrom-tag%3Dar>",
       "<sip:x@h?Replaces=z%40h%3Bto-tag%3Dal%3Bfrom-tag%3Dar>"},
      {"no Replaces", "<sip:x@h?Subject=a>", "<sip:x@h?Subject=a>"},
      {"does not parse", "<<?Replaces=%zz;;", "<<?Replaces=%zz;;"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out = copied("Refer-To: " + c.value + "\r\n");
    // Entry 0 is the Max-Forwards of the request and entry 1 the Refer-To. The count is asserted
    // first because out[1] is read next.
    ASSERT_EQ(out.size(), 2u) << c.name;
    EXPECT_EQ(out[1], refer + c.expected) << c.name;
  }
  CKSString replaces;
  // The same text as in the first case above, before its escaping: b's remote tag becomes the
  // to-tag and its local tag the from-tag.
  relay->FormatReplaces(b, replaces);
  EXPECT_EQ(Text(replaces), "b-call@h;to-tag=br;from-tag=bl");
  a->Unlink();
}

}  // namespace

namespace {

using namespace dialog_test;

// A controller whose user counts its dialog events and, when asked, destroys it on
// the first one.
class EndingController : public Leg {
 public:
  using Leg::Leg;
  // Runs inside the OUT leg's Fire, so a DESTROY here takes the bridge apart while that leg is
  // still working on its event. The fixture's reference keeps this object readable afterwards.
  void OnInviteEvent(int code, TKSIPTransactionDescriptor*) override {
    codes.push_back(code);
    if (end) DESTROY();
  }
  bool end = false;
  std::vector<int> codes;
};

TEST_F(AsDialog, OutLegFiresBridgedEventsOnItsPeerFirst) {
  struct {
    const char* name;
    bool peerEnds;
    int result;
    int outState;
  } cases[] = {
      {"peer lives on", false, 0, CKSIPDialogInvite::kConnected},
      {"peer destroyed by the event", true, -1, CKSIPDialogInvite::kCalling},
  };
  for (const auto& c : cases) {
    // Both cases look for the same warning, one for its absence, so the text of an earlier case
    // must not remain.
    sink.ClearText();
    EndingController* ctl = new EndingController(stack);
    legs.push_back(CKXPtrCOM<Leg>(ctl));
    Leg* in = Make();
    Leg* out = Make();
    for (Leg* l : {static_cast<Leg*>(ctl), in, out}) l->Register();
    ASSERT_EQ(ctl->BridgeOn(in, out), 0) << c.name;
    // Set after BridgeOn, so that the controller can end itself on the fired event and not while
    // the bridge is being built.
    ctl->end = c.peerEnds;
    ctl->SetState(CKSIPDialogInvite::kCalling);
    out->SetState(CKSIPDialogInvite::kCalling);
    // The controller's record of the bridged transaction lends the OUT leg its words.
    ctl->Put(9);
    ctl->Stored(9).user1 = 77;
    // The BRIDGED flag, together with the OUT leg's id as owner, marks the transaction as one the
    // bridge sent. That is what sends the event to the controller first.
    TKSIPTransactionDescriptor d;
    d.id = 9;
    d.method = KSIP_METHOD_INVITE;
    d.flags = KSIP_TD_BRIDGED;
    d.owner = out->GetDialogId();
    // If the controller lives on, the OUT leg then makes its own move from calling to connected
    // and returns 0. If the controller has destroyed itself, the leg stops with -1 and stays in
    // calling.
    EXPECT_EQ(out->Fire(CKSIPDialogInvite::k2xxReceived, &d), c.result) << c.name;
    EXPECT_EQ(ctl->codes, std::vector<int>{4}) << c.name << ": the peer fired first";
    EXPECT_EQ(out->GetState(), c.outState) << c.name;
    EXPECT_EQ(Logged("WARNING: linked dialog is destroyed after processing EVENT[" +
                     std::to_string(CKSIPDialogInvite::k2xxReceived) + "]"),
              c.peerEnds)
        << c.name;
    if (!c.peerEnds) {
      // The value 77 comes from the controller's record with the same id 9 and is copied into the
      // OUT leg's descriptor.
      EXPECT_EQ(d.user1, 77u) << c.name;
      // Ends the surviving controller too, so that the checks below on released legs hold for both
      // cases.
      ctl->DESTROY();
    }
    // A destroyed controller has let its legs go: nothing holds the other.
    EXPECT_EQ(out->GetPeer(), nullptr) << c.name;
    EXPECT_EQ(in->GetPeer(), nullptr) << c.name;
    EXPECT_EQ(ctl->GetOutLeg(), nullptr) << c.name;
    // An event of a transaction the bridge did not send fires here alone.
    TKSIPTransactionDescriptor plain;
    out->SetState(CKSIPDialogInvite::kCalling);
    // The descriptor carries no BRIDGED flag and the peer is gone, so the leg makes its own
    // transition and returns 0.
    EXPECT_EQ(out->Fire(CKSIPDialogInvite::k1xxReceived, &plain), 0) << c.name;
  }
}

}  // namespace

namespace {

using namespace dialog_test;

// What a relay refuses, and why: a peer event that names a transaction this leg cannot
// re-issue on gets -1 and its trace, and nothing is sent.
TEST_F(AsDialog, RelayRefusals) {
  Leg* a = Make();
  Leg* b = Make();
  a->SetLinkedDialog(b);
  b->SetLinkedDialog(a);
  TKSIPTransactionDescriptor dummy;
  CKSIPTransaction* fake = reinterpret_cast<CKSIPTransaction*>(&dummy);  // never dereferenced on these paths
  // The peer's INVITE (CSeq 5) and a PRACK that matched it.
  b->Put(30);
  // A CANCEL is matched to the INVITE by this CSeq, and a PRACK by the transaction id 30.
  b->Stored(30).cseq = 5;
  b->Stored(30).side = KSIP_TD_SERVER;
  b->Stored(30).method = KSIP_METHOD_INVITE;
  // Builds the descriptor of a request the peer received. The last argument goes into user2, where
  // a PRACK carries the id of the INVITE it matched.
  auto peer_request = [&](uint32_t id, int method, uint32_t cseq, uint32_t matched) {
    TKSIPTransactionDescriptor d;
    d.id = id;
    d.method = static_cast<uint32_t>(method);
    d.cseq = cseq;
    d.side = KSIP_TD_SERVER;
    d.transaction = fake;
    d.user2 = matched;
    return d;
  };
  // The cases build on each other and must keep their order. For CANCEL, CSeq 6 finds no INVITE, 5
  // finds transaction 30 but no link, and with the link to 44 the local transaction is missing.
  // The first PRACK case then removes that link, so that the next one meets transaction 30
  // unlinked again.
  struct {
    const char* name;
    std::function<void()> arrange;
    TKSIPTransactionDescriptor rd;
    int (Leg::*reissue)(TKSIPTransactionDescriptor&, CKSIPWMessage*, uint32_t&);
    std::string trace;
  } cases[] = {
      {"request without transaction", [] {}, TKSIPTransactionDescriptor(), &Leg::ProcessLTE_REQ,
       "ProcessLTE_REQ: Invalid remote transaction descriptor"},
      {"CANCEL without transaction", [] {}, TKSIPTransactionDescriptor(), &Leg::ProcessLTE_CANCEL,
       "ProcessLTE_CANCEL: Invalid remote transaction descriptor"},
      {"PRACK without transaction", [] {}, TKSIPTransactionDescriptor(), &Leg::ProcessLTE_PRACK,
       "ProcessLTE_PRACK: Invalid remote transaction descriptor"},
      {"response without transaction", [] {}, TKSIPTransactionDescriptor(), &Leg::ProcessLTE_RESP,
       "ProcessLTE_RESP: Invalid remote transaction descriptor"},
      {"ACK without transaction", [] {}, TKSIPTransactionDescriptor(), &Leg::ProcessLTE_ACK,
       "ProcessLTE_ACK: Invalid remote transaction descriptor"},
      {"CANCEL of no INVITE", [] {}, peer_request(31, KSIP_METHOD_CANCEL, 6, 0), &Leg::ProcessLTE_CANCEL,
       "Unable to find remote transaction being canceled: RTD.CSeq=6"},
      {"CANCEL of an unlinked INVITE", [] {}, peer_request(31, KSIP_METHOD_CANCEL, 5, 0), &Leg::ProcessLTE_CANCEL,
       "No link with remote transaction being canceled: TRN[30]"},
      {"CANCEL of a gone local INVITE", [&] { a->SetTransactionLink(44, 30); },
       peer_request(31, KSIP_METHOD_CANCEL, 5, 0), &Leg::ProcessLTE_CANCEL,
       "Unable to find local transaction being canceled: TRN[44]"},
      {"PRACK of no INVITE", [&] { a->RemoveTransactionLink(44, 30); }, peer_request(32, KSIP_METHOD_PRACK, 7, 99),
       &Leg::ProcessLTE_PRACK, "Unable to find remote transaction being PRACKed: RTD.PRACKMatchedTID=99"},
      {"PRACK of an unlinked INVITE", [] {}, peer_request(32, KSIP_METHOD_PRACK, 7, 30), &Leg::ProcessLTE_PRACK,
       "No link with remote transaction being PRACKed: TRN[30]"},
      {"PRACK of a gone local INVITE", [&] { a->SetTransactionLink(45, 30); },
       peer_request(32, KSIP_METHOD_PRACK, 7, 30), &Leg::ProcessLTE_PRACK,
       "Unable to find local transaction being PRACKed: TRN[45]"},
  };
  for (auto& c : cases) {
    c.arrange();
    uint32_t ltid = 0;
    // The message is null, so a refusal has to come from the descriptors and links before any
    // content is read.
    EXPECT_EQ((a->*c.reissue)(c.rd, nullptr, ltid), -1) << c.name;
    EXPECT_TRUE(Logged(c.trace)) << c.name;
    EXPECT_EQ(ltid, 0u) << c.name << ": nothing was linked";
  }
  // A peer's response or ACK whose linked local transaction is gone.
  a->SetTransactionLink(46, 33);
  // Local transaction 46 was linked but not Put, so the link is found and its descriptor is not.
  for (int type : {CKSIPTransactionUser::Response, CKSIPTransactionUser::ACK}) {
    TKSIPTransactionDescriptor rd = peer_request(33, KSIP_METHOD_INVITE, 8, 0);
    uint32_t ltid = 0;
    EXPECT_EQ(a->ProcessLinkedEvent(type, nullptr, rd, ltid), -1) << type;
  }
  EXPECT_TRUE(Logged("Unable to process KSIP_TE_RESPONSE - local TRN[46] does not exists"));
  EXPECT_TRUE(Logged("Unable to process KSIP_TE_ACK - local TRN[46] does not exists"));
  a->Unlink();
}

}  // namespace

namespace {

using namespace dialog_test;

// A leg whose ACKs are kept instead of sent; the test marks its relayed 2xx.
class AckLeg : public Leg {
 public:
  using Leg::Leg;
  // Joins the content type and headers with bars into one string, so that one comparison covers
  // the whole ACK. A dash stands for an ACK without a content type.
  int SendACK(const char* content_type, const char*, int, const CKHdrSet* extra) override {
    sent.push_back(std::string(content_type ? content_type : "-"));
    for (const std::string& e : extra ? Entries(*extra) : std::vector<std::string>()) sent.back() += "|" + e;
    return 0;
  }
  // Stands for a 2xx that was relayed and still waits for its ACK.
  void Mark2xx() { m_got2xx = 1; }
  std::vector<std::string> sent;
};

TEST_F(AsDialog, AckAcceptedOnOneLegAcknowledgesThePeersRelayed2xx) {
  struct {
    const char* name;
    bool connected;  // the accepting leg takes the ACK, or refuses it
    bool relayed2xx;
    std::vector<std::string> sent;
  } cases[] = {
      {"accepted: the peer's ACK carries its content and headers", true, true,
       {"application/sdp|" + std::to_string(KSIP_HDR_MAX_FORWARDS) + ":69|X-Ack-Mark:m"}},
      {"refused: the peer still acknowledges, without body", false, true, {"-"}},
      {"no relayed 2xx: nothing is sent", true, false, {}},
  };
  for (const auto& c : cases) {
    Leg* a = Make();
    AckLeg* b = new AckLeg(stack);
    legs.push_back(CKXPtrCOM<Leg>(b));
    CKXPtrCOM<CKSIPWMessage> ack = Message(
        stack.messages,
        PeerRequest("ACK", "z9hG4bKack", 1, "ft", "tt", "ack@h", "Content-Type: application/sdp\r\nX-Ack-Mark: m\r\n"),
        false);
    a->SetState(c.connected ? CKSIPDialogInvite::kConnected : CKSIPDialogInvite::kCalled);
    // Without a peer the leg's own result comes back: 0 when connected, -1 when it is still in the
    // called state.
    EXPECT_EQ(a->AcceptACK(ack.Get()), c.connected ? 0 : -1) << c.name << ": alone, its own result";
    a->SetLinkedDialog(b);
    b->SetLinkedDialog(a);
    if (c.relayed2xx) b->Mark2xx();
    // The first AcceptACK may have moved the state, so it is set again to give the linked run the
    // same start.
    a->SetState(c.connected ? CKSIPDialogInvite::kConnected : CKSIPDialogInvite::kCalled);
    // With a peer the result is 0 even if this leg refuses the ACK, because the far end must still
    // get an ACK for its 2xx.
    EXPECT_EQ(a->AcceptACK(ack.Get()), 0) << c.name;
    EXPECT_EQ(b->sent, c.sent) << c.name;
    // Sending the ACK uses up the mark, so a repeated ACK would not be relayed again. In the last
    // case the mark was not set at all.
    EXPECT_FALSE(b->Got2xx()) << c.name << ": one ACK for one 2xx";
    a->Unlink();
  }
}

}  // namespace
