/*
 * Answers an incoming INVITE and what follows it, driven by dialog events. The INVITE event keeps
 * a copy of the transaction descriptor, asks the stack for a call and sends the status that comes
 * back; later answers reuse that copy through Respond. A final status ends the pending INVITE, so
 * a further Respond sends nothing and returns -1. The object holds a reference on itself from
 * construction and gives it back in a timer callback after the destroyed event.
 */
#include "SmCallDialog.h"

#include "SIPstackSM.h"
#include "common2/src/conn/api/conn_connection.h"
#include "signalling/sm_log.h"
#include "sip/stack/message/CKHdrSet.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPTransaction.h"
#include "sip/stack/transport/CKSIPTransport.h"

std::atomic<int> SmCallDialog::s_live{0};

namespace {

// Dialog events of the called side (the base's state names are taken: kEv).
enum {
  kEvIncomingCall = 12,
  kEvCancelWhileCalled = 16,
  kEvByeInCall = 43,
  kEvDestroyed = 58,
  kEvByeWhileCalled = 71,
};

bool is_status(int status) { return status >= 100 && status <= 699; }

}  // namespace

SmCallDialog::SmCallDialog(SIPstackSM* stack, int transport_type)
    : CKSIPDialogInvite(stack->MessageFactory(), stack->GetTransactionManager(), stack->DialogManager()),
      m_stack(stack),
      m_transport_type(transport_type) {
  // This reference is the one LetGo releases, so the object survives until the zero-delay timer
  // has run.
  AddRef();
  ++s_live;
}

SmCallDialog::~SmCallDialog() { --s_live; }

void SmCallDialog::OnInviteEvent(int code, TKSIPTransactionDescriptor* d) {
  switch (code) {
    case kEvIncomingCall: {
      if (!d) return;
      m_invite = *d;
      m_invite_pending = true;
      CKSIPWMessage* request = d->transaction ? d->transaction->GetRequest() : GetInitialRequest();
      // By now the transaction has the transport the INVITE came over.
      if (CKSIPTransport* transport = d->transaction ? d->transaction->GetTransport() : nullptr)
        if (transport->GetType() >= 1 && transport->GetType() <= 3) m_transport_type = transport->GetType();
      int rue = 0;
      int status = 0;
      m_call = request ? m_stack->on_incoming_dialog(this, request, &rue, &status) : nullptr;
      // A leg that gives no usable answer must not leave the caller waiting.
      if (!is_status(status)) {
        sm_log("SmCallDialog[%d]: no answer from the account (%d), 500\n", static_cast<int>(GetDialogId()), status);
        status = 500;
      }
      m_status = status;
      Respond(status);
      break;
    }
    case kEvCancelWhileCalled:
      // The 200 answers the CANCEL through its own descriptor; the 487 then goes to the kept
      // INVITE, unless that already had a final answer.
      if (d) SendResponse(*d, 200, nullptr, nullptr, 0, nullptr, 0);
      Respond(487);
      break;
    case kEvByeInCall:
    case kEvByeWhileCalled:
      if (d) SendResponse(*d, 200, nullptr, nullptr, 0, nullptr, 0);
      break;
    case kEvDestroyed:
      // A second destroyed event must not set another timer, because LetGo would then release the
      // same reference twice.
      if (!m_letting_go) {
        m_letting_go = true;
        conn_set_timer(0, &SmCallDialog::LetGo, this);
      }
      break;
    default:
      break;
  }
}

void SmCallDialog::OnBuildResponse(TKSIPTransactionDescriptor& d, int status, const char* content_type,
                                   const char* body, int length, CKHdrSet& headers, int flags) {
  CKSIPDialogInvite::OnBuildResponse(d, status, content_type, body, length, headers, flags);
  // Responses 101 to 199 qualify; 100 opens no dialog, and without a local contact there is
  // nothing to add.
  if (d.method != KSIP_METHOD_INVITE || status <= 100 || status >= 200 || GetLocalContactText().IsEmpty()) return;
  CKXPtr<CKHdrInfo> contact;
  if (headers.Find(contact, KSIP_HDR_CONTACT) != 0) headers.AddHeader(KSIP_HDR_CONTACT, GetLocalContactText(), true);
}

int SmCallDialog::Respond(int status) {
  if (!m_invite_pending || !is_status(status)) return -1;
  // Cleared before sending: after 180 the INVITE stays pending, after 200 a late 487 is turned
  // away.
  if (status >= 200) m_invite_pending = false;
  TKSIPTransactionDescriptor d = m_invite;
  return SendResponse(d, status, nullptr, nullptr, 0, nullptr, 0);
}

void SmCallDialog::LetGo(void* data) {
  auto* self = static_cast<SmCallDialog*>(data);
  // DESTROY comes first because Release may delete the object.
  self->DESTROY();
  self->Release();
}
