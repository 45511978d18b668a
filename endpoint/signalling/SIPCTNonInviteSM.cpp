/*
 * Sends non-INVITE requests and moves one to a new transport when it stays unanswered too long.
 * SendRequest keeps the target host, StartTimersAndSend notes the time, and Retransmit measures
 * against that time and swaps the transport before it resends.
 */
#include "SIPCTNonInviteSM.h"

#include "core/KSeptBase.h"
#include "core/ks_time.h"
#include "signalling/SmDNS.h"
#include "signalling/sm_log.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transport/CKSIPTransport.h"

namespace {
int64_t now_ms() { return ks_time_ms64(); }
}  // namespace

int SIPCTNonInviteSM::SendRequest(CKSIPWMessage* request, int type, const char* host, int port) {
  m_target_host = host ? host : "";
  return CKSIPCTNonInvite::SendRequest(request, type, host, port);
}

int SIPCTNonInviteSM::StartTimersAndSend() {
  int r = CKSIPCTNonInvite::StartTimersAndSend();
  const int timer_f = ks_sip_timer_f_ms.load();
  if (r == 0 && timer_f >= 1) {
    m_last_send_ms = now_ms();
    if (m_method != KSIP_METHOD_BYE && m_method != KSIP_METHOD_CANCEL) SetTimerF(timer_f);
  }
  return r;
}

int SIPCTNonInviteSM::Retransmit() {
  const int timer_f = ks_sip_timer_f_ms.load();
  const int64_t age = now_ms() - m_last_send_ms;
  if (timer_f > 0 && age > timer_f && m_transport) {
    sm_log("SIPnon-inviteTRN:timeout(age=%d,timerF=%dms)\n", static_cast<int>(age), timer_f);
    // Type and port are read before ReleaseTransport, because the new transport is acquired with
    // the same values.
    const int type = m_transport->GetType();
    const int port = m_transport->GetPeerPort();
    SmDNS::Blacklist(m_transport->GetPeerHost(), port);
    ReleaseTransport();
    AcquireTransport(type, m_target_host.GetString(), port);
    // Restarts the measure, so the new transport gets a full period: with 4000 ms, a swap at 4100
    // ms allows the next one only after 8100 ms.
    m_last_send_ms = now_ms();
  }
  return CKSIPCTNonInvite::Retransmit();
}
