/*
 * Holds the output queue and the state machine that transports build on. Send appends buffers to
 * the queue and calls TrySend, which a transport overrides; the Build functions move queued
 * buffers into a batch, and ReleaseBatch reports and frees them afterwards. Notify looks up the
 * current state and the event kind in one table, and from that changes the state, raises an event,
 * passes input on or finishes a close. A close that has to wait for queued output stays in the
 * CLOSING state until a later notification completes it.
 */
#include "IOPort.h"

#include <limits.h>
#include <stdlib.h>

#include <new>

#include "api/ConnLibEntry.h"
#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "instance/ConnTimerEntry.h"
#include "api/conn_trace.h"

namespace {

const char kUnit[] = "IOPort";

// Trace condition of invalid notifications: the port's bits or these.
const uint32_t kNotifyTrace = 0x90000000u;

// One hook for all ports. Until it is set, WaitSyncConnect answers CONN_ERR_INIT.
IOPortSelectWait g_select_wait = nullptr;

enum NotifyAction {
  NOTIFY_IGNORE,
  NOTIFY_ACCEPTED,   // state 5, raise 0 then 1
  NOTIFY_CONNECTED,  // state 5, raise 2
  NOTIFY_EXCEPTION,  // state 6 unless datagram, raise 8
  NOTIFY_INPUT,      // HandleInput
  NOTIFY_RAISE,      // raise the same kind
  NOTIFY_FINISH,     // FinishClose
  NOTIFY_CLOSED,     // state 9, raise 10
};

struct NotifyRow {
  int state;
  int kind;
  NotifyAction action;
};

// Each pair of state and kind occurs once, so the order of rows has no effect. A pair not listed
// is an error: ACCEPTED in the CONNECTED state makes Notify return CONN_ERR_STATE. WRITTEN in the
// CLOSING state completes the close and drops what is still queued, so a transport must not raise
// it there before its output is out.
static const NotifyRow kNotifyTable[] = {
    {PORT_STATE_NULL, PORT_EVENT_EXCEPTION, NOTIFY_IGNORE},
    {PORT_STATE_ACCEPTING, PORT_EVENT_ACCEPTED, NOTIFY_ACCEPTED},
    {PORT_STATE_ACCEPTING, PORT_EVENT_EXCEPTION, NOTIFY_EXCEPTION},
    {PORT_STATE_CONNECTING, PORT_EVENT_CONNECTED, NOTIFY_CONNECTED},
    {PORT_STATE_CONNECTING, PORT_EVENT_EXCEPTION, NOTIFY_EXCEPTION},
    {PORT_STATE_CONNECTED, PORT_EVENT_INPUT, NOTIFY_INPUT},
    {PORT_STATE_CONNECTED, PORT_EVENT_WRITTEN, NOTIFY_RAISE},
    {PORT_STATE_CONNECTED, PORT_EVENT_LOW_MARK, NOTIFY_RAISE},
    {PORT_STATE_CONNECTED, PORT_EVENT_HIGH_MARK, NOTIFY_RAISE},
    {PORT_STATE_CONNECTED, PORT_EVENT_EXPIRED, NOTIFY_RAISE},
    {PORT_STATE_CONNECTED, PORT_EVENT_WRITABLE, NOTIFY_RAISE},
    {PORT_STATE_CONNECTED, PORT_EVENT_EXCEPTION, NOTIFY_EXCEPTION},
    {PORT_STATE_ERROR, PORT_EVENT_CLOSED, NOTIFY_CLOSED},
    {PORT_STATE_CLOSING, PORT_EVENT_INPUT, NOTIFY_INPUT},
    {PORT_STATE_CLOSING, PORT_EVENT_WRITTEN, NOTIFY_FINISH},
    {PORT_STATE_CLOSING, PORT_EVENT_EXCEPTION, NOTIFY_FINISH},
    {PORT_STATE_CLOSING, PORT_EVENT_LOW_MARK, NOTIFY_IGNORE},
    {PORT_STATE_CLOSING, PORT_EVENT_EXPIRED, NOTIFY_IGNORE},
    {PORT_STATE_CLOSING, PORT_EVENT_CLOSED, NOTIFY_CLOSED},
    {PORT_STATE_PENDING, PORT_EVENT_CLOSED, NOTIFY_CLOSED},
};

// The table is searched before the PENDING rule, so that CLOSED still gets through in that state.
// On false the action is left unset.
bool find_action(int state, int kind, NotifyAction* action) {
  for (const NotifyRow& row : kNotifyTable) {
    if (row.state == state && row.kind == kind) {
      *action = row.action;
      return true;
    }
  }
  if (state == PORT_STATE_PENDING) {  // everything but the close is ignored there
    *action = NOTIFY_IGNORE;
    return true;
  }
  return false;
}

// Guards the casts in Control: the argument must be present and hold at least an int; a larger
// size is accepted.
int check_int_arg(void* argument, int size) {
  if (argument && size >= static_cast<int>(sizeof(int))) return CONN_SUCCESS;
  conn_trace_if(CONN_TF_TRACE, "_CHECK_IOCTL(int,arg,size)= %d\n", CONN_ERR_ARG);
  return CONN_ERR_ARG;
}

// The expiration timer sends the check to the connection's handle, so it runs under
// the connection's serialisation like any other control.
int expiration_timer_proc(CONN_EVENT* event) {
  if (!event) return CONN_ERR_ARG;
  return ConnIoCtl(static_cast<CONN_HANDLE>(event->cookie), PORT_CHECK_EXPIRATION, nullptr, 0);
}

}  // namespace

IOPort::IOPort()
    : lowMark(0),
      highMark(0),
      sendTimeout(conn_get_send_timeout()),
      closeArgument(0),
      mode(PORT_MODE_ASYNC),
      expirationTimer(0),
      batchCache(nullptr),
      batchCount(0),
      inFlight(0) {
  conn_chain_init(&output);
}

// Frees the cached batches; one still handed out belongs to its holder and must be released before
// the port goes. Unlike DropOutput, this raises no BUFFER_DONE for buffers left in the queue.
IOPort::~IOPort() {
  if (expirationTimer) ConnDeleteTimer(&expirationTimer);
  while (batchCache) {
    IOSendBatch* b = batchCache;
    batchCache = b->next;
    delete b;
  }
  // A close drops the output first; a port destroyed without one must not leak it.
  while (conn_buffer_t* r = conn_chain_pop(&output)) conn_buffer_delete(r);
}

void IOPort::SetSelectWait(IOPortSelectWait wait) { g_select_wait = wait; }

// Counts what waits in the queue; bytes moved into a batch are counted in inFlight instead.
int64_t IOPort::GetQueuedBytes() { return output.bytes; }

int IOPort::SetMode(int newMode) {
  if (newMode != PORT_MODE_ASYNC && newMode != PORT_MODE_SYNC) return CONN_ERR_ARG;
  mode = newMode;
  return CONN_SUCCESS;
}

// In synchronous mode the queue and the high mark are bypassed, and the buffer arguments reach
// SendDirect unchecked.
int IOPort::Send(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) {
  if (GetState() != PORT_STATE_CONNECTED) return CONN_ERR_STATE;
  if (mode == PORT_MODE_SYNC) return SendDirect(buffers, count, cookie, destination);
  if (count < 0 || (!buffers && count > 0)) return CONN_ERR_ARG;

  int64_t before = GetQueuedBytes();
  int stored = CONN_SUCCESS;
  if (destination) {
    CONN_ADDRESS to;
    // The destination is resolved before anything is queued, so a bad address leaves the queue as
    // it was.
    stored = ConnAddressGetSockAddrEx(destination, &to, GET_RES_MODE_FROM_FLAGS(GetTopFlags()));
    if (stored == CONN_SUCCESS) stored = conn_chain_append_datagrams(&output, buffers, count, cookie, &to);
  } else {
    // Each buffer is appended on its own so that a failure is seen, not lost.
    for (int i = 0; i < count && stored == CONN_SUCCESS; ++i) {
      // Just the last buffer carries the cookie, so BUFFER_DONE is raised once per send, not once
      // per buffer.
      void* last = i == count - 1 ? cookie : nullptr;
      stored = conn_chain_append(&output, buffers[i].data, buffers[i].length, cookie ? 0 : 1, last);
    }
  }

  int64_t after = GetQueuedBytes();
  // Raised on crossing the mark, not while above it: with a mark of 1000, going from 800 to 1200
  // notifies and going on to 1500 does not. A mark of 0 turns this off.
  if (highMark > 0 && before < highMark && after >= highMark) {
    int length = after > INT_MAX ? INT_MAX : static_cast<int>(after);
    Notify(PORT_EVENT_HIGH_MARK, nullptr, length, nullptr, 0);
  }
  // What could not be stored is not sent; the caller learns it from the answer.
  if (stored != CONN_SUCCESS) return stored;
  return TrySend(0, nullptr);
}

// Gives null when memory runs out; Build then takes nothing and the buffers stay queued.
IOSendBatch* IOPort::NewBatch() { return new (std::nothrow) IOSendBatch(); }

void IOPort::ResetBatch(IOSendBatch* batch) {
  if (!batch) return;
  batch->next = nullptr;
  batch->total = 0;
  batch->buffers = nullptr;
}

// batchCount covers cached and handed-out batches alike. Without force a third one is refused,
// which limits the sends in progress; Build forces one when the queue has grown past
// IOPORT_FORCE_BATCH_BYTES.
IOSendBatch* IOPort::GetBatch(int force) {
  IOSendBatch* batch = batchCache;
  if (batch) {
    batchCache = batch->next;
  } else {
    if (!force && batchCount >= 2) return nullptr;
    batch = NewBatch();
    if (!batch) return nullptr;
    ++batchCount;
  }
  ResetBatch(batch);
  return batch;
}

// Must be called once for each batch handed out, after the transport has finished with its data,
// as the buffers are freed here. Build links each buffer in at the front, so buffers queued as A,
// B, C are reported as C, B, A.
void IOPort::ReleaseBatch(IOSendBatch* batch, int status) {
  if (!batch) return;
  conn_buffer_t* r = batch->buffers;
  while (r) {
    conn_buffer_t* following = r->next;
    if (r->cookie) RaiseEvent(PORT_EVENT_BUFFER_DONE, r->cookie, status, nullptr);
    conn_buffer_delete(r);
    r = following;
  }
  batch->buffers = nullptr;
  inFlight -= batch->total;
  // Batches beyond two are not kept: with three in existence, the first one released is deleted
  // and the next two go to the cache.
  if (batchCount <= 2) {
    batch->next = batchCache;
    batchCache = batch;
  } else {
    DeleteBatch(batch);
    --batchCount;
  }
}

void IOPort::DeleteBatch(IOSendBatch* batch) { delete batch; }

// Moves up to capacity buffers from the queue into a batch, while put fills in the caller's
// descriptor for each. Null means that nothing was taken, and used is then 0: the capacity was not
// positive, no batch was available or the queue was empty.
template <class Put>
IOSendBatch* IOPort::Build(int capacity, int* used, int force, Put put) {
  if (used) *used = 0;
  if (capacity > IOPORT_BATCH_MAX) capacity = IOPORT_BATCH_MAX;
  if (capacity <= 0) return nullptr;
  IOSendBatch* batch = GetBatch(force || GetQueuedBytes() > IOPORT_FORCE_BATCH_BYTES);
  if (!batch) return nullptr;
  int n = 0;
  while (n < capacity && output.head) {
    conn_buffer_t* r = conn_chain_pop(&output);
    put(n, r);
    batch->total += r->used;
    r->next = batch->buffers;
    batch->buffers = r;
    ++n;
  }
  if (n == 0) {
    ReleaseBatch(batch, CONN_SUCCESS);
    return nullptr;
  }
  // Buffers of 100 and 50 bytes add 150 here, and ReleaseBatch takes the same total off again.
  inFlight += batch->total;
  if (used) *used = n;
  return batch;
}

// The entries point into the buffers' own memory, which the batch now owns, so they are valid
// until ReleaseBatch.
IOSendBatch* IOPort::BuildPairBatch(IOBatchPair* entries, int capacity, int* used, int force) {
  if (!entries) return nullptr;
  return Build(capacity, used, force, [entries](int i, conn_buffer_t* r) {
    entries[i].length = static_cast<uint32_t>(r->used);
    entries[i].data = r->data;
  });
}

IOSendBatch* IOPort::BuildEntryBatch(IOBatchEntry* entries, int capacity, int* used, int force) {
  if (!entries) return nullptr;
  return Build(capacity, used, force, [entries](int i, conn_buffer_t* r) {
    entries[i].length = static_cast<uint32_t>(r->used);
    entries[i].data = r->data;
    entries[i].extra = 0;
  });
}

IOSendBatch* IOPort::BuildSingleBatch(IOBatchPair* entry, int force) { return BuildPairBatch(entry, 1, nullptr, force); }

// A transport that queues output must override this; here the buffers stay in the queue and the
// send fails.
int IOPort::TrySend(int, void*) {
  CONN_ERROR(kUnit, "Internal error - method TrySend is not implemented\n");
  return CONN_ERR_SEND;
}

// Each buffer is taken off the queue before its event is raised, so a handler does not find it
// there any more.
void IOPort::DropOutput() {
  while (conn_buffer_t* r = conn_chain_pop(&output)) {
    if (r->cookie) RaiseEvent(PORT_EVENT_BUFFER_DONE, r->cookie, CONN_ERR_ABORTED, nullptr);
    conn_buffer_delete(r);
  }
}

// 0 lets a close wait for the queued output; a transport that returns another value has the close
// completed at once, which drops it.
int IOPort::DropOutputOnClose(int) { return 0; }

// A connected port with a nonzero closeMode and queued output answers CONN_PENDING, and the close
// is finished later through Notify. With closeMode 0, or in other states, it completes within this
// call.
int IOPort::Close(int closeMode, int argument) {
  if (TraceEnabled(PORT_TRACE_ALWAYS)) conn_trace("ioport::close(%d,%d,%d)\n", GetPortHandle(), closeMode, argument);
  int r = VerifyRequest(PORT_CLOSE);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "VerifyRequest(PORT_CLOSE)= %d\n", r);
    return r;
  }
  if (state == PORT_STATE_CONNECTED) {
    SetState(PORT_STATE_CLOSING);
    if (closeMode != 0) {
      closeArgument = closeMode;
      int64_t queued = GetQueuedBytes();
      if (queued > 0 && DropOutputOnClose(closeMode) == 0) {
        if (TraceEnabled(PORT_TRACE_ALWAYS))
          conn_trace("ioport::close(%d,%d,%d) - pending \n", GetPortHandle(), closeMode, static_cast<int>(queued));
        return CONN_PENDING;
      }
    }
  } else {
    // A port already at CLOSING or beyond is not moved back.
    if (state < PORT_STATE_CLOSING) SetState(PORT_STATE_CLOSING);
    closeArgument = 0;
  }
  return CompleteClose(0);
}

// If ClosePort fails, the output is kept and no CLOSED is raised, so the close can be tried again.
// The output is dropped before the notification, so owners of cookies hear of their buffers before
// CLOSED arrives. The result lives on the stack and is valid only during the event.
int IOPort::CompleteClose(int notify) {
  int r = ClosePort(closeArgument);
  if (r != CONN_SUCCESS) return r;
  DropOutput();
  IOCloseResult result;
  result.reserved = 0;
  result.result = CONN_SUCCESS;
  Notify(PORT_EVENT_CLOSED, notify ? &result : nullptr, 0, nullptr, 0);
  return r;
}

// Passing 1 attaches a result to CLOSED, which lets a handler tell a delayed close from one
// completed inside Close, where the data is null.
int IOPort::FinishClose(int kind) {
  if (TraceEnabled(PORT_TRACE_ALWAYS)) conn_trace("port %d - finish close, event %d\n", GetPortHandle(), kind);
  return CompleteClose(1);
}

int IOPort::CancelIO() {
  if (TraceEnabled(PORT_TRACE_ALWAYS)) conn_trace("ioport::cancelio(%d)\n", GetPortHandle());
  return CancelPortIO();
}

int IOPort::WaitSyncConnect(int timeout) {
  if (!g_select_wait) return CONN_ERR_INIT;
  int ready = 0;
  int r = g_select_wait(GetPortHandle(), 2, timeout, &ready);
  // A timeout is translated into the port's own status; other answers of the hook are passed on
  // unchanged.
  return r == CONN_WAIT_TIMEOUT ? CONN_ERR_TIMEOUT : r;
}

int IOPort::Control(int command, void* argument, int size) {
  int r;
  switch (command) {
    case PORT_SET_LOW_MARK:
    case PORT_SET_HIGH_MARK: {
      if ((r = check_int_arg(argument, size)) != CONN_SUCCESS) return r;
      int temp = *static_cast<int*>(argument);
      if (temp < 0) {
        CONN_ARG_VALUE(kUnit, "temp >= 0");
        return CONN_ERR_ARG;
      }
      (command == PORT_SET_LOW_MARK ? lowMark : highMark) = temp;
      return CONN_SUCCESS;
    }
    case PORT_GET_LOW_MARK:
    case PORT_GET_HIGH_MARK:
      if ((r = check_int_arg(argument, size)) != CONN_SUCCESS) return r;
      *static_cast<int*>(argument) = command == PORT_GET_LOW_MARK ? lowMark : highMark;
      return CONN_SUCCESS;
    case PORT_GET_QUEUED: {
      if ((r = check_int_arg(argument, size)) != CONN_SUCCESS) return r;
      // The count has 64 bits but the caller's variable is an int, so 3000000000 queued bytes are
      // reported as 2147483647.
      int64_t queued = GetQueuedBytes();
      *static_cast<int*>(argument) = queued > INT_MAX ? INT_MAX : static_cast<int>(queued);
      return CONN_SUCCESS;
    }
    case PORT_CHECK_EXPIRATION: {
      // Synchronous sends do not use the queue, so nothing can expire; returning here also leaves
      // the timer unset, which ends the periodic check.
      if (mode == PORT_MODE_SYNC) return CONN_SUCCESS;
      r = CheckOutputExpiration();
      RestartExpirationTimer();
      return r;
    }
    case PORT_STOP_EVENTS:
      return CONN_SUCCESS;
    default:
      return ConnPort::Control(command, argument, size);
  }
}

// The old timer is deleted first, so a port has at most one. If adding fails, expirationTimer
// stays 0 and no stale id is deleted later.
int IOPort::RestartExpirationTimer() {
  if (expirationTimer) ConnDeleteTimer(&expirationTimer);
  expirationTimer = 0;
  CONN_TIMER_INFO info = {};
  info.name = "$expiration";
  info.handle = static_cast<uint32_t>(GetTopHandle());
  uint32_t id = 0;
  // A sendTimeout of 30 gives 33000. The product is formed in 64 bits because an int would
  // overflow above 2147483; larger results are then cut to INT_MAX.
  int64_t timeout = static_cast<int64_t>(sendTimeout) * 1000 + 3000;
  int r = ConnAddTimer(&info, &expiration_timer_proc, timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout), &id);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "ConnAddTimer(&info,proc,timeout,&id)= %d\n", r);
    return r;
  }
  expirationTimer = id;
  return CONN_SUCCESS;
}

// Expired buffers stay in the queue; this just raises the event. While the port is closing, the
// table ignores it.
int IOPort::CheckOutputExpiration() {
  if (!conn_chain_expired(&output, sendTimeout)) return CONN_SUCCESS;
  return Notify(PORT_EVENT_EXPIRED, nullptr, 0, nullptr, 0);
}

// The state is changed before the event is raised, so a handler that sends or closes sees the new
// state.
int IOPort::Notify(int kind, void* data, int length, CONN_ADDRESS* address, int extra) {
  NotifyAction action;
  if (!find_action(state, kind, &action)) {
    ConnControl(0, CONNLIB_COUNT_ERROR, nullptr, 0);
    if (TraceEnabled(kNotifyTrace)) conn_trace("Invalid notification %d, port state %d\n", kind, state);
    return CONN_ERR_STATE;
  }
  switch (action) {
    case NOTIFY_IGNORE:
      return CONN_SUCCESS;
    case NOTIFY_ACCEPTED:
      SetState(PORT_STATE_CONNECTED);
      RaiseEvent(PORT_EVENT_NEW, nullptr, 0, nullptr);
      return RaiseEvent(PORT_EVENT_ACCEPTED, data, length, address);
    case NOTIFY_CONNECTED:
      SetState(PORT_STATE_CONNECTED);
      return RaiseEvent(PORT_EVENT_CONNECTED, data, length, address);
    case NOTIFY_EXCEPTION:
      // A datagram port keeps its state, so one failed datagram does not end its use.
      if (!(flags & PORT_FLAG_DATAGRAM)) SetState(PORT_STATE_ERROR);
      return RaiseEvent(PORT_EVENT_EXCEPTION, data, length, address);
    case NOTIFY_INPUT:
      return HandleInput(data, length, address, extra);
    case NOTIFY_RAISE:
      return RaiseEvent(kind, data, length, address);
    case NOTIFY_FINISH:
      return FinishClose(kind);
    case NOTIFY_CLOSED:
      // The handler's answer is ignored, so a close cannot be refused at this point. Neither this
      // function nor its callers here touch a member after the event.
      SetState(PORT_STATE_CLOSED);
      RaiseEvent(PORT_EVENT_CLOSED, data, length, address);
      return CONN_SUCCESS;
  }
  return CONN_SUCCESS;
}
