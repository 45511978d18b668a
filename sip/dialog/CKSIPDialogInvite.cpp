// The INVITE dialog's table, its hooks, the transaction notifications and the
// operations that start, answer, send and end a call. The handlers are in
// CKSIPDialogInviteHandlers.cpp; session timers, reliable provisional responses, the
// queue, 491 and redirection in CKSIPDialogInviteFeatures.cpp.
#include "CKSIPDialogInvite.h"

#include "CKSIPDialogHAScanner.h"
#include "CKSIPDialogManager.h"
#include "ksip_dialog_util.h"
#include "common2/src/base/conn_clock.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPClientTransaction.h"
#include "sip/stack/transaction/CKSIPServerTransaction.h"
#include "sip/stack/transaction/CKSIPTransaction.h"
#include "sip/stack/transaction/CKSIPTransactionManager.h"
#include "sip/stack/transport/CKSIPTransport.h"
#include "sip/stack/transport/CKSIPTransportFactory.h"
#include "sip/stack/transport/KSIPTransportManager.h"
#include "sip/stack/util/ksip_base64.h"
#include "sip/stack/util/ksip_trace.h"

namespace {

// A cell is a pair of next state and action number, and this one means that the event has no
// transition in that state. For example, row 0, column 15 holds {2, 0}: the next state is 2 and
// the action is entry 0 of kHandlers, HT_SEND_INVITE. The last row consists of these cells alone,
// so nothing leads out of state 10.
#define NO {-1, -1}
// Rows: the 11 states; columns: the 33 events (see the class's enums).
const TKXFSMCell kTable[CKSIPDialogInvite::kStates][CKSIPDialogInvite::kEvents] = {
    {NO, NO, NO, NO, NO, {1, 17}, NO, NO, NO, NO, NO, NO, NO, NO, NO, {2, 0}, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO},
    {NO, {8, 78}, {3, 21}, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, {7, 19}, {1, 18}, {9, 20}, NO, {9, 22}, {9, 23}, NO, NO, {1, 69}, NO, NO, {1, 70}, {1, 79}, {1, 80}, {1, 81}, {1, 82}},
    {NO, NO, NO, NO, NO, NO, NO, {9, 68}, {7, 2}, {2, 1}, {9, 3}, NO, {8, 77}, {5, 6}, NO, NO, NO, NO, NO, NO, {9, 4}, NO, {9, 5}, NO, NO, NO, {2, 71}, {2, 72}, NO, {2, 79}, {2, 80}, {2, 81}, {2, 82}},
    {NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, {4, 24}, NO, NO, {7, 27}, NO, {4, 25}, NO, {4, 26}, {9, 28}, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO},
    {NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, {9, 29}, NO, NO, NO, NO, {9, 30}, NO, {9, 31}, {9, 32}, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO},
    {NO, NO, NO, {6, 7}, NO, NO, NO, NO, {7, 8}, NO, {6, 9}, NO, NO, NO, NO, NO, NO, NO, NO, NO, {6, 10}, NO, {9, 11}, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO},
    {NO, NO, NO, {9, 13}, NO, NO, NO, NO, {7, 12}, NO, {9, 14}, NO, NO, NO, NO, NO, NO, NO, NO, NO, {9, 15}, NO, {9, 16}, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO},
    {{7, 35}, {8, 50}, {7, 40}, {7, 47}, NO, {7, 34}, {7, 33}, {7, 52}, {7, 42}, {7, 41}, {7, 43}, {7, 38}, {8, 51}, {7, 39}, {7, 48}, {7, 36}, {7, 37}, {7, 44}, {7, 46}, {7, 45}, {7, 53}, {7, 49}, {9, 54}, NO, NO, {7, 73}, {7, 74}, {7, 75}, {7, 76}, NO, NO, NO, NO},
    {NO, NO, NO, NO, NO, NO, NO, {8, 61}, {8, 58}, {8, 59}, {8, 60}, NO, NO, NO, NO, NO, NO, {8, 55}, {8, 56}, {8, 57}, {9, 62}, {9, 63}, {9, 64}, {9, 65}, {9, 66}, NO, NO, NO, NO, NO, NO, NO, NO},
    {NO, NO, NO, NO, {10, 67}, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, {9, 83}, {9, 84}, {9, 85}, {9, 62}, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO},
    {NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO},
};
#undef NO

// All handlers share one signature so that an action number can select one by index. Inserting an
// entry in the middle shifts the later numbers and makes the cells of kTable point to the wrong
// handlers. An entry left out is not a compile error either: the array is filled up with a null
// pointer at its end.
typedef int (CKSIPDialogInvite::*Handler)(int, int, int, int, TKSIPTransactionDescriptor&);
// In action order.
const Handler kHandlers[CKSIPDialogInvite::kActions] = {
    &CKSIPDialogInvite::HT_SEND_INVITE,
    &CKSIPDialogInvite::HT_CALLING_RESPROV,
    &CKSIPDialogInvite::HT_CALLING_RESOK,
    &CKSIPDialogInvite::HT_CALLING_RESREJECT,
    &CKSIPDialogInvite::HT_CALLING_TIMEOUT,
    &CKSIPDialogInvite::HT_CALLING_TRANSPORT_ERROR,
    &CKSIPDialogInvite::HT_CALLING_CANCELING,
    &CKSIPDialogInvite::HT_CANCELING_PENDING_CANCEL_RES,
    &CKSIPDialogInvite::HT_CANCELING_PENDING_RESOK,
    &CKSIPDialogInvite::HT_CANCELING_PENDING_RESREJECT,
    &CKSIPDialogInvite::HT_CANCELING_PENDING_TIMEOUT,
    &CKSIPDialogInvite::HT_CANCELING_TRANSPORT_ERROR,
    &CKSIPDialogInvite::HT_CANCELING_CONFIRM_RESOK,
    &CKSIPDialogInvite::HT_CANCELING_CONFIRM_CANCEL_RES,
    &CKSIPDialogInvite::HT_CANCELING_CONFIRM_RESREJECT,
    &CKSIPDialogInvite::HT_CANCELING_CONFIRM_TIMEOUT,
    &CKSIPDialogInvite::HT_CANCELING_CONFIRM_TRANSPORT_ERROR,
    &CKSIPDialogInvite::HT_INVITE,
    &CKSIPDialogInvite::HT_CALLED_RESPROV,
    &CKSIPDialogInvite::HT_CALLED_RESOK,
    &CKSIPDialogInvite::HT_CALLED_RESREJECT,
    &CKSIPDialogInvite::HT_CALLED_CANCEL,
    &CKSIPDialogInvite::HT_CALLED_TIMEOUT,
    &CKSIPDialogInvite::HT_CALLED_TRANSPORT_ERROR,
    &CKSIPDialogInvite::HT_CANCELED_PENDING_SEND_CANCEL_RES,
    &CKSIPDialogInvite::HT_CANCELED_PENDING_SEND_RESREJECT,
    &CKSIPDialogInvite::HT_CANCELED_PENDING_TIMEOUT,
    &CKSIPDialogInvite::HT_CANCELED_PENDING_SEND_RESOK,
    &CKSIPDialogInvite::HT_CANCELED_PENDING_TRANSPORT_ERROR,
    &CKSIPDialogInvite::HT_CANCELED_CONFIRM_SEND_CANCEL_RES,
    &CKSIPDialogInvite::HT_CANCELED_CONFIRM_SEND_RESREJECT,
    &CKSIPDialogInvite::HT_CANCELED_CONFIRM_TIMEOUT,
    &CKSIPDialogInvite::HT_CANCELED_CONFIRM_TRANSPORT_ERROR,
    &CKSIPDialogInvite::HT_CONNECTED_REQUEST,
    &CKSIPDialogInvite::HT_CONNECTED_INVITE,
    &CKSIPDialogInvite::HT_CONNECTED_ACK,
    &CKSIPDialogInvite::HT_CONNECTED_SEND_INVITE,
    &CKSIPDialogInvite::HT_CONNECTED_SEND_REQUEST,
    &CKSIPDialogInvite::HT_CONNECTED_SEND_ACK,
    &CKSIPDialogInvite::HT_CONNECTED_SEND_CANCEL,
    &CKSIPDialogInvite::HT_CONNECTED_CANCEL,
    &CKSIPDialogInvite::HT_CONNECTED_RESPROV,
    &CKSIPDialogInvite::HT_CONNECTED_RESOK,
    &CKSIPDialogInvite::HT_CONNECTED_RESREJECT,
    &CKSIPDialogInvite::HT_CONNECTED_SEND_RESOK,
    &CKSIPDialogInvite::HT_CONNECTED_SEND_RESREJECT,
    &CKSIPDialogInvite::HT_CONNECTED_SEND_RESPROV,
    &CKSIPDialogInvite::HT_CONNECTED_CANCEL_RES,
    &CKSIPDialogInvite::HT_CONNECTED_SEND_CANCEL_RES,
    &CKSIPDialogInvite::HT_CONNECTED_TIMEOUT_ST,
    &CKSIPDialogInvite::HT_CONNECTED_BYE,
    &CKSIPDialogInvite::HT_CONNECTED_SEND_BYE,
    &CKSIPDialogInvite::HT_CONNECTED_RESERROR,
    &CKSIPDialogInvite::HT_CONNECTED_TIMEOUT_CT,
    &CKSIPDialogInvite::HT_CONNECTED_TRANSPORT_ERROR,
    &CKSIPDialogInvite::HT_TERMINATING_SEND_RESOK,
    &CKSIPDialogInvite::HT_TERMINATING_SEND_RESPROV,
    &CKSIPDialogInvite::HT_TERMINATING_SEND_RESREJECT,
    &CKSIPDialogInvite::HT_TERMINATING_RESOK,
    &CKSIPDialogInvite::HT_TERMINATING_RESPROV,
    &CKSIPDialogInvite::HT_TERMINATING_RESREJECT,
    &CKSIPDialogInvite::HT_TERMINATING_RESERROR,
    &CKSIPDialogInvite::HT_TERMINATING_TIMEOUT_CT,
    &CKSIPDialogInvite::HT_TERMINATING_TIMEOUT_ST,
    &CKSIPDialogInvite::HT_TERMINATING_TRANSPORT_ERROR,
    &CKSIPDialogInvite::HT_TERMINATING_BYE_RES,
    &CKSIPDialogInvite::HT_TERMINATING_SEND_BYE_RES,
    &CKSIPDialogInvite::HT_DESTROY,
    &CKSIPDialogInvite::HT_CALLING_RESERROR,
    &CKSIPDialogInvite::HT_CALLED_PRACK,
    &CKSIPDialogInvite::HT_CALLED_SEND_RES_PRACK,
    &CKSIPDialogInvite::HT_CALLING_SEND_PRACK,
    &CKSIPDialogInvite::HT_CALLING_PRACK_RES,
    &CKSIPDialogInvite::HT_CONNECTED_PRACK,
    &CKSIPDialogInvite::HT_CONNECTED_SEND_PRACK,
    &CKSIPDialogInvite::HT_CONNECTED_PRACK_RES,
    &CKSIPDialogInvite::HT_CONNECTED_SEND_PRACK_RES,
    &CKSIPDialogInvite::HT_CALLING_SEND_BYE,
    &CKSIPDialogInvite::HT_CALLED_BYE,
    &CKSIPDialogInvite::HT_EARLY_REQ,
    &CKSIPDialogInvite::HT_SEND_EARLY_REQ,
    &CKSIPDialogInvite::HT_EARLY_RES,
    &CKSIPDialogInvite::HT_SEND_EARLY_RES,
    &CKSIPDialogInvite::HT_TERMINATED_SEND_RESOK,
    &CKSIPDialogInvite::HT_TERMINATED_SEND_RESPROV,
    &CKSIPDialogInvite::HT_TERMINATED_SEND_RESREJECT,
};

// Must stay in the same order as kHandlers, since one action number indexes both arrays: 17 is
// HT_INVITE in each. If the orders differ, traces name a handler that did not run.
const char* const kHandlerNames[CKSIPDialogInvite::kActions] = {
    "HT_SEND_INVITE",
    "HT_CALLING_RESPROV",
    "HT_CALLING_RESOK",
    "HT_CALLING_RESREJECT",
    "HT_CALLING_TIMEOUT",
    "HT_CALLING_TRANSPORT_ERROR",
    "HT_CALLING_CANCELING",
    "HT_CANCELING_PENDING_CANCEL_RES",
    "HT_CANCELING_PENDING_RESOK",
    "HT_CANCELING_PENDING_RESREJECT",
    "HT_CANCELING_PENDING_TIMEOUT",
    "HT_CANCELING_TRANSPORT_ERROR",
    "HT_CANCELING_CONFIRM_RESOK",
    "HT_CANCELING_CONFIRM_CANCEL_RES",
    "HT_CANCELING_CONFIRM_RESREJECT",
    "HT_CANCELING_CONFIRM_TIMEOUT",
    "HT_CANCELING_CONFIRM_TRANSPORT_ERROR",
    "HT_INVITE",
    "HT_CALLED_RESPROV",
    "HT_CALLED_RESOK",
    "HT_CALLED_RESREJECT",
    "HT_CALLED_CANCEL",
    "HT_CALLED_TIMEOUT",
    "HT_CALLED_TRANSPORT_ERROR",
    "HT_CANCELED_PENDING_SEND_CANCEL_RES",
    "HT_CANCELED_PENDING_SEND_RESREJECT",
    "HT_CANCELED_PENDING_TIMEOUT",
    "HT_CANCELED_PENDING_SEND_RESOK",
    "HT_CANCELED_PENDING_TRANSPORT_ERROR",
    "HT_CANCELED_CONFIRM_SEND_CANCEL_RES",
    "HT_CANCELED_CONFIRM_SEND_RESREJECT",
    "HT_CANCELED_CONFIRM_TIMEOUT",
    "HT_CANCELED_CONFIRM_TRANSPORT_ERROR",
    "HT_CONNECTED_REQUEST",
    "HT_CONNECTED_INVITE",
    "HT_CONNECTED_ACK",
    "HT_CONNECTED_SEND_INVITE",
    "HT_CONNECTED_SEND_REQUEST",
    "HT_CONNECTED_SEND_ACK",
    "HT_CONNECTED_SEND_CANCEL",
    "HT_CONNECTED_CANCEL",
    "HT_CONNECTED_RESPROV",
    "HT_CONNECTED_RESOK",
    "HT_CONNECTED_RESREJECT",
    "HT_CONNECTED_SEND_RESOK",
    "HT_CONNECTED_SEND_RESREJECT",
    "HT_CONNECTED_SEND_RESPROV",
    "HT_CONNECTED_CANCEL_RES",
    "HT_CONNECTED_SEND_CANCEL_RES",
    "HT_CONNECTED_TIMEOUT_ST",
    "HT_CONNECTED_BYE",
    "HT_CONNECTED_SEND_BYE",
    "HT_CONNECTED_RESERROR",
    "HT_CONNECTED_TIMEOUT_CT",
    "HT_CONNECTED_TRANSPORT_ERROR",
    "HT_TERMINATING_SEND_RESOK",
    "HT_TERMINATING_SEND_RESPROV",
    "HT_TERMINATING_SEND_RESREJECT",
    "HT_TERMINATING_RESOK",
    "HT_TERMINATING_RESPROV",
    "HT_TERMINATING_RESREJECT",
    "HT_TERMINATING_RESERROR",
    "HT_TERMINATING_TIMEOUT_CT",
    "HT_TERMINATING_TIMEOUT_ST",
    "HT_TERMINATING_TRANSPORT_ERROR",
    "HT_TERMINATING_BYE_RES",
    "HT_TERMINATING_SEND_BYE_RES",
    "HT_DESTROY",
    "HT_CALLING_RESERROR",
    "HT_CALLED_PRACK",
    "HT_CALLED_SEND_RES_PRACK",
    "HT_CALLING_SEND_PRACK",
    "HT_CALLING_PRACK_RES",
    "HT_CONNECTED_PRACK",
    "HT_CONNECTED_SEND_PRACK",
    "HT_CONNECTED_PRACK_RES",
    "HT_CONNECTED_SEND_PRACK_RES",
    "HT_CALLING_SEND_BYE",
    "HT_CALLED_BYE",
    "HT_EARLY_REQ",
    "HT_SEND_EARLY_REQ",
    "HT_EARLY_RES",
    "HT_SEND_EARLY_RES",
    "HT_TERMINATED_SEND_RESOK",
    "HT_TERMINATED_SEND_RESPROV",
    "HT_TERMINATED_SEND_RESREJECT",
};

// Checks both indexes before the table is touched, so a wild state or event gives null instead of
// a read outside the array. NextState and Action turn that null into -1, the same answer an empty
// cell gives.
const TKXFSMCell* cell(int state, int event) {
  if (state < 0 || state >= CKSIPDialogInvite::kStates || event < 0 || event >= CKSIPDialogInvite::kEvents)
    return nullptr;
  return &kTable[state][event];
}

// A message text is cut to this before it is encoded into a record line.
const int kMaxRecordMessage = 8191;
const size_t kMaxRecordBase64 = 8192;

// The message is encoded because a record is made of lines ending in CR LF and a SIP message
// contains CR LF itself. A missing or empty message adds no line, so the reader finds the key
// absent rather than empty.
void base64_line(CKSString& text, int key, CKSIPWMessage* message) {
  if (!message || !message->MessageStart() || message->MessageLength() <= 0) return;
  int length = message->MessageLength() < kMaxRecordMessage ? message->MessageLength() : kMaxRecordMessage;
  // One byte more than the encoder is told about. Even if it fills all 8192 characters, the
  // terminator written at out[n] still falls inside the array.
  char out[kMaxRecordBase64 + 1];
  int n = ksip_base64_encode(reinterpret_cast<const unsigned char*>(message->MessageStart()),
                             static_cast<size_t>(length), out, sizeof out - 1);
  // An encoding that fails or reaches 8192 characters is left out as a whole, because half a
  // Base64 text would decode to a damaged message. Three bytes become four characters, so a
  // message of 3000 bytes takes 4000 and fits.
  if (n < 0 || static_cast<size_t>(n) >= kMaxRecordBase64) return;
  out[n] = '\0';
  text += CKSString::Sprintf("%d=%s\r\n", key, out);
}

}  // namespace

CKSIPDialogInvite::CKSIPDialogInvite(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions,
                                     CKSIPDialogManager* manager)
    : CKSIPDialog(factory, transactions, manager) {
  m_kindFlags |= KSIP_DLGSIG_INVITE;
  // Until Init has run, NextState and Action answer -1 for every cell, so the machine gets its
  // size here before it is given its first state.
  Init(kStates, kEvents);
  SetState(kIdle);
  ksip_trace3("ksip:DLGI[0x%0X]: new CKSIPDialogInvite\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

CKSIPDialogInvite::~CKSIPDialogInvite() {
  ksip_trace3("ksip:DLGI[0x%0X]:~CKSIPDialogInvite\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
  m_ack.Reset();
}

// An unknown action gives an empty string and not null, so the result can go straight into a trace
// format.
const char* CKSIPDialogInvite::HandlerName(int action) {
  return action >= 0 && action < kActions ? kHandlerNames[action] : "";
}

// NextState and Action read the two halves of the same cell. Both must apply the same checks, or a
// transition could change the state without a matching action.
int CKSIPDialogInvite::NextState(int state, int event) {
  const TKXFSMCell* c = m_initialised ? cell(state, event) : nullptr;
  return c ? c->next : -1;
}

int CKSIPDialogInvite::Action(int state, int event) {
  const TKXFSMCell* c = m_initialised ? cell(state, event) : nullptr;
  return c ? c->action : -1;
}

int CKSIPDialogInvite::OnTransition(int old_state, int event, int new_state, int action, void* data) {
  ksip_trace3("ksip:DLG[%d]:[DI;R:%d;F:0x%X]:%.3T: %d >> %d [E:%d,T:%d]\n", m_dialogId, m_refCount, m_optionFlags,
              old_state, new_state, event, action);
  // Set before the handler runs, so the handler already sees it. It is set again on each
  // transition that ends in the connected state, also one that began there, and leaving the state
  // does not clear it here.
  if (new_state == kConnected) m_optionFlags |= KSIP_DIOPT_CONNECTED_ONCE;
  TKSIPTransactionDescriptor cleared;
  // An event fired without data still needs something for the handler's reference to bind to. The
  // handler then works on the cleared descriptor, and what it writes there is lost on return.
  TKSIPTransactionDescriptor& d = data ? *static_cast<TKSIPTransactionDescriptor*>(data) : cleared;
  if (action < 0 || action >= kActions) {
    ksip_trace3("ksip:DLG[%d]: NOOP Transition %d\n", m_dialogId, action);
    return -1;
  }
  // A handler may end in the user's hands, who may release the dialog.
  AddRef();
  const Handler handler = kHandlers[action];
  // The result is put in a local first because Release may drop the last reference. After that
  // call no member may be touched.
  int rc = (this->*handler)(old_state, event, new_state, action, d);
  Release();
  return rc;
}

// An event without a cell is traced and otherwise has no effect here. Callers may therefore fire
// events that do not fit the current state, as OnDialogEnded does with kDestroy.
void CKSIPDialogInvite::OnNoTransition(int state, int event, void*) {
  ksip_trace3("ksip:DLG[%d]:[DI;R:%d;F:0x%X]:%.3T: NO FSM TRANSITION S:%d,E:%d; IGNORED\n", m_dialogId, m_refCount,
              m_optionFlags, state, event);
}

void CKSIPDialogInvite::OnDialogEvent(int event, TKSIPTransactionDescriptor* descriptor) {
  ksip_trace3("ksip:DLG[%d]: >> EVENT[%d]\n", m_dialogId, event);
  OnInviteEvent(event, descriptor);
}

// ---- transaction notifications ----

int CKSIPDialogInvite::HandleTransactionEvent(int event, CKSIPTransaction* transaction,
                                              TKSIPTransactionDescriptor& descriptor) {
  // Turns each notification into a table event. Requests and responses need a closer look at their
  // method or status first, the others map directly.
  switch (event) {
    case REQUEST: return CheckRequest(transaction, descriptor);
    case Response: return HandleResponse(transaction, descriptor);
    case TransportERR: return Fire(kTransportError, &descriptor);
    // The two sides time out through different columns because they matter in different states. An
    // unanswered incoming call has a cell for the server timeout alone, {9, 22}, and an outgoing
    // one for the client timeout alone, {9, 4}.
    case TIMEOUT: return Fire(descriptor.IsServer() ? kServerTimeout : kClientTimeout, &descriptor);
    case ACK: {
      // The ACK is stored before the event fires, so a handler can already read it from m_ack. If
      // the transaction has none, the message stored earlier stays.
      if (transaction && transaction->GetAck()) m_ack.Assign(transaction->GetAck());
      return Fire(kAckReceived, &descriptor);
    }
    // The class qualifier is needed: inside this class, plain DESTROY names the method of the
    // dialog and not the notification.
    case CKSIPTransactionUser::DESTROY:
    case COMPLETE:
      // The base then unregisters the transaction.
      descriptor.flags &= ~KSIP_TD_KEEP;
      return 0;
    default: return 0;
  }
}

int CKSIPDialogInvite::CheckRequest(CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor) {
  CKSIPWMessage* request = transaction ? transaction->GetRequest() : nullptr;
  if (!request || !request->IsRequest()) return -1;
  if (CKSIPDialog::CheckRequest(transaction, descriptor) != 0) return -1;
  // Stored after the base has accepted the request, so a refused one neither replaces the last
  // request nor fires an event.
  m_lastRequest.Assign(request);
  int method = request->GetMethodId();
  ksip_trace3("ksip:DLG[%d]: << %s [%d]\n", m_dialogId, ksip_method_name(method), method);
  int state = GetState();
  switch (method) {
    case KSIP_METHOD_ACK: return Fire(kAckReceived, &descriptor);
    case KSIP_METHOD_BYE: return Fire(kByeReceived, &descriptor);
    case KSIP_METHOD_CANCEL: return Fire(kCancelReceived, &descriptor);
    case KSIP_METHOD_INVITE: return Fire(kInviteReceived, &descriptor);
    case KSIP_METHOD_PRACK: return Fire(kPrackReceived, &descriptor);
    default:
      // Other methods need a separate event before the call is answered. In rows 1 and 2 the
      // column of the ordinary request is empty, while the early one has {1, 79} and {2, 79},
      // which run a handler and keep the state. An ordinary event there would be ignored.
      return Fire(state == kCalled || state == kCalling ? kEarlyRequestReceived : kRequestReceived, &descriptor);
  }
}

int CKSIPDialogInvite::HandleResponse(CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor) {
  CKSIPWMessage* response = transaction ? transaction->GetLastResponse() : nullptr;
  if (!response || response->IsRequest()) return -1;
  m_lastResponse.Assign(response);
  int status = response->GetStatusCode();
  ksip_trace3("ksip:DLG[%d]: << %d %s\n", m_dialogId, status, ksip_dialog_text(response->m_reason).GetString());
  // The method decides before the status does. A 200 to a BYE, CANCEL or PRACK must not be taken
  // for the 200 that answers the call.
  switch (descriptor.method) {
    case KSIP_METHOD_BYE: return Fire(kByeResponseReceived, &descriptor);
    case KSIP_METHOD_CANCEL: return Fire(kCancelResponseReceived, &descriptor);
    case KSIP_METHOD_PRACK: return Fire(kPrackResponseReceived, &descriptor);
    default: break;
  }
  int state = GetState();
  // Before the call is answered, the status counts for the INVITE alone. While calling, a 200 to
  // the INVITE takes {7, 2} and connects, but a 200 to an INFO becomes an early response, takes
  // {2, 81} and leaves the call ringing. In other states the status event is used for the
  // remaining methods too.
  if (descriptor.method == KSIP_METHOD_INVITE || (state != kCalled && state != kCalling)) {
    if (status >= 100 && status <= 199) return Fire(k1xxReceived, &descriptor);
    if (status >= 200 && status <= 299) return Fire(k2xxReceived, &descriptor);
    // 481 has its own event because the peer no longer knows the dialog. It must be tested before
    // the catch-all below, which would otherwise treat it like a common rejection.
    if (status == 481) return Fire(k481Received, &descriptor);
    return Fire(kFinalReceived, &descriptor);
  }
  return Fire(kEarlyResponseReceived, &descriptor);
}

void CKSIPDialogInvite::OnDialogEnded() {
  // With this option, the dialog does not end while its transaction table still has entries. The
  // method returns without firing and remembers nothing, so it has to be called again once the
  // transactions are gone.
  if ((m_optionFlags & KSIP_DIOPT_KEEP_WHILE_ACTIVE) && m_transactionTable.Size() > 0) {
    ksip_trace3("ksip:DLG[%d]:DESTROY:IGNORED - Active transactions found(%d):\n", m_dialogId,
                static_cast<int>(m_transactionTable.Size()));
    for (TransactionTable::Node* n = m_transactionTable.Head(); n; n = n->next)
      ksip_trace3("ksip:DLG[%d]:TRN[%d]:ACTIVE\n", m_dialogId, static_cast<int>(n->value.id));
    return;
  }
  TKSIPTransactionDescriptor cleared;
  // Only the row of the terminated state has a cell for this event, {10, 67}. In any other state
  // it finds no transition.
  Fire(kDestroy, &cleared);
}

// ---- operations ----

int CKSIPDialogInvite::Initiate(const CKSIPWURI* target, const CKSIPWEndPoint* local, const CKSIPWEndPoint* remote,
                                const char* via_prefix, const char* content_type, const char* body, int length,
                                const CKHdrSet* extra, int transport_type, const char* transport_host,
                                int transport_port, TKSIPTransactionDescriptor* info) {
  // A dialog can start one call in its life, from the idle state. Later INVITEs go through
  // SendRequest, which in turn refuses the idle state.
  if (GetState() != kIdle) return -1;
  if (CKSIPDialog::Initiate(target, local, remote, via_prefix, content_type, body, length, extra, transport_type,
                            transport_host, transport_port, info) != 0) {
    ksip_trace1("ksip:DLG[%d]:INIT: ERROR - Failed to initiate dialog\n", m_dialogId);
    return -1;
  }
  DumpID();
  TKSIPTransactionDescriptor local_info;
  // The caller may pass no descriptor, but the steps below need the one that the send fills in.
  // The local one serves for that and is gone on return.
  if (!info) info = &local_info;
  // The request goes out before the event fires, so a failed send leaves the state idle. On
  // success, kInviteSent takes {2, 0} and moves the dialog to calling.
  int rc = SendRequestTagged(KSIP_METHOD_INVITE, content_type, body, length, extra, info);
  if (rc != 0) {
    ksip_trace1("ksip:DLG[%d]:INIT: ERROR - Failed to send INVITE request\n", m_dialogId);
    return rc;
  }
  if ((m_optionFlags & KSIP_DIOPT_KEEP_INVITE_TRN) && info->transaction)
    info->transaction->SetFlags(info->transaction->GetFlags() | KSIP_TRN_FLAG_KEEP_AFTER_2XX_ACK);
  return Fire(kInviteSent, info);
}

int CKSIPDialogInvite::Accept(CKSIPTransaction* transaction, CKSIPWMessage* request, const char* via_prefix) {
  if (GetState() != kIdle) {
    ksip_trace1("ksip:DLG[%d]:Accept: ERROR - Wrong state %d\n", m_dialogId, GetState());
    return -1;
  }
  // A dialog that is called can begin with an incoming INVITE alone, so a client transaction or
  // one of another method is refused before the base stores anything.
  if (!transaction || transaction->GetKind() != KSIP_TRN_SERVER_INVITE) return -1;
  if (CKSIPDialog::Accept(transaction, request, via_prefix) != 0) return -1;
  // No event is fired in this method. The state stays idle until CheckRequest sees the INVITE and
  // fires kInviteReceived, which takes {1, 17}.
  m_refreshTimer = 0;
  m_expireTimer = 0;
  DumpID();
  // The final response is then resent until the ACK, over every transport.
  if (m_optionFlags & KSIP_DIOPT_KEEP_INVITE_TRN)
    transaction->SetFlags(transaction->GetFlags() | KSIP_TRN_FLAG_KEEP_AFTER_2XX_ACK | KSIP_TRN_FLAG_RETRANSMIT_2XX);
  return 0;
}

int CKSIPDialogInvite::AcceptRequest(CKSIPTransaction* transaction, CKSIPWMessage* request) {
  int state = GetState();
  bool cancel = request && request->GetMethodId() == KSIP_METHOD_CANCEL;
  // A CANCEL passes in every state because it may cross with a final answer and must still get its
  // own response. Other requests are accepted while calling, called or connected; elsewhere the -1
  // tells the caller that this dialog does not take them.
  if (!cancel && state != kConnected && state != kCalling && state != kCalled) {
    ksip_trace3("ksip:DLG[%d]:AcceptRequest:STATE(%d):IGNORED\n", m_dialogId, state);
    return -1;
  }
  if ((m_optionFlags & KSIP_DIOPT_491) && request && request->GetMethodId() == KSIP_METHOD_INVITE && transaction &&
      transaction->IsServer()) {
    ksip_trace3("ksip:DLG[%d]:491/ADR: <<\n", m_dialogId);
    // A second INVITE during an open one gets 491 (Request Pending). Here the dialog answers it by
    // itself and returns 0, which counts as handled. The response goes directly to the transaction
    // and not through SendResponse, so no event fires and the state of the first INVITE is not
    // disturbed.
    if (HasNackTransaction()) {
      ksip_trace3("ksip:DLG[%d]:491/ADR: >> FALSE[+I]\n", m_dialogId);
      CKXPtr<char> text;
      int made = m_factory ? m_factory->MakeResponse(text, request, 491, nullptr, 0, nullptr, nullptr,
                                                     m_localTag.GetString(), 0)
                           : -1;
      if (made <= 0 || text.IsEmpty()) {
        ksip_trace1("ksip:DLG[%d]:RESP:ERROR - Failed to generate response %d\n", m_dialogId, 491);
        return -1;
      }
      static_cast<CKSIPServerTransaction*>(transaction)->Respond(491, text, made, m_localTag.GetString());
      return 0;
    }
  }
  return CKSIPDialog::AcceptRequest(transaction, request);
}

int CKSIPDialogInvite::AcceptACK(CKSIPWMessage* ack) {
  if (!ack || ack->GetMethodId() != KSIP_METHOD_ACK) {
    ksip_trace1("ksip:DLG[%d]:AcceptACK: ERROR - Non-ACK SIP Request (%d)\n", m_dialogId,
                ack ? ack->GetMethodId() : 0);
    return -1;
  }
  // Row 7, the connected state, is the only one with a cell for a received ACK. No transaction
  // comes with this message, so the event carries a cleared descriptor and handlers must get the
  // ACK from m_ack.
  if (GetState() != kConnected) {
    ksip_trace1("ksip:DLG[%d]:AcceptACK: ERROR - Wrong state %d\n", m_dialogId, GetState());
    return -1;
  }
  ksip_trace3("ksip:DLG[%d]: << ACK\n", m_dialogId);
  m_ack.Assign(ack);
  TKSIPTransactionDescriptor cleared;
  return Fire(kAckReceived, &cleared);
}

int CKSIPDialogInvite::SendRequest(int method, const char* content_type, const char* body, int length,
                                   const CKHdrSet* extra, TKSIPTransactionDescriptor* info) {
  // The queue is asked before the state is checked. A queued request has not been sent, so no
  // event is fired for it here.
  if (MustQueueRequest(method)) return QueueRequest(method, content_type, body, length, extra, info);
  // The state is read once, before the send, and picks the event at the end. Whatever happens
  // during the send, the choice between early and ordinary request stays the one that was valid
  // when the call was made.
  int state = GetState();
  if (state != kCalled && state != kCalling && state != kConnected) {
    ksip_trace1("ksip:DLG[%d]: ERROR - Wrong state %d for request %d\n", m_dialogId, state, method);
    return -1;
  }
  TKSIPTransactionDescriptor local_info;
  if (!info) info = &local_info;
  if (SendRequestTagged(method, content_type, body, length, extra, info) != 0) {
    ksip_trace1("ksip:DLG[%d]: ERROR - Failed to send a request\n", m_dialogId);
    return -1;
  }
  switch (method) {
    // INVITE, BYE, CANCEL and PRACK have events of their own since they can move the call. A BYE
    // sent when connected takes {8, 51}, for example, while an ordinary request takes {7, 37} and
    // stays.
    case KSIP_METHOD_BYE: return Fire(kByeSent, info);
    case KSIP_METHOD_CANCEL: return Fire(kCancelSent, info);
    case KSIP_METHOD_INVITE: return Fire(kInviteSent, info);
    case KSIP_METHOD_PRACK: return Fire(kPrackSent, info);
    default: return Fire(state == kCalled || state == kCalling ? kEarlyRequestSent : kRequestSent, info);
  }
}

// Saves the two option tag masks around the base call and puts them back on success and on failure
// alike. Tags that a hook adds for one request therefore do not leak into the next. Initiate and
// SendRequest both send through here and rely on that.
int CKSIPDialogInvite::SendRequestTagged(int method, const char* content_type, const char* body, int length,
                                         const CKHdrSet* extra, TKSIPTransactionDescriptor* info) {
  uint32_t require = m_requestRequire;
  uint32_t supported = m_requestSupported;
  int rc = CKSIPDialog::SendRequest(method, content_type, body, length, extra, info);
  m_requestRequire = require;
  m_requestSupported = supported;
  return rc;
}

int CKSIPDialogInvite::SendResponse(TKSIPTransactionDescriptor& descriptor, int status, const char* content_type,
                                    const char* body, int length, const CKHdrSet* extra, int flags) {
  int state = GetState();
  // The states that remain after the answer are in the list on purpose: requests received earlier,
  // such as a BYE or a cancelled INVITE, still need their response there. Idle is not, because no
  // request has been taken yet.
  if (state != kCalled && state != kCalling && state != kCanceledPending && state != kCanceledConfirm &&
      state != kConnected && state != kTerminating && state != kTerminated) {
    ksip_trace1("ksip:DLG[%d]:RESP: Wrong state %d, IGNORED\n", m_dialogId, state);
    return -1;
  }
  CKSIPTransaction* t = descriptor.transaction;
  if (!t || !descriptor.IsServer() || !t->IsServer()) {
    ksip_trace1("ksip:DLG[%d]:RESP: Invalid transaction descriptor\n", m_dialogId);
    return -1;
  }
  // With 100rel, a new provisional response has to wait for the PRACK of the one before. 100 is
  // left out of the range because it is never sent reliably, and final responses are not held
  // back.
  if ((m_optionFlags & KSIP_DIOPT_100REL) && status >= 101 && status <= 199 &&
      (t->GetFlags() & KSIP_TRN_FLAG_PRACK_PENDING)) {
    ksip_trace1("ksip:DLG[%d]:RESP: Previous RPR(%d) is not acknowledged, IGNORED\n", m_dialogId, t->GetLastRSeq());
    return -1;
  }
  // The hooks set option tags for one message; a build that fails must not leave them.
  uint32_t require = m_responseRequire;
  uint32_t supported = m_responseSupported;
  int rc = CKSIPDialog::SendResponse(descriptor, status, content_type, body, length, extra, flags);
  m_responseRequire = require;
  m_responseSupported = supported;
  if (rc != 0) {
    ksip_trace1("ksip:DLG[%d]:RESP: ERROR - Response failed\n", m_dialogId);
    return -1;
  }
  // The method comes first for the same reason as in HandleResponse. When terminating, a 200 to
  // the BYE takes {9, 66} and ends the dialog, while a 200 to another request takes {8, 55} and
  // stays.
  switch (descriptor.method) {
    case KSIP_METHOD_BYE: return Fire(kByeResponseSent, &descriptor);
    case KSIP_METHOD_CANCEL: return Fire(kCancelResponseSent, &descriptor);
    case KSIP_METHOD_PRACK: return Fire(kPrackResponseSent, &descriptor);
    default: break;
  }
  if (descriptor.method != KSIP_METHOD_INVITE && (state == kCalled || state == kCalling))
    return Fire(kEarlyResponseSent, &descriptor);
  // For an INVITE that is not answered yet, these three lines decide the call: 180 takes {1, 18}
  // and keeps it ringing, 200 takes {7, 19} and connects, and 486 takes {9, 20} and ends it.
  if (status >= 100 && status <= 199) return Fire(k1xxSent, &descriptor);
  if (status >= 200 && status <= 299) return Fire(k2xxSent, &descriptor);
  return Fire(kFinalSent, &descriptor);
}

int CKSIPDialogInvite::Cancel(TKSIPTransactionDescriptor& invite, TKSIPTransactionDescriptor* info) {
  int state = GetState();
  // When calling, the event below takes {5, 6} and the dialog then waits for the CANCEL and the
  // INVITE to be answered. When connected, it takes {7, 39}, so cancelling a later INVITE leaves
  // the call up.
  if (state != kCalling && state != kConnected) {
    ksip_trace1("ksip:DLG[%d]:CANCEL: Wrong state %d\n", m_dialogId, state);
    return -1;
  }
  TKSIPTransactionDescriptor local_info;
  if (!info) info = &local_info;
  if (CKSIPDialog::Cancel(invite, info) != 0) {
    ksip_trace1("ksip:DLG[%d]: CANCEL Failed\n", m_dialogId);
    return -1;
  }
  return Fire(kCancelSent, info);
}

// Ends the call in the way its state demands: CANCEL for an outgoing call without an answer, 603
// (Decline) for an incoming one, BYE otherwise. For the states that allow none of these,
// SendRequest does the refusing.
int CKSIPDialogInvite::Term(TKSIPTransactionDescriptor* info) {
  int state = GetState();
  if (state == kCalling) {
    TKSIPTransactionDescriptor invite = GetInviteDescriptor();
    // The CANCEL is sent with its own descriptor, so info stays as the caller passed it. It must
    // not be read as a sent request after a call in this state.
    if (HasNackTransaction() && invite.id != 0) Cancel(invite, nullptr);
    return 0;
  }
  if (state == kCalled) {
    // An unconfirmed incoming call is declined: a BYE would break RFC 3261 section 15
    // and leave the caller ringing.
    TKSIPTransactionDescriptor invite = GetNackTransaction();
    if (invite.id == 0) invite = GetInviteDescriptor();
    if (invite.transaction && invite.IsServer() && invite.method == KSIP_METHOD_INVITE)
      return SendResponse(invite, 603, nullptr, nullptr, 0, nullptr, 0);
  }
  return SendRequest(KSIP_METHOD_BYE, nullptr, nullptr, 0, nullptr, info);
}

// Acknowledges the 2xx that On2xxReceived kept in m_initialResponse. The ACK to a 2xx belongs to
// no transaction and gets no response, so it is built here and written directly to the transport.
// SendACKForTransaction is the variant for an INVITE whose transaction is still at hand.
int CKSIPDialogInvite::SendACK(const char* content_type, const char* body, int length, const CKHdrSet* extra) {
  if (GetState() != kConnected) {
    ksip_trace1("ksip:DLG[%d]:ACK: ERROR - Wrong state %d\n", m_dialogId, GetState());
    return -1;
  }
  CKSIPWMessage* response = m_initialResponse.Get();
  if (!response || response->IsRequest()) {
    ksip_trace1("ksip:DLG[%d]:ACK: Invalid response to acknowledge\n", m_dialogId);
    return -1;
  }
  int status = response->GetStatusCode();
  // The ACK to any other final response is part of the INVITE transaction itself, so sending one
  // from the dialog would double it.
  if (status < 200 || status > 299) {
    ksip_trace1("ksip:DLG[%d]:ACK: Not 2XX response (status code = %d)\n", m_dialogId, status);
    return -1;
  }
  if (!m_factory || !m_transactions || !m_transactions->GetTransportManager()) return -1;
  int type = 0;
  int port = 0;
  CKSString host;
  GetTransport(type, host, port);
  CKSIPTransport* transport = m_transactions->GetTransportManager()->GetTransport(type, host.GetString(), port);
  if (!transport) {
    ksip_trace1("ksip:DLG[%d]:ACK: ERROR - Failed to allocate transport\n", m_dialogId);
    return -1;
  }
  CKHdrSet headers(m_factory->BufferManager());
  AddRouteHeaders(headers);
  if (extra) ksip_hdrset_append(headers, *extra);
  CKXPtrCOM<CKSIPWMessage> message;
  m_factory->NewMessage(message);
  CKSIPWVia via;
  if (message.IsEmpty() || m_factory->MakeVia(via, m_viaPrefix.GetString()) != 0) {
    ksip_trace1("ksip:DLGI[%d]:ACK:Failed to generate Via;EXIT\n", m_dialogId);
    return -1;
  }
  ApplyUserAgent(headers);
  // An ACK must carry the CSeq number of the INVITE it confirms. If the INVITE had 1 and an INFO
  // since then used 2, m_localCSeq would no longer match, so it is used just when there is no
  // initial request.
  uint32_t cseq = m_initialRequest.Get() ? m_initialRequest->m_cseqNumber : m_localCSeq;
  int made = m_factory->MakeRequest(message.Get(), KSIP_METHOD_ACK, &m_requestUri, m_callId.GetString(), cseq,
                                    &m_localEndPoint, &m_remoteEndPoint, &via, content_type, body, length, &headers,
                                    nullptr);
  if (made < 0) {
    ksip_trace1("ksip:DLG[%d]:ACK: ERROR - Failed to make ACK request, code %d\n", m_dialogId, made);
    return -1;
  }
  ksip_trace3("ksip:DLG[%d]: >> ACK\n", m_dialogId);
  // The message is kept in m_ack before the hook and the event run, so both can find the ACK that
  // belongs to this call.
  m_ack = message;
  OnRequestBuilt(KSIP_METHOD_ACK, content_type, body, length, headers, nullptr, message.Get());
  transport->Send(message->MessageStart(), message->MessageLength());
  TKSIPTransactionDescriptor cleared;
  return Fire(kAckSent, &cleared);
}

int CKSIPDialogInvite::SendACKForTransaction(TKSIPTransactionDescriptor& descriptor, const char* content_type,
                                             const char* body, int length, const CKHdrSet* extra) {
  if (GetState() != kConnected) {
    ksip_trace1("ksip:DLG[%d]:ACK: ERROR - Wrong state %d\n", m_dialogId, GetState());
    return -1;
  }
  CKSIPTransaction* t = descriptor.transaction;
  CKSIPWMessage* request = t ? t->GetRequest() : nullptr;
  CKSIPWMessage* response = t ? t->GetLastResponse() : nullptr;
  // The descriptor must name a client transaction that has both its request and a response, since
  // the CSeq number comes from the one and the status from the other.
  if (descriptor.IsServer() || !t || t->IsServer() || !request || !response) {
    ksip_trace1("ksip:DLG[%d]:ACK: Invalid transaction descriptor\n", m_dialogId);
    return -1;
  }
  int status = response->GetStatusCode();
  if (status < 200 || status > 299) {
    ksip_trace1("ksip:DLG[%d]:ACK: non-2XX response(%d),ignored\n", m_dialogId, status);
    return -1;
  }
  if (!m_factory) return -1;
  CKHdrSet headers(m_factory->BufferManager());
  AddRouteHeaders(headers);
  if (extra) ksip_hdrset_append(headers, *extra);
  CKXPtrCOM<CKSIPWMessage> message;
  m_factory->NewMessage(message);
  CKSIPWVia via;
  if (message.IsEmpty() || m_factory->MakeVia(via, m_viaPrefix.GetString()) != 0) {
    ksip_trace1("ksip:DLGI[%d]:2XX:ACK:Failed to generate Via;EXIT\n", m_dialogId);
    return -1;
  }
  ApplyUserAgent(headers);
  // Here the number is taken from the request of this transaction and not from the first INVITE: a
  // re-INVITE with CSeq 5 is confirmed by an ACK with 5.
  int made = m_factory->MakeRequest(message.Get(), KSIP_METHOD_ACK, &m_requestUri, m_callId.GetString(),
                                    request->m_cseqNumber, &m_localEndPoint, &m_remoteEndPoint, &via, content_type,
                                    body, length, &headers, nullptr);
  if (made < 0) {
    ksip_trace1("ksip:DLG[%d]:ACK: ERROR - Failed to make ACK request, code %d\n", m_dialogId, made);
    return -1;
  }
  ksip_trace3("ksip:DLG[%d]: >> ACK\n", m_dialogId);
  m_ack = message;
  OnRequestBuilt(KSIP_METHOD_ACK, content_type, body, length, headers, nullptr, message.Get());
  int type = 0;
  int port = 0;
  CKSString host;
  GetTransport(type, host, port);
  // The ACK goes out through the client transaction, unlike in SendACK. If this fails, its code is
  // returned and kAckSent does not fire.
  int rc = static_cast<CKSIPClientTransaction*>(t)->SendRequest(message.Get(), type, host.GetString(), port);
  if (rc != 0) {
    ksip_trace1("ksip:DLG[%d]:ACK: ERROR - Failed to send ACK request, code %d\n", m_dialogId, rc);
    return rc;
  }
  return Fire(kAckSent, &descriptor);
}

void CKSIPDialogInvite::On2xxReceived(TKSIPTransactionDescriptor& descriptor) {
  ksip_trace3("ksip:DLG[%d]: 2XX IN\n", m_dialogId);
  // Both flags must be set for this early exit: the option on the dialog and the mark on the
  // descriptor. The tag, contact and route set are then left as they were.
  if ((m_optionFlags & KSIP_DIOPT_BRIDGED) && (descriptor.flags & KSIP_TD_BRIDGED)) {
    ksip_trace3("ksip:DLG[%d]:BRIDGED=TRUE;EXIT\n", m_dialogId);
    return;
  }
  CKSIPWMessage* response = descriptor.transaction ? descriptor.transaction->GetLastResponse() : nullptr;
  if (!response) {
    ksip_trace1("ksip:DLG[%d]: ERROR - Invalid transaction descriptor\n", m_dialogId);
    return;
  }
  ksip_trace3("ksip:DLG[%d]: Dialog accepted\n", m_dialogId);
  // The dialog is the caller here, so the peer is in the To header, and its tag completes the
  // dialog id. When forked calls give several early tags, the one from this 2xx replaces those
  // that UpdateEarlyDialog stored.
  m_remoteTag = ksip_dialog_text(response->m_toValue.m_paramList.m_tag);
  ksip_dialog_keep(m_factory, m_remoteEndPoint, response->m_toValue);
  SetContact(response);
  if (!(m_optionFlags & KSIP_DIOPT_RR_FROZEN)) SetRouteSet(response, 1);
  DumpID();
  // SendACK reads this message later and refuses to run without it, so it has to be stored before
  // the ACK is asked for.
  m_initialResponse.Assign(response);
}

void CKSIPDialogInvite::UpdateEarlyDialog(CKSIPWMessage* response) {
  if (!response) return;
  const TKSpan& tag = response->m_toValue.m_paramList.m_tag;
  // A response without a To tag creates no early dialog, which is usual for a 100. Returning here
  // keeps the tag and the route set of an earlier provisional response.
  if (!tag.ptr || tag.len <= 0) return;
  m_remoteTag = ksip_dialog_text(tag);
  ksip_dialog_keep(m_factory, m_remoteEndPoint, response->m_toValue);
  // A provisional response may come without a Contact, and the one known so far is then kept.
  // Unlike a 2xx, the response is not stored in m_initialResponse.
  if (response->m_contact.IsSet()) SetContact(response);
  if (!(m_optionFlags & KSIP_DIOPT_RR_FROZEN)) SetRouteSet(response, 1);
  DumpID();
}

// ---- connection reuse ----

bool CKSIPDialogInvite::TransportReuseOn() const {
  // Every link in this chain may be missing, and the answer is then false. A true result also
  // proves that m_transactions and its transport manager exist, which GetTransport relies on.
  KSIPTransportManager* tm = m_transactions ? m_transactions->GetTransportManager() : nullptr;
  CKSIPTransportFactory* f = tm ? tm->GetTransportFactory() : nullptr;
  return f && (f->m_flags & KSIP_TRANSPORT_FACTORY_STORE_ACCEPTED) != 0;
}

void CKSIPDialogInvite::RememberConnection(CKSIPWMessage*, CKSIPTransaction* transaction) {
  CKSIPTransport* transport = transaction ? transaction->GetTransport() : nullptr;
  if (!transport) transport = transaction ? transaction->GetMessageTransport() : nullptr;
  // A datagram listener serves every peer: only a connection can be reused.
  if (!transport || transport->GetType() == 1 || !TransportReuseOn()) {
    // Drops an older connection too, so a request that came over a datagram transport does not
    // leave the dialog tied to a previous one.
    ForgetConnection();
    return;
  }
  m_reusedId = transport->GetId();
  m_reusedType = transport->GetType();
  // An unknown peer host becomes an empty string, which GetTransport takes to mean that no
  // connection is remembered.
  m_reusedHost = transport->GetPeerHost() ? transport->GetPeerHost() : "";
  m_reusedPort = transport->GetPeerPort();
}

void CKSIPDialogInvite::ForgetConnection() {
  m_reusedId = 0;
  m_reusedType = 0;
  m_reusedHost.Empty();
  m_reusedPort = -1;
}

int CKSIPDialogInvite::GetTransport(int& type, CKSString& host, int& port) {
  if (TransportReuseOn() && !m_reusedHost.IsEmpty()) {
    KSIPTransportManager* tm = m_transactions->GetTransportManager();
    CKSIPTransport* t = tm->FindTransport(m_reusedId);
    // Finding the id is not enough. The connection must be up and still lead to the remembered
    // host and port, otherwise the dialog's messages could go to another peer.
    if (t && t->IsConnected() && t->GetPeerPort() == m_reusedPort && t->GetPeerHost() &&
        m_reusedHost == t->GetPeerHost()) {
      type = m_reusedType;
      host = m_reusedHost;
      port = m_reusedPort;
      return 0;
    }
    if (t && t->IsConnected())
      ksip_trace3("ksip:DLG[%d]: previously reused connection ID=%d is no longer matching original description "
                  "(%s:%d) \n",
                  m_dialogId, static_cast<int>(m_reusedId), m_reusedHost.GetString(), m_reusedPort);
    else
      ksip_trace3("ksip:DLG[%d]: previously reused connection (%s:%d) is no longer valid \n", m_dialogId,
                  m_reusedHost.GetString(), m_reusedPort);
    // Forgets the connection on the first mismatch, so later calls go straight to the base and do
    // not repeat the lookup and the trace.
    ForgetConnection();
  }
  return CKSIPDialog::GetTransport(type, host, port);
}

// ---- life cycle and records ----

int CKSIPDialogInvite::DESTROY() {
  // The steps below may give up references to the dialog. This one keeps it alive until the result
  // has been read, and Release must stay the last step that touches it.
  AddRef();
  m_ack.Reset();
  // Nothing may fire for a dialog out of service.
  ClearSessionTimers();
  // The timers are cleared first and the machine is reset next, both before the base lets go of
  // the dialog. In another order, a timer could still fire into a dialog that is being taken down.
  CKXFSM::Reset();
  int rc = CKSIPDialog::DESTROY();
  Release();
  return rc;
}

int CKSIPDialogInvite::Serialize(CKSString& text) {
  CKSIPDialog::Serialize(text);
  // The state is written under key 200 and again under 207 at the end. Deserialize applies 207
  // last, so that one decides.
  text += CKSString::Sprintf("200=%d\r\n", GetState());
  text += CKSString::Sprintf("201=%d\r\n", m_sessionInterval);
  text += CKSString::Sprintf("202=%d\r\n", m_minSE);
  // Written as the milliseconds passed since the start and only while a session timer is set,
  // because the reader has a different clock. A start of 85000 at time 90000 is written as
  // 206=5000.
  if (m_refreshTimer > 0 || m_expireTimer > 0)
    text += CKSString::Sprintf("206=%d\r\n", static_cast<int>(conn_monotonic_ms() - m_sessionTimerStart));
  text += CKSString::Sprintf("207=%d\r\n", GetState());
  TKSIPTransactionDescriptor invite = GetInviteDescriptor();
  CKSIPTransaction* t = invite.transaction;
  // An INVITE still in progress is added so that the reader can take it up. Key 203 tells the
  // side, 1 for a server transaction and 3 for a client one; 204 holds the request and 205 the
  // last response, if there is one.
  if (HasNackTransaction() && t && t->GetRequest()) {
    text += CKSString::Sprintf("203=%d\r\n", t->IsServer() ? 1 : 3);
    base64_line(text, 204, t->GetRequest());
    if (t->GetLastResponse()) base64_line(text, 205, t->GetLastResponse());
    if (!m_remoteAddress.IsEmpty()) text += CKSString::Sprintf("208=%s\r\n", m_remoteAddress.GetString());
  }
  ksip_trace3("ksip:DLGI[%d]:>> SERIALIZE >>\n", m_dialogId);
  return 0;
}

int CKSIPDialogInvite::Deserialize(CKSIPDialogHAScanner& record, const char* text) {
  // The base call has to come first: the record's fields used below are filled while it reads the
  // text.
  int rc = CKSIPDialog::Deserialize(record, text);
  // The state indexes kTable, so a number outside 0 to 10 is not applied and the current state
  // stays.
  if (record.m_invite200 >= 0 && record.m_invite200 < kStates) SetState(record.m_invite200);
  m_sessionInterval = record.m_invite201;
  m_minSE = record.m_invite202;
  if (record.m_invite206 != 0) m_sessionTimerStart = record.m_invite206;
  if (record.m_invite207 >= 0 && record.m_invite207 < kStates) SetState(record.m_invite207);
  // These four are merely kept here. The request and response are already decoded from Base64, and
  // either is empty when its line was missing or could not be decoded.
  m_importedKind = record.m_invite203;
  m_importedInvite = record.m_invite204;
  m_importedResponse = record.m_invite205;
  m_importedAddress = record.m_invite208;
  ksip_trace3("ksip:DLGI[%d]:<< DESERIALIZE <<\n", m_dialogId);
  return rc;
}
