// The dialog manager's dialog-info notifications (subscriptions accepted from the test
// stack, the NOTIFY bodies checked exactly and against the RFC 4235 schema) and its
// high-availability side: enabling, records in application mode, the record
// handlers, the sync dialog between two test stacks, the role switch on the fake
// clock and the import of a replicated dialog's pending transaction.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "CKSIPDialogHAScanner.h"
#include "CKSIPDialogInvite.h"
#include "CKSIPDialogManager.h"
#include "CKSIPDialogSubscribe.h"
#include "dialog_test_kinds.h"
#include "sip/stack/transaction/CKSIPTransactionManager.h"
#include "testsupport/peer_process.h"

namespace {

using namespace dialog_test;

// The manager must repeat this text unchanged as the Contact of its 200 answers. The in-dialog
// unsubscribe further down is sent to the same URI without the angle brackets.
const char* kNotifierContact = "<sip:notifier@127.0.0.1:5060>";

// A dialog of a given identity, made without the stack.
class Watched : public CKSIPDialog {
 public:
  // The base gets no transaction manager, so the object serves as a record of identity. The kind
  // is ORed in, which keeps flags the base constructor may have set.
  Watched(CKSIPWMessageFactory* f, CKSIPDialogManager* m, const char* call_id, const char* local, const char* remote,
          uint32_t kind = KSIP_DLGSIG_INVITE)
      : CKSIPDialog(f, nullptr, m) {
    m_callId = call_id;
    m_localTag = local;
    m_remoteTag = remote;
    m_kindFlags |= kind;
  }
};

// The INVITE dialog with its import fields and next hop set by the test.
class ImportDialog : public CKSIPDialogInvite {
 public:
  using CKSIPDialogInvite::CKSIPDialogInvite;
  // Fills what ImportCIT reads from a replicated dialog: the signature, the saved request and
  // response texts and an address. The next hop is fixed here and differs from the address passed
  // in, so the two cannot be confused.
  void SetImport(int kind, const std::string& invite, const std::string& response, const std::string& address) {
    m_importedKind = static_cast<int16_t>(kind);
    m_importedInvite = invite.c_str();
    m_importedResponse = response.c_str();
    m_importedAddress = address.c_str();
    m_transportType = 1;
    m_transportHost = "127.0.0.2";
    m_transportPort = 5070;
  }
  int ImportedKind() const { return m_importedKind; }
};

// Creates plain INVITE dialogs from registration records, as a stack would.
class TestDialogFactory : public CKSIPDialogFactory {
 public:
  explicit TestDialogFactory(CKSIPWMessageFactory* messages) : m_messages(messages) {}
  // The record is not read, so the id and Call-ID that the tests find on a copy must be filled in
  // after this returns. With refuse set it returns null, which stands for a stack that cannot
  // create the dialog.
  CKSIPDialog* CreateDialog(CKSIPDialogHAScanner& record) override {
    if (refuse) return nullptr;
    auto* d = new CKSIPDialogInvite(m_messages, transactions, manager);
    ++created;
    return d;
  }
  // Counts the call and deletes nothing. The tests use the count to show that the manager reports
  // a replicated dialog's removal to its factory.
  void ReleaseDialog(CKSIPDialog*) override { ++released; }
  CKSIPWMessageFactory* m_messages;
  // Both pointers stay null until a test sets them, because the manager is often built after the
  // factory and needs the factory's address first.
  CKSIPTransactionManager* transactions = nullptr;
  CKSIPDialogManager* manager = nullptr;
  bool refuse = false;
  int created = 0;
  int released = 0;
};

// A manager whose handed-over records are kept.
class AppManager : public CKSIPDialogManager {
 public:
  using CKSIPDialogManager::CKSIPDialogManager;
  // The text is copied into a string, so a test can hand the record to another manager long after
  // this callback has returned.
  void OnSyncData(const char* text) override { records.push_back(text); }
  std::vector<std::string> records;
};

// Skips the four characters of the blank line that ends the headers. A message without that
// separator gives an empty body, which then fails the exact comparison instead of throwing.
std::string Body(const std::string& message) {
  size_t at = message.find("\r\n\r\n");
  return at == std::string::npos ? "" : message.substr(at + 4);
}

// xmllint's verdict on a body against the schema of the test folder.
bool ValidDialogInfo(const std::string& body) {
  // The process id in the name keeps test processes running in parallel from overwriting each
  // other's file.
  std::string path = std::string(TEST_BINARY_DIR) + "/dlginfo_" + std::to_string(getpid()) + ".xml";
  std::ofstream(path) << body;
  // The unnamed stream above is destroyed at the end of its statement, so the file is flushed and
  // closed before xmllint reads it. The verdict comes on the error stream, hence the redirection.
  std::string out = sp_test::command_output("timeout 10 xmllint --noout --schema " + std::string(TEST_SOURCE_DIR) +
                                            "/dialog-info.xsd " + path + " 2>&1");
  std::remove(path.c_str());
  // The leading space and the final s matter: a failure reads "fails to validate", which does not
  // contain this text. A timeout or a tool that cannot be started also counts as invalid.
  return out.find(" validates") != std::string::npos;
}

// Fixture for the notifier side: a SUBSCRIBE fed in as a datagram reaches the manager through the
// stack's dialog factory, and the NOTIFYs are read back from what the stack sent.
class DialogInfo : public ::testing::Test {
 protected:
  DialogInfo() {
    ksip_set_trace_level(1, 3);
    // Other methods get no dialog. The result is stored even when it is null, so the size of
    // accepted counts attempts and a test must check the pointer as well.
    stack.factory.make_dialog = [this](CKSIPTransaction* t, CKSIPWMessage* r) -> CKSIPDialog* {
      if (r->GetMethodId() != KSIP_METHOD_SUBSCRIBE) return nullptr;
      CKSIPDialogCS* d = stack.dialogs.DialogInfoAccepted(&stack.messages, &stack.manager, t, r, kViaPrefix,
                                                          kNotifierContact);
      accepted.push_back(d);
      return d;
    };
  }
  // The level is set through a free function and outlives the fixture, so it is put back here for
  // the tests that follow.
  ~DialogInfo() override { ksip_set_trace_level(0, 0); }
  void TearDown() override {
    // gtest calls TearDown before the members are destroyed, so the stack's sent messages can
    // still be collected here.
    BuiltMessages::Instance().AddAll(stack.AllSent());
    BuiltMessages::Instance().Check();
  }
  // Sends one initial SUBSCRIBE for to_user. The Call-ID also forms the Via branch, so a second
  // subscription needs its own Call-ID or it would look like a retransmission of the first.
  void Subscribe(const std::string& call_id, const std::string& from_tag, const std::string& to_user = "alice") {
    std::string text = PeerRequest("SUBSCRIBE", "z9hG4bK" + call_id, 1, from_tag, "", call_id, "Event: dialog\r\n");
    size_t at = text.find("To: <sip:stack@");
    // 15 is the length of "To: <sip:stack@". For "alice" the header then starts "To: <sip:alice@";
    // for an empty user the @ goes too, which leaves a URI with a host alone. If the search text
    // were missing, replace would throw.
    text.replace(at, 15, "To: <sip:" + (to_user.empty() ? std::string() : to_user + "@"));
    stack.Datagram(text);
  }
  std::vector<std::string> Notifies() { return stack.Sent("NOTIFY "); }

  // Members are destroyed in reverse order, so the sink and the fake clock, declared first, exist
  // before the stack and outlive it.
  KsipTestSink sink;
  KsipFakeTimers timers;
  DialogStack stack;
  // Plain pointers without ownership; once a subscription has ended, its entry must not be used.
  std::vector<CKSIPDialogCS*> accepted;
};

// The factory notes the transaction and request but returns null, so the test can call
// DialogInfoAccepted itself and leave out one argument at a time.
TEST_F(DialogInfo, AcceptRefusals) {
  CKSIPTransaction* seen = nullptr;
  CKSIPWMessage* seen_request = nullptr;
  stack.factory.make_dialog = [&](CKSIPTransaction* t, CKSIPWMessage* r) -> CKSIPDialog* {
    seen = t;
    seen_request = r;
    return nullptr;
  };
  Subscribe("refused@h", "s1");
  ASSERT_NE(seen, nullptr);
  CKSIPDialogManager& m = stack.dialogs;
  EXPECT_EQ(m.DialogInfoAccepted(&stack.messages, &stack.manager, seen, nullptr, kViaPrefix, kNotifierContact),
            nullptr);
  EXPECT_EQ(m.DialogInfoAccepted(&stack.messages, &stack.manager, nullptr, seen_request, kViaPrefix, kNotifierContact),
            nullptr);
  EXPECT_EQ(m.DialogInfoAccepted(&stack.messages, &stack.manager, seen, seen_request, nullptr, kNotifierContact),
            nullptr);
  // Cleared so that the next assertion proves the second SUBSCRIBE reached the factory, and is not
  // satisfied by the pointer from the first.
  seen = nullptr;
  Subscribe("nouser@h", "s2", "");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(m.DialogInfoAccepted(&stack.messages, &stack.manager, seen, seen_request, kViaPrefix, kNotifierContact),
            nullptr)
      << "no user part in the To URI";
  // A refusal must leave no trace of acceptance and no entry, since an entry would receive later
  // notifications.
  EXPECT_EQ(m.Subscriptions().Size(), 0u);
  EXPECT_EQ(sink.Text().find("DLGINFO:ACCEPTED"), std::string::npos);
}

// Follows two subscriptions to the same resource through their whole life: accepted, notified, one
// ended by the subscriber, the other by the clock. Later steps count on the entries left by
// earlier ones.
TEST_F(DialogInfo, SubscriptionsReceiveTheBodies) {
  Subscribe("w1@h", "s1");
  ASSERT_EQ(accepted.size(), 1u);
  ASSERT_NE(accepted[0], nullptr);
  auto* first = static_cast<CKSIPDialogSubscribe*>(accepted[0]);
  EXPECT_EQ(Text(first->GetWatchedResource()), "alice");
  EXPECT_EQ(Text(first->GetLocalContact()), kNotifierContact);
  // The SUBSCRIBE adds no Expires header of its own, so the manager's default applies, and the
  // answer below must announce the same 600 seconds.
  EXPECT_EQ(first->GetDefaultExpiry(), 600u);
  EXPECT_TRUE(first->Monitors().Find(&stack.dialogs));
  char line[128];
  snprintf(line, sizeof line, "ksip:DLGMNGR:DLGINFO:ACCEPTED(\"alice\"):DLG[%d]\n",
           static_cast<int>(first->GetDialogId()));
  EXPECT_NE(sink.Text().find(line), std::string::npos);
  ASSERT_EQ(stack.Sent("SIP/2.0 200").size(), 1u) << "the manager answers the SUBSCRIBE";
  std::string answer = stack.Sent("SIP/2.0 200").back();
  EXPECT_EQ(HeaderOf(answer, "Contact"), kNotifierContact);
  EXPECT_EQ(HeaderOf(answer, "Expires"), "600");
  Subscribe("w2@h", "s2");
  ASSERT_EQ(stack.dialogs.Subscriptions().Size(), 2u);

  Watched d(&stack.messages, &stack.dialogs, "c1", "l1", "r1");
  // The dialog is not registered, so its id is given by hand; it must come back as id="3" in the
  // body and as 3 in the trace.
  d.SetDialogId(3);
  d.SetDialogInfo("alice", "sip:a@x");
  stack.dialogs.DialogInfoNotify(&d, 2, "confirmed");
  ASSERT_EQ(Notifies().size(), 2u) << "both subscriptions";
  // Compared byte for byte, so a change in attribute order or line breaks fails here even if the
  // document stays valid. The version, state, entity and id come from the calls just above.
  const std::string expected =
      "<?xml version=\"1.0\"?>\n"
      "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\"\n"
      "version=\"2\" state=\"full\" entity=\"sip:a@x\">\n"
      "<dialog id=\"3\" call-id=\"c1\" local-tag=\"l1\" remote-tag=\"r1\"><state>confirmed</state>"
      "</dialog></dialog-info>";
  EXPECT_EQ(Body(Notifies()[0]), expected);
  EXPECT_EQ(Body(Notifies()[1]), expected);
  EXPECT_EQ(HeaderOf(Notifies()[0], "Call-ID"), "w1@h") << "the older first";
  EXPECT_EQ(HeaderOf(Notifies()[1], "Call-ID"), "w2@h");
  EXPECT_EQ(HeaderOf(Notifies()[0], "Event"), "dialog");
  EXPECT_EQ(HeaderOf(Notifies()[0], "Content-Type"), "application/dialog-info+xml");
  EXPECT_NE(sink.Text().find("ksip:DLGMNGR:DLGINFO:DLG[3:alice] >> confirmed(2)>>\n"), std::string::npos);
  EXPECT_TRUE(ValidDialogInfo(expected));

  // The course of one dialog, a missing remote tag, and texts a peer chose.
  Watched early(&stack.messages, &stack.dialogs, "c<2>&\"'", "l&2", "");
  early.SetDialogId(4);
  early.SetDialogInfo("alice", "sip:a&b@x");
  struct {
    int version;
    const char* state;
  } course[] = {{1, "trying"}, {2, "confirmed"}, {3, "terminated"}};
  // Two subscriptions are active, so one call adds two NOTIFYs. Reading the last is enough for the
  // content, as the equality of both bodies was shown before.
  for (const auto& c : course) {
    size_t before = Notifies().size();
    stack.dialogs.DialogInfoNotify(&early, c.version, c.state);
    ASSERT_EQ(Notifies().size(), before + 2) << c.state;
    std::string body = Body(Notifies().back());
    EXPECT_NE(body.find("version=\"" + std::to_string(c.version) + "\""), std::string::npos) << c.state;
    EXPECT_NE(body.find(std::string("<state>") + c.state + "</state>"), std::string::npos);
    EXPECT_EQ(body.find("remote-tag"), std::string::npos);
    // The Call-ID holds the five characters XML reserves, each expected as its entity. The closing
    // > straight after local-tag also shows that an empty remote tag is left out, not written as
    // an empty attribute.
    EXPECT_NE(body.find("call-id=\"c&lt;2&gt;&amp;&quot;&apos;\" local-tag=\"l&amp;2\">"), std::string::npos) << body;
    EXPECT_NE(body.find("entity=\"sip:a&amp;b@x\""), std::string::npos);
    EXPECT_TRUE(ValidDialogInfo(body)) << body;
  }

  // Without a resource name, or under a name nobody watches: nothing at all.
  sink.ClearText();
  // The three calls below fail for different reasons: no resource name, a name without
  // subscribers, and a null state under a name that is watched. Going back to "alice" for the last
  // isolates the null state.
  size_t before = Notifies().size();
  Watched quiet(&stack.messages, &stack.dialogs, "c3", "l3", "r3");
  quiet.SetDialogId(5);
  stack.dialogs.DialogInfoNotify(&quiet, 1, "trying");
  quiet.SetDialogInfo("bob", "");
  stack.dialogs.DialogInfoNotify(&quiet, 1, "trying");
  quiet.SetDialogInfo("alice", "");
  stack.dialogs.DialogInfoNotify(&quiet, 1, nullptr);
  EXPECT_EQ(Notifies().size(), before);
  // The sink was cleared first, so this shows that a skipped notification writes no trace line
  // either.
  EXPECT_EQ(sink.Text().find("DLGINFO"), std::string::npos);

  // An unsubscribe is answered and removes its subscription; the other stays.
  std::string tag = OwnView(stack.Sent("SIP/2.0 200").front()).to_tag;
  size_t answers = stack.Sent("SIP/2.0 200").size();
  // To hit the existing dialog the request repeats the first Call-ID and From tag, adds the To tag
  // from the first 200 and raises the CSeq from 1 to 2. Expires: 0 then makes it an unsubscribe.
  stack.Datagram(PeerRequest("SUBSCRIBE", "z9hG4bKu1", 2, "s1", tag, "w1@h", "Event: dialog\r\nExpires: 0\r\n",
                             "sip:notifier@127.0.0.1:5060"));
  EXPECT_EQ(stack.Sent("SIP/2.0 200").size(), answers + 1);
  EXPECT_NE(sink.Text().find("ksip:DLGMNGR:DLGINFO:REMOVED(\"alice\"):DLG["), std::string::npos);
  EXPECT_EQ(stack.dialogs.Subscriptions().Size(), 1u);
  before = Notifies().size();
  stack.dialogs.DialogInfoNotify(&d, 3, "terminated");
  ASSERT_EQ(Notifies().size(), before + 1);
  EXPECT_EQ(HeaderOf(Notifies().back(), "Call-ID"), "w2@h");
  // The other one expires.
  timers.Advance(601000);
  // 601 seconds of fake time are one more than the 600 granted. The entry must go by the timer
  // alone, without a message from the subscriber.
  EXPECT_EQ(stack.dialogs.Subscriptions().Size(), 0u);
  before = Notifies().size();
  stack.dialogs.DialogInfoNotify(&d, 3, "terminated");
  EXPECT_EQ(Notifies().size(), before);
  // These dialogs were never registered, so the ids set by hand are taken back before the objects
  // go out of scope.
  d.SetDialogId(0);
  early.SetDialogId(0);
  quiet.SetDialogId(0);
}

class HA : public ::testing::Test {
 protected:
  // The factory takes the address of the stack's message factory, so stack has to stay declared
  // before it. Its manager pointer is left for the test to set.
  HA() : factory(&stack.messages) {
    ksip_set_trace_level(1, 3);
    factory.transactions = &stack.manager;
  }
  ~HA() override { ksip_set_trace_level(0, 0); }
  void TearDown() override { BuiltMessages::Instance().Forget(); }

  KsipTestSink sink;
  KsipFakeTimers timers;
  DialogStack stack;
  TestDialogFactory factory;
};

// Whichever way replication is enabled first, a later attempt in any of the three modes must
// return -1. A fresh manager per case is needed because the first success cannot be repeated.
TEST_F(HA, EnableOnlyOnce) {
  struct {
    const char* name;
    std::function<int(CKSIPDialogManager&)> first;
  } cases[] = {
      {"application", [](CKSIPDialogManager& m) { return m.EnableHAApp(); }},
      {"passive",
       [this](CKSIPDialogManager& m) {
         return m.EnableHAPassive(&stack.messages, &stack.manager, "<sip:b@127.0.0.1>", kViaPrefix, "127.0.0.2", 0);
       }},
  };
  for (const auto& c : cases) {
    CKSIPDialogManager m(nullptr, &stack.manager);
    EXPECT_EQ(c.first(m), 0) << c.name;
    EXPECT_TRUE(m.IsHAEnabled());
    EXPECT_EQ(m.EnableHAApp(), -1) << c.name;
    EXPECT_EQ(m.EnableHAPassive(&stack.messages, &stack.manager, "<sip:b>", kViaPrefix, "127.0.0.2", 0), -1);
    EXPECT_EQ(m.EnableHAActive(&stack.messages, &stack.manager, "<sip:b>", kViaPrefix, 1, "127.0.0.2", 5070), -1);
    m.UnregisterAllDialogs();
  }
}

// Here the application is the transport: the primary's records land in a vector and the test feeds
// them to the backup one by one, checking the copy after each.
TEST_F(HA, ApplicationModeRecordsReachTheOtherManager) {
  AppManager primary(nullptr, &stack.manager);
  TestDialogFactory backup_factory(&stack.messages);
  CKSIPDialogManager backup(&backup_factory, nullptr);
  backup_factory.manager = &backup;
  ASSERT_EQ(primary.EnableHAApp(), 0);
  ASSERT_EQ(backup.EnableHAApp(), 0);
  primary.SetHARole(true);
  backup.SetHARole(false);
  // The backup manager was built without a transaction manager, so this one serves the primary and
  // must not be in the backup state.
  stack.manager.SetBackup(false);
  CKXPtrCOM<CKSIPDialog> d(new Watched(&stack.messages, &primary, "app@h", "l", "r"));
  // Must come before Register, because registering itself sends the first record. The dialog named
  // off below lacks the option, and its registration is traced as disabled.
  d->SetOptionFlags(KSIP_DLGOPT_HA);
  d->SetLocalCSeq(7);
  ASSERT_EQ(d->Register(), 0);
  uint32_t id = d->GetDialogId();
  EXPECT_EQ(primary.SyncFull(d.Get()), 0);
  EXPECT_EQ(primary.SyncAppData(d.Get(), "900=x\r\n"), 0);
  // One record each for the registration, the full state and the application data, in that order;
  // the indexes used below rely on it.
  ASSERT_EQ(primary.records.size(), 3u);
  char line[96];
  for (const char* kind : {"SYNC-REG", "SYNC-FULL", "SYNC-APP-DATA"}) {
    snprintf(line, sizeof line, "ksip:DLGMNGR:HA:%s:DLG[%d]: >> APP\n", kind, static_cast<int>(id));
    EXPECT_NE(sink.Text().find(line), std::string::npos) << kind;
  }
  // A record is a run of key=value lines. Key 1 is the record kind, key 2 the dialog id and key 3
  // the Call-ID, so the first six characters cover kind 1, its line end and the start of the id
  // line.
  EXPECT_EQ(primary.records[0].substr(0, 6), "1=1\r\n2");
  EXPECT_NE(primary.records[0].find("3=app@h\r\n"), std::string::npos);
  EXPECT_EQ(backup.HandleSyncData(primary.records[0].c_str()), 0);
  auto* n = backup.DialogsById().Find(id);
  ASSERT_NE(n, nullptr);
  CKSIPDialog* copy = n->value.Get();
  EXPECT_EQ(Text(copy->GetCallId()), "app@h");
  // The original already had CSeq 7 when it registered, yet the copy shows 1000, so the
  // registration record brings no CSeq. The full record then gives 7 + 1000 = 1007, which keeps a
  // node that takes over ahead of numbers its peer has seen.
  EXPECT_EQ(copy->GetLocalCSeq(), 1000u);
  EXPECT_EQ(backup.HandleSyncData(primary.records[1].c_str()), 0);
  EXPECT_EQ(copy->GetLocalCSeq(), 1007u) << "the record's CSeq + 1000";
  EXPECT_EQ(Text(copy->GetLocalTag()), "l");
  EXPECT_EQ(backup.HandleSyncData(primary.records[2].c_str()), 0);
  // Unregistering sends the fourth record. Applying it removes the backup's entry, so the copy
  // pointer must not be used from here on.
  ASSERT_EQ(d->Unregister(), 0);
  ASSERT_EQ(primary.records.size(), 4u);
  EXPECT_EQ(backup.HandleSyncData(primary.records[3].c_str()), 0);
  EXPECT_EQ(backup.DialogsById().Find(id), nullptr);
  EXPECT_EQ(backup_factory.released, 1);
  snprintf(line, sizeof line, " UNREGISTERED >> HA >> DLG[%d:", static_cast<int>(id));
  EXPECT_NE(sink.Text().find(line), std::string::npos);
  // Replication off for a dialog, a backup sender, a null dialog.
  CKXPtrCOM<CKSIPDialog> off(new Watched(&stack.messages, &primary, "off@h", "l", "r"));
  off->Register();
  snprintf(line, sizeof line, "ksip:DLGMNGR:HA:SYNC-REG:DLG[%d]:Disabled\n", static_cast<int>(off->GetDialogId()));
  EXPECT_NE(sink.Text().find(line), std::string::npos);
  EXPECT_EQ(primary.SyncFull(off.Get()), -1);
  EXPECT_EQ(primary.SyncReg(nullptr), -1);
  EXPECT_NE(sink.Text().find("ksip:DLGMNGR:HA:SYNC-REG:DLG==NULL\n"), std::string::npos);
  EXPECT_EQ(primary.SyncLink(d.Get()), -1) << "not a bridged dialog";
  EXPECT_EQ(backup.SyncFull(d.Get()), -1) << "a backup sends nothing";
  // Still the four from before: neither the dialog without replication nor the refused calls
  // handed over a record.
  EXPECT_EQ(primary.records.size(), 4u);
  off->Unregister();
  primary.UnregisterAllDialogs();
  backup.UnregisterAllDialogs();
}

// The cases share one manager and depend on their order: id 57 starts as reg@h, a repeat is
// refused, and a different Call-ID under the same id replaces it.
TEST_F(HA, RegistrationRecords) {
  CKSIPDialogManager m(&factory, &stack.manager);
  factory.manager = &m;
  EXPECT_EQ(m.HandleSyncData("1=1\r\n2=57\r\n3=reg@h\r\n4=2\r\n"), 0);
  EXPECT_NE(sink.Text().find("ksip:DLGMNGR:HA:SYNC:DLG[57]:REG-OK\n"), std::string::npos);
  CKXPtrCOM<CKSIPDialog> local(new Watched(&stack.messages, &m, "local@h", "l", "r"));
  local->Register();
  // A replicated id pushes the local counter ahead: 57 + 1001 = 1058. The gap keeps dialogs made
  // here from taking ids the other node is about to hand out.
  EXPECT_EQ(local->GetDialogId(), 1058u);
  struct {
    const char* name;
    const char* record;
    int result;
    // Matched as a part of the trace; null means that the return value alone is checked.
    const char* trace;
  } cases[] = {
      {"same id and Call-ID", "1=1\r\n2=57\r\n3=reg@h\r\n", -1, "ksip:DLGMNGR(2):ERROR:DLG[57]:CALLID[reg@h] ALREADY IN THE INDEX"},
      {"same id, another Call-ID", "1=1\r\n2=57\r\n3=other@h\r\n", 0, "ksip:DLGMNGR(2):ERROR:DLG[57] ALREADY IN THE INDEX - REMOVED\n"},
      {"unparsable", "1=1\r\n2=57\r\n3=\r\n", -1, "ksip:DLGMNGR:HA:SyncHandleData:WARNING:CANNOT PARSE SYNC DATA;>>\n"},
      {"an unknown kind", "1=9\r\n2=57\r\n", 0, "ksip:DLGMNGR:HA:SyncHandleData:(0)>>\n"},
      {"a full record for no dialog", "1=3\r\n2=99\r\n50=0\r\n", -1, "ksip:DLGMNGR:HA:SyncHandleData:(-1)>>\n"},
      {"the sync dialog's id", "1=1\r\n2=1\r\n3=x@h\r\n", -1, nullptr},
  };
  for (const auto& c : cases) {
    sink.ClearText();
    EXPECT_EQ(m.HandleSyncData(c.record), c.result) << c.name;
    if (c.trace) {
      EXPECT_NE(sink.Text().find(c.trace), std::string::npos) << c.name << "\n" << sink.Text();
    }
  }
  // The replacement from the second case must have survived the failing records after it.
  auto* n = m.DialogsById().Find(57);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(Text(n->value->GetCallId()), "other@h");
  EXPECT_EQ(m.DialogsByCallId().Find("reg@h"), nullptr) << "the old entry left both indexes";
  EXPECT_EQ(m.HandleSyncData(""), 0);
  // Ids 60 and 61 are unused, so the two failures come from the missing dialog and not from a
  // duplicate. A manager with no factory fails in the same way as one whose factory refuses.
  factory.refuse = true;
  EXPECT_EQ(m.HandleSyncData("1=1\r\n2=60\r\n3=r60@h\r\n"), -1) << "a factory that creates nothing";
  CKSIPDialogManager none(nullptr, nullptr);
  EXPECT_EQ(none.HandleSyncData("1=1\r\n2=61\r\n3=r61@h\r\n"), -1);
  local->Unregister();
  m.UnregisterAllDialogs();
}

// Two test stacks, A active and B passive, whose datagrams the test carries across.
class SyncPair : public ::testing::Test {
 protected:
  // B gets a factory because a backup has to create copies. A gets one later, when the roles are
  // swapped.
  SyncPair() : factory_b(&b.messages) {
    ksip_set_trace_level(1, 3);
    factory_b.transactions = &b.manager;
    factory_b.manager = &b.dialogs;
    b.dialogs.SetDialogFactory(&factory_b);
  }
  ~SyncPair() override { ksip_set_trace_level(0, 0); }
  void TearDown() override { BuiltMessages::Instance().Forget(); }
  // Carries every new datagram across until both are quiet.
  void Carry() {
    // The limit stops two stacks that keep answering each other from hanging the test. If it is
    // reached, the function returns silently and the caller's checks have to notice.
    for (int round = 0; round < 20; ++round) {
      bool moved = false;
      // The list is a snapshot; answers produced during delivery are picked up by a later
      // snapshot. The counter lives in the fixture, so a datagram is carried once across calls.
      // Source addresses matter, because B checks where the sync INVITE comes from.
      for (std::vector<std::string> all = a.AllSent(); sent_a < all.size(); moved = true)
        b.Datagram(all[sent_a++], "127.0.0.1");
      for (std::vector<std::string> all = b.AllSent(); sent_b < all.size(); moved = true)
        a.Datagram(all[sent_b++], "127.0.0.2");
      if (!moved) return;
    }
  }
  // A sends its INVITE inside EnableHAActive, so B is made ready first. Each side is given the
  // other's host and port, and the first failing result is returned.
  int Enable() {
    int rc = b.dialogs.EnableHAPassive(&b.messages, &b.manager, "<sip:ksipsync@127.0.0.2:5070>",
                                       "SIP/2.0/UDP 127.0.0.2:5070", "127.0.0.1", 5060);
    if (rc != 0) return rc;
    return a.dialogs.EnableHAActive(&a.messages, &a.manager, "<sip:ksipsync@127.0.0.1:5060>", kViaPrefix, 1,
                                    "127.0.0.2", 5070);
  }

  KsipTestSink sink;
  KsipFakeTimers timers;
  DialogStack a;
  DialogStack b;
  TestDialogFactory factory_b;
  size_t sent_a = 0;
  size_t sent_b = 0;
};

TEST_F(SyncPair, SyncDialogCarriesTheRecords) {
  // Roles and the direction of the sync dialog are separate settings: here the node that sends the
  // INVITE is also the primary, and further down the roles change while the dialog stays.
  a.dialogs.SetHARole(true);
  b.dialogs.SetHARole(false);
  ASSERT_EQ(Enable(), 0);
  ASSERT_FALSE(a.AllSent().empty()) << sink.Text();
  std::string invite = a.AllSent()[0];
  EXPECT_EQ(invite.substr(0, invite.find("\r\n")), "INVITE sip:ksipsync SIP/2.0");
  EXPECT_EQ(HeaderOf(invite, "Call-ID"), CKSIPDialogManager::SyncCallId());
  // The uac refreshes, so keeping the sync dialog alive is A's task. The timer step near the end
  // depends on these 20 seconds.
  EXPECT_EQ(HeaderOf(invite, "Session-Expires"), "20;refresher=uac");
  // 14 characters are the URI without the tag that follows it. The To is compared whole, since an
  // initial INVITE must carry no tag there.
  EXPECT_EQ(HeaderOf(invite, "From").substr(0, 14), "<sip:ksipsync>");
  EXPECT_EQ(HeaderOf(invite, "To"), "<sip:ksipsync>");
  std::string call_id = CKSIPDialogManager::SyncCallId();
  EXPECT_EQ(call_id.size(), 32u + strlen("@ksipsync"));
  Carry();
  EXPECT_TRUE(a.dialogs.IsSyncEstablished()) << sink.Text();
  EXPECT_TRUE(b.dialogs.IsSyncEstablished());
  EXPECT_EQ(a.Sent("ACK ").size(), 1u);
  EXPECT_EQ(b.dialogs.GetSyncDialog()->GetDialogId(), 1u);

  // A dialog with replication on goes across; one without stays.
  CKXPtrCOM<CKSIPDialog> call(new Watched(&a.messages, &a.dialogs, "call@h", "lt", "rt"));
  call->SetOptionFlags(KSIP_DLGOPT_HA);
  call->SetLocalCSeq(4);
  call->Register();
  uint32_t id = call->GetDialogId();
  Carry();
  ASSERT_NE(b.dialogs.DialogsById().Find(id), nullptr);
  std::vector<std::string> infos = a.Sent("INFO ");
  // One record travels in one INFO, so the count shows what was replicated: one after the
  // registration, two after the full record, and still two after the dialog without the option
  // registers.
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(HeaderOf(infos[0], "Content-Type"), "application/ksipsync");
  EXPECT_EQ(a.dialogs.SyncFull(call.Get()), 0);
  Carry();
  EXPECT_EQ(b.dialogs.DialogsById().Find(id)->value->GetLocalCSeq(), 1004u);
  CKXPtrCOM<CKSIPDialog> quiet(new Watched(&a.messages, &a.dialogs, "quiet@h", "l", "r"));
  quiet->Register();
  EXPECT_EQ(a.Sent("INFO ").size(), 2u);
  call->Unregister();
  Carry();
  EXPECT_EQ(b.dialogs.DialogsById().Find(id), nullptr);
  EXPECT_NE(sink.Text().find("ksip:DLGMNGR:HA:SYNC:OK\n"), std::string::npos);

  // Requests on B's sync dialog that are no sync records.
  std::string tag_a = OwnView(invite).from_tag;
  std::string tag_b = OwnView(b.Sent("SIP/2.0 200").front()).to_tag;
  // Builds a request that B takes as part of the sync dialog: A's tag in From, B's in To and the
  // shared Call-ID. The caller passes a rising cseq, which also makes the branch unique. Returns
  // the status of B's latest answer, or 0 if B has sent none.
  auto request_to_b = [&](const std::string& method, const std::string& type, const std::string& body, int cseq) {
    std::string text = method + " sip:ksipsync@127.0.0.2:5070 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKx" + std::to_string(cseq) + "\r\n"
                       "Max-Forwards: 70\r\n"
                       "From: <sip:ksipsync>;tag=" + tag_a + "\r\nTo: <sip:ksipsync>;tag=" + tag_b + "\r\n"
                       "Call-ID: " + call_id + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n" +
                       (type.empty() ? "" : "Content-Type: " + type + "\r\n") +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    b.Datagram(text, "127.0.0.1");
    std::vector<std::string> answers = b.Sent("SIP/2.0 ");
    return answers.empty() ? 0 : OwnView(answers.back()).status;
  };
  // The records below name id 77, which would add an entry if applied, so an unchanged size proves
  // they were not.
  size_t indexed = b.dialogs.DialogsById().Size();
  EXPECT_EQ(request_to_b("INFO", "application/ksipsync", "", 100), 200) << "an empty record";
  // A valid record is refused with 488 when either the content type or the method is wrong; the
  // next request has the right type but is a MESSAGE.
  EXPECT_EQ(request_to_b("INFO", "text/plain", "1=1\r\n2=77\r\n3=x@h\r\n", 101), 488);
  EXPECT_EQ(request_to_b("MESSAGE", "application/ksipsync", "1=1\r\n2=77\r\n3=x@h\r\n", 102), 488);
  EXPECT_EQ(b.dialogs.DialogsById().Size(), indexed);
  b.dialogs.SetHARole(true);
  sink.ClearText();
  // A primary still answers 200, so the sender sees no error although the record is dropped. The
  // trace and the index size are the evidence.
  EXPECT_EQ(request_to_b("INFO", "application/ksipsync", "1=1\r\n2=77\r\n3=x@h\r\n", 103), 200);
  EXPECT_NE(sink.Text().find("ksip:DLGMNGR:HA:PRIMARY:IGNORE: << REQ <<\n"), std::string::npos);
  EXPECT_EQ(b.dialogs.DialogsById().Size(), indexed) << "a primary applies nothing";
  b.dialogs.SetHARole(false);
  TKSIPTransactionDescriptor empty;
  EXPECT_NE(b.dialogs.HAHandleRequest(b.dialogs.GetSyncDialog(), &empty), 0) << "no request, no transaction";

  // Roles swapped: A's own dialogs send nothing, its sync dialog still refreshes.
  a.dialogs.SetHARole(false);
  b.dialogs.SetHARole(true);
  sink.ClearText();
  size_t invites = a.Sent("INVITE ").size();
  // Suppression is reported as success, so the caller cannot tell from the result that nothing was
  // sent; the trace shows it.
  EXPECT_EQ(quiet->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_NE(sink.Text().find("REQ:>>>>SUPPRESSED(SYNC&BACKUP)<<<<"), std::string::npos);
  // The higher level covers just the timer run, whose trace is searched below for a suppressed
  // request.
  ksip_set_trace_level(1, 4);
  // No fake time has passed before this. 13.5 seconds lie within the 20 of the session, late
  // enough for one refresh and too early for expiry.
  timers.Advance(13500);
  ksip_set_trace_level(1, 3);
  ASSERT_EQ(a.Sent("INVITE ").size(), invites + 1) << "the refresh re-INVITE leaves a backup";
  EXPECT_EQ(OwnView(a.Sent("INVITE ").back()).cseq_method, "INVITE");
  EXPECT_EQ(HeaderOf(a.Sent("INVITE ").back(), "Call-ID"), CKSIPDialogManager::SyncCallId());
  EXPECT_EQ(sink.Text().find("SUPPRESSED(HA:BACKUP)"), std::string::npos);
  Carry();
  EXPECT_TRUE(a.dialogs.IsSyncEstablished());
  // B is primary now: its records reach A.
  CKXPtrCOM<CKSIPDialog> on_b(new Watched(&b.messages, &b.dialogs, "onb@h", "l", "r"));
  on_b->SetOptionFlags(KSIP_DLGOPT_HA);
  TestDialogFactory factory_a(&a.messages);
  factory_a.manager = &a.dialogs;
  // A is the backup now and needs a factory to create the copy of B's dialog.
  a.dialogs.SetDialogFactory(&factory_a);
  on_b->Register();
  uint32_t id_b = on_b->GetDialogId();
  Carry();
  EXPECT_NE(a.dialogs.DialogsById().Find(id_b), nullptr);
  on_b->Unregister();
  Carry();
  EXPECT_EQ(a.dialogs.DialogsById().Find(id_b), nullptr);
  EXPECT_EQ(factory_a.released, 1);
  // The factory is local to the test while the manager belongs to the fixture and lives longer, so
  // the pointer is removed before it would dangle.
  a.dialogs.SetDialogFactory(nullptr);
  quiet->Unregister();
}

// No role is set here: the sync dialog is set up and restarted by who initiates it, whichever node
// is primary.
TEST_F(SyncPair, PeerRulesAndRestart) {
  ASSERT_EQ(Enable(), 0);
  // An INVITE to the sync URI from another host changes nothing on B.
  std::string stranger = PeerRequest("INVITE", "z9hG4bKst", 1, "st", "", CKSIPDialogManager::SyncCallId(), "",
                                     "sip:ksipsync");
  // URI and Call-ID are those of the real sync dialog, so the source host is what gives it away: B
  // was told to expect its peer at A's address. A's own INVITE is still waiting to be carried.
  b.Datagram(stranger, "127.0.0.2");
  EXPECT_FALSE(b.dialogs.IsSyncEstablished());
  EXPECT_NE(sink.Text().find("SYNC INVITE FROM 127.0.0.2:5070 REFUSED"), std::string::npos);
  Carry();
  ASSERT_TRUE(b.dialogs.IsSyncEstablished());
  // A failure event on the passive node waits; on the initiator it starts again.
  sink.ClearText();
  TKSIPTransactionDescriptor d;
  // The event is passed in directly while both sides are established, so the reaction depends on
  // the initiator flag and not on a broken connection.
  b.dialogs.OnInviteDialogEvent(41, b.dialogs.GetSyncDialog(), &d);
  EXPECT_NE(sink.Text().find("ksip:DLGMNGR:HA:SYNCINITIATOR=FALSE: >> NOOP <<\n"), std::string::npos);
  size_t invites = a.Sent("INVITE ").size();
  a.dialogs.OnInviteDialogEvent(41, a.dialogs.GetSyncDialog(), &d);
  EXPECT_NE(sink.Text().find("ksip:DLGMNGR:HA:SYNCINITIATOR=TRUE: >> RE-INITIATE >>\n"), std::string::npos);
  // Counted before Carry, so the new INVITE is sent within the event call itself. B must then
  // accept it although it already holds a sync dialog.
  EXPECT_EQ(a.Sent("INVITE ").size(), invites + 1);
  Carry();
  EXPECT_TRUE(a.dialogs.IsSyncEstablished());
  EXPECT_TRUE(b.dialogs.IsSyncEstablished());
  // UnregisterAllDialogs keeps the sync dialog under id 1.
  a.dialogs.UnregisterAllDialogs();
  ASSERT_NE(a.dialogs.DialogsById().Find(1), nullptr);
  // The pointers are compared to show that the same dialog stayed, not that a new one took id 1.
  EXPECT_EQ(a.dialogs.DialogsById().Find(1)->value.Get(), a.dialogs.GetSyncDialog());
}

TEST_F(HA, RoleSwitchTimersAndCSeqs) {
  CKSIPDialogManager& m = stack.dialogs;
  ASSERT_EQ(m.EnableHAApp(), 0);
  m.SetHARole(true);
  // Three with 90 s and one with 30 s, armed together; the backup keeps the start
  // times but no timer, so that 85 s later three are due within 10 s and one is overdue.
  std::vector<CKXPtrCOM<CKSIPDialogInvite>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.emplace_back(new CKSIPDialogInvite(&stack.messages, &stack.manager, &m));
    calls.back()->Register();
    // The interval is in seconds here and in milliseconds in SetSessionTimers two lines down, so
    // 90 and 90000 are the same length.
    calls.back()->EnableSessionTimer(i < 3 ? 90 : 30, 30);
    calls.back()->SetLocalCSeq(10);
    calls.back()->SetSessionTimers(i < 3 ? 90000 : 30000);
  }
  timers.Advance(1000);
  m.SetHARole(false);
  EXPECT_NE(sink.Text().find("ksip:DLGMNGR:HA: PRIMARY >> BACKUP\n"), std::string::npos);
  for (auto& c : calls) {
    // 0 means that no timer is armed. A backup must not refresh or end calls that the other node
    // now handles.
    EXPECT_EQ(c->GetExpireTimerId(), 0);
    // Stepping down adds 2000 to the 10 set above, twice the 1000 that a full record adds.
    EXPECT_EQ(c->GetLocalCSeq(), 2010u);
  }
  timers.Advance(84000);
  // 1 + 84 = 85 seconds have passed since arming. The 90-second dialogs have 5 seconds left, and
  // the 30-second one is 55 seconds late.
  sink.ClearText();
  m.SetHARole(true);
  std::string text = sink.Text();
  EXPECT_NE(text.find("ksip:DLGMNGR:HA: BACKUP >> PRIMARY \n"), std::string::npos);
  // The three nearly due timers are moved to 10 seconds and spread 100 ms apart, so a takeover
  // does not fire them at once. The fourth value equals the overdue dialog's interval of 30
  // seconds.
  for (int ms : {10000, 10100, 10200, 30000}) {
    EXPECT_NE(text.find("timeout=" + std::to_string(ms) + ","), std::string::npos) << ms << "\n" << text;
  }
  for (auto& c : calls) c->DESTROY();
}

TEST_F(HA, ImportOfThePendingTransaction) {
  CKSIPDialogManager& m = stack.dialogs;
  std::string invite = PeerRequest("INVITE", "z9hG4bKimp", 1, "caller", "", "imp@h");
  // Both responses are built from the same INVITE, so their headers match the request they are
  // imported with.
  std::string ringing = ResponseTo(invite, 180, "callee");
  std::string ok = ResponseTo(invite, 200, "callee");
  struct {
    const char* name;
    int kind;
    std::string request;
    std::string response;
    int state;  // of the rebuilt transaction; -1 for none
    // Used as a printf format with the dialog id as its one argument, so a new entry needs exactly
    // one %d. The successful cases give just the start of the line.
    const char* trace;
  } cases[] = {
      {"signature 2", 2, invite, "", -1, "ksip:DLGMNGR:DLG[%d]:WRONG CIT SIGNATURE 2;EXIT\n"},
      {"no request text", 1, "", "", -1, "ksip:DLGMNGR:DLG[%d]:NO INITIAL MESSAGE;EXIT\n"},
      {"a text that does not parse", 1, "INVITE nothing\r\n\r\n", "", -1,
       "ksip:DLGMNGR:DLG[%d]:FAILED TO PARSE CIT INITIAL MESSAGE;EXIT\n"},
      {"an incoming call", 1, invite, ringing, 1, "ksip:DLG[%d]: NACKTID="},
      {"an outgoing one, provisional", 3, invite, ringing, 2, "ksip:DLG[%d]: NACKTID="},
      {"an outgoing one, final", 3, invite, ok, 3, "ksip:DLG[%d]: NACKTID="},
  };
  for (const auto& c : cases) {
    CKXPtrCOM<ImportDialog> d(new ImportDialog(&stack.messages, &stack.manager, &m));
    d->Register();
    d->SetImport(c.kind, c.request, c.response, "127.0.0.9");
    sink.ClearText();
    // The call returns nothing, so success or refusal is read from the trace and from what the
    // dialog holds afterwards.
    m.ImportCIT(d.Get());
    char line[128];
    snprintf(line, sizeof line, c.trace, static_cast<int>(d->GetDialogId()));
    EXPECT_NE(sink.Text().find(line), std::string::npos) << c.name << " " << sink.Text().size() << "\n" << sink.Text();
    if (c.state < 0) {
      EXPECT_FALSE(d->HasNackTransaction()) << c.name;
      EXPECT_EQ(d->Transactions().Size(), 0u) << c.name << ": the dialog stays as it was";
    } else {
      ASSERT_TRUE(d->HasNackTransaction()) << c.name;
      // The id is taken from the dialog and looked up in the transaction manager, which proves
      // that both sides know the rebuilt transaction.
      CKSIPTransaction* t = stack.manager.FindTransactionById(static_cast<int>(d->GetNackTransactionId()));
      ASSERT_NE(t, nullptr) << c.name;
      EXPECT_EQ(t->GetTransactionState(), c.state) << c.name;
      // Kind 1 is a call that came in, so its INVITE transaction is a server one; kind 3 gives a
      // client one. With the 180 these are in states 1 and 2, and the 200 puts the client one in
      // state 3.
      EXPECT_EQ(t->IsServer() != 0, c.kind == 1) << c.name;
      EXPECT_EQ(Text(t->GetCallId()), "imp@h");
      // The transaction must point back to the dialog, or its later events would not reach it.
      EXPECT_EQ(t->GetTU(), d.Get());
      EXPECT_EQ(d->ImportedKind(), 0) << "the import runs once";
      sink.ClearText();
      m.ImportCIT(d.Get());
      // The signature went with the texts: a second run stops at once.
      snprintf(line, sizeof line, "ksip:DLGMNGR:DLG[%d]:WRONG CIT SIGNATURE 0;EXIT\n",
               static_cast<int>(d->GetDialogId()));
      EXPECT_NE(sink.Text().find(line), std::string::npos) << c.name;
      // Still one transaction: the second run neither added another nor removed the first.
      EXPECT_EQ(d->Transactions().Size(), 1u) << c.name;
    }
    d->DESTROY();
  }
}

}  // namespace
