// The client INVITE transaction of the endpoint: timer B follows the configured SIP
// transaction timeout (when one is configured).
#pragma once

#include "sip/stack/transaction/CKSIPCTInvite.h"

class SIPCTInviteSM : public CKSIPCTInvite {
 public:
  int StartTimersAndSend() override;
};
