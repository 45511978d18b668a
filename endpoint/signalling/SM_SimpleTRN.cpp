/*
 * Sends single SIP requests outside any dialog for a VodoDN and reports their outcome to it.
 * sm_send_simple_request works out the addressing, gets the object for the method from the VodoDN,
 * builds the message and starts a client transaction, whose events come back to OnEvent. A first
 * 401 or 407 makes OnEvent compute credentials and call the same function again with the target
 * and parameters stored in the object. The object counts its transactions in m_live and deletes
 * itself when the last one is destroyed.
 */
#include "SM_SimpleTRN.h"

#include "SIPstackSM.h"
#include "VERIZ_Auth.h"
#include "VodoDN.h"
#include "common2/src/base/xkvlist.h"
#include "signalling/sm_dn_record.h"
#include "signalling/sm_log.h"
#include "sip/stack/message/CKHdrSet.h"
#include "sip/stack/message/CKSIPWEndPoint.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "sip/stack/message/CKSIPWURI.h"
#include "sip/stack/message/CKSIPWVia.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPClientTransaction.h"
#include "sip/stack/transaction/CKSIPTransaction.h"
#include "sip/stack/transaction/CKSIPTransactionManager.h"

SM_SimpleTRN::SM_SimpleTRN(int method, VodoDN* dn)
    : m_method(method), m_method_name(ksip_method_name(method)), m_dn(dn) {}

SM_SimpleTRN::~SM_SimpleTRN() {
  // The VodoDN is told while the object's parameters still exist; it is not owned here, the
  // parameter list is.
  if (m_dn) m_dn->PublishDone(this);
  if (m_params) xkvlist_free(m_params);
  m_params = nullptr;
}

const char* SM_SimpleTRN::EventName(int event) {
  switch (event) {
    case REQUEST: return "REQUEST";
    case Response: return "Response";
    case timer: return "timer";
    case TransportERR: return "TransportERR";
    case TIMEOUT: return "TIMEOUT";
    case ACK: return "ACK";
    case DESTROY: return "DESTROY";
    case COMPLETE: return "COMPLETE";
    default: return "";
  }
}

void SM_SimpleTRN::AddCredentials(CKHdrSet* headers) const {
  if (headers) sip_put_credentials(*headers, m_credentials);
}

// Takes the events of client and server transactions alike and returns 0 in all cases; outcomes
// travel through OnTransactionResult.
int SM_SimpleTRN::OnEvent(int event, CKSIPTransaction* transaction) {
  const CKSString dn = m_dn ? m_dn->GetUser() : CKSString();
  const CKSString where = m_dn ? CKSString::Sprintf(" (dn:%s)", dn.GetString()) : CKSString();
  sm_log("SipTRN:%s[%ld] event %d %s%s\n", m_method_name, transaction ? static_cast<long>(transaction->GetId()) : 0L,
         event, EventName(event), where.GetString());
  switch (event) {
    case REQUEST:
      // An incoming request's transaction is counted here, an outgoing one in
      // sm_send_simple_request; DESTROY takes either off again.
      ++m_live;
      sm_record_incoming(m_dn, transaction ? transaction->GetRequest() : nullptr);
      OnRequest(transaction);
      break;
    case Response: {
      CKSIPWMessage* response = transaction ? transaction->GetLastResponse() : nullptr;
      if (!response) break;
      sm_record_incoming(m_dn, response);
      const int status = response->GetStatusCode();
      // Provisional answers are no outcome; every 2xx is a success.
      if (status < 200) break;
      if (status <= 299) {
        if (m_dn) m_dn->OnTransactionResult(this, kVodoResultAccepted);
        break;
      }
      // Only the first challenge is answered. A second 401, after credentials were sent, falls
      // through and is reported as -401.
      if ((status == 401 || status == 407) && !m_challenge_answered && m_dn) {
        CKSString answer;
        VERIZ_Auth auth(m_dn);
        if (auth.AnswerChallenge(m_method_name, m_request_uri_text.GetString(), response, answer) == 0 &&
            !answer.IsEmpty()) {
          m_credentials = answer;
          // Must be set before the resend, which reads it to decide whether to add the credentials
          // and leave the stored target and parameters alone.
          m_challenge_answered = 1;
          // Alive meanwhile: this transaction still counts.
          if (sm_send_simple_request(m_method, m_dn, m_target.GetString(), m_params) == kSimpleRequestSent) break;
        }
      }
      // Failures are passed as the negated status, so a 404 arrives as -404.
      if (m_dn) m_dn->OnTransactionResult(this, -status);
      break;
    }
    case TIMEOUT:
      if (m_dn) m_dn->OnTransactionResult(this, kVodoResultTimeout);
      break;
    case DESTROY:
      // The object may be gone after this, so nothing past this point touches a member.
      if (--m_live <= 0) delete this;
      break;
    default:
      break;
  }
  return 0;
}

int sm_send_simple_request(int method, VodoDN* dn, const char* target, XKVList* params) {
  // A null VodoDN gives a null stack, and the check below then leaves before dn is used.
  SIPstackSM* stack = dn ? dn->GetStack() : nullptr;
  SM_SimpleTRN* object = nullptr;
  // The parameters are ours from here; kept by the object, or freed before leaving.
  auto drop_params = [&] {
    if (params && (!object || params != object->m_params)) xkvlist_free(params);
  };
  CKSString host, via_text, ruri_text;
  int port = 0, transport = 1;
  CKSIPWEndPoint from, to;
  CKSIPWURI uri;
  if (!stack || stack->dialogParams(dn, nullptr, target, host, port, transport, via_text, from, nullptr, to, nullptr,
                                    uri, &ruri_text) != 0) {
    drop_params();
    return kSimpleRequestNoAddressing;
  }
  object = dn->GetPublishTRN(method);
  if (!object) {
    drop_params();
    return kSimpleRequestNoObject;
  }
  CKHdrSet* headers = stack->AddMaxForwards(nullptr);
  stack->AddUserAgent(dn, nullptr, headers);
  if (object->m_challenge_answered) {
    object->AddCredentials(headers);
  } else {
    object->m_request_uri_text = ruri_text;
    object->m_target = target ? target : "";
    // On a first attempt the object takes over the list and frees the one from an earlier request.
    // The comparison keeps a list it already holds from being freed just before use.
    if (params != object->m_params) {
      if (object->m_params) xkvlist_free(object->m_params);
      object->m_params = params;
    }
  }
  CKSIPWMessageFactory* factory = stack->MessageFactory();
  CKXPtrCOM<CKSIPWMessage> message;
  factory->NewMessage(message);
  CKSString call_id, tag;
  // Call-ID and From tag are generated anew on each call, the resend with credentials included.
  factory->GenerateCallId(call_id);
  factory->GenerateTag(tag);
  CKSIPWEndPoint tagged;
  CKSIPWVia via;
  CKSString content_type, body;
  int result = kSimpleRequestNotMade;
  // The steps run in this order because each feeds the last: MakeRequest needs the tagged From and
  // the Via, and BuildBody receives the header set before it goes into the message. Success
  // differs by call: 0 for AddTag and MakeVia, 0 or more for BuildBody, above 0 for MakeRequest.
  // An empty body is sent without a content type.
  if (!message.IsEmpty() && factory->AddTag(from, tagged, tag.GetString()) == 0 &&
      factory->MakeVia(via, via_text.GetString()) == 0 && object->BuildBody(params, headers, content_type, body) >= 0 &&
      factory->MakeRequest(message.Get(), method, &uri, call_id.GetString(), 1, &tagged, &to, &via,
                           body.IsEmpty() ? nullptr : content_type.GetString(),
                           body.IsEmpty() ? nullptr : body.GetString(), body.GetLength(), headers, nullptr) > 0) {
    result = kSimpleRequestSent;
    CKSIPTransaction* t =
        stack->GetTransactionManager()->CreateClientTransactionChecked(object, message.Get(), 0);
    if (t) {
      // Counted before the send, so that a DESTROY arriving from within it already finds this
      // transaction included.
      ++object->m_live;
      sm_record_outgoing(dn, message.Get(), method);
      static_cast<CKSIPClientTransaction*>(t)->SendRequest(message.Get(), transport, host.GetString(), port);
    }
  }
  delete headers;
  drop_params();
  return result;
}
