// The call dialog's events, its calls and its life cycle. The offer/answer half is in
// SM_PhoneDialogOffer.cpp, the transfer half in SM_PhoneDialogTransfer.cpp.
#include "SM_PhoneDialog.h"

#include <stdarg.h>

#include <atomic>

#include "common2/src/base/cmn_log.h"
#include "common2/src/conn/api/conn_connection.h"
#include "signalling/KSeptSIPconn.h"
#include "signalling/SIPstackSM.h"
#include "signalling/SmCallLeg.h"
#include "signalling/VodoDN.h"
#include "sip/dialog/CKSIPDialogManager.h"
#include "sip/stack/message/CKHdrSet.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPTransaction.h"
#include "sip/stack/transport/CKSIPTransport.h"

namespace {

// Raised by the constructor and lowered by the destructor, so a dialog whose hold is never
// released stays counted.
std::atomic<int> g_live{0};

// Log message ids of the call dialog's lines.
enum {
  kLogAccepted = 53050,
  kLogRejected = 53051,
  kLogNotImplemented = 53056,
};

// Status code recorded for a response sent without a transaction at hand.
constexpr int kNoTransactionCode = 707;

struct EventNameRow {
  int event;
  const char* name;
};

// The numbers are the ones HandleEvent switches on. Gaps such as 5, 11 and 22 have no row:
// EventName gives an empty string for them and the log line shows the number alone.
const EventNameRow kEventNames[] = {
    {0, "Sent:INVITE"},
    {1, "CALLING/ResPROV"},
    {2, "CALLING/ResREJECT"},
    {3, "CALLING/Timeout"},
    {4, "CALLING/ResOK"},
    {6, "CALLING/Sent:CANCEL"},
    {7, "CANCEL-resp"},
    {8, "CANCEL/ResREJECT"},
    {9, "CANCEL/ResOK"},
    {10, "CANCEL/Timeout"},
    {12, "INVITE"},
    {13, "CALLED/ResPROV"},
    {14, "CALLED/ResOK"},
    {15, "CALLED/ResREJECT"},
    {16, "CALLED/CANCELED"},
    {17, "CALLED/Timeout"},
    {18, "CALLED/TransportERROR"},
    {19, "CANCELED/Sent:CANCEL-resp"},
    {20, "CANCELED/Sent:ResREJECT"},
    {21, "CANCELED/Timeout"},
    {24, "CONNECTED/REQUEST"},
    {25, "CONNECTED/ReINVITE"},
    {26, "CONNECTED/ACK"},
    {27, "CONNECTED/Sent:ReINVITE"},
    {28, "CONNECTED/Sent:REQUEST"},
    {29, "CONNECTED/Sent:ACK"},
    {30, "CONNECTED/Sent:CANCEL"},
    {31, "CONNECTED/CANCEL"},
    {32, "CONNECTED/ResPROV"},
    {33, "CONNECTED/ResOK"},
    {34, "CONNECTED/ResREJECT"},
    {35, "CONNECTED/Sent:ResPROV"},
    {36, "CONNECTED/Sent:ResOK"},
    {37, "CONNECTED/Sent:ResREJECT"},
    {40, "CONNECTED/TimeoutST"},
    {42, "CONNECTED/TimeoutCT"},
    {43, "BYE"},
    {44, "Sent:BYE"},
    {45, "CONNECTED/TransportERROR"},
    {53, "TERMINATING/TimeoutCT"},
    {54, "TERMINATING/TimeoutST"},
    {56, "TERMINATING/BYE-resp"},
    {57, "TERMINATING/Sent:BYE-resp"},
    {58, "DESTROY"},
    {62, "CALLED/PRACK"},
    {63, "CALLED/Sent:PRACKresp"},
    {64, "CALLING/Sent:PRACK"},
    {65, "CALLING/PRACKresp"},
    {66, "CONNECTED/PRACK"},
    {67, "CONNECTED/Sent:PRACK"},
    {68, "CONNECTED/PRACKresp"},
    {69, "CONNECTED/Sent:PRACKresp"},
    {72, "EARLY/REQ"},
    {73, "EARLY/Sent:REQ"},
    {74, "EARLY/Resp"},
    {75, "EARLY/Sent:RES"},
};

// Events whose prologue line carries the time.
bool timed_event(int event) {
  // These are the rows of kEventNames with "Timeout" in their name. A new timeout event needs an
  // entry here, or its line is logged without the time.
  switch (event) {
    case 3:
    case 10:
    case 17:
    case 21:
    case 40:
    case 42:
    case 53:
    case 54:
      return true;
    default:
      return false;
  }
}

// The log sink takes "%.3T" itself, so these lines go unchecked by printf.
void pd_log(int id, const char* format, ...) {
  va_list args;
  va_start(args, format);
  cmn_vlog(id, format, args);
  va_end(args);
}

// Copies the first line of the message without its line end. The scan is bounded by the message
// length, so text without CR or LF is copied whole; a null or empty message gives an empty string.
CKSString request_line(CKSIPWMessage* m) {
  if (!m || !m->MessageStart()) return CKSString();
  const char* start = m->MessageStart();
  const char* end = start;
  const char* limit = start + m->MessageLength();
  while (end < limit && *end != '\r' && *end != '\n') ++end;
  return CKSString(start, static_cast<int>(end - start));
}

}  // namespace

SM_PhoneDialog::SM_PhoneDialog(SIPstackSM* stack, int dialog_id)
    : CKSIPDialogInvite(stack->MessageFactory(), stack->GetTransactionManager(), stack->DialogManager()),
      m_stack(stack) {
  AddOptionFlags(stack->DialogFlags());
  // Held until the dialog is out of service (LetGo).
  AddRef();
  ++g_live;
  // With id 0 the dialog is neither given a Call-ID nor registered under an id here.
  if (dialog_id != 0) {
    // The Call-ID first, so that the manager indexes the dialog under it too.
    if (m_callId.IsEmpty() && m_factory) m_factory->GenerateCallId(m_callId);
    sm_register_dialog_with_id(stack->DialogManager(), this, dialog_id);
  }
}

// Paired dialogs point at each other, so both links are cleared before this one goes. A leg still
// held here moves back to the previous dialog; TakeLeg then empties m_leg and the delete below
// does nothing. Without a previous dialog the leg is deleted along with this one.
SM_PhoneDialog::~SM_PhoneDialog() {
  DropReferredCall();
  if (m_next) m_next->m_prev = nullptr;
  m_next = nullptr;
  if (m_prev) {
    SM_PhoneDialog* prev = m_prev;
    prev->m_next = nullptr;
    m_prev = nullptr;
    if (m_leg) prev->TakeLeg(this, true);
  }
  delete m_leg;
  m_leg = nullptr;
  --g_live;
}

int SM_PhoneDialog::Live() { return g_live.load(); }

const char* SM_PhoneDialog::EventName(int event) {
  for (const auto& row : kEventNames)
    if (row.event == event) return row.name;
  return "";
}

// Only stores the pointer: a leg held before is not deleted here, which is why TakeLeg deletes it
// first. The leg's back pointer has to be set as well, since EventLeg compares it to tell whose
// leg it found.
void SM_PhoneDialog::SetLeg(SmCallLeg* leg) {
  m_leg = leg;
  if (leg) leg->SetDialog(this);
}

// Moves ownership of the leg from the other dialog to this one. The other's pointer is cleared
// first, because each dialog deletes its leg in the destructor. If the other has no leg, nothing
// happens and our own leg is kept.
void SM_PhoneDialog::TakeLeg(SM_PhoneDialog* other, bool log) {
  if (!other || other == this) return;
  SmCallLeg* leg = other->m_leg;
  other->m_leg = nullptr;
  if (!leg) return;
  // A leg of our own would be lost: the dialog keeps one leg.
  if (m_leg && m_leg != leg) delete m_leg;
  SetLeg(leg);
  if (log) pd_log(0, "\n%.3T: -- SIPconnector[%dx] moved to SIPdialog[%d] --\n", leg->LegId(),
                  static_cast<int>(GetDialogId()));
}

// During a transfer or replacement a dialog may have no leg while its neighbour has one. The
// neighbour's leg then gets the events, with foreign set so that it can tell them from those of
// its own dialog. The previous dialog is asked before the next; null comes back when none of the
// three has a leg.
SmCallLeg* SM_PhoneDialog::EventLeg(bool* foreign) {
  SmCallLeg* leg = m_leg;
  if (!leg && m_prev) leg = m_prev->m_leg;
  if (!leg && m_next) leg = m_next->m_leg;
  if (foreign) *foreign = leg && leg->GetDialog() != this;
  return leg;
}

void SM_PhoneDialog::OnInviteEvent(int event, TKSIPTransactionDescriptor* info) { OnDialogEventResult(event, info); }

// Entry point for the events of the dialog layer: logs the event, then hands it to HandleEvent and
// returns its result, which OnInviteEvent drops.
int SM_PhoneDialog::OnDialogEventResult(int event, TKSIPTransactionDescriptor* info) {
  const char* name = EventName(event);
  // Cleared for each event, so that a text set while handling an earlier one cannot end up in the
  // Reason header of a later BYE.
  m_reason = nullptr;
  // A descriptor without a transaction leaves the previous one in m_current.
  if (info && info->transaction) m_current = *info;
  CKSString line = CKSString::Sprintf("SIPdialog[%d] event %d %s", static_cast<int>(GetDialogId()), event, name);
  if (info && info->method != 0) line += CKSString::Sprintf(" (re:%s)", ksip_method_name(static_cast<int>(info->method)));
  if (timed_event(event))
    pd_log(0, "%s at %.3T\n", line.GetString());
  else
    pd_log(0, "%s\n", line.GetString());
  // A leg may end the call inside the event: the dialog stays until the handling ends.
  AddRef();
  int r = HandleEvent(event, info);
  Release();
  return r;
}

// Keeps the address a request came from. Without a transaction, transport or host the earlier
// address stays, so the values may be older than the current request.
void SM_PhoneDialog::RememberSource(TKSIPTransactionDescriptor* info) {
  CKSIPTransport* t = info && info->transaction ? info->transaction->GetTransport() : nullptr;
  if (!t || !t->GetPeerHost()) return;
  m_sourceHost = t->GetPeerHost();
  m_sourcePort = t->GetPeerPort();
}

int SM_PhoneDialog::HandleEvent(int event, TKSIPTransactionDescriptor* info) {
  // A new INVITE normally has no leg yet: OnIncomingINVITE obtains it, so this event goes around
  // the leg lookup and the common steps below.
  if (event == 12) return OnIncomingINVITE(info);
  bool foreign = false;
  SmCallLeg* leg = EventLeg(&foreign);
  if (event > 75) return 0;
  CKSIPTransaction* t = info ? info->transaction : nullptr;
  int r = 0;
  // The three leg steps of the table; a negative result ends the handling.
#define RECORD_IN(message) \
  if (leg && (r = leg->RecordIncoming((message), foreign)) < 0) return r
// The code is a method id for a request and a status for a response. Null text with length -1 is
// passed where no message is at hand.
#define RECORD_OUT(code, text, length) \
  if (leg && (r = leg->RecordOutgoing((code), foreign, (text), (length))) < 0) return r
// As with the two macros above, a negative result returns from HandleEvent at once, so whatever
// follows in the case, answers included, is skipped. The order of steps within a case therefore
// matters.
#define NOTIFY() \
  if (leg && (r = leg->on_dialog_event(event, this, info)) < 0) return r

  switch (event) {
    case 0:
    case 27:
    case 28:
    case 44:
    case 64:
    case 73: {
      // Done while the transaction has its transport: the timeout cases below may come without one
      // and then block the address kept here.
      RememberPeer(t);
      // The transaction's own request is preferred; the dialog's last one serves only when the
      // transaction has none.
      CKSIPWMessage* request = t && t->GetRequest() ? t->GetRequest() : GetLastRequest();
      if (request) {
        RECORD_OUT(request->GetMethodId(), request->MessageStart(), request->MessageLength());
      }
      NOTIFY();
      return 0;
    }
    case 29: {
      RememberPeer(t);
      CKSIPWMessage* ack = GetAck();
      if (ack) {
        RECORD_OUT(KSIP_METHOD_ACK, ack->MessageStart(), ack->MessageLength());
      }
      NOTIFY();
      return 0;
    }
    case 1: {
      CKSIPWMessage* response = GetLastResponse();
      RECORD_IN(response);
      NOTIFY();
      // TrackOffer runs before the acknowledgement, so the offer state already takes this response
      // into account when AckReliableProvisional runs. A response that does not require 100rel is
      // only tracked, as SIP has no acknowledgement for it.
      if (Requires100rel(response)) {
        TrackOffer(SM_CTX_PROV_100REL, response);
        AckReliableProvisional(info);
      } else {
        TrackOffer(SM_CTX_PROV, response);
      }
      // With a previous dialog, this call's progress is also that dialog's transfer progress, so
      // the status is passed on to it: a 180 here is reported there as 180.
      if (m_prev && response) m_prev->NotifyReferProgress(response->GetStatusCode());
      return 0;
    }
    case 2: {
      CKSIPWMessage* response = GetLastResponse();
      RECORD_IN(response);
      // In SIP the ACK to a rejection belongs to the INVITE transaction and is not sent by the
      // dialog, so it is recorded without text.
      RECORD_OUT(KSIP_METHOD_ACK, nullptr, -1);
      NOTIFY();
      if (response && m_prev) m_prev->NotifyReferProgress(response->GetStatusCode());
      return 0;
    }
    // The leg hears of the timeout first, then the silent peer is blocked. If t is null or has
    // lost its transport, BlacklistPeer takes the address kept by RememberPeer.
    case 3:
    case 17:
    case 21:
    case 42:
    case 53:
    case 54:
      NOTIFY();
      BlacklistPeer(t);
      return 0;
    case 40:
      NOTIFY();
      // Set just before SendBYE, which adds it to the header: here the BYE carries Reason:
      // SIP;cause=408;text="timeout-ST".
      m_reason = "timeout-ST";
      SendBYE(408, nullptr);
      RECORD_OUT(KSIP_METHOD_BYE, nullptr, -1);
      return 0;
    case 4: {
      CKSIPWMessage* response = GetLastResponse();
      RECORD_IN(response);
      NOTIFY();
      // The description is judged before the ACK, but the ACK goes out whatever the verdict,
      // because SIP requires one for every 2xx. A call that cannot be used is ended afterwards:
      // with code 488 the peer gets the ACK and then a BYE with cause 488. Otherwise the leg is
      // told that the call is acknowledged.
      int code = TrackOffer(SM_CTX_2XX, response);
      AckResponse(info);
      if (m_prev) m_prev->NotifyReferProgress(200);
      if (code > 200)
        SendBYE(code, nullptr);
      else if (leg)
        r = leg->on_dialog_ACKed();
      return r;
    }
    case 6:
    case 30:
      RECORD_OUT(KSIP_METHOD_CANCEL, nullptr, -1);
      NOTIFY();
      return 0;
    case 7:
    case 32:
    case 56:
    case 65:
    case 74:
      RECORD_IN(GetLastResponse());
      NOTIFY();
      return 0;
    case 8:
    case 34:
      RECORD_IN(GetLastResponse());
      RECORD_OUT(KSIP_METHOD_ACK, nullptr, -1);
      NOTIFY();
      return 0;
    // Neither event is passed to the leg. TakeOutOfService ignores repeated calls, so it does not
    // matter if both arrive.
    case 10:
    case 58:
      TakeOutOfService();
      return 0;
    case 13:
    case 15:
    case 20:
    case 35:
    case 37:
    case 63:
    case 75:
    case 14:
    case 19:
    case 36:
    case 57: {
      // The transaction's response gives the true status and text. Without it the status follows
      // from the event: 36 (Sent:ResOK) is recorded as 200, 37 (Sent:ResREJECT) as
      // kNoTransactionCode.
      CKSIPWMessage* response = t ? t->GetLastResponse() : nullptr;
      if (response) {
        RECORD_OUT(response->GetStatusCode(), response->MessageStart(), response->MessageLength());
      } else {
        const bool ok = event == 14 || event == 19 || event == 36 || event == 57;
        RECORD_OUT(ok ? 200 : kNoTransactionCode, nullptr, -1);
      }
      NOTIFY();
      return 0;
    }
    case 16: {
      RECORD_IN(GetLastRequest());
      NOTIFY();
      // Two transactions need an answer: the CANCEL gets 200 and the INVITE it cancels gets 487.
      Respond(info, 200, nullptr, nullptr, 0);
      TKSIPTransactionDescriptor invite = GetNackTransaction();
      // Id 0 means that no such transaction was found. The server check keeps the 487 from going
      // to an INVITE that this side sent.
      if (invite.id == 0) invite = GetInviteDescriptor();
      if (invite.transaction && invite.IsServer()) Respond(&invite, 487, nullptr, nullptr, 0);
      return 0;
    }
    case 24:
    case 72:
      return OnInDialogRequest(event, info);
    case 25:
      return OnReINVITE(info);
    case 26:
      return OnACK(info);
    case 31:
      RECORD_IN(GetLastRequest());
      NOTIFY();
      return 0;
    case 33: {
      CKSIPWMessage* response = GetLastResponse();
      RECORD_IN(response);
      NOTIFY();
      // This event covers a 2xx to any request of the connected dialog, but only an INVITE takes
      // an ACK. A 200 to an INFO, for instance, ends with the leg's notification.
      if (info && info->method == KSIP_METHOD_INVITE) {
        int code = TrackOffer(SM_CTX_2XX, response);
        AckResponse(info);
        if (m_prev) m_prev->NotifyReferProgress(200);
        // An answer that cannot be used ends the call, as for the first 2xx.
        if (code > 200) SendBYE(code, nullptr);
      }
      return 0;
    }
    case 43:
      RememberSource(info);
      RECORD_IN(GetLastRequest());
      NOTIFY();
      Respond(info, 200, nullptr, nullptr, 0);
      return 0;
    case 62:
    case 66: {
      CKSIPWMessage* request = GetLastRequest();
      RECORD_IN(request);
      NOTIFY();
      // TrackOffer may change m_offerState, so the state is read after it. If the exchange now
      // stands at the PRACK, the response goes through RespondWithSDP with the resulting code;
      // otherwise a plain 200 is enough.
      int code = TrackOffer(SM_CTX_PRACK, request);
      if (m_offerState == SM_OFFER_PRACK)
        RespondWithSDP(info, code);
      else
        Respond(info, 200, nullptr, nullptr, 0);
      return 0;
    }
    default:
      return 0;
  }
#undef RECORD_IN
#undef RECORD_OUT
#undef NOTIFY
}

// Turns a received INVITE into a call: a Replaces match takes over an existing call, otherwise the
// account supplies a leg, the offer is tracked and the code decides the answer. In code, up to 200
// means accepted, above 200 rejected, and 0 that nothing is sent yet.
int SM_PhoneDialog::OnIncomingINVITE(TKSIPTransactionDescriptor* info) {
  CKSIPWMessage* invite = info && info->transaction ? info->transaction->GetRequest() : GetLastRequest();
  if (!invite) return -1;
  RememberSource(info);
  if (CKSIPTransport* transport = info && info->transaction ? info->transaction->GetTransport() : nullptr)
    if (transport->GetType() >= 1 && transport->GetType() <= 3) m_inviteTransport = transport->GetType();
  if (SM_PhoneDialog* replaced = MatchReplaces(invite)) return OnReplaces(replaced, invite, info);
  // A dialog that already has a leg cannot take a second call.
  if (m_leg) return Respond(info, 500, nullptr, nullptr, 0);
  int rue = 0;
  int code = 0;
  KSeptSIPconn* call = m_stack->on_incoming_dialog(this, invite, &rue, &code);
  // The account's leg must be a call leg of this kind; anything else is not a leg here.
  SmCallLeg* leg = dynamic_cast<SmCallLeg*>(call);
  if (leg) SetLeg(leg);
  int r = 0;
  if (m_leg) {
    if ((r = m_leg->on_dialog_event(12, this, info)) < 0) return r;
    if ((r = m_leg->RecordIncoming(invite, false)) < 0) return r;
  }
  // Without a leg only a rejection can stand: if the account gives 486 and no call, 486 goes out
  // further down, while 180 or 200 without a call leg becomes 500.
  if (code <= 200 && !m_leg) return Respond(info, 500, nullptr, nullptr, 0);
  if (code <= 200) {
    // With h 0 the leg chooses the code through QueueINVITEResponse. Otherwise a failure of the
    // offer wins over the account's code, while a usable offer does not raise a provisional one:
    // 180 with h 488 becomes 488, 180 with h 200 stays 180.
    int h = TrackOffer(SM_CTX_INVITE, invite);
    if (h == 0)
      code = m_leg->QueueINVITEResponse(code);
    else if (code == 200 || h > 200)
      code = h;
  }
  const CKSString line = request_line(invite);
  if (code < 201) {
    pd_log(kLogAccepted, "SIPdialog[%d] %s%s\n", static_cast<int>(GetDialogId()), line.GetString(), "");
    if (m_leg) m_leg->on_dialog_accepted();
  } else {
    pd_log(kLogRejected, "SIPdialog[%d] %s -- rejected %d%s\n", static_cast<int>(GetDialogId()), line.GetString(),
           code, "");
  }
  // Code 0 leaves the INVITE unanswered for now.
  if (code != 0) return RespondWithSDP(info, code);
  return 0;
}

// Here this is the new dialog and d the one named by Replaces. The old call's leg hears of the
// INVITE first, marked as foreign because it still belongs to d, and may stop the handling with a
// negative result.
int SM_PhoneDialog::OnReplaces(SM_PhoneDialog* d, CKSIPWMessage* invite, TKSIPTransactionDescriptor* info) {
  int r = 0;
  if (SmCallLeg* leg = d->m_leg) {
    if ((r = leg->on_dialog_event(12, this, info)) < 0) return r;
    if ((r = leg->RecordIncoming(invite, true)) < 0) return r;
  }
  const int state = d->GetState();
  if (state == kCalled) {
    d->RespondToINVITE(487, false);
    return Respond(info, 183, nullptr, nullptr, 0);
  }
  // Only a confirmed call can be taken over from here on; any other state is answered as a call
  // that does not exist.
  if (state != kConnected) return Respond(info, 481, nullptr, nullptr, 0);
  // Only the account's server or the replaced call's own peer may take a confirmed call.
  if (!MayReplaceConfirmed(d, info)) {
    pd_log(0, "SIPdialog[%d] Replaces: Dialog[%d] refused, not from the server or the peer (%s:%d)\n",
           static_cast<int>(GetDialogId()), static_cast<int>(d->GetDialogId()), m_sourceHost.GetString(),
           m_sourcePort);
    return Respond(info, 403, nullptr, nullptr, 0);
  }
  // Anything but 200 from the old leg is a refusal: no leg moves, d goes on and the code is sent
  // as the answer.
  int code = d->m_leg ? d->m_leg->AcceptReplacement(this) : 200;
  if (code == 200) {
    // The leg has to move before d is terminated, so that d no longer holds it when it ends. Only
    // then is the offer tracked, and its result replaces the 200.
    TakeLeg(d, true);
    d->Term(nullptr);
    code = TrackOffer(SM_CTX_INVITE, invite);
  }
  if (code == 0) {
    // The answer waits for the local description, as for a new call.
    if (m_leg) m_leg->QueueINVITEResponse(200);
    return 0;
  }
  return RespondWithSDP(info, code);
}

// Serves requests inside an early or confirmed dialog. The leg records the request and hears the
// event before the method is looked at; INFO, REFER and NOTIFY are then left to the leg, which
// also has to answer them.
int SM_PhoneDialog::OnInDialogRequest(int event, TKSIPTransactionDescriptor* info) {
  if (!m_leg || !m_leg->GetDialog()) return Respond(info, 500, nullptr, nullptr, 0);
  RememberSource(info);
  CKSIPWMessage* request = info && info->transaction ? info->transaction->GetRequest() : GetLastRequest();
  int r = 0;
  if ((r = m_leg->RecordIncoming(request, false)) < 0) return r;
  if ((r = m_leg->on_dialog_event(event, this, info)) < 0) return r;
  // Falls back to the descriptor's method when no message is available; with neither, 0 leads to
  // the 501 of the default branch.
  const int method = request ? request->GetMethodId() : (info ? static_cast<int>(info->method) : 0);
  switch (method) {
    case KSIP_METHOD_OPTIONS:
      return Respond(info, 200, nullptr, nullptr, 0);
    // A re-INVITE has its own event, 25, and goes to OnReINVITE, so one that arrives here is
    // refused.
    case KSIP_METHOD_INVITE:
      pd_log(0, "Incorrect event for this method\n");
      return Respond(info, 500, nullptr, nullptr, 0);
    case KSIP_METHOD_INFO:
      return m_leg->OnINFO(info, request);
    case KSIP_METHOD_REFER:
      // 491 is SIP's "Request Pending": the peer may repeat the REFER once the open transaction is
      // over.
      if (HasNackTransaction()) return Respond(info, 491, nullptr, nullptr, 0);
      return m_leg->OnREFER(info, request);
    case KSIP_METHOD_NOTIFY:
      return m_leg->OnNOTIFY(info, request);
    case KSIP_METHOD_UPDATE: {
      int code = TrackOffer(SM_CTX_UPDATE, request);
      // With 0 nothing is sent here; another value is sent at once, with the description.
      if (code == 0) return 0;
      return RespondWithSDP(info, code);
    }
    default:
      pd_log(kLogNotImplemented, "Method not implemented, rejected\n");
      return Respond(info, 501, nullptr, nullptr, 0);
  }
}

// Changes m_transactionTable, so it must not be called while walking the table. Both callers
// finish their walk first and pass a copy of the descriptor.
void SM_PhoneDialog::EndTransaction(const TKSIPTransactionDescriptor& descriptor) {
  CKSIPTransaction* t = descriptor.transaction;
  if (!t) return;
  // Transactions never report completion themselves: the dialog's own entry takes
  // the event and unregisters the transaction, which then ends.
  OnTransactionEvent(CKSIPTransactionUser::COMPLETE, t);
  t->Terminate();
}

// A peer that sends a new INVITE is taken to have received the answer to its previous one, so a
// server INVITE still waiting for its ACK is ended. The transaction of the new INVITE is skipped
// by its id. Returns the id of the dropped transaction, or 0 if there was none.
uint32_t SM_PhoneDialog::DropUnackedInvite(TKSIPTransactionDescriptor* info) {
  const uint32_t own = info ? info->id : 0;
  TKSIPTransactionDescriptor found;
  for (TransactionTable::Node* n = m_transactionTable.Head(); n; n = n->next) {
    const TKSIPTransactionDescriptor& d = n->value;
    if (d.id == own || !d.IsServer() || d.method != KSIP_METHOD_INVITE || !d.transaction) continue;
    // Either sign is enough to count the ACK as received: the flag or the stored message.
    if ((d.transaction->GetFlags() & KSIP_TRN_FLAG_ACK_RECEIVED) || d.transaction->GetAck()) continue;
    found = d;
    break;
  }
  if (found.id == 0) return 0;
  pd_log(0, "WARNING: assuming ACK was lost, dropping TRN[%d]\n", static_cast<int>(found.id));
  EndTransaction(found);
  return found.id;
}

// Ends the requests this side has sent and leaves received ones in place. EndCall uses it when
// neither a response, a CANCEL nor a BYE can end the call.
void SM_PhoneDialog::DropClientTransactions() {
  // Collected first: ending a transaction changes the table.
  TKSIPTransactionDescriptor drop[64];
  int count = 0;
  for (TransactionTable::Node* n = m_transactionTable.Head(); n; n = n->next) {
    const TKSIPTransactionDescriptor& d = n->value;
    if (d.IsServer()) {
      pd_log(0, "keep TRN[%d] server %s\n", static_cast<int>(d.id), ksip_method_name(static_cast<int>(d.method)));
      continue;
    }
    pd_log(0, "drop TRN[%d] client %s\n", static_cast<int>(d.id), ksip_method_name(static_cast<int>(d.method)));
    if (count < 64) drop[count++] = d;
  }
  for (int i = 0; i < count; ++i) EndTransaction(drop[i]);
}

int SM_PhoneDialog::OnReINVITE(TKSIPTransactionDescriptor* info) {
  CKSIPWMessage* request = info && info->transaction ? info->transaction->GetRequest() : GetLastRequest();
  RememberSource(info);
  bool foreign = false;
  SmCallLeg* leg = EventLeg(&foreign);
  int r = 0;
  if (leg && (r = leg->RecordIncoming(request, foreign)) < 0) return r;
  if (leg && (r = leg->on_dialog_event(25, this, info)) < 0) return r;
  // A neighbour's leg found by EventLeg only records and hears the re-INVITE; it cannot answer for
  // this dialog.
  if (!m_leg) return Respond(info, 500, nullptr, nullptr, 0);
  // Cleared away before the new offer is looked at, so that an old INVITE without its ACK does not
  // stand beside the new one.
  DropUnackedInvite(info);
  int code = m_leg->CheckReINVITE(this, request);
  // Only an accepted re-INVITE has its offer tracked. If f is 0 the leg queues the 200 and nothing
  // is sent now; if f is 488, that goes out. A refusal by CheckReINVITE is sent as it is.
  if (code == 200) {
    int f = TrackOffer(SM_CTX_REINVITE, request);
    if (f < 1) {
      m_leg->QueueINVITEResponse(200);
      return 0;
    }
    code = f;
  }
  return RespondWithSDP(info, code);
}

int SM_PhoneDialog::OnACK(TKSIPTransactionDescriptor* info) {
  if (!info || !info->transaction) {
    pd_log(0, "(no transaction, ACK ignored)\n");
    return 0;
  }
  CKSIPWMessage* ack = info->transaction->GetAck();
  bool foreign = false;
  SmCallLeg* leg = EventLeg(&foreign);
  int r = 0;
  if (leg && (r = leg->RecordIncoming(ack, foreign)) < 0) return r;
  if (leg && (r = leg->on_dialog_event(26, this, info)) < 0) return r;
  if (!m_leg) return 0;
  // The ACK may carry the answer to an offer sent in the 2xx, so it is tracked too. With 200 the
  // leg takes over and its result replaces the code.
  int code = TrackOffer(SM_CTX_ACK, ack);
  if (code == 200) code = m_leg->on_dialog_ACKed();
  // An ACK cannot be answered in SIP, so a failure from either step is told to the peer with a
  // BYE.
  if (code > 200) {
    pd_log(kLogRejected, "SIPdialog[%d]%s rejected %d %s\n", static_cast<int>(GetDialogId()), "", code,
           m_reason ? m_reason : "");
    SendBYE(code, nullptr);
  }
  return code;
}

// Takes ownership of headers, which may be null: AddMaxForwards supplies the set used from there
// on, and it is deleted after the send, whatever the result.
void SM_PhoneDialog::SendBYE(int cause, CKHdrSet* headers) {
  headers = m_stack->AddMaxForwards(headers);
  // Cause 0 sends no Reason header. Cause 488 without a text gives "SIP;cause=488".
  if (cause != 0) {
    CKSString value = CKSString::Sprintf("SIP;cause=%d", cause);
    if (m_reason) value += CKSString(";text=\"") + m_reason + "\"";
    headers->AddHeaderByName("Reason", value, true);
  }
  int r = SendRequest(KSIP_METHOD_BYE, nullptr, nullptr, 0, headers, nullptr);
  if (r < 0) pd_log(0, "SIPdialog[%d]:SendBYE failed(%d)\n", static_cast<int>(GetDialogId()), r);
  delete headers;
}

// Ends the call in the way its state allows. A ringing incoming call is declined with 603, an
// outgoing one is cancelled and a connected one gets a BYE; cause and dn matter only for the BYE.
// Anything else is taken out of service here. Returns -1 only for a dialog without an id.
int SM_PhoneDialog::EndCall(VodoDN* dn, int cause) {
  switch (GetState()) {
    case kCalled:
      RespondToINVITE(603, false);
      return 0;
    case kCalling: {
      TKSIPTransactionDescriptor invite = GetNackTransaction();
      if (invite.id == 0) invite = GetInviteDescriptor();
      // If there is no INVITE to cancel, or the CANCEL fails, control leaves the switch and the
      // dialog is dropped locally below.
      if (invite.id != 0 && Cancel(invite, nullptr) == 0) return 0;
      break;
    }
    case kConnected:
      SendBYE(cause, m_stack->AddUserAgent(dn, nullptr, nullptr));
      return 0;
    default:
      break;
  }
  if (GetDialogId() == 0) return -1;
  DropClientTransactions();
  TakeOutOfService();
  return 0;
}

// Takes ownership of headers, as SendBYE does, and returns the result of Initiate.
int SM_PhoneDialog::InitiateCall(const CKSIPWURI* request_uri, const CKSIPWEndPoint* from, const CKSIPWEndPoint* to,
                                 const char* contact, const char* via_prefix, const char* content_type,
                                 const char* body, CKHdrSet* headers, int transport, const char* host, int port) {
  headers = m_stack->AddMaxForwards(headers);
  // A null or empty contact keeps the one already set.
  if (contact && *contact) SetLocalContactText(contact);
  // A null and an empty body are treated alike: the INVITE goes out with neither body nor content
  // type, and NoteOfferSent is told that it carries no offer.
  const int length = body ? static_cast<int>(strlen(body)) : 0;
  int r = Initiate(request_uri, from, to, via_prefix, length > 0 ? content_type : nullptr, length > 0 ? body : nullptr,
                   length, headers, transport, host, port, nullptr);
  delete headers;
  NoteOfferSent(SM_OFFER_INVITE, length > 0);
  const CKSString uri =
      request_uri && request_uri->GetText() ? CKSString(request_uri->GetText(), request_uri->GetLength()) : CKSString();
  pd_log(0, "SIPdialog[%d] initiate(%s), offer-in-%s\n", static_cast<int>(GetDialogId()), uri.GetString(),
         sm_offer_state_name(m_offerState).GetString());
  return r;
}

// Sends an INVITE inside the dialog. Owns headers and treats an empty body in the same way as
// InitiateCall, so the offer state starts over with this INVITE.
int SM_PhoneDialog::SendReINVITE(const char* content_type, const char* body, CKHdrSet* headers) {
  headers = m_stack->AddMaxForwards(headers);
  const int length = body ? static_cast<int>(strlen(body)) : 0;
  int r = SendRequest(KSIP_METHOD_INVITE, length > 0 ? content_type : nullptr, length > 0 ? body : nullptr, length,
                      headers, nullptr);
  delete headers;
  NoteOfferSent(SM_OFFER_INVITE, length > 0);
  pd_log(0, "SIPdialog[%d] re-INVITE, offer-in-%s\n", static_cast<int>(GetDialogId()),
         sm_offer_state_name(m_offerState).GetString());
  return r;
}

int SM_PhoneDialog::ResendINVITE(const char* content_type, const char* body, CKHdrSet* headers) {
  // Only one repeat is made, so a server that keeps refusing the credentials cannot cause a loop.
  // Headers are deleted on this path too, because the caller has given them away.
  if (m_credentialsSent) {
    delete headers;
    return -1;
  }
  // The repeat uses the re-INVITE path, and the state reads connected just for that send. It must
  // be back at kCalling afterwards, so that the call is treated as one still being placed.
  SetState(kConnected);
  int r = SendReINVITE(content_type, body, headers);
  SetState(kCalling);
  m_credentialsSent = 1;
  return r;
}

void SM_PhoneDialog::OnBuildResponse(TKSIPTransactionDescriptor& d, int status, const char* content_type,
                                     const char* body, int length, CKHdrSet& headers, int flags) {
  CKSIPDialogInvite::OnBuildResponse(d, status, content_type, body, length, headers, flags);
  // Adds the local Contact to provisional responses to an INVITE, such as 180 or 183, so that the
  // peer can address requests in the early dialog. 100 is left out, and from 200 on the base
  // class's result stands.
  if (d.method != KSIP_METHOD_INVITE || status <= 100 || status >= 200 || GetLocalContactText().IsEmpty()) return;
  CKXPtr<CKHdrInfo> contact;
  // A nonzero result of Find means that there is no Contact yet, so a header set by the caller is
  // not doubled.
  if (headers.Find(contact, KSIP_HDR_CONTACT) != 0) headers.AddHeader(KSIP_HDR_CONTACT, GetLocalContactText(), true);
}

// Can be called from several places, such as a timeout, the DESTROY event or EndCall; only the
// first call has an effect.
void SM_PhoneDialog::TakeOutOfService() {
  if (m_outOfService) return;
  m_outOfService = true;
  // A transfer still waiting for DNS is not placed from a dialog that has gone.
  DropReferredCall();
  // The layer's DESTROY from a zero-delay timer, outside the event that asked for it.
  if (!m_lettingGo) {
    // Set before the timer, since LetGo must run only once: its Release gives back the single
    // reference taken in the constructor.
    m_lettingGo = true;
    if (conn_set_timer(0, &SM_PhoneDialog::LetGo, this) == 0) {
      // No timer: the dialog goes out of service now and keeps its hold.
      DESTROY();
    }
  }
}

// Release comes last because it may delete the dialog; nothing may touch self after it.
void SM_PhoneDialog::LetGo(void* data) {
  auto* self = static_cast<SM_PhoneDialog*>(data);
  self->DESTROY();
  self->Release();
}
