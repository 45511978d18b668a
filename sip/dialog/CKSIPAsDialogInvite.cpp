// The bridged INVITE dialog: its links to the peer leg, the transaction links, the
// bridge controller's roles and the link keys of its HA records.
#include "CKSIPAsDialogInvite.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <string>

#include "CKSIPDialogHAScanner.h"
#include "CKSIPDialogManager.h"
#include "ksip_dialog_util.h"
#include "sip/stack/message/CKHdrIterator.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPTransaction.h"
#include "sip/stack/util/ksip_trace.h"

CKSIPAsDialogInvite::CKSIPAsDialogInvite(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions,
                                         CKSIPDialogManager* manager)
    : CKSIPDialogInvite(factory, transactions, manager) {
  // This bit is the type test for the class: TranslateReferTo, Deserialize and the manager's hooks
  // check it before they cast to CKSIPAsDialogInvite.
  m_kindFlags |= KSIP_DLGSIG_AS_INVITE;
  ksip_trace3("ksip:ASDLG[%p]: new CKSIPAsDialogInvite\n", static_cast<void*>(this));
}

CKSIPAsDialogInvite::~CKSIPAsDialogInvite() {
  ksip_trace3("ksip:ASDLG[%p]:~CKSIPAsDialogInvite\n", static_cast<void*>(this));
  m_peer.Reset();
  m_inLeg.Reset();
  m_outLeg.Reset();
}

// ---- transaction links ----

void CKSIPAsDialogInvite::TraceFlags(const TKSIPTransactionDescriptor& d) {
  ksip_trace3("ksip:ASDLGI[%d]:TD[%d]:F:0x%X\n", m_dialogId, d.id, d.flags);
}

// A link is kept twice: m_links maps the remote id to the local one, and the local descriptor's
// link word holds the remote id. Either id may be 0 while the other side is not known yet. Say
// request 7 arrives on leg A and leg B re-issues it as 12: A starts with (7, 0) and B with (0, 7);
// later B sets (12, 7) and A sets (7, 12).
void CKSIPAsDialogInvite::SetTransactionLink(uint32_t ltid, uint32_t rtid) {
  if (rtid != 0) {
    LinkTable::Node* n = m_links.Find(rtid);
    if (!n) n = m_links.Insert(rtid);
    if (n) n->value = ltid;
  }
  if (ltid != 0 && m_transactionTable.Find(ltid)) {
    TKSIPTransactionDescriptor& d = m_transactionTable.Find(ltid)->value;
    LinkWord(d) = rtid;
    // Linked and pending exclude each other: each branch sets one flag and clears the other. A
    // remote id of 0 means that the peer has not re-issued the request yet.
    if (rtid != 0)
      d.flags = (d.flags | KSIP_TD_LINKED) & ~KSIP_TD_LINK_PENDING;
    else
      d.flags = (d.flags | KSIP_TD_LINK_PENDING) & ~KSIP_TD_LINKED;
    TraceFlags(d);
  }
  ksip_trace3("ksip:ASDLGI[%d]: Transaction Link Set: LTID=%d, RTID=%d\n", m_dialogId, ltid, rtid);
}

void CKSIPAsDialogInvite::RemoveTransactionLink(uint32_t ltid, uint32_t rtid) {
  if (rtid != 0) m_links.Remove(rtid);
  if (ltid != 0 && m_transactionTable.Find(ltid)) {
    TKSIPTransactionDescriptor& d = m_transactionTable.Find(ltid)->value;
    LinkWord(d) = 0;
    d.flags &= ~(KSIP_TD_LINKED | KSIP_TD_LINK_PENDING);
    TraceFlags(d);
  }
  ksip_trace3("ksip:ASDLGI[%d]: Transaction Link Removed: LTID=%d, RTID=%d\n", m_dialogId, ltid, rtid);
}

// 0 comes back both for an unknown remote id and for one still pending, whose entry holds 0. The
// CANCEL and PRACK relays treat both as no link.
uint32_t CKSIPAsDialogInvite::LinkedLocal(uint32_t rtid) const {
  LinkTable::Node* n = rtid != 0 ? m_links.Find(rtid) : nullptr;
  return n ? static_cast<uint32_t>(n->value) : 0;
}

// On a bridge controller with an in leg, INVITEs go to that leg and other methods to m_peer. The
// result is 0 either way, so callers test whether out is empty.
int CKSIPAsDialogInvite::GetLinkTarget(CKXPtrCOM<CKSIPAsDialogInvite>& out, int method) {
  if ((m_optionFlags & KSIP_DIOPT_BRIDGED) && method == KSIP_METHOD_INVITE && !m_inLeg.IsEmpty()) {
    ksip_trace3("ksip:ASDLGI[%d]:BRIDGED OVERRIDE:LINKED=IN/ASDLG[%d]\n", m_dialogId, m_inLeg->GetDialogId());
    out = m_inLeg;
    return 0;
  }
  out = m_peer;
  return 0;
}

// ---- events of this leg's transactions ----

namespace {

// The content of a message a relay re-issues: content type and body as they came.
struct RelayedContent {
  // The type is copied, but the body is kept as a pointer and a length, so the message must stay
  // alive for as long as this object is used. A null message leaves both empty.
  explicit RelayedContent(CKSIPWMessage* message) {
    if (!message) return;
    if (message->m_contentType.IsSet()) type = ksip_dialog_text(ksip_dialog_trim(message->m_contentType.Value()));
    TKSpan b = message->Body();
    if (b.ptr && b.len > 0) {
      body = b.ptr;
      length = b.len;
    }
  }
  const char* Type() const { return type.IsEmpty() ? nullptr : type.GetString(); }
  CKSString type;
  const char* body = nullptr;
  int length = 0;
};

// The message of a transaction that an event is about.
CKSIPWMessage* event_message(int event, CKSIPTransaction* transaction) {
  if (!transaction) return nullptr;
  switch (event) {
    case CKSIPTransactionUser::REQUEST: return transaction->GetRequest();
    case CKSIPTransactionUser::Response: return transaction->GetLastResponse();
    case CKSIPTransactionUser::ACK: return transaction->GetAck();
    default: return nullptr;
  }
}

}  // namespace

// The flags are added before the base class registers the transaction, and by OR, so flags already
// set survive. Kinds other than the two INVITE ones pass unchanged, as does a descriptor with no
// transaction.
int CKSIPAsDialogInvite::RegisterTransaction(TKSIPTransactionDescriptor& descriptor) {
  ksip_trace3("ksip:ASDLGI[%d]: register TRN[%d]\n", m_dialogId, static_cast<int>(descriptor.id));
  CKSIPTransaction* t = descriptor.transaction;
  if (t) {
    // A relayed 2xx is resent until its ACK comes back; the far side's 2xx
    // retransmissions are answered by the transaction's ACK, not relayed again.
    unsigned add = 0;
    if (t->GetKind() == KSIP_TRN_SERVER_INVITE) add = KSIP_TRN_FLAG_RETRANSMIT_2XX;
    if (t->GetKind() == KSIP_TRN_CLIENT_INVITE) add = KSIP_TRN_FLAG_HIDE_2XX_RETRANSMISSIONS | KSIP_TRN_FLAG_RESEND_2XX_ACK;
    if (add) {
      t->SetFlags(t->GetFlags() | add);
      ksip_trace3("ksip:ASDLGI[%d]: TRN[%d] flags set to 0x%X\n", m_dialogId, t->GetId(), t->GetFlags());
    }
  }
  return CKSIPDialogInvite::RegisterTransaction(descriptor);
}

int CKSIPAsDialogInvite::AcceptRequest(CKSIPTransaction* transaction, CKSIPWMessage* request) {
  int rc = CKSIPDialogInvite::AcceptRequest(transaction, request);
  if (rc != 0 || !transaction || !request) return rc;
  uint32_t id = static_cast<uint32_t>(transaction->GetId());
  CKXPtrCOM<CKSIPAsDialogInvite> target;
  GetLinkTarget(target, request->GetMethodId());
  // Pending on both legs until the peer re-issues the request.
  if (!target.IsEmpty() && IsTransactionRegistered(id)) {
    // With id 7, this marks 7 as pending here, and the next call stores 7 with the value 0 on the
    // target. Both are needed: the flag makes HandleTransactionEvent relay the event, and the
    // entry makes ProcessLinkedEvent accept it.
    SetTransactionLink(id, 0);
    target->SetTransactionLink(0, id);
  }
  return 0;
}

// A linked event passes through four steps: the base class handles it, the link state is refreshed
// from the table, the target leg relays it, and a pending link is completed with the id the target
// gave back. A failure in the base class stops the event before the relay.
int CKSIPAsDialogInvite::HandleTransactionEvent(int event, CKSIPTransaction* transaction,
                                                TKSIPTransactionDescriptor& descriptor) {
  // Notes a 2xx to an INVITE this leg sent, before anything is relayed. AcceptACK on the peer
  // reads the mark through Got2xx to decide whether this leg still owes an ACK.
  if (event == Response && transaction && !descriptor.IsServer() && descriptor.method == KSIP_METHOD_INVITE) {
    CKSIPWMessage* response = transaction->GetLastResponse();
    if (response && response->GetStatusCode() >= 200 && response->GetStatusCode() <= 299) m_got2xx = 1;
  }
  int rc = CKSIPDialogInvite::HandleTransactionEvent(event, transaction, descriptor);
  if (rc != 0) return rc;
  if ((descriptor.flags & KSIP_TD_REDIRECTED) || m_peer.IsEmpty()) return 0;
  // The stored entry holds the link as it is now; the caller's copy may predate it.
  TKSIPTransactionDescriptor& stored = FindTransaction(descriptor.id);
  uint32_t flags = stored.id != 0 ? stored.flags : descriptor.flags;
  uint32_t rtid = stored.id != 0 ? LinkWord(stored) : LinkWord(descriptor);
  bool pending = (flags & KSIP_TD_LINK_PENDING) != 0;
  if (!(flags & (KSIP_TD_LINKED | KSIP_TD_LINK_PENDING))) return 0;
  // The caller's copy is brought up to date before the relay, because ProcessLinkedEvent reads the
  // flags from it: a request already marked linked is not sent again.
  descriptor.flags = (descriptor.flags & ~(KSIP_TD_LINKED | KSIP_TD_LINK_PENDING)) |
                     (flags & (KSIP_TD_LINKED | KSIP_TD_LINK_PENDING));
  LinkWord(descriptor) = rtid;
  if (event == CKSIPTransactionUser::DESTROY) RemoveTransactionLink(descriptor.id, rtid);
  CKXPtrCOM<CKSIPAsDialogInvite> target;
  GetLinkTarget(target, static_cast<int>(descriptor.method));
  if (target.IsEmpty()) return 0;
  // The link is cut on both legs, with the ids swapped for the target, since its local id is this
  // leg's remote one. The event itself is not relayed.
  if (descriptor.flags & KSIP_TD_DROP_LINK) {
    RemoveTransactionLink(descriptor.id, rtid);
    target->RemoveTransactionLink(rtid, descriptor.id);
    return 0;
  }
  ksip_trace3("ksip:ASDLGI[%d]: TRN[%d] >> %d >> ASDLGI[%d]\n", m_dialogId, static_cast<int>(descriptor.id), event,
              target->GetDialogId());
  uint32_t ltid = 0;
  rc = target->ProcessLinkedEvent(event, event_message(event, transaction), descriptor, ltid);
  // LinkReissued has recorded the target's half; this adds the near half. The registration is
  // checked again because the relay may have ended the transaction, and DESTROY is left out so
  // that the link just removed does not come back.
  if (pending && ltid != 0 && event != CKSIPTransactionUser::DESTROY && IsTransactionRegistered(descriptor.id)) {
    SetTransactionLink(descriptor.id, ltid);
    descriptor.flags = (descriptor.flags | KSIP_TD_LINKED) & ~KSIP_TD_LINK_PENDING;
    LinkWord(descriptor) = ltid;
  }
  return rc;
}

// ---- events of the peer's transactions ----

int CKSIPAsDialogInvite::ProcessLinkedEvent(int type, CKSIPWMessage* message, TKSIPTransactionDescriptor& rd,
                                            uint32_t& ltid) {
  if (m_peer.IsEmpty()) {
    ksip_trace3("ksip:ASDLGI[%d]: ERROR: No linked dialog found. Failed to process transaction. \n", m_dialogId);
    return -1;
  }
  // The relay may end this leg (its last response sent): it lives until the end here.
  CKXPtrCOM<CKSIPAsDialogInvite> self(this);
  ksip_trace3("ksip:ASDLGI[%d]: << %d << TRN[%d]:ASDLGI[%d]\n", m_dialogId, type, rd.id, m_peer->GetDialogId());
  // The controller steps aside for traffic marked to go through the bridge: its own peer handles
  // the event with the same descriptor, and the ltid that peer sets reaches the first caller
  // unchanged.
  if (m_bridgeRole == kRoleController && (rd.flags & KSIP_TD_THROUGH_BRIDGE)) {
    ksip_trace3("ksip:ASDLGI[%d]:BRIDGED: >> ASDLGI[%d]\n", m_dialogId, m_peer->GetDialogId());
    CKXPtrCOM<CKSIPAsDialogInvite> peer(m_peer);
    return peer->ProcessLinkedEvent(type, message, rd, ltid);
  }
  // The lookup goes by the sender's transaction id. Without an entry the event is dropped with
  // result 0 and ltid stays as the caller set it, so HandleTransactionEvent completes no link.
  LinkTable::Node* link = rd.id != 0 ? m_links.Find(rd.id) : nullptr;
  if (!link) {
    ksip_trace3("ksip:ASDLGI[%d]: No link with remote TRN[%d]\n", m_dialogId, rd.id);
    return 0;
  }
  ltid = static_cast<uint32_t>(link->value);
  switch (type) {
    case REQUEST:
      if (rd.flags & KSIP_TD_LINKED) return 0;
      // CANCEL and PRACK refer to an earlier INVITE, so they must first find its counterpart on
      // this leg; other requests can be re-issued from their own content.
      if (rd.method == KSIP_METHOD_CANCEL) return ProcessLTE_CANCEL(rd, message, ltid);
      if (rd.method == KSIP_METHOD_PRACK) return ProcessLTE_PRACK(rd, message, ltid);
      return ProcessLTE_REQ(rd, message, ltid);
    case Response: {
      if (!IsTransactionRegistered(ltid)) {
        ksip_trace3("ksip:ASDLGI[%d]: Unable to process KSIP_TE_RESPONSE - local TRN[%d] does not exists\n",
                    m_dialogId, ltid);
        return -1;
      }
      int rc = ProcessLTE_RESP(rd, message, ltid);
      if (m_ended == 1) OnDialogEnded();
      return rc;
    }
    case timer: ksip_trace3("ksip:ASDLGI[%d]: << KSIP_TE_TIMER ; NOOP\n", m_dialogId); return 0;
    case TransportERR: ksip_trace3("ksip:ASDLGI[%d]: << KSIP_TE_TRANSPORTERR; *** TODO ***\n", m_dialogId); return 0;
    case TIMEOUT: {
      ksip_trace3("ksip:ASDLGI[%d]: << KSIP_TE_TIMEOUT\n", m_dialogId);
      TKSIPTransactionDescriptor local = FindTransaction(ltid);
      // A timeout on the far side is answered here with 408 (Request Timeout), which makes sense
      // only for a request this leg received; a client transaction or a missing one returns -1.
      if (!local.transaction || !local.IsServer()) return -1;
      int rc = SendResponse(local, 408, nullptr, nullptr, 0, nullptr, 0);
      if (m_ended == 1) OnDialogEnded();
      return rc;
    }
    case ACK:
      ksip_trace3("ksip:ASDLGI[%d]: << KSIP_TE_ACK\n", m_dialogId);
      if (m_bridgeRole == kRoleController) return RelayBridgedAck(type, message, rd, ltid);
      if (!IsTransactionRegistered(ltid)) {
        ksip_trace3("ksip:ASDLGI[%d]: Unable to process KSIP_TE_ACK - local TRN[%d] does not exists\n", m_dialogId,
                    ltid);
        return -1;
      }
      return ProcessLTE_ACK(rd, message, ltid);
    case CKSIPTransactionUser::DESTROY: RemoveTransactionLink(ltid, rd.id); return 0;
    default: return 0;
  }
}

// Records this leg's half of the link and hands the new local id back. If the send produced no
// registered transaction, nothing is linked and ltid keeps its value, so a pending request stays
// pending on the near leg.
void CKSIPAsDialogInvite::LinkReissued(const TKSIPTransactionDescriptor& info, uint32_t rtid, uint32_t& ltid) {
  if (info.id == 0 || !info.transaction || !IsTransactionRegistered(info.id)) return;
  SetTransactionLink(info.id, rtid);
  ltid = info.id;
  int method = static_cast<int>(info.method);
  ksip_trace3("ksip:ASDLGI[%d]: >> %s(%d)\n", m_dialogId, ksip_method_name(method), method);
}

int CKSIPAsDialogInvite::ProcessLTE_REQ(TKSIPTransactionDescriptor& rd, CKSIPWMessage* message, uint32_t& ltid) {
  if (!rd.transaction) {
    ksip_trace3("ksip:ASDLGI[%d]:ProcessLTE_REQ: Invalid remote transaction descriptor\n", m_dialogId);
    return -1;
  }
  int method = static_cast<int>(rd.method);
  // Bit n of m_suppressed stands for method number n: with the value 0x20, method 5 is held back.
  // The range check comes first because shifting a 32-bit value by 32 or more is undefined.
  if (method >= 0 && method < 32 && (m_suppressed & (1u << method))) {
    ksip_trace3("ksip:ASDLGI[%d]: >> %s(%d) << SUPPRESSED\n", m_dialogId, ksip_method_name(method), method);
    // Both halves go and ltid returns 0, so HandleTransactionEvent does not complete a link for a
    // request that was not sent. The caller sees this as success.
    RemoveTransactionLink(ltid, rd.id);
    if (!m_peer.IsEmpty()) m_peer->RemoveTransactionLink(rd.id, ltid);
    ltid = 0;
    return 0;
  }
  if (method == KSIP_METHOD_INVITE && m_bridgeRole == kRoleController) {
    ksip_trace3("ksip:ASDLGI[%d]:ProcessLTE_REQ >> BRIDGED\n", m_dialogId);
    return RelayBridgedInvite(rd, message, ltid);
  }
  if (!message) message = rd.transaction->GetRequest();
  if (!m_factory || !message) return -1;
  CKHdrSet headers(m_factory->BufferManager());
  CopyHeaders(headers, message);
  RelayedContent content(message);
  // A far side that did not take reliable provisional responses is not offered them
  // by this leg either: nothing could relay their PRACK.
  bool suppress = method == KSIP_METHOD_INVITE && (m_optionFlags & KSIP_DIOPT_100REL) &&
                  !(m_optionFlags & KSIP_DIOPT_NO_100REL_OUT) && !(rd.transaction->GetFlags() & KSIP_TRN_FLAG_100REL);
  if (suppress) {
    // The flag is raised for this one send and taken down right after it. suppress is false when
    // the flag was already set, so the clearing below cannot remove a flag that was set elsewhere.
    m_optionFlags |= KSIP_DIOPT_NO_100REL_OUT;
    ksip_trace3("ksip:ASDLGI[%d]: 100REL SUPPRESSED\n", m_dialogId);
  }
  TKSIPTransactionDescriptor info;
  int rc = SendRequest(method, content.Type(), content.body, content.length, &headers, &info);
  if (suppress) m_optionFlags &= ~KSIP_DIOPT_NO_100REL_OUT;
  LinkReissued(info, rd.id, ltid);
  return rc;
}

// Works back from the CANCEL to the INVITE to stop. A CANCEL carries the CSeq number of its
// INVITE. Say it is 2: the peer's INVITE with CSeq 2 is transaction 7, m_links maps 7 to local 12,
// and 12 is cancelled. A missing step returns -1 with nothing sent.
int CKSIPAsDialogInvite::ProcessLTE_CANCEL(TKSIPTransactionDescriptor& rd, CKSIPWMessage* message, uint32_t& ltid) {
  if (!rd.transaction || m_peer.IsEmpty()) {
    ksip_trace3("ksip:ASDLGI[%d]:ProcessLTE_CANCEL: Invalid remote transaction descriptor\n", m_dialogId);
    return -1;
  }
  // The INVITE of the same CSeq and side on the peer (not the CANCEL itself).
  const TKSIPTransactionDescriptor* canceled = nullptr;
  // The side is compared too because the two ends of a dialog number their requests separately, so
  // the same CSeq can occur in both directions.
  for (TransactionTable::Node* n = m_peer->Transactions().Head(); n; n = n->next)
    if (n->value.cseq == rd.cseq && n->value.side == rd.side && n->value.method == KSIP_METHOD_INVITE) {
      canceled = &n->value;
      break;
    }
  if (!canceled) {
    ksip_trace3("ksip:ASDLGI[%d]:ProcessLTE_CANCEL: Unable to find remote transaction being canceled: RTD.CSeq=%d\n",
                m_dialogId, static_cast<int>(rd.cseq));
    return -1;
  }
  uint32_t local_id = LinkedLocal(canceled->id);
  if (local_id == 0) {
    ksip_trace3("ksip:ASDLGI[%d]:ProcessLTE_CANCEL: No link with remote transaction being canceled: TRN[%d]\n",
                m_dialogId, static_cast<int>(canceled->id));
    return -1;
  }
  TKSIPTransactionDescriptor invite = FindTransaction(local_id);
  if (!invite.transaction) {
    ksip_trace3("ksip:ASDLGI[%d]:ProcessLTE_CANCEL: Unable to find local transaction being canceled: TRN[%d]\n",
                m_dialogId, static_cast<int>(local_id));
    return -1;
  }
  (void)message;
  TKSIPTransactionDescriptor info;
  int rc = Cancel(invite, &info);
  LinkReissued(info, rd.id, ltid);
  return rc;
}

// Follows the same chain as CANCEL, but the starting INVITE is named by rd.user2 instead of being
// searched for by CSeq. The PRACK goes out for the local INVITE linked to it.
int CKSIPAsDialogInvite::ProcessLTE_PRACK(TKSIPTransactionDescriptor& rd, CKSIPWMessage* message, uint32_t& ltid) {
  if (!rd.transaction || m_peer.IsEmpty()) {
    ksip_trace3("ksip:ASDLGI[%d]:ProcessLTE_PRACK: Invalid remote transaction descriptor\n", m_dialogId);
    return -1;
  }
  // The peer's INVITE that the PRACK's RAck matched.
  const TKSIPTransactionDescriptor& acked = m_peer->FindTransaction(rd.user2);
  if (acked.id == 0) {
    ksip_trace3("ksip:ASDLGI[%d]:ProcessLTE_PRACK: Unable to find remote transaction being PRACKed: "
                "RTD.PRACKMatchedTID=%d\n",
                m_dialogId, static_cast<int>(rd.user2));
    return -1;
  }
  uint32_t local_id = LinkedLocal(acked.id);
  if (local_id == 0) {
    ksip_trace3("ksip:ASDLGI[%d]:ProcessLTE_PRACK: No link with remote transaction being PRACKed: TRN[%d]\n",
                m_dialogId, static_cast<int>(acked.id));
    return -1;
  }
  TKSIPTransactionDescriptor invite = FindTransaction(local_id);
  if (!invite.transaction) {
    ksip_trace3("ksip:ASDLGI[%d]:ProcessLTE_PRACK: Unable to find local transaction being PRACKed: TRN[%d]\n",
                m_dialogId, static_cast<int>(local_id));
    return -1;
  }
  if (!message) message = rd.transaction->GetRequest();
  if (!m_factory) return -1;
  CKHdrSet headers(m_factory->BufferManager());
  // The RAck is not among the copied headers: it names sequence numbers of the peer's leg, so
  // SendPRACK is given the local INVITE instead.
  CopyHeaders(headers, message);
  RelayedContent content(message);
  TKSIPTransactionDescriptor info;
  int rc = SendPRACK(invite, content.Type(), content.body, content.length, &headers, &info);
  LinkReissued(info, rd.id, ltid);
  return rc;
}

int CKSIPAsDialogInvite::ProcessLTE_RESP(TKSIPTransactionDescriptor& rd, CKSIPWMessage* message, uint32_t& ltid) {
  if (!rd.transaction) {
    ksip_trace3("ksip:ASDLGI[%d]:ProcessLTE_RESP: Invalid remote transaction descriptor\n", m_dialogId);
    return -1;
  }
  if (!message) message = rd.transaction->GetLastResponse();
  if (!message || message->IsRequest() || !m_factory) return -1;
  int status = message->GetStatusCode();
  // The near side's own transaction has answered 100 already.
  if (status == 100) return 0;
  TKSIPTransactionDescriptor local = FindTransaction(ltid);
  CKSIPTransaction* t = local.transaction;
  // If the far side did not use reliable provisional responses, no PRACK could be passed on to it,
  // so this leg stops using them as well. The flag is cleared before SendResponse, so the current
  // response already goes out under the new setting.
  if (t && t->IsServer() && (m_optionFlags & KSIP_DIOPT_100REL) && !(rd.transaction->GetFlags() & KSIP_TRN_FLAG_100REL) &&
      (t->GetFlags() & KSIP_TRN_FLAG_100REL)) {
    t->SetFlags(t->GetFlags() & ~KSIP_TRN_FLAG_100REL);
    ksip_trace3("ksip:ASDLGI[%d]:TRN[%d]: 100REL OFF\n", m_dialogId, t->GetId());
  }
  CKHdrSet headers(m_factory->BufferManager());
  CopyHeaders(headers, message);
  RelayedContent content(message);
  int rc = SendResponse(local, status, content.Type(), content.body, content.length, &headers, 0);
  if (rc == 0) ksip_trace3("ksip:ASDLGI[%d]: >> %d\n", m_dialogId, status);
  return rc;
}

int CKSIPAsDialogInvite::ProcessLTE_ACK(TKSIPTransactionDescriptor& rd, CKSIPWMessage* message, uint32_t& ltid) {
  if (!rd.transaction) {
    ksip_trace3("ksip:ASDLGI[%d]:ProcessLTE_ACK: Invalid remote transaction descriptor\n", m_dialogId);
    return -1;
  }
  if (!message) message = rd.transaction->GetAck();
  if (!m_factory) return -1;
  CKHdrSet headers(m_factory->BufferManager());
  CopyHeaders(headers, message);
  RelayedContent content(message);
  TKSIPTransactionDescriptor local = FindTransaction(ltid);
  int rc = SendACKForTransaction(local, content.Type(), content.body, content.length, &headers);
  // This 2xx is acknowledged: an ACK accepted later does not send a second one.
  m_got2xx = 0;
  ksip_trace3("ksip:ASDLGI[%d]: >> ACK\n", m_dialogId);
  return rc;
}

// ---- the ACK of a relayed 2xx ----

int CKSIPAsDialogInvite::AcceptACK(CKSIPWMessage* ack) {
  int rc = CKSIPDialogInvite::AcceptACK(ack);
  // With no peer the base result is returned as it is. With a peer the result is 0 even when the
  // ACK was refused.
  if (m_peer.IsEmpty()) return rc;
  CKXPtrCOM<CKSIPAsDialogInvite> peer(m_peer);
  if (peer->Got2xx()) {
    // A refused ACK still ends the far side's wait for one.
    if (rc == 0)
      peer->Process_LinkedACK(ack);
    else
      peer->SendLinkedEmptyAck();
  }
  return 0;
}

int CKSIPAsDialogInvite::Process_LinkedACK(CKSIPWMessage* ack) {
  ksip_trace3("ksip:ASDLGI[%d]: >> Process_LinkedACK <<\n", m_dialogId);
  if (!m_factory) return -1;
  CKHdrSet headers(m_factory->BufferManager());
  CopyHeaders(headers, ack);
  RelayedContent content(ack);
  int rc = SendACK(content.Type(), content.body, content.length, &headers);
  ksip_trace3("ksip:ASDLGI[%d]: >> ACK\n", m_dialogId);
  m_got2xx = 0;
  return rc;
}

// Used when the near side's ACK was refused: the far side gets an ACK that carries none of its
// headers or body. The result of the send is dropped.
int CKSIPAsDialogInvite::SendLinkedEmptyAck() {
  SendACK(nullptr, nullptr, 0, nullptr);
  m_got2xx = 0;
  return 0;
}

// ---- relayed headers ----

void CKSIPAsDialogInvite::CopyHeaders(CKHdrSet& set, CKSIPWMessage* message) {
  if (!message) return;
  CKHdrIterator it(message->MessageStart(), &message->Headers());
  for (int found = it.First(); found; found = it.Next()) {
    CKSString value(it.GetValue(), it.GetValueLength());
    switch (it.GetId()) {
      // Id 0 marks a header without a number of its own, so it is carried over by name; one with
      // an empty name is dropped.
      case 0: {
        TKSpan name = it.GetName();
        if (name.ptr && name.len > 0) set.AddHeaderByName(CKSString(name.ptr, name.len), value, true);
        break;
      }
      // These describe one leg or one message: dialog identity, routing, CSeq, session timing and
      // the numbering of reliable responses. Copying them would put one leg's values into the
      // other's dialog. The content type travels through RelayedContent instead.
      case KSIP_HDR_VIA:
      case KSIP_HDR_CALL_ID:
      case KSIP_HDR_CONTENT_LENGTH:
      case KSIP_HDR_CONTENT_TYPE:
      case KSIP_HDR_TO:
      case KSIP_HDR_FROM:
      case KSIP_HDR_CSEQ:
      case KSIP_HDR_RECORD_ROUTE:
      case KSIP_HDR_ROUTE:
      case KSIP_HDR_SESSION_EXPIRES:
      case KSIP_HDR_MIN_SE:
      case KSIP_HDR_RACK:
      case KSIP_HDR_RSEQ:
      case KSIP_HDR_CONTACT: break;
      case KSIP_HDR_MAX_FORWARDS:
        if (message->IsRequest()) {
          // 70 becomes 69; 1, 0 and text that is not a number all become 0, so the count cannot go
          // negative. For a response the header is left out.
          long hops = strtol(value.GetString(), nullptr, 10);
          set.AddHeader(KSIP_HDR_MAX_FORWARDS, CKSString::Sprintf("%ld", hops > 0 ? hops - 1 : 0), true);
        }
        break;
      case KSIP_HDR_REFER_TO: TranslateReferTo(value, set, 0); break;
      default: set.AddHeader(it.GetId(), value, true); break;
    }
  }
}

// The tags are given as the far party sees them: its own tag, remote here, is the to-tag, and this
// side's is the from-tag. A null dialog leaves out unchanged.
void CKSIPAsDialogInvite::FormatReplaces(CKSIPDialog* dialog, CKSString& out) {
  if (!dialog) return;
  out = CKSString::Sprintf("%s;to-tag=%s;from-tag=%s", dialog->GetCallId().GetString(),
                           dialog->GetRemoteTag().GetString(), dialog->GetLocalTag().GetString());
}

namespace {

// The escaped forms a Replaces value carries inside a URI header.
std::string replaces_unescape(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // Two characters must follow the percent sign, or it is copied as it stands. %3B becomes a
    // semicolon.
    if (in[i] == '%' && i + 2 < in.size()) {
      int v = 0;
      if (sscanf(in.c_str() + i + 1, "%2x", &v) == 1) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// For example, id7;to-tag=1 becomes id7%3Bto-tag%3D1.
std::string replaces_escape(const std::string& in) {
  std::string out;
  for (char c : in) {
    if (c == ';') out += "%3B";
    else if (c == '=') out += "%3D";
    else if (c == '@') out += "%40";
    else out += c;
  }
  return out;
}

// The value of one ;-parameter of a decoded Replaces value ("" when absent).
std::string replaces_param(const std::string& replaces, const char* name) {
  // The leading semicolon keeps the search from matching the tail of a longer name. In
  // id7;to-tag=1;from-tag=2 the key ;from-tag= leads to 2.
  std::string key = std::string(";") + name + "=";
  size_t at = replaces.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = replaces.find(';', at);
  return replaces.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

// The Replaces part of a Refer-To can name a dialog held here, while the party receiving the
// relayed request knows that call by its other leg. The named dialog is looked up and its peer's
// identifiers are put in its place. Where a step fails, the value is passed on as it came.
void CKSIPAsDialogInvite::TranslateReferTo(const CKSString& value, CKHdrSet& set, int flag) {
  std::string text(value.GetString(), static_cast<size_t>(value.GetLength()));
  std::string replaced;
  size_t q = text.find('?');
  size_t close = text.find('>');
  size_t at = std::string::npos;
  // A question mark after the closing bracket is outside the URI and does not open its header
  // list.
  if (q != std::string::npos && (close == std::string::npos || q < close)) {
    for (size_t p = q; p < text.size() && (close == std::string::npos || p < close); ++p)
      if ((text[p] == '?' || text[p] == '&') && strncasecmp(text.c_str() + p + 1, "Replaces=", 9) == 0) {
        // Ten characters on: the separator and the nine of Replaces=. With the separator at 20,
        // the value starts at 30.
        at = p + 10;
        break;
      }
  }
  if (at != std::string::npos && m_manager) {
    size_t end = text.find_first_of("&>", at);
    if (end == std::string::npos) end = text.size();
    std::string replaces = replaces_unescape(text.substr(at, end - at));
    std::string call_id = replaces.substr(0, replaces.find(';'));
    std::string to_tag = replaces_param(replaces, "to-tag");
    std::string from_tag = replaces_param(replaces, "from-tag");
    CKSIPDialog* named = call_id.empty() ? nullptr
                                         : m_manager->FindDialog(CKSString(call_id.c_str()), CKSString(to_tag.c_str()),
                                                                 CKSString(from_tag.c_str()));
    CKSIPAsDialogInvite* leg = named && (named->GetKindFlags() & KSIP_DLGSIG_AS_INVITE)
                                   ? static_cast<CKSIPAsDialogInvite*>(named)
                                   : nullptr;
    if (leg && leg->GetPeer()) {
      CKSString other;
      FormatReplaces(leg->GetPeer(), other);
      // Escaped again: a URI header value may not carry ';' or '=' as they are.
      replaced = text.substr(0, at) + replaces_escape(std::string(other.GetString())) + text.substr(end);
    }
  }
  set.AddHeader(KSIP_HDR_REFER_TO, replaced.empty() ? value : CKSString(replaced.c_str()), true);
}

// ---- dialog links ----

void CKSIPAsDialogInvite::SetLinkedDialog(CKSIPAsDialogInvite* peer) {
  // Sets one direction; LinkBridged calls this on both dialogs. The manager is told after the
  // change because LinkedPeerId reads m_peer.
  m_peer.Assign(peer);
  if (m_manager) m_manager->SyncLink(this);
}

void CKSIPAsDialogInvite::DropLink() {
  m_peer.Reset();
  if (m_manager) m_manager->SyncLink(this);
}

void CKSIPAsDialogInvite::Unlink() {
  // The two references keep both dialogs alive while the links between them, which may be the last
  // holders, are dropped.
  CKXPtrCOM<CKSIPAsDialogInvite> self(this);
  CKXPtrCOM<CKSIPAsDialogInvite> peer(m_peer);
  if (peer.IsEmpty()) return;
  ksip_trace3("ksip:ASDLGI[%d]: Dialog Link Destroyed with ASDLGI[%d]\n", m_dialogId, peer->GetDialogId());
  // A controller that is the peer of both its legs keeps its own link when one leg goes.
  if (peer->GetPeer() == this) peer->DropLink();
  DropLink();
}

// Both legs get the controller as their peer, while the controller's own m_peer is not touched
// here. Null legs are refused before anything changes.
int CKSIPAsDialogInvite::BridgeOn(CKSIPAsDialogInvite* in, CKSIPAsDialogInvite* out) {
  if (!in || !out) return -1;
  m_inLeg.Assign(in);
  m_outLeg.Assign(out);
  m_optionFlags |= KSIP_DIOPT_BRIDGED;
  m_bridgeRole = kRoleController;
  in->AddOptionFlags(KSIP_DIOPT_3PCC_LEG);
  in->m_bridgeRole = kRoleIn;
  out->AddOptionFlags(KSIP_DIOPT_3PCC_LEG);
  out->m_bridgeRole = kRoleOut;
  in->SetLinkedDialog(this);
  out->SetLinkedDialog(this);
  // Synced after all roles, flags and links are in place, so none of the three is synced half
  // built.
  SyncFull();
  in->SyncFull();
  out->SyncFull();
  ksip_trace3("ksip:ASDLGI[%d]:BRIDGED=ON{IN=ASDLGI[%d],OUT=ASDLGI[%d]}/[F:0x%X]\n", m_dialogId, in->GetDialogId(),
              out->GetDialogId(), m_optionFlags);
  return 0;
}

// The legs give up their references to this controller, so the caller must hold one of its own, as
// DESTROY does.
int CKSIPAsDialogInvite::BridgeOff() {
  m_bridgeRole = kRoleNone;
  CKSIPAsDialogInvite* legs[] = {m_inLeg.Get(), m_outLeg.Get()};
  for (CKSIPAsDialogInvite* leg : legs) {
    if (!leg) continue;
    leg->SetOptionFlags(leg->GetOptionFlags() & ~KSIP_DIOPT_3PCC_LEG);
    leg->m_bridgeRole = kRoleNone;
    leg->DropLink();
  }
  m_inLeg.Reset();
  m_outLeg.Reset();
  m_optionFlags &= ~KSIP_DIOPT_BRIDGED;
  SyncFull();
  ksip_trace3("ksip:ASDLGI[%d]:BRIDGED=OFF/[F:0x%X]\n", m_dialogId, m_optionFlags);
  return 0;
}

int CKSIPAsDialogInvite::DESTROY() {
  // Dropping the links may release the last outside reference; this one keeps the object valid
  // until the trace at the end.
  AddRef();
  // Its transactions are detached next and report nothing more: their links go now,
  // with the peer's mirrored ones.
  while (LinkTable::Node* n = m_links.Head()) {
    // The loop ends because each pass removes the head entry. SetTransactionLink does not insert a
    // key of 0, so RemoveTransactionLink does not skip the table here. The peer's call takes the
    // same ids swapped.
    uint32_t rtid = static_cast<uint32_t>(n->key);
    uint32_t ltid = static_cast<uint32_t>(n->value);
    if (!m_peer.IsEmpty()) m_peer->RemoveTransactionLink(rtid, ltid);
    RemoveTransactionLink(ltid, rtid);
  }
  // A controller's legs hold it as their peer: it lets them go, or neither is freed.
  if (m_bridgeRole == kRoleController) BridgeOff();
  Unlink();
  int rc = CKSIPDialogInvite::DESTROY();
  ksip_trace3("ksip:DLGIEX[%d]: Destroy completed\n", m_dialogId);
  Release();
  return rc;
}

// ---- records ----

int CKSIPAsDialogInvite::Serialize(CKSString& text) {
  // The base class's text comes first, then keys 400 to 405, one per line. Links are written as
  // dialog ids and left out when empty; Deserialize turns the ids back into references.
  CKSIPDialogInvite::Serialize(text);
  if (!m_peer.IsEmpty()) text += CKSString::Sprintf("400=%d\r\n", m_peer->GetDialogId());
  text += CKSString::Sprintf("401=%d\r\n", m_bridgeRole);
  if (!m_inLeg.IsEmpty()) text += CKSString::Sprintf("402=%d\r\n", m_inLeg->GetDialogId());
  if (!m_outLeg.IsEmpty()) text += CKSString::Sprintf("403=%d\r\n", m_outLeg->GetDialogId());
  text += CKSString::Sprintf("404=%d\r\n", m_suppressed);
  if (!m_targetHost.IsEmpty()) text += CKSString::Sprintf("405=%s\r\n", m_targetHost.GetString());
  ksip_trace3("ksip:ASDLGI[%d]:>> SERIALIZE >>\n", m_dialogId);
  return 0;
}

int CKSIPAsDialogInvite::Deserialize(CKSIPDialogHAScanner& record, const char* text) {
  int rc = CKSIPDialogInvite::Deserialize(record, text);
  // Only an indexed bridged dialog can be a leg; any other id leaves the link empty.
  auto lookup = [this](uint32_t id, CKXPtrCOM<CKSIPAsDialogInvite>& slot) {
    if (id == 0 || !m_manager) return;
    // The other dialog must already be in the manager's index; restoring a leg before its peer
    // leaves this leg's link empty.
    CKSIPDialogManager::IdTable::Node* n = m_manager->DialogsById().Find(id);
    if (n && !n->value.IsEmpty() && (n->value->GetKindFlags() & KSIP_DLGSIG_AS_INVITE))
      slot.Assign(static_cast<CKSIPAsDialogInvite*>(n->value.Get()));
  };
  // The slots are filled directly, not through SetLinkedDialog, so these lookups neither change
  // the other dialog nor call SyncLink.
  lookup(record.m_link400, m_peer);
  lookup(record.m_link402, m_inLeg);
  lookup(record.m_link403, m_outLeg);
  m_bridgeRole = static_cast<int32_t>(record.m_link401);
  m_suppressed = record.m_link404;
  m_targetHost = record.m_link405;
  ksip_trace3("ksip:ASDLGI[%d]:<< DESERIALIZE <<\n", m_dialogId);
  return rc;
}

// ---- the manager's hooks for this kind ----

void CKSIPDialogManager::UnlinkBridged(CKSIPDialog* dialog) {
  if (dialog && (dialog->GetKindFlags() & KSIP_DLGSIG_AS_INVITE)) static_cast<CKSIPAsDialogInvite*>(dialog)->Unlink();
}

int CKSIPDialogManager::LinkBridged(CKSIPDialog* dialog, CKSIPDialog* peer) {
  // Both dialogs are checked before either is changed, so a refusal cannot leave a one-way link.
  if (!dialog || !peer || !(dialog->GetKindFlags() & KSIP_DLGSIG_AS_INVITE) ||
      !(peer->GetKindFlags() & KSIP_DLGSIG_AS_INVITE))
    return -1;
  static_cast<CKSIPAsDialogInvite*>(dialog)->SetLinkedDialog(static_cast<CKSIPAsDialogInvite*>(peer));
  static_cast<CKSIPAsDialogInvite*>(peer)->SetLinkedDialog(static_cast<CKSIPAsDialogInvite*>(dialog));
  return 0;
}

// 0 means no link, and Deserialize reads an id of 0 the same way.
uint32_t CKSIPDialogManager::LinkedPeerId(CKSIPDialog* dialog) {
  if (!dialog || !(dialog->GetKindFlags() & KSIP_DLGSIG_AS_INVITE)) return 0;
  CKSIPAsDialogInvite* peer = static_cast<CKSIPAsDialogInvite*>(dialog)->GetPeer();
  return peer ? peer->GetDialogId() : 0;
}
