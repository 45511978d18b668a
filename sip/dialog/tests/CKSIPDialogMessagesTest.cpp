// The dialog base's messages as built and sent over the test stack: route sets from
// Record-Route, strict routing, option tags, CANCEL, Contact in requests and
// responses, the HA backup rule and unregistered sends.
#include <gtest/gtest.h>

#include "dialog_test_kinds.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/transaction/CKSIPTransactionManager.h"

namespace {

using namespace dialog_test;

// Contact headers are compared with this text verbatim, so the dialogs must send it unchanged.
const char* kLocalContact = "<sip:stack@127.0.0.1:5060>";

// The members are destroyed in reverse order, so the dialogs in held go before the stack they use.
class DialogMessages : public ::testing::Test {
 protected:
  DialogMessages() { ksip_set_trace_level(1, 4); }
  ~DialogMessages() override { ksip_set_trace_level(0, 0); }
  void TearDown() override {
    // Everything the stack sent is handed over for checking here, while the stack still exists.
    // Tests therefore need not check the general form of their messages themselves.
    BuiltMessages::Instance().AddAll(stack.AllSent());
    BuiltMessages::Instance().Check();
  }

  // An outgoing dialog to 127.0.0.2:5070 with a local Contact.
  TestDialog* Initiated(CKSIPDialogManager* manager = nullptr) {
    // Without a manager argument the dialog belongs to the stack's own manager. A manager passed
    // in must still exist when the dialog is torn down.
    auto* d = manager ? new TestDialog(stack, manager) : new TestDialog(stack);
    held.push_back(CKXPtrCOM<CKSIPDialog>(d));
    CKSIPWURI target = Parsed<CKSIPWURI>(stack.messages, "sip:peer@127.0.0.2:5070");
    CKSIPWEndPoint local = Parsed<CKSIPWEndPoint>(stack.messages, "\"Stack\" <sip:stack@127.0.0.1>");
    CKSIPWEndPoint remote = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:peer@127.0.0.2>");
    EXPECT_EQ(d->Initiate(&target, &local, &remote, kViaPrefix, nullptr, nullptr, 0, nullptr, 1, "127.0.0.2", 5070,
                          nullptr),
              0);
    d->SetLocalContactText(kLocalContact);
    return d;
  }
  // The last text sent whose first line starts so.
  std::string LastSent(const std::string& start) {
    std::vector<std::string> all = stack.Sent(start);
    // An empty string stands for nothing sent, so a test that reads headers from the result should
    // first assert that it is not empty.
    return all.empty() ? "" : all.back();
  }
  // The extra text lands between Contact and Content-Length, so it must consist of whole header
  // lines, each ending in CRLF. The reason phrase is OK for any status. These responses go
  // straight to the dialog's setters and are not matched to a transaction.
  std::string Response(int status, const std::string& extra) {
    return "SIP/2.0 " + std::to_string(status) + " OK\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-x\r\n"
           "From: <sip:stack@127.0.0.1>;tag=l1\r\nTo: <sip:peer@127.0.0.2>;tag=r1\r\n"
           "Call-ID: rr-1@127.0.0.1\r\nCSeq: 1 INVITE\r\n"
           "Contact: <sip:peer@127.0.0.2:5070>\r\n" + extra + "Content-Length: 0\r\n\r\n";
  }

  KsipTestSink sink;
  KsipFakeTimers timers;
  DialogStack stack;
  std::vector<CKXPtrCOM<CKSIPDialog>> held;
};

TEST_F(DialogMessages, RouteSetFromRecordRoute) {
  std::string many;
  for (int i = 0; i < 101; ++i) many += (i ? ", " : "") + std::string("<sip:h") + std::to_string(i) + ";lr>";
  // Cutting at the last comma drops the 101st element, which leaves h0 to h99: exactly the largest
  // number that is accepted.
  std::string hundred = many.substr(0, many.rfind(','));
  struct {
    const char* name;
    std::string record_route;  // header lines
    int reverse;
    std::vector<std::string> routes;
    const char* host;
    const char* trace;
  } cases[] = {
      {"initiating side reverses", "Record-Route: <sip:p1;lr>,<sip:p2;lr>\r\n", 1,
       {"36:<sip:p2;lr>", "36:<sip:p1;lr>"}, "p2", ""},
      {"receiving side keeps the order", "Record-Route: <sip:p1;lr>, <sip:p2;lr>\r\n", 0,
       {"36:<sip:p1;lr>", "36:<sip:p2;lr>"}, "p1", ""},
      {"two headers reversed as a whole", "Record-Route: <sip:p1;lr>\r\nRecord-Route: <sip:p2;lr>, <sip:p3;lr>\r\n", 1,
       {"36:<sip:p3;lr>", "36:<sip:p2;lr>", "36:<sip:p1;lr>"}, "p3", ""},
      {"empty elements are skipped", "Record-Route: <sip:p1;lr>,,<sip:p2;lr>\r\n", 0,
       {"36:<sip:p1;lr>", "36:<sip:p2;lr>"}, "p1", ""},
      {"101 elements skip the header", "Record-Route: " + many + "\r\n", 0, {}, "peer",
       "Failed to parse Record-Route header, too many hops"},
      {"no Record-Route: the remote target is the next hop", "", 0, {}, "127.0.0.2", ""},
  };
  for (const auto& c : cases) {
    TestDialog* d = Initiated();
    auto m = Message(stack.messages, Response(200, c.record_route));
    // The remote target has to be set first, since SetRouteSet falls back on it when no route
    // results.
    ASSERT_EQ(d->SetContact(m.Get()), 0);
    sink.ClearText();
    // The call returns 0 even when a header with too many hops is skipped. Only the trace and the
    // empty route set show that case.
    EXPECT_EQ(d->SetRouteSet(m.Get(), c.reverse), 0) << c.name;
    EXPECT_EQ(Entries(d->GetRouteSet()), c.routes) << c.name;
    EXPECT_EQ(Text(d->GetTransportHost()), std::string(c.host == std::string("peer") ? "127.0.0.2" : c.host))
        << c.name;
    // An empty trace text means that the case makes no claim about the trace.
    if (*c.trace) {
      EXPECT_NE(sink.Text().find(c.trace), std::string::npos) << c.name;
    }
  }
  // A hundred elements are still used.
  TestDialog* d = Initiated();
  auto m = Message(stack.messages, Response(200, "Record-Route: " + hundred + "\r\n"));
  d->SetRouteSet(m.Get(), 0);
  EXPECT_EQ(d->GetRouteSet().Count(), 100);
  // The next hop of a TLS route.
  m = Message(stack.messages, Response(200, "Record-Route: <sip:p9:5071;transport=tls;lr>\r\n"));
  // The new route set replaces the hundred entries, and the next hop takes host, port and
  // transport from the first route's URI.
  d->SetRouteSet(m.Get(), 0);
  EXPECT_EQ(Text(d->GetTransportHost()), "p9");
  EXPECT_EQ(d->GetTransportPort(), 5071);
  EXPECT_EQ(d->GetTransportType(), 3);
  // An unparsed message changes nothing.
  CKXPtrCOM<CKSIPWMessage> empty;
  stack.messages.NewMessage(empty);
  EXPECT_EQ(d->SetRouteSet(empty.Get(), 0), -1);
  EXPECT_EQ(d->SetContact(empty.Get()), -1);
}

// An INVITE-kind dialog whose state machine the Record-Route options consult.
class InviteKind : public TestDialog, public CKXFSM {
 public:
  // The dialog is its own state machine, so a test can put it into any state with SetState and
  // need not play the call through.
  explicit InviteKind(DialogStack& s) : TestDialog(s) {
    m_kindFlags |= KSIP_DLGSIG_INVITE;
    Init(11, 33);
  }
};

// Each ignore option works only in its own state. The 1xx option takes effect in state 2, but in
// state 7 the same option leaves the new Record-Route in force.
TEST_F(DialogMessages, RecordRouteOptions) {
  struct {
    const char* name;
    uint32_t option;
    int state;
    bool ignored;
    const char* trace;
  } cases[] = {
      {"called, ignoring in called", KSIP_DLGOPT_IGNORE_RR_INVITE_IN, 1, true, "IGNORE_RR_INVITE_IN=TRUE:RR IGNORED"},
      {"connected, ignoring 2xx", KSIP_DLGOPT_IGNORE_RR_2XX_IN, 7, true, "IGNORE_RR_2XX_IN=TRUE:RR IGNORED"},
      {"calling, ignoring 1xx", KSIP_DLGOPT_IGNORE_RR_1XX_IN, 2, true, "IGNORE_RR_1XX_IN=TRUE:RR IGNORED"},
      {"an option of another state", KSIP_DLGOPT_IGNORE_RR_1XX_IN, 7, false, ""},
  };
  for (const auto& c : cases) {
    auto* d = new InviteKind(stack);
    held.push_back(CKXPtrCOM<CKSIPDialog>(d));
    auto first = Message(stack.messages, Response(200, "Record-Route: <sip:old;lr>\r\n"));
    d->SetContact(first.Get());
    // The old route is stored before the option is set. If it came later it could be ignored too,
    // and the two outcomes could not be told apart.
    d->SetRouteSet(first.Get(), 1);
    d->SetOptionFlags(c.option);
    d->SetState(c.state);
    auto m = Message(stack.messages, Response(200, "Record-Route: <sip:new;lr>\r\n"));
    sink.ClearText();
    // Ignoring the header is not an error: the result is 0 and the earlier route set stays in
    // place.
    EXPECT_EQ(d->SetRouteSet(m.Get(), 1), 0);
    EXPECT_EQ(Entries(d->GetRouteSet()),
              (std::vector<std::string>{c.ignored ? "36:<sip:old;lr>" : "36:<sip:new;lr>"}))
        << c.name;
    if (*c.trace) {
      EXPECT_NE(sink.Text().find(c.trace), std::string::npos) << c.name;
    }
  }
  // The next hop from the ms-fe parameter of the first route.
  TestDialog* d = Initiated();
  d->SetOptionFlags(KSIP_DLGOPT_MSFT_RR);
  auto m = Message(stack.messages, Response(200, "Record-Route: <sip:p1:5070;lr;ms-fe=fe1.example>\r\n"));
  d->SetRouteSet(m.Get(), 0);
  // The ms-fe parameter replaces only the host. The port still comes from the route's URI, so
  // p1:5070 with ms-fe=fe1.example gives fe1.example and 5070.
  EXPECT_EQ(Text(d->GetTransportHost()), "fe1.example");
  EXPECT_EQ(d->GetTransportPort(), 5070);
  m = Message(stack.messages, Response(200, "Record-Route: <sip:p2;lr>\r\n"));
  sink.ClearText();
  // With the option set but no ms-fe parameter, the next hop is the route's own host and the trace
  // says so.
  d->SetRouteSet(m.Get(), 0);
  EXPECT_EQ(Text(d->GetTransportHost()), "p2");
  EXPECT_NE(sink.Text().find("No MSFT specific Record-Route header params detected"), std::string::npos);
}

// A first route without lr is a strict router. Its URI becomes the request URI, it leaves the
// Route list, and the remote target is appended as the last route. So p1, p2 and target peer give
// the request URI sip:p1 and the routes p2, peer.
TEST_F(DialogMessages, LooseAndStrictRouting) {
  struct {
    const char* name;
    const char* record_route;
    const char* uri;
    std::vector<std::string> routes;
  } cases[] = {
      {"loose router first", "<sip:p1;lr>, <sip:p2;lr>", "sip:peer@127.0.0.2:5070", {"<sip:p1;lr>", "<sip:p2;lr>"}},
      {"strict router first", "<sip:p1>, <sip:p2;lr>", "sip:p1", {"<sip:p2;lr>", "<sip:peer@127.0.0.2:5070>"}},
  };
  for (const auto& c : cases) {
    TestDialog* d = Initiated();
    auto m = Message(stack.messages, Response(200, std::string("Record-Route: ") + c.record_route + "\r\n"));
    d->SetContact(m.Get());
    d->SetRouteSet(m.Get(), 0);
    // The route hosts are made-up names. Overriding the destination lets the request really go out
    // while its route headers stay as computed.
    d->target_host = "127.0.0.2";
    d->target_port = 5070;
    ASSERT_EQ(d->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr, nullptr), 0) << c.name;
    std::string sent = LastSent("INFO ");
    View v = OwnView(sent);
    EXPECT_EQ(v.uri, c.uri) << c.name;
    EXPECT_EQ(v.routes, c.routes) << c.name;
    EXPECT_EQ(HeadersOf(sent, "Route").size(), c.routes.size()) << "one Route header a route";
  }
}

TEST_F(DialogMessages, OptionTagsOfRequests) {
  // The dialog's bits govern the tags it knows: a timer without its bit is removed, a missing one
  // with its bit is added, and 100rel is not doubled when the caller already gave it. Unknown tags
  // such as foo and bar pass through. The caller's headers are merged into one, with added tags at
  // the end.
  struct {
    const char* name;
    uint32_t options;
    uint32_t require_bits;
    uint32_t supported_bits;
    std::vector<std::pair<int, std::string>> caller;
    std::vector<std::string> require;
    std::vector<std::string> supported;
  } cases[] = {
      {"a caller's tag outside the bits goes", 0, KSIP_DLGTAG_100REL, 0, {{KSIP_HDR_REQUIRE, "100rel, timer"}},
       {"100rel"}, {}},
      {"option 0x800 keeps the caller's headers", KSIP_DLGOPT_KEEP_OPTION_TAGS, KSIP_DLGTAG_100REL, 0,
       {{KSIP_HDR_REQUIRE, "100rel, timer"}, {KSIP_HDR_SUPPORTED, "timer, foo"}},
       {"100rel, timer"}, {"timer, foo"}},
      {"the bits add the tags", 0, KSIP_DLGTAG_100REL | KSIP_DLGTAG_TIMER, KSIP_DLGTAG_TIMER, {},
       {"100rel,timer"}, {"timer"}},
      {"two caller headers become one", 0, 0, KSIP_DLGTAG_100REL, {{KSIP_HDR_SUPPORTED, "foo"},
       {KSIP_HDR_SUPPORTED, "bar"}}, {}, {"foo,bar,100rel"}},
      {"a header left empty is dropped", 0, 0, 0, {{KSIP_HDR_SUPPORTED, "timer"}}, {}, {}},
  };
  for (const auto& c : cases) {
    TestDialog* d = Initiated();
    d->SetOptionFlags(c.options);
    // The first argument selects the header: 0 is Require and 2 is Supported.
    d->SetTagBits(0, c.require_bits);
    d->SetTagBits(2, c.supported_bits);
    CKHdrSet extra(stack.messages.BufferManager());
    for (const auto& h : c.caller) extra.AddHeader(h.first, h.second.c_str(), true);
    ASSERT_EQ(d->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, &extra, nullptr), 0) << c.name;
    std::string sent = LastSent("INFO ");
    EXPECT_EQ(HeadersOf(sent, "Require"), c.require) << c.name;
    EXPECT_EQ(HeadersOf(sent, "Supported"), c.supported) << c.name;
  }
}

// Adding looks for the tag as a substring, so "a100relb" already counts as holding 100rel and
// stays as it is. Removing rebuilds the list without spaces, as in "timer, 100rel, x" to
// "timer,x", and gives -1 when the tag is absent.
TEST_F(DialogMessages, EditOptionTag) {
  TestDialog* d = Initiated();
  struct {
    const char* list;
    const char* tag;
    bool add;
    int result;
    const char* after;
  } cases[] = {
      {"", "100rel", true, 0, "100rel"},
      {"timer", "100rel", true, 0, "timer,100rel"},
      {"a100relb", "100rel", true, 0, "a100relb"},  // a tag anywhere counts
      {"100rel, timer", "timer", false, 0, "100rel"},
      {"timer, 100rel, x", "100rel", false, 0, "timer,x"},
      {"x", "timer", false, -1, "x"},
  };
  for (const auto& c : cases) {
    // The list is edited in place, so each case works on its own copy.
    CKSString list = c.list;
    EXPECT_EQ(d->EditOptionTag(list, c.tag, c.add), c.result) << c.list << " " << c.tag;
    EXPECT_EQ(Text(list), c.after) << c.list << " " << c.tag;
  }
}

TEST_F(DialogMessages, CancelOfAnInvite) {
  TestDialog* d = Initiated();
  auto rr = Message(stack.messages, Response(200, "Record-Route: <sip:p1;lr>\r\n"));
  // The route, like the tag bits below, gives the INVITE headers that the CANCEL must not copy.
  d->SetRouteSet(rr.Get(), 0);
  d->target_host = "127.0.0.2";
  d->target_port = 5070;
  d->SetTagBits(0, KSIP_DLGTAG_100REL);
  d->SetTagBits(2, KSIP_DLGTAG_TIMER);
  TKSIPTransactionDescriptor invite;
  ASSERT_EQ(d->SendRequest(KSIP_METHOD_INVITE, nullptr, nullptr, 0, nullptr, &invite), 0);
  uint32_t cseq_after_invite = d->GetLocalCSeq();
  sink.ClearText();
  // SIP allows a CANCEL only after a provisional response. Before that the call fails, traces the
  // reason and sends nothing.
  EXPECT_EQ(d->Cancel(invite, nullptr), -1);
  EXPECT_NE(sink.Text().find("- no response received yet"), std::string::npos);
  EXPECT_TRUE(stack.Sent("CANCEL ").empty());
  std::string invite_text = LastSent("INVITE ");
  // The 180 is what makes the same call succeed below.
  stack.Datagram(ResponseTo(invite_text, 180, "peer-9"));
  TKSIPTransactionDescriptor info;
  ASSERT_EQ(d->Cancel(invite, &info), 0);
  EXPECT_NE(info.transaction, nullptr);
  EXPECT_TRUE(d->IsTransactionRegistered(info.id));
  EXPECT_EQ(info.method, static_cast<uint32_t>(KSIP_METHOD_CANCEL));
  std::string cancel = LastSent("CANCEL ");
  ASSERT_FALSE(cancel.empty());
  View c = OwnView(cancel), i = OwnView(invite_text);
  EXPECT_EQ(c.uri, i.uri);
  EXPECT_EQ(c.cseq, i.cseq);
  EXPECT_EQ(c.cseq_method, "CANCEL");
  // The server finds the INVITE to cancel by the top Via branch, so the CANCEL must repeat it. The
  // CSeq number is repeated as well, and only the CSeq method differs.
  EXPECT_EQ(c.via_branch, i.via_branch);
  EXPECT_EQ(HeaderOf(cancel, "Via"), HeaderOf(invite_text, "Via"));
  EXPECT_EQ(HeaderOf(cancel, "To"), HeaderOf(invite_text, "To"));
  EXPECT_EQ(HeaderOf(cancel, "From"), HeaderOf(invite_text, "From"));
  for (const char* absent : {"Contact", "Route", "Require", "Supported"})
    EXPECT_EQ(HeaderOf(cancel, absent), "") << absent;
  // Shows that the INVITE did carry these headers. Otherwise their absence from the CANCEL would
  // prove nothing.
  for (const char* present : {"Contact", "Route", "Require", "Supported"})
    EXPECT_NE(HeaderOf(invite_text, present), "") << present << " in the INVITE";
  EXPECT_EQ(d->GetLocalCSeq(), cseq_after_invite) << "a CANCEL leaves the local CSeq";
  // Only a client INVITE can be cancelled.
  TKSIPTransactionDescriptor wrong = invite;
  // The descriptor still names the live INVITE transaction, but its method field alone is enough
  // for Cancel to refuse.
  wrong.method = KSIP_METHOD_BYE;
  EXPECT_EQ(d->Cancel(wrong, nullptr), -1);
}

TEST_F(DialogMessages, ContactInRequests) {
  struct {
    int method;
    const char* start;
    bool contact;
  } cases[] = {
      {KSIP_METHOD_INFO, "INFO ", true},
      {KSIP_METHOD_BYE, "BYE ", false},
      {KSIP_METHOD_INVITE, "INVITE ", true},
  };
  TestDialog* d = Initiated();
  // All cases use one dialog, so the local CSeq keeps climbing. Starting from 0, INFO, BYE and
  // INVITE go out with 1, 2 and 3. The BYE is an ordinary request here and does not stop the
  // dialog from sending.
  for (const auto& c : cases) {
    uint32_t cseq = d->GetLocalCSeq();
    ASSERT_EQ(d->SendRequest(c.method, nullptr, nullptr, 0, nullptr, nullptr), 0);
    std::string sent = LastSent(c.start);
    EXPECT_EQ(HeaderOf(sent, "Contact") == kLocalContact, c.contact) << c.start;
    EXPECT_EQ(d->GetLocalCSeq(), cseq + 1);
    EXPECT_EQ(OwnView(sent).cseq, std::to_string(cseq + 1));
    EXPECT_EQ(d->GetLastRequest() ? d->GetLastRequest()->GetMethodId() : -1, c.method);
  }
  // A User-Agent override replaces the callers' ones.
  CKHdrSet extra(stack.messages.BufferManager());
  extra.AddHeader(KSIP_HDR_USER_AGENT, "caller/1", true);
  ASSERT_EQ(d->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, &extra, nullptr), 0);
  EXPECT_EQ(HeadersOf(LastSent("INFO "), "User-Agent"), (std::vector<std::string>{"caller/1"}));
  d->SetUserAgent("override/2");
  // The same caller header is passed again. Getting exactly one value back shows that the override
  // replaces it rather than adding a second User-Agent.
  ASSERT_EQ(d->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, &extra, nullptr), 0);
  EXPECT_EQ(HeadersOf(LastSent("INFO "), "User-Agent"), (std::vector<std::string>{"override/2"}));
}

TEST_F(DialogMessages, ContactInResponses) {
  TestDialog* made = nullptr;
  // The stack calls this while it handles the INVITE below, so made is filled in before Datagram
  // returns. The dialog goes into held before Accept, which gives it an owner from the start.
  stack.factory.make_dialog = [&](CKSIPTransaction* t, CKSIPWMessage* r) -> CKSIPDialog* {
    made = new TestDialog(stack);
    held.push_back(CKXPtrCOM<CKSIPDialog>(made));
    made->Accept(t, r, kViaPrefix);
    made->SetLocalContactText(kLocalContact);
    return made;
  };
  stack.Datagram(PeerRequest("INVITE", "z9hG4bK-inv-1", 1, "uac-1", "", "resp-1@127.0.0.2"));
  ASSERT_NE(made, nullptr);
  // The dialog keeps the descriptor of the request it accepted, and the responses below are sent
  // through it.
  TKSIPTransactionDescriptor d = made->last;
  ASSERT_NE(d.transaction, nullptr);
  struct {
    int status;
    // Among the provisional responses only the reliable 183 carries a Contact, while the 200
    // carries one without the flag. The 200 comes last because no provisional response may follow
    // a final one.
    bool reliable;  // the transaction's flag 0x20
    bool contact;
  } cases[] = {{183, false, false}, {183, true, true}, {180, false, false}, {200, false, true}};
  for (const auto& c : cases) {
    unsigned flags = d.transaction->GetFlags();
    // The flag is set or cleared for each case directly on the transaction, with its other flags
    // kept, so no Require or PRACK exchange is needed.
    d.transaction->SetFlags(c.reliable ? flags | KSIP_TRN_FLAG_100REL : flags & ~KSIP_TRN_FLAG_100REL);
    ASSERT_EQ(made->SendResponse(d, c.status, nullptr, nullptr, 0, nullptr, 0), 0);
    std::string sent = LastSent("SIP/2.0 " + std::to_string(c.status) + " ");
    EXPECT_EQ(HeaderOf(sent, "Contact") == kLocalContact, c.contact) << c.status << " " << c.reliable;
    EXPECT_NE(HeaderOf(sent, "To").find(";tag=" + Text(made->GetLocalTag())), std::string::npos);
  }
  // Refused descriptors.
  TKSIPTransactionDescriptor none;
  EXPECT_EQ(made->SendResponse(none, 200, nullptr, nullptr, 0, nullptr, 0), -1);
  TKSIPTransactionDescriptor client = d;
  // The transaction is still a valid server transaction. The side field alone makes the dialog
  // refuse, since a client transaction cannot send a response.
  client.side = KSIP_TD_CLIENT;
  EXPECT_EQ(made->SendResponse(client, 200, nullptr, nullptr, 0, nullptr, 0), -1);
}

// A manager whose HA fields say: enabled, this node is a backup.
class BackupManager : public CKSIPDialogManager {
 public:
  // Writing the two fields directly puts the manager into the backup role without a sync dialog or
  // HAInit.
  explicit BackupManager(CKSIPTransactionManager* t) : CKSIPDialogManager(nullptr, t) {
    m_haEnabled = 1;
    m_primary = 0;
  }
};

TEST_F(DialogMessages, BackupNodeSendsOnlyWithTheKindFlag) {
  BackupManager backup(&stack.manager);
  TestDialog* d = Initiated(&backup);
  size_t before = stack.AllSent().size();
  sink.ClearText();
  TKSIPTransactionDescriptor info;
  // A suppressed send still returns 0. Callers can tell it only by the null transaction, and the
  // local CSeq is not used up.
  EXPECT_EQ(d->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr, &info), 0);
  EXPECT_NE(sink.Text().find(":REQ:>>>>SUPPRESSED(SYNC&BACKUP)<<<<"), std::string::npos);
  EXPECT_EQ(stack.AllSent().size(), before);
  EXPECT_EQ(info.transaction, nullptr);
  EXPECT_EQ(d->GetLocalCSeq(), 0u);
  // With this kind flag the dialog may send from a backup node, so the same call now goes out.
  d->AddKindFlags(KSIP_DLGSIG_HA_SEND);
  EXPECT_EQ(d->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr, &info), 0);
  EXPECT_EQ(stack.Sent("INFO ").size(), 1u);
  // The dialog outlives this test body in held, but its manager is a local. It has to be torn down
  // while the manager still exists.
  d->DESTROY();
}

TEST_F(DialogMessages, UnregisteredSendAndFailedSend) {
  TestDialog* d = Initiated();
  TKSIPTransactionDescriptor info;
  // The flag is read from the descriptor passed in, so it must be set before the call. On return
  // the descriptor has the keep flag set too.
  info.flags = KSIP_TD_NO_REGISTER;
  ASSERT_EQ(d->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr, &info), 0);
  ASSERT_NE(info.transaction, nullptr);
  EXPECT_FALSE(d->IsTransactionRegistered(info.id));
  EXPECT_EQ(info.flags & KSIP_TD_KEEP, KSIP_TD_KEEP);
  std::string sent = LastSent("INFO ");
  ASSERT_FALSE(sent.empty());
  sink.ClearText();
  // The 200 still reaches the dialog, which finds no entry for the transaction, traces that and
  // raises no event.
  stack.Datagram(ResponseTo(sent, 200, "peer-2"));
  char line[96];
  snprintf(line, sizeof line, "ksip:DLG[%d]: TRN[%d] not registered, ignored\n", static_cast<int>(d->GetDialogId()),
           static_cast<int>(info.id));
  EXPECT_NE(sink.Text().find(line), std::string::npos);
  EXPECT_TRUE(d->events.empty());

  // A request that cannot go out leaves no transaction behind.
  size_t transactions = stack.manager.Transactions().Size();
  d->target_host = "127.0.0.2";
  // A port of -1 makes the send itself fail, after the dialog has started on the request.
  d->target_port = -1;
  TKSIPTransactionDescriptor failed;
  EXPECT_NE(d->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr, &failed), 0);
  EXPECT_EQ(failed.transaction, nullptr);
  // The dialog's table is empty because the INFO above was never registered and the failed one was
  // removed again. The stack's table must be back at its earlier size as well.
  EXPECT_EQ(d->Transactions().Size(), 0u);
  EXPECT_EQ(stack.manager.Transactions().Size(), transactions);
  // A missing Via prefix fails before anything is built.
  TestDialog bare(stack);
  // This dialog was never initiated, so it has no Via prefix to build a request with.
  EXPECT_EQ(bare.SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr, nullptr), -1);
}

TEST_F(DialogMessages, LocalTagAndContact) {
  TestDialog* d = Initiated();
  ASSERT_EQ(d->SetLocalTag("newtag"), 0);
  EXPECT_EQ(Text(d->GetLocalTag()), "newtag");
  // Setting the tag also updates the local endpoint, whose text goes into the From or To header,
  // so the two cannot drift apart.
  EXPECT_EQ(Text(ksip_dialog_value_text(d->GetLocalEndPoint())), "\"Stack\" <sip:stack@127.0.0.1>;tag=newtag");
  auto m = Message(stack.messages, Response(200, "").replace(
      Response(200, "").find("Contact: <sip:peer@127.0.0.2:5070>"), 34, "Contact: <sip:x@10.0.0.1>;expires=5, <sip:y@h>"));
  ASSERT_EQ(d->SetContact(m.Get()), 0);
  // The remote target is the bare URI, while the contact text below keeps the brackets and the
  // expires parameter.
  EXPECT_EQ(Text(ksip_dialog_value_text(d->GetRemoteTarget())), "sip:x@10.0.0.1");
  EXPECT_EQ(Text(d->GetRemoteContactText()), "<sip:x@10.0.0.1>;expires=5") << "the first of two values";
  // The closing bracket is missing, so the endpoint cannot be parsed. The failure must leave the
  // remote target from the previous message in place.
  auto bad = Message(stack.messages, Response(200, "").replace(
      Response(200, "").find("Contact: <sip:peer@127.0.0.2:5070>"), 34, "Contact: <sip:x@10.0.0.1"), false);
  sink.ClearText();
  EXPECT_EQ(d->SetContact(bad.Get()), -1);
  EXPECT_NE(sink.Text().find("ERROR - Failed to parse contact endpoint"), std::string::npos);
  EXPECT_EQ(Text(ksip_dialog_value_text(d->GetRemoteTarget())), "sip:x@10.0.0.1") << "unchanged";
}

}  // namespace
