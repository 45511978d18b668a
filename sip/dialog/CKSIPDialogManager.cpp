// The dialog manager's indexes, matching, request queue and sweeps. The dormant
// dialog-info and high-availability operations are in CKSIPDialogManagerHA.cpp.
#include "CKSIPDialogManager.h"

#include <atomic>

#include "ksip_dialog_util.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/util/ksip_trace.h"

namespace {

// The last id handed out; the first registration of the process gets 3 (1 belongs
// to the sync dialog, 0 means not registered).
std::atomic<uint32_t> g_last_dialog_id{2};

// Trimmed before use as a key, because the lookup would otherwise miss a header value that has
// blanks around it.
CKSString call_id_of(CKSIPWMessage* request) {
  return ksip_dialog_text(ksip_dialog_trim(request->m_callId.Value()));
}

}  // namespace

uint32_t CKSIPDialogManager::GetIdCounter() { return g_last_dialog_id.load(); }

// Affects later registrations only: after SetIdCounter(40) the next dialog gets 41, and ids
// already given out stay as they are.
void CKSIPDialogManager::SetIdCounter(uint32_t value) { g_last_dialog_id.store(value); }

CKSIPDialogManager::CKSIPDialogManager(CKSIPDialogFactory* factory, CKSIPTransactionManager* transactions)
    : m_dialogFactory(factory), m_transactions(transactions) {}

CKSIPDialogManager::~CKSIPDialogManager() {
  // Drops the manager's own reference first; if the sync dialog is also indexed, the tables still
  // hold it until ReleaseIndexes.
  m_syncDialog.Reset();
  // A dialog destroyed by the releases below must not reach back into the tables.
  for (IdTable::Node* n = m_byId.Head(); n; n = n->next)
    if (!n->value.IsEmpty()) n->value->SetDialogId(0);
  // Both tables are walked because a dialog may be left in just one of them; setting 0 twice does
  // no harm.
  for (CallIdTable::Node* n = m_byCallId.Head(); n; n = n->next)
    if (!n->value.IsEmpty()) n->value->SetDialogId(0);
  ReleaseIndexes();
  for (QueueTable::Node* n = m_queue.Head(); n; n = n->next) n->value.Reset();
  m_queue.Clear();
  for (SubscriptionTable::Node* n = m_subscriptions.Head(); n; n = n->next) n->value.Reset();
  m_subscriptions.Clear();
  m_byId.Clear();
  m_byCallId.Clear();
}

// Moves the table's reference to the caller and removes the node. The dialog therefore cannot be
// destroyed inside the table operation, only when the caller lets go of the result. A null node
// gives an empty pointer.
CKXPtrCOM<CKSIPDialog> CKSIPDialogManager::TakeOut(IdTable& table, IdTable::Node* node) {
  CKXPtrCOM<CKSIPDialog> out;
  if (!node) return out;
  out = node->value;
  node->value.Reset();
  table.RemoveNode(node);
  return out;
}

CKXPtrCOM<CKSIPDialog> CKSIPDialogManager::TakeOut(CallIdTable& table, CallIdTable::Node* node) {
  CKXPtrCOM<CKSIPDialog> out;
  if (!node) return out;
  out = node->value;
  node->value.Reset();
  table.RemoveNode(node);
  return out;
}

// The keys are read from the dialog, so its id and Call-ID must be set beforehand. Each table
// holds a reference of its own, and both must be given up before the dialog can go.
void CKSIPDialogManager::Index(CKSIPDialog* dialog) {
  IdTable::Node* n = m_byId.Insert(dialog->GetDialogId());
  if (n) n->value.Assign(dialog);
  CallIdTable::Node* c = m_byCallId.Insert(dialog->GetCallId());
  if (c) c->value.Assign(dialog);
}

// The INVITE kind is tested first, so a dialog with both kind bits is handled as INVITE only. Just
// that branch passes a result back; the rest return 0.
int CKSIPDialogManager::OnDialogEvent(int event, CKSIPDialog* dialog, TKSIPTransactionDescriptor* descriptor) {
  if (!dialog) return 0;
  if (dialog->GetKindFlags() & KSIP_DLGSIG_INVITE) return OnInviteDialogEvent(event, dialog, descriptor);
  if (dialog->GetKindFlags() & KSIP_DLGSIG_SUBSCRIBE) DialogInfoEvent(event, dialog, descriptor);
  return 0;
}

// The atomic increment gives each caller a different id, even across threads. After 4294967295 it
// wraps to 0, which RegisterDialogWithId refuses.
uint32_t CKSIPDialogManager::NextId() { return ++g_last_dialog_id; }

int CKSIPDialogManager::RegisterDialog(CKSIPDialog* dialog) {
  if (!dialog) return -1;
  // An already registered dialog counts as success and uses up no id.
  if (dialog->GetDialogId() != 0) return 0;
  return RegisterDialogWithId(dialog, NextId());
}

// Takes an id chosen by the caller and does not advance the counter. A dialog that already has an
// id keeps it, whatever id is passed, and 0 is returned.
int CKSIPDialogManager::RegisterDialogWithId(CKSIPDialog* dialog, uint32_t id) {
  if (!dialog || id == 0) return -1;
  if (dialog->GetDialogId() != 0) return 0;
  ksip_trace3("ksip:DLGMNGR(%d):REGISTER << DLG[%p]\n", static_cast<int>(m_byId.Size()), static_cast<void*>(dialog));
  // Must come before Index, which takes the table key from the dialog.
  dialog->SetDialogId(id);
  ksip_trace3("ksip:DLGMNGR(%d):DLG[%p]=DLG[%d]\n", static_cast<int>(m_byId.Size()), static_cast<void*>(dialog),
              static_cast<int>(id));
  // Released only once the new entries are in: the old dialog is not told.
  CKXPtrCOM<CKSIPDialog> displaced;
  if (IdTable::Node* old = m_byId.Find(id)) {
    ksip_trace3("ksip:DLGMNGR(%d):WARNING:DLG[%d] ALREADY IN THE INDEX - REMOVED\n", static_cast<int>(m_byId.Size()),
                static_cast<int>(id));
    displaced = TakeOut(m_byId, old);
  }
  Index(dialog);
  OnDialogRegistered(dialog);
  ksip_trace3("ksip:DLGMNGR(%d):REGISTERED << DLG[%d]\n", static_cast<int>(m_byId.Size()), static_cast<int>(id));
  SyncReg(dialog);
  return 0;
}

int CKSIPDialogManager::UnregisterDialog(CKSIPDialog* dialog) {
  if (!dialog) return -1;
  uint32_t id = dialog->GetDialogId();
  if (id == 0) return 0;
  ksip_trace3("ksip:DLGMNGR(%d):UNREGISTER << DLG[%p]\n", static_cast<int>(m_byId.Size()), static_cast<void*>(dialog));
  // The references leave the tables first and are released last, once the id is 0,
  // so that a dialog destroyed by the release does not come back here.
  CKXPtrCOM<CKSIPDialog> by_id;
  IdTable::Node* n = m_byId.Find(id);
  // Compares the pointer as well as the id: if another dialog has displaced this one under the
  // same id, the newer entry must stay.
  if (n && n->value.Get() == dialog) by_id = TakeOut(m_byId, n);
  CKXPtrCOM<CKSIPDialog> by_call_id;
  // Several dialogs can share one Call-ID, so the id picks the right entry. The loop stops after
  // the removal because FindNext must not be given a removed node.
  for (CallIdTable::Node* c = m_byCallId.Find(dialog->GetCallId()); c; c = m_byCallId.FindNext(c)) {
    if (!c->value.IsEmpty() && c->value->GetDialogId() == id) {
      by_call_id = TakeOut(m_byCallId, c);
      break;
    }
  }
  OnDialogUnregistered(dialog);
  ksip_trace3("ksip:DLGMNGR(%d): UNREGISTERED >> DLG[%d]\n", static_cast<int>(m_byId.Size()), static_cast<int>(id));
  SyncUnreg(dialog);
  // The two local references keep a dialog taken from the tables alive through the calls above and
  // this write; they are dropped on return.
  dialog->SetDialogId(0);
  return 0;
}

CKSIPDialog* CKSIPDialogManager::FindDialogForRequest(CKSIPWMessage* request) {
  if (!request) return nullptr;
  // The Call-ID only narrows the search; Match decides, and the first dialog that accepts the
  // request wins.
  for (CallIdTable::Node* c = m_byCallId.Find(call_id_of(request)); c; c = m_byCallId.FindNext(c)) {
    if (c->value.IsEmpty()) continue;
    if (c->value->Match(request)) return c->value.Get();
  }
  return nullptr;
}

CKSIPDialog* CKSIPDialogManager::MatchTransaction(CKSIPTransaction* transaction, CKSIPWMessage* request) {
  if (!transaction || !request) return nullptr;
  CKSIPDialog* dialog = FindDialogForRequest(request);
  // The high-availability lookup is tried only if the index has no match.
  return dialog ? dialog : HAMatchInvite(transaction, request);
}

CKSIPDialog* CKSIPDialogManager::FindInviteDialog(CKSIPWMessage* request) {
  if (!request) return nullptr;
  CKSIPDialog* dialog = FindDialogForRequest(request);
  // Looks only at the first dialog that matches; if that one is not an INVITE dialog the search
  // does not go on to others.
  return dialog && (dialog->GetKindFlags() & KSIP_DLGSIG_INVITE) ? dialog : nullptr;
}

CKSIPDialog* CKSIPDialogManager::FindDialog(const CKSString& call_id, const CKSString& local_tag,
                                            const CKSString& remote_tag) {
  for (CallIdTable::Node* c = m_byCallId.Find(call_id); c; c = m_byCallId.FindNext(c)) {
    if (c->value.IsEmpty()) continue;
    const CKSIPDialog* d = c->value.Get();
    // Both tags must be equal, as dialogs forked from one call share the Call-ID and differ in a
    // tag.
    if (d->GetLocalTag().Compare(local_tag) == 0 && d->GetRemoteTag().Compare(remote_tag) == 0) return c->value.Get();
  }
  return nullptr;
}

int CKSIPDialogManager::QueuePush(uint32_t dialog_id, const TKDRQueueItem& item) {
  QueueTable::Node* n = m_queue.Insert(dialog_id);
  if (n) n->value = item;
  ksip_trace3("ksip:DLGMNGR:QUEUE(%d): << DLG[%d]\n", static_cast<int>(m_queue.Size()), static_cast<int>(dialog_id));
  return 0;
}

bool CKSIPDialogManager::QueueContains(uint32_t dialog_id) { return m_queue.Find(dialog_id) != nullptr; }

int CKSIPDialogManager::QueuePop(uint32_t dialog_id, TKDRQueueItem& item) {
  QueueTable::Node* n = m_queue.Find(dialog_id);
  if (!n) return -1;
  item = n->value;
  // The item is copied out first and the node's own copy reset before removal, so the caller ends
  // up with what the entry held. When nothing is queued the result is -1 and item is unchanged.
  n->value.Reset();
  m_queue.RemoveNode(n);
  ksip_trace3("ksip:DLGMNGR:QUEUE(%d): >> DLG[%d]\n", static_cast<int>(m_queue.Size()), static_cast<int>(dialog_id));
  return 0;
}

int CKSIPDialogManager::QueueClear(uint32_t dialog_id) {
  // One dialog may have several entries, so the lookup starts afresh after each removal instead of
  // stepping on from a node that is gone.
  for (QueueTable::Node* n = m_queue.Find(dialog_id); n; n = m_queue.Find(dialog_id)) {
    n->value.Reset();
    m_queue.RemoveNode(n);
  }
  ksip_trace3("ksip:DLGMNGR:QUEUE(%d):CLEAR(DLG[%d])\n", static_cast<int>(m_queue.Size()),
              static_cast<int>(dialog_id));
  return 0;
}

void CKSIPDialogManager::UnregisterAllDialogs() {
  ksip_trace3("ksip:DLGMNGR:UnregisterAllDialogs <<\n");
  unsigned char ha_enabled = m_haEnabled;
  // Switched off while the tables are emptied and restored at the end, so that the sweep runs with
  // high availability disabled.
  m_haEnabled = 0;
  // Remembered because the walk below sets every indexed dialog's id to 0, the sync dialog's
  // included.
  uint32_t sync_id = m_syncDialog.IsEmpty() ? 0 : m_syncDialog->GetDialogId();
  std::vector<CKXPtrCOM<CKSIPDialog>> released;
  released.reserve(m_byCallId.Size() + m_byId.Size());
  for (CallIdTable::Node* c = m_byCallId.Head(); c; c = c->next) {
    released.push_back(c->value);
    c->value.Reset();
  }
  m_byCallId.RemoveAll();
  // Dialogs that are also in the id table survive this release, since that table still holds them.
  released.clear();
  for (IdTable::Node* n = m_byId.Head(); n; n = n->next) {
    CKSIPDialog* d = n->value.Get();
    if (!d) continue;
    if (d->GetKindFlags() & KSIP_DLGSIG_AS_INVITE) UnlinkBridged(d);
    ksip_trace3("ksip:DLGMNGR:DLG[%d]:R=%d;S=%d\n", static_cast<int>(n->key), d->GetRefCount(),
                static_cast<int>(d->GetKindFlags()));
    // Zeroed before the release, so that a dialog it destroys does not call back.
    d->SetDialogId(0);
    released.push_back(n->value);
    n->value.Reset();
  }
  m_byId.RemoveAll();
  released.clear();
  // m_syncDialog's own reference has kept this dialog alive, so it gets its former id back and is
  // entered in both tables again. It is the only dialog indexed once more.
  if (!m_syncDialog.IsEmpty() && sync_id != 0) {
    m_syncDialog->SetDialogId(sync_id);
    Index(m_syncDialog.Get());
  }
  m_haEnabled = ha_enabled;
  ksip_trace3("ksip:DLGMNGR:UnregisterAllDialogs >>\n");
}

// Works over two sweeps: the first clears the ACTIVE flag, and a dialog whose flag has not been
// set again by the next sweep counts as stuck. At most KSIP_DLGMNGR_MAX_STUCK are taken per sweep;
// the rest wait for a later one.
void CKSIPDialogManager::CleanStuckDialogs() {
  ksip_trace3("ksip:DLGMNGR:HA: CLEAN STUCK DIALOGS\n");
  std::vector<uint32_t> stuck;
  stuck.reserve(100);
  for (IdTable::Node* n = m_byId.Head(); n; n = n->next) {
    CKSIPDialog* d = n->value.Get();
    if (!d || !(d->GetKindFlags() & KSIP_DLGSIG_INVITE) || !(d->GetOptionFlags() & KSIP_DLGOPT_HA)) continue;
    if (d->GetOptionFlags() & KSIP_DLGOPT_ACTIVE) {
      d->SetOptionFlags(d->GetOptionFlags() & ~KSIP_DLGOPT_ACTIVE);
    } else if (stuck.size() < KSIP_DLGMNGR_MAX_STUCK) {
      stuck.push_back(static_cast<uint32_t>(n->key));
    }
  }
  // Done after the walk and by id, so that removing dialogs cannot upset the iteration.
  for (uint32_t id : stuck) HAUnregister(id);
}

void CKSIPDialogManager::Stop() {
  ksip_trace3("ksip:DLGMNGR:STOP <<\n");
  // Unlike in UnregisterAllDialogs the former value is not restored, and the dialogs keep their
  // ids.
  m_haEnabled = 0;
  ReleaseIndexes();
  ksip_trace3("ksip:DLGMNGR:STOP >>\n");
}

void CKSIPDialogManager::ReleaseIndexes() {
  // Every reference leaves both tables before any is released.
  std::vector<CKXPtrCOM<CKSIPDialog>> released;
  released.reserve(m_byId.Size() + m_byCallId.Size());
  for (IdTable::Node* n = m_byId.Head(); n; n = n->next) {
    // Bridged dialogs are unlinked while both tables still hold their references, so neither side
    // is destroyed during the unlinking.
    if (!n->value.IsEmpty() && (n->value->GetKindFlags() & KSIP_DLGSIG_AS_INVITE)) UnlinkBridged(n->value.Get());
    released.push_back(n->value);
    n->value.Reset();
  }
  for (CallIdTable::Node* c = m_byCallId.Head(); c; c = c->next) {
    released.push_back(c->value);
    c->value.Reset();
  }
  m_byId.RemoveAll();
  m_byCallId.RemoveAll();
  // With both tables already empty, a dialog destroyed here that looks itself up finds no
  // half-removed entry.
  released.clear();
}
