// The bridged INVITE dialog as a 3PCC bridge: the controller's INVITE and ACK sent by
// its OUT leg, the OUT leg mirroring its bridged transactions onto the controller
// (registration, responses, state-machine events), and InitiateLink, which starts the
// peer leg with a called leg's INVITE. Stack thread only.
#include <string.h>

#include "CKSIPAsDialogInvite.h"
#include "ksip_dialog_util.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPTransaction.h"
#include "sip/stack/util/ksip_trace.h"

// ---- the controller ----

int CKSIPAsDialogInvite::SendRequest(int method, const char* content_type, const char* body, int length,
                                     const CKHdrSet* extra, TKSIPTransactionDescriptor* info) {
  // Only an INVITE of the controller is diverted; its other methods leave on its own dialog.
  // SendBridgedInvite calls this same override on the OUT leg, where the role differs, so the call
  // falls through to the base and does not loop.
  if (method == KSIP_METHOD_INVITE && m_bridgeRole == kRoleController) {
    ksip_trace3("ksip:ASDLGI[%d]:REQUEST:INVITE - BRIDGED OVERRIDE\n", m_dialogId);
    return SendBridgedInvite(content_type, body, length, extra, info);
  }
  return CKSIPDialogInvite::SendRequest(method, content_type, body, length, extra, info);
}

int CKSIPAsDialogInvite::SendBridgedInvite(const char* content_type, const char* body, int length,
                                           const CKHdrSet* extra, TKSIPTransactionDescriptor* info) {
  // The local reference keeps the OUT leg alive during the send, even if a callback changes
  // m_outLeg meanwhile. A controller without an OUT leg gets -1 and sends nothing.
  CKXPtrCOM<CKSIPAsDialogInvite> out(m_outLeg);
  if (out.IsEmpty()) return -1;
  TKSIPTransactionDescriptor local_info;
  // A descriptor is needed even when the caller wants none back: it carries the bridged flag to
  // OnRequestBuilt, and MirrorsToPeer refuses a null one.
  if (!info) info = &local_info;
  // The OUT leg stays the transaction's user: the controller only mirrors it.
  info->flags |= KSIP_TD_BRIDGED;
  // The owner decides which dialog may clear the transaction's user. With controller 7 and OUT leg
  // 12 the owner is 12: Detach on 7 sees 12 != 7 and leaves the user alone, while Detach on 12
  // clears it.
  info->owner = out->GetDialogId();
  ksip_trace3("ksip:ASDLGI[%d]:BRIDGED/REQ: >> INVITE >> OUT/ASDLG[%d]\n", m_dialogId, out->GetDialogId());
  return out->SendRequest(KSIP_METHOD_INVITE, content_type, body, length, extra, info);
}

int CKSIPAsDialogInvite::SendACKForTransaction(TKSIPTransactionDescriptor& descriptor, const char* content_type,
                                               const char* body, int length, const CKHdrSet* extra) {
  // The flag is tested besides the role because the controller can also hold transactions of its
  // own, and those are acknowledged on its own dialog.
  if (m_bridgeRole == kRoleController && (descriptor.flags & KSIP_TD_BRIDGED)) {
    ksip_trace3("ksip:ASDLGI[%d]:ACK:BRIDGED OVERRIDE\n", m_dialogId);
    return SendBridgedAck(descriptor, content_type, body, length, extra);
  }
  return CKSIPDialogInvite::SendACKForTransaction(descriptor, content_type, body, length, extra);
}

int CKSIPAsDialogInvite::SendBridgedAck(TKSIPTransactionDescriptor& descriptor, const char* content_type,
                                        const char* body, int length, const CKHdrSet* extra) {
  CKXPtrCOM<CKSIPAsDialogInvite> out(m_outLeg);
  if (out.IsEmpty()) return -1;
  ksip_trace3("ksip:ASDLGI[%d]:BRIDGED/ACK: >> ACK >> OUT/ASDLG[%d]\n", m_dialogId, out->GetDialogId());
  // The OUT leg acknowledges with its own record of the transaction.
  TKSIPTransactionDescriptor own = out->FindTransaction(descriptor.id);
  // Id 0 is the table's answer for "not found"; the controller's descriptor then serves instead.
  // Because own is a copy, the ACK cannot change the OUT leg's stored entry through it.
  if (own.id == 0) own = descriptor;
  return out->SendACKForTransaction(own, content_type, body, length, extra);
}

// Sends the peer's INVITE out on the OUT leg and leaves the link on both the OUT leg and the
// controller. On success ltid gets the OUT leg's transaction id.
int CKSIPAsDialogInvite::RelayBridgedInvite(TKSIPTransactionDescriptor& rd, CKSIPWMessage* message, uint32_t& ltid) {
  CKXPtrCOM<CKSIPAsDialogInvite> out(m_outLeg);
  if (out.IsEmpty()) return -1;
  ksip_trace3("ksip:ASDLGI[%d]:BRIDGED/LTE: >> INVITE >> OUT/ASDLG[%d]\n", m_dialogId, out->GetDialogId());
  // Local id 0 stands for a transaction that does not exist yet. The link is announced before the
  // send so that the OUT leg already knows the peer's id while the request is being made.
  out->SetTransactionLink(0, rd.id);
  uint32_t out_ltid = 0;
  int rc = out->ProcessLTE_REQ(rd, message, out_ltid);
  if (rc != 0) {
    // Nothing went out: no pending link may stay behind on the OUT leg.
    out->RemoveTransactionLink(0, rd.id);
    return rc;
  }
  // If the re-issuer did not report an id, the OUT leg's link table is asked for it. When that has
  // none either, the result is still 0, but ltid stays as the caller set it and the controller
  // records no link.
  if (out_ltid == 0) out_ltid = out->LinkedLocal(rd.id);
  if (out_ltid == 0) return 0;
  // The controller uses the OUT leg's transaction id as its own local id, since the mirrored
  // registration has the same id. For rd.id 5 sent out as 9, both dialogs link 9 to 5.
  SetTransactionLink(out_ltid, rd.id);
  ltid = out_ltid;
  TKSIPTransactionDescriptor& stored = out->FindTransaction(out_ltid);
  // On a miss FindTransaction returns a shared empty descriptor, so the id is compared before the
  // flag is written through the reference.
  if (stored.id == out_ltid) stored.flags |= KSIP_TD_THROUGH_BRIDGE;
  ksip_trace3("ksip:ASDLGI[%d]:BRIDGED: LINKED - TRN[%d]/TRN[%d]\n", m_dialogId, static_cast<int>(rd.id),
              static_cast<int>(out_ltid));
  return 0;
}

int CKSIPAsDialogInvite::RelayBridgedAck(int type, CKSIPWMessage* message, TKSIPTransactionDescriptor& rd,
                                         uint32_t& ltid) {
  CKXPtrCOM<CKSIPAsDialogInvite> out(m_outLeg);
  // The ACK goes through the OUT leg's ProcessLinkedEvent, not straight to a send, so that leg
  // resolves the link from rd by itself. Without an OUT leg the result is -1.
  if (out.IsEmpty()) return -1;
  ksip_trace3("ksip:ASDLGI[%d]:BRIDGED: >> ACK >> OUT/ASDLG[%d]\n", m_dialogId, out->GetDialogId());
  return out->ProcessLinkedEvent(type, message, rd, ltid);
}

// ---- the OUT leg's mirror ----

void CKSIPAsDialogInvite::OnRequestBuilt(int method, const char* content_type, const char* body, int length,
                                         CKHdrSet& headers, TKSIPTransactionDescriptor* info, CKSIPWMessage* message) {
  CKSIPDialogInvite::OnRequestBuilt(method, content_type, body, length, headers, info, message);
  // Nothing is mirrored for other methods, for INVITEs not sent for the bridge, or while the
  // transaction has no id to register under.
  if (method != KSIP_METHOD_INVITE || !MirrorsToPeer(info) || info->id == 0) return;
  CKXPtrCOM<CKSIPAsDialogInvite> peer(m_peer);
  peer->m_lastRequest.Assign(message);
  TKSIPTransactionDescriptor& stored = FindTransaction(info->id);
  // The stored entry is preferred, with the caller's info as the fallback when the table has none.
  // A copy is passed on because registration writes flags and user words back into its argument.
  TKSIPTransactionDescriptor mirrored = stored.id == info->id ? stored : *info;
  ksip_trace3("ksip:ASDLGI[%d]:OUT/BRIDGED:INVITE+3PCC/REGISTER >> TRD[%d] >> ASDLGI[%d]\n", m_dialogId,
              static_cast<int>(mirrored.id), peer->GetDialogId());
  peer->RegisterTransaction(mirrored);
}

int CKSIPAsDialogInvite::UnregisterTransaction(TKSIPTransactionDescriptor& descriptor) {
  // The removal may reuse the caller's entry: work on a copy.
  TKSIPTransactionDescriptor d = descriptor;
  // The controller's mirror goes first, while this leg still has its entry. A peer in the
  // controller role fails MirrorsToPeer, so its own unregistration does not come back here.
  if (MirrorsToPeer(&d)) {
    CKXPtrCOM<CKSIPAsDialogInvite> peer(m_peer);
    ksip_trace3("ksip:ASDLGI[%d]:OUT/BRIDGED:INVITE+3PCC/UNREGISTER << TRD[%d] << ASDLGI[%d]\n", m_dialogId,
                static_cast<int>(d.id), peer->GetDialogId());
    // The controller may already have dropped its entry, for instance in one of its handlers.
    // Without this test the shared empty descriptor would be unregistered instead.
    if (peer->IsTransactionRegistered(d.id)) {
      TKSIPTransactionDescriptor theirs = peer->FindTransaction(d.id);
      peer->UnregisterTransaction(theirs);
    }
  }
  return CKSIPDialogInvite::UnregisterTransaction(d);
}

int CKSIPAsDialogInvite::HandleResponse(CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor) {
  CKSIPWMessage* response = transaction ? transaction->GetLastResponse() : nullptr;
  // The controller gets the response before the base handles it, so handlers that run from there
  // already find it on the controller. A transaction with no response yet copies nothing.
  if (response && !response->IsRequest() && MirrorsToPeer(&descriptor)) {
    m_peer->m_lastResponse.Assign(response);
    // Only status 200 becomes the initial response: a 180 or a 202 updates just the last response.
    if (descriptor.method == KSIP_METHOD_INVITE && response->GetStatusCode() == 200)
      m_peer->m_initialResponse.Assign(response);
  }
  return CKSIPDialogInvite::HandleResponse(transaction, descriptor);
}

int CKSIPAsDialogInvite::Fire(int event, void* data) {
  TKSIPTransactionDescriptor* d = static_cast<TKSIPTransactionDescriptor*>(data);
  // The event data is taken as a descriptor. Null data, or a transaction not sent for the bridge,
  // fails the test and the event stays on this leg.
  if (!MirrorsToPeer(d)) return CKSIPDialogInvite::Fire(event, data);
  // Both stay alive through the controller's handlers, which may unlink or end them.
  CKXPtrCOM<CKSIPAsDialogInvite> self(this);
  CKXPtrCOM<CKSIPAsDialogInvite> peer(m_peer);
  ksip_trace3("ksip:ASDLGI[%d]:OUT/BRIDGED: >> FSM EVENT[%d] >> ASDLGI[%d]\n", m_dialogId, event,
              peer->GetDialogId());
  TKSIPTransactionDescriptor theirs = peer->FindTransaction(d->id);
  // The controller's handlers work on a copy of its own record, which holds its own user words. If
  // it has no such record, this leg's descriptor stands in.
  if (theirs.id != d->id) theirs = *d;
  peer->Fire(event, &theirs);
  // The member is tested, not the local reference, which is still set. An empty m_peer means the
  // handlers unlinked the pair, so this leg's own handling is skipped and the caller gets -1.
  if (m_peer.IsEmpty()) {
    ksip_trace3("ksip:ASDLGI[%d]:WARNING: linked dialog is destroyed after processing EVENT[%d]\n", m_dialogId,
                event);
    return -1;
  }
  // The controller's handlers keep their words in its record; this leg's follow them.
  d->user1 = theirs.user1;
  // user5 and user6 are not copied back. user6 is the link word, the id of the linked transaction,
  // and belongs to this leg's record.
  d->user2 = theirs.user2;
  d->user3 = theirs.user3;
  d->user4 = theirs.user4;
  return CKSIPDialogInvite::Fire(event, data);
}

// ---- InitiateLink ----

int CKSIPAsDialogInvite::InitiateLink(TKSIPTransactionDescriptor* descriptor, const CKSIPWURI* request_uri,
                                      const CKHdrSet* extra, const char* contact, const char* via_prefix,
                                      int transport_type, const char* transport_host, int transport_port,
                                      TKSIPTransactionDescriptor* info) {
  // State, peer and INVITE are checked before anything is changed, so a refusal by these three
  // tests leaves both legs as they were.
  int state = GetState();
  if (state != kCalled) {
    ksip_trace3("ksip:ASDLGI[%d]: Wrong state [%d] for InitiateLink\n", m_dialogId, state);
    return -1;
  }
  CKXPtrCOM<CKSIPAsDialogInvite> peer(m_peer);
  if (peer.IsEmpty()) {
    ksip_trace3("ksip:ASDLGI[%d]:InitiateLink: No linked dialog\n", m_dialogId);
    return -1;
  }
  CKSIPWMessage* invite = descriptor && descriptor->transaction ? descriptor->transaction->GetRequest() : nullptr;
  if (!invite || !m_factory) {
    ksip_trace3("ksip:ASDLGI[%d]:InitiateLink: Invalid transaction descriptor\n", m_dialogId);
    return -1;
  }
  if (contact) peer->SetLocalContactText(contact);
  // The caller's extra headers go in first, then those that CopyHeaders picks from the received
  // INVITE.
  CKHdrSet headers(m_factory->BufferManager());
  if (extra) ksip_hdrset_append(headers, *extra);
  CopyHeaders(headers, invite);
  CKSString content_type = ksip_dialog_text(ksip_dialog_trim(invite->m_contentType.Value()));
  TKSpan body = invite->Body();

  // A second attempt must not leave the first link behind. If transaction 5 was linked to 9 and
  // the new INVITE becomes 14, the pair 5/9 is removed here and 5/14 is set at the end.
  TKSIPTransactionDescriptor& stored = FindTransaction(descriptor->id);
  if (stored.id == descriptor->id && (stored.flags & (KSIP_TD_LINKED | KSIP_TD_LINK_PENDING)))
    RemoveTransactionLink(stored.id, LinkWord(stored));

  CKSIPWURI target;
  // Without an explicit URI the peer calls the Request-URI this leg received. Either way the value
  // is placed in target, which must stay valid until Initiate returns.
  if (request_uri) {
    if (ksip_dialog_keep(m_factory, target, *request_uri) != 0) return -1;
  } else if (ksip_dialog_parse(m_factory, target, invite->m_requestUri.ptr, invite->m_requestUri.len) != 0) {
    ksip_trace3("ksip:ASDLGI[%d]:InitiateLink: Invalid transaction descriptor\n", m_dialogId);
    return -1;
  }
  CKSIPWEndPoint to = invite->m_toValue;
  CKSIPWEndPoint built_to;
  // By default the far side sees the caller's To. With this option To is rebuilt from the new URI:
  // user "bob" and host "h" give <sip:bob@h>, and an empty user gives <sip:h>. A set m_targetHost
  // replaces the host in To only; the target URI keeps its own.
  if ((m_optionFlags & KSIP_DIOPT_LINKED_TO) && request_uri) {
    CKSString user = ksip_dialog_text(request_uri->m_user);
    CKSString host = m_targetHost.IsEmpty() ? ksip_dialog_text(request_uri->m_host) : m_targetHost;
    CKSString text = user.IsEmpty() ? CKSString::Sprintf("<sip:%s>", host.GetString())
                                    : CKSString::Sprintf("<sip:%s@%s>", user.GetString(), host.GetString());
    if (ksip_dialog_parse(m_factory, built_to, text.GetString(), text.GetLength()) != 0) {
      ksip_trace3("ksip:ASDLGI[%d]:InitiateLink: Invalid transaction descriptor\n", m_dialogId);
      return -1;
    }
    to = built_to;
  }

  // The far leg offers reliable provisional responses only when this leg's caller did.
  bool caller_rel = (descriptor->transaction->GetFlags() & KSIP_TRN_FLAG_100REL) != 0;
  // The last condition keeps a flag the peer already had. If it was set before, suppress is false
  // and the restore below does not clear it; otherwise it is set for this one Initiate.
  bool suppress =
      (m_optionFlags & KSIP_DIOPT_100REL) && !caller_rel && !(peer->GetOptionFlags() & KSIP_DIOPT_NO_100REL_OUT);
  if (suppress) {
    ksip_trace3("ksip:ASDLGI[%d]: 100REL SUPPRESSED\n", m_dialogId);
    peer->AddOptionFlags(KSIP_DIOPT_NO_100REL_OUT);
  }
  TKSIPTransactionDescriptor local_info;
  // The new transaction's id is needed for the links below, so a local descriptor stands in when
  // the caller passes none.
  if (!info) info = &local_info;
  const char* via = via_prefix ? via_prefix : m_viaPrefix.GetString();
  const char* type = content_type.IsEmpty() ? nullptr : content_type.GetString();
  int rc = peer->Initiate(&target, &invite->m_fromValue, &to, via, type, body.len > 0 ? body.ptr : nullptr,
                          body.len > 0 ? body.len : 0, &headers, transport_type, transport_host, transport_port, info);
  // The flag is taken off before the result is looked at, so a failed start does not leave it on
  // the peer.
  if (suppress) peer->SetOptionFlags(peer->GetOptionFlags() & ~KSIP_DIOPT_NO_100REL_OUT);
  if (rc != 0) {
    ksip_trace3("ksip:ASDLGI[%d]: ERROR - Failed to initiate dialog, result=%d\n", m_dialogId, rc);
    return rc;
  }
  // Each leg stores the pair from its own side: with 5 received here and 14 sent by the peer, this
  // leg links 5 to 14 and the peer links 14 to 5.
  SetTransactionLink(descriptor->id, info->id);
  peer->SetTransactionLink(info->id, descriptor->id);
  ksip_trace3("ksip:ASDLGI[%d]: Linked Dialog Initiated: ASDLGI[%d]\n", m_dialogId, peer->GetDialogId());
  return 0;
}
