/*
 * Runs a subscription in both directions: it sends SUBSCRIBE and answers the NOTIFYs that follow,
 * and it hands a received SUBSCRIBE to the account. The base class calls OnTransitionDone for each
 * step; some actions are completed here and the rest go to the base class, while OnSubscribeEvent
 * reports results to the account. A NOTIFY may arrive before the answer to the SUBSCRIBE, and
 * m_notify_first carries that fact from AcceptRequest to the handlers. The dialog goes either
 * through m_ended and OnDialogEnded or through the destroy timer.
 */
#include "SM_DialogSUBSCRIBE.h"

#include <stdlib.h>
#include <string.h>

#include "SIPstackSM.h"
#include "VERIZ_Auth.h"
#include "VodoDN.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/conn/api/conn_connection.h"
#include "signalling/sm_dn_record.h"
#include "signalling/sm_log.h"
#include "sip/dialog/ksip_dialog_util.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPTransaction.h"

namespace {

// State-machine actions this dialog handles itself.
enum {
  // OnTransitionDone compares these with the action numbers the base class passes in, so they must
  // stay equal to those of its state table.
  kActionTermReceivedIdle = 6,
  kAction481Established = 14,
  kAction2xxEstablished = 15,
  kActionFailureEstablished = 17,
  kActionTimeoutEstablished = 18,
  kActionTerminatedByPeer = 24,
  kActionTermSent = 25,
  kActionTermTimeout = 30,
};

}  // namespace

// Nothing is sent at construction, unlike in the REGISTER dialog; Start or Subscribe does that.
SM_DialogSUBSCRIBE::SM_DialogSUBSCRIBE(VodoDN* dn, int)
    : CKSIPDialogSubscribe(sm_factory_of(dn), sm_transactions_of(dn), sm_dialogs_of(dn)), m_dn(dn) {
  m_expiry = 1800;
  SetOwnExpiry(1800);
  Register();
  m_id = static_cast<int32_t>(GetDialogId());
}

SM_DialogSUBSCRIBE::~SM_DialogSUBSCRIBE() {
  // The timer carries a pointer to this object and must not outlive it.
  if (m_destroy_timer) conn_delete_timer(m_destroy_timer);
  m_destroy_timer = 0;
  sm_log("SUBSCRIBEdialog[~],dn=%s\n", m_dn ? m_dn->GetUser().GetString() : "");
  if (m_dn) m_dn->SIPsubsDeleted(this);
}

const char* SM_DialogSUBSCRIBE::EventName(int event) {
  switch (event) {
    case 0: return "Sent:SUBSCRIBE";
    case 1: return "SUB/accepted";
    case 2: return "SUB/REJECT";
    case 3: return "SUB/Timeout";
    case 4: return "SUB/Sent:Renew";
    case 5: return "Got:SUBSCRIBE";
    case 6: return "SUB/expired";
    case 7: return "SUB/refresh";
    case 8: return "SUB/request";
    case 9: return "SUB/terminated";
    default: return "";
  }
}

// An expiry of 0 or less leaves the present one in place. A ";expire=" in the target is read
// later, in Subscribe, and wins over this argument.
void SM_DialogSUBSCRIBE::Start(const char* target, int expiry) {
  if (expiry > 0) {
    m_expiry = expiry;
    SetOwnExpiry(static_cast<uint32_t>(expiry));
  }
  Subscribe(target, nullptr);
}

void SM_DialogSUBSCRIBE::Subscribe(const char* target_text, const char* event_package) {
  SIPstackSM* stack = sm_stack_of(m_dn);
  if (!stack || !m_factory) return;
  const CKSString dn = m_dn->GetUser();
  CKSString target(target_text ? target_text : "");
  const int at = target.Find(";expire=");
  if (at > 0) {
    // The 8 is the length of ";expire=": "100;expire=600" gives an expiry of 600 and the target
    // "100". Everything from the marker on is cut off, so other parameters have to stand before
    // it. A negative number counts as 0 for the dialog's own expiry.
    m_expiry = atoi(target.Mid(at + 8).GetString());
    target = target.Left(at);
    SetOwnExpiry(static_cast<uint32_t>(m_expiry < 0 ? 0 : m_expiry));
  }
  // An empty target subscribes to the account's own DN; otherwise "$DN" inside the target is
  // filled in with it.
  if (target.IsEmpty())
    target = dn;
  else
    target.Replace("$DN", dn.GetString());

  CKSString host, via;
  int port = 0, transport = 1;
  CKSIPWEndPoint from, to;
  CKSIPWURI uri;
  if (stack->dialogParams(m_dn, nullptr, target.GetString(), host, port, transport, via, from, nullptr, to, nullptr,
                          uri, &m_request_uri_text) != 0)
    return;
  CKSString contact_text;
  stack->BuildContact(contact_text, dn.GetString(), transport, nullptr);
  CKSIPWEndPoint contact;
  ksip_dialog_parse(m_factory, contact, contact_text.GetString(), contact_text.GetLength());

  stack->AddUserAgent(m_dn, m_dn->GetListOption("sip-subscribe-headers"), &m_requestHeaders);
  // Start passes no package, so its request has an Event header only if the account's
  // "sip-subscribe-headers" supply one.
  if (event_package && *event_package) {
    m_event_package = event_package;
    m_requestHeaders.AddHeaderByName("Event", event_package, true);
  }
  stack->AddMaxForwards(&m_requestHeaders);

  CKSString content_type, body;
  // Only the first pair of the list is used: its key is the content type and its text the body.
  // '|' stands for a line break, so "a=1|b=2" is sent as two lines, each ended by CR LF.
  if (XKVList* content = m_dn->GetListOption("sip-subscribe-content")) {
    xkvlist_rewind(content);
    if (XKVPair* first = xkvlist_next(content)) {
      content_type = xkvpair_key(first) ? xkvpair_key(first) : "";
      body = xkvpair_string(first) ? xkvpair_string(first) : "";
      body.Replace("|", "\r\n");
      body += "\r\n";
    }
  }
  const char* type = content_type.IsEmpty() ? nullptr : content_type.GetString();
  const int r = InitiateTo(&uri, &from, &to, contact.IsParsed() ? &contact : nullptr, via.GetString(), nullptr,
                           transport, host.GetString(), port, type, body.IsEmpty() ? nullptr : body.GetString(),
                           body.GetLength());
  // The account is told first, while the object still exists. DESTROY has to remain the last step,
  // and Start does nothing after this call for the same reason.
  if (r < 0) {
    sm_log("SIPstack:Subscribe failed(%d)\n", r);
    m_dn->SIPsubsResult(this, kVodoResultNotSent);
    DESTROY();
  }
}

// Adds a condition to the base class's match: the user part of the Request-URI must be this
// account's DN. A request without a user part is compared as an empty name.
bool SM_DialogSUBSCRIBE::Match(CKSIPWMessage* request) {
  if (!request) return false;
  TKSpan user = request->m_uri.GetUser();
  CKSString name = user.ptr && user.len > 0 ? CKSString(user.ptr, static_cast<int>(user.len)) : CKSString();
  const CKSString dn = m_dn ? m_dn->GetUser() : CKSString();
  if (name.Compare(dn.GetString()) != 0) {
    sm_log("SUBSCRIBEdialog[%d] user=%s does not match dn=%s\n", static_cast<int>(m_dialogId), name.GetString(),
           dn.GetString());
    return false;
  }
  return CKSIPDialogSubscribe::Match(request);
}

// A NOTIFY can overtake the answer to our SUBSCRIBE. The dialog is moved to established before the
// base class sees the request, so that it is handled as one within the dialog. The flag notes that
// the answer is still to come.
int SM_DialogSUBSCRIBE::AcceptRequest(CKSIPTransaction* transaction, CKSIPWMessage* request) {
  if (request && request->GetMethodId() == KSIP_METHOD_NOTIFY && GetState() == kRequestSent) {
    SetState(kEstablished);
    m_notify_first = 1;
  }
  return CKSIPDialogSubscribe::AcceptRequest(transaction, request);
}

// The cases handled here return without calling the base class, so whatever a step needs, such as
// recording, answering or arming the refresh, has to be done in its case.
void SM_DialogSUBSCRIBE::OnTransitionDone(int old_state, int event, int new_state, int action,
                                          TKSIPTransactionDescriptor& d) {
  sm_log("SUBSCRIBEdialog[%d] %d-e:%d;t:%d-%d (dn:%s)\n", static_cast<int>(m_dialogId), old_state, event, action,
         new_state, m_dn ? m_dn->GetUser().GetString() : "");
  switch (action) {
    case kActionTermReceivedIdle:
    case kActionTerminatedByPeer:
      sm_record_incoming(m_dn, m_lastRequest.Get());
      if (action == kActionTerminatedByPeer) {
        // Established while the owner hears of the end, so that it may still NOTIFY.
        SetState(kEstablished);
        // The owner is called before the 200 goes out and before the state becomes terminated. A
        // request received in the idle state skips this and is only answered.
        if (m_dn) m_dn->OnSubscriptionEnded(this);
        SetState(kTerminated);
      }
      Answer(d, 200);
      return;
    case kAction481Established:
    case kAction2xxEstablished:
    case kActionFailureEstablished:
      sm_record_incoming(m_dn, sm_response_of(&d, m_lastResponse.Get()));
      if (m_notify_first) {
        // The answer to the first SUBSCRIBE after its NOTIFY: the refresh is armed now,
        // from this answer's grant (the NOTIFY in between hid the request it answers).
        m_notify_first = 0;
        if (CKSIPWMessage* response = sm_response_of(&d, m_lastResponse.Get())) {
          // A response without an Expires header leaves the earlier m_peerExpiry in force for the
          // refresh.
          TKSpan grant = ksip_dialog_header(response, KSIP_HDR_EXPIRES);
          if (grant.ptr) m_peerExpiry = ksip_dialog_number(grant);
        }
        ScheduleRenewal(d);
      } else if (GetOwnExpiry() == 0) {
        // An own expiry of 0 means that this was an unsubscription. After a 2xx the dialog stays
        // for 100 ms, in which a last NOTIFY can still be answered; after another answer it is
        // terminated and goes with the next timer run.
        if (action == kAction2xxEstablished) {
          StartDestroyTimer(100);
        } else {
          StartDestroyTimer(0);
          SetState(kTerminated);
        }
      }
      return;
    case kActionTimeoutEstablished:
    case kActionTermTimeout:
      // Raises the event directly, since the base class is not called for these actions; the
      // handler then marks the dialog as ended and tells the account.
      FireDialogEvent(KSIP_SUB_EVENT_TIMEOUT, &d);
      return;
    case kActionTermSent:
      // Its answer is taken as an answer in the established state.
      SetState(kEstablished);
      FireDialogEvent(KSIP_SUB_EVENT_REFRESH_SENT, &d);
      return;
    default:
      CKSIPDialogSubscribe::OnTransitionDone(old_state, event, new_state, action, d);
  }
}

void SM_DialogSUBSCRIBE::OnSubscribeEvent(int event, TKSIPTransactionDescriptor* d) {
  sm_log("SUBSCRIBEdialog[%d] event %d %s\n", static_cast<int>(m_dialogId), event, EventName(event));
  // Without an account there is nobody to report to, and the cases below use m_dn unchecked.
  if (!m_dn) return;
  switch (event) {
    case KSIP_SUB_EVENT_SENT:
    case KSIP_SUB_EVENT_REFRESH_SENT:
      sm_record_outgoing(m_dn, sm_request_of(d, m_lastRequest.Get()));
      RememberPeer(d ? d->transaction : nullptr);
      break;
    case KSIP_SUB_EVENT_ACCEPTED:
      sm_record_incoming(m_dn, sm_response_of(d, m_lastResponse.Get()));
      m_dn->SIPsubsResult(this, kVodoResultAccepted);
      break;
    case KSIP_SUB_EVENT_REJECTED: {
      CKSIPWMessage* response = sm_response_of(d, m_lastResponse.Get());
      sm_record_incoming(m_dn, response);
      // A retry that went out hides the rejection from the account. Otherwise it gets the negative
      // status, such as -403, or -500 when there is no response.
      if (d && AnswerChallengeAndRetry(*d) >= 0) break;
      m_ended = 1;
      m_dn->SIPsubsResult(this, response ? -response->GetStatusCode() : -500);
      break;
    }
    case KSIP_SUB_EVENT_TIMEOUT:
      // Only marks the dialog, which is still needed for the report and for BlacklistPeer;
      // OnDialogEnded removes it.
      m_ended = 1;
      m_dn->SIPsubsResult(this, kVodoResultTimeout);
      BlacklistPeer(d ? d->transaction : nullptr);
      break;
    case KSIP_SUB_EVENT_RECEIVED: {
      CKSIPWMessage* request = sm_request_of(d, m_lastRequest.Get());
      sm_record_incoming(m_dn, request);
      m_dn->OnIncomingSubscribe(this, request, d);
      break;
    }
    case KSIP_SUB_EVENT_EXPIRED:
      sm_record_incoming(m_dn, m_lastResponse.Get());
      break;
    case KSIP_SUB_EVENT_REFRESH:
    case KSIP_SUB_EVENT_REQUEST: {
      CKSIPWMessage* request = sm_request_of(d, m_lastRequest.Get());
      sm_record_incoming(m_dn, request);
      // The answer to the SUBSCRIBE will now arrive in the established state, where no accepted
      // event is raised for it, so the acceptance is reported here.
      if (m_notify_first) m_dn->SIPsubsResult(this, kVodoResultAccepted);
      // While closing, the owner is no longer asked and the NOTIFY is simply confirmed.
      const int code = m_closing ? 200 : m_dn->OnNOTIFY(this, request);
      if (d) Answer(*d, code);
      TKSpan state = ksip_dialog_header(request, KSIP_HDR_SUBSCRIPTION_STATE);
      // A search within the value, because parameters may follow, as in
      // "terminated;reason=timeout". The NOTIFY has been answered by now, and the timer lets this
      // handler finish before the object goes.
      if (state.ptr && ksip_dialog_text(state).Find("terminated") >= 0) {
        StartDestroyTimer(0);
        SetState(kTerminated);
      }
      break;
    }
    default:
      break;
  }
}

void SM_DialogSUBSCRIBE::Answer(TKSIPTransactionDescriptor& d, int status) {
  SendResponse(d, status, nullptr, nullptr, 0, nullptr, 0);
  RecordResponse(d);
}

// The response is read back from the transaction, so this must run after SendResponse. If there is
// none, the account is still notified, with a null message.
void SM_DialogSUBSCRIBE::RecordResponse(TKSIPTransactionDescriptor& d) {
  if (!m_dn) return;
  CKSIPWMessage* response = d.transaction ? d.transaction->GetLastResponse() : nullptr;
  if (!response) {
    m_dn->OnOutgoingMessage(777, nullptr, 0);
    return;
  }
  sm_record_outgoing(m_dn, response, response->GetStatusCode());
}

// Works like its counterpart in the REGISTER dialog, with the credentials going into
// m_requestHeaders for the renewed request. An accepted SUBSCRIBE does not clear the flag,
// however, so a later challenge is reported as a rejection.
int SM_DialogSUBSCRIBE::AnswerChallengeAndRetry(TKSIPTransactionDescriptor& d) {
  if (m_challenge_answered) return -1;
  if (sip_answer_into(m_dn, "SUBSCRIBE", m_request_uri_text.GetString(), sm_response_of(&d, m_lastResponse.Get()),
                      m_requestHeaders) < 0)
    return -1;
  m_challenge_answered = 1;
  SetState(kEstablished);
  TKSIPTransactionDescriptor info;
  return Renew(&info);
}

void SM_DialogSUBSCRIBE::StartDestroyTimer(int ms) {
  // The first timer wins: a call with 0 while the 100 ms one is pending does not shorten the wait.
  if (!m_destroy_timer) m_destroy_timer = conn_set_timer(ms, &SM_DialogSUBSCRIBE::DestroyTimerFired, this);
}

void SM_DialogSUBSCRIBE::DestroyTimerFired(void* data) {
  auto* self = static_cast<SM_DialogSUBSCRIBE*>(data);
  // Cleared before DESTROY, so that the destructor does not delete a timer that has already fired.
  self->m_destroy_timer = 0;
  self->DESTROY();
}

void SM_DialogSUBSCRIBE::OnDialogEnded() {
  // Acts only on 1: a dialog not marked as ended stays, and the value 2 shows that its removal has
  // already begun.
  if (m_ended != 1) return;
  m_ended = 2;
  DESTROY();
}
