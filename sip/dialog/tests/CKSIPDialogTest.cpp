// The dialog base over the test stack: the CSeq check, request matching, identity of
// accepted and initiated dialogs, the transaction table and the DESTROY life cycle.
#include "CKSIPDialog.h"

#include <gtest/gtest.h>

#include "dialog_test_kinds.h"
#include "sip/stack/message/ksip_status.h"
#include "sip/stack/transaction/CKSIPCTNonInvite.h"

namespace {

using namespace dialog_test;

// The peer requests built in this file all carry this Call-ID, so a later request can belong to
// the dialog that Accepted made.
const char* kCallId = "dlg-1@127.0.0.2";

// held has room for one dialog, so assigning a new one lets go of the one before. It is declared
// after the stack and is therefore released first, while the manager and the timers still exist.
class DialogBase : public ::testing::Test {
 protected:
  DialogBase() { ksip_set_trace_level(1, 4); }
  ~DialogBase() override { ksip_set_trace_level(0, 0); }
  void TearDown() override {
    // This runs before the members are destroyed, so the stack can still list what it sent.
    // Messages that a test never looked at are checked as well.
    BuiltMessages::Instance().AddAll(stack.AllSent());
    BuiltMessages::Instance().Check();
  }

  // A dialog accepted from an incoming MESSAGE from tag "uac-7"; the MESSAGE is
  // answered 200.
  TestDialog* Accepted(const std::string& to_tag = "") {
    // The dialog is made inside the datagram call, because Accept needs the transaction and the
    // request that the stack hands to the factory. held takes its reference before Accept runs.
    stack.factory.make_dialog = [this](CKSIPTransaction* t, CKSIPWMessage* r) -> CKSIPDialog* {
      auto* d = new TestDialog(stack);
      held.Assign(d);
      EXPECT_EQ(d->Accept(t, r, kViaPrefix), 0);
      return d;
    };
    // The branch is new on each call. A repeated branch would make the request a retransmission of
    // the earlier transaction, and no new dialog would be built.
    stack.Datagram(PeerRequest("MESSAGE", "z9hG4bK-acc-" + std::to_string(++m_branch), 10, "uac-7", to_tag, kCallId));
    // The hook is removed at once, so that later datagrams of a test do not build another dialog
    // and replace the one in held.
    stack.factory.make_dialog = nullptr;
    auto* d = static_cast<TestDialog*>(held.Get());
    // The descriptor of the MESSAGE was kept in last when its event was handled. Answering it here
    // completes the exchange and gives the tag test a 200 to look at.
    if (d && d->last.transaction) d->SendResponse(d->last, 200, nullptr, nullptr, 0, nullptr, 0);
    return d;
  }
  // An outgoing dialog to 127.0.0.2:5070 with a generated local tag.
  TestDialog* Initiated() {
    auto* d = new TestDialog(stack);
    held.Assign(d);
    CKSIPWURI target = Parsed<CKSIPWURI>(stack.messages, "sip:peer@127.0.0.2:5070");
    // The local end point has no tag, so the dialog has to generate one.
    CKSIPWEndPoint local = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:stack@127.0.0.1>");
    CKSIPWEndPoint remote = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:peer@127.0.0.2>");
    EXPECT_EQ(d->Initiate(&target, &local, &remote, kViaPrefix, nullptr, nullptr, 0, nullptr, 1, "127.0.0.2", 5070,
                          nullptr),
              0);
    return d;
  }

  KsipTestSink sink;
  KsipFakeTimers timers;
  DialogStack stack;
  CKXPtrCOM<CKSIPDialog> held;

 private:
  int m_branch = 0;
};

TEST_F(DialogBase, RemoteCSeqCheck) {
  TestDialog* d = Accepted();
  ASSERT_NE(d, nullptr);
  std::string local = Text(d->GetLocalTag());
  const TKSIPStatusEntry* status500 = ksip_status_entry(500);
  ASSERT_NE(status500, nullptr);
  // The events name the check's result: Q0 for a request that passes, Q-1 for one that is refused.
  // With 10 stored, CSeq 9 is answered 500 and 10 stays, while 11 passes and replaces it. A CANCEL
  // with 3 passes and leaves the 10 untouched.
  struct {
    const char* name;
    uint32_t remote_before;
    int cseq;
    const char* method;
    const char* check;
    uint32_t remote_after;
    bool rejected;
  } cases[] = {
      {"equal CSeq passes", 10, 10, "INFO", "Q0", 10, false},
      {"higher CSeq passes and is kept", 10, 11, "INFO", "Q0", 11, false},
      {"lower CSeq is answered 500", 10, 9, "INFO", "Q-1", 10, true},
      {"remote CSeq 0 accepts any number", 0, 1, "INFO", "Q0", 1, false},
      {"a CANCEL is never checked", 10, 3, "CANCEL", "Q0", 10, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The rows set the stored CSeq themselves, so none depends on what an earlier row left behind.
    d->SetRemoteCSeq(c.remote_before);
    d->events.clear();
    sink.ClearText();
    // The list of sent messages grows over the whole test, so a row counts only the 500 answers
    // added since this point.
    size_t before = stack.Sent("SIP/2.0 500 ").size();
    // The CANCEL goes out without a To tag and still reaches the dialog, because matching a CANCEL
    // looks at the From tag alone.
    stack.Datagram(PeerRequest(c.method, "z9hG4bK-cseq-" + std::to_string(++n), c.cseq, "uac-7",
                               std::string(c.method) == "CANCEL" ? "" : local, kCallId));
    EXPECT_EQ(d->Events(), c.check) << c.name;
    EXPECT_EQ(d->GetRemoteCSeq(), c.remote_after) << c.name;
    std::vector<std::string> rejected = stack.Sent("SIP/2.0 500 ");
    EXPECT_EQ(rejected.size() - before, c.rejected ? 1u : 0u) << c.name;
    char line[128];
    snprintf(line, sizeof line, "ksip:DLG[%d]: Remote CSeq mismatch: %d < %d. Rejecting request\n",
             static_cast<int>(d->GetDialogId()), c.cseq, static_cast<int>(c.remote_before));
    // The trace line must be there exactly when the request is refused. For the refused row it
    // contains "9 < 10", the received number before the stored one.
    EXPECT_EQ(sink.Text().find(line) != std::string::npos, c.rejected) << c.name;
    if (c.rejected && !rejected.empty()) {
      EXPECT_EQ(rejected.back().substr(0, rejected.back().find("\r\n")),
                std::string("SIP/2.0 500 ") + status500->reason)
          << "the status table's phrase";
    }
  }
}

TEST_F(DialogBase, MatchByTags) {
  TestDialog* d = Accepted();
  ASSERT_NE(d, nullptr);
  std::string local = Text(d->GetLocalTag());
  std::string upper = local;
  // The cast matters because toupper is undefined for a negative char.
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  // The From tag must agree for all methods here. The To tag counts for BYE, but not for INVITE
  // and CANCEL, which match even with a different or missing one. The trace names the tag that
  // failed.
  struct {
    const char* name;
    const char* method;
    std::string from_tag;
    std::string to_tag;
    bool match;
    const char* trace;
  } cases[] = {
      {"BYE with both tags", "BYE", "uac-7", local, true, "Match >> TRUE"},
      {"letter case is ignored", "BYE", "UAC-7", upper, true, "Match >> TRUE"},
      {"BYE with another To tag", "BYE", "uac-7", "other", false, "Match >> FALSE: To Tag Mismatch"},
      {"BYE without To tag", "BYE", "uac-7", "", false, "Match >> FALSE: To Tag Mismatch"},
      {"re-INVITE by From tag alone", "INVITE", "uac-7", "other", true, "Match >> TRUE"},
      {"CANCEL without To tag", "CANCEL", "uac-7", "", true, "Match >> TRUE"},
      {"another From tag", "INFO", "uac-8", local, false, "Match >> FALSE: From Tag Mismatch"},
      {"INVITE with another From tag", "INVITE", "x", "", false, "Match >> FALSE: From Tag Mismatch"},
  };
  for (const auto& c : cases) {
    // The message is parsed and passed to Match directly. No transaction is made, so the CSeq
    // check plays no part and the same number 20 can serve all rows.
    auto m = Message(stack.messages, PeerRequest(c.method, "z9hG4bK-m", 20, c.from_tag, c.to_tag, kCallId));
    sink.ClearText();
    EXPECT_EQ(d->Match(m.Get()), c.match) << c.name;
    char line[96];
    snprintf(line, sizeof line, "ksip:DLG[%d]: %s\n", static_cast<int>(d->GetDialogId()), c.trace);
    EXPECT_NE(sink.Text().find(line), std::string::npos) << c.name << ": " << sink.Text();
  }
}

TEST_F(DialogBase, AcceptTakesOrMakesTheLocalTag) {
  struct {
    const char* to_tag;
    bool generated;
  } cases[] = {{"", true}, {"given-1", false}};
  for (const auto& c : cases) {
    TestDialog* d = Accepted(c.to_tag);
    ASSERT_NE(d, nullptr);
    if (c.generated) {
      // A generated tag cannot be predicted, so the row only asks that there is one. The checks
      // below then require the end point and the 200 to carry the same tag.
      EXPECT_FALSE(d->GetLocalTag().IsEmpty());
    } else {
      EXPECT_EQ(Text(d->GetLocalTag()), c.to_tag);
    }
    EXPECT_EQ(Text(d->GetLocalEndPoint().m_paramList.m_tag), Text(d->GetLocalTag()));
    EXPECT_EQ(Text(d->GetRemoteTag()), "uac-7");
    EXPECT_EQ(Text(d->GetCallId()), kCallId);
    EXPECT_EQ(d->GetRemoteCSeq(), 10u);
    EXPECT_EQ(d->GetHAWord(), KSIP_DLGHA_INCOMING);
    EXPECT_EQ(Text(d->GetRemoteAddress()), "127.0.0.2");
    EXPECT_EQ(Text(ksip_dialog_value_text(d->GetRemoteTarget())), "sip:peer@127.0.0.2:5070") << "from the Contact";
    // The 200 of the MESSAGE carries the dialog's tag.
    std::vector<std::string> ok = stack.Sent("SIP/2.0 200 ");
    ASSERT_FALSE(ok.empty());
    EXPECT_NE(HeaderOf(ok.back(), "To").find(";tag=" + Text(d->GetLocalTag())), std::string::npos);
    // The dialog is ended and let go before the next row, which sends a request with the same
    // Call-ID and From tag and expects a new dialog for it.
    d->DESTROY();
    held.Reset();
  }
}

TEST_F(DialogBase, RegisterKeepsIdAndCallId) {
  TestDialog* d = Initiated();
  uint32_t id = d->GetDialogId();
  CKSString call_id = d->GetCallId();
  EXPECT_NE(id, 0u);
  EXPECT_FALSE(call_id.IsEmpty());
  EXPECT_EQ(d->GetHAWord(), KSIP_DLGHA_OWN_CALL_ID) << "the dialog made its own Call-ID";
  // Initiate has already registered the dialog, as its id shows. A second call succeeds without a
  // new id, a new Call-ID or further table entries.
  EXPECT_EQ(d->Register(), 0);
  EXPECT_EQ(d->GetDialogId(), id);
  EXPECT_EQ(d->GetCallId().Compare(call_id), 0);
  EXPECT_EQ(stack.dialogs.DialogsById().Size(), 1u);
  EXPECT_EQ(stack.dialogs.DialogsByCallId().Size(), 1u);
  EXPECT_EQ(d->GetRefCount(), 3) << "the test and the manager's two tables";
  // The initiated identity.
  EXPECT_FALSE(d->GetLocalTag().IsEmpty());
  EXPECT_TRUE(d->GetRemoteTag().IsEmpty());
  // The local CSeq stays 0 until the first request is sent.
  EXPECT_EQ(d->GetLocalCSeq(), 0u);
  EXPECT_EQ(Text(d->GetTransportHost()), "127.0.0.2");
  EXPECT_EQ(d->GetTransportPort(), 5070);
  EXPECT_NE(sink.Text().find(">> INITIATED >> RA:127.0.0.2\n"), std::string::npos);
  // Refused without one of the four inputs.
  TestDialog other(stack);
  CKSIPWURI target = Parsed<CKSIPWURI>(stack.messages, "sip:a@b");
  // Both end points are null here. The call fails before the dialog is registered, so its id
  // remains 0.
  EXPECT_EQ(other.Initiate(&target, nullptr, nullptr, kViaPrefix, nullptr, nullptr, 0, nullptr, 1, "b", 5060, nullptr),
            -1);
  EXPECT_EQ(other.GetDialogId(), 0u);
}

TEST_F(DialogBase, EventsOfTransactionsOutsideTheTable) {
  TestDialog* d = Initiated();
  // The transaction is built by hand and never sent. This lets the test raise events and choose
  // the id without any network traffic.
  CKSIPCTNonInvite foreign;
  foreign.SetId(991);
  foreign.SetTU(d);
  sink.ClearText();
  // Being the transaction's user is not enough: the event is traced and dropped because id 991 is
  // not in the dialog's table.
  d->OnTransactionEvent(CKSIPTransactionUser::Response, &foreign);
  char line[96];
  snprintf(line, sizeof line, "ksip:DLG[%d]: TRN[991] not registered, ignored\n", static_cast<int>(d->GetDialogId()));
  EXPECT_NE(sink.Text().find(line), std::string::npos);
  EXPECT_TRUE(d->events.empty());

  // A queued entry leaves after its first event, and the transaction is detached.
  TKSIPTransactionDescriptor queued;
  queued.id = 991;
  queued.transaction = &foreign;
  queued.method = KSIP_METHOD_INFO;
  sink.ClearText();
  EXPECT_EQ(d->RegisterQueuedTransaction(queued), 0);
  EXPECT_NE(sink.Text().find("TRN[991] Registered(QUEUED)"), std::string::npos);
  EXPECT_TRUE(d->IsTransactionRegistered(991));
  // The missing keep flag marks the entry as good for one event. The event below is still handled,
  // as R0, and only then does the entry go.
  EXPECT_EQ(d->FindTransaction(991).flags & KSIP_TD_KEEP, 0u);
  d->OnTransactionEvent(CKSIPTransactionUser::Response, &foreign);
  EXPECT_EQ(d->Events(), "R0");
  EXPECT_FALSE(d->IsTransactionRegistered(991));
  EXPECT_EQ(foreign.GetTU(), nullptr);

  // An ordinary registration keeps it; a second one merges the stored words.
  TKSIPTransactionDescriptor kept = queued;
  kept.user1 = 5;
  kept.flags = 0x100;
  EXPECT_EQ(d->RegisterTransaction(kept), 0);
  TKSIPTransactionDescriptor again = queued;
  again.user1 = 9;
  again.user2 = 6;
  EXPECT_EQ(d->RegisterTransaction(again), 0);
  EXPECT_EQ(d->FindTransaction(991).user1, 5u) << "user word 1 comes from the stored entry";
  EXPECT_EQ(d->FindTransaction(991).user2, 6u) << "user word 2 comes from the new one";
  // The 0x100 of the stored entry survives the merge although the second descriptor did not ask
  // for it. The 0x1 comes with the ordinary registration.
  EXPECT_EQ(d->FindTransaction(991).flags, 0x101u);
  // The end of the queued entry cleared the user. It is set again so that the null check at the
  // end shows that unregistering detaches the transaction.
  foreign.SetTU(d);
  d->OnTransactionEvent(CKSIPTransactionUser::Response, &foreign);
  EXPECT_TRUE(d->IsTransactionRegistered(991));
  // The transaction has no request, so it is found under CSeq 0. The lookup also depends on the
  // side: asking for a server transaction gives an empty descriptor with id 0.
  EXPECT_EQ(d->FindTransactionByCSeq(0, KSIP_TD_CLIENT).id, 991u);
  EXPECT_EQ(d->FindTransactionByCSeq(0, KSIP_TD_SERVER).id, 0u);
  d->UnregisterTransaction(d->FindTransaction(991));
  EXPECT_FALSE(d->IsTransactionRegistered(991));
  EXPECT_EQ(foreign.GetTU(), nullptr);
}

TEST_F(DialogBase, BridgedTransactionOfAnotherDialogKeepsItsUser) {
  TestDialog* d = Initiated();
  struct {
    const char* name;
    uint32_t owner_offset;  // 0: this dialog
    bool preserved;
  } cases[] = {{"owned by another dialog", 1, true}, {"owned by this dialog", 0, false}};
  for (const auto& c : cases) {
    CKSIPCTNonInvite t;
    t.SetId(700);
    t.SetTU(d);
    TKSIPTransactionDescriptor b;
    b.id = 700;
    b.transaction = &t;
    b.flags = KSIP_TD_BRIDGED;
    // If the dialog's id were 12, the first row would name 13 as the owner and the second 12. Only
    // the foreign owner lets the transaction keep its user.
    b.owner = d->GetDialogId() + c.owner_offset;
    d->RegisterTransaction(b);
    sink.ClearText();
    d->UnregisterTransaction(b);
    EXPECT_EQ(t.GetTU() == d, c.preserved) << c.name;
    EXPECT_EQ(sink.Text().find(":TU PRESERVED") != std::string::npos, c.preserved) << c.name;
    // The table entry goes in both rows. This has to happen before the iteration ends, because the
    // transaction is a local object and the next row uses id 700 again.
    EXPECT_FALSE(d->IsTransactionRegistered(700));
  }
}

TEST_F(DialogBase, DestroyDetachesThePendingInvite) {
  TestDialog* d = Initiated();
  TKSIPTransactionDescriptor info;
  ASSERT_EQ(d->SendRequest(KSIP_METHOD_INVITE, nullptr, nullptr, 0, nullptr, &info), 0);
  ASSERT_NE(info.transaction, nullptr);
  EXPECT_EQ(d->GetInviteDescriptor().id, info.id);
  // With 0 the dialog picks its own pending client INVITE and returns the id as an int.
  EXPECT_EQ(d->SetNackTransaction(0), static_cast<int>(info.id)) << "a client INVITE still calling";
  EXPECT_TRUE(d->HasNackTransaction());
  EXPECT_EQ(d->GetNackTransaction().id, info.id);
  std::vector<std::string> invites = stack.Sent("INVITE ");
  ASSERT_EQ(invites.size(), 1u);
  // A provisional response still reaches the dialog.
  stack.Datagram(ResponseTo(invites[0], 180, "peer-1"));
  EXPECT_EQ(d->Events(), "R180");
  // The id is saved first, because DESTROY sets it to 0 and the opening trace line still carries
  // the old number.
  uint32_t id = d->GetDialogId();
  sink.ClearText();
  d->DESTROY();
  // The transaction outlives the dialog and only loses its user, so the pointer in info can still
  // be used here.
  EXPECT_EQ(info.transaction->GetTU(), nullptr);
  EXPECT_EQ(d->GetDialogId(), 0u);
  EXPECT_EQ(d->Transactions().Size(), 0u);
  EXPECT_EQ(d->GetInviteDescriptor().id, 0u);
  EXPECT_EQ(d->GetLastRequest(), nullptr);
  EXPECT_EQ(stack.dialogs.DialogsById().Size(), 0u);
  // The count was 3 after registration. Leaving the manager's two tables takes it down to 1.
  EXPECT_EQ(d->GetRefCount(), 1) << "only the test holds it";
  char line[64];
  snprintf(line, sizeof line, "ksip:DLG[%d]: CKSIPDialog::DESTROY <<\n", static_cast<int>(id));
  EXPECT_NE(sink.Text().find(line), std::string::npos);
  EXPECT_NE(sink.Text().find("ksip:DLG[0]: CKSIPDialog::DESTROY >>\n"), std::string::npos) << "unregistered by then";
  snprintf(line, sizeof line, "ksip:DLGMNGR:QUEUE(0):CLEAR(DLG[%d])\n", static_cast<int>(id));
  EXPECT_NE(sink.Text().find(line), std::string::npos);
  // Later responses reach no dialog.
  stack.Datagram(ResponseTo(invites[0], 183, "peer-1"));
  // The final 486 arrives when the INVITE has no user any more. The ACK must still go out, since
  // otherwise the peer would keep repeating its response.
  stack.Datagram(ResponseTo(invites[0], 486, "peer-1"));
  EXPECT_EQ(d->Events(), "R180");
  EXPECT_EQ(stack.Sent("ACK ").size(), 1u) << "the transaction acknowledges the final response itself";
}

TEST_F(DialogBase, EndedInsideAnEventRunsTheEndHook) {
  struct Ending : TestDialog {
    using TestDialog::TestDialog;
    int HandleTransactionEvent(int event, CKSIPTransaction* t, TKSIPTransactionDescriptor& d) override {
      // The base version runs first and records the event, so Events() stays usable. The flag is
      // set only on a response, inside the handler, and the dialog looks at it after the handler
      // returns.
      TestDialog::HandleTransactionEvent(event, t, d);
      if (event == Response) m_ended = 1;
      return 0;
    }
    void OnDialogEnded() override { ++ended; }
    int ended = 0;
  };
  auto* d = new Ending(stack);
  held.Assign(d);
  CKSIPWURI target = Parsed<CKSIPWURI>(stack.messages, "sip:peer@127.0.0.2:5070");
  CKSIPWEndPoint local = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:stack@127.0.0.1>");
  ASSERT_EQ(d->Initiate(&target, &local, &local, kViaPrefix, nullptr, nullptr, 0, nullptr, 1, "127.0.0.2", 5070,
                        nullptr),
            0);
  ASSERT_EQ(d->SendRequest(KSIP_METHOD_OPTIONS, nullptr, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(d->ended, 0);
  stack.Datagram(ResponseTo(stack.Sent("OPTIONS ").back(), 200, "p-1"));
  EXPECT_EQ(d->Events(), "R200 D") << "the transaction ends after its final response";
  // The 200 sets the flag and the hook runs once. The transaction's own end is a second handled
  // event, and the flag is still set, so the hook runs again. An override must therefore bear
  // repeated calls.
  EXPECT_EQ(d->ended, 2) << "after each handled event while the flag is set";
  EXPECT_EQ(d->Transactions().Size(), 0u);
}

TEST_F(DialogBase, MonitorsSeeEventsUntilTheyLeave) {
  TestDialog* d = Initiated();
  struct Monitor : CKSIPDialogMonitor {
    int OnDialogEvent(int event, CKSIPDialog* dialog, TKSIPTransactionDescriptor*) override {
      seen.push_back(event);
      // The monitor leaves from inside its own callback, while the dialog is still going through
      // its list.
      if (leave_at == event) dialog->RemoveMonitor(this);
      return 0;
    }
    std::vector<int> seen;
    int leave_at = -1;
  } first, second;
  first.leave_at = 2;
  d->AddMonitor(&first);
  d->AddMonitor(&first);
  d->AddMonitor(nullptr);
  d->AddMonitor(&second);
  // Four calls leave two entries: the second add of the same monitor and the null pointer are both
  // ignored.
  EXPECT_EQ(d->Monitors().Size(), 2u);
  d->FireDialogEvent(1, nullptr);
  // In this round first removes itself, yet second must still receive event 2. From event 3 on,
  // only second is called.
  d->FireDialogEvent(2, nullptr);
  d->FireDialogEvent(3, nullptr);
  TKSIPTransactionDescriptor quiet;
  quiet.flags = KSIP_TD_NO_EVENTS;
  sink.ClearText();
  // The descriptor's flag holds the event back from the monitors, so 4 appears in neither list and
  // leaves only a trace line.
  d->FireDialogEvent(4, &quiet);
  EXPECT_NE(sink.Text().find(":DLG EVENT(4) SUPPRESSED"), std::string::npos);
  EXPECT_EQ(first.seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(second.seen, (std::vector<int>{1, 2, 3})) << "the next monitor was taken before the call";
  // The monitors are locals and go away before the dialog, which the fixture holds, so the last
  // pointer is taken out of the list here.
  d->RemoveMonitor(&second);
  EXPECT_EQ(d->Monitors().Size(), 0u);
}

}  // namespace
