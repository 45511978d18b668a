/*
 * Keeps an account registered: the constructor works out the addressing and sends the first
 * REGISTER, and from then on the base class drives the object through transitions and events. Each
 * handler records the message with the account and turns the outcome into a SIPregResult call.
 * Handlers do not destroy the dialog themselves; they set m_ended to 1, and OnDialogEnded then
 * removes it once. Failures inside the constructor have no event to follow them, so they go
 * through a zero-delay timer. Renewals after a challenge or a changed Contact reuse
 * m_requestHeaders, which is edited in place before Renew.
 */
#include "SM_DialogREGISTER.h"

#include <string.h>

#include "SIPstackSM.h"
#include "VERIZ_Auth.h"
#include "VodoDN.h"
#include "common2/src/conn/api/conn_connection.h"
#include "signalling/sm_dn_record.h"
#include "signalling/sm_log.h"
#include "signalling/sm_message_util.h"
#include "sip/dialog/ksip_dialog_util.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPTransaction.h"

namespace {

// CheckReceivedRport: this host's own address changed.
const int kLocalAddressChanged = 1001;

// The terminating REGISTER's answers: 481, 2xx, another final one, its timeout.
enum { kActionTerm481 = 26, kActionTermAnswered = 27, kActionTermFailure = 29, kActionTermTimeout = 30 };

}  // namespace

SM_DialogREGISTER::SM_DialogREGISTER(VodoDN* account, const char* dn_text)
    : CKSIPDialogRegister(sm_factory_of(account), sm_transactions_of(account), sm_dialogs_of(account)),
      m_account(account),
      m_stack(sm_stack_of(account)) {
  m_dn_text = dn_text ? dn_text : "";
  // "100@2" becomes "100". dialogParams then finds no host in it and takes PeerServer(0).
  m_dn_text.Replace("@2", "");
  // The registrar's grant is read from the answers to REGISTER.
  SetKindMethod(KSIP_METHOD_REGISTER);

  CKSString host, via;
  int port = 0, transport = 1;
  CKSIPWEndPoint from, to;
  CKSIPWURI uri;
  if (!m_stack || !m_factory ||
      m_stack->dialogParams(m_account, sm_from_register, m_dn_text.GetString(), host, port, transport, via, from,
                            nullptr, to, nullptr, uri, &m_request_uri_text) != 0) {
    // The account hears of the failure while the constructor is still running, before its caller
    // has the pointer from new. Destroying the object here would leave that caller with a dead
    // pointer, hence the timer.
    if (m_account) m_account->SIPregResult(this, kVodoResultNoAddressing);
    m_ended = 1;
    DestroySoon();
    return;
  }
  CKSString contact_text = BuildRegContact(transport);
  CKSIPWEndPoint contact;
  ksip_dialog_parse(m_factory, contact, contact_text.GetString(), contact_text.GetLength());

  LoadExpiry();
  SetOwnExpiry(static_cast<uint32_t>(m_expiry));
  // Must come before AddMaxForwards, so that a Max-Forwards among the account's headers is seen
  // and kept. The returned set can be ignored because a non-null one comes back as it is.
  m_stack->AddUserAgent(m_account, m_account->GetListOption("sip-register-headers"), &m_requestHeaders);
  m_stack->AddMaxForwards(&m_requestHeaders);
  m_challenge_answered = 0;

  if (InitiateTo(&uri, &from, &to, contact.IsParsed() ? &contact : nullptr, via.GetString(), nullptr, transport,
                 host.GetString(), port) < 0) {
    m_account->SIPregResult(this, kVodoResultNotSent);
    m_ended = 1;
    DestroySoon();
    return;
  }
  const char* to_tag = m_account->GetTextOption("sip-reg-to-tag");
  // Only the exact text "renew" leaves the flag off; an unset option sets it as well.
  if (!to_tag || strcmp(to_tag, "renew") != 0) AddOptionFlags(KSIP_DLGOPT_REGISTER_KEEP_TO);
}

SM_DialogREGISTER::~SM_DialogREGISTER() {
  // A pending timer holds a pointer to this object and would fire on freed memory.
  if (m_destroy_timer) conn_delete_timer(m_destroy_timer);
  m_destroy_timer = 0;
  sm_log("REGISTERdialog[~],dn=%s\n", m_account ? m_account->GetUser().GetString() : "");
  if (m_account) m_account->SIPregDeleted(this);
}

bool SM_DialogREGISTER::IsActive() const {
  int state = const_cast<SM_DialogREGISTER*>(this)->GetState();
  return state != kTerminating && state != kTerminated;
}

const char* SM_DialogREGISTER::StateName(int event) {
  switch (event) {
    case 0: return "Sent:REGISTER";
    case 1: return "REG/Sent:Renew";
    case 2: return "REG/accepted";
    case 3: return "REG/REJECTED";
    case 4: return "REG/Timeout";
    case 5: return "REG/terminated";
    default: return "";
  }
}

// Read again at each Reregister, so changed options take effect then. An expiry of 0 is kept; only
// a negative one becomes 1800. Expiry 3600 with renew 600 gives a basis of 1200; with renew 0 the
// basis is 3600 too, and equal values tell ScheduleRenewal to follow the registrar.
void SM_DialogREGISTER::LoadExpiry() {
  int expiry = m_account ? m_account->GetIntOption("sip-reg-expires") : -1;
  m_expiry = expiry < 0 ? 1800 : expiry;
  int renew = m_account ? m_account->GetIntOption("sip-reg-renew") : -1;
  m_renewal_basis = renew >= 1 ? 2 * renew : m_expiry;
}

CKSString SM_DialogREGISTER::BuildRegContact(int transport_type) {
  CKSString out;
  if (m_stack)
    m_stack->BuildContact(out, m_dn_text.GetString(), transport_type,
                          m_account ? m_account->GetTextOption("sip-reg-contact") : nullptr);
  return out;
}

// Overwrites the registrar's grant before the base class computes the timer from it: with a basis
// of 1200 and an expiry of 3600, a grant of 3600 is treated as 1200.
int SM_DialogREGISTER::ScheduleRenewal(TKSIPTransactionDescriptor& descriptor) {
  // A refresh period of our own counts whatever the registrar grants.
  if (m_renewal_basis != m_expiry) m_peerExpiry = static_cast<uint32_t>(m_renewal_basis);
  return CKSIPDialogRegister::ScheduleRenewal(descriptor);
}

// Deals with the answers to the terminating REGISTER and then lets the base class finish. Setting
// m_ended is only a mark, so the object and the descriptor are still valid for the base call at
// the end.
void SM_DialogREGISTER::OnTransitionDone(int old_state, int event, int new_state, int action,
                                         TKSIPTransactionDescriptor& descriptor) {
  sm_log("REGISTERdialog[%d] %d-e:%d;t:%d-%d (dn:%s)\n", static_cast<int>(m_dialogId), old_state, event, action,
         new_state, m_dn_text.GetString());
  switch (action) {
    case kActionTerm481:
    case kActionTermAnswered:
      sm_record_incoming(m_account, sm_response_of(&descriptor, m_lastResponse.Get()));
      m_ended = 1;
      break;
    case kActionTermFailure:
      sm_record_incoming(m_account, sm_response_of(&descriptor, m_lastResponse.Get()));
      // The retry leaves the state at established, so it is put back to terminating and the next
      // answer again counts as the end. The early return keeps the base class from handling this
      // failure as final.
      if (AnswerChallengeAndRetry(descriptor) == 0) {
        // The unregistration went again with credentials; its answer ends the dialog.
        SetState(kTerminating);
        m_ended = 0;
        return;
      }
      m_ended = 1;
      break;
    case kActionTermTimeout:
      m_ended = 1;
      break;
    default:
      break;
  }
  CKSIPDialogRegister::OnTransitionDone(old_state, event, new_state, action, descriptor);
}

void SM_DialogREGISTER::OnRegisterEvent(int event, TKSIPTransactionDescriptor* d) {
  sm_log("REGISTERdialog[%d] event %d %s\n", static_cast<int>(m_dialogId), event, StateName(event));
  switch (event) {
    case KSIP_REG_EVENT_SENT:
    case KSIP_REG_EVENT_REFRESH_SENT: {
      CKSIPWMessage* request = sm_request_of(d, m_lastRequest.Get());
      if (request) SetKindMethod(static_cast<uint32_t>(request->GetMethodId()));
      sm_record_outgoing(m_account, request);
      RememberPeer(d ? d->transaction : nullptr);
      break;
    }
    case KSIP_REG_EVENT_REGISTERED: {
      CKSIPWMessage* response = sm_response_of(d, m_lastResponse.Get());
      sm_record_incoming(m_account, response);
      // Allows one more challenge to be answered. Without the reset, a challenge to a later
      // refresh would end the registration.
      m_challenge_answered = 0;
      const char* rport = m_account->GetTextOption("sip-via-rport");
      const bool fix = rport && strcmp(rport, "fix-contact") == 0;
      const int r = m_stack->CheckReceivedRport(response, fix, GetTransportType());
      // Has to be tested before r > 0: the value 1001 is positive too and would otherwise be
      // passed to CheckContact as a transport type.
      if (r == kLocalAddressChanged) {
        sm_log("NOTE: local IP changed, must re-register\n");
        m_ended = 1;
        m_account->SIPregResult(this, kVodoResultAddressChanged);
      } else if (r > 0) {
        CheckContact(r);
      } else {
        m_account->SIPregResult(this, kVodoResultAccepted);
      }
      break;
    }
    case KSIP_REG_EVENT_FAILED: {
      CKSIPWMessage* response = sm_response_of(d, m_lastResponse.Get());
      sm_record_incoming(m_account, response);
      // When the retry goes out, the account hears nothing yet; the next answer decides. A second
      // challenge in a row gets -1 here and is reported as a rejection, so there is no endless
      // exchange.
      if (d && AnswerChallengeAndRetry(*d) >= 0) break;
      m_ended = 1;
      // The account gets the negative status, such as -403; with no response at hand it gets -500.
      const int status = response ? response->GetStatusCode() : 500;
      m_account->SIPregResult(this, -status);
      if (sm_is_retryable_failure(-status)) BlacklistPeer(d ? d->transaction : nullptr);
      break;
    }
    case KSIP_REG_EVENT_TIMEOUT:
      m_ended = 1;
      m_account->SIPregResult(this, kVodoResultTimeout);
      BlacklistPeer(d ? d->transaction : nullptr);
      break;
    case KSIP_REG_EVENT_UNREGISTERING:
      // The dialog goes once the unregistration is answered (or times out).
      sm_record_outgoing(m_account, sm_request_of(d, m_lastRequest.Get()));
      m_account->SIPregResult(this, kVodoResultUnregistered);
      break;
    default:
      break;
  }
}

// Reports acceptance unless a new REGISTER is needed. A Contact that cannot be parsed leaves the
// present registration as it is.
void SM_DialogREGISTER::CheckContact(int transport_type) {
  CKSString c = BuildRegContact(transport_type);
  CKSIPWEndPoint contact;
  if (ksip_dialog_parse(m_factory, contact, c.GetString(), c.GetLength()) != 0) {
    m_account->SIPregResult(this, kVodoResultAccepted);
    return;
  }
  if (m_remoteContactEndPoint.IsParsed() && contact.m_uri.IsEqual(m_remoteContactEndPoint.m_uri)) {
    sm_log("REGISTERdialog[%d] contact %s ok\n", static_cast<int>(m_dialogId), c.GetString());
    // The Contact is right as it is: the registration stands.
    m_account->SIPregResult(this, kVodoResultAccepted);
    return;
  }
  sm_log("REGISTERdialog[%d] new-contact %s\n", static_cast<int>(m_dialogId), c.GetString());
  // Endpoint and header change together: the header is what the next REGISTER carries, and the
  // endpoint is what the comparison above uses. With the old endpoint left in place, the next
  // check would find the same difference and register again.
  SetRemoteContactEndPoint(contact);
  ksip_hdrset_replace(m_requestHeaders, KSIP_HDR_CONTACT, c);
  if (Reregister() < 0) {
    m_ended = 1;
    m_account->SIPregResult(this, kVodoResultNotSent);
  }
}

// The Expires header carries the full expiry while the dialog's own expiry is set to the renewal
// basis, for example 3600 and 1200. A negative result means that nothing was sent.
int SM_DialogREGISTER::Reregister() {
  LoadExpiry();
  ksip_hdrset_replace(m_requestHeaders, KSIP_HDR_EXPIRES, CKSString::Sprintf("%d", m_expiry));
  SetOwnExpiry(static_cast<uint32_t>(m_renewal_basis));
  SetState(kEstablished);
  TKSIPTransactionDescriptor info;
  return Renew(&info);
}

// The credentials are written into m_requestHeaders, so the renewed request carries them. The flag
// is set only once an answer could be made; a response without a usable challenge does not use up
// the one try. A negative result from Renew is passed on, and callers treat it like a failed
// answer.
int SM_DialogREGISTER::AnswerChallengeAndRetry(TKSIPTransactionDescriptor& descriptor) {
  if (m_challenge_answered) return -1;
  if (sip_answer_into(m_account, "REGISTER", m_request_uri_text.GetString(), sm_response_of(&descriptor, m_lastResponse.Get()),
                      m_requestHeaders) < 0)
    return -1;
  m_challenge_answered = 1;
  SetState(kEstablished);
  TKSIPTransactionDescriptor info;
  return Renew(&info);
}

void SM_DialogREGISTER::OnDialogEnded() {
  if (m_ended != 1) return;
  // Moving on to 2 before DESTROY makes a repeated call harmless.
  m_ended = 2;
  DESTROY();
}

void SM_DialogREGISTER::DestroySoon() {
  if (!m_destroy_timer) m_destroy_timer = conn_set_timer(0, &SM_DialogREGISTER::DestroyNow, this);
}

void SM_DialogREGISTER::DestroyNow(void* data) {
  auto* self = static_cast<SM_DialogREGISTER*>(data);
  // The timer has fired, so its handle is cleared first; otherwise the destructor would delete it
  // again.
  self->m_destroy_timer = 0;
  self->DESTROY();
}
