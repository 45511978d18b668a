/*
 * Watches a descriptor owned by the application and raises an input event for each report while
 * the port is registered and connected. Create arms the first watch, HandleRead arms the next one
 * after the handler returns, and Forget ends the watching. The registered and watching flags keep
 * the count of outstanding operations right whichever way a watch ends.
 */
#include "WIOCPFDPort.h"

#include "WIOCPQueue.h"
#include "api/ConnStatus.h"
#include "api/conn_trace.h"

namespace {
const char kUnit[] = "WIOCPFDPort";
}  // namespace

WIOCPFDPort::WIOCPFDPort(WIOCPQueue* owner) : WIOCPPort(owner), socket(-1), registered(false), watching(false), record() {}

WIOCPFDPort::~WIOCPFDPort() { Forget(); }

int WIOCPFDPort::GetPortHandle() { return socket; }

int WIOCPFDPort::GetPortType() { return PORT_TYPE_NONE; }

const char* WIOCPFDPort::GetName() { return "fd"; }

void WIOCPFDPort::UnLockPortList() {}

void WIOCPFDPort::LockPortList() {}

int WIOCPFDPort::Create(int handle, int) {
  if (handle == -1) {
    CONN_ERROR(kUnit, "Invalid socket\n");
    return CONN_ERR_INIT;
  }
  socket = handle;
  flags |= PORT_FLAG_EXTERNAL;
  registered = true;
  int r = Watch();
  // Clearing the flag keeps the destructor's Forget from dissociating a descriptor that was never
  // watched.
  if (r != CONN_SUCCESS) {
    registered = false;
    return r;
  }
  SetState(PORT_STATE_CONNECTED);
  return CONN_SUCCESS;
}

// The watch uses the port's single record, so one watch at most may be in flight.
int WIOCPFDPort::Watch() {
  record.kind = WIOCP_OP_READ;
  int r = plat::iocp::watch_input(queue->completionPort, socket, static_cast<void*>(this), &record.overlapped);
  if (!wiocp_pending(r)) {
    if (TraceEnabled(WIOCP_TRACE_IO)) conn_trace("WatchInput(%d): %d\n", socket, r);
    return CONN_ERR_RECV;
  }
  watching = true;
  BeginOp(WIOCP_OP_READ);
  return CONN_SUCCESS;
}

// Clearing registered first makes a repeated call harmless, as when command 14, a close and the
// destructor follow one another.
void WIOCPFDPort::Forget() {
  if (!registered) return;
  registered = false;
  plat::iocp::dissociate(socket);
  // The watch's report went with the descriptor's state.
  if (watching) {
    watching = false;
    // No completion will come to end this operation, so its count is taken down here.
    --outstanding;
  }
}

int WIOCPFDPort::Control(int command, void* argument, int size) {
  switch (command) {
    case 12:
      // The argument must have room for an int, which receives 0.
      if (!argument || size < static_cast<int>(sizeof(int))) return CONN_ERR_ARG;
      *static_cast<int*>(argument) = 0;
      return CONN_SUCCESS;
    case 14:
      // After this command a close no longer logs the application error, because the port is not
      // registered any more.
      Forget();
      return CONN_SUCCESS;
    case 20:
      return ControlSockPort(socket, argument, size);
    case 23:
      return queue->ReleaseHandle(socket);
    default:
      return WIOCPPort::Control(command, argument, size);
  }
}

int WIOCPFDPort::SendDirect(const conn_iobuf_t*, int, void*, const CONN_ADDRESS*) { return CONN_ERR_SEND; }

int WIOCPFDPort::TrySend(int, void*) { return CONN_SUCCESS; }

int WIOCPFDPort::ClosePort(int) {
  if (socket == -1) return CONN_ERR_CLOSE;
  // The descriptor is the application's: a close only stops watching it.
  if (registered) CONN_ERROR(kUnit, "Application error, conn_close used for external port %d\n", socket);
  // Nothing is left to wait for, so the close completes at once. The socket number is kept.
  Forget();
  return CONN_SUCCESS;
}

int WIOCPFDPort::CancelPortIO() { return CONN_ERR_PROTOCOL; }

int WIOCPFDPort::HandleRead(uint32_t, void* request) {
  // Cleared before the handler runs, so that a Forget called from it does not take down the count
  // a second time.
  watching = false;
  EndOp(WIOCP_OP_READ);
  if (!registered || state != PORT_STATE_CONNECTED) return CONN_SUCCESS;
  // The request pointer carries an integer, handed to the handler as the last argument.
  int r = Notify(PORT_EVENT_INPUT, nullptr, 0, nullptr, static_cast<int>(reinterpret_cast<intptr_t>(request)));
  // The handler may have unregistered the descriptor, or closed the connection.
  if (registered && state == PORT_STATE_CONNECTED && Watch() != CONN_SUCCESS)
    raise_exception(CONN_ERR_RECV, 0, nullptr);
  return r;
}

int WIOCPFDPort::HandleIOError(WIOCPRecord* failed, int error) {
  // This watch has ended, so a later Forget must not count it down again.
  if (failed == &record) watching = false;
  return WIOCPPort::HandleIOError(failed, error);
}
