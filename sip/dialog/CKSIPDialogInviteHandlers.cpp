// The 86 handlers of the INVITE dialog's table: each traces its name, does its work,
// raises its dialog event and, where the call is over, sets the ended flag.
#include "CKSIPDialogInvite.h"
#include "CKSIPDialogManager.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPTransaction.h"
#include "sip/stack/util/ksip_trace.h"

namespace {

// The status of the response a descriptor's transaction holds, else of the last one.
int status_of(const TKSIPTransactionDescriptor& d, CKSIPWMessage* last) {
  // A null transaction skips straight to the fallback, so handlers may be called with a descriptor
  // that carries none.
  CKSIPWMessage* r = d.transaction ? d.transaction->GetLastResponse() : nullptr;
  if (!r) r = last;
  // 0 stands both for no message and for a message that is a request. It lies outside every range
  // the handlers test (101 to 199, 300 to 302, 491), so a missing response takes none of those
  // branches.
  return r && !r->IsRequest() ? r->GetStatusCode() : 0;
}

}  // namespace

void CKSIPDialogInvite::TraceHandler(const char* handler) {
  ksip_trace3("ksip:DLG[%d]: >> %s <<\n", m_dialogId, handler);
}

// The event goes out before m_ended is set, so code run from the event still sees the flag as it
// was. The write afterwards means the dialog must still be alive when FireDialogEvent returns. The
// first argument, the handler's name, is not used.
void CKSIPDialogInvite::Raise(const char*, int code, TKSIPTransactionDescriptor& descriptor, bool ended) {
  FireDialogEvent(code, &descriptor);
  if (ended) m_ended = 1;
}

// Without a manager the notice is dropped. The handlers pass fixed pairs: 1 with "trying", 2 with
// "confirmed", 3 with "terminated". The handlers for an INVITE inside a connected dialog send no
// notice.
void CKSIPDialogInvite::DialogInfo(int version, const char* state) {
  if (m_manager) m_manager->DialogInfoNotify(this, version, state);
}

// The trace reads the member back after the call, so it shows what was stored and not merely what
// was asked for.
void CKSIPDialogInvite::SetNack(uint32_t id) {
  SetNackTransaction(id);
  ksip_trace3("ksip:DLG[%d]: NACKTID=%d\n", m_dialogId, static_cast<int>(m_nackTransaction));
}

// Passes 0 in place of the id that the four INVITE handlers record. It is used when an ACK is sent
// or received, and when an INVITE sent in a connected dialog is rejected.
void CKSIPDialogInvite::RecomputeNack() { SetNack(0); }

// Makes at most one DequeueRequest call per visit, and only if MustDequeueRequest agrees; later
// requests wait for the next ACK or finished request.
void CKSIPDialogInvite::ServeQueue() {
  if (MustDequeueRequest()) DequeueRequest();
}

// An INVITE is left out because its turn ends with the ACK, whose handlers call ServeQueue
// themselves. For other methods the mark is cleared before the queue is asked, so the finished
// request no longer counts as in progress.
void CKSIPDialogInvite::EndRequestInProgress(TKSIPTransactionDescriptor& descriptor) {
  if (descriptor.method == KSIP_METHOD_INVITE || !(m_optionFlags & KSIP_DIOPT_QUEUE_ALL)) return;
  m_requestInProgress = 0;
  ServeQueue();
}

// Writes a changed descriptor back into the transaction table so that the change outlasts the
// handler. Only an existing entry is overwritten: an id of 0 or one not in the table is ignored,
// never inserted.
void CKSIPDialogInvite::StoreDescriptor(const TKSIPTransactionDescriptor& descriptor) {
  if (descriptor.id == 0) return;
  TransactionTable::Node* n = m_transactionTable.Find(descriptor.id);
  if (n) n->value = descriptor;
}

// Common end of a failed outgoing call. With automatic redirection on, a 0 from TryNextTarget
// means another target was taken: no event is raised and m_ended stays as it was. Otherwise the
// event goes out and the dialog is marked ended.
void CKSIPDialogInvite::FailOrRedirect(const char* handler, int code, int old_state, int event, int new_state,
                                       int action, TKSIPTransactionDescriptor& d, bool rejected_log) {
  // Traced before the next target is tried, so this line can appear in the log even when the call
  // then goes on to another target.
  if (rejected_log) ksip_trace3("ksip:DLG[%d]: Dialog rejected\n", m_dialogId);
  if ((m_optionFlags & KSIP_DIOPT_AUTO_REDIRECT) && TryNextTarget(old_state, event, new_state, action, d) == 0) return;
  Raise(handler, code, d, true);
}

// Builds a handler that only traces, raises its code and sets m_ended if asked. The four state
// arguments are unnamed because they are unused, but the signature must stay equal to that of the
// handlers written out in full. The third macro argument is what decides whether the dialog is
// over.
#define SIMPLE_HANDLER(name, code, ended)                                                         \
  int CKSIPDialogInvite::name(int, int, int, int, TKSIPTransactionDescriptor& d) {               \
    TraceHandler(#name);                                                                          \
    Raise(#name, code, d, ended);                                                                 \
    return 0;                                                                                     \
  }

int CKSIPDialogInvite::HT_SEND_INVITE(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_SEND_INVITE");
  CKSIPWMessage* request = d.transaction ? d.transaction->GetRequest() : m_lastRequest.Get();
  // Despite the member's name this is the latest INVITE sent, since HT_CONNECTED_SEND_INVITE
  // overwrites it too. With no request at hand the earlier one is kept.
  if (request) m_initialRequest.Assign(request);
  Check100relOut(d);
  SetNack(d.id);
  DialogInfo(1, "trying");
  Raise("HT_SEND_INVITE", 0, d);
  return 0;
}

int CKSIPDialogInvite::HT_CALLING_RESPROV(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CALLING_RESPROV");
  CKSIPWMessage* response = d.transaction ? d.transaction->GetLastResponse() : m_lastResponse.Get();
  UpdateEarlyDialog(response);
  int status = status_of(d, m_lastResponse.Get());
  // A redirected attempt loses its mark once the new target shows progress. 100 is left out
  // because it can come from the next hop alone: a 100 keeps the flag, a following 180 clears it
  // and stores the descriptor.
  if ((m_optionFlags & KSIP_DIOPT_AUTO_REDIRECT) && status >= 101 && status <= 199 &&
      (d.flags & KSIP_TD_REDIRECTED)) {
    d.flags &= ~KSIP_TD_REDIRECTED;
    StoreDescriptor(d);
  }
  Raise("HT_CALLING_RESPROV", 1, d);
  return 0;
}

int CKSIPDialogInvite::HT_CALLING_RESOK(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CALLING_RESOK");
  if ((m_optionFlags & KSIP_DIOPT_AUTO_REDIRECT) && (d.flags & KSIP_TD_REDIRECTED)) {
    d.flags &= ~KSIP_TD_REDIRECTED;
    StoreDescriptor(d);
  }
  // The 2xx and the session timer are processed before event 4, so its receiver finds the dialog
  // up to date. Unlike HT_CONNECTED_RESOK, this handler does not itself look at KSIP_TD_AUTO_ACK.
  On2xxReceived(d);
  ApplySessionTimerResponse(d);
  DialogInfo(2, "confirmed");
  Raise("HT_CALLING_RESOK", 4, d);
  return 0;
}

int CKSIPDialogInvite::HT_CALLING_RESREJECT(int old_state, int event, int new_state, int action,
                                            TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CALLING_RESREJECT");
  if (m_optionFlags & KSIP_DIOPT_AUTO_REDIRECT) {
    int status = status_of(d, m_lastResponse.Get());
    // Stays true for any status outside 300 to 302, so a 486 still moves on to a target already
    // known. A 302 first has its targets parsed; if that fails, go becomes false and the rejection
    // is reported without trying another.
    bool go = true;
    if (status >= 300 && status <= 302) {
      ksip_trace3("ksip:DLG[%d]:AUTO: << REDIRECT(%d) <<\n", m_dialogId, status);
      go = Parse3xxTargets(old_state, event, new_state, action, d) == 0;
    }
    if (go && TryNextTarget(old_state, event, new_state, action, d) == 0) return 0;
  }
  // Reached only when no other target was taken, so here, unlike in FailOrRedirect, the trace line
  // means the call really ended.
  ksip_trace3("ksip:DLG[%d]: Dialog rejected\n", m_dialogId);
  Raise("HT_CALLING_RESREJECT", 2, d, true);
  return 0;
}

int CKSIPDialogInvite::HT_CALLING_RESERROR(int old_state, int event, int new_state, int action,
                                           TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CALLING_RESERROR");
  FailOrRedirect("HT_CALLING_RESERROR", 59, old_state, event, new_state, action, d, true);
  return 0;
}

int CKSIPDialogInvite::HT_CALLING_TIMEOUT(int old_state, int event, int new_state, int action,
                                          TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CALLING_TIMEOUT");
  // Event 3 and the ended flag come only if no further target is tried; the last argument leaves
  // out the "Dialog rejected" trace.
  FailOrRedirect("HT_CALLING_TIMEOUT", 3, old_state, event, new_state, action, d, false);
  return 0;
}

int CKSIPDialogInvite::HT_CALLING_TRANSPORT_ERROR(int old_state, int event, int new_state, int action,
                                                  TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CALLING_TRANSPORT_ERROR");
  FailOrRedirect("HT_CALLING_TRANSPORT_ERROR", 5, old_state, event, new_state, action, d, false);
  return 0;
}

// After a CANCEL both the CANCEL and the INVITE still get their own final response, in either
// order. The PENDING and CONFIRM handlers therefore share event codes and differ in the ended
// flag: code 7 leaves the dialog open in HT_CANCELING_PENDING_CANCEL_RES and ends it in
// HT_CANCELING_CONFIRM_CANCEL_RES.
SIMPLE_HANDLER(HT_CALLING_CANCELING, 6, false)
SIMPLE_HANDLER(HT_CANCELING_PENDING_CANCEL_RES, 7, false)

int CKSIPDialogInvite::HT_CANCELING_PENDING_RESOK(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CANCELING_PENDING_RESOK");
  // A 2xx that crosses the CANCEL still establishes the call, so it gets the same 2xx and session
  // timer work as in HT_CALLING_RESOK. The "confirmed" notice is not sent and the dialog is not
  // ended.
  On2xxReceived(d);
  ApplySessionTimerResponse(d);
  Raise("HT_CANCELING_PENDING_RESOK", 9, d);
  return 0;
}

SIMPLE_HANDLER(HT_CANCELING_PENDING_RESREJECT, 8, false)
SIMPLE_HANDLER(HT_CANCELING_PENDING_TIMEOUT, 10, false)
SIMPLE_HANDLER(HT_CANCELING_TRANSPORT_ERROR, 11, false)

int CKSIPDialogInvite::HT_CANCELING_CONFIRM_RESOK(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CANCELING_CONFIRM_RESOK");
  On2xxReceived(d);
  ApplySessionTimerResponse(d);
  // Does not set the ended flag, unlike the other CONFIRM handlers of this group: the 2xx has set
  // up a call that still has to be taken down.
  Raise("HT_CANCELING_CONFIRM_RESOK", 9, d);
  return 0;
}

SIMPLE_HANDLER(HT_CANCELING_CONFIRM_CANCEL_RES, 7, true)
SIMPLE_HANDLER(HT_CANCELING_CONFIRM_RESREJECT, 8, true)
SIMPLE_HANDLER(HT_CANCELING_CONFIRM_TIMEOUT, 10, true)
SIMPLE_HANDLER(HT_CANCELING_CONFIRM_TRANSPORT_ERROR, 11, true)

int CKSIPDialogInvite::HT_INVITE(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_INVITE");
  CKSIPWMessage* request = d.transaction ? d.transaction->GetRequest() : m_lastRequest.Get();
  if (request) {
    // The remote target, the route set and the connection are taken from the INVITE before event
    // 12, so an answer given from within the event can already rely on them.
    SetContact(request);
    SetRouteSet(request, 0);
    RememberConnection(request, d.transaction);
  }
  DumpID();
  NegotiateSessionTimer(d);
  Check100rel(d);
  SetNack(d.id);
  DialogInfo(1, "trying");
  Raise("HT_INVITE", 12, d);
  return 0;
}

SIMPLE_HANDLER(HT_CALLED_RESPROV, 13, false)

int CKSIPDialogInvite::HT_CALLED_RESOK(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CALLED_RESOK");
  // The timer was only negotiated when the INVITE came in; it starts here, with the 2xx. The
  // "confirmed" notice also goes out now and does not wait for the ACK.
  StartSessionTimerAfterResponse(d);
  DialogInfo(2, "confirmed");
  Raise("HT_CALLED_RESOK", 14, d);
  return 0;
}

// A received CANCEL (16) does not end the dialog, because the INVITE itself still needs a final
// response. A rejection, a timeout or a transport error does.
SIMPLE_HANDLER(HT_CALLED_RESREJECT, 15, true)
SIMPLE_HANDLER(HT_CALLED_CANCEL, 16, false)
SIMPLE_HANDLER(HT_CALLED_TIMEOUT, 17, true)
SIMPLE_HANDLER(HT_CALLED_TRANSPORT_ERROR, 18, true)
SIMPLE_HANDLER(HT_CANCELED_PENDING_SEND_CANCEL_RES, 19, false)
SIMPLE_HANDLER(HT_CANCELED_PENDING_SEND_RESREJECT, 20, false)
SIMPLE_HANDLER(HT_CANCELED_PENDING_TIMEOUT, 21, false)

int CKSIPDialogInvite::HT_CANCELED_PENDING_SEND_RESOK(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CANCELED_PENDING_SEND_RESOK");
  // The call was accepted although a CANCEL had arrived, so the session timer starts as for any
  // other 2xx and the dialog stays open.
  StartSessionTimerAfterResponse(d);
  Raise("HT_CANCELED_PENDING_SEND_RESOK", 22, d);
  return 0;
}

// As on the calling side, the PENDING and CONFIRM handlers raise the same codes, 19, 20, 21 and
// 23, and only the CONFIRM ones end the dialog.
SIMPLE_HANDLER(HT_CANCELED_PENDING_TRANSPORT_ERROR, 23, false)
SIMPLE_HANDLER(HT_CANCELED_CONFIRM_SEND_CANCEL_RES, 19, true)
SIMPLE_HANDLER(HT_CANCELED_CONFIRM_SEND_RESREJECT, 20, true)
SIMPLE_HANDLER(HT_CANCELED_CONFIRM_TIMEOUT, 21, true)
SIMPLE_HANDLER(HT_CANCELED_CONFIRM_TRANSPORT_ERROR, 23, true)

int CKSIPDialogInvite::HT_CONNECTED_REQUEST(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CONNECTED_REQUEST");
  NegotiateSessionTimer(d);
  // Set before the event, since the receiver may answer from within it: the answer's handler
  // clears the mark, and setting it afterwards would leave it on with nothing in progress.
  if (m_optionFlags & KSIP_DIOPT_QUEUE_ALL) m_requestInProgress = 1;
  Raise("HT_CONNECTED_REQUEST", 24, d);
  return 0;
}

int CKSIPDialogInvite::HT_CONNECTED_INVITE(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CONNECTED_INVITE");
  CKSIPWMessage* request = d.transaction ? d.transaction->GetRequest() : m_lastRequest.Get();
  // An INVITE inside the dialog may move the remote target, but one without a Contact keeps the
  // present target. The route set is not touched here, as SIP fixes it when the dialog is set up.
  if (request && request->m_contact.IsSet()) SetContact(request);
  DumpID();
  NegotiateSessionTimer(d);
  Check100rel(d);
  SetNack(d.id);
  Raise("HT_CONNECTED_INVITE", 25, d);
  return 0;
}

int CKSIPDialogInvite::HT_CONNECTED_ACK(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CONNECTED_ACK");
  RecomputeNack();
  // Nothing in these handlers clears this flag again, so it holds from the first ACK on. SyncFull
  // runs after it and after the NACK change, and the queue is served last, once the event has been
  // delivered.
  m_optionFlags |= KSIP_DIOPT_RR_FROZEN;
  SyncFull();
  Raise("HT_CONNECTED_ACK", 26, d);
  ServeQueue();
  return 0;
}

int CKSIPDialogInvite::HT_CONNECTED_SEND_INVITE(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CONNECTED_SEND_INVITE");
  CKSIPWMessage* request = d.transaction ? d.transaction->GetRequest() : m_lastRequest.Get();
  if (request) m_initialRequest.Assign(request);
  Check100relOut(d);
  SetNack(d.id);
  Raise("HT_CONNECTED_SEND_INVITE", 27, d);
  return 0;
}

int CKSIPDialogInvite::HT_CONNECTED_SEND_REQUEST(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CONNECTED_SEND_REQUEST");
  // The mark is taken off by HT_CONNECTED_RESOK or HT_CONNECTED_RESREJECT, through
  // EndRequestInProgress, when the final response arrives.
  if (m_optionFlags & KSIP_DIOPT_QUEUE_ALL) m_requestInProgress = 1;
  Raise("HT_CONNECTED_SEND_REQUEST", 28, d);
  return 0;
}

int CKSIPDialogInvite::HT_CONNECTED_SEND_ACK(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CONNECTED_SEND_ACK");
  // Same steps in the same order as HT_CONNECTED_ACK, for the side that sends the ACK.
  RecomputeNack();
  m_optionFlags |= KSIP_DIOPT_RR_FROZEN;
  SyncFull();
  Raise("HT_CONNECTED_SEND_ACK", 29, d);
  ServeQueue();
  return 0;
}

SIMPLE_HANDLER(HT_CONNECTED_SEND_CANCEL, 30, false)
SIMPLE_HANDLER(HT_CONNECTED_CANCEL, 31, false)
SIMPLE_HANDLER(HT_CONNECTED_RESPROV, 32, false)

int CKSIPDialogInvite::HT_CONNECTED_RESOK(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CONNECTED_RESOK");
  bool invite = d.method == KSIP_METHOD_INVITE;
  if (invite) On2xxReceived(d);
  ApplySessionTimerResponse(d);
  Raise("HT_CONNECTED_RESOK", 33, d);
  if (invite) {
    // The ACK follows event 33, and the flag is read only after the event has had access to the
    // descriptor. Without the flag no ACK is sent from here. The queue is not served for an
    // INVITE, as HT_CONNECTED_SEND_ACK does that.
    if (d.flags & KSIP_TD_AUTO_ACK) SendACKForTransaction(d, nullptr, nullptr, 0, nullptr);
  } else {
    EndRequestInProgress(d);
  }
  return 0;
}

int CKSIPDialogInvite::HT_CONNECTED_RESREJECT(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CONNECTED_RESREJECT");
  bool invite = d.method == KSIP_METHOD_INVITE;
  // Rejecting an INVITE inside the dialog leaves the existing call standing, so only the recorded
  // transaction is reset and m_ended is not set.
  if (invite) RecomputeNack();
  Raise("HT_CONNECTED_RESREJECT", 34, d);
  // A status of 491 means that both sides sent an INVITE at once. With KSIP_DIOPT_491 set a timer
  // is started for the resend; other INVITE rejections need nothing more here.
  if (!invite) {
    EndRequestInProgress(d);
  } else if ((m_optionFlags & KSIP_DIOPT_491) && status_of(d, m_lastResponse.Get()) == 491) {
    SetTimer(m_haWord, k491Timer);
    ksip_trace3("ksip:DLG[%d]:491: resend timer set {timeout=%d,arg=%d}\n", m_dialogId, m_haWord, k491Timer);
  }
  return 0;
}

int CKSIPDialogInvite::HT_CONNECTED_SEND_RESOK(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CONNECTED_SEND_RESOK");
  StartSessionTimerAfterResponse(d);
  Raise("HT_CONNECTED_SEND_RESOK", 36, d);
  // Has an effect only for methods other than INVITE with KSIP_DIOPT_QUEUE_ALL on, and comes after
  // the event so that a queued request cannot overtake the report of this one.
  EndRequestInProgress(d);
  return 0;
}

int CKSIPDialogInvite::HT_CONNECTED_SEND_RESREJECT(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CONNECTED_SEND_RESREJECT");
  Raise("HT_CONNECTED_SEND_RESREJECT", 37, d);
  EndRequestInProgress(d);
  return 0;
}

// In the connected state a BYE, a timeout or a response error is only reported. Of this group's
// connected handlers the transport error alone ends the dialog, while all the TERMINATING ones do,
// even for a provisional response.
SIMPLE_HANDLER(HT_CONNECTED_SEND_RESPROV, 35, false)
SIMPLE_HANDLER(HT_CONNECTED_CANCEL_RES, 38, false)
SIMPLE_HANDLER(HT_CONNECTED_SEND_CANCEL_RES, 39, false)
SIMPLE_HANDLER(HT_CONNECTED_TIMEOUT_ST, 40, false)
SIMPLE_HANDLER(HT_CONNECTED_BYE, 43, false)
SIMPLE_HANDLER(HT_CONNECTED_SEND_BYE, 44, false)
SIMPLE_HANDLER(HT_CONNECTED_RESERROR, 41, false)
SIMPLE_HANDLER(HT_CONNECTED_TIMEOUT_CT, 42, false)
SIMPLE_HANDLER(HT_CONNECTED_TRANSPORT_ERROR, 45, true)
SIMPLE_HANDLER(HT_TERMINATING_SEND_RESOK, 47, true)
SIMPLE_HANDLER(HT_TERMINATING_SEND_RESPROV, 46, true)
SIMPLE_HANDLER(HT_TERMINATING_SEND_RESREJECT, 48, true)
SIMPLE_HANDLER(HT_TERMINATING_RESOK, 50, true)
SIMPLE_HANDLER(HT_TERMINATING_RESPROV, 49, true)
SIMPLE_HANDLER(HT_TERMINATING_RESREJECT, 51, true)
SIMPLE_HANDLER(HT_TERMINATING_RESERROR, 52, true)
SIMPLE_HANDLER(HT_TERMINATING_TIMEOUT_CT, 53, true)
SIMPLE_HANDLER(HT_TERMINATING_TIMEOUT_ST, 54, true)
SIMPLE_HANDLER(HT_TERMINATING_TRANSPORT_ERROR, 55, true)
SIMPLE_HANDLER(HT_TERMINATING_BYE_RES, 56, true)
SIMPLE_HANDLER(HT_TERMINATING_SEND_BYE_RES, 57, true)

int CKSIPDialogInvite::HT_DESTROY(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_DESTROY");
  // This is the one place that sends "terminated"; handlers that set the ended flag do not send
  // it. Event 58 leaves the flag alone.
  DialogInfo(3, "terminated");
  Raise("HT_DESTROY", 58, d);
  return 0;
}

int CKSIPDialogInvite::HT_CALLED_PRACK(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CALLED_PRACK");
  // A received PRACK is processed before its event is raised; sent PRACKs and the responses to
  // them are only reported.
  HandlePRACK(d);
  Raise("HT_CALLED_PRACK", 62, d);
  return 0;
}

SIMPLE_HANDLER(HT_CALLED_SEND_RES_PRACK, 63, false)
SIMPLE_HANDLER(HT_CALLING_SEND_PRACK, 64, false)
SIMPLE_HANDLER(HT_CALLING_PRACK_RES, 65, false)

int CKSIPDialogInvite::HT_CONNECTED_PRACK(int, int, int, int, TKSIPTransactionDescriptor& d) {
  TraceHandler("HT_CONNECTED_PRACK");
  HandlePRACK(d);
  Raise("HT_CONNECTED_PRACK", 66, d);
  return 0;
}

// None of these sets the ended flag, not even a BYE sent or received before the call is connected
// (70 and 71).
SIMPLE_HANDLER(HT_CONNECTED_SEND_PRACK, 67, false)
SIMPLE_HANDLER(HT_CONNECTED_PRACK_RES, 68, false)
SIMPLE_HANDLER(HT_CONNECTED_SEND_PRACK_RES, 69, false)
SIMPLE_HANDLER(HT_CALLING_SEND_BYE, 70, false)
SIMPLE_HANDLER(HT_CALLED_BYE, 71, false)
SIMPLE_HANDLER(HT_EARLY_REQ, 72, false)
SIMPLE_HANDLER(HT_SEND_EARLY_REQ, 73, false)
SIMPLE_HANDLER(HT_EARLY_RES, 74, false)
SIMPLE_HANDLER(HT_SEND_EARLY_RES, 75, false)
SIMPLE_HANDLER(HT_TERMINATED_SEND_RESPROV, 76, false)
SIMPLE_HANDLER(HT_TERMINATED_SEND_RESOK, 77, false)
SIMPLE_HANDLER(HT_TERMINATED_SEND_RESREJECT, 78, false)

#undef SIMPLE_HANDLER
