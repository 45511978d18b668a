/*
 * Connects the SIP stack to one account's calls. An incoming INVITE is wrapped and given to the
 * account's NewCall, and the status and leg that come back are passed to the caller, together with
 * a Contact built for the transport in use. Transaction events are only logged.
 */
#include "KSeptSIPstack.h"

#include "core/KsLogger.h"
#include "signalling/SM_PhoneDialog.h"
#include "signalling/SmSIPmessage.h"
#include "sip/dialog/CKSIPDialog.h"
#include "sip/stack/transaction/CKSIPTransaction.h"
#include "sip/stack/transport/CKSIPTransport.h"

namespace {

// The answer when the account makes no leg: the call cannot be taken here now.
constexpr int kNoLegStatus = 480;

}  // namespace

// An account without a secure contact, or no account, gives an empty template rather than a null
// one.
KSeptSIPstack::KSeptSIPstack(VodoAccount* account, int sip_port, int tls_port, int srtp_mode, int family_mode)
    : SIPstackSM(sip_port, tls_port, srtp_mode, family_mode), m_account(account) {
  const char* secure = account ? account->SecureContact() : nullptr;
  SetContactTemplate(secure ? secure : "");
}

KSeptSIPstack::~KSeptSIPstack() = default;

const char* KSeptSIPstack::EventName(int event) {
  static const char* const kNames[] = {"REQUEST", "Response", "timer", "TransportERR",
                                       "TIMEOUT", "ACK",      "DESTROY", "COMPLETE"};
  return event >= 0 && event < 8 ? kNames[event] : "";
}

int KSeptSIPstack::OnTransactionEvent(int event, CKSIPTransaction* transaction) {
  ks_log(KS_LOG_INFO, "KSeptTRN[%d] event %d %s\n", transaction ? transaction->GetId() : 0, event, EventName(event));
  return 0;
}

int KSeptSIPstack::OnINVITE(CKSIPDialog* dialog, CKSIPWMessage* request, const CKSString& user, const CKSString&,
                            int* rue, KSeptSIPconn** call) {
  ks_log(KS_LOG_INFO, "SIPstack:INVITE(%s@%s)\n", user.GetString(),
         dialog ? dialog->GetRemoteAddress().GetString() : "");
  // Both outputs are set before the first return, so a caller can read them after a refusal too.
  if (rue) *rue = 0;
  if (call) *call = nullptr;
  if (!m_account || !dialog || !request) return kNoLegStatus;
  VodoCallParams params;
  params.dialog = dialog;
  // The wrapper exists only while NewCall runs and is deleted right after it, so a leg must not
  // keep the pointer.
  params.message = new SmSIPmessage("<<", request, true);
  KSeptSIPconn* leg = m_account->NewCall(kVodoCallIncoming, 0, &params);
  delete params.message;
  m_account->AddViaRport(dialog);
  // The INVITE came over its transaction's transport; the Contact follows it.
  int type = dialog->GetTransportType() > 0 ? dialog->GetTransportType() : 1;
  // A phone dialog knows the transport of its INVITE, which overrides the dialog's general type; a
  // type of 0 or less has already become 1.
  if (auto* call_dialog = dynamic_cast<SM_PhoneDialog*>(dialog)) type = call_dialog->InviteTransportType();
  CKSString contact;
  dialog->SetLocalContactText(BuildContact(contact, m_account->GetUser().GetString(), type, nullptr));
  if (rue) *rue = params.rue;
  if (call) *call = leg;
  if (!leg) return kNoLegStatus;
  return params.status;
}
