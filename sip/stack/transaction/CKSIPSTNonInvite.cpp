/*
 * Takes a non-INVITE request through a table-based state machine, from the report to the TU to the
 * final response and the wait after it. HandleMessage, Respond and OnTimer supply the events, and
 * RunAction calls the method whose number the table gives. The end is a chain of nested events:
 * Timer J or a transport error leads to Terminated, whose action fires kTerminate, which runs
 * Finish.
 */
#include "CKSIPSTNonInvite.h"

#include "transport/CKSIPTransport.h"
#include "message/ksip_method.h"
#include "util/ksip_trace.h"

namespace {

enum { kRequest = 0, kFinal = 1, kProvisional = 2, kTimerJ = 3, kTransportError = 4, kTerminate = 5 };

}  // namespace

// Cells are {next state, action}. A 200 in Trying fires kFinal (column 1), finds {3, 2} and runs
// SendFinal in Completed. A repeated request in Trying meets NO, since there is no response to
// resend yet.
#define NO {-1, -1}
// Rows: Initial, Trying, Proceeding, Completed, Terminated, Destroyed. Columns:
// request, final response, provisional response, Timer J, transport error, terminate.
const TKFSMCell CKSIPSTNonInvite::kTable[CKSIPSTNonInvite::kStates][CKSIPSTNonInvite::kEvents] = {
    {{1, 0}, NO, NO, NO, NO, NO},
    {NO, {3, 2}, {2, 1}, NO, NO, NO},
    {{2, 3}, {3, 2}, {2, 1}, NO, {4, 4}, NO},
    {{3, 3}, NO, NO, {4, 5}, {4, 4}, NO},
    {NO, NO, NO, NO, NO, {5, 6}},
    {NO, NO, NO, NO, NO, NO},
};
#undef NO

CKSIPSTNonInvite::CKSIPSTNonInvite() {
  m_kind = KSIP_TRN_SERVER_NON_INVITE;
  Init(kStates, kEvents);
  SetState(0);
}

CKSIPSTNonInvite::~CKSIPSTNonInvite() {}

int CKSIPSTNonInvite::RunAction(int action, int) {
  switch (action) {
    case 0: return NotifyRequest();
    case 1: return SendProvisional();
    case 2: return SendFinal();
    case 3: return ResendResponse();
    case 4: return TransportError();
    case 5: return TimerJExpired();
    case 6: return Finish();
    default: return -1;
  }
}

int CKSIPSTNonInvite::NotifyRequest() {
  if (m_request.IsEmpty()) return 0;
  ksip_trace4("ksip:TRN[%d]: << %s <<\n", m_id, ksip_method_name(m_method));
  NotifyTU(CKSIPTransactionUser::REQUEST);
  return 0;
}

int CKSIPSTNonInvite::SendProvisional() {
  ksip_trace4("ksip:TRN[%d]: >> %d >>\n", m_id, m_responseStatus);
  return SendResponse();
}

int CKSIPSTNonInvite::SendFinal() {
  ksip_trace4("ksip:TRN[%d]: >> %d >>\n", m_id, m_responseStatus);
  // The response is sent before the choice below, because on a connected reliable transport firing
  // kTimerJ ends the transaction within this call.
  int rc = SendResponse();
  CKSIPTransport* transport = GetTransport();
  if (!transport)
    Fire(kTransportError);
  else if (transport->m_type == 1 || m_reconnecting)
    // Over a connection still being made the response is only queued: Timer J keeps
    // the transaction (and its queue) until the connection comes up or fails.
    SetTimer(32000, 0);
  else
    Fire(kTimerJ);
  return rc;
}

int CKSIPSTNonInvite::ResendResponse() { return SendResponse(); }

int CKSIPSTNonInvite::TransportError() { return Fire(kTerminate); }

int CKSIPSTNonInvite::TimerJExpired() { return Fire(kTerminate); }

int CKSIPSTNonInvite::Finish() { return Terminate(); }

int CKSIPSTNonInvite::HandleMessage(const CKXPtrCOM<CKSIPWMessage>& request, CKSIPTransport* transport) {
  SetMessageTransport(transport);
  // A repeated request leaves the stored one untouched and returns 0 here, so kRequest then
  // resends the latest response where the state allows it.
  if (CKSIPServerTransaction::HandleMessage(request, transport) != 0) {
    Terminate();
    return -1;
  }
  return Fire(kRequest);
}

int CKSIPSTNonInvite::Respond(int status, const CKXPtr<char>& text, int length, const char* to_tag) {
  // The first final response stands: a later one must not replace the text that repeated requests
  // are answered with.
  if (GetState() == 3) return 0;
  CKSIPServerTransaction::Respond(status, text, length, to_tag);
  Fire(status < 200 ? kProvisional : kFinal);
  return 0;
}

int CKSIPSTNonInvite::KSIPOXH_HandleConnect(CKSIPTransport* transport) {
  // The flag is read first, because the base call clears it. In Completed, the new connection then
  // ends the wait at once instead of after the 32000 ms.
  bool waited = m_reconnecting != 0;
  int rc = CKSIPServerTransaction::KSIPOXH_HandleConnect(transport);
  if (waited && GetState() == 3) Fire(kTimerJ);
  return rc;
}

void CKSIPSTNonInvite::OnTimer(int timer_id, int argument) {
  CKSIPTransaction::OnTimer(timer_id, argument);
  // SendFinal sets the one timer of this class, so the argument needs no check.
  Fire(kTimerJ);
}
