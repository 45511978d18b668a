/*
 * Runs an INVITE from first send to destruction through a static table: requests, responses,
 * timers and send reports become events for Fire, which looks up the cell and hands its action
 * number to RunAction. Actions read the status, last response and flags, so the callers store
 * these before they fire. Ending takes two steps: an action that has entered Terminated fires
 * event 9, which leads to Finish and Terminate. A non-2xx final response is acknowledged here,
 * while the ACK of a 2xx comes from the TU through SendRequest. Either ACK is kept so that a
 * repeated response can be answered with the same bytes.
 */
#include "CKSIPCTInvite.h"

#include <stdlib.h>
#include <string.h>

#include "message/CKHdrIterator.h"
#include "CKSIPTransactionManager.h"
#include "message/CKSIPWMessageFactory.h"
#include "message/ksip_header.h"
#include "message/ksip_method.h"
#include "util/ksip_stats.h"
#include "util/ksip_trace.h"

namespace {

// Passed to SetTimer as the argument and handed back to OnTimer, which picks the event by it. The
// kStats values are a separate series for ksip_stats_timer and must not be mixed with these.
const int kTimerA = 1;
const int kTimerB = 2;
const int kTimerD = 3;
const int kStatsTimerA = 0;
const int kStatsTimerB = 1;
const int kStatsTimerD = 2;
const int kTimerDMs = 32000;
// Ten minutes, used in place of Timer D while the TU may still take its time to acknowledge a 2xx.
const int kCleanupMs = 600000;

}  // namespace

// Marks an event that a state does not take. Other cells hold the next state and the action
// number: a 200 in Calling is row 1, column 3, {3, 5}, so the machine goes to Completed and runs
// Notify2xx.
#define NO {-1, -1}
// Rows: Initial, Calling, Proceeding, Completed, Terminated, Destroyed. Columns: send,
// 1xx, non-2xx final, 2xx, Timer A, Timer B, Timer D, delivered in Completed,
// transport error, terminate.
const TKFSMCell CKSIPCTInvite::kTable[CKSIPCTInvite::kStates][CKSIPCTInvite::kEvents] = {
    {{1, 0}, NO, NO, NO, NO, NO, NO, NO, NO, NO},
    {NO, {2, 2}, {3, 3}, {3, 5}, {1, 1}, {4, 7}, NO, NO, {4, 10}, NO},
    {NO, {2, 2}, {3, 3}, {3, 5}, {2, 11}, {2, 11}, NO, NO, NO, NO},
    {NO, NO, {3, 4}, {3, 6}, {3, 11}, {3, 11}, {4, 8}, {4, 9}, {4, 10}, NO},
    {NO, NO, NO, NO, NO, NO, NO, NO, NO, {5, 12}},
    {NO, NO, NO, NO, NO, NO, NO, NO, NO, NO},
};
#undef NO

namespace {

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// The value span of the first header with this id, or an empty span.
TKSpan first_header(const CKSIPWMessage* message, int id) {
  // Without text there is nothing to iterate, and the empty span reads as an absent header.
  if (!message->MessageStart()) return TKSpan();
  CKHdrIterator it(message->MessageStart(), &message->Headers(), id);
  return it.Found() ? it.GetValueSpan() : TKSpan();
}

// Spans carry a length and no terminator, so the search is bounded by len. A span shorter than the
// word never enters the loop: with 3 bytes and "100rel", 0 + 6 <= 3 fails at once.
bool span_contains(const TKSpan& span, const char* word) {
  int n = static_cast<int>(strlen(word));
  for (int i = 0; i + n <= span.len; ++i)
    if (memcmp(span.ptr + i, word, static_cast<size_t>(n)) == 0) return true;
  return false;
}

// The leading decimal digits of a span (after blanks), capped at the int range.
int span_number(const TKSpan& span) {
  int i = 0;
  while (i < span.len && (span.ptr[i] == ' ' || span.ptr[i] == '\t')) ++i;
  // Wider than int so that the cap is tested before anything overflows: "4294967295" stands at
  // 429496729 after nine digits, passes the limit with the tenth and returns 2147483647. A span
  // without digits gives 0.
  int64_t value = 0;
  for (; i < span.len && span.ptr[i] >= '0' && span.ptr[i] <= '9'; ++i) {
    value = value * 10 + (span.ptr[i] - '0');
    if (value > 0x7FFFFFFF) return 0x7FFFFFFF;
  }
  return static_cast<int>(value);
}

}  // namespace

CKSIPCTInvite::CKSIPCTInvite() {
  m_kind = KSIP_TRN_CLIENT_INVITE;
  Init(kStates, kEvents);
  SetState(0);
}

CKSIPCTInvite::~CKSIPCTInvite() {}

// The case numbers are the second values in kTable, so the two must be changed together.
int CKSIPCTInvite::RunAction(int action, int old_state) {
  switch (action) {
    case 0: return StartTimersAndSend();
    case 1: return Retransmit();
    case 2: return NotifyProvisional(old_state);
    case 3: return AckFinal(old_state);
    case 4: return ResendAck();
    case 5: return Notify2xx(old_state);
    case 6: return Handle2xxRetransmission();
    case 7: return NotifyTimeout();
    case 8: return TimerDExpired();
    case 9: return Complete();
    case 10: return NotifyTransportError();
    case 11: return Noop();
    case 12: return Finish();
    default: return -1;
  }
}

int CKSIPCTInvite::KeepAck(const CKXPtr<char>& buffer, const char* text, int length) {
  if (!text || length <= 0) return -1;
  if (!buffer.IsEmpty()) {
    // The text points into this buffer; holding a reference keeps the pointer valid after the
    // message is gone.
    m_ackText = buffer;
    m_ackData = text;
    m_ackLength = length;
    return 0;
  }
  // Text the caller owns would not outlive the call: keep a copy.
  char* copy = static_cast<char*>(malloc(static_cast<size_t>(length)));
  if (!copy) return -1;
  memcpy(copy, text, static_cast<size_t>(length));
  CKXPtr<char> own;
  // The buffer object has not taken the copy when Attach fails, so it is freed here, and the ACK
  // kept earlier stays in place.
  if (own.Attach(copy, nullptr) != 0) {
    free(copy);
    return -1;
  }
  m_ackText = own;
  m_ackData = copy;
  m_ackLength = length;
  return 0;
}

int CKSIPCTInvite::RetransmitAck() {
  // Having no ACK yet is normal, for instance when a 2xx is repeated before the TU has answered
  // it.
  if (m_ackText.IsEmpty() || !m_ackData || m_ackLength <= 0) return 0;
  ksip_stats_method(KSIP_METHOD_ACK, KSIP_STATS_SENT);
  // Once an ACK goes out, the long cleanup wait gives way to Timer D: an ACK 5 s after the 2xx
  // ends the wait at about 37 s instead of 600 s. Clearing the id keeps later resends from
  // starting Timer D again.
  if (m_cleanupTimer != 0) {
    KillTimer(m_cleanupTimer);
    m_cleanupTimer = 0;
    ksip_trace4("ksip:TRN[%d]: cleanup timer is reset \n", m_id);
    SetTimer(kTimerDMs, kTimerD);
  }
  return SendData(m_ackData, &m_ackText, m_ackLength);
}

int CKSIPCTInvite::SendOwnAck() {
  if (m_ackText.IsEmpty() || !m_ackData || m_ackLength <= 0) return -1;
  // If the send is reported at once, OnDataSent then only notes the delivery, and AckFinal can
  // tell the TU before it ends the transaction.
  m_ackHookArmed = 0;
  ksip_stats_method(KSIP_METHOD_ACK, KSIP_STATS_SENT);
  int rc = SendData(m_ackData, &m_ackText, m_ackLength);
  m_ackHookArmed = 1;
  return rc;
}

int CKSIPCTInvite::StartTimersAndSend() {
  Transmit();
  if (!m_reliable) {
    if (m_flags & KSIP_TRN_FLAG_NO_RETRANSMIT) {
      ksip_trace4("ksip:TRN[%d]: REQ RETR SUPPRESSED\n", m_id);
    } else {
      m_timerA = 500;
      SetTimer(m_timerA, kTimerA);
    }
  }
  // Runs on reliable transports too, since a missing answer must end the transaction there as
  // well.
  m_timerB = SetTimer(32000, kTimerB);
  if (m_startTime == 0) m_startTime = ksip_stats_clock_ms();
  return 0;
}

int CKSIPCTInvite::Retransmit() {
  // If the flag is set while Timer A is running, returning without a new timer ends the chain.
  if (m_flags & KSIP_TRN_FLAG_NO_RETRANSMIT) {
    ksip_trace4("ksip:TRN[%d]: REQ RETR SUPPRESSED\n", m_id);
    return 0;
  }
  int rc = Transmit();
  // Doubling without bound: Timer B ends the transaction long before it overflows.
  if (m_timerA < 0x40000000) m_timerA *= 2;
  // With the default Timer B the sends fall at 0, 500, 1500, 3500, 7500, 15500 and 31500 ms; the
  // next would come after 32000.
  SetTimer(m_timerA, kTimerA);
  return rc;
}

int CKSIPCTInvite::NotifyProvisional(int old_state) {
  ksip_trace4("ksip:TRN[%d]: << %d <<\n", m_id, m_status);
  // Only the first response that leaves Calling is measured; later ones would count ringing time.
  if (old_state == 1 && m_startTime != 0) ksip_stats_response_time(m_startTime);
  // A 100 is never sent reliably, so it skips the RSeq check and leaves the flag alone.
  if (!(m_flags & KSIP_TRN_FLAG_100REL) || m_status == 100) return NotifyTU(CKSIPTransactionUser::Response);
  ksip_trace4("ksip:TRN[%d]: 100REL CHECK (IN RESPROV)\n", m_id);
  CKSIPWMessage* response = m_lastResponse.Get();
  TKSpan require = response ? first_header(response, KSIP_HDR_REQUIRE) : TKSpan();
  if (!require.IsSet() || !span_contains(require, "100rel")) {
    // Clearing the flag turns the check off for all later provisional responses, not just this
    // one.
    m_flags &= ~KSIP_TRN_FLAG_100REL;
    ksip_trace4("ksip:TRN[%d]: 100REL OFF (not required by UAS)\n", m_id);
    return NotifyTU(CKSIPTransactionUser::Response);
  }
  TKSpan rseq = first_header(response, KSIP_HDR_RSEQ);
  if (!rseq.IsSet()) {
    m_flags &= ~KSIP_TRN_FLAG_100REL;
    ksip_trace4("ksip:TRN[%d]: 100REL OFF (missing RSeq)\n", m_id);
    return NotifyTU(CKSIPTransactionUser::Response);
  }
  int value = span_number(rseq);
  // After RSeq 5 has been passed on, another 5 is absorbed as a repeat while 6 reaches the TU.
  if (m_lastRSeq < value) {
    ksip_trace4("ksip:TRN[%d]: RPR NEXT (RSeq %d > %d)\n", m_id, value, m_lastRSeq);
    m_lastRSeq = value;
    return NotifyTU(CKSIPTransactionUser::Response);
  }
  ksip_trace4("ksip:TRN[%d]: RPR RETR (RSeq %d <= %d)\n", m_id, value, m_lastRSeq);
  return 0;
}

int CKSIPCTInvite::AckFinal(int) {
  ksip_trace4("ksip:TRN[%d]: << %d <<\n", m_id, m_status);
  CKSIPWMessageFactory* factory = m_manager ? m_manager->GetMessageFactory() : nullptr;
  CKXPtr<char> ack;
  int length = factory ? factory->MakeAck(ack, m_lastResponse.Get(), m_request.Get()) : -1;
  if (length > 0 && !ack.IsEmpty())
    KeepAck(ack, ack.Get(), length);
  else
    ksip_trace4("ksip:TRN[%d]: ERROR - failed to generate ACK (%d)\n", m_id, length);
  if (m_reliable) {
    m_flags |= KSIP_TRN_FLAG_ACK_SENT;
    bool have_ack = !m_ackText.IsEmpty();
    // The order matters: ACK first, then the TU, then the end. If the delivery is not reported
    // during the send, a later OnDataSent fires event 7 instead.
    if (have_ack) SendOwnAck();
    NotifyTU(CKSIPTransactionUser::Response);
    // Without an ACK nothing would ever end the transaction on a reliable transport.
    if (m_ackDelivered || !have_ack) return Fire(7);
    return 0;
  }
  SetTimer(kTimerDMs, kTimerD);
  RetransmitAck();
  m_flags |= KSIP_TRN_FLAG_ACK_SENT;
  return NotifyTU(CKSIPTransactionUser::Response);
}

int CKSIPCTInvite::ResendAck() { return RetransmitAck(); }

int CKSIPCTInvite::Notify2xx(int old_state) {
  int rc = NotifyTU(CKSIPTransactionUser::Response);
  if (old_state == 1 && m_startTime != 0) ksip_stats_response_time(m_startTime);
  if (m_flags & KSIP_TRN_FLAG_CLEANUP_TIMER) {
    ksip_trace4("ksip:TRN[%d]: cleanup timeout is used instead of Timer D\n", m_id);
    m_cleanupTimer = SetTimer(kCleanupMs, kTimerD);
  } else {
    SetTimer(kTimerDMs, kTimerD);
  }
  return rc;
}

int CKSIPCTInvite::Handle2xxRetransmission() {
  ksip_trace4("ksip:TRN[%d]: flags = %d\n", m_id, static_cast<int>(m_flags));
  if (!(m_flags & KSIP_TRN_FLAG_HIDE_2XX_RETRANSMISSIONS)) NotifyTU(CKSIPTransactionUser::Response);
  // Independent of the flag above: with both set, the transaction answers repeats by itself and
  // the TU sees none of them.
  if (m_flags & KSIP_TRN_FLAG_RESEND_2XX_ACK) RetransmitAck();
  return 0;
}

int CKSIPCTInvite::NotifyTimeout() {
  // The TU is told first, while the transaction still exists. Event 9 has a cell only in
  // Terminated, so this relies on the state having moved before the action runs.
  NotifyTU(CKSIPTransactionUser::TIMEOUT);
  return Fire(9);
}

int CKSIPCTInvite::TimerDExpired() {
  // No ACK sent means that the TU never answered the 2xx, which it learns as a timeout.
  if (!(m_flags & KSIP_TRN_FLAG_ACK_SENT)) NotifyTU(CKSIPTransactionUser::TIMEOUT);
  return Fire(9);
}

int CKSIPCTInvite::Complete() { return Fire(9); }

int CKSIPCTInvite::NotifyTransportError() {
  NotifyTU(CKSIPTransactionUser::TransportERR);
  return Fire(9);
}

// Timers A and B are not killed when a response arrives; they run out into this action. A Timer B
// at 32 s during ringing therefore changes nothing, and Timer A is not set again.
int CKSIPCTInvite::Noop() {
  ksip_trace4("ksip:TRN[%d]: NOOP\n", m_id);
  return 0;
}

int CKSIPCTInvite::Finish() { return Terminate(); }

void CKSIPCTInvite::SetTimerB(int ms) {
  if (ms <= 0) {
    ksip_trace4("ksip:TRN[%d]:SetTimerB:Wrong timeout value %d - IGNORED\n", m_id, ms);
    return;
  }
  // The new time counts from now: 5000 set at 2 s fires at 7 s. Without the kill, the old timer
  // could still end the call first.
  if (m_timerB != 0) KillTimer(m_timerB);
  m_timerB = SetTimer(ms, kTimerB);
}

int CKSIPCTInvite::GetTarget(CKSString& host, int& port, int& type) {
  if (m_targetPort == 0 || m_targetType == 0 || m_targetHost.IsEmpty()) return -1;
  host = m_targetHost;
  port = m_targetPort;
  type = m_targetType;
  return 0;
}

void CKSIPCTInvite::SetTarget(const char* host, int port, int type) {
  m_targetHost = host ? host : "";
  m_targetPort = port;
  m_targetType = type;
}

int CKSIPCTInvite::SendRequest(CKSIPWMessage* request, int type, const char* host, int port) {
  if (!request || !host || port <= 0) return -1;
  switch (request->GetMethodId()) {
    case KSIP_METHOD_INVITE: {
      int rc = CKSIPClientTransaction::SendRequest(request, type, host, port);
      if (rc != 0) return rc;
      SetTarget(host, port, type);
      // Event 0 has a cell only in Initial, and the target is stored before any action can run.
      return Fire(0);
    }
    case KSIP_METHOD_ACK: {
      // Other final responses get their ACK from AckFinal, so one from the TU is refused.
      if (!is_2xx(m_status)) return -1;
      m_reliable = type != 1 ? 1 : 0;
      if (AcquireTransport(type, host, port) != 0) return -1;
      if (KeepAck(request->GetBuffer(), request->MessageStart(), request->MessageLength()) != 0) return -1;
      m_flags |= KSIP_TRN_FLAG_ACK_SENT;
      // Comes last because a reliable send may report back through OnDataSent and end the
      // transaction.
      RetransmitAck();
      return 0;
    }
    default:
      return -1;
  }
}

int CKSIPCTInvite::HandleMessage(const CKXPtrCOM<CKSIPWMessage>& response, CKSIPTransport* transport) {
  if (response.IsEmpty()) return -1;
  int status = response->GetStatusCode();
  // Must come before the fields are stored: a late 180 after a 200 would overwrite m_status, and
  // the TU's ACK would then be refused.
  if (status >= 100 && status <= 199 && GetState() > 2) return 0;
  SetMessageTransport(transport);
  m_status = status;
  m_lastResponse = response;
  if (status >= 100 && status <= 199) {
    m_lastProvisional = response;
    return Fire(1);
  }
  if (status >= 300 && status <= 699) return Fire(2);
  if (is_2xx(status)) return Fire(3);
  return 0;
}

void CKSIPCTInvite::OnDataSent() {
  // Send reports in other states concern the INVITE, and over UDP Timer D decides the end.
  if (GetState() != 3 || !m_reliable) return;
  m_ackDelivered = 1;
  if (!m_ackHookArmed) return;
  // Staying in Completed lets repeated 2xx responses still find this transaction until its timer
  // runs out.
  if ((m_flags & KSIP_TRN_FLAG_KEEP_AFTER_2XX_ACK) && is_2xx(m_status)) {
    ksip_trace4("ACKREL supressed, allow 200OK retransmits\n");
    return;
  }
  Fire(7);
}

void CKSIPCTInvite::OnTimer(int timer_id, int argument) {
  CKSIPTransaction::OnTimer(timer_id, argument);
  switch (argument) {
    case kTimerA:
      ksip_stats_timer(kStatsTimerA);
      Fire(4);
      break;
    case kTimerB:
      if (timer_id == m_timerB) m_timerB = 0;
      ksip_stats_timer(kStatsTimerB);
      Fire(5);
      break;
    case kTimerD:
      // The cleanup timer shares Timer D's argument, so only the id tells them apart.
      if (timer_id == m_cleanupTimer) m_cleanupTimer = 0;
      ksip_stats_timer(kStatsTimerD);
      Fire(6);
      break;
    default:
      break;
  }
}
