// The client non-INVITE transaction of the endpoint: timer F follows the configured SIP
// transaction timeout (BYE and CANCEL keep 32 s); while a request is retransmitted past
// that timeout, the address is blacklisted and the transport given up and acquired again
// for the target, so that the next retransmission goes to another address of it.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "sip/stack/transaction/CKSIPCTNonInvite.h"

class SIPCTNonInviteSM : public CKSIPCTNonInvite {
 public:
  int SendRequest(CKSIPWMessage* request, int type, const char* host, int port) override;
  int StartTimersAndSend() override;
  int Retransmit() override;
  const CKSString& TargetHost() const { return m_target_host; }

 private:
  CKSString m_target_host;
  int64_t m_last_send_ms = 0;
};
