// The dialog base: identity, transaction table, events, monitors and life cycle. The
// message operations are in CKSIPDialogMessages.cpp, the sync lines in
// CKSIPDialogSync.cpp.
#include "CKSIPDialog.h"

#include "CKSIPDialogManager.h"
#include "ksip_dialog_util.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPTransaction.h"
#include "sip/stack/transaction/CKSIPTransactionManager.h"
#include "sip/stack/util/ksip_stats.h"
#include "sip/stack/util/ksip_trace.h"

namespace {

// The transaction layer's states before completion (both sides): Initial, then
// Calling or Trying, then Proceeding.
const int kFirstCompletedState = 3;

// The constructor's initializer list needs the buffer manager before any null check could run in
// its body; a null factory gives the header sets a null provider.
CKSIPBufferManager* provider_of(CKSIPWMessageFactory* factory) {
  return factory ? factory->BufferManager() : nullptr;
}

}  // namespace

CKSIPDialog::CKSIPDialog(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions,
                         CKSIPDialogManager* manager)
    : m_factory(factory),
      m_transactions(transactions),
      m_manager(manager),
      m_routeSet(provider_of(factory)),
      m_extraHeaders(provider_of(factory)) {
  // The alive bit is what NotifyMonitors tests between callbacks; the destructor clears it.
  m_kindFlags = KSIP_DLGSIG_ALIVE;
  m_spareDescriptor.Clear();
  if (transactions) SetWheel(transactions->GetTimerSource());
  ksip_stats_update(KSIP_STATS_DIALOGS_CREATED, 1);
  ksip_trace3("ksip:DLG[%p]: new CKSIPDialog\n", static_cast<void*>(this));
}

CKSIPDialog::~CKSIPDialog() {
  // Transactions hold a plain pointer to their user, so each one this dialog may detach has to
  // forget it before the memory goes.
  if (m_transactionTable.Size() != 0) UnregisterAll();
  // Transactions sent unregistered still name this dialog as their user.
  for (auto* n = m_unregisteredSends.Head(); n; n = n->next) {
    // Only ids are kept for these, so a transaction that is already gone is simply not found. The
    // user is compared first, because another user may have taken the transaction over.
    CKSIPTransaction* t = m_transactions ? m_transactions->FindTransactionById(static_cast<int>(n->key)) : nullptr;
    if (t && t->GetTU() == this) t->SetTU(nullptr);
  }
  m_unregisteredSends.RemoveAll();
  if (m_dialogId != 0) CKSIPDialog::Unregister();
  ksip_trace3("ksip:DLG[%p]:~CKSIPDialog\n", static_cast<void*>(this));
  m_kindFlags &= ~KSIP_DLGSIG_ALIVE;
  ksip_stats_update(KSIP_STATS_DIALOGS_DELETED, 1);
  m_lastRequest.Reset();
  m_lastResponse.Reset();
  m_initialRequest.Reset();
  m_initialResponse.Reset();
}

// The common "not found" answer of the Find methods, recognised by id 0. There is one object for
// all dialogs and the next miss clears it, so test the id before writing through such a reference
// and copy what must last.
TKSIPTransactionDescriptor& CKSIPDialog::EmptyDescriptor() {
  // Callers only read it; it is cleared on every hand-out in case one wrote to it.
  static TKSIPTransactionDescriptor empty;
  empty.Clear();
  return empty;
}

int CKSIPDialog::Release() {
  // Returns the remaining count. The last release hands the object to its owner if it has one, or
  // deletes it, so after a result of 0 the pointer must not be used.
  if (m_refCount > 1) return --m_refCount;
  m_refCount = 0;
  if (m_owner)
    m_owner->TakeBack(this);
  else
    delete this;
  return 0;
}

int CKSIPDialog::Register() {
  // A Call-ID set earlier by Accept or Initiate is kept. One generated here is marked in m_haWord
  // as the dialog's own. Without a manager the result is -1, though the Call-ID stays.
  if (m_callId.IsEmpty() && m_factory) {
    m_factory->GenerateCallId(m_callId);
    m_haWord = KSIP_DLGHA_OWN_CALL_ID;
  }
  return m_manager ? m_manager->RegisterDialog(this) : -1;
}

int CKSIPDialog::Unregister() {
  // Dialog id 0 means not registered. That case and a missing manager both count as success, so
  // teardown can call this without checking first.
  if (m_dialogId == 0 || !m_manager) return 0;
  return m_manager->UnregisterDialog(this);
}

// Compares tags only; the Call-ID is not looked at here, so the caller must have picked the dialog
// by it. In a request from the far end, From carries the remote tag and To the local one.
bool CKSIPDialog::Match(CKSIPWMessage* request) {
  ksip_trace3("ksip:DLG[%d]: Match <<\n", m_dialogId);
  if (!request) return false;
  if (!ksip_dialog_same_nocase(request->m_fromValue.m_paramList.m_tag, m_remoteTag)) {
    ksip_trace3("ksip:DLG[%d]: Match >> FALSE: From Tag Mismatch\n", m_dialogId);
    return false;
  }
  int method = request->GetMethodId();
  // INVITE and CANCEL skip the To check: an initial INVITE has no To tag yet, and its CANCEL
  // repeats the same To, so neither can carry the tag this side generated.
  if (method != KSIP_METHOD_CANCEL && method != KSIP_METHOD_INVITE &&
      !ksip_dialog_same_nocase(request->m_toValue.m_paramList.m_tag, m_localTag)) {
    ksip_trace3("ksip:DLG[%d]: Match >> FALSE: To Tag Mismatch\n", m_dialogId);
    return false;
  }
  ksip_trace3("ksip:DLG[%d]: Match >> TRUE\n", m_dialogId);
  return true;
}

int CKSIPDialog::CheckRequest(CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor) {
  if (!transaction) return -1;
  // A CANCEL repeats the CSeq number of the INVITE it cancels. After INVITE 10 and PRACK 11 a
  // CANCEL with 10 is valid, yet the order check would answer it with 500.
  if (descriptor.IsServer() && descriptor.method != KSIP_METHOD_CANCEL)
    return CheckRemoteCSeq(transaction, descriptor);
  return 0;
}

int CKSIPDialog::CheckRemoteCSeq(CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor) {
  CKSIPWMessage* request = transaction ? transaction->GetRequest() : nullptr;
  uint32_t cseq = request ? request->m_cseqNumber : descriptor.cseq;
  // Zero means no number has been seen, so any first request passes. With 20 stored, 19 is
  // answered with 500 and gets -1, while 20 and 25 pass and become the stored number.
  if (m_remoteCSeq != 0 && cseq < m_remoteCSeq) {
    ksip_trace1("ksip:DLG[%d]: Remote CSeq mismatch: %d < %d. Rejecting request\n", m_dialogId,
                static_cast<int>(cseq), static_cast<int>(m_remoteCSeq));
    SendResponse(descriptor, 500, nullptr, nullptr, 0, nullptr, 0);
    return -1;
  }
  m_remoteCSeq = cseq;
  return 0;
}

int CKSIPDialog::OnTransactionEvent(int event, CKSIPTransaction* transaction) {
  // Handlers may drop the last outside reference; this one keeps the object valid up to the final
  // Release.
  AddRef();
  uint32_t id = transaction ? static_cast<uint32_t>(transaction->GetId()) : 0;
  ksip_trace3("ksip:DLG[%d]: << %d << TRN[%d]\n", m_dialogId, event, static_cast<int>(id));
  // A copy, since the handler may remove the table entry. The handler receives this copy by
  // reference, and its flags, not the stored ones, decide below whether the entry stays.
  TKSIPTransactionDescriptor descriptor = FindTransaction(id);
  if (descriptor.id == 0) {
    ksip_trace3("ksip:DLG[%d]: TRN[%d] not registered, ignored\n", m_dialogId, static_cast<int>(id));
    // The transaction is going away, so its id must leave the list that the destructor walks.
    if (event == CKSIPTransactionUser::DESTROY) m_unregisteredSends.Remove(id);
  } else {
    HandleTransactionEvent(event, transaction, descriptor);
    // A handler lets go of a transaction by clearing KEEP in the descriptor it was given.
    // Registration sets the bit, so an untouched entry stays for the next event.
    if (!(descriptor.flags & KSIP_TD_KEEP)) {
      UnregisterTransaction(descriptor);
      descriptor.transaction = nullptr;
    }
    // The end is reported only after the transaction has been unregistered, so OnDialogEnded no
    // longer finds it in the table.
    if (m_ended == 1) OnDialogEnded();
  }
  Release();
  return 0;
}

// The reference points into the table and holds only until that entry is removed. Callers that go
// on to unregister or run handlers take a copy.
TKSIPTransactionDescriptor& CKSIPDialog::FindTransaction(uint32_t transaction_id) {
  if (transaction_id != 0) {
    TransactionTable::Node* n = m_transactionTable.Find(transaction_id);
    if (n) return n->value;
  }
  return EmptyDescriptor();
}

TKSIPTransactionDescriptor& CKSIPDialog::FindTransactionByCSeq(uint32_t cseq, int side) {
  // The side is part of the key because each end numbers its own requests: our INVITE 1 and the
  // far end's BYE 1 can be registered together.
  for (TransactionTable::Node* n = m_transactionTable.Head(); n; n = n->next)
    if (n->value.cseq == cseq && n->value.side == side) return n->value;
  return EmptyDescriptor();
}

TKSIPTransactionDescriptor& CKSIPDialog::FindInviteTransaction() {
  // Gives the first INVITE in table order, whichever side sent it and whatever its state.
  // m_inviteDescriptor instead follows the one registered last.
  for (TransactionTable::Node* n = m_transactionTable.Head(); n; n = n->next)
    if (n->value.method == KSIP_METHOD_INVITE) return n->value;
  return EmptyDescriptor();
}

bool CKSIPDialog::IsTransactionRegistered(uint32_t transaction_id) {
  return transaction_id != 0 && m_transactionTable.Find(transaction_id) != nullptr;
}

int CKSIPDialog::RegisterTransaction(TKSIPTransactionDescriptor& descriptor) {
  // A descriptor without a transaction is refused with -1. RegisterQueuedTransaction takes such
  // entries.
  if (!descriptor.transaction) return -1;
  TransactionTable::Node* n = m_transactionTable.Find(descriptor.id);
  if (n) {
    const TKSIPTransactionDescriptor& stored = n->value;
    // Registering an id again keeps what was learned about it: flags are merged and the user words
    // come from the stored entry, except user2, where the caller's value wins. With 0x4 stored and
    // 0x1 passed in, both end up as 0x5, plus KEEP.
    descriptor.flags |= stored.flags;
    descriptor.user1 = stored.user1;
    descriptor.user3 = stored.user3;
    descriptor.user4 = stored.user4;
    descriptor.user5 = stored.user5;
    descriptor.user6 = stored.user6;
  } else {
    n = m_transactionTable.Insert(descriptor.id);
    if (!n) return -1;
  }
  // Set in the caller's descriptor as well as the entry. Without it OnTransactionEvent would drop
  // the transaction after its first event.
  descriptor.flags |= KSIP_TD_KEEP;
  n->value = descriptor;
  ksip_trace3("ksip:DLG[%d]: TRN[%d] Registered\n", m_dialogId, static_cast<int>(descriptor.id));
  if (descriptor.method == KSIP_METHOD_INVITE) {
    // This is a copy of the entry, so later changes to the stored one do not show here. A newer
    // INVITE replaces it.
    m_inviteDescriptor = descriptor;
    ksip_trace3("ksip:DLG[%d]: INVITE TD = TRN[%d]\n", m_dialogId, static_cast<int>(descriptor.id));
  }
  return 0;
}

int CKSIPDialog::RegisterQueuedTransaction(TKSIPTransactionDescriptor& descriptor) {
  // Unlike RegisterTransaction, this stores the descriptor as it is: an existing entry is
  // overwritten without merging, KEEP is not added, no transaction is required and the INVITE
  // descriptor is left alone.
  TransactionTable::Node* n = m_transactionTable.Find(descriptor.id);
  if (n) {
    n->value = descriptor;
    return 0;
  }
  n = m_transactionTable.Insert(descriptor.id);
  if (!n) return -1;
  n->value = descriptor;
  ksip_trace3("ksip:DLG[%d]: TRN[%d] Registered(QUEUED)\n", m_dialogId, static_cast<int>(descriptor.id));
  return 0;
}

void CKSIPDialog::Detach(const TKSIPTransactionDescriptor& descriptor) {
  if (!descriptor.transaction) return;
  // A bridged transaction can stand in the tables of two dialogs. Only its owner may clear the
  // user, or the owner would stop receiving events when the other dialog drops its mirror.
  if ((descriptor.flags & KSIP_TD_BRIDGED) && descriptor.owner != m_dialogId) {
    ksip_trace3("ksip:DLG[%d]:TRN[%d]:BRIDGED(OWNER=%d):TU PRESERVED\n", m_dialogId, static_cast<int>(descriptor.id),
                static_cast<int>(descriptor.owner));
    return;
  }
  ksip_trace3("ksip:TRN[%d]: SetTU << %p;  \n", static_cast<int>(descriptor.id), static_cast<void*>(nullptr));
  descriptor.transaction->SetTU(nullptr);
}

int CKSIPDialog::UnregisterTransaction(TKSIPTransactionDescriptor& descriptor) {
  // The caller's descriptor may be the stored entry itself, which the removal reuses.
  TKSIPTransactionDescriptor d = descriptor;
  ksip_trace3("ksip:DLG[%d]:TRN[%d]:F=%d: << UNREGISTER <<\n", m_dialogId, static_cast<int>(d.id),
              static_cast<int>(d.flags));
  // The user is cleared before the entry goes, so the transaction cannot report to a dialog that
  // no longer knows it.
  Detach(d);
  ksip_trace3("ksip:DLG[%d]:TRN[%d]:UNREGISTERED\n", m_dialogId, static_cast<int>(d.id));
  m_transactionTable.Remove(d.id);
  // Done after the removal on purpose: SetNackTransaction(0) searches the table for a successor
  // and could otherwise pick the transaction being dropped.
  if (d.id != 0 && d.id == m_nackTransaction) {
    SetNackTransaction(0);
    ksip_trace3("ksip:DLG[%d]: NACKTID=%d\n", m_dialogId, static_cast<int>(m_nackTransaction));
  }
  // Only the INVITE that was registered last is held here; unregistering an older one leaves the
  // descriptor as it is.
  if (d.id != 0 && d.id == m_inviteDescriptor.id) {
    m_inviteDescriptor.Clear();
    ksip_trace3("ksip:DLG[%d]: INVITE TD = 0\n", m_dialogId);
  }
  return 0;
}

void CKSIPDialog::UnregisterAll() {
  ksip_trace3("ksip:DLG[%d]:<< UNREGISTER ALL <<\n", m_dialogId);
  // Detaches the entries directly and empties the table at the end. Calling UnregisterTransaction
  // for each would change the list during the walk and run the overrides of derived dialogs.
  for (TransactionTable::Node* n = m_transactionTable.Head(); n; n = n->next) {
    Detach(n->value);
    ksip_trace3("ksip:DLG[%d]:TRN[%d]:UNREGISTERED\n", m_dialogId, static_cast<int>(n->value.id));
  }
  m_transactionTable.RemoveAll();
  m_inviteDescriptor.Clear();
}

int CKSIPDialog::SetNackTransaction(uint32_t transaction_id) {
  // Zero asks for a replacement: the first registered INVITE that has not completed becomes the
  // new one, and zero is stored only if there is none. A nonzero id is stored unchecked. The
  // result is the id now in force.
  if (transaction_id == 0 && m_transactions) {
    for (TransactionTable::Node* n = m_transactionTable.Head(); n; n = n->next) {
      CKSIPTransaction* t = m_transactions->FindTransactionById(static_cast<int>(n->value.id));
      if (!t || t->GetMethod() != KSIP_METHOD_INVITE) continue;
      CKSIPWMessage* request = t->GetRequest();
      if (request && request->GetMethodId() != KSIP_METHOD_INVITE) continue;
      // States 0 to 2 still qualify; an INVITE in state 3 or above is past the point where it
      // could be picked.
      if (t->GetTransactionState() >= kFirstCompletedState) continue;
      m_nackTransaction = n->value.id;
      ksip_trace3("ksip:DLG[%d]: NEW NACK TRN[%d] SET\n", m_dialogId, static_cast<int>(m_nackTransaction));
      return static_cast<int>(m_nackTransaction);
    }
  }
  m_nackTransaction = transaction_id;
  return static_cast<int>(m_nackTransaction);
}

void CKSIPDialog::FireDialogEvent(int event, TKSIPTransactionDescriptor* descriptor) {
  // Keeps the dialog valid until the monitors have run, whatever the handlers release.
  AddRef();
  // The flag silences the dialog's own handler as well as the monitors. An event without a
  // descriptor cannot be silenced.
  if (descriptor && (descriptor->flags & KSIP_TD_NO_EVENTS)) {
    ksip_trace3("ksip:DLG[%d:TDF=%d]:DLG EVENT(%d) SUPPRESSED\n", m_dialogId, static_cast<int>(descriptor->flags),
                event);
  } else {
    // The dialog's own handler runs first, so monitors see the state it leaves behind.
    OnDialogEvent(event, descriptor);
    NotifyMonitors(event, descriptor);
  }
  Release();
}

bool CKSIPDialog::NotifyMonitors(int event, TKSIPTransactionDescriptor* descriptor) {
  MonitorTable::Node* n = m_monitors.Head();
  // The walk stops as soon as a monitor's callback clears the alive bit. The result tells the
  // caller whether the dialog still counts as alive.
  while (n && (m_kindFlags & KSIP_DLGSIG_ALIVE)) {
    // Taken first: the monitor may remove itself.
    MonitorTable::Node* next = n->next;
    CKSIPDialogMonitor* monitor = n->value;
    if (monitor) monitor->OnDialogEvent(event, this, descriptor);
    n = next;
  }
  return (m_kindFlags & KSIP_DLGSIG_ALIVE) != 0;
}

void CKSIPDialog::AddMonitor(CKSIPDialogMonitor* monitor) {
  // The pointer itself is the key, so adding a monitor twice still gives it one call per event. No
  // reference is taken here: a monitor must remove itself before it goes away.
  if (!monitor || m_monitors.Find(monitor)) return;
  MonitorTable::Node* n = m_monitors.Insert(monitor);
  if (n) n->value = monitor;
}

void CKSIPDialog::RemoveMonitor(CKSIPDialogMonitor* monitor) {
  if (monitor) m_monitors.Remove(monitor);
}

void CKSIPDialog::OnDeserialized() {
  // Applies to a dialog restored from the HA record on a node that is not the primary. There its
  // INVITE transactions are dropped while other methods stay registered.
  if (!m_manager || m_manager->IsHAPrimary() || m_transactionTable.Size() == 0 || !m_transactions) return;
  TransactionTable::Node* n = m_transactionTable.Head();
  while (n) {
    // Taken first, because unregistering removes the current node.
    TransactionTable::Node* next = n->next;
    CKSIPTransaction* t = m_transactions->FindTransactionById(static_cast<int>(n->value.id));
    CKSIPWMessage* request = t ? t->GetRequest() : nullptr;
    if (t && request && request->GetMethodId() == KSIP_METHOD_INVITE) {
      TKSIPTransactionDescriptor d = n->value;
      // Unregistering comes before the release, so the transaction no longer names this dialog as
      // its user when it is let go.
      UnregisterTransaction(d);
      m_transactions->ReleaseTransaction(t);
    }
    n = next;
  }
  // Cleared last, since each unregistration above may have chosen another INVITE as successor.
  m_nackTransaction = 0;
}

// The three sync calls pass the dialog to the manager, which does the work; without a manager each
// gives -1.
int CKSIPDialog::SyncFull() { return m_manager ? m_manager->SyncFull(this) : -1; }

int CKSIPDialog::SyncReg() { return m_manager ? m_manager->SyncReg(this) : -1; }

int CKSIPDialog::SyncAppData(const char* data) { return m_manager ? m_manager->SyncAppData(this, data) : -1; }

int CKSIPDialog::DESTROY() {
  // Held because unregistering may give up the last other reference, while the lines after it
  // still use the object.
  AddRef();
  ksip_trace3("ksip:DLG[%d]: CKSIPDialog::DESTROY <<\n", m_dialogId);
  UnregisterAll();
  m_lastRequest.Reset();
  m_lastResponse.Reset();
  // The manager's queue is cleared by dialog id, so this comes before the unregistration that ends
  // the use of that id.
  if (m_manager) m_manager->QueueClear(m_dialogId);
  // The base's unregistration: a kind may give Unregister a meaning of its own.
  CKSIPDialog::Unregister();
  ksip_trace3("ksip:DLG[%d]: CKSIPDialog::DESTROY >>\n", m_dialogId);
  Release();
  return 0;
}

int CKSIPDialog::Initiate(const CKSIPWURI* target, const CKSIPWEndPoint* local, const CKSIPWEndPoint* remote,
                          const char* via_prefix, const char*, const char*, int, const CKHdrSet*,
                          int transport_type, const char* transport_host, int transport_port,
                          TKSIPTransactionDescriptor*) {
  // The base only sets up identity, addresses and transport. Content type, body, headers and the
  // descriptor are unnamed and unused here: nothing is sent, and a derived dialog has to build its
  // own request.
  if (!target || !local || !remote || !via_prefix || !m_factory) return -1;
  // A Call-ID assigned beforehand is kept; only a generated one is marked as the dialog's own.
  if (m_callId.IsEmpty()) {
    m_factory->GenerateCallId(m_callId);
    m_haWord = KSIP_DLGHA_OWN_CALL_ID;
  }
  if (ksip_dialog_keep(m_factory, m_remoteTarget, *target) != 0) return -1;
  ksip_dialog_keep(m_factory, m_requestUri, *target);
  const TKSpan& tag = local->m_paramList.m_tag;
  // A tag the caller put into the local end point is reused, otherwise one is generated and added.
  // In both cases m_localTag and the stored end point carry the same tag, which Match relies on
  // when the far end sends it back in To.
  if (tag.ptr && tag.len > 0) {
    if (ksip_dialog_keep(m_factory, m_localEndPoint, *local) != 0) return -1;
    m_localTag = ksip_dialog_text(tag);
  } else {
    CKSString new_tag;
    m_factory->GenerateTag(new_tag);
    CKSIPWEndPoint tagged;
    if (m_factory->AddTag(*local, tagged, new_tag) != 0) return -1;
    if (ksip_dialog_keep(m_factory, m_localEndPoint, tagged) != 0) return -1;
    m_localTag = new_tag;
  }
  // Registered once the Call-ID and local tag are known, as these identify the dialog.
  Register();
  // The far end has not answered yet, so it has no tag. Its end point is kept as given.
  m_remoteTag.Empty();
  ksip_dialog_keep(m_factory, m_remoteEndPoint, *remote);
  m_localCSeq = 0;
  // Zero makes CheckRemoteCSeq accept whatever number the far end starts with.
  m_remoteCSeq = 0;
  m_transportType = transport_type;
  m_transportHost = transport_host ? transport_host : "";
  m_transportPort = transport_port;
  m_viaPrefix = via_prefix;
  // Until something better is known, the remote address is the transport host, which is empty when
  // the caller gave none.
  m_remoteAddress = m_transportHost;
  ksip_trace3("ksip:DLG[%d]: >> INITIATED >> RA:%s\n", m_dialogId, m_remoteAddress.GetString());
  return 0;
}

int CKSIPDialog::Accept(CKSIPTransaction* transaction, CKSIPWMessage* request, const char* via_prefix) {
  // Only a received request can be accepted. The sides are swapped compared with Initiate: From
  // describes the remote end and To the local one.
  if (!transaction || !request || !transaction->IsServer() || !m_factory) return -1;
  m_callId = ksip_dialog_text(ksip_dialog_trim(request->m_callId.Value()));
  m_haWord = KSIP_DLGHA_INCOMING;
  // Seeds the order check with this request's number: after an INVITE numbered 7, a request
  // numbered 6 is rejected.
  m_remoteCSeq = request->m_cseqNumber;
  SetContact(request);
  m_remoteTag = ksip_dialog_text(request->m_fromValue.m_paramList.m_tag);
  ksip_dialog_keep(m_factory, m_remoteEndPoint, request->m_fromValue);
  const TKSpan& to_tag = request->m_toValue.m_paramList.m_tag;
  // A To tag already in the request is taken over as the local tag. Otherwise one is generated and
  // stored in both the end point and m_localTag, so later requests match.
  if (to_tag.ptr && to_tag.len > 0) {
    m_localTag = ksip_dialog_text(to_tag);
    ksip_dialog_keep(m_factory, m_localEndPoint, request->m_toValue);
  } else {
    CKSString new_tag;
    m_factory->GenerateTag(new_tag);
    CKSIPWEndPoint tagged;
    if (m_factory->AddTag(request->m_toValue, tagged, new_tag) != 0) return -1;
    if (ksip_dialog_keep(m_factory, m_localEndPoint, tagged) != 0) return -1;
    m_localTag = new_tag;
  }
  Register();
  // The descriptor starts with KEEP, so the accepting transaction stays registered until a handler
  // clears the flag.
  TKSIPTransactionDescriptor d = ksip_dialog_descriptor(transaction, request, KSIP_TD_SERVER, KSIP_TD_KEEP);
  RegisterTransaction(d);
  m_viaPrefix = via_prefix ? via_prefix : "";
  // Taken from the topmost Via, the hop that sent the request, and not from Contact, which may
  // name another host.
  m_remoteAddress = ksip_dialog_text(request->m_topVia.m_host);
  ksip_trace3("ksip:DLG[%d]: << ACCEPTED << %s[%d] << TRN[%d] << RA:%s\n", m_dialogId,
              ksip_method_name(request->GetMethodId()), request->GetMethodId(), transaction->GetId(),
              m_remoteAddress.GetString());
  return 0;
}

// For a further request inside the dialog: it only registers the transaction. Tags, end points and
// the remote CSeq stay as they are; the number is checked by CheckRequest.
int CKSIPDialog::AcceptRequest(CKSIPTransaction* transaction, CKSIPWMessage* request) {
  if (!transaction || !request || !transaction->IsServer()) return -1;
  TKSIPTransactionDescriptor d = ksip_dialog_descriptor(transaction, request, KSIP_TD_SERVER, KSIP_TD_KEEP);
  RegisterTransaction(d);
  ksip_trace3("ksip:DLG[%d]: << %s[%d]; Accepted; TRN[%d]\n", m_dialogId, ksip_method_name(request->GetMethodId()),
              request->GetMethodId(), transaction->GetId());
  return 0;
}

int CKSIPDialog::SetRemoteContactEndPoint(const CKSIPWEndPoint& contact) {
  return ksip_dialog_keep(m_factory, m_remoteContactEndPoint, contact);
}

// The index meanings must stay the same as in SetTagBits. An unknown index reads as 0 here and is
// ignored there.
uint32_t CKSIPDialog::GetTagBits(int which) const {
  switch (which) {
    case 0: return m_requestRequire;
    case 1: return m_responseRequire;
    case 2: return m_requestSupported;
    case 3: return m_responseSupported;
    default: return 0;
  }
}

void CKSIPDialog::SetTagBits(int which, uint32_t bits) {
  switch (which) {
    case 0: m_requestRequire = bits; break;
    case 1: m_responseRequire = bits; break;
    case 2: m_requestSupported = bits; break;
    case 3: m_responseSupported = bits; break;
    default: break;
  }
}

void CKSIPDialog::DumpID() {
  // The test comes first because the arguments below build a text for each value, which would be
  // wasted when tracing is off.
  if (!ksip_trace_on(3)) return;
  ksip_trace3("ksip:[:DLG[%d]:[DI;R:%d;F:0x%X]:%.3T: DIALOG ID:\n", m_dialogId, m_refCount, m_optionFlags);
  ksip_trace3("\tCall-Id    : %s\n", m_callId.GetString());
  ksip_trace3("\tLocal Tag  : %s\n", m_localTag.GetString());
  ksip_trace3("\tRemote Tag : %s\n", m_remoteTag.GetString());
  ksip_trace3("\tURI        : %s\n", ksip_dialog_value_text(m_requestUri).GetString());
  ksip_trace3("\tTarget URI : %s\n", ksip_dialog_value_text(m_remoteTarget).GetString());
  ksip_trace3("\tLocal EP   : %s\n", ksip_dialog_value_text(m_localEndPoint).GetString());
  ksip_trace3("\tRemote EP  : %s\n", ksip_dialog_value_text(m_remoteEndPoint).GetString());
  ksip_trace3("\tRoute Set  :\n");
  // The smart pointer holds a reference to the current entry while the walk moves on to the next.
  for (CKXPtr<CKHdrInfo> e(m_routeSet.First()); !e.IsEmpty(); e.Assign(e->m_next))
    ksip_trace3("\t%s\n", ksip_hdrset_value(e.Get()).GetString());
  ksip_trace3("ksip:]\n");
}
