// The SIP account's registration and subscription dialogs, and its PUBLISH object.
#include "KSeptAcctSIP.h"

#include "core/KsLogger.h"
#include "signalling/KSeptMailbox.h"
#include "signalling/KSeptPublishTRN.h"
#include "signalling/SM_DialogREGISTER.h"
#include "signalling/SM_DialogSUBSCRIBE.h"

CKSIPDialog* KSeptAcctSIP::NewRegistration() {
  // A dialog that fails at once reports through SIPregResult and removes itself.
  return new SM_DialogREGISTER(this, m_user.GetString());
}

// Null or a dialog of another type counts as inactive, which sends Unregister straight to the exit
// timer.
bool KSeptAcctSIP::RegistrationActive(CKSIPDialog* d) {
  auto* r = dynamic_cast<SM_DialogREGISTER*>(d);
  return r && r->IsActive();
}

void KSeptAcctSIP::EndRegistration(CKSIPDialog* d) {
  if (auto* r = dynamic_cast<SM_DialogREGISTER*>(d)) r->Unregister();
}

void KSeptAcctSIP::DestroyRegistration(CKSIPDialog* d) {
  if (auto* r = dynamic_cast<SM_DialogREGISTER*>(d)) r->DESTROY();
}

CKSIPDialog* KSeptAcctSIP::NewSubscription(KSeptMailbox* mailbox, int) {
  // Without a stack the mailbox gets null and sends nothing.
  return m_stack ? new SM_DialogSUBSCRIBE(mailbox, 0) : nullptr;
}

void KSeptAcctSIP::SendSubscribe(CKSIPDialog* d, const char* target, int expiry) {
  if (auto* s = dynamic_cast<SM_DialogSUBSCRIBE*>(d)) s->Start(target, expiry);
}

void KSeptAcctSIP::EndSubscription(CKSIPDialog* d) {
  auto* s = dynamic_cast<SM_DialogSUBSCRIBE*>(d);
  if (!s) return;
  // Marked first, so anything Terminate sets off already finds the dialog closing.
  s->SetClosing();
  s->Terminate();
}

SM_SimpleTRN* KSeptAcctSIP::GetPublishTRN(int kind) {
  if (kind != 15) return nullptr;
  // Made on first demand and then shared by later requests until PublishDone clears it. Kinds
  // other than 15 get null.
  if (!m_publish) m_publish = new KSeptPublishTRN(this);
  return m_publish;
}

void KSeptAcctSIP::PublishDone(SM_SimpleTRN* transaction) {
  // Only the current transaction clears the pointer, so a late report of an older one does no
  // harm. Nothing is deleted here; the next GetPublishTRN makes a new object.
  if (transaction && transaction == m_publish) m_publish = nullptr;
}

void KSeptAcctSIP::OnTransactionResult(SM_SimpleTRN* transaction, int result) {
  ks_log(KS_LOG_INFO, "KSeptAccount(%d):%s result %d\n", m_id, transaction ? transaction->MethodName() : "request",
         result);
}
