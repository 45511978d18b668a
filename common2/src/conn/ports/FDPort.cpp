/*
 * Carries the ready bits of an FD queue through HandleEvents into reads, writes and exceptions
 * under the port's lock. For output, TrySend arms the write event; WriteQueued then gathers a
 * batch, writes it through the virtual WriteVector and keeps what was not accepted in `vector` and
 * `pending` for the next round. EnableEvents and DisableEvents keep the queue informed of what the
 * port waits for. A port must leave its queue before its descriptor is closed, and the queue may
 * put that off.
 */
#include "FDPort.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "api/ConnStatus.h"
#include "conn_socket.h"
#include "api/conn_trace.h"
#include "platform/net/plat_socket.h"

namespace {

const char kUnit[] = "FDPort";

int check_int(void* argument, int size) {
  if (argument && size >= static_cast<int>(sizeof(int))) return CONN_SUCCESS;
  conn_trace_if(CONN_TF_TRACE, "_CHECK_IOCTL(int,arg,size)= %d\n", CONN_ERR_ARG);
  return CONN_ERR_ARG;
}

bool would_block(int error) { return error == plat::WSAEWOULDBLOCK_ || error == plat::WSAEINTR_; }

}  // namespace

// All three events are of interest from the start but none is enabled, so EffectiveMask is 0 until
// EnableEvents is called.
FDPort::FDPort(FDQueue* owner, int handle)
    : ready(0),
      queue(owner),
      socket(handle),
      interest(FD_EVENT_READ | FD_EVENT_WRITE | FD_EVENT_EXCEPTION),
      enabled(0),
      pending(0),
      vectorCount(0),
      batch(nullptr),
      readyIndex(-1) {
  memset(vector, 0, sizeof(vector));
}

FDPort::~FDPort() {
  // A batch still held here was not written in full, so it is released with a send error.
  if (batch) ReleaseBatch(batch, CONN_ERR_SEND);
  batch = nullptr;
}

int FDPort::GetPortHandle() { return socket; }

int FDPort::GetPortType() { return PORT_TYPE_NONE; }

const char* FDPort::GetName() { return "fd"; }

// Adopts a descriptor that the application keeps: the external flag turns reads and writes into
// mere notifications and stops ClosePort from closing it.
int FDPort::Create(int handle, int) {
  if (handle == -1) {
    CONN_ERROR(kUnit, "Invalid socket\n");
    return CONN_ERR_INIT;
  }
  socket = handle;
  flags |= PORT_FLAG_EXTERNAL;
  // The queue must know the port before EnableEvents reports the read bit to it.
  queue->Add(this);
  SetState(PORT_STATE_CONNECTED);
  EnableEvents(FD_EVENT_READ);
  return CONN_SUCCESS;
}

void FDPort::UnLockPortList() { queue->Unlock(); }

void FDPort::LockPortList() { queue->Lock(); }

int FDPort::Control(int command, void* argument, int size) {
  int r;
  switch (command) {
    case 12:
      if ((r = check_int(argument, size)) != CONN_SUCCESS) return r;
      *static_cast<int*>(argument) = 0;
      return CONN_SUCCESS;
    case 14:
      queue->UnregisterPort(this);
      return CONN_SUCCESS;
    case 20: {
      if ((r = check_int(argument, size)) != CONN_SUCCESS) return r;
      int port = 0;
      r = _ConnGetSockPort(socket, &port);
      if (r != CONN_SUCCESS) {
        conn_trace_if(CONN_TF_TRACE, "_ConnGetSockPort(fd,temp)= %d\n", r);
        return r;
      }
      *static_cast<int*>(argument) = port;
      return CONN_SUCCESS;
    }
    case 23:
      return queue->ReleaseHandle(socket);
    default:
      return IOPort::Control(command, argument, size);
  }
}

int FDPort::Recv(void* buffer, int size, int* length) {
  *length = 0;
  ssize_t n = ::read(socket, buffer, static_cast<size_t>(size));
  // Nothing to read yet, or an interrupted call, is success with a length of 0; other errors
  // answer CONN_ERR_RECV.
  if (n < 0) {
    int error = plat::wsa_capture_errno();
    return would_block(error) ? CONN_SUCCESS : CONN_ERR_RECV;
  }
  *length = static_cast<int>(n);
  return CONN_SUCCESS;
}

int FDPort::WaitEvents(void* record) { return queue->WaitPort(this, static_cast<FD_WAIT_RECORD*>(record)); }

int FDPort::SendDirect(const conn_iobuf_t* buffers, int count, void*, const CONN_ADDRESS*) {
  if (count > FD_VECTOR_MAX || count < 0 || (!buffers && count > 0)) return CONN_ERR_ARG;
  IOBatchEntry entries[FD_VECTOR_MAX];
  for (int i = 0; i < count; ++i) {
    entries[i].length = static_cast<uint32_t>(buffers[i].length);
    entries[i].data = static_cast<char*>(const_cast<void*>(buffers[i].data));
    entries[i].extra = 0;
  }
  uint32_t written = 0;
  int r = WriteVector(entries, count, &written);
  return r == CONN_ERR_SEND ? r : CONN_SUCCESS;
}

// Writes nothing itself; the data leaves when the queue finds the socket writable and HandleWrite
// runs.
int FDPort::TrySend(int, void*) {
  EnableEvents(FD_EVENT_WRITE);
  return CONN_SUCCESS;
}

// An answer of the queue other than CONN_PENDING counts as done. When pending, the state set here
// lets FDQueue::CheckPort finish the close later.
int FDPort::Unregister(const char* pendingTrace) {
  int r = queue->UnregisterPort(this);
  if (r == CONN_PENDING) {
    if (pendingTrace && TraceEnabled(FD_TRACE_OPEN)) conn_trace(pendingTrace, socket, closeArgument);
    SetState(PORT_STATE_PENDING);
    return CONN_PENDING;
  }
  return CONN_SUCCESS;
}

int FDPort::ClosePort(int) {
  if (socket == -1) return CONN_ERR_CLOSE;
  if (flags & PORT_FLAG_EXTERNAL) {
    CONN_ERROR(kUnit, "Application error, conn_close used for external port %d\n", socket);
    return Unregister(nullptr);
  }
  // The descriptor stays open while removal is pending, since closing it would free its number for
  // reuse while the queue may still be waiting on it.
  if (Unregister(nullptr) == CONN_PENDING) return CONN_PENDING;
  ::close(socket);
  socket = -1;
  return CONN_SUCCESS;
}

int FDPort::CancelPortIO() { return CONN_ERR_PROTOCOL; }

int FDPort::HandleEvents(uint32_t bits, void* request) {
  Lock();
  if (state != PORT_STATE_CONNECTED && state != PORT_STATE_CLOSING) {
    Unlock();
    return CONN_ERR_INIT;
  }
  if (bits & FD_EVENT_READ) HandleRead(request);
  // The read may have closed the port, so the socket is checked again before each further step.
  if ((bits & FD_EVENT_WRITE) && socket != -1) HandleWrite(1);
  if ((bits & FD_EVENT_EXCEPTION) && socket != -1) raise_exception(CONN_ERR_CONNECT, GetLastSocketError(), nullptr);
  Unlock();
  return CONN_SUCCESS;
}

int FDPort::HandleRead(void* request) {
  // The application reads an external descriptor itself, so only readiness is passed on.
  if (flags & PORT_FLAG_EXTERNAL) {
    int r = Notify(PORT_EVENT_INPUT, nullptr, 0, nullptr, static_cast<int>(reinterpret_cast<intptr_t>(request)));
    EnableEvents(FD_EVENT_READ);
    return r;
  }
  char buffer[FD_READ_BUFFER];
  int length = 0;
  if (Recv(buffer, sizeof(buffer), &length) == CONN_ERR_RECV) {
    int error = GetLastSocketError();
    if (TraceEnabled(FD_TRACE_ALL)) conn_trace("Read error: %d\n", error);
    raise_exception(CONN_ERR_RECV, error, nullptr);
    return CONN_ERR_RECV;
  }
  if (length > 0) Notify(PORT_EVENT_INPUT, buffer, length, nullptr, static_cast<int>(reinterpret_cast<intptr_t>(request)));
  EnableEvents(FD_EVENT_READ);
  return CONN_SUCCESS;
}

int FDPort::HandleWrite(int checkExpiration) {
  if (TraceEnabled(FD_TRACE_ALL)) conn_trace("Handle write %d, %d,%d\n", socket, pending, vectorCount);
  if (flags & PORT_FLAG_EXTERNAL) return Notify(PORT_EVENT_WRITABLE, nullptr, 0, nullptr, 0);
  return WriteQueued(checkExpiration);
}

int FDPort::WriteQueued(int checkExpiration) {
  int r;
  if (checkExpiration && (r = CheckOutputExpiration()) >= 1000) {
    conn_trace_if(CONN_TF_TRACE, "CheckOutputExpiration()= %d\n", r);
    return r;
  }
  // A new batch is built only once the previous one is fully written, so the rest of a partly sent
  // batch goes out first.
  if (pending == 0) {
    vectorCount = 0;
    batch = BuildEntryBatch(vector, FD_VECTOR_MAX, &vectorCount, 0);
    pending = batch ? static_cast<uint32_t>(batch->total) : 0;
  }
  if (pending == 0) {
    Notify(PORT_EVENT_WRITTEN, nullptr, 0, nullptr, 0);
    // Without this an idle socket, which is nearly always writable, would keep waking the queue.
    DisableEvents(FD_EVENT_WRITE);
    return CONN_SUCCESS;
  }
  uint32_t written = 0;
  r = WriteVector(vector, vectorCount, &written);
  if (r == CONN_ERR_SEND) {
    int error = GetLastSocketError();
    if (TraceEnabled(FD_TRACE_ALL)) conn_trace("Send: %d,%d,%d,%d\n", GetTopHandle(), error, vectorCount, pending);
    // A caller passing 0 gets only the return code, with no exception raised.
    if (checkExpiration) raise_exception(CONN_ERR_SEND, error, nullptr);
    return CONN_ERR_SEND;
  }
  if (written >= pending) {
    // The port lets go of the batch before releasing it, so nothing that runs during the release
    // finds it still in use.
    IOSendBatch* done = batch;
    batch = nullptr;
    pending = 0;
    vectorCount = 0;
    ReleaseBatch(done, CONN_SUCCESS);
  } else {
    // Example: entries of 100, 50 and 200 bytes with 120 written leave 230 pending. The first
    // entry is dropped, 20 bytes remain to skip, and the second becomes 30 bytes starting 20
    // further on.
    pending -= written;
    int first = 0;
    uint32_t left = written;
    while (first < vectorCount && left >= vector[first].length) {
      left -= vector[first].length;
      ++first;
    }
    int rest = vectorCount - first;
    if (first > 0) memmove(vector, vector + first, static_cast<size_t>(rest) * sizeof(vector[0]));
    vectorCount = rest;
    if (rest > 0 && left > 0) {
      vector[0].data += left;
      vector[0].length -= left;
    }
  }
  // The port may have been closed by an event raised above.
  if (state == PORT_STATE_CLOSED) return CONN_SUCCESS;
  if (pending > 0 || output.head) {
    // Clearing the bit first makes EnableEvents see a change, so the queue is told again that a
    // write is wanted.
    enabled &= ~FD_EVENT_WRITE;
    EnableEvents(FD_EVENT_WRITE);
  } else {
    Notify(PORT_EVENT_WRITTEN, nullptr, 0, nullptr, 0);
    DisableEvents(FD_EVENT_WRITE);
  }
  if (TraceEnabled(FD_TRACE_ALL)) conn_trace("sent: %d,%d,%d,%d\n", GetTopHandle(), vectorCount, written, pending);
  return CONN_SUCCESS;
}

int FDPort::HandleConnect() { return CONN_SUCCESS; }

int FDPort::SetReadEnabled(int on) {
  if (on)
    EnableEvents(FD_EVENT_READ);
  else
    DisableEvents(FD_EVENT_READ);
  return CONN_SUCCESS;
}

int FDPort::Reserved() { return CONN_ERR_INIT; }

int FDPort::GetLastSocketError() { return plat::WSAGetLastError(); }

// The generic port refuses gathered writes; a derived port must override this for WriteQueued and
// SendDirect to send.
int FDPort::WriteVector(IOBatchEntry*, int, uint32_t* written) {
  if (written) *written = 0;
  return CONN_ERR_SEND;
}

int FDPort::Write(const void* data, int length, int* written) {
  if (written) *written = 0;
  ssize_t n = ::write(socket, data, static_cast<size_t>(length));
  if (n < 0) {
    plat::wsa_capture_errno();
    return CONN_ERR_SEND;
  }
  if (written) *written = static_cast<int>(n);
  return CONN_SUCCESS;
}

// The queue hears only of real changes: enabling read twice in a row reports it once.
void FDPort::EnableEvents(uint32_t bits) {
  uint32_t before = enabled;
  enabled |= bits;
  if (enabled != before) queue->EventsEnabled(this, bits);
}

void FDPort::DisableEvents(uint32_t bits) {
  uint32_t before = enabled;
  enabled &= ~bits;
  if (enabled != before) queue->EventsDisabled(this, bits);
}
