/*
 * Sends and receives datagrams on one socket, with one receive and at most one send under way.
 * Listen, Connect and Create all associate the socket, mark the port connected and see that a
 * receive is posted; HandleRead then delivers each datagram and posts the next receive until the
 * port closes. TrySend moves one buffer from the output queue into the sending slot, and
 * FinishSend empties the slot before the next can go. Errors of single datagrams are reported
 * without stopping either chain.
 */
#include "WIOCPUDPPort.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <new>

#include "WIOCPQueue.h"
#include "api/ConnStatus.h"
#include "api/conn_trace.h"
#include "ports/conn_socket.h"
#include "platform/net/plat_socket.h"

namespace {

const char kUnit[] = "WIOCPUDPPort";
// Resets of earlier datagrams tolerated in a row before a receive gives up.
const int kReceiveAttempts = 10000;

// Only bit 0 counts: 1 and 3 give the asynchronous mode, 0 and 2 the synchronous one.
int mode_of(int flags) { return (flags & 1) ? PORT_MODE_ASYNC : PORT_MODE_SYNC; }

}  // namespace

// Creates and binds in one step, so the caller gets either a bound socket it owns or -1 with
// nothing left open.
extern "C" int wiocp_udp_socket(const void* address, int length) {
  sa_family_t family = 0;
  memcpy(&family, address, sizeof(family));
  int s = conn_dual_stack_socket(family, SOCK_DGRAM);
  if (s < 0) {
    conn_trace_if(CONN_TF_TRACE, "WSASocket(sdSocket): %d\n", plat::WSAGetLastError());
    return -1;
  }
  if (plat::bind(s, address, length) != 0) {
    conn_trace_if(CONN_TF_TRACE, "bind: %d\n", plat::WSAGetLastError());
    plat::closesocket(s);
    return -1;
  }
  return s;
}

// One send record and one buffer slot are enough, because sendInProgress keeps TrySend from
// starting a second send.
WIOCPUDPPort::WIOCPUDPPort(WIOCPQueue* owner)
    : WIOCPPort(owner),
      sending(nullptr),
      socket(-1),
      sendRecord(),
      receiveRecord(),
      sourceLength(0),
      sendInProgress(false),
      sendLength(0) {
  flags |= PORT_FLAG_DATAGRAM;
}

WIOCPUDPPort::~WIOCPUDPPort() {
  if (socket != -1) plat::iocp::close_handle(socket);
  socket = -1;
  // A buffer freed here raises no PORT_EVENT_BUFFER_DONE, unlike one that goes through FinishSend.
  if (sending) conn_buffer_delete(sending);
  sending = nullptr;
}

int WIOCPUDPPort::GetPortHandle() { return socket; }

// As the file port: the select provider's UDP port answers PORT_TYPE_UDP.
int WIOCPUDPPort::GetPortType() { return PORT_TYPE_FILE; }

const char* WIOCPUDPPort::GetName() { return "udp"; }

void WIOCPUDPPort::UnLockPortList() {}

void WIOCPUDPPort::LockPortList() {}

// Datagrams need no listen call: a bound socket can receive at once, so the port goes straight to
// CONNECTED. The backlog is ignored.
int WIOCPUDPPort::Listen(const CONN_ADDRESS* local, int, int mode) {
  uint8_t address[CONN_SOCKADDR_MAX];
  int length = sizeof(address);
  int r = _ConnAddressGetSockAddrLocal(local, address, &length);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "_ConnAddressGetSockAddrLocal(&addr,local,addrsize)= %d\n", r);
    return r;
  }
  char text[CONN_ADDRESS_TEXT_MAX];
  int s = wiocp_udp_socket(address, length);
  if (s == -1) {
    if (TraceEnabled(WIOCP_TRACE_OPEN))
      conn_trace("socket(udp,%s) fails=%d\n", conn_address_text(local, text, sizeof(text)), plat::WSAGetLastError());
    return CONN_ERR_LISTEN;
  }
  // The old socket is closed only now that the new one is bound, so a failure above leaves the
  // port as it was.
  if (socket != -1) plat::iocp::close_handle(socket);
  socket = s;
  r = Associate();
  if (r != CONN_SUCCESS) return r;
  SetState(PORT_STATE_CONNECTED);
  SetMode(mode_of(mode));
  if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("listen(udp,%s)=%d\n", conn_address_text(local, text, sizeof(text)), s);
  return PostReceive(0);
}

// Uses the socket the port has, in which case the local address is not applied, or binds a new
// one. The remote address is optional; without it each datagram has to carry its own destination.
int WIOCPUDPPort::Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int mode) {
  char text[CONN_ADDRESS_TEXT_MAX];
  char other[CONN_ADDRESS_TEXT_MAX];
  if (socket == -1) {
    CONN_ADDRESS anyPort;
    if (!local) {
      ConnInitPortAddress(&anyPort, 0);
      local = &anyPort;
    }
    uint8_t address[CONN_SOCKADDR_MAX];
    int length = sizeof(address);
    int r = _ConnAddressGetSockAddrLocal(local, address, &length);
    if (r != CONN_SUCCESS) {
      conn_trace_if(CONN_TF_TRACE, "_ConnAddressGetSockAddrLocal(local,addr,addrsize)= %d\n", r);
      return r;
    }
    socket = wiocp_udp_socket(address, length);
    if (socket == -1) {
      if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("socket(udp,%s) fails=%d\n", conn_address_text(local, text, sizeof(text)), -1);
      return CONN_ERR_INIT;
    }
  }
  if (remote && remote->kind != CONN_ADDR_EMPTY) {
    uint8_t address[CONN_SOCKADDR_MAX];
    int length = sizeof(address);
    int r = _ConnAddressGetSockAddrEx(remote, address, &length, GET_RES_MODE_FROM_FLAGS(GetTopFlags()));
    if (r != CONN_SUCCESS) {
      conn_trace_if(CONN_TF_TRACE,
                    "_ConnAddressGetSockAddrEx(&remote,addr,addrsize,GET_RES_MODE_FROM_FLAGS(GetTopFlags()))= %d\n", r);
      return r;
    }
    // For a datagram socket connect sends nothing: it sets the default destination and limits what
    // is received to that peer.
    if (plat::connect(socket, address, length) != 0 && plat::WSAGetLastError() != plat::WSAEWOULDBLOCK_) {
      if (TraceEnabled(WIOCP_TRACE_OPEN))
        conn_trace("connect(udp,%s) fails %d\n", conn_address_text(remote, text, sizeof(text)), plat::WSAGetLastError());
      return CONN_ERR_CONNECT;
    }
    if (TraceEnabled(WIOCP_TRACE_OPEN)) {
      CONN_ADDRESS self;
      memset(&self, 0, sizeof(self));
      sockaddr_storage a;
      int alen = CONN_SOCKADDR_MAX;
      if (plat::getsockname(socket, &a, &alen) == 0) ConnInitSocketAddress(&self, &a, alen);
      conn_trace("connected(%d,udp,l=%s,r=%s)\n", socket, conn_address_text(&self, text, sizeof(text)),
                 conn_address_text(remote, other, sizeof(other)));
    }
  } else if (TraceEnabled(WIOCP_TRACE_OPEN)) {
    conn_trace("created(%d,udp,%s)\n", socket, conn_address_text(local, text, sizeof(text)));
  }
  int r = Associate();
  if (r != CONN_SUCCESS) return r;
  SetMode(mode_of(mode));
  SetState(PORT_STATE_CONNECTED);
  // A port connected after it listened has its receive outstanding already.
  if (outstanding - outstandingWrites > 0) return CONN_SUCCESS;
  // Reached only with no receive outstanding. A second one would share the record, the buffer and
  // the source address with the first.
  return PostReceive(0);
}

// The handle belongs to the port as soon as it is stored, so the destructor closes it even if the
// association fails.
int WIOCPUDPPort::Create(int handle, int mode) {
  if (handle == -1) return CONN_ERR_INIT;
  socket = handle;
  int r = Associate();
  if (r != CONN_SUCCESS) return r;
  SetMode(mode_of(mode));
  SetState(PORT_STATE_CONNECTED);
  return PostReceive(0);
}

int WIOCPUDPPort::Control(int command, void* argument, int size) {
  if (command != 20) return WIOCPPort::Control(command, argument, size);
  return ControlSockPort(socket, argument, size);
}

// A datagram port cannot be cloned. The result is set to null so the caller is not left with an
// old pointer.
int WIOCPUDPPort::Clone(ConnPort** result) {
  if (result) *result = nullptr;
  return CONN_ERR_PROTOCOL;
}

// Posts the one outstanding receive, trying again after a reset, which on a datagram socket
// reports that an earlier send was refused. The limit keeps a lasting error from looping forever.
// With raise set, each failed try is raised, tolerated resets included.
int WIOCPUDPPort::PostReceive(int raise) {
  for (int attempt = 0; attempt < kReceiveAttempts; ++attempt) {
    receiveRecord.kind = WIOCP_OP_READ;
    // The completed receive stores the sender's length here, so it is set anew each time: left at
    // the 16 bytes of an IPv4 sender, it would be too short for a 28-byte IPv6 one.
    sourceLength = CONN_SOCKADDR_MAX;
    int r = plat::iocp::recv_from(socket, receiveBuffer, sizeof(receiveBuffer), source, &sourceLength,
                                  &receiveRecord.overlapped);
    if (wiocp_pending(r)) {
      BeginOp(WIOCP_OP_READ);
      return CONN_SUCCESS;
    }
    if (TraceEnabled(WIOCP_TRACE_IO)) conn_trace("WSARecvFrom: %d\n", r);
    if (raise) raise_exception(CONN_ERR_RECV, r, nullptr);
    // Reports of an earlier datagram's failure: the socket itself still receives.
    if (r != plat::WSAECONNRESET_ && r != plat::WSAENETRESET_) return CONN_ERR_RECV;
  }
  CONN_ERROR(kUnit, "WSARecvFrom: Cannot recover after WSACONNRESET error\n");
  return CONN_ERR_RECV;
}

// Sorts completions under the port's lock. Only reads and writes exist for datagrams; another kind
// answers CONN_ERR_INTERNAL and a null record CONN_ERR_ARG.
int WIOCPUDPPort::HandleCompletion(WIOCPRecord* record, uint32_t bytes, void* request) {
  Lock();
  int r;
  if (!record) {
    CONN_ARG_VALUE(kUnit, "context");
    r = CONN_ERR_ARG;
  } else if (record->kind == WIOCP_OP_READ) {
    r = HandleRead(bytes, request);
  } else if (record->kind == WIOCP_OP_WRITE) {
    r = HandleWrite(record, bytes);
  } else {
    if (TraceEnabled(WIOCP_TRACE_EVENT)) conn_trace("InvalidEvent(%d,%d)\n", socket, record->kind);
    r = CONN_ERR_INTERNAL;
  }
  Unlock();
  return r;
}

int WIOCPUDPPort::HandleRead(uint32_t bytes, void*) {
  EndOp(WIOCP_OP_READ);
  // An empty datagram raises no event, but it does not end anything either, unlike a zero-byte
  // read on TCP: the next receive is still posted.
  if (bytes > 0 && state != PORT_STATE_CLOSED) {
    CONN_ADDRESS sender;
    memset(&sender, 0, sizeof(sender));
    if (sourceLength > 0 && sourceLength <= CONN_SOCKADDR_MAX) ConnInitSocketAddress(&sender, source, sourceLength);
    // Comes before PostReceive, which hands the same buffer to the next datagram; the handler must
    // be done with the bytes when it returns.
    Notify(PORT_EVENT_INPUT, receiveBuffer, static_cast<int>(bytes), &sender, 0);
  }
  // A closing port receives no further.
  if (state > PORT_STATE_ERROR) return CONN_SUCCESS;
  // Raises errors, since a completion has no caller waiting for the result.
  return PostReceive(1);
}

// Gives up the buffer in the sending slot, with an event first if it has a cookie. The slot is
// cleared before the event, so a handler that sends again finds the port free. Without a send
// under way it does nothing.
void WIOCPUDPPort::FinishSend(int result) {
  if (!sendInProgress) return;
  conn_buffer_t* b = sending;
  sending = nullptr;
  sendInProgress = false;
  if (!b) return;
  if (b->cookie) RaiseEvent(PORT_EVENT_BUFFER_DONE, b->cookie, result, nullptr);
  conn_buffer_delete(b);
}

int WIOCPUDPPort::TrySend(int, void* raise) {
  if (sendInProgress) return CONN_SUCCESS;
  conn_buffer_t* b = conn_chain_pop(&output);
  if (!b) {
    sendInProgress = false;
    return CONN_SUCCESS;
  }
  // From here the slot owns the buffer, whose data must stay in place until the send completes;
  // FinishSend deletes it.
  sending = b;
  sendRecord.kind = WIOCP_OP_WRITE;
  sendInProgress = true;
  sendLength = b->used;
  // A length outside 1 to CONN_SOCKADDR_MAX counts as no address, and the datagram goes to the
  // connected peer.
  int length = b->addressLength > 0 && b->addressLength <= CONN_SOCKADDR_MAX ? b->addressLength : 0;
  if (TraceEnabled(WIOCP_TRACE_SEND)) {
    char text[CONN_ADDRESS_TEXT_MAX];
    conn_trace("sendto(%d,%s,%d,1)\n", socket, length ? conn_sockaddr_text(b->address, text, sizeof(text)) : "(DefaultAddr)",
               b->used);
  }
  int r = plat::iocp::send_to(socket, b->data, static_cast<uint32_t>(b->used), length ? b->address : nullptr, length,
                              &sendRecord.overlapped);
  if (!wiocp_pending(r)) {
    if (TraceEnabled(WIOCP_TRACE_SEND)) conn_trace("WSASendTo: error %d\n", r);
    // The datagram is dropped, not queued again. This also frees the slot, so a later call can
    // send the next one.
    FinishSend(CONN_ERR_SEND);
    if (raise) raise_exception(CONN_ERR_SEND, r, nullptr);
    return CONN_ERR_SEND;
  }
  BeginOp(WIOCP_OP_WRITE);
  return CONN_SUCCESS;
}

int WIOCPUDPPort::HandleWrite(WIOCPRecord*, uint32_t bytes) {
  EndOp(WIOCP_OP_WRITE);
  // A datagram is sent whole or not at all, so fewer bytes than asked means failure and does not
  // enter the write counters.
  if (static_cast<int32_t>(bytes) < sendLength) {
    if (TraceEnabled(WIOCP_TRACE_SEND)) conn_trace("WSASendTo error\n");
    FinishSend(CONN_ERR_SEND);
  } else {
    bytesWritten += bytes;
    ++writesCompleted;
    FinishSend(CONN_SUCCESS);
  }
  if (state == PORT_STATE_CLOSED) return CONN_SUCCESS;
  // The second argument serves only as a flag: not null, so an error of the next send is raised.
  TrySend(0, this);
  return CONN_SUCCESS;
}

int WIOCPUDPPort::HandleIOError(WIOCPRecord* record, int error) {
  Lock();
  int r = CONN_SUCCESS;
  if (record) EndOp(record->kind);
  // A closing port raises no exception and posts nothing new, so its outstanding operations run
  // down and ClosePort can finish.
  if (state > PORT_STATE_ERROR) {
    // What a closing port still had waiting ends with it.
    if (record && record->kind == WIOCP_OP_WRITE) FinishSend(CONN_ERR_ABORTED);
  } else if (record && record->kind == WIOCP_OP_READ) {
    raise_exception(CONN_ERR_RECV, error, nullptr);
    // The error concerned one receive, so the port goes on receiving.
    r = PostReceive(1);
  } else if (record && record->kind == WIOCP_OP_WRITE) {
    // Has to precede TrySend, which would return at once while the slot is still taken.
    FinishSend(CONN_ERR_SEND);
    raise_exception(CONN_ERR_SEND, error, nullptr);
    r = TrySend(0, nullptr);
  } else {
    r = raise_exception(CONN_ERR_IO, error, nullptr);
  }
  Unlock();
  return r;
}

// Sends one datagram at once, past the output queue and the sending slot, so it may overtake
// queued ones.
int WIOCPUDPPort::SendDirect(const conn_iobuf_t* buffers, int count, void*, const CONN_ADDRESS* destination) {
  plat::WSABUF_ws vector[IOPORT_BATCH_MAX];
  uint32_t total = 0;
  if (wiocp_gather(kUnit, buffers, count, vector, &total) != CONN_SUCCESS) return CONN_ERR_ARG;
  uint8_t address[CONN_SOCKADDR_MAX];
  int length = 0;
  int r = conn_datagram_destination(destination, GET_RES_MODE_FROM_FLAGS(GetTopFlags()), address, &length);
  if (r != CONN_SUCCESS) return r;
  if (TraceEnabled(WIOCP_TRACE_SEND)) {
    char text[CONN_ADDRESS_TEXT_MAX];
    conn_trace("sendto(%d,%s,%d,0)\n", socket, length ? conn_sockaddr_text(address, text, sizeof(text)) : "(DefaultAddr)",
               static_cast<int>(total));
  }
  // One datagram of all the buffers, as a gathered send-to makes it.
  msghdr message = {};
  iovec iov[IOPORT_BATCH_MAX];
  for (int i = 0; i < count; ++i) {
    iov[i].iov_base = vector[i].buf;
    iov[i].iov_len = vector[i].len;
  }
  message.msg_iov = iov;
  message.msg_iovlen = static_cast<size_t>(count);
  // No name means the connected peer; a socket that is not connected fails the send.
  message.msg_name = length ? address : nullptr;
  message.msg_namelen = static_cast<socklen_t>(length);
  ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  // The sign is tested first, because -1 cast to unsigned would be 4294967295 and not be
  // recognised as an error by itself.
  if (n < 0 || static_cast<uint32_t>(n) != total) {
    if (TraceEnabled(WIOCP_TRACE_SEND)) conn_trace("WSASendTo: error %d\n", n < 0 ? plat::wsa_capture_errno() : 0);
    return CONN_ERR_SEND;
  }
  return CONN_SUCCESS;
}

// Has to be called again after CONN_PENDING: the first call cancels the receive and any send, and
// the handle is closed only when both have ended.
int WIOCPUDPPort::ClosePort(int mode) {
  if (outstanding > 0) {
    plat::iocp::cancel_io(socket);
    return CONN_PENDING;
  }
  if (socket == -1) return CONN_ERR_CLOSE;
  if (TraceEnabled(WIOCP_TRACE_OPEN)) conn_trace("closesocket(%d,%d)\n", socket, mode);
  plat::iocp::close_handle(socket);
  socket = -1;
  return CONN_SUCCESS;
}

int WIOCPUDPPort::CancelPortIO() {
  plat::iocp::cancel_io(socket);
  return CONN_SUCCESS;
}
