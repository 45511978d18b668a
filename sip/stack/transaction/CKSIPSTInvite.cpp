/*
 * Drives an INVITE from its arrival to the end of its transaction through a table-based state
 * machine. HandleMessage, Respond and OnTimer turn requests, the TU's responses and timer expiries
 * into events; the table picks the next state and an action number, and RunAction calls the method
 * for it. The base class stores the latest response, which the actions send and resend, so Respond
 * has to store it before it fires an event. Several actions fire a further event themselves and
 * rely on the new state being set already.
 */
#include "CKSIPSTInvite.h"

#include "CKSIPTransactionManager.h"
#include "transport/CKSIPTransport.h"
#include "message/CKSIPWMessageFactory.h"
#include "message/ksip_method.h"
#include "util/ksip_stats.h"
#include "util/ksip_trace.h"

namespace {

// Timer arguments.
const int kAutoTrying = 1;
const int kTimerG = 2;
const int kTimerH = 3;
const int kTimerI = 4;
const int kReliableProvisional = 5;
const int kTimerC = 6;

// Statistics of the timers.
const int kStatsTimerG = 11;
const int kStatsTimerH = 12;
const int kStatsTimerI = 13;
const int kStatsTimerP = 14;
const int kStatsTimerRetransmit = 15;
const int kStatsTimerC = 16;

const int kTimerCMs = 150000;

// The values are column indexes of kTable, so a change in their order has to be made in the table
// as well.
enum {
  kInvite = 0,
  kAck = 1,
  kProvisional = 2,
  kFinal = 3,
  k2xx = 4,
  kAutoTryingEvent = 5,
  kTimerGEvent = 6,
  kTimerHEvent = 7,
  kTimerIEvent = 8,
  kTransportError = 9,
  kTerminate = 10,
  kReliableProvisionalEvent = 11,
  kPrack = 12,
  kTimerCEvent = 13,
};

}  // namespace

// A cell holds the next state and the action number for RunAction; NO means the state has no
// transition for the event. For example, a 486 in Proceeding (row 1) fires kFinal (column 3),
// finds {2, 4}, moves to Completed and runs SendFinal.
#define NO {-1, -1}
// Rows: Initial, Proceeding, Completed, Confirmed, Terminated, Destroyed. Columns:
// INVITE, ACK, 1xx, 3xx-6xx, 2xx, automatic 100, Timer G, Timer H, Timer I, transport
// error, terminate, reliable-provisional timer, PRACK, Timer C.
const TKFSMCell CKSIPSTInvite::kTable[CKSIPSTInvite::kStates][CKSIPSTInvite::kEvents] = {
    {{1, 0}, NO, NO, {2, 4}, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO},
    {{1, 1}, NO, {1, 3}, {2, 4}, {2, 5}, {1, 6}, NO, NO, NO, {4, 10}, NO, {1, 12}, {1, 13}, {1, 15}},
    {{2, 1}, {3, 2}, NO, NO, NO, NO, {2, 7}, {4, 8}, NO, {4, 10}, NO, NO, NO, NO},
    {NO, NO, NO, NO, NO, NO, {3, 11}, NO, {4, 9}, NO, NO, NO, NO, NO},
    {NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, {5, 14}, NO, NO, NO},
    {NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO},
};
#undef NO

CKSIPSTInvite::CKSIPSTInvite() {
  m_kind = KSIP_TRN_SERVER_INVITE;
  Init(kStates, kEvents);
  SetState(0);
}

CKSIPSTInvite::~CKSIPSTInvite() {}

int CKSIPSTInvite::RunAction(int action, int) {
  switch (action) {
    case 0: return NotifyRequest();
    case 1: return HandleRetransmission();
    case 2: return NotifyAck();
    case 3: return SendProvisional();
    case 4: return SendFinal();
    case 5: return Send2xx();
    case 6: return AutoTrying();
    case 7: return TimerGExpired();
    case 8: return TimerHExpired();
    case 9: return TimerIExpired();
    case 10: return NotifyTransportError();
    case 11: return Noop();
    case 12: return RetransmitReliableProvisional();
    case 13: return HandleT_PRACK();
    case 14: return Finish();
    case 15: return HandleT_TIMER_C();
    default: return -1;
  }
}

int CKSIPSTInvite::Send100Trying() {
  CKSIPWMessageFactory* factory = m_manager ? m_manager->GetMessageFactory() : nullptr;
  CKXPtr<char> text;
  int length = factory && !m_request.IsEmpty() ? factory->MakeTrying(text, m_request.Get()) : -1;
  if (length > 0 && !text.IsEmpty()) {
    // The base version is called on purpose: it only stores the 100. The override would also stop
    // the automatic timer and fire kProvisional, which sends the response, and the callers here
    // send it themselves.
    CKSIPServerTransaction::Respond(100, text, length, nullptr);
    return 0;
  }
  ksip_trace1("ksip:TRN[%d]: ERROR - failed to generate 100 response (%d)\n", m_id, length);
  return -1;
}

int CKSIPSTInvite::NotifyRequest() {
  if (m_request.IsEmpty()) return 0;
  if (!(m_flags & KSIP_TRN_FLAG_NO_TRYING)) {
    // The timer is armed before the TU hears of the request, so a TU that answers from within
    // NotifyTU finds the timer id in Respond and can stop it.
    m_autoTryingTimer = SetTimer(200, kAutoTrying);
    ksip_trace4("ksip:TRN[%d]: << %s <<\n", m_id, ksip_method_name(m_method));
  } else {
    ksip_trace4("ksip:TRN[%d]: << %s << no auto trying\n", m_id, ksip_method_name(m_method));
  }
  return NotifyTU(CKSIPTransactionUser::REQUEST);
}

int CKSIPSTInvite::HandleRetransmission() {
  // A repeated INVITE gets the latest response again. If there is none yet, a 100 is made first,
  // unless automatic trying is switched off, in which case nothing is sent.
  if (m_responseText.IsEmpty()) {
    if (m_flags & KSIP_TRN_FLAG_NO_TRYING) {
      ksip_trace4("ksip:TRN[%d]: >> %d >> no auto trying\n", m_id, m_responseStatus);
      return 0;
    }
    Send100Trying();
  }
  return SendResponse();
}

int CKSIPSTInvite::NotifyAck() {
  NotifyTU(CKSIPTransactionUser::ACK);
  if (m_reliable) return Fire(kTimerIEvent);
  SetTimer(5000, kTimerI);
  return 0;
}

int CKSIPSTInvite::SendProvisional() {
  ksip_trace4("ksip:TRN[%d]: >> %d >>\n", m_id, m_responseStatus);
  if (m_flags & KSIP_TRN_FLAG_100REL) {
    // A newer provisional response replaces the one being retransmitted, so its timer has to stop
    // first; otherwise two timers would both resend the latest text.
    if (m_rprTimer != 0) {
      KillTimer(m_rprTimer);
      m_rprTimer = 0;
    }
    // A 100 Trying is never sent reliably.
    if (m_responseStatus > 100) {
      m_flags |= KSIP_TRN_FLAG_PRACK_PENDING;
      // Over a reliable transport the response still waits for its PRACK, but is not
      // retransmitted.
      if (!m_reliable) {
        m_rprInterval = 500;
        m_rprTimer = SetTimer(m_rprInterval, kReliableProvisional);
      }
    }
  }
  if (m_timerC != 0) {
    KillTimer(m_timerC);
    m_timerC = SetTimer(kTimerCMs, kTimerC);
  }
  return SendResponse();
}

int CKSIPSTInvite::SendFinalWithTimers(bool timer_g) {
  ksip_trace4("ksip:TRN[%d]: >> %d >>\n", m_id, m_responseStatus);
  int rc = SendResponse();
  // Timer H runs on reliable transports too, because the ACK can fail to come there as well.
  SetTimer(32000, kTimerH);
  if (timer_g) {
    m_timerG = 500;
    SetTimer(m_timerG, kTimerG);
  }
  return rc;
}

int CKSIPSTInvite::SendFinal() { return SendFinalWithTimers(!m_reliable); }

int CKSIPSTInvite::Send2xx() {
  // With KSIP_TRN_FLAG_KEEP_AFTER_2XX_ACK, Timer G runs for a 2xx even on a reliable transport;
  // whether its expiry sends anything is decided in TimerGExpired.
  return SendFinalWithTimers(!m_reliable || (m_flags & KSIP_TRN_FLAG_KEEP_AFTER_2XX_ACK) != 0);
}

int CKSIPSTInvite::AutoTrying() {
  if (m_responseText.IsEmpty()) Send100Trying();
  return SendResponse();
}

int CKSIPSTInvite::TimerGExpired() {
  // Starting from 500, the waits are 500, 1000, 2000, 4000 and then 4000 ms again. An ACK moves
  // the state to Confirmed, where Timer G leads to Noop and is not set again.
  if (m_timerG < 4000) {
    m_timerG *= 2;
    if (m_timerG > 4000) m_timerG = 4000;
  }
  SetTimer(m_timerG, kTimerG);
  bool is2xx = m_responseStatus >= 200 && m_responseStatus <= 299;
  // A 2xx is resent here only if KSIP_TRN_FLAG_RETRANSMIT_2XX is set; the timer has been set again
  // either way.
  if (is2xx && !(m_flags & KSIP_TRN_FLAG_RETRANSMIT_2XX)) return 0;
  return SendResponse();
}

int CKSIPSTInvite::TimerHExpired() {
  NotifyTU(CKSIPTransactionUser::TIMEOUT);
  // Only the Terminated row accepts kTerminate. The Timer H cell {4, 8} has already chosen that
  // state, so this second event leads on to Destroyed and Finish.
  return Fire(kTerminate);
}

int CKSIPSTInvite::TimerIExpired() { return Fire(kTerminate); }

int CKSIPSTInvite::NotifyTransportError() {
  NotifyTU(CKSIPTransactionUser::TransportERR);
  return Fire(kTerminate);
}

int CKSIPSTInvite::Noop() {
  ksip_trace4("ksip:TRN[%d]: NOOP\n", m_id);
  return 0;
}

// The last doubling takes 524288000 to 1048576000, which still fits a 32-bit int; from then on the
// interval stays the same.
int CKSIPSTInvite::RetransmitReliableProvisional() {
  // Doubling without bound: keep the interval from overflowing.
  if (m_rprInterval < (1 << 29)) m_rprInterval *= 2;
  m_rprTimer = SetTimer(m_rprInterval, kReliableProvisional);
  return SendResponse();
}

int CKSIPSTInvite::HandleT_PRACK() {
  ksip_trace4("ksip:TRN[%d]: !!!! HandleT_PRACK !!!!\n", m_id);
  m_flags &= ~KSIP_TRN_FLAG_PRACK_PENDING;
  if (m_rprTimer != 0) {
    KillTimer(m_rprTimer);
    m_rprTimer = 0;
  }
  return 0;
}

int CKSIPSTInvite::Finish() { return Terminate(); }

int CKSIPSTInvite::HandleT_TIMER_C() {
  ksip_trace4("ksip:TRN[%d]: HandleT_TIMER_C\n", m_id);
  int rc = SendResponse();
  m_timerC = SetTimer(kTimerCMs, kTimerC);
  return rc;
}

int CKSIPSTInvite::AcknowledgeReliableProvisional(int rseq, int, const int* prack_id) {
  // A PRACK for an older RSeq must not stop the retransmission of the current response, so it
  // changes nothing.
  if ((m_flags & KSIP_TRN_FLAG_100REL) && rseq == m_lastRSeq) {
    if (m_rprTimer != 0) {
      KillTimer(m_rprTimer);
      m_rprTimer = 0;
    }
    m_flags &= ~KSIP_TRN_FLAG_PRACK_PENDING;
    ksip_trace4("ksip:TRN[%d]: RPR(RSeq=%d) Acknowledged by PRACK, TRN[%d]\n", m_id, rseq,
                prack_id ? *prack_id : 0);
  }
  return 0;
}

int CKSIPSTInvite::HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport) {
  SetMessageTransport(transport);
  // The base keeps the first request and returns 0 for later messages, so ACKs and repeated
  // INVITEs pass through to the switch. A failure means that the first request could not be set
  // up, and the transaction ends.
  if (CKSIPServerTransaction::HandleMessage(message, transport) != 0) {
    Terminate();
    return -1;
  }
  switch (message->GetMethodId()) {
    case KSIP_METHOD_ACK:
      // The ACK is stored before the event fires, because NotifyAck passes this transaction to the
      // TU.
      m_ack = message;
      m_flags |= KSIP_TRN_FLAG_ACK_RECEIVED;
      return Fire(kAck);
    case KSIP_METHOD_INVITE:
      return Fire(kInvite);
    default:
      ksip_trace4("ksip:TRN[%d]: Unexpected SIP request, method = %d\n", m_id, message->GetMethodId());
      return 0;
  }
}

int CKSIPSTInvite::Respond(int status, const CKXPtr<char>& text, int length, const char* to_tag) {
  int state = GetState();
  // In Completed or Confirmed a further response is dropped before the base can overwrite the
  // stored final one, which Timer G and repeated INVITEs send again.
  if (state == 2 || state == 3) return 0;
  CKSIPServerTransaction::Respond(status, text, length, to_tag);
  // Left running in Proceeding, this timer would make AutoTrying send the TU's provisional
  // response a second time.
  if (m_autoTryingTimer != 0) {
    KillTimer(m_autoTryingTimer);
    m_autoTryingTimer = 0;
  }
  if (status >= 100 && status <= 199)
    Fire(kProvisional);
  else if (status >= 300 && status <= 699)
    Fire(kFinal);
  else if (status >= 200 && status <= 299)
    Fire(k2xx);
  return 0;
}

void CKSIPSTInvite::OnTimer(int timer_id, int argument) {
  CKSIPTransaction::OnTimer(timer_id, argument);
  switch (argument) {
    case kAutoTrying:
      ksip_stats_timer(kStatsTimerP);
      m_autoTryingTimer = 0;
      Fire(kAutoTryingEvent);
      break;
    case kTimerG:
      ksip_stats_timer(kStatsTimerG);
      Fire(kTimerGEvent);
      break;
    case kTimerH:
      ksip_stats_timer(kStatsTimerH);
      Fire(kTimerHEvent);
      break;
    case kTimerI:
      ksip_stats_timer(kStatsTimerI);
      Fire(kTimerIEvent);
      break;
    case kReliableProvisional:
      ksip_stats_timer(kStatsTimerRetransmit);
      // The id is cleared before the event, because the action stores the id of the next timer in
      // the same field.
      m_rprTimer = 0;
      Fire(kReliableProvisionalEvent);
      break;
    case kTimerC:
      ksip_stats_timer(kStatsTimerC);
      if (m_timerC != 0) {
        m_timerC = 0;
        Fire(kTimerCEvent);
      }
      break;
    default:
      break;
  }
}
