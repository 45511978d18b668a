/*
 * Runs the state machine of a dialog that lives by repeating its initiating request with an
 * Expires value. Transaction events, sends and timers become machine events; kTable gives the next
 * state and an action number, and OnTransition runs that action. On the sending side a 2xx arms a
 * renewal timer whose firing sends the request again; on the receiving side a 2xx sent arms an
 * expiry timer that ends an established dialog. Both sides share m_ownExpiry, m_peerExpiry and two
 * stored header sets. The initiating method must be set before Initiate or Accept.
 */
#include "CKSIPDialogCS.h"

#include "ksip_dialog_util.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "sip/stack/message/CKSIPWParamHelper.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPTransaction.h"
#include "sip/stack/util/ksip_stats.h"
#include "sip/stack/util/ksip_trace.h"

namespace {

// Statistics kinds of the dialog timers.
const int kStatsExpiryCheck = 6;
const int kStatsRenewal = 7;

// An empty cell reads as next state -1 and action -1, the same answer NextState and Action give
// for a state or event out of range. In the other cells the first number is the next state and the
// second the RunAction case: {3, 7} enters established and runs ArmExpiry.
#define NO {-1, -1}
// Rows: idle, request received, request sent, established, 4 and 5 (never entered),
// terminating, terminated, destroyed. Columns: DESTROY, expired, initiating request
// received, other request received, 481, 2xx, 1xx, other final received, initiating
// request sent, other request sent, 2xx sent, 1xx sent, 300-699 sent, terminating
// request sent, terminating request received, transaction timeout.
const TKXFSMCell kTable[CKSIPDialogCS::kStates][CKSIPDialogCS::kEvents] = {
    {NO, NO, {1, 5}, NO, NO, NO, NO, NO, {2, 0}, NO, NO, NO, NO, NO, {7, 6}, NO},
    {NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, {3, 7}, {1, 8}, {7, 9}, NO, NO, {7, 10}},
    {NO, NO, NO, NO, {7, 3}, {3, 1}, {2, 2}, {7, 3}, NO, NO, NO, NO, NO, NO, NO, {7, 4}},
    {NO, {7, 23}, {1, 11}, {3, 19}, {3, 14}, {3, 15}, {3, 16}, {3, 17}, {2, 12}, {3, 13}, {3, 20}, {3, 21}, {3, 22},
     {6, 25}, {7, 24}, {3, 18}},
    {NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO},
    {NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO},
    {NO, NO, NO, NO, {7, 26}, {7, 27}, {6, 28}, {7, 29}, NO, NO, NO, NO, NO, NO, NO, {7, 30}},
    {{8, 32}, NO, NO, NO, NO, NO, NO, NO, NO, NO, {7, 31}, NO, NO, NO, NO, NO},
    {NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO},
};
#undef NO

const TKXFSMCell* cell(int state, int event) {
  if (state < 0 || state >= CKSIPDialogCS::kStates || event < 0 || event >= CKSIPDialogCS::kEvents) return nullptr;
  return &kTable[state][event];
}

CKSIPBufferManager* provider_of(CKSIPWMessageFactory* factory) {
  return factory ? factory->BufferManager() : nullptr;
}

// The Expires value of a message: present, and its number.
bool expires_of(const CKSIPWMessage* message, uint32_t& value) {
  TKSpan expires = ksip_dialog_header(message, KSIP_HDR_EXPIRES);
  // A missing header and "Expires: 0" both leave 0 in value; only the return value tells them
  // apart, and CheckRequest needs that to recognise a termination.
  value = expires.ptr ? ksip_dialog_number(expires) : 0;
  return expires.ptr != nullptr;
}

}  // namespace

CKSIPDialogCS::CKSIPDialogCS(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions,
                             CKSIPDialogManager* manager)
    : CKSIPDialog(factory, transactions, manager),
      m_requestHeaders(provider_of(factory)),
      m_responseHeaders(provider_of(factory)) {
  m_kindFlags |= KSIP_DLGSIG_CS;
  Init(kStates, kEvents);
  SetState(kIdle);
  ksip_trace3("ksip:DLGCS[%p]: new CKSIPDialogCS\n", static_cast<void*>(this));
}

CKSIPDialogCS::~CKSIPDialogCS() {
  // The timers call back into this object, so none may outlive it.
  KillRenewal();
  KillExpiry();
  ksip_trace3("ksip:DLGCS[%p]:~CKSIPDialogCS\n", static_cast<void*>(this));
}

int CKSIPDialogCS::DESTROY() {
  // A destroyed registration must not go on refreshing itself from a timer.
  KillRenewal();
  // The expiry timer goes too, or it could later fire kExpired on a dialog already taken down. The
  // base call comes last because it unregisters the dialog, which can give up a reference held by
  // the manager.
  KillExpiry();
  return CKSIPDialog::DESTROY();
}

int CKSIPDialogCS::NextState(int state, int event) {
  // Before Init has run there is no machine, so lookups answer -1 just as for an empty cell.
  const TKXFSMCell* c = m_initialised ? cell(state, event) : nullptr;
  return c ? c->next : -1;
}

int CKSIPDialogCS::Action(int state, int event) {
  const TKXFSMCell* c = m_initialised ? cell(state, event) : nullptr;
  return c ? c->action : -1;
}

void CKSIPDialogCS::KillRenewal() {
  // Timer ids are positive and 0 means no timer, so a second call does nothing.
  if (m_renewalTimer > 0) KillTimer(m_renewalTimer);
  m_renewalTimer = 0;
}

void CKSIPDialogCS::KillExpiry() {
  if (m_expiryTimer > 0) KillTimer(m_expiryTimer);
  m_expiryTimer = 0;
}

int CKSIPDialogCS::HandleTransactionEvent(int event, CKSIPTransaction* transaction,
                                          TKSIPTransactionDescriptor& descriptor) {
  switch (event) {
    case REQUEST: return CheckRequest(transaction, descriptor);
    case Response: return OnResponse(transaction, descriptor);
    case TIMEOUT: return Fire(kTimeout, &descriptor);
    // Qualified because the plain name would find this class's own DESTROY method instead of the
    // event constant.
    case CKSIPTransactionUser::DESTROY:
      // The base then unregisters the transaction.
      descriptor.flags &= ~KSIP_TD_KEEP;
      return 0;
    default: return 0;  // a transport error waits for the transaction's timeout
  }
}

// Turns an incoming request into one of three events. With the initiating method, "Expires: 0"
// gives kTermReceived, while "Expires: 600" or no Expires at all gives kInitialReceived; another
// method gives kOtherReceived.
int CKSIPDialogCS::CheckRequest(CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor) {
  CKSIPWMessage* request = transaction ? transaction->GetRequest() : nullptr;
  if (!request || !request->IsRequest()) return -1;
  // The base check comes first, so a request it turns down leaves the last request and the peer's
  // expiry as they were.
  if (CKSIPDialog::CheckRequest(transaction, descriptor) != 0) return -1;
  m_lastRequest.Assign(request);
  int method = request->GetMethodId();
  ksip_trace3("ksip:DLG[%d]: << %s [%d]\n", m_dialogId, ksip_method_name(method), method);
  // An initiating method of 0 means not set, and then every request counts as an other request.
  if (static_cast<uint32_t>(method) != m_initiatingMethod || m_initiatingMethod == 0)
    return Fire(kOtherReceived, &descriptor);
  uint32_t expires = 0;
  m_peerExpiryPresent = expires_of(request, expires) ? 1 : 0;
  m_peerExpiry = expires;
  return Fire(m_peerExpiryPresent && expires == 0 ? kTermReceived : kInitialReceived, &descriptor);
}

// Stores the response, works out the lifetime the peer granted, then fires the event for the
// status class. The order matters: ScheduleRenewal, run by the 2xx event, reads both
// m_lastResponse and m_peerExpiry.
int CKSIPDialogCS::OnResponse(CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor) {
  CKSIPWMessage* response = transaction ? transaction->GetLastResponse() : nullptr;
  if (!response || response->IsRequest()) return -1;
  m_lastResponse.Assign(response);
  if (m_kindMethod != 0 && m_kindMethod == m_initiatingMethod) {
    // Reset first so that a value from an earlier response cannot survive. It stays 0 when the
    // last request carried no Expires or the response names no lifetime, and ScheduleRenewal then
    // falls back to m_ownExpiry.
    m_peerExpiry = 0;
    uint32_t asked = 0;
    if (m_lastRequest.Get() && expires_of(m_lastRequest.Get(), asked)) {
      // A REGISTER response can state the lifetime per contact, so the expires parameter of the
      // first Contact value goes before the Expires header. With "expires=300" there and "Expires:
      // 3600" in the header, the result is 300.
      if (m_initiatingMethod == KSIP_METHOD_REGISTER && response->m_contact.IsSet()) {
        TKSpan first[1];
        CKSIPWEndPoint contact;
        if (ksip_dialog_split_values(response->m_contact.Value(), first, 1) >= 1 &&
            ksip_dialog_parse(m_factory, contact, first[0].ptr, first[0].len) == 0) {
          CKSIPWParamHelper helper;
          CKSString value;
          if (helper.GetParameter(contact.m_params, "expires", value) == 0)
            m_peerExpiry = ksip_dialog_number(TKSpan(const_cast<char*>(value.GetString()), value.GetLength()));
        }
      }
      if (m_peerExpiry == 0) expires_of(response, m_peerExpiry);
    }
  }
  int status = response->GetStatusCode();
  ksip_trace3("ksip:DLG[%d]: << %d %s\n", m_dialogId, status, ksip_dialog_text(response->m_reason).GetString());
  if (status >= 100 && status <= 199) return Fire(k1xxReceived, &descriptor);
  if (status >= 200 && status <= 299) return Fire(k2xxReceived, &descriptor);
  // 481 has its own event, so it must be tested before the general final case. In the established
  // state both leave the dialog established, but with different actions (14 and 17).
  if (status == 481) return Fire(k481Received, &descriptor);
  return Fire(kFinalReceived, &descriptor);
}

bool CKSIPDialogCS::RunAction(int action, TKSIPTransactionDescriptor& d) {
  switch (action) {
    case 0: OnInitialSent(d); return true;
    case 1: ScheduleRenewal(d); return true;
    case 2: OnProvisional(d); return true;
    case 3: OnRequestFailed(d); return true;
    case 4: OnRequestTimeout(d); return true;
    case 5: OnIncomingInitial(d); return true;
    case 6: OnTermReceivedIdle(d); return true;
    case 7: ArmExpiry(d); return true;
    case 8: OnProvisionalSent(d); return true;
    case 9: OnRejectSent(d); return true;
    case 11: OnIncomingRefresh(d); return true;
    case 12: OnRefreshSent(d); return true;
    case 13: OnOtherRequestSent(d); return true;
    case 14: On481Established(d); return true;
    case 15: On2xxEstablished(d); return true;
    case 16: On1xxEstablished(d); return true;
    case 17: OnFailureEstablished(d); return true;
    case 18: OnTimeoutEstablished(d); return true;
    case 19: OnOtherRequest(d); return true;
    case 20: On2xxSentEstablished(d); return true;
    case 21: On1xxSentEstablished(d); return true;
    case 22: OnRejectSentEstablished(d); return true;
    case 23: OnExpired(d); return true;
    case 24: OnTerminated(d); return true;
    case 25: OnTermSent(d); return true;
    case 26: OnTerm481(d); return true;
    case 27: OnTermAnswered(d); return true;
    case 28: OnTermProvisional(d); return true;
    case 29: OnTermFailure(d); return true;
    case 30: OnTermTimeout(d); return true;
    case 31: On2xxSentTerminated(d); return true;
    default: return false;  // 10, 32 and beyond
  }
}

int CKSIPDialogCS::OnTransition(int old_state, int event, int new_state, int action, void* data) {
  ksip_trace3("ksip:DLG[%d]:[CS;R:%d;F:0x%X]:%.3T: %d >> %d [E:%d,T:%d]\n", m_dialogId, m_refCount, m_optionFlags,
              old_state, new_state, event, action);
  // Holds the dialog alive while the action and the two notices run, since any of them may drop a
  // reference. The Release below can then be the last one and delete the dialog, so no member may
  // be used after it.
  AddRef();
  TKSIPTransactionDescriptor cleared;
  // Events without a descriptor, such as kExpired, get an empty local one, so handlers can take a
  // reference without testing for null.
  TKSIPTransactionDescriptor& d = data ? *static_cast<TKSIPTransactionDescriptor*>(data) : cleared;
  if (!RunAction(action, d)) ksip_trace1("ksip:DLG[%d]: ERROR - Unsupported Transition\n", m_dialogId);
  OnTransitionNotice(old_state, event, new_state, action);
  OnTransitionDone(old_state, event, new_state, action, d);
  Release();
  return 0;
}

void CKSIPDialogCS::OnNoTransition(int state, int event, void*) {
  ksip_trace3("ksip:DLG[%d]: FSM ERROR - no transition from state %d for event %d\n", m_dialogId, state, event);
  OnNoTransitionNotice(state, event);
}

int CKSIPDialogCS::Initiate(const CKSIPWURI* target, const CKSIPWEndPoint* local, const CKSIPWEndPoint* remote,
                            const char* via_prefix, const char* content_type, const char* body, int length,
                            const CKHdrSet* extra, int transport_type, const char* transport_host,
                            int transport_port, TKSIPTransactionDescriptor* info) {
  // The local contact must already be in m_remoteContactEndPoint, because it becomes the Contact
  // header of this request and of its renewals.
  if (GetState() != kIdle || m_initiatingMethod == 0 || !m_remoteContactEndPoint.IsParsed()) return -1;
  if (m_requestHeaders.AddHeader(KSIP_HDR_CONTACT, ksip_dialog_value_text(m_remoteContactEndPoint), true) != 0)
    return -1;
  if (CKSIPDialog::Initiate(target, local, remote, via_prefix, content_type, body, length, extra, transport_type,
                            transport_host, transport_port, info) != 0) {
    ksip_trace1("ksip:DLG[%d]:Initiate: ERROR - Failed to initiate dialog\n", m_dialogId);
    // The dialog is still idle and may be initiated again; without the clearing, a second attempt
    // would add its Contact to the one left here.
    m_requestHeaders.Clear();
    return -1;
  }
  m_requestHeaders.AddHeader(KSIP_HDR_EXPIRES, CKSString::Sprintf("%d", static_cast<int>(m_ownExpiry)), true);
  // Calls the base directly, since this class's own SendRequest refuses any state but established
  // and would fire kOtherSent.
  if (CKSIPDialog::SendRequest(static_cast<int>(m_initiatingMethod), content_type, body, length, extra, info) != 0) {
    ksip_trace1("ksip:DLG[%d]:Initiate: ERROR - Failed to send INIT request\n", m_dialogId);
    m_requestHeaders.Clear();
    return -1;
  }
  m_contentType = content_type ? content_type : "";
  m_body = body && length > 0 ? CKSString(body, length) : CKSString();
  // The type, body and extra headers are kept for Renew, which passes no extra headers of its own.
  // They are added only after the send because the first request already got them through the
  // extra argument and would otherwise carry them twice.
  if (extra) ksip_hdrset_append(m_requestHeaders, *extra);
  DumpID();
  return Fire(kInitialSent, info);
}

// Checks and records the request but fires no event: the dialog leaves idle only when CheckRequest
// fires kInitialReceived or kTermReceived.
int CKSIPDialogCS::Accept(CKSIPTransaction* transaction, CKSIPWMessage* request, const char* via_prefix) {
  if (GetState() != kIdle || m_initiatingMethod == 0 || !request ||
      static_cast<uint32_t>(request->GetMethodId()) != m_initiatingMethod)
    return -1;
  if (CKSIPDialog::Accept(transaction, request, via_prefix) != 0) return -1;
  DumpID();
  return 0;
}

int CKSIPDialogCS::AcceptRequest(CKSIPTransaction* transaction, CKSIPWMessage* request) {
  if (GetState() != kEstablished) {
    ksip_trace1("ksip:DLG[%d]:AcceptDialogRequest: ERROR - Wrong state %d\n", m_dialogId, GetState());
    return -1;
  }
  return CKSIPDialog::AcceptRequest(transaction, request);
}

int CKSIPDialogCS::SendRequest(int method, const char* content_type, const char* body, int length,
                               const CKHdrSet* extra, TKSIPTransactionDescriptor* info) {
  if (GetState() != kEstablished) {
    ksip_trace1("ksip:DLG[%d]: ERROR - Wrong state %d\n", m_dialogId, GetState());
    return -1;
  }
  if (CKSIPDialog::SendRequest(method, content_type, body, length, extra, info) != 0) {
    ksip_trace1("ksip:DLG[%d]: ERROR - Failed to send a request\n", m_dialogId);
    return -1;
  }
  // Fires kOtherSent whatever the method is. A request of the initiating method belongs in Renew
  // or Term, whose events move the dialog to states 2 and 6 to wait for the answer.
  return Fire(kOtherSent, info);
}

int CKSIPDialogCS::SendResponse(TKSIPTransactionDescriptor& descriptor, int status, const char* content_type,
                                const char* body, int length, const CKHdrSet* extra, int flags) {
  int state = GetState();
  // State 7 is allowed so that a request that ended the dialog can still be answered; of the
  // response events, only 2xx has a cell there.
  if (state != 1 && state != 3 && state != 5 && state != 7) {
    ksip_trace1("ksip:DLG[%d]:Reponse: ERROR - Wrong state %d\n", m_dialogId, state);
    return -1;
  }
  if (CKSIPDialog::SendResponse(descriptor, status, content_type, body, length, extra, 0) != 0) {
    ksip_trace1("ksip:DLG[%d]:Reponse: ERROR - Failed to send response\n", m_dialogId);
    return -1;
  }
  if (status >= 100 && status <= 199) return Fire(k1xxSent, &descriptor);
  if (status >= 200 && status <= 299) return Fire(k2xxSent, &descriptor);
  return Fire(kFinalSent, &descriptor);
}

// Repeats the initiating request with the stored body and type. The dialog goes from established
// to request sent, so a second renewal is refused until a 2xx brings it back; a failure or timeout
// in between terminates it.
int CKSIPDialogCS::Renew(TKSIPTransactionDescriptor* info) {
  if (GetState() != kEstablished) return -1;
  const char* type = m_contentType.IsEmpty() ? nullptr : m_contentType.GetString();
  const char* body = m_body.IsEmpty() ? nullptr : m_body.GetString();
  if (CKSIPDialog::SendRequest(static_cast<int>(m_initiatingMethod), type, body, m_body.GetLength(), nullptr, info) !=
      0) {
    ksip_trace1("ksip:DLG[%d]:Renew: ERROR - Failed to send INIT request\n", m_dialogId);
    return -1;
  }
  return Fire(kInitialSent, info);
}

int CKSIPDialogCS::Term(TKSIPTransactionDescriptor* info) {
  if (GetState() != kEstablished) return -1;
  // Stopped first so that no renewal can follow the terminating request and ask for the lifetime
  // again.
  KillRenewal();
  m_ownExpiry = 0;
  // Replaces the stored value rather than adding one, so the request sent next carries a single
  // Expires, now 0.
  ksip_hdrset_replace(m_requestHeaders, KSIP_HDR_EXPIRES, "0");
  if (CKSIPDialog::SendRequest(static_cast<int>(m_initiatingMethod), nullptr, nullptr, 0, nullptr, info) != 0) {
    ksip_trace1("ksip:DLG[%d]:Term: ERROR - Failed to send INIT request\n", m_dialogId);
    return -1;
  }
  return Fire(kTermSent, info);
}

void CKSIPDialogCS::OnRequestHeaders(int method, CKHdrSet& headers) {
  if (m_initiatingMethod != 0 && static_cast<uint32_t>(method) == m_initiatingMethod)
    ksip_hdrset_append(headers, m_requestHeaders);
}

void CKSIPDialogCS::OnResponseHeaders(int, CKHdrSet& headers) {
  if (m_kindMethod != 0 && m_kindMethod == m_initiatingMethod) ksip_hdrset_append(headers, m_responseHeaders);
}

// Takes over the remote tag from the 2xx, then arms the renewal at half the lifetime. With 3600
// asked and 600 granted, the interval is 600 and the timer runs 300000 ms.
int CKSIPDialogCS::ScheduleRenewal(TKSIPTransactionDescriptor&) {
  CKSIPWMessage* response = m_lastResponse.Get();
  const TKSpan& tag = response ? response->m_toValue.m_paramList.m_tag : TKSpan();
  if (tag.ptr && tag.len > 0 && !(ksip_dialog_text(tag) == m_remoteTag)) {
    m_remoteTag = ksip_dialog_text(tag);
    // With this option a registration keeps the To value it started with, and only m_remoteTag
    // follows the response.
    bool keep_to = m_initiatingMethod == KSIP_METHOD_REGISTER && (m_optionFlags & KSIP_DLGOPT_REGISTER_KEEP_TO);
    if (!keep_to) ksip_dialog_keep(m_factory, m_remoteEndPoint, response->m_toValue);
  }
  DumpID();
  uint32_t interval = m_ownExpiry;
  if (m_lastRequest.Get() && m_peerExpiry != 0 && m_peerExpiry != m_ownExpiry) interval = m_peerExpiry;
  // Computed in 64 bits because a large lifetime in milliseconds does not fit an int. The halving
  // drops the remainder, so a lifetime of 1 second gives 0 and is handled below.
  int64_t ms = static_cast<int64_t>(interval / 2) * 1000;
  if (ms == 0) {
    if (m_peerExpiry == 0) {
      ksip_trace3("ksip:DLG[%d]: No Renewal: Expires: 0\n", m_dialogId);
      return 0;
    }
    // A granted lifetime of 1 second still needs a renewal, so it is sent after half a second.
    ms = 500;
  }
  // Beyond the timer's range a renewal is as good as never.
  if (ms > 0x7FFFFFFF) ms = 0x7FFFFFFF;
  KillRenewal();
  m_renewalTimer = SetTimer(static_cast<int>(ms), kRenewalTimer);
  ksip_trace3("ksip:DLG[%d]: Renewal in %d [tid=%d]\n", m_dialogId, static_cast<int>(ms), m_renewalTimer);
  // A failed SetTimer is stored as 0, the mark for no timer.
  if (m_renewalTimer < 0) m_renewalTimer = 0;
  return 0;
}

int CKSIPDialogCS::OnProvisional(TKSIPTransactionDescriptor&) {
  CKSIPWMessage* response = m_lastResponse.Get();
  const TKSpan& tag = response ? response->m_toValue.m_paramList.m_tag : TKSpan();
  if (tag.ptr && tag.len > 0) {
    m_remoteTag = ksip_dialog_text(tag);
    ksip_dialog_keep(m_factory, m_remoteEndPoint, response->m_toValue);
  }
  DumpID();
  return 0;
}

int CKSIPDialogCS::OnIncomingInitial(TKSIPTransactionDescriptor&) {
  m_expiryTimer = 0;
  if (m_remoteContactEndPoint.IsParsed())
    m_responseHeaders.AddHeader(KSIP_HDR_CONTACT, ksip_dialog_value_text(m_remoteContactEndPoint), true);
  // The peer can shorten the lifetime but not extend it: with 3600 here, a request for 600 gives
  // 600, and one for 7200 or without Expires leaves 3600. The result goes into the response and
  // later sets the expiry timer.
  if (m_peerExpiry != 0 && m_peerExpiry < m_ownExpiry) m_ownExpiry = m_peerExpiry;
  ksip_hdrset_replace(m_responseHeaders, KSIP_HDR_EXPIRES, CKSString::Sprintf("%d", static_cast<int>(m_ownExpiry)));
  return 0;
}

int CKSIPDialogCS::ArmExpiry(TKSIPTransactionDescriptor&) {
  // A 2xx to a refresh also comes here, so the old timer must go first or it would end a dialog
  // that was just extended.
  KillExpiry();
  int64_t ms = static_cast<int64_t>(m_ownExpiry) * 1000;
  // The limit is about 24.8 days; a lifetime of 5000000 seconds is cut to that.
  if (ms > 0x7FFFFFFF) ms = 0x7FFFFFFF;
  m_expiryTimer = SetTimer(static_cast<int>(ms), kExpiryTimer);
  ksip_trace3("ksip:DLG[%d]: Expire in %d [tid=%d]\n", m_dialogId, static_cast<int>(ms), m_expiryTimer);
  if (m_expiryTimer < 0) m_expiryTimer = 0;
  return 0;
}

int CKSIPDialogCS::OnTerminated(TKSIPTransactionDescriptor&) {
  KillExpiry();
  m_ownExpiry = 0;
  // The 2xx that answers the terminating request is sent after this, in state 7, and picks up the
  // 0 from the stored headers.
  ksip_hdrset_replace(m_responseHeaders, KSIP_HDR_EXPIRES, "0");
  ksip_trace3("ksip:DLG[%d]: TERMINATED\n", m_dialogId);
  return 0;
}

void CKSIPDialogCS::OnTimer(int timer_id, int argument) {
  if (argument == kRenewalTimer) {
    ksip_trace3("ksip:DLG[%d]: Renewal - timer %d\n", m_dialogId, timer_id);
    ksip_stats_timer(kStatsRenewal);
    // The fired id is forgotten before Renew, so that a later KillRenewal does not kill a timer
    // that no longer exists or whose id has been given out again.
    if (timer_id == m_renewalTimer) m_renewalTimer = 0;
    TKSIPTransactionDescriptor info;
    Renew(&info);
  } else if (argument == kExpiryTimer) {
    ksip_trace3("ksip:DLG[%d]: Expiration check: %d fired, %d stored\n", m_dialogId, timer_id, m_expiryTimer);
    ksip_stats_timer(kStatsExpiryCheck);
    // Only the timer now stored may end the dialog; a late firing of a replaced one is ignored.
    // The id is cleared before Fire, after which the dialog may be gone.
    if (timer_id == m_expiryTimer) {
      ksip_trace3("ksip:DLG[%d]: EXPIRED\n", m_dialogId);
      m_expiryTimer = 0;
      Fire(kExpired, nullptr);
    }
  }
}
