/*
 * Starts, renews and ends a registration by handing the work to CKSIPDialogCS, and reports its
 * course as registration events. The operations below fill in a local descriptor and call
 * Initiate, Renew, Term or SendRequest. In the other direction, a finished transition reaches
 * OnTransitionDone, which maps its action to an event and fires it; OnDialogEvent passes a dialog
 * event on to OnRegisterEvent, the hook for derived classes.
 */
#include "CKSIPDialogRegister.h"

#include "sip/stack/message/ksip_method.h"
#include "sip/stack/util/ksip_trace.h"

namespace {

// The registration event each action raises; -1 for none.
int event_of_action(int action) {
  // The numbers are state-machine actions, not events: action 12 gives event 1 (refresh sent),
  // while action 1 gives event 2 (registered).
  switch (action) {
    case 0: return KSIP_REG_EVENT_SENT;
    case 12: return KSIP_REG_EVENT_REFRESH_SENT;
    case 1: return KSIP_REG_EVENT_REGISTERED;
    case 3: return KSIP_REG_EVENT_FAILED;
    case 4: return KSIP_REG_EVENT_TIMEOUT;
    case 25: return KSIP_REG_EVENT_UNREGISTERING;
    default: return -1;
  }
}

}  // namespace

CKSIPDialogRegister::CKSIPDialogRegister(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions,
                                         CKSIPDialogManager* manager)
    : CKSIPDialogCS(factory, transactions, manager) {
  // The base constructor has already run, so these values replace whatever it set.
  m_initiatingMethod = KSIP_METHOD_REGISTER;
  m_ownExpiry = KSIP_REG_DEFAULT_EXPIRY;
  m_peerExpiry = 0;
}

CKSIPDialogRegister::~CKSIPDialogRegister() {}

void CKSIPDialogRegister::OnDialogEvent(int event, TKSIPTransactionDescriptor* descriptor) {
  OnRegisterEvent(event, descriptor);
}

void CKSIPDialogRegister::OnTransitionDone(int, int, int, int action, TKSIPTransactionDescriptor& descriptor) {
  int event = event_of_action(action);
  // Event 0 is a real event, so the test must let 0 through; just -1 means silence.
  if (event >= 0) FireDialogEvent(event, &descriptor);
}

// The unnamed parameters are ignored: a registration starts without content type or body whatever
// the caller passes.
int CKSIPDialogRegister::StartRegistration(const CKSIPWURI* target, const CKSIPWEndPoint* local,
                                           const CKSIPWEndPoint* remote, const char* via_prefix, const char*,
                                           const char*, int, const CKHdrSet* extra, int transport_type,
                                           const char* transport_host, int transport_port) {
  TKSIPTransactionDescriptor info;
  return Initiate(target, local, remote, via_prefix, nullptr, nullptr, 0, extra, transport_type, transport_host,
                  transport_port, &info);
}

int CKSIPDialogRegister::Unregister() {
  TKSIPTransactionDescriptor info;
  return Term(&info);
}

int CKSIPDialogRegister::Refresh() {
  TKSIPTransactionDescriptor info;
  return Renew(&info);
}

int CKSIPDialogRegister::SendRegisterRequest(int method, const char* content_type, const char* body, int length,
                                             const CKHdrSet* extra) {
  // Refused before anything reaches the base, so no other method goes out this way.
  if (method != KSIP_METHOD_REGISTER) return -1;
  TKSIPTransactionDescriptor info;
  return SendRequest(method, content_type, body, length, extra, &info);
}

int CKSIPDialogRegister::InitiateTo(const CKSIPWURI* target, const CKSIPWEndPoint* local,
                                    const CKSIPWEndPoint* remote, const CKSIPWEndPoint* contact,
                                    const char* via_prefix, const CKHdrSet* extra, int transport_type,
                                    const char* transport_host, int transport_port) {
  // The contact is stored before the start so that it is in place when the base builds the
  // request. StartRegistration is virtual, so an override in a derived class is used here too.
  if (GetState() != kIdle || !contact) return -1;
  if (SetRemoteContactEndPoint(*contact) != 0) return -1;
  return StartRegistration(target, local, remote, via_prefix, nullptr, nullptr, 0, extra, transport_type,
                           transport_host, transport_port);
}
