// The SIP account's registration and subscription dialogs.
#include "KSeptAcctSIP.h"

#include "core/KsLogger.h"
#include "signalling/KSeptMailbox.h"

CKSIPDialog* KSeptAcctSIP::NewRegistration() {
  ks_log(KS_LOG_ERROR, "KSeptAccount(%d): no REGISTER dialog\n", m_id);
  SIPregResult(nullptr, -500);
  return nullptr;
}

bool KSeptAcctSIP::RegistrationActive(CKSIPDialog*) { return false; }
void KSeptAcctSIP::EndRegistration(CKSIPDialog*) {}
void KSeptAcctSIP::DestroyRegistration(CKSIPDialog*) {}
CKSIPDialog* KSeptAcctSIP::NewSubscription(KSeptMailbox*, int) { return nullptr; }
void KSeptAcctSIP::SendSubscribe(CKSIPDialog*, const char*, int) {}
void KSeptAcctSIP::EndSubscription(CKSIPDialog*) {}

void* KSeptAcctSIP::GetPublishTRN(int) { return nullptr; }
