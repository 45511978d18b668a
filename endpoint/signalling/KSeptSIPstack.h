// The SIP stack of one account: takes its Contact form from the account (the secure
// "vodo" form, else the built-in one) and hands every new incoming INVITE to the
// account's call factory, which makes the call leg and chooses the answer. Created and
// started by the account's setup, stopped by the account's destruction (it then lives
// 36 s more). Main-loop thread only.
#pragma once

#include "signalling/SIPstackSM.h"
#include "signalling/VodoDN.h"
#include "sip/stack/transaction/CKSIPTransactionUser.h"

class KSeptSIPstack : public SIPstackSM, public CKSIPTransactionUser {
 public:
  KSeptSIPstack(VodoAccount* account, int sip_port, int tls_port, int srtp_mode, int family_mode);
  ~KSeptSIPstack() override;

  // The status code the account's new leg chose for the INVITE; 480 without a leg.
  int OnINVITE(CKSIPDialog* dialog, CKSIPWMessage* request, const CKSString& user, const CKSString& params, int* rue,
               KSeptSIPconn** call) override;
  // Only logged.
  int OnTransactionEvent(int event, CKSIPTransaction* transaction) override;
  VodoAccount* Account() const { return m_account; }

  // "REQUEST", "Response" ... of an event number; "" outside 0 to 7.
  static const char* EventName(int event);

 private:
  VodoAccount* m_account;
};
