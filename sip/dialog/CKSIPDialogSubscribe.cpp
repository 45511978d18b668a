/*
 * Runs a subscription from either side on top of CKSIPDialogCS, adding what is special to
 * SUBSCRIBE and NOTIFY. Outgoing calls are checked and tidied here, then passed to the base, with
 * SendRequest as the gate that limits the methods. Incoming SUBSCRIBEs go through the base handler
 * with the kind method set first. After a transition, OnTransitionDone turns the action into a
 * subscription event and fires it, and OnDialogEvent hands dialog events to OnSubscribeEvent,
 * which derived classes override.
 */
#include "CKSIPDialogSubscribe.h"

#include <stdint.h>

#include "ksip_dialog_util.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPTransaction.h"
#include "sip/stack/util/ksip_trace.h"

CKSIPDialogSubscribe::CKSIPDialogSubscribe(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions,
                                           CKSIPDialogManager* manager)
    : CKSIPDialogCS(factory, transactions, manager) {
  m_initiatingMethod = KSIP_METHOD_SUBSCRIBE;
  m_ownExpiry = KSIP_SUB_DEFAULT_EXPIRY;
  m_peerExpiry = 0;
  // Added with an OR so that kind bits set by the base constructor stay.
  m_kindFlags |= KSIP_DLGSIG_SUBSCRIBE;
  ksip_trace3("ksip:SBSCRDLG[0x%0X]: new CKSIPDialogSubscribe\n",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

CKSIPDialogSubscribe::~CKSIPDialogSubscribe() {
  ksip_trace3("ksip:SBSCRDLG[0x%0X]:~CKSIPDialogSubscribe\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

// Event numbers do not follow the order of the actions: action 11 gives 7 (refresh received) and
// action 12 gives 4 (refresh sent). Actions 24 and 25 both report the end, so a user cannot tell
// them apart by the event alone. An action not listed raises nothing.
int CKSIPDialogSubscribe::EventOfAction(int action) {
  switch (action) {
    case 0: return KSIP_SUB_EVENT_SENT;
    case 1: return KSIP_SUB_EVENT_ACCEPTED;
    case 3: return KSIP_SUB_EVENT_REJECTED;
    case 4: return KSIP_SUB_EVENT_TIMEOUT;
    case 5: return KSIP_SUB_EVENT_RECEIVED;
    case 11: return KSIP_SUB_EVENT_REFRESH;
    case 12: return KSIP_SUB_EVENT_REFRESH_SENT;
    case 19: return KSIP_SUB_EVENT_REQUEST;
    case 23: return KSIP_SUB_EVENT_EXPIRED;
    case 24:
    case 25: return KSIP_SUB_EVENT_TERMINATED;
    default: return -1;
  }
}

int CKSIPDialogSubscribe::Initiate(const CKSIPWURI* target, const CKSIPWEndPoint* local, const CKSIPWEndPoint* remote,
                                   const char* via_prefix, const char* content_type, const char* body, int length,
                                   const CKHdrSet* extra, int transport_type, const char* transport_host,
                                   int transport_port, TKSIPTransactionDescriptor* info) {
  // Set before the base call, so that the base already works with SUBSCRIBE as the kind's method.
  SetKindMethod(KSIP_METHOD_SUBSCRIBE);
  // Content type, body and length are dropped together. A content type with length 0, a null body
  // with length 20 or a negative length all become a request without a body, and no content type
  // is left to describe a missing one.
  if (length <= 0 || !body) {
    content_type = nullptr;
    body = nullptr;
    length = 0;
  }
  return CKSIPDialogCS::Initiate(target, local, remote, via_prefix, content_type, body, length, extra, transport_type,
                                 transport_host, transport_port, info);
}

int CKSIPDialogSubscribe::InitiateTo(const CKSIPWURI* target, const CKSIPWEndPoint* local,
                                     const CKSIPWEndPoint* remote, const CKSIPWEndPoint* contact,
                                     const char* via_prefix, const CKHdrSet* extra, int transport_type,
                                     const char* transport_host, int transport_port) {
  // Goes through the longer overload, so the checks live in one place and an override of that
  // overload serves both.
  return InitiateTo(target, local, remote, contact, via_prefix, extra, transport_type, transport_host, transport_port,
                    nullptr, nullptr, 0);
}

int CKSIPDialogSubscribe::InitiateTo(const CKSIPWURI* target, const CKSIPWEndPoint* local,
                                     const CKSIPWEndPoint* remote, const CKSIPWEndPoint* contact,
                                     const char* via_prefix, const CKHdrSet* extra, int transport_type,
                                     const char* transport_host, int transport_port, const char* content_type,
                                     const char* body, int length) {
  // The state is tested first because the next call changes the dialog's Contact, which must not
  // happen to a dialog already under way.
  if (GetState() != kIdle || !contact) return -1;
  if (SetRemoteContactEndPoint(*contact) != 0) return -1;
  TKSIPTransactionDescriptor info;
  return Initiate(target, local, remote, via_prefix, content_type, body, length, extra, transport_type,
                  transport_host, transport_port, &info);
}

int CKSIPDialogSubscribe::Terminate() {
  TKSIPTransactionDescriptor info;
  return Term(&info);
}

int CKSIPDialogSubscribe::SendRequest(int method, const char* content_type, const char* body, int length,
                                      const CKHdrSet* extra, TKSIPTransactionDescriptor* info) {
  // Checked here rather than in SendNotify so that direct callers are held to the same rule. A
  // refused method leaves the descriptor untouched.
  if (method != KSIP_METHOD_SUBSCRIBE && method != KSIP_METHOD_NOTIFY) {
    ksip_trace1("ksip:DLG[%d]:SUBSCRIBE: ERROR - %s not sent in a subscription\n", m_dialogId,
                ksip_method_name(method));
    return -1;
  }
  return CKSIPDialogCS::SendRequest(method, content_type, body, length, extra, info);
}

int CKSIPDialogSubscribe::SendNotify(const char* event_package, const char* content_type, const char* body,
                                     int length, TKSIPTransactionDescriptor* info) {
  // The set lives on the stack and is lent to SendRequest by address until that call returns.
  CKHdrSet extra(m_factory ? m_factory->BufferManager() : nullptr);
  // A null or empty package adds no Event header; the NOTIFY is still sent.
  if (event_package && *event_package) extra.AddHeaderByName("Event", event_package, true);
  return SendRequest(KSIP_METHOD_NOTIFY, content_type, body, length, &extra, info);
}

bool CKSIPDialogSubscribe::Match(CKSIPWMessage*) {
  ksip_trace3("ksip:DLG[%d]:SUBSCRIBE:Match >> TRUE\n", m_dialogId);
  return true;
}

int CKSIPDialogSubscribe::OnIncomingInitial(TKSIPTransactionDescriptor& descriptor) {
  SetKindMethod(KSIP_METHOD_SUBSCRIBE);
  // The steps after this call run whatever it returns, and its result is what the caller gets in
  // the end.
  int result = CKSIPDialogCS::OnIncomingInitial(descriptor);
  m_requestHeaders.RemoveHeader(KSIP_HDR_CONTACT);
  // The transaction's own request is preferred; the last request kept by the dialog serves when
  // the descriptor has no transaction. With neither, target and route set are left as the base
  // call set them.
  CKSIPWMessage* request = descriptor.transaction ? descriptor.transaction->GetRequest() : m_lastRequest.Get();
  if (request) {
    // The subscriber's Contact is the remote target; the dialog's own Contact stays.
    CKSIPWEndPoint own = m_remoteContactEndPoint;
    // Despite their names, the two members hold this dialog's own Contact here, once parsed and
    // once as text. They are saved and restored as a pair around SetContact so that the two forms
    // keep agreeing.
    CKSString own_text = m_remoteContactText;
    SetContact(request);
    m_remoteContactEndPoint = own;
    m_remoteContactText = own_text;
    SetRouteSet(request, 0);
  }
  return result;
}

int CKSIPDialogSubscribe::OnIncomingRefresh(TKSIPTransactionDescriptor& descriptor) {
  // As for the initial request, the method is set before the base handles the refresh.
  SetKindMethod(KSIP_METHOD_SUBSCRIBE);
  return CKSIPDialogCS::OnIncomingRefresh(descriptor);
}

void CKSIPDialogSubscribe::OnTransitionDone(int, int, int, int action, TKSIPTransactionDescriptor& descriptor) {
  int event = EventOfAction(action);
  // The descriptor is passed on by address, not copied, so changes made by a handler reach the
  // caller's record.
  if (event >= 0) FireDialogEvent(event, &descriptor);
}

void CKSIPDialogSubscribe::OnDialogEvent(int event, TKSIPTransactionDescriptor* descriptor) {
  OnSubscribeEvent(event, descriptor);
}
