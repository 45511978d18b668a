// The dialog base's message side: in-dialog requests on new client transactions,
// responses on server transactions, CANCEL, the peer's Contact, the route set from
// Record-Route with the next hop, and the option tags of Require and Supported.
#include <string.h>

#include "CKSIPDialog.h"
#include "CKSIPDialogManager.h"
#include "ksip_dialog_util.h"
#include "sip/stack/message/CKHdrInfo.h"
#include "sip/stack/message/CKHdrIterator.h"
#include "sip/stack/message/CKSIPWMSFTURLParams.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/message/ksip_text.h"
#include "sip/stack/transaction/CKSIPCTInvite.h"
#include "sip/stack/transaction/CKSIPClientTransaction.h"
#include "sip/stack/transaction/CKSIPServerTransaction.h"
#include "sip/stack/transaction/CKSIPTransactionManager.h"
#include "sip/stack/transport/ksip_transport.h"
#include "sip/stack/util/ksip_trace.h"

namespace {

// A Record-Route header with more elements than this is not used.
const int kMaxRecordRouteElements = 100;

// INVITE dialog states that the Record-Route options name.
const int kInviteCalled = 1;
const int kInviteCalling = 2;
const int kInviteConnected = 7;

}  // namespace

// Edits a comma-separated tag list in place. Adding a tag that is already there returns 0 and
// changes nothing; removing one that is absent, or passing a null or empty tag, returns -1 and
// leaves the list as it was.
int CKSIPDialog::EditOptionTag(CKSString& list, const char* tag, bool add) {
  if (!tag || !*tag) return -1;
  if (add) {
    if (list.Find(tag) >= 0) return 0;
    if (!list.IsEmpty()) list += ",";
    list += tag;
    return 0;
  }
  if (list.Find(tag) < 0) return -1;
  // Cutting the tag out leaves stray separators, which the next steps clean up. Removing "timer"
  // from "100rel, timer,foo" gives "100rel, ,foo", then "100rel,,foo" without spaces, and finally
  // "100rel,foo". Spaces have to go before the double commas are collapsed, or ", ," would
  // survive.
  list.Replace(tag, "");
  list.Remove(' ');
  list.TrimLeft(',');
  list.TrimRight(',');
  while (list.Find(",,") >= 0) list.Replace(",,", ",");
  return 0;
}

// Both tags are forced to match the bits, so a clear bit strips a tag that a caller or hook had
// put in. The results are ignored because removing an absent tag returns -1, which is the normal
// case here.
void CKSIPDialog::ApplyOptionTags(CKSString& list, uint32_t bits) {
  EditOptionTag(list, "100rel", (bits & KSIP_DLGTAG_100REL) != 0);
  EditOptionTag(list, "timer", (bits & KSIP_DLGTAG_TIMER) != 0);
}

// Folds all headers with this id into one, then makes its tags agree with the bits. With "foo" and
// "timer" in two Require headers and only the 100rel bit set, the result is a single "foo,100rel".
// Tags other than 100rel and timer pass through.
void CKSIPDialog::ApplyTagHeader(CKHdrSet& headers, int header_id, uint32_t bits) {
  if (m_optionFlags & KSIP_DLGOPT_KEEP_OPTION_TAGS) return;
  CKSString text;
  for (CKXPtr<CKHdrInfo> e(headers.First()); !e.IsEmpty(); e.Assign(e->m_next)) {
    if (e->m_id != header_id) continue;
    if (!text.IsEmpty()) text += ",";
    text += ksip_hdrset_value(e.Get());
  }
  // The values were copied into text first, so the old headers can be dropped here without
  // disturbing the walk over them. If no tag is left afterwards, no header is written at all.
  headers.RemoveHeader(header_id);
  ApplyOptionTags(text, bits);
  if (!text.IsEmpty()) headers.AddHeader(header_id, text, true);
}

// Requests and responses each have their own Require and Supported bits, so changing what is
// offered in requests does not alter responses. Of the arguments, only the header set is used.
void CKSIPDialog::ApplyRequestRequire(int, const char*, const char*, int, CKHdrSet& headers,
                                      TKSIPTransactionDescriptor*) {
  ApplyTagHeader(headers, KSIP_HDR_REQUIRE, m_requestRequire);
}

void CKSIPDialog::ApplyResponseRequire(TKSIPTransactionDescriptor&, int, const char*, const char*, int,
                                       CKHdrSet& headers, int) {
  ApplyTagHeader(headers, KSIP_HDR_REQUIRE, m_responseRequire);
}

void CKSIPDialog::ApplyRequestSupported(int, const char*, const char*, int, CKHdrSet& headers,
                                        TKSIPTransactionDescriptor*) {
  ApplyTagHeader(headers, KSIP_HDR_SUPPORTED, m_requestSupported);
}

void CKSIPDialog::ApplyResponseSupported(TKSIPTransactionDescriptor&, int, const char*, const char*, int,
                                         CKHdrSet& headers, int) {
  ApplyTagHeader(headers, KSIP_HDR_SUPPORTED, m_responseSupported);
}

void CKSIPDialog::ApplyUserAgent(CKHdrSet& headers) {
  // The builders write no User-Agent of their own: only the override replaces the
  // callers' headers.
  if (m_userAgent.IsEmpty()) return;
  headers.RemoveHeader(KSIP_HDR_USER_AGENT);
  headers.AddHeader(KSIP_HDR_USER_AGENT, m_userAgent, true);
}

// Hands out the next hop that SetRouteSet stored. SendRequest asks for it just before sending.
int CKSIPDialog::GetTransport(int& type, CKSString& host, int& port) {
  type = m_transportType;
  host = m_transportHost;
  port = m_transportPort;
  return 0;
}

int CKSIPDialog::ClearRouteSet() {
  m_routeSet.Clear();
  return 0;
}

// Rebuilds the local end point with the tag and records m_localTag only once that has worked.
// Requests take the tag from the end point and responses take it from m_localTag, so the two must
// change together.
int CKSIPDialog::SetLocalTag(const char* tag) {
  if (!m_factory || !tag) return -1;
  CKSIPWEndPoint rebuilt;
  if (m_factory->SetTag(m_localEndPoint, rebuilt, tag) != 0) return -1;
  if (ksip_dialog_keep(m_factory, m_localEndPoint, rebuilt) != 0) return -1;
  m_localTag = tag;
  return 0;
}

// Adds the route set as Route headers and handles both kinds of first hop. It can change
// m_requestUri, so it has to run before the request line is made. An empty route set leaves both
// the headers and the URI alone.
void CKSIPDialog::AddRouteHeaders(CKHdrSet& headers) {
  if (m_routeSet.Count() == 0) return;
  CKXPtr<CKHdrInfo> first_added;
  for (CKXPtr<CKHdrInfo> e(m_routeSet.First()); !e.IsEmpty(); e.Assign(e->m_next)) {
    // Remembers the first Route added by this call. The set may already hold headers from the
    // caller or a hook, so its first entry could be something else.
    if (headers.AddHeader(KSIP_HDR_ROUTE, ksip_hdrset_value(e.Get()), true) == 0 && first_added.IsEmpty())
      first_added.Assign(headers.Last());
  }
  CKSString first = ksip_hdrset_value(m_routeSet.First().Get());
  CKSIPWEndPoint route;
  // When the first element can't be parsed, the Route headers already added stay and the
  // Request-URI is not touched, which is the loose routing form.
  if (ksip_dialog_parse(m_factory, route, first.GetString(), first.GetLength()) != 0) {
    ksip_trace3("ksip:DLG[%d]: Failed to parse first Route Set element (lr assumed) :\n\t%s\n", m_dialogId,
                first.GetString());
    return;
  }
  // With lr the router is loose: the Request-URI stays as it is and the Route headers are
  // complete.
  if (route.m_uri.m_paramList.m_flags & KSIP_PARAM_LR) return;
  // A strict router: it becomes the Request-URI and the remote target travels last.
  ksip_dialog_keep(m_factory, m_requestUri, route.m_uri);
  // The first hop now sits in the Request-URI, so its Route header must go or it would be listed
  // twice. With routes <sip:p1>,<sip:p2;lr> and remote target sip:bob@h, the request goes to
  // sip:p1 with Route <sip:p2;lr> followed by <sip:bob@h>.
  if (!first_added.IsEmpty()) headers.Unlink(first_added);
  CKSString last = "<" + ksip_dialog_value_text(m_remoteTarget) + ">";
  headers.AddHeader(KSIP_HDR_ROUTE, last, true);
}

// Undoes a transaction whose send failed. It is unregistered while the descriptor still holds it,
// then detached from the dialog and released. Clearing the pointer makes a second call on the same
// descriptor do nothing.
void CKSIPDialog::DropFailedTransaction(TKSIPTransactionDescriptor& descriptor, bool registered) {
  if (!descriptor.transaction) return;
  if (registered) UnregisterTransaction(descriptor);
  CKSIPTransaction* t = descriptor.transaction;
  t->SetTU(nullptr);
  if (m_transactions) m_transactions->ReleaseTransaction(t);
  descriptor.transaction = nullptr;
}

// Builds an in-dialog request, puts it on a new client transaction and sends it to the stored next
// hop. Failures before the send return -1, and a failed send returns the transaction's own code.
// If info is given, it carries flags, owner and possibly an id in, and the transaction's details
// out.
int CKSIPDialog::SendRequest(int method, const char* content_type, const char* body, int length,
                             const CKHdrSet* extra, TKSIPTransactionDescriptor* info) {
  // On a node that is not the HA primary the request is dropped but 0 is returned, with info and
  // the CSeq unchanged. A zero result therefore does not prove that a transaction exists.
  if (m_manager && m_manager->IsHAEnabled() && !m_manager->IsHAPrimary() && !(m_kindFlags & KSIP_DLGSIG_HA_SEND)) {
    ksip_trace3("ksip:DLG[%d]:REQ:>>>>SUPPRESSED(SYNC&BACKUP)<<<<\n", m_dialogId);
    return 0;
  }
  if (!m_factory || !m_transactions) return -1;
  CKSIPWVia via;
  if (m_factory->MakeVia(via, m_viaPrefix.GetString()) != 0) {
    ksip_trace1("ksip:DLG[%d]:REQ: ERROR - Failed to generate first Via [\"%s\"]\n", m_dialogId,
                m_viaPrefix.GetString());
    return -1;
  }
  m_topVia = via;
  CKHdrSet headers(m_factory->BufferManager());
  // CANCEL and BYE carry no Contact, since neither sets or refreshes the remote target.
  if (method != KSIP_METHOD_CANCEL && method != KSIP_METHOD_BYE && !m_localContactText.IsEmpty())
    headers.AddHeader(KSIP_HDR_CONTACT, m_localContactText, true);
  if (extra) ksip_hdrset_append(headers, *extra);
  OnBuildRequest(method, content_type, body, length, headers, info);
  AddRouteHeaders(headers);
  // The order matters from here. The extra headers go in before the Require and Supported steps so
  // that tags from the caller, the hook and the dialog are merged together. The User-Agent
  // override comes last so that it also replaces one added by OnRequestHeaders.
  ksip_hdrset_append(headers, m_extraHeaders);
  ApplyRequestRequire(method, content_type, body, length, headers, info);
  ApplyRequestSupported(method, content_type, body, length, headers, info);
  OnRequestHeaders(method, headers);
  ApplyUserAgent(headers);

  CKXPtrCOM<CKSIPWMessage> message;
  m_factory->NewMessage(message);
  // The next CSeq is used here but not yet committed. With m_localCSeq at 5 the request carries 6,
  // and the member stays 5 if the message or the transaction can't be made, so the number is used
  // again.
  int made = message.IsEmpty() ? -1
                               : m_factory->MakeRequest(message.Get(), method, &m_requestUri, m_callId.GetString(),
                                                        m_localCSeq + 1, &m_localEndPoint, &m_remoteEndPoint, &m_topVia,
                                                        content_type, body, length, &headers, nullptr);
  if (made <= 0) {
    ksip_trace1("ksip:DLG[%d]: ERROR - Failed to make request, code %d\n", m_dialogId, made);
    return -1;
  }
  // The caller's id counts only when KSIP_TD_WITH_ID is set; otherwise 0 is passed, as Cancel
  // does.
  uint32_t id = info && (info->flags & KSIP_TD_WITH_ID) ? info->id : 0;
  CKSIPTransaction* t = m_transactions->CreateClientTransactionChecked(this, message.Get(), static_cast<int>(id));
  if (!t) {
    ksip_trace1("ksip:DLG[%d]: ERROR - Unable to aquire Client transaction\n", m_dialogId);
    return -1;
  }
  ksip_trace3("ksip:DLG[%d]: Aquired Client Transaction TRN[%d]\n", m_dialogId, t->GetId());
  // The sync dialog keeps talking to its peer while this node is a backup.
  if (m_kindFlags & KSIP_DLGSIG_HA_SEND) t->SetFlags(t->GetFlags() | KSIP_TRN_FLAG_HA_SEND);
  TKSIPTransactionDescriptor d = ksip_dialog_descriptor(t, message.Get(), KSIP_TD_CLIENT, 0);
  // The caller's fields go into the descriptor before it is registered. KSIP_TD_KEEP is added
  // afterwards because this assignment overwrites the flags.
  if (info) {
    d.flags = info->flags;
    d.owner = info->owner;
    d.user5 = info->user5;
  }
  d.flags |= KSIP_TD_KEEP;
  bool registered = !(d.flags & KSIP_TD_NO_REGISTER);
  if (registered) {
    RegisterTransaction(d);
  } else {
    // A send that opts out of registration is noted only by its id, in m_unregisteredSends, and
    // must be taken out of that table if the send fails.
    CKHashEx<unsigned long, int>::Node* n = m_unregisteredSends.Insert(d.id);
    if (n) n->value = 0;
  }
  // From here the number is spent, even if the send below fails. A CANCEL does not advance it
  // because it shares the number of the request it cancels.
  if (method != KSIP_METHOD_CANCEL) ++m_localCSeq;
  m_lastRequest = message;
  // Filled in before OnRequestBuilt and before the send, so the hook sees the transaction's id and
  // CSeq.
  if (info) {
    info->id = d.id;
    info->cseq = d.cseq;
    info->side = d.side;
    info->method = d.method;
    info->transaction = d.transaction;
    info->flags |= d.flags;
  }
  OnRequestBuilt(method, content_type, body, length, headers, info, message.Get());
  ksip_trace3("ksip:DLG[%d]: >> %s\n", m_dialogId, ksip_method_name(method));
  int type = 0;
  int port = 0;
  CKSString host;
  GetTransport(type, host, port);
  int rc = static_cast<CKSIPClientTransaction*>(t)->SendRequest(message.Get(), type, host.GetString(), port);
  if (rc != 0) {
    // A transaction that never went out would stay in both tables for good.
    ksip_trace1("ksip:DLG[%d]: ERROR - Failed to send request TRN[%d] to %s:%d (%d)\n", m_dialogId,
                static_cast<int>(d.id), host.GetString(), port, rc);
    // Each failed send is removed from the table it was entered in: this one here, or the
    // registered one through DropFailedTransaction.
    if (!registered) m_unregisteredSends.Remove(d.id);
    DropFailedTransaction(d, registered);
    // d is a separate descriptor, so clearing its pointer does not clear the caller's. Without
    // this, info would still point to the released transaction. Its id and CSeq stay filled in.
    if (info) info->transaction = nullptr;
  }
  return rc;
}

// Builds a response to the request held by a server transaction and hands it to that transaction.
// The same local tag goes to both the message builder and Respond.
int CKSIPDialog::SendResponse(TKSIPTransactionDescriptor& descriptor, int status, const char* content_type,
                              const char* body, int length, const CKHdrSet* extra, int flags) {
  CKSIPTransaction* t = descriptor.transaction;
  // The descriptor and the transaction must both say they are server side, because the cast before
  // Respond depends on it.
  if (!t || !descriptor.IsServer() || !t->IsServer()) {
    ksip_trace1("ksip:DLG[%d]:RESP: Invalid transaction descriptor\n", m_dialogId);
    return -1;
  }
  CKSIPWMessage* request = t->GetRequest();
  if (!request) {
    ksip_trace1("ksip:DLG[%d]:RESP: No message in transaction TRN[%d]\n", m_dialogId, t->GetId());
    return -1;
  }
  if (!m_factory) return -1;
  CKHdrSet headers(m_factory->BufferManager());
  if (descriptor.method != KSIP_METHOD_CANCEL && !m_localContactText.IsEmpty()) {
    // Contact goes only on 2xx and on reliable provisional responses. A 180 gets one if the
    // transaction has the 100rel flag and none otherwise; 100, 302 and 486 never get one from
    // here, though extra or a hook may add it.
    bool final_2xx = status >= 200 && status <= 299;
    bool reliable_1xx = status >= 101 && status <= 199 && (t->GetFlags() & KSIP_TRN_FLAG_100REL);
    if (final_2xx || reliable_1xx) headers.AddHeader(KSIP_HDR_CONTACT, m_localContactText, true);
  }
  if (extra) ksip_hdrset_append(headers, *extra);
  OnBuildResponse(descriptor, status, content_type, body, length, headers, flags);
  ApplyResponseRequire(descriptor, status, content_type, body, length, headers, flags);
  ApplyResponseSupported(descriptor, status, content_type, body, length, headers, flags);
  OnResponseHeaders(status, headers);
  CKXPtr<char> text;
  int made = m_factory->MakeResponse(text, request, status, body, length, content_type, &headers,
                                     m_localTag.GetString(), flags);
  if (made <= 0 || text.IsEmpty()) {
    ksip_trace1("ksip:DLG[%d]:RESP: ERROR - Failed to generate response %d\n", m_dialogId, status);
    return -1;
  }
  OnResponseBuilt(descriptor, status, content_type, body, length, headers, flags, text.Get(), made);
  ksip_trace3("ksip:DLG[%d]: >> %d\n", m_dialogId, status);
  static_cast<CKSIPServerTransaction*>(t)->Respond(status, text, made, m_localTag.GetString());
  return 0;
}

// Cancels a pending client INVITE with a CANCEL on its own transaction. The peer matches it to the
// INVITE by its fields, so these come from the INVITE and not from the dialog's current state.
// Unlike in SendRequest, info is filled in only after a successful send.
int CKSIPDialog::Cancel(TKSIPTransactionDescriptor& invite, TKSIPTransactionDescriptor* info) {
  CKSIPTransaction* it = invite.transaction;
  if (!it || invite.IsServer() || invite.method != KSIP_METHOD_INVITE || it->GetKind() != KSIP_TRN_CLIENT_INVITE) {
    ksip_trace1("ksip:DLG[%d]:CANCEL: ERROR - Invalid transaction to cancel\n", m_dialogId);
    return -1;
  }
  // SIP allows a CANCEL only after the INVITE has had a provisional response, since before that it
  // could overtake the INVITE. The caller has to try again later.
  if (!it->GetLastResponse()) {
    ksip_trace1("ksip:DLG[%d]:CANCEL: Unable to CANCEL transaction TRN[%d] - no response received yet\n", m_dialogId,
                it->GetId());
    return -1;
  }
  CKSString host;
  int port = 0;
  int type = 0;
  // The CANCEL must follow the INVITE to the same hop. The dialog's stored transport may have
  // moved since, when SetRouteSet ran on a response.
  if (static_cast<CKSIPCTInvite*>(it)->GetTarget(host, port, type) != 0) {
    ksip_trace1("ksip:DLG[%d]:CANCEL: Unable to CANCEL -> destination address is not available \n", m_dialogId);
    return -1;
  }
  CKSIPWMessage* request = it->GetRequest();
  if (!request || !m_factory || !m_transactions) return -1;
  CKHdrSet headers(m_factory->BufferManager());
  OnBuildRequest(KSIP_METHOD_CANCEL, nullptr, nullptr, 0, headers, info);
  ApplyUserAgent(headers);
  CKXPtrCOM<CKSIPWMessage> message;
  m_factory->NewMessage(message);
  int made = message.IsEmpty() ? -1
                               : m_factory->MakeRequest(message.Get(), KSIP_METHOD_CANCEL, &request->m_uri,
                                                        m_callId.GetString(), request->m_cseqNumber, &m_localEndPoint,
                                                        &request->m_toValue, &request->m_topVia, nullptr, nullptr, 0,
                                                        &headers, nullptr);
  if (made < 0) {
    ksip_trace1("ksip:DLG[%d]:CANCEL: ERROR - Failed to make CANCEL request, code %d\n", m_dialogId, made);
    return -1;
  }
  CKSIPTransaction* t = m_transactions->CreateClientTransactionChecked(this, message.Get(), 0);
  if (!t) {
    ksip_trace1("ksip:DLG[%d]:Cancel: ERROR - Unable to aquire Client transaction\n", m_dialogId);
    return -1;
  }
  ksip_trace3("ksip:DLG[%d]:CANCEL: Aquired Client Transaction (id=%d)\n", m_dialogId, t->GetId());
  TKSIPTransactionDescriptor d =
      ksip_dialog_descriptor(t, message.Get(), KSIP_TD_CLIENT, (info ? info->flags : 0) | KSIP_TD_KEEP);
  d.method = KSIP_METHOD_CANCEL;
  RegisterTransaction(d);
  ksip_trace3("ksip:DLG[%d]: >> CANCEL\n", m_dialogId);
  int rc = static_cast<CKSIPClientTransaction*>(t)->SendRequest(message.Get(), type, host.GetString(), port);
  if (rc != 0) {
    ksip_trace1("ksip:DLG[%d]:CANCEL: ERROR - Failed to send CANCEL TRN[%d] (%d)\n", m_dialogId,
                static_cast<int>(d.id), rc);
    DropFailedTransaction(d, true);
    return -1;
  }
  if (info) {
    info->id = d.id;
    info->cseq = d.cseq;
    info->side = d.side;
    info->method = d.method;
    info->transaction = d.transaction;
    info->flags |= d.flags;
  }
  return 0;
}

// Takes the remote target from the first Contact value; further values are ignored. Nothing is
// stored until that value has parsed, so a bad Contact leaves the previous target in use. When
// both come from one message, call this before SetRouteSet, which starts from m_remoteTarget.
int CKSIPDialog::SetContact(CKSIPWMessage* message) {
  if (!message || !message->IsParsed()) return -1;
  TKSpan values[1];
  if (!message->m_contact.IsSet() || ksip_dialog_split_values(message->m_contact.Value(), values, 1) < 1) {
    ksip_trace1("ksip:DLG[%d]: ERROR - Failed to parse contact endpoint\n", m_dialogId);
    return -1;
  }
  CKSIPWEndPoint contact;
  if (ksip_dialog_parse(m_factory, contact, values[0].ptr, values[0].len) != 0) {
    ksip_trace1("ksip:DLG[%d]: ERROR - Failed to parse contact endpoint\n", m_dialogId);
    return -1;
  }
  ksip_dialog_keep(m_factory, m_remoteTarget, contact.m_uri);
  ksip_dialog_keep(m_factory, m_requestUri, contact.m_uri);
  m_remoteContactEndPoint = contact;
  m_remoteContactText = ksip_dialog_text(values[0]);
  return 0;
}

// Rebuilds the route set from Record-Route and works out where the next request goes. It returns
// -1 only for a null or unparsed message. If no next hop can be worked out it still returns 0 and
// the previous transport stays in force.
int CKSIPDialog::SetRouteSet(CKSIPWMessage* message, int reverse) {
  if (!message || !message->IsParsed()) return -1;
  bool use_record_route = true;
  if (m_kindFlags & KSIP_DLGSIG_INVITE) {
    // The state belongs to the state machine side of the object, which this base reaches by a
    // cast. If there is none, state is -1, no ignore option matches and Record-Route is used.
    const CKXFSM* machine = dynamic_cast<const CKXFSM*>(this);
    int state = machine ? machine->GetState() : -1;
    if (state == kInviteCalled && (m_optionFlags & KSIP_DLGOPT_IGNORE_RR_INVITE_IN)) {
      ksip_trace4("ksip:DLG[%d]:IGNORE_RR_INVITE_IN=TRUE:RR IGNORED\n", m_dialogId);
      use_record_route = false;
    } else if (state == kInviteConnected && (m_optionFlags & KSIP_DLGOPT_IGNORE_RR_2XX_IN)) {
      ksip_trace4("ksip:DLG[%d]:IGNORE_RR_2XX_IN=TRUE:RR IGNORED\n", m_dialogId);
      use_record_route = false;
    } else if (state == kInviteCalling && (m_optionFlags & KSIP_DLGOPT_IGNORE_RR_1XX_IN)) {
      ksip_trace4("ksip:DLG[%d]:IGNORE_RR_1XX_IN=TRUE:RR IGNORED\n", m_dialogId);
      use_record_route = false;
    }
  }
  if (use_record_route) {
    // The old set is cleared only when Record-Route is used, even if the message has none. When an
    // option says to ignore it, the existing route set stays and the steps below work from it.
    ClearRouteSet();
    CKHdrIterator it(message->MessageStart(), &message->Headers(), KSIP_HDR_RECORD_ROUTE);
    for (int found = it.Found(); found; found = it.Next()) {
      TKSpan elements[kMaxRecordRouteElements];
      int count = ksip_dialog_split_values(it.GetValueSpan(), elements, kMaxRecordRouteElements);
      // Only this header is skipped; elements from the message's other Record-Route headers still
      // go in.
      if (count > kMaxRecordRouteElements) {
        ksip_trace1("ksip:DLG[%d]:Failed to parse Record-Route header, too many hops\n", m_dialogId);
        continue;
      }
      if (count == 0) {
        ksip_trace1("ksip:DLG[%d]:Failed to parse Record-Route header, invalid header\n", m_dialogId);
        continue;
      }
      // With reverse set, each element goes in front of the earlier ones, which also reverses the
      // order across several headers: A,B and then C become C,B,A. With reverse 0 the order stays
      // A,B,C.
      for (int i = 0; i < count; ++i) m_routeSet.AddHeader(KSIP_HDR_ROUTE, ksip_dialog_text(elements[i]), reverse == 0);
    }
  }
  // Resets the Request-URI to the peer's Contact, undoing any strict router URI that
  // AddRouteHeaders put there for an earlier request.
  ksip_dialog_keep(m_factory, m_requestUri, m_remoteTarget);
  CKSIPWURI next_hop = m_requestUri;
  CKSIPWEndPoint first_route;
  if (m_routeSet.Count() > 0) {
    CKSString first = ksip_hdrset_value(m_routeSet.First().Get());
    if (ksip_dialog_parse(m_factory, first_route, first.GetString(), first.GetLength()) != 0) {
      ksip_trace3("ksip:DLG[%d]: Failed to parse Record-Route header (lr assumed) :\n\t%s\n", m_dialogId,
                  first.GetString());
      return 0;
    }
    // The first route is the next hop whether it is loose or strict. The remote target is used for
    // transport only when the route set is empty.
    next_hop = first_route.m_uri;
  }
  CKSString uri_text = ksip_dialog_value_text(next_hop);
  ksip_trace3("ksip:DLG[%d]: Using URI to get transport: %s\n", m_dialogId, uri_text.GetString());
  CKSString host;
  int port = 0;
  int type = 0;
  // The target goes into locals first, so on failure the type, host and port keep their old values
  // as a matching set.
  if (ksip_uri_get_target(&next_hop, host, port, type) != 0) {
    ksip_trace1("ksip:DLG[%d]: No transport for URI: %s\n", m_dialogId, uri_text.GetString());
    return 0;
  }
  m_transportType = type;
  m_transportHost = host;
  m_transportPort = port;
  if (m_optionFlags & KSIP_DLGOPT_MSFT_RR) {
    ksip_trace3("ksip:DLG[%d]: performing MSFT specific Record-Route header processing\n\n", m_dialogId);
    CKSIPWMSFTURLParams params;
    const TKSpan& p = next_hop.m_paramText;
    bool parsed = p.ptr && p.len > 0 && params.Parse(p.ptr, p.len) == KSIP_STATE_PARSED;
    // The parameter replaces only the host, while port and type still come from the URI. This has
    // to follow the plain assignment of the host above, or it would be overwritten.
    if (parsed && params.m_msfe.ptr && params.m_msfe.len > 0)
      m_transportHost = ksip_dialog_text(params.m_msfe);
    else
      ksip_trace3("ksip:DLG[%d]: No MSFT specific Record-Route header params detected :\n\t%s\n", m_dialogId,
                  uri_text.GetString());
  }
  ksip_trace3("ksip:DLG[%d]: Transport: %s:%d,%s \n", m_dialogId, m_transportHost.GetString(), m_transportPort,
              ksip_transport_type_name(m_transportType));
  return 0;
}
