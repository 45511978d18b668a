/*
 * Runs any other request than INVITE through the same kind of table, with no ACK and no wait after
 * the final response. SendRequest, HandleMessage and OnTimer turn calls into events; the actions
 * send, tell the TU and fire the next event. A final response therefore passes Completed,
 * Terminated and Destroyed within one HandleMessage call, so the TU must take what it needs during
 * its callback.
 */
#include "CKSIPCTNonInvite.h"

#include "util/ksip_stats.h"
#include "util/ksip_trace.h"

namespace {

const int kTimerE = 1;
const int kTimerF = 2;
const int kTimerK = 3;
const int kStatsTimerE = 3;
const int kStatsTimerF = 4;
const int kStatsTimerK = 5;

}  // namespace

// Marks an event that a state does not take; other cells hold the next state and the action number
// for RunAction.
#define NO {-1, -1}
// Rows: Initial, Trying, Proceeding, Completed, Terminated, Destroyed. Columns: send,
// Timer E, 1xx, final, Timer F, completed, transport error, terminate.
const TKFSMCell CKSIPCTNonInvite::kTable[CKSIPCTNonInvite::kStates][CKSIPCTNonInvite::kEvents] = {
    {{1, 0}, NO, NO, NO, NO, NO, NO, NO},
    {NO, {1, 1}, {2, 2}, {3, 3}, {4, 4}, NO, {4, 5}, NO},
    {NO, {2, 1}, {2, 2}, {3, 3}, {4, 4}, NO, {4, 5}, NO},
    {NO, NO, NO, NO, NO, {4, 6}, NO, NO},
    {NO, NO, NO, NO, NO, NO, NO, {5, 7}},
    {NO, NO, NO, NO, NO, NO, NO, NO},
};
#undef NO

CKSIPCTNonInvite::CKSIPCTNonInvite() {
  m_kind = KSIP_TRN_CLIENT_NON_INVITE;
  Init(kStates, kEvents);
  SetState(0);
}

CKSIPCTNonInvite::~CKSIPCTNonInvite() {}

int CKSIPCTNonInvite::RunAction(int action, int) {
  switch (action) {
    case 0: return StartTimersAndSend();
    case 1: return Retransmit();
    case 2: return NotifyProvisional();
    case 3: return NotifyFinal();
    case 4: return NotifyTimeout();
    case 5: return NotifyTransportError();
    case 6: return Complete();
    case 7: return Finish();
    default: return -1;
  }
}

int CKSIPCTNonInvite::StartTimersAndSend() {
  m_timerF = SetTimer(32000, kTimerF);
  // Only unreliable transports need repeats, but Timer F above limits the wait on both kinds.
  if (!m_reliable) {
    m_timerE = 500;
    SetTimer(m_timerE, kTimerE);
  }
  return Transmit();
}

int CKSIPCTNonInvite::Retransmit() { return Transmit(); }

int CKSIPCTNonInvite::NotifyProvisional() {
  ksip_trace4("ksip:TRN[%d]: << %d <<\n", m_id, m_status);
  return NotifyTU(CKSIPTransactionUser::Response);
}

int CKSIPCTNonInvite::NotifyFinal() {
  ksip_trace4("ksip:TRN[%d]: << %d <<\n", m_id, m_status);
  NotifyTU(CKSIPTransactionUser::Response);
  // Event 5 leads to Complete, which fires event 7 and so reaches Terminate; the TU has to be told
  // before that.
  return Fire(5);
}

int CKSIPCTNonInvite::NotifyTimeout() {
  NotifyTU(CKSIPTransactionUser::TIMEOUT);
  return Fire(7);
}

int CKSIPCTNonInvite::NotifyTransportError() {
  NotifyTU(CKSIPTransactionUser::TransportERR);
  return Fire(7);
}

int CKSIPCTNonInvite::Complete() { return Fire(7); }

int CKSIPCTNonInvite::Finish() { return Terminate(); }

void CKSIPCTNonInvite::SetTimerF(int ms) {
  if (ms <= 0) {
    ksip_trace4("ksip:TRN[%d]:SetTimerF:Wrong timeout value %d - IGNORED\n", m_id, ms);
    return;
  }
  // Killed first so that the earlier deadline cannot fire. Unlike the INVITE's Timer B, this one
  // also ends the transaction in Proceeding.
  if (m_timerF != 0) KillTimer(m_timerF);
  m_timerF = SetTimer(ms, kTimerF);
}

int CKSIPCTNonInvite::SendRequest(CKSIPWMessage* request, int type, const char* host, int port) {
  if (!request || !host || port <= 0) return -1;
  int rc = CKSIPClientTransaction::SendRequest(request, type, host, port);
  if (rc != 0) return rc;
  // The result is dropped: 0 tells the caller that the base class took the request, not that the
  // first send succeeded.
  Fire(0);
  return 0;
}

int CKSIPCTNonInvite::HandleMessage(const CKXPtrCOM<CKSIPWMessage>& response, CKSIPTransport* transport) {
  if (response.IsEmpty()) return -1;
  SetMessageTransport(transport);
  m_status = response->GetStatusCode();
  m_lastResponse = response;
  // Everything from 200 up counts as final, with no upper limit. The fields above are set first
  // because the actions and the TU read them.
  if (m_status < 200) {
    m_lastProvisional = response;
    return Fire(2);
  }
  return Fire(3);
}

void CKSIPCTNonInvite::OnTimer(int timer_id, int argument) {
  CKSIPTransaction::OnTimer(timer_id, argument);
  switch (argument) {
    case kTimerE:
      ksip_trace4("ksip:TRN[%d]: Timer E at state %d\n", m_id, GetState());
      ksip_stats_timer(kStatsTimerE);
      if (GetState() == 1) {
        Fire(1);
        // Doubles up to 4000, so unanswered sends fall at 0, 500, 1500, 3500, 7500, 11500 ms and
        // every 4 s after that until Timer F.
        if (m_timerE < 4000) {
          m_timerE *= 2;
          if (m_timerE > 4000) m_timerE = 4000;
        }
        SetTimer(m_timerE, kTimerE);
      } else if (GetState() == 2) {
        Fire(1);
        // After a provisional response the pace is a flat 4 s, whatever interval had been reached.
        // In later states no timer is set, which ends the chain.
        SetTimer(4000, kTimerE);
      }
      break;
    case kTimerF:
      ksip_trace4("ksip:TRN[%d]: Timer F at state %d\n", m_id, GetState());
      ksip_stats_timer(kStatsTimerF);
      m_timerF = 0;
      Fire(4);
      break;
    case kTimerK:
      ksip_trace4("ksip:TRN[%d]: Timer K at state %d\n", m_id, GetState());
      ksip_stats_timer(kStatsTimerK);
      Fire(5);
      break;
    default:
      break;
  }
}
