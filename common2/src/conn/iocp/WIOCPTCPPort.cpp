/*
 * Carries TCP listeners and connections over completion-port operations. A port makes, adopts or
 * accepts a socket, associates it with the queue's completion port and posts the first operation;
 * from then on the completions keep it going. HandleAccepted posts the next accept and HandleRead
 * the next read, while TrySend gathers queued output into overlapped writes. BeginOp and EndOp
 * bracket an operation, and ClosePort gives up the handle only when none is outstanding. Accept
 * and read share one record, because a listening port does not read.
 */
#include "WIOCPTCPPort.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>

#include <new>

#include "WIOCPQueue.h"
#include "api/ConnStatus.h"
#include "api/conn_trace.h"
#include "names/ConnNS.h"
#include "options/ConnOptions.h"
#include "ports/conn_socket.h"
#include "platform/net/plat_socket.h"

namespace {

const char kUnit[] = "WIOCPTCPPort";
// Size of one address slot. The accept area holds two, local then remote, and get_accept_addresses
// must be given the same sizes as accept_ex or it would look for the addresses in the wrong place.
const uint32_t kArea = plat::iocp::kAcceptAddressArea;
// The length asked of a read into a pooled buffer, and the size of the stack buffer HandleRead
// uses when the read was posted without one.
const uint32_t kReadSize = CONN_READ_BUFFER_SIZE;

// Connect mode word: bit 0 asynchronous; bits 10 to 30 the synchronous time-out in ms.
int connect_timeout(int mode) { return static_cast<int>((static_cast<unsigned>(mode) >> 10) & 0x1FFFFF); }

// Copies the family out instead of casting, because callers pass plain byte arrays that need not
// be aligned for a sockaddr.
int family_of(const void* address) {
  sa_family_t family = 0;
  memcpy(&family, address, sizeof(family));
  return family;
}

// The local and peer address of a connected socket, in this order.
void address_pair(int s, CONN_ADDRESS pair[2]) {
  // Zeroed first, so an address whose lookup fails stays empty instead of holding stack contents.
  memset(pair, 0, 2 * sizeof(CONN_ADDRESS));
  sockaddr_storage a;
  int length = CONN_SOCKADDR_MAX;
  if (plat::getsockname(s, &a, &length) == 0) ConnInitSocketAddress(&pair[0], &a, length);
  // The length is both input and output: getsockname left the local address's length in it, so it
  // is set to the full room again.
  length = CONN_SOCKADDR_MAX;
  if (plat::getpeername(s, &a, &length) == 0) ConnInitSocketAddress(&pair[1], &a, length);
}

}  // namespace

extern "C" {

int wiocp_tcp_socket(int family) {
  int s = conn_dual_stack_socket(family, SOCK_STREAM);
  if (s < 0) {
    conn_trace_if(CONN_TF_TRACE, "WSASocket(sdSocket): %d\n", plat::WSAGetLastError());
    return -1;
  }
  // Turns Nagle's algorithm off, which would hold back a small segment while earlier data is
  // unacknowledged.
  conn_set_nodelay(s, 1);
  return s;
}

// The socket stays the caller's on every path: a failed bind or listen does not close it. A
// backlog of 0 is passed to the system as 5, other values unchanged.
int wiocp_tcp_listen(int s, const CONN_ADDRESS* local, int backlog) {
  if (s == -1) return CONN_ERR_INIT;
  // Has to come before bind, the call that consults the option. It lets a restarted listener bind
  // while old connections of the port are still in TIME_WAIT.
  conn_listen_reuse_address(s);
  if (plat::bind(s, local->data, local->length) != 0) {
    conn_trace_if(CONN_TF_TRACE, "error bind: %d\n", plat::WSAGetLastError());
    return CONN_ERR_BIND;
  }
  // A backlog of 0 leaves the choice to the system, as the select provider does.
  if (plat::listen(s, backlog == 0 ? 5 : backlog) != 0) {
    conn_trace_if(CONN_TF_TRACE, "error listen: %d\n", plat::WSAGetLastError());
    return CONN_ERR_LISTEN;
  }
  return CONN_SUCCESS;
}

}  // extern "C"

// Takes over ownSocket, which the destructor closes; -1 makes a port without a socket. The write
// limit is read once here, so a later change of the option does not reach an existing port.
WIOCPTCPPort::WIOCPTCPPort(WIOCPQueue* owner, int ownSocket, int family)
    : WIOCPPort(owner),
      socket(ownSocket),
      acceptSocket(-1),
      readBuffer(nullptr),
      acceptArea(),
      connectRecord(),
      readRecord(),
      readLength(0),
      acceptFamily(family),
      pendingWrites(conn_get_pending_writes()) {}

WIOCPTCPPort::~WIOCPTCPPort() {
  CloseAcceptSocket();
  if (socket != -1) {
    // Comes before the close: entries of the pending table are found by socket number, and the
    // system may give a closed number to another socket. The queue must outlive the port for this
    // and for the buffer below.
    queue->ForgetConnect(socket);
    plat::iocp::close_handle(socket);
    socket = -1;
  }
  if (readBuffer) queue->PutReadBuffer(readBuffer);
  readBuffer = nullptr;
}

// Leaves the member at -1, so a repeated call does nothing. The comparison with the port's own
// socket prevents a double close should both name the same handle.
void WIOCPTCPPort::CloseAcceptSocket() {
  if (acceptSocket != -1 && acceptSocket != socket) plat::iocp::close_handle(acceptSocket);
  acceptSocket = -1;
}

int WIOCPTCPPort::GetPortHandle() { return socket; }

int WIOCPTCPPort::GetPortType() { return PORT_TYPE_TCP; }

const char* WIOCPTCPPort::GetName() { return "tcp"; }

void WIOCPTCPPort::UnLockPortList() {}

void WIOCPTCPPort::LockPortList() {}

// The new socket is made before the old one is closed, so a failure leaves the port as it was.
// Binding is a separate step; the address arguments are ignored.
int WIOCPTCPPort::CreateSocket(int family, const void*, int) {
  int s = wiocp_tcp_socket(family);
  if (s < 0) return CONN_ERR_INIT;
  if (socket != -1) plat::iocp::close_handle(socket);
  socket = s;
  acceptFamily = family;
  return CONN_SUCCESS;
}

int WIOCPTCPPort::BindSocket(const void* address, int length) {
  if (plat::bind(socket, address, length) != 0) {
    char text[CONN_ADDRESS_TEXT_MAX];
    if (TraceEnabled(WIOCP_TRACE_OPEN))
      conn_trace("bind(%d,%s)=%d\n", socket, conn_sockaddr_text(address, text, sizeof(text)), plat::WSAGetLastError());
    return CONN_ERR_BIND;
  }
  return CONN_SUCCESS;
}

// Needs a socket made beforehand, as by CreateSocket; unlike Connect it creates none. The steps
// are bind and listen, state, association, first accept.
int WIOCPTCPPort::Listen(const CONN_ADDRESS* address, int backlog, int) {
  int r = VerifyRequest(PORT_LISTEN);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "VerifyRequest(PORT_LISTEN)= %d\n", r);
    return r;
  }
  CONN_ADDRESS local;
  r = ConnAddressGetSockAddrLocal(address, &local);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "ConnAddressGetSockAddrLocal(&addr,&local)= %d\n", r);
    return r;
  }
  char text[CONN_ADDRESS_TEXT_MAX];
  if (socket == -1) {
    if (TraceEnabled(WIOCP_TRACE_OPEN))
      conn_trace("listen(tcp,%s) - internal error, invalid socket %d\n", conn_address_text(address, text, sizeof(text)),
                 socket);
    return CONN_ERR_LISTEN;
  }
  r = wiocp_tcp_listen(socket, &local, backlog);
  if (r != CONN_SUCCESS) {
    if (TraceEnabled(WIOCP_TRACE_OPEN))
      conn_trace("listen(tcp,%s) - fails,rc=%d,oserr=%d\n", conn_address_text(address, text, sizeof(text)), r,
                 plat::WSAGetLastError());
    return r;
  }
  // Accept sockets must be of the listener's own family, so PostAccept gets it from the address
  // actually bound.
  acceptFamily = family_of(local.data);
  // Must be set before the accept is posted: HandleAccepted drops a connection that completes in
  // any other state.
  SetState(PORT_STATE_LISTEN);
  r = Associate();
  if (r != CONN_SUCCESS) return r;
  if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("listen(tcp,%s)=%d\n", conn_address_text(address, text, sizeof(text)), socket);
  return PostAccept();
}

// Posts the single outstanding accept. The socket for the coming connection is created in advance,
// because AcceptEx fills an existing socket instead of returning a new one.
int WIOCPTCPPort::PostAccept() {
  // The socket of an accept that failed is not carried over.
  CloseAcceptSocket();
  acceptSocket = wiocp_tcp_socket(acceptFamily);
  if (acceptSocket == -1) {
    if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("failed to create new accept socket\n");
    return CONN_ERR_INIT;
  }
  readRecord.kind = WIOCP_OP_ACCEPT;
  // The area and the record are in use until the completion arrives, which is why they are members
  // and not locals.
  int r = plat::iocp::accept_ex(socket, acceptSocket, acceptArea, kArea, kArea, &readRecord.overlapped);
  if (!wiocp_pending(r)) {
    if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("AcceptEx failed: %d\n", r);
    // After an immediate failure no completion will come to release the socket, so it is closed
    // here and BeginOp is not reached.
    CloseAcceptSocket();
    return CONN_ERR_ACCEPT;
  }
  BeginOp(WIOCP_OP_ACCEPT);
  return CONN_SUCCESS;
}

int WIOCPTCPPort::HandleAccepted(uint32_t bytes) {
  EndOp(WIOCP_OP_ACCEPT);
  // A listener that is closing takes no more connections.
  if (state != PORT_STATE_LISTEN) {
    CloseAcceptSocket();
    return CONN_SUCCESS;
  }
  // Has to run before PostAccept, which closes an accept socket that nobody took over and lets the
  // next accept overwrite the address area. The result is ignored on purpose of continuity: one
  // connection that fails must not stop the listener.
  AcceptConnection(bytes);
  PostAccept();
  return CONN_SUCCESS;
}

// Wraps the accepted socket in a port, passes that port on, reports the addresses and starts
// reading. Until PassAccept succeeds a failure deletes the new port and with it the socket;
// afterwards this method no longer deletes it, even if the first read fails.
int WIOCPTCPPort::AcceptConnection(uint32_t) {
  WIOCPTCPPort* port = new (std::nothrow) WIOCPTCPPort(queue, acceptSocket, acceptFamily);
  if (!port) {
    if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("failed to create accepted socket\n");
    // The socket is still in acceptSocket here, so the PostAccept that follows in HandleAccepted
    // closes it.
    return CONN_ERR_NOMEM;
  }
  // The new port owns the socket from here on.
  acceptSocket = -1;
  port->SetState(PORT_STATE_ACCEPTING);
  if (queue->Update(port) != CONN_SUCCESS) {
    if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("failed to update accept socket to IOCP\n");
    delete port;
    return CONN_ERR_ACCEPT;
  }
  if (PassAccept(port) != CONN_SUCCESS) {
    delete port;
    return CONN_ERR_ACCEPT;
  }
  CONN_ADDRESS pair[2];
  memset(pair, 0, sizeof(pair));
  sockaddr_storage local, remote;
  int localLength = static_cast<int>(sizeof(local));
  int remoteLength = static_cast<int>(sizeof(remote));
  plat::iocp::get_accept_addresses(acceptArea, kArea, kArea, &local, &localLength, &remote, &remoteLength);
  if (localLength > 0) ConnInitSocketAddress(&pair[0], &local, localLength);
  if (remoteLength > 0) ConnInitSocketAddress(&pair[1], &remote, remoteLength);
  int r = CONN_SUCCESS;
  port->Lock();
  port->Notify(PORT_EVENT_ACCEPTED, nullptr, 0, pair, 0);
  // The state is looked at after the event, because the handler may have changed it. Only a port
  // that is CONNECTED by now starts reading, and BeginRead need not repeat the test.
  if (port->state == PORT_STATE_CONNECTED &&
      port->BeginRead(READ_EXCEPTION_ON_ERROR | READ_DONT_VERIFY) != CONN_SUCCESS) {
    if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("initial read failed\n");
    r = CONN_ERR_ACCEPT;
  }
  port->Unlock();
  return r;
}

// Works on a fresh socket each time, replacing one the port had. Bit 0 of the mode picks the path:
// set, lookup and connect may finish later and report by event; clear, both are done before the
// call returns.
int WIOCPTCPPort::Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int mode) {
  int r = VerifyRequest(PORT_CONNECT);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "VerifyRequest(PORT_CONNECT)= %d\n", r);
    return r;
  }
  CONN_ADDRESS anyPort;
  // Port 0 lets the system choose. The bind cannot be left out, as the connect extension accepts
  // only a bound socket.
  if (!local) {
    ConnInitPortAddress(&anyPort, 0);
    local = &anyPort;
  }
  uint8_t saddr[CONN_SOCKADDR_MAX];
  int addrsize = sizeof(saddr);
  r = _ConnAddressGetSockAddrLocal(local, saddr, &addrsize);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "_ConnAddressGetSockAddrLocal(local,saddr,addrsize)= %d\n", r);
    return r;
  }
  char text[CONN_ADDRESS_TEXT_MAX];
  if (CreateSocket(family_of(saddr), nullptr, 0) != CONN_SUCCESS) {
    if (TraceEnabled(WIOCP_TRACE_OPEN))
      conn_trace("socket(%s) fails %d\n", conn_address_text(remote, text, sizeof(text)), plat::WSAGetLastError());
    return CONN_ERR_INIT;
  }
  r = Associate();
  if (r != CONN_SUCCESS) return r;
  connectRecord.kind = WIOCP_OP_CONNECT;
  r = BindSocket(saddr, addrsize);
  if (r != CONN_SUCCESS) return r;
  if (mode & 1) {
    // Counted before the lookup, so that a port still resolving is seen as busy by ClosePort. A
    // path that fails at once therefore has to call EndOp, here or in StartConnect.
    BeginOp(WIOCP_OP_CONNECT);
    SetState(PORT_STATE_CONNECTING);
    CONN_ADDRESS resolved;
    r = ConnNSGetSockAddr(queue->GetOwner(), reinterpret_cast<void*>(static_cast<intptr_t>(GetTopHandle())), remote,
                          &resolved, GET_RES_MODE_FROM_FLAGS(GetTopFlags()));
    // The address comes later through control command 15, which calls StartConnect for the
    // operation already counted above.
    if (r == CONN_PENDING) {
      if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("resolving(%d,%s)\n", socket, conn_address_text(remote, text, sizeof(text)));
      return CONN_SUCCESS;
    }
    if (r == CONN_SUCCESS) return StartConnect(resolved.data, resolved.length, 0);
    SetState(PORT_STATE_ERROR);
    EndOp(WIOCP_OP_CONNECT);
    return r;
  }
  uint8_t name[CONN_SOCKADDR_MAX];
  int namelen = sizeof(name);
  r = _ConnAddressGetSockAddrEx(remote, name, &namelen, GET_RES_MODE_FROM_FLAGS(GetTopFlags()));
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "_ConnAddressGetSockAddrEx(&addr,name,namelen,GET_RES_MODE_FROM_FLAGS(GetTopFlags()))= %d\n",
                  r);
    return r;
  }
  return ConnectResolved(name, namelen, mode, conn_address_text(remote, text, sizeof(text)));
}

// Connects to an address that is already resolved, so no lookup takes place. The socket must
// exist, and for an asynchronous connect be bound, since neither is done here.
int WIOCPTCPPort::Connect2(const CONN_ADDRINFO_EX* info, int mode) {
  char text[CONN_ADDRESS_TEXT_MAX];
  if (socket == -1) {
    if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("socket(%s) fails %d\n", info ? info->host : "", -1);
    return CONN_ERR_INIT;
  }
  if (!info || info->addrlen == 0 || info->addrlen > CONN_SOCKADDR_MAX) return CONN_ERR_ARG;
  int r = Associate();
  if (r != CONN_SUCCESS) return r;
  connectRecord.kind = WIOCP_OP_CONNECT;
  if (mode & 1) {
    BeginOp(WIOCP_OP_CONNECT);
    SetState(PORT_STATE_CONNECTING);
    return StartConnect(info->addr, static_cast<int>(info->addrlen), 0);
  }
  return ConnectResolved(info->addr, static_cast<int>(info->addrlen), mode,
                         conn_sockaddr_text(info->addr, text, sizeof(text)));
}

// The synchronous connect. With a time-out the socket is made non-blocking, so connect returns at
// once and WaitSyncConnect limits the wait; with 0 the connect itself blocks for as long as the
// system allows.
int WIOCPTCPPort::ConnectResolved(const void* address, int length, int mode, const char* shown) {
  // For example, mode 5120000 is 5000 shifted left by 10: bit 0 is clear, so synchronous, and the
  // time-out is 5000 ms. The 21 bits hold at most 2097151 ms, about 35 minutes.
  int timeout = connect_timeout(mode);
  if (timeout) conn_set_nonblocking(socket, 1);
  if (plat::connect(socket, address, length) != 0) {
    int error = plat::WSAGetLastError();
    if (error != plat::WSAEWOULDBLOCK_ || !timeout) {
      if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("connect(%d,%s,%d)=%d\n", socket, shown, mode, error);
      return CONN_ERR_CONNECT;
    }
    int r = WaitSyncConnect(timeout);
    if (r != CONN_SUCCESS) {
      conn_trace_if(CONN_TF_TRACE, "WaitSyncConnect(timeout)= %d\n", r);
      return r;
    }
    // The wait also ends on a refused connect: the socket's error decides.
    error = plat::socket_pending_error(socket);
    if (error != 0) {
      if (error > 0) plat::WSASetLastError(error);
      if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("connect(%d,%s,%d)=%d\n", socket, shown, mode, error);
      return CONN_ERR_CONNECT;
    }
  }
  if (timeout) conn_set_nonblocking(socket, 0);
  // Set before BeginRead(0), which without READ_DONT_VERIFY refuses to read in any other state.
  SetState(PORT_STATE_CONNECTED);
  if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("connected(%d,%s,%d)\n", socket, shown, mode);
  SetMode(PORT_MODE_SYNC);
  return BeginRead(0);
}

// The caller must have counted the connect with BeginOp; a failure at once takes that back. A
// nonzero raise also reports the failure as an exception, for the command 15 path, where Control
// drops the result.
int WIOCPTCPPort::StartConnect(const void* address, int length, int raise) {
  char text[CONN_ADDRESS_TEXT_MAX];
  if (!queue->ConnectSocket(socket, GetTopHandle(), address, length, &connectRecord)) {
    int error = plat::WSAGetLastError();
    // A false answer with this code is a connect that did start, so it is treated like success.
    if (error != plat::iocp::ERROR_IO_PENDING_) {
      EndOp(WIOCP_OP_CONNECT);
      if (TraceEnabled(WIOCP_TRACE_OPEN))
        conn_trace("connectex(%d,%s)=%d\n", socket, conn_sockaddr_text(address, text, sizeof(text)), error);
      if (raise) raise_exception(CONN_ERR_CONNECT, error, nullptr);
      SetState(PORT_STATE_ERROR);
      return CONN_ERR_CONNECT;
    }
  }
  if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("connecting(%d,%s)\n", socket, conn_sockaddr_text(address, text, sizeof(text)));
  return CONN_SUCCESS;
}

// Ends a connect, whether its completion came from the port or through WIOCP_PENDING_CONNECT_DONE.
// The read is posted before the event, so a connection whose first read fails raises the error and
// reports no CONNECTED.
int WIOCPTCPPort::HandleConnect(int error) {
  if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("HandleConnect\n");
  EndOp(WIOCP_OP_CONNECT);
  if (error != 0) return raise_exception(CONN_ERR_IO, error, nullptr);
  CONN_ADDRESS pair[2];
  address_pair(socket, pair);
  int r = BeginRead(READ_EXCEPTION_ON_ERROR | READ_DONT_VERIFY);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "BeginRead(READ_EXCEPTION_ON_ERROR|READ_DONT_VERIFY)= %d\n", r);
    return r;
  }
  r = Notify(PORT_EVENT_CONNECTED, nullptr, 0, pair, 0);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "Notify(CONN_EVENT_CONNECTED,0,0,addr)= %d\n", r);
    return r;
  }
  return CONN_SUCCESS;
}

// Adopts a handle that is already connected and owns it from then on. A different earlier socket
// is closed; passing the present one again keeps it open.
int WIOCPTCPPort::Create(int handle, int mode) {
  if (handle == -1) {
    if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("create(%d,%d) - invalid socket\n", handle, mode);
    return CONN_ERR_INIT;
  }
  if (socket != -1 && socket != handle) plat::iocp::close_handle(socket);
  socket = handle;
  int r = Associate();
  if (r != CONN_SUCCESS) return r;
  SetState(PORT_STATE_CONNECTED);
  return BeginRead(0);
}

// Posts the one outstanding read. If the pool gives no buffer, it asks for zero bytes: such a read
// completes when input arrives and ties up no memory while the connection is idle.
int WIOCPTCPPort::BeginRead(int readFlags) {
  if (!(readFlags & READ_DONT_VERIFY) && state != PORT_STATE_CONNECTED) return CONN_ERR_STATE;
  readRecord.kind = WIOCP_OP_READ;
  if (!readBuffer) readBuffer = queue->GetReadBuffer();
  readLength = readBuffer ? kReadSize : 0;
  int r = plat::iocp::recv(socket, readBuffer, readLength, &readRecord.overlapped);
  if (!wiocp_pending(r)) {
    if (TraceEnabled(WIOCP_TRACE_IO)) conn_trace("BeginRead: WSARecv(%d,%d): %d\n", socket, readBuffer ? 1 : 0, r);
    // No completion follows an immediate failure, so the buffer goes back to the pool now.
    if (readBuffer) queue->PutReadBuffer(readBuffer);
    readBuffer = nullptr;
    if (readFlags & READ_EXCEPTION_ON_ERROR) raise_exception(CONN_ERR_RECV, r, nullptr);
    return CONN_ERR_RECV;
  }
  BeginOp(WIOCP_OP_READ);
  return CONN_SUCCESS;
}

// Three outcomes: bytes in a pooled buffer are delivered and the next read is posted; zero bytes
// in one mean the stream has ended or failed; without a buffer the input is fetched here.
int WIOCPTCPPort::HandleRead(uint32_t bytes, void*) {
  EndOp(WIOCP_OP_READ);
  if (readBuffer) {
    void* buffer = readBuffer;
    // Detached before the event, so that code reached from the handler cannot return the same
    // buffer to the pool a second time.
    readBuffer = nullptr;
    if (bytes > 0) {
      if (state != PORT_STATE_CLOSED) Notify(PORT_EVENT_INPUT, buffer, static_cast<int>(bytes), nullptr, 0);
      queue->PutReadBuffer(buffer);
      // If the handler took the port out of CONNECTED, BeginRead answers CONN_ERR_STATE and posts
      // nothing, which ends the chain of reads.
      return BeginRead(READ_EXCEPTION_ON_ERROR);
    }
    queue->PutReadBuffer(buffer);
    // The socket's error tells the two cases apart: 0 is an orderly end by the peer, anything else
    // the reason of the failure. Both are raised as CONN_ERR_RECV.
    int error = socket != -1 ? plat::socket_pending_error(socket) : 0;
    if (error < 0) error = plat::WSAGetLastError();
    if (TraceEnabled(WIOCP_TRACE_IO)) conn_trace("HandleRead: WSARecv(%d,%d): %d\n", socket, 1, error);
    if (state != PORT_STATE_CLOSED) raise_exception(CONN_ERR_RECV, error, nullptr);
    return CONN_ERR_RECV;
  }
  // The zero-byte read only said that input is there.
  if (state == PORT_STATE_CLOSED) return CONN_SUCCESS;
  char buffer[kReadSize];
  long n = plat::iocp::recv_now(socket, buffer, sizeof(buffer));
  if (n > 0) {
    Notify(PORT_EVENT_INPUT, buffer, static_cast<int>(n), nullptr, 0);
    return BeginRead(READ_EXCEPTION_ON_ERROR);
  }
  int error = n == 0 ? 0 : plat::WSAGetLastError();
  // The input announced is not there after all, which is no error: wait for it again.
  if (error == plat::WSAEWOULDBLOCK_) return BeginRead(READ_EXCEPTION_ON_ERROR);
  if (TraceEnabled(WIOCP_TRACE_IO)) conn_trace("HandleRead: WSARecv(%d): %d\n", socket, error);
  raise_exception(CONN_ERR_RECV, error, nullptr);
  return CONN_ERR_RECV;
}

int WIOCPTCPPort::TrySend(int force, void* raise) {
  // The next completion sends more.
  if (outstandingWrites > pendingWrites) return CONN_SUCCESS;
  int64_t before = GetQueuedBytes();
  IOBatchPair pairs[IOPORT_BATCH_MAX];
  int used = 0;
  IOSendBatch* batch = BuildPairBatch(pairs, IOPORT_BATCH_MAX, &used, force & WIOCP_SEND_FORCE);
  if (!batch) return CONN_SUCCESS;
  // The record comes from the batch, so each write in flight has its own and its completion leads
  // back to the buffers it sent.
  WIOCPRecord* record = wiocp_record_of(batch);
  record->kind = WIOCP_OP_WRITE;
  plat::WSABUF_ws buffers[IOPORT_BATCH_MAX];
  for (int i = 0; i < used; ++i) {
    buffers[i].len = pairs[i].length;
    buffers[i].buf = pairs[i].data;
  }
  int r = plat::iocp::send(socket, buffers, static_cast<uint32_t>(used), &record->overlapped);
  conn_trace_if(CONN_TF_DEBUG, "send(%d): %d, WSASend result %d, WSAGetLastError result %d\n", socket, used,
                r == 0 ? 0 : -1, r);
  if (!wiocp_pending(r)) {
    if (TraceEnabled(WIOCP_TRACE_SEND)) conn_trace("WSASend: %d\n", r);
    ReleaseBatch(batch, CONN_ERR_SEND);
    if (raise) raise_exception(CONN_ERR_SEND, r, nullptr);
    return CONN_ERR_SEND;
  }
  WriteStarted(record);
  BeginOp(WIOCP_OP_WRITE);
  int64_t after = GetQueuedBytes();
  // Reports only the crossing. With a mark of 1000, going from 1500 queued bytes to 900 raises the
  // event with 900; a further send from 900 to 400 raises none.
  if (lowMark > 0 && before > lowMark && after <= lowMark)
    Notify(PORT_EVENT_LOW_MARK, nullptr, static_cast<int>(after), nullptr, 0);
  return CONN_SUCCESS;
}

// Sends at once, past the output queue, so the bytes may overtake data still queued. A short send
// counts as a failure although part of the data has gone out.
int WIOCPTCPPort::SendDirect(const conn_iobuf_t* buffers, int count, void*, const CONN_ADDRESS*) {
  plat::WSABUF_ws vector[IOPORT_BATCH_MAX];
  uint32_t total = 0;
  if (wiocp_gather(kUnit, buffers, count, vector, &total) != CONN_SUCCESS) return CONN_ERR_ARG;
  uint32_t sent = 0;
  if (plat::WSASend(socket, vector, static_cast<uint32_t>(count), &sent) != 0 || sent != total) {
    if (TraceEnabled(WIOCP_TRACE_SEND)) conn_trace("WSASend: %d\n", plat::WSAGetLastError());
    return CONN_ERR_SEND;
  }
  return CONN_SUCCESS;
}

int WIOCPTCPPort::Control(int command, void* argument, int size) {
  switch (command) {
    case 2: {
      if (!argument) {
        CONN_ARG_VALUE(kUnit, "arg");
        return CONN_ERR_ARG;
      }
      if (size != static_cast<int>(sizeof(int))) {
        CONN_ARG_VALUE(kUnit, "size==sizeof(int)");
        return CONN_ERR_ARG;
      }
      int temp = *static_cast<int*>(argument);
      if (temp != PORT_MODE_SYNC && temp != PORT_MODE_ASYNC) {
        CONN_ARG_VALUE(kUnit, "temp == PORT_MODE_SYNC || temp == PORT_MODE_ASYNC");
        return CONN_ERR_ARG;
      }
      return SetMode(temp);
    }
    case 12: {
      // Pushes out what it can first, so the number reported is what remains queued after the
      // attempt. It is capped at 0x7fffffff because the caller's argument is an int.
      if (output.head) TrySend(WIOCP_SEND_FORCE, nullptr);
      if (argument && size >= static_cast<int>(sizeof(int))) {
        int64_t queued = GetQueuedBytes();
        *static_cast<int*>(argument) = queued > 0x7fffffff ? 0x7fffffff : static_cast<int>(queued);
      }
      return CONN_SUCCESS;
    }
    case 13: {
      if (!argument || size < static_cast<int>(sizeof(int))) {
        conn_trace_if(CONN_TF_TRACE, "_CHECK_IOCTL(int,arg,size)= %d\n", CONN_ERR_ARG);
        return CONN_ERR_ARG;
      }
      int error = plat::socket_pending_error(socket);
      *static_cast<int*>(argument) = error < 0 ? plat::WSAGetLastError() : error;
      return CONN_SUCCESS;
    }
    case 14:
      return CONN_ERR_COMMAND;
    case 15: {
      if (!argument || size < static_cast<int>(sizeof(CONN_ADDRESS))) {
        conn_trace_if(CONN_TF_TRACE, "_CHECK_IOCTL(CONN_ADDRESS,arg,size)= %d\n", CONN_ERR_ARG);
        return CONN_ERR_ARG;
      }
      CONN_ADDRESS address;
      memcpy(&address, argument, sizeof(address));
      // An empty address stands for a lookup that failed, and is reported as CONN_ERR_RESOLVE.
      if (address.kind != CONN_ADDR_EMPTY)
        StartConnect(address.data, address.length, 1);
      else
        raise_exception(CONN_ERR_RESOLVE, 0, nullptr);
      return CONN_SUCCESS;
    }
    case 20:
      return ControlSockPort(socket, argument, size);
    case WIOCP_PENDING_CONNECT_DONE:
      // Only a connect under way waits for it.
      if (state != PORT_STATE_CONNECTING) return CONN_SUCCESS;
      // A missing or too short argument counts as error 0, a successful connect.
      HandleConnect(argument && size >= static_cast<int>(sizeof(int)) ? *static_cast<int*>(argument) : 0);
      return CONN_SUCCESS;
    default:
      return WIOCPPort::Control(command, argument, size);
  }
}

// The clone shares the queue and the family but not the socket; it starts with none. The caller
// owns it.
int WIOCPTCPPort::Clone(ConnPort** result) {
  if (!result) return CONN_ERR_ARG;
  *result = new (std::nothrow) WIOCPTCPPort(queue, -1, acceptFamily);
  return *result ? CONN_SUCCESS : CONN_ERR_NOMEM;
}

// Closes in two steps. While operations are outstanding it only cancels them and answers
// CONN_PENDING, since they still use the port's records and buffers; a later call, once they have
// ended, closes the handle. Without a socket it answers CONN_ERR_CLOSE.
int WIOCPTCPPort::ClosePort(int mode) {
  if (outstanding > 0) {
    plat::iocp::cancel_io(socket);
    return CONN_PENDING;
  }
  if (socket == -1) return CONN_ERR_CLOSE;
  if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("closesocket(%d,%d)\n", socket, mode);
  CloseAcceptSocket();
  queue->ForgetConnect(socket);
  plat::iocp::close_handle(socket);
  socket = -1;
  return CONN_SUCCESS;
}

int WIOCPTCPPort::CancelPortIO() {
  plat::iocp::cancel_io(socket);
  return CONN_SUCCESS;
}

int WIOCPTCPPort::HandleIOError(WIOCPRecord* record, int error) {
  Lock();
  if (TraceEnabled(WIOCP_TRACE_IO)) conn_trace("ConnPort(%d): IO error %d\n", socket, error);
  int r;
  // A failed accept concerns one incoming connection, not the listener, so another is posted;
  // PostAccept also closes the failed socket. Errors of other operations go to the base class.
  if (record && record->kind == WIOCP_OP_ACCEPT && state == PORT_STATE_LISTEN) {
    if (TraceEnabled(WIOCP_TRACE_IO)) conn_trace("Async accept error\n");
    EndOp(WIOCP_OP_ACCEPT);
    r = PostAccept();
  } else {
    if (record && record->kind == WIOCP_OP_READ && readBuffer) {
      queue->PutReadBuffer(readBuffer);
      readBuffer = nullptr;
    }
    r = WIOCPPort::HandleIOError(record, error);
  }
  Unlock();
  return r;
}
