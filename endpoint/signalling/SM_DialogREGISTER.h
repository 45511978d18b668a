// The registration of one SIP account (a DN) with its registrar: the REGISTER flavour of
// the dialog layer with the account's options (expiry, refresh period, Contact template,
// extra headers, To of refreshes, Contact correction from the Via), one answered digest
// challenge between two accepted registrations, and every outcome reported to the
// account (SIPregResult: 1 registered, 0 unregistering, -1 timeout, -380 local address
// changed, -500 no addressing, -502 not sent, -status rejected). A failed, timed-out or
// ended registration removes itself; the destructor tells the account (SIPregDeleted).
// The account unregisters through Unregister and closes through DESTROY. Main-loop
// thread only.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "signalling/SM_DialogTRNout.h"
#include "sip/dialog/CKSIPDialogRegister.h"

class SIPstackSM;
class VodoDN;

class SM_DialogREGISTER : public CKSIPDialogRegister, public SM_DialogTRNout {
 public:
  // Builds the dialog and sends the first REGISTER; failures go to the account.
  SM_DialogREGISTER(VodoDN* account, const char* dn_text);
  ~SM_DialogREGISTER() override;

  // Not terminating and not terminated.
  bool IsActive() const;
  // The name of a registration event; "" for other numbers.
  static const char* StateName(int event);

  int ScheduleRenewal(TKSIPTransactionDescriptor& descriptor) override;
  void OnTransitionDone(int old_state, int event, int new_state, int action,
                        TKSIPTransactionDescriptor& descriptor) override;
  void OnRegisterEvent(int event, TKSIPTransactionDescriptor* descriptor) override;
  // The end of a handled event with the dialog marked ended: it goes.
  void OnDialogEnded() override;

  const CKSString& DNText() const { return m_dn_text; }
  const CKSString& RequestURIText() const { return m_request_uri_text; }
  int ExpirySetting() const { return m_expiry; }
  int RenewalBasis() const { return m_renewal_basis; }

 protected:
  // expiry = "sip-reg-expires" (1800 when negative); renewal basis = twice
  // "sip-reg-renew" when that is 1 or more, else the expiry.
  void LoadExpiry();
  // The Contact for the stack's current address.
  CKSString BuildRegContact(int transport_type);
  // Compares the Contact for the learned address with the dialog's; registers again
  // with the new one when they differ.
  void CheckContact(int transport_type);
  int Reregister();
  // Answers a 401/407 to the last REGISTER once and sends it again: 0 when sent, -1
  // when there is nothing to answer or the answer cannot be made.
  int AnswerChallengeAndRetry(TKSIPTransactionDescriptor& descriptor);
  // A failure outside a transaction's event: the dialog goes from a zero-delay timer.
  void DestroySoon();

 private:
  static void DestroyNow(void* data);

  VodoDN* m_account;
  SIPstackSM* m_stack;
  int32_t m_renewal_basis = 1800;
  int32_t m_expiry = 1800;
  uint8_t m_challenge_answered = 0;
  CKSString m_dn_text;
  CKSString m_request_uri_text;
  uint32_t m_destroy_timer = 0;
};
