/*
 * Sets timer B anew after the base class has started its timers, provided that this succeeded.
 */
#include "SIPCTInviteSM.h"

#include "core/KSeptBase.h"

int SIPCTInviteSM::StartTimersAndSend() {
  int r = CKSIPCTInvite::StartTimersAndSend();
  const int timeout = ks_sip_invite_timeout_ms.load();
  if (r == 0 && timeout > 0) SetTimerB(timeout);
  return r;
}
