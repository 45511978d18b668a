// The dialog manager: ids, the two indexes, request matching, the request queue, the
// sweeps, and dialog-info and HA while they are off.
#include "CKSIPDialogManager.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "dialog_test_kinds.h"

namespace {

using namespace dialog_test;

// A dialog with a given identity, made without the stack.
class Plain : public CKSIPDialog {
 public:
  // The identity goes straight into the protected base fields, so a dialog can be matched without
  // any message having been built or parsed. The kind is ORed in, which keeps whatever flags the
  // base constructor set.
  Plain(CKSIPWMessageFactory* f, CKSIPDialogManager* m, const char* call_id, const char* local, const char* remote,
        uint32_t kind = 0)
      : CKSIPDialog(f, nullptr, m) {
    m_callId = call_id;
    m_localTag = local;
    m_remoteTag = remote;
    m_kindFlags |= kind;
  }
};

TEST(CKSIPDialogManagerIds, FirstDialogsOfTheProcessGetThreeAndFour) {
  // The counter is process-wide: the check runs in a fresh process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process reports through its exit code alone, because a failed EXPECT inside it would
  // not reach the parent. Status 0 needs the counter to read 2 before the first registration and
  // the two ids to be 3 and 4. _exit ends the child without running static destructors or exit
  // handlers.
  EXPECT_EXIT(
      {
        CKSIPDialogManager manager(nullptr, nullptr);
        CKXPtrCOM<CKSIPDialog> a(new Plain(nullptr, &manager, "a@h", "1", "2"));
        CKXPtrCOM<CKSIPDialog> b(new Plain(nullptr, &manager, "b@h", "1", "2"));
        bool fresh = CKSIPDialogManager::GetIdCounter() == 2;
        a->Register();
        b->Register();
        bool ok = fresh && a->GetDialogId() == 3 && b->GetDialogId() == 4;
        manager.Stop();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each thread works on a manager of its own, so the id counter is what the registrations contend
// for, not the managers' tables.
TEST(CKSIPDialogManagerIds, EightThreadsNeverShareAnId) {
  const int kThreads = 8;
  const int kEach = 10000;
  ksip_set_trace_level(0, 0);
  // Dialogs and managers are made here; the threads only register.
  std::vector<std::unique_ptr<CKSIPDialogManager>> managers;
  std::vector<std::vector<CKXPtrCOM<CKSIPDialog>>> dialogs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    managers.emplace_back(new CKSIPDialogManager(nullptr, nullptr));
    for (int i = 0; i < kEach; ++i) {
      // The Call-IDs differ, as in t3-42@h, while the tags are the same for all dialogs.
      CKSString call_id = CKSString::Sprintf("t%d-%d@h", t, i);
      dialogs[t].emplace_back(new Plain(nullptr, managers[t].get(), call_id, "l", "r"));
    }
  }
  // Read just before the threads start, since earlier tests in the same process may already have
  // moved the counter. The checks below are therefore relative to it.
  uint32_t start = CKSIPDialogManager::GetIdCounter();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The index t is captured by value: by reference, a thread could see the loop's later value
      // and register another thread's dialogs. The reference captures stay valid because the
      // threads are joined before this scope ends.
      for (auto& d : dialogs[t]) d->Register();
    });
  for (auto& th : threads) th.join();
  // A set drops duplicates, so one id given out twice would leave fewer than 8 * 10000 = 80000
  // entries.
  std::set<uint32_t> ids;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(managers[t]->DialogsById().Size(), static_cast<uint32_t>(kEach));
    for (auto& d : dialogs[t]) ids.insert(d->GetDialogId());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach)) << "no id repeats";
  // With 80000 distinct ids, a lowest of start + 1 and a highest of start + 80000 also prove that
  // the range has no gaps.
  EXPECT_EQ(*ids.begin(), start + 1);
  EXPECT_EQ(*ids.rbegin(), start + kThreads * kEach);
  EXPECT_EQ(CKSIPDialogManager::GetIdCounter(), start + kThreads * kEach);
  // Empties the tables while both vectors are alive. The dialogs vector was declared later and
  // goes first, so the managers' references have to be dropped here rather than during
  // destruction.
  for (auto& m : managers) m->UnregisterAllDialogs();
}

// Member order matters here. Members are destroyed in reverse, so held releases its dialogs while
// the stack they point into still exists, and the sink outlives everything that may trace into it.
// Tracing is on for the whole test because several tests compare the trace text.
class DialogManager : public ::testing::Test {
 protected:
  DialogManager() { ksip_set_trace_level(1, 3); }
  ~DialogManager() override {
    ksip_set_trace_level(0, 0);
  }
  void TearDown() override { BuiltMessages::Instance().Check(); }
  // The reference in held keeps the returned raw pointer usable until the end of the test, even
  // after the manager has let go of the dialog.
  Plain* Make(const char* call_id, const char* local, const char* remote, uint32_t kind = 0) {
    auto* d = new Plain(&stack.messages, &stack.dialogs, call_id, local, remote, kind);
    held.push_back(CKXPtrCOM<CKSIPDialog>(d));
    EXPECT_EQ(d->Register(), 0);
    return d;
  }
  // The peer sends these requests, so from_tag is compared with a dialog's remote tag and to_tag
  // with its local tag. Branch and CSeq stay the same, which leaves method, tags and Call-ID to
  // decide the match.
  CKXPtrCOM<CKSIPWMessage> Request(const char* method, const char* from_tag, const char* to_tag,
                                   const char* call_id = "shared@h") {
    return Message(stack.messages, PeerRequest(method, "z9hG4bK-q", 5, from_tag, to_tag, call_id));
  }

  KsipTestSink sink;
  KsipFakeTimers timers;
  DialogStack stack;
  std::vector<CKXPtrCOM<CKSIPDialog>> held;
};

TEST_F(DialogManager, RegistrationAndIndexes) {
  Plain* a = Make("one@h", "l", "r");
  uint32_t id = a->GetDialogId();
  EXPECT_EQ(CKSIPDialogManager::GetIdCounter(), id);
  // One reference is the fixture's. The other two come from registering, as the count falls back
  // to 1 once the dialog is unregistered below.
  EXPECT_EQ(a->GetRefCount(), 3);
  EXPECT_EQ(stack.dialogs.RegisterDialog(a), 0) << "a registered dialog keeps its id";
  EXPECT_EQ(a->GetDialogId(), id);
  EXPECT_EQ(stack.dialogs.RegisterDialog(nullptr), -1);
  EXPECT_EQ(stack.dialogs.UnregisterDialog(nullptr), -1);
  EXPECT_EQ(stack.dialogs.DialogsById().BucketCount(), 11u);
  EXPECT_EQ(stack.dialogs.DialogsByCallId().BucketCount(), 11u);
  EXPECT_EQ(stack.dialogs.Queue().BucketCount(), 11u);
  EXPECT_EQ(stack.dialogs.Subscriptions().BucketCount(), 11u);
  char line[96];
  // The number in brackets is the table size after the change: 1 after this registration, 0 after
  // the removal below.
  snprintf(line, sizeof line, "ksip:DLGMNGR(1):REGISTERED << DLG[%d]\n", static_cast<int>(id));
  EXPECT_NE(sink.Text().find(line), std::string::npos);
  sink.ClearText();
  EXPECT_EQ(stack.dialogs.UnregisterDialog(a), 0);
  EXPECT_EQ(a->GetDialogId(), 0u);
  EXPECT_EQ(a->GetRefCount(), 1);
  snprintf(line, sizeof line, "ksip:DLGMNGR(0): UNREGISTERED >> DLG[%d]\n", static_cast<int>(id));
  EXPECT_NE(sink.Text().find(line), std::string::npos);
  sink.ClearText();
  // An id of 0 marks a dialog as unregistered, so the second call still returns 0 but neither
  // traces nor drops another reference.
  EXPECT_EQ(stack.dialogs.UnregisterDialog(a), 0);
  EXPECT_EQ(sink.Text(), "") << "unregistering an unregistered dialog does nothing";
  // Many registrations grow the tables and keep every dialog findable in order.
  std::vector<Plain*> many;
  // Forty dialogs share one Call-ID and differ in the local tag, "0" to "39". Forty is well above
  // the 11 starting buckets, so the tables have to grow on the way.
  for (int i = 0; i < 40; ++i) many.push_back(Make("grow@h", std::to_string(i).c_str(), "r"));
  int order = 0;
  // FindNext walks the entries with the same key, and they must come in registration order.
  // Picking the older of several matching dialogs rests on this.
  for (auto* n = stack.dialogs.DialogsByCallId().Find("grow@h"); n; n = stack.dialogs.DialogsByCallId().FindNext(n))
    EXPECT_EQ(n->value.Get(), many[order++]);
  EXPECT_EQ(order, 40);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(stack.dialogs.FindDialog("grow@h", std::to_string(i).c_str(), "r"), many[i]);
}

TEST_F(DialogManager, RequestsFindTheirDialog) {
  Plain* older = Make("shared@h", "loc-a", "rem");
  Plain* newer = Make("shared@h", "loc-b", "rem");
  Plain* other = Make("shared@h", "loc-c", "else");
  // INVITE and CANCEL match on the From tag alone and take the first registered dialog, so To
  // "loc-b" still gives older. BYE needs both tags: "rem" with "loc-c" fits no single dialog and
  // finds nothing. INFO without a To tag finds nothing either.
  struct {
    const char* name;
    const char* method;
    const char* from;
    const char* to;
    CKSIPDialog* found;
  } cases[] = {
      {"BYE with the second's local tag", "BYE", "rem", "loc-b", newer},
      {"BYE with the first's local tag", "BYE", "rem", "loc-a", older},
      {"re-INVITE takes the older", "INVITE", "rem", "loc-b", older},
      {"CANCEL takes the older", "CANCEL", "rem", "loc-b", older},
      {"CANCEL without To tag", "CANCEL", "rem", "", older},
      {"re-INVITE without To tag", "INVITE", "rem", "", older},
      {"tags in another case", "BYE", "REM", "LOC-B", newer},
      {"another remote tag", "BYE", "else", "loc-c", other},
      {"no dialog has the tags", "BYE", "rem", "loc-c", nullptr},
      {"INFO without To tag", "INFO", "rem", "", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Request(c.method, c.from, c.to);
    EXPECT_EQ(stack.dialogs.FindDialogForRequest(r.Get()), c.found) << c.name;
  }
  auto elsewhere = Request("BYE", "rem", "loc-a", "other@h");
  EXPECT_EQ(stack.dialogs.FindDialogForRequest(elsewhere.Get()), nullptr) << "another Call-ID";
  EXPECT_EQ(stack.dialogs.FindDialog("shared@h", "loc-b", "rem"), newer);
  // Request matching accepts REM and LOC-B in the table above, but this direct lookup is exact.
  // Callers must pass the tags as the dialog stores them.
  EXPECT_EQ(stack.dialogs.FindDialog("shared@h", "LOC-B", "REM"), nullptr) << "FindDialog compares case";
  EXPECT_EQ(stack.dialogs.FindDialog("shared@h", "loc-b", "else"), nullptr);
  EXPECT_EQ(stack.dialogs.FindDialogForRequest(nullptr), nullptr);
  EXPECT_EQ(stack.dialogs.MatchTransaction(nullptr, elsewhere.Get()), nullptr);
}

TEST_F(DialogManager, FindInviteDialogOnlyGivesInviteDialogs) {
  Plain* subscription = Make("sub@h", "l1", "r1", KSIP_DLGSIG_CS | KSIP_DLGSIG_SUBSCRIBE);
  Plain* call = Make("call@h", "l2", "r2", KSIP_DLGSIG_INVITE);
  auto ack_sub = Message(stack.messages, PeerRequest("ACK", "z9hG4bK-a", 1, "r1", "l1", "sub@h"));
  auto ack_call = Message(stack.messages, PeerRequest("ACK", "z9hG4bK-b", 1, "r2", "l2", "call@h"));
  EXPECT_EQ(stack.dialogs.FindDialogForRequest(ack_sub.Get()), subscription);
  // The general lookup finds the subscription for this ACK, and the INVITE kind flag then decides.
  // A matching dialog of another kind counts as not found.
  EXPECT_EQ(stack.dialogs.FindInviteDialog(ack_sub.Get()), nullptr);
  EXPECT_EQ(stack.dialogs.FindInviteDialog(ack_call.Get()), call);
  EXPECT_EQ(stack.dialogs.FindInviteDialog(nullptr), nullptr);
}

TEST_F(DialogManager, RequestQueue) {
  CKSIPDialogManager& m = stack.dialogs;
  sink.ClearText();
  CKSIPDialogManager::TKDRQueueItem out;
  // The queue is keyed by a plain number. Neither 7 nor 8 has to belong to a registered dialog.
  EXPECT_EQ(m.QueuePop(7, out), -1);
  EXPECT_EQ(sink.Text(), "") << "nothing queued: no trace";
  EXPECT_EQ(m.QueueClear(7), 0);
  EXPECT_EQ(sink.Text(), "ksip:DLGMNGR:QUEUE(0):CLEAR(DLG[7])\n");
  for (int i = 1; i <= 3; ++i) {
    // The item lives for one pass only, so afterwards the queue's copy holds the sole reference to
    // the header set.
    CKSIPDialogManager::TKDRQueueItem item;
    item.method = static_cast<uint32_t>(i);
    item.descriptor.id = 100u + static_cast<uint32_t>(i);
    item.contentType = "text/plain";
    item.body = CKSString::Sprintf("body %d", i);
    item.bodyLength = item.body.GetLength();
    item.headers.Assign(new CKHdrSet(stack.messages.BufferManager()));
    item.headers->AddHeaderByName("X-N", item.body, true);
    EXPECT_EQ(m.QueuePush(7, item), 0);
    EXPECT_EQ(item.headers->GetRefCount(), 2) << "the queue shares the header set";
  }
  // A second key stays queued throughout, to show that popping for 7 leaves the entries of 8
  // alone.
  CKSIPDialogManager::TKDRQueueItem other;
  other.method = 9;
  m.QueuePush(8, other);
  EXPECT_TRUE(m.QueueContains(7));
  EXPECT_FALSE(m.QueueContains(6));
  for (int i = 1; i <= 3; ++i) {
    sink.ClearText();
    ASSERT_EQ(m.QueuePop(7, out), 0);
    EXPECT_EQ(out.method, static_cast<uint32_t>(i)) << "first in, first out";
    EXPECT_EQ(out.descriptor.id, 100u + static_cast<uint32_t>(i));
    EXPECT_EQ(Text(out.body), "body " + std::to_string(i));
    ASSERT_FALSE(out.headers.IsEmpty());
    EXPECT_EQ(out.headers->GetRefCount(), 1) << "the node's item was emptied";
    // The traced count covers all keys and is taken after the removal. Three items for 7 and one
    // for 8 make four, so the pops report 3, 2 and 1.
    EXPECT_EQ(sink.Text(), "ksip:DLGMNGR:QUEUE(" + std::to_string(4 - i) + "): >> DLG[7]\n");
  }
  EXPECT_EQ(m.QueuePop(7, out), -1);
  EXPECT_TRUE(m.QueueContains(8));
  m.QueueClear(8);
  EXPECT_FALSE(m.QueueContains(8));
  EXPECT_EQ(m.Queue().Size(), 0u);
}

TEST_F(DialogManager, UnregisterAllAndStop) {
  Plain* a = Make("x@h", "1", "2");
  Plain* b = Make("y@h", "1", "2");
  stack.dialogs.UnregisterAllDialogs();
  EXPECT_EQ(a->GetDialogId(), 0u);
  EXPECT_EQ(b->GetDialogId(), 0u);
  EXPECT_EQ(a->GetRefCount(), 1);
  EXPECT_EQ(stack.dialogs.DialogsById().Size(), 0u);
  EXPECT_EQ(stack.dialogs.DialogsByCallId().Size(), 0u);
  sink.ClearText();
  // The sweep has already zeroed the id, so this later call must not release the dialog a second
  // time.
  EXPECT_EQ(stack.dialogs.UnregisterDialog(a), 0);
  EXPECT_EQ(sink.Text(), "");
  EXPECT_EQ(a->GetRefCount(), 1);
  // A dialog whose last reference the manager holds is destroyed by the sweep and
  // does not call back.
  {
    // No smart pointer takes this dialog, so the references from registering are its only ones.
    // The raw pointer is dead after the sweep and must not be used again.
    auto* gone = new Plain(&stack.messages, &stack.dialogs, "z@h", "1", "2");
    gone->Register();
  }
  EXPECT_EQ(stack.dialogs.DialogsById().Size(), 1u);
  stack.dialogs.UnregisterAllDialogs();
  EXPECT_EQ(stack.dialogs.DialogsById().Size(), 0u);
  // Stop keeps the ids.
  Plain* c = Make("w@h", "1", "2");
  uint32_t id = c->GetDialogId();
  stack.dialogs.Stop();
  EXPECT_EQ(c->GetDialogId(), id);
  EXPECT_EQ(c->GetRefCount(), 1);
  EXPECT_EQ(stack.dialogs.DialogsById().Size(), 0u);
  // Stop left the id set although the manager no longer knows the dialog. Clearing it by hand lets
  // the fixture release the dialog as an unregistered one.
  c->SetDialogId(0);
}

TEST_F(DialogManager, CleanStuckDialogs) {
  uint32_t invite_ha = KSIP_DLGSIG_INVITE;
  Plain* active = Make("s1@h", "1", "2", invite_ha);
  active->SetOptionFlags(KSIP_DLGOPT_HA | KSIP_DLGOPT_ACTIVE);
  Plain* stuck = Make("s2@h", "1", "2", invite_ha);
  stuck->SetOptionFlags(KSIP_DLGOPT_HA);
  Plain* plain = Make("s3@h", "1", "2", invite_ha);
  Plain* other_kind = Make("s4@h", "1", "2");
  other_kind->SetOptionFlags(KSIP_DLGOPT_HA);
  // A pass removes INVITE dialogs that carry the HA option without the activity flag. A dialog
  // with the flag loses it and survives this one pass. Without the HA option (plain) or the INVITE
  // kind (other_kind) a dialog is left alone.
  stack.dialogs.CleanStuckDialogs();
  EXPECT_NE(active->GetDialogId(), 0u);
  EXPECT_EQ(active->GetOptionFlags(), KSIP_DLGOPT_HA) << "the activity flag is spent";
  EXPECT_EQ(stuck->GetDialogId(), 0u);
  EXPECT_NE(plain->GetDialogId(), 0u);
  EXPECT_NE(other_kind->GetDialogId(), 0u);
  EXPECT_NE(sink.Text().find("ksip:DLGMNGR:HA: CLEAN STUCK DIALOGS\n"), std::string::npos);
  EXPECT_NE(sink.Text().find(" UNREGISTERED >> HA >> DLG["), std::string::npos);
  // The next pass takes the formerly active one.
  stack.dialogs.CleanStuckDialogs();
  EXPECT_EQ(active->GetDialogId(), 0u);
  // The two left are plain and other_kind, which no number of passes would take.
  EXPECT_EQ(stack.dialogs.DialogsById().Size(), 2u);
}

TEST_F(DialogManager, DialogInfoAndHighAvailabilityOff) {
  Plain* d = Make("ha@h", "1", "2", KSIP_DLGSIG_INVITE);
  CKSIPDialogManager& m = stack.dialogs;
  EXPECT_FALSE(m.IsHAEnabled());
  EXPECT_FALSE(m.IsHAPrimary());
  EXPECT_EQ(m.SyncReg(d), -1);
  EXPECT_EQ(m.SyncUnreg(d), -1);
  EXPECT_EQ(m.SyncFull(d), -1);
  EXPECT_EQ(m.SyncLink(d), -1);
  EXPECT_EQ(m.SyncAppData(d, "x"), -1);
  EXPECT_EQ(d->SyncFull(), -1);
  EXPECT_EQ(d->SyncReg(), -1);
  EXPECT_EQ(d->SyncAppData("x"), -1);
  EXPECT_EQ(m.HAInit(), -1) << "no sync dialog";
  // Sync data is refused while HA is off, and receiving it does not switch HA on.
  EXPECT_EQ(m.HandleSyncData("1=1\r\n2=5\r\n"), -1);
  EXPECT_FALSE(m.IsHAEnabled());
  auto sync_invite = Message(stack.messages, PeerRequest("INVITE", "z9hG4bK-s", 1, "t", "", "c@h", "", "sip:ksipsync"));
  EXPECT_EQ(m.HAMatchInvite(nullptr, sync_invite.Get()), nullptr);
  sink.ClearText();
  m.DialogInfoNotify(d, 1, "trying");
  m.OnDialogEvent(3, d, nullptr);
  EXPECT_EQ(sink.Text(), "") << "nothing is built or traced";
  EXPECT_EQ(m.DialogInfoAccepted(&stack.messages, &stack.manager, nullptr, sync_invite.Get(), kViaPrefix, "<sip:a>"),
            nullptr);
  // The role switch reaches the transaction manager whether HA is on or not.
  m.SetHARole(false);
  EXPECT_TRUE(stack.manager.IsBackup());
  m.SetHARole(true);
  EXPECT_FALSE(stack.manager.IsBackup());
  EXPECT_TRUE(m.IsHAPrimary());
  // An id that no dialog has gives -1.
  EXPECT_EQ(m.HAUnregister(9999), -1);
}

}  // namespace
