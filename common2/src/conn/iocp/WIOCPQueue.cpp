/*
 * Waits on one completion port and hands a completion to the transport port that is its key. Init
 * creates the completion port, the factories and the event port; Update associates a transport's
 * handle with the port's address as key, and WaitEvents casts the key back to call
 * HandleCompletion or HandleIOError. Connects made without the extension function sit in a locked
 * pending list that a wait polls before it blocks. Close drains completions within limits, and the
 * destructor frees event records nobody took.
 */
#include "WIOCPQueue.h"

#include <sys/socket.h>

#include <new>
#include <vector>

#include "WIOCPEventPort.h"
#include "WIOCPPort.h"
#include "WIOCPPortFactory.h"
#include "api/ConnLibEntry.h"
#include "api/ConnStatus.h"
#include "api/conn_trace.h"
#include "common2/src/base/conn_clock.h"
#include "instance/ConnPollRequest.h"
#include "ports/ConnAddress.h"
#include "ports/conn_socket.h"
#include "platform/net/plat_socket.h"

namespace {

const char kUnit[] = "WIOCPQueue";
// Closing drains what is ready without waiting, within this many completions.
const int kDrainLimit = 100000;

// Asked for once per process, when the first queue is made.
plat::iocp::ConnectExFunction g_connect_ex = nullptr;
bool g_connect_ex_asked = false;

// The registrar keeps a factory it accepts, and a refused one is freed here. If memory runs out,
// that transport is simply left unregistered.
template <class F>
void register_factory(PortFactoryRegistrar* registrar) {
  F* factory = new (std::nothrow) F();
  if (factory && registrar->Register(factory) != CONN_SUCCESS) delete factory;
}

int64_t now_ms() { return conn_monotonic_ms(); }

}  // namespace

namespace conn_test {
void wiocp_forget_extensions() {
  g_connect_ex = nullptr;
  g_connect_ex_asked = false;
}
}  // namespace conn_test

WIOCPQueue::WIOCPQueue(ConnThreadModel* model)
    : IOQueue(model),
      completionPort(nullptr),
      eventPort(nullptr),
      threadModelNumber(0),
      completions(0),
      pendingCount(0) {
  conn_read_pool_init(&readBufferPool, this);
  cmn_cs_init(&pendingLock, 4000);
  writeSet.fd_count = exceptSet.fd_count = 0;
  if (!g_connect_ex_asked) {
    // Set before the probe, so a failed probe is not repeated by later queues; the function then
    // stays null and ConnectSocket uses its nonblocking path.
    g_connect_ex_asked = true;
    // The library's default family decides whether a socket for the question exists.
    int family = 0;
    if (ConnGetSockAddrFamily(nullptr, nullptr, &family) == CONN_SUCCESS) {
      int probe = plat::socket(family, SOCK_STREAM, 0);
      if (probe >= 0) {
        g_connect_ex = plat::iocp::connect_ex_function();
        plat::closesocket(probe);
      }
    }
  }
}

WIOCPQueue::~WIOCPQueue() {
  if (completionPort) {
    // Events nobody took still own their records; the ports of other completions are
    // gone with their stacks.
    for (int i = 0; i < kDrainLimit; ++i) {
      uint32_t bytes = 0;
      void* key = nullptr;
      plat::iocp::OVERLAPPED_ws* ov = nullptr;
      int r = plat::iocp::get_queued_completion(completionPort, 0, &bytes, &key, &ov);
      if (!ov) break;
      // Only PostEvent allocates records that belong to nobody else; other records lie inside a
      // port or its batches and must not be deleted here. The cast to WIOCPPort first gives the
      // same pointer value that Post used as the key.
      if (r == 0 && key && key == static_cast<void*>(static_cast<WIOCPPort*>(eventPort))) delete wiocp_record_of(ov);
    }
  }
  // Deleted while the completion port is still open, because the port's destructor calls drop_key
  // on it.
  delete eventPort;
  eventPort = nullptr;
  if (completionPort) plat::iocp::close_port(completionPort);
  completionPort = nullptr;
  conn_read_pool_destroy(&readBufferPool);
  cmn_cs_delete(&pendingLock);
}

int WIOCPQueue::GetPortHandle() { return plat::iocp::port_descriptor(completionPort); }

const char* WIOCPQueue::GetName() { return "iocp"; }

int WIOCPQueue::Clone(ConnPort** result) {
  if (result) *result = nullptr;
  return CONN_ERR_INIT;
}

int WIOCPQueue::Init(const void* info) {
  if (TraceEnabled(0x80000000u)) conn_trace("IOCP::Init()\n");
  // Only the low five bits count: an info word of 0x24 gives 4, the value for which WaitEvents
  // does not block.
  threadModelNumber = info ? static_cast<int>(*static_cast<const uint32_t*>(info) & 0x1F) : 0;
  // Synchronous connects with a time-out wait on their socket through the helpers.
  IOPort::SetSelectWait(&conn_select_wait);
  int error = 0;
  completionPort = plat::iocp::create_port(0, &error);
  if (!completionPort) {
    CONN_ERROR(kUnit, "CreateIoCompletionPort failed to create I/O completion port: %d\n", error);
    return CONN_ERR_INIT;
  }
  register_factory<WIOCPTCPPortFactory>(&factories);
  register_factory<WIOCPUDPPortFactory>(&factories);
  register_factory<WIOCPPipePortFactory>(&factories);
  register_factory<WIOCPFilePortFactory>(&factories);
  register_factory<WIOCPFDPortFactory>(&factories);
  // A failed allocation does not fail Init; PostEvent then answers CONN_ERR_INIT.
  eventPort = new (std::nothrow) WIOCPEventPort(this);
  return CONN_SUCCESS;
}

int WIOCPQueue::Update(WIOCPPort* port) {
  if (!port) {
    CONN_ARG_NULL(kUnit, "context");
    return CONN_ERR_ARG;
  }
  int handle = port->GetPortHandle();
  // The key is a plain pointer to the port, so the port has to drop its key before it is freed, as
  // its destructor does.
  int r = plat::iocp::associate(completionPort, handle, static_cast<void*>(port));
  if (r != 0) {
    CONN_ERROR(kUnit, "CreateIoCompletionPort failed: %d,%d\n", handle, r);
    return CONN_ERR_INIT;
  }
  return CONN_SUCCESS;
}

int WIOCPQueue::Post(WIOCPPort* port, WIOCPRecord* record) {
  if (!record) return CONN_ERR_QUEUE;
  int r = plat::iocp::post(completionPort, 1, static_cast<void*>(port), &record->overlapped);
  return r == 0 ? CONN_SUCCESS : CONN_ERR_QUEUE;
}

int WIOCPQueue::PostEvent(int kind, void* data, int length) {
  if (!eventPort) return CONN_ERR_INIT;
  WIOCPRecord* record = new (std::nothrow) WIOCPRecord();
  if (!record) return CONN_ERR_NOMEM;
  // The record's batch only carries the event: total holds the length, and buffers holds the
  // caller's pointer, which need not be a buffer and must be cast back by the receiver.
  record->kind = kind;
  record->batch.total = length;
  record->batch.buffers = static_cast<conn_buffer_t*>(data);
  int r = Post(eventPort, record);
  // A record that no completion carries would be lost.
  if (r != CONN_SUCCESS) delete record;
  return r;
}

int WIOCPQueue::Wait(ConnPort*, void* request) { return WaitEvents(request); }

int WIOCPQueue::WaitEvents(void* argument) {
  CONN_POLL_REQUEST* request = static_cast<CONN_POLL_REQUEST*>(argument);
  // A completion port cannot restrict a wait to some handles.
  if (request && request->handles) return CONN_ERR_NO_HANDLE_WAIT;
  // Pending connects queue no completion of their own, so they move on only when a wait polls
  // them.
  if (pendingCount > 0) PollPendingConnects();
  // A null request waits without limit, and a request with 500 waits that long, except under model
  // 4, where both just look.
  int timeout = threadModelNumber == 4 ? 0 : (request ? request->timeout : -1);
  uint32_t bytes = 0;
  void* key = nullptr;
  plat::iocp::OVERLAPPED_ws* ov = nullptr;
  int r = plat::iocp::get_queued_completion(completionPort, timeout, &bytes, &key, &ov);
  WIOCPPort* port = static_cast<WIOCPPort*>(key);
  if (r == 0) {
    ++completions;
    if (port) port->HandleCompletion(wiocp_record_of(ov), bytes, request);
    return CONN_SUCCESS;
  }
  // Only a time-out without a completion block means nothing arrived; the same code with a block
  // is the failure of an operation and goes to its port.
  if (r == plat::iocp::WAIT_TIMEOUT_ && !ov) return CONN_WAIT_TIMEOUT;
  WIOCPRecord* record = wiocp_record_of(ov);
  conn_trace_if(CONN_TF_TRACE, "GetQueuedCompletionStatus:port %p, op=%d,err=%d\n", key, record ? record->kind : -1,
                r);
  // The wait itself succeeded even though the operation failed, so the error goes to the port and
  // not to the caller.
  if (port) port->HandleIOError(record, r);
  return CONN_SUCCESS;
}

int WIOCPQueue::Close(int flags, int time) {
  SetState(PORT_STATE_CLOSED);
  int64_t deadline = now_ms() + time;
  CONN_POLL_REQUEST request = {};
  request.flags = static_cast<uint32_t>(flags);
  // With a time of 0 the loop is not entered, and only the drain below runs.
  while (now_ms() < deadline) {
    request.timeout = time;
    if (WaitEvents(&request) == CONN_WAIT_TIMEOUT) break;
  }
  // What the closes above made ready (cancelled reads, pending closes) is handled
  // even without time to wait, so that those ports finish.
  request.timeout = 0;
  // Handlers may start operations that complete in turn, so the count keeps the drain from running
  // without end.
  for (int i = 0; i < kDrainLimit && WaitEvents(&request) != CONN_WAIT_TIMEOUT; ++i) {
  }
  // Flushed after the drain, as ports that finish there may still put buffers back.
  conn_read_pool_flush(&readBufferPool);
  return CONN_SUCCESS;
}

bool WIOCPQueue::ConnectSocket(int socket, int handle, const void* address, int length, WIOCPRecord* record) {
  if (g_connect_ex) {
    int r = g_connect_ex(socket, address, length, &record->overlapped);
    // Any nonzero answer, a pending one included, comes back as false with the code as last error,
    // so the caller must look at that error before it gives up.
    if (r == 0) return true;
    plat::WSASetLastError(r);
    return false;
  }
  // Nonblocking, so that connect returns at once. The record is not used on this path; the outcome
  // arrives later through PollPendingConnects.
  conn_set_nonblocking(socket, 1);
  if (plat::connect(socket, address, length) != 0 && plat::WSAGetLastError() != plat::WSAEWOULDBLOCK_) return false;
  cmn_cs_enter(&pendingLock);
  bool kept = pendingCount < WIOCP_PENDING_CONNECTS;
  if (kept) {
    pending[pendingCount].socket = socket;
    pending[pendingCount].handle = handle;
    ++pendingCount;
  }
  cmn_cs_leave(&pendingLock);
  // A connect that no poll would ever finish is refused instead.
  if (!kept) {
    plat::WSASetLastError(plat::WSAENOBUFS_);
    return false;
  }
  return true;
}

// The caller holds pendingLock. Later entries move down one place, so after removing index 0 from
// A, B, C, index 0 is B; a loop that removes must not advance its index.
void WIOCPQueue::RemovePending(int index) {
  for (int i = index; i + 1 < pendingCount; ++i) pending[i] = pending[i + 1];
  --pendingCount;
}

// Once removed, the socket is neither polled nor reported. A socket that is not listed changes
// nothing.
void WIOCPQueue::ForgetConnect(int socket) {
  cmn_cs_enter(&pendingLock);
  for (int i = 0; i < pendingCount; ++i) {
    if (pending[i].socket == socket) {
      RemovePending(i);
      break;
    }
  }
  cmn_cs_leave(&pendingLock);
}

void WIOCPQueue::PollPendingConnects() {
  struct Done {
    int handle;
    int error;
  };
  // Outcomes are gathered under the lock and reported after it is left, so the control calls run
  // without it.
  std::vector<Done> done;
  cmn_cs_enter(&pendingLock);
  writeSet.fd_count = exceptSet.fd_count = 0;
  for (int i = 0; i < pendingCount; ++i) {
    plat::fd_set_add(&writeSet, pending[i].socket);
    plat::fd_set_add(&exceptSet, pending[i].socket);
  }
  plat::timeval_ws zero = {0, 0};
  int r = plat::select(0, nullptr, &writeSet, &exceptSet, &zero);
  // select leaves only the ready sockets in the sets; a socket in neither is still connecting and
  // stays listed.
  if (r > 0) {
    for (int i = 0; i < pendingCount;) {
      int s = pending[i].socket;
      bool writable = plat::fd_set_has(&writeSet, s);
      if (!writable && !plat::fd_set_has(&exceptSet, s)) {
        ++i;
        continue;
      }
      // The socket's error goes with the command, so a refused connect fails now.
      int error = plat::socket_pending_error(s);
      if (error < 0) error = plat::WSAGetLastError();
      // Undoes the nonblocking mode that ConnectSocket set for the connect.
      if (writable) conn_set_nonblocking(s, 0);
      done.push_back({pending[i].handle, error});
      RemovePending(i);
    }
  } else if (r < 0 && plat::WSAGetLastError() == plat::WSAENOTSOCK_) {
    // One dead socket makes select fail for the whole set, so each is tested alone and the dead
    // ones are reported and removed; otherwise the others could not be polled again.
    for (int i = 0; i < pendingCount;) {
      int type = 0;
      int length = sizeof(type);
      if (plat::getsockopt(pending[i].socket, SOL_SOCKET, SO_TYPE, &type, &length) == 0) {
        ++i;
        continue;
      }
      done.push_back({pending[i].handle, plat::WSAENOTSOCK_});
      RemovePending(i);
    }
  }
  cmn_cs_leave(&pendingLock);
  // Connections are addressed by handle, not by a port pointer, and an error of 0 reports a
  // connect that succeeded.
  for (Done& d : done) ConnIoCtl(d.handle, WIOCP_PENDING_CONNECT_DONE, &d.error, static_cast<int>(sizeof(d.error)));
}

void* WIOCPQueue::GetReadBuffer() { return conn_read_pool_get(&readBufferPool); }

void WIOCPQueue::PutReadBuffer(void* buffer) { conn_read_pool_put(&readBufferPool, buffer); }
