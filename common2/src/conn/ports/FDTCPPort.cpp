/*
 * Carries a port's TCP connection from socket creation to close. Listen and both connect paths put
 * the port in the queue's table and then enable events; ready bits come back through HandleEvents,
 * which uses the port state to choose between accepting, finishing a connect and the base class
 * handling. Handlers enable reading again themselves, because the select queue switches it off
 * when it hands out a port. A synchronous connect finishes inside the call, while an asynchronous
 * one ends later in HandleConnect or in a raised exception.
 */
#include "FDTCPPort.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <new>

#include "names/ConnNS.h"
#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "conn_socket.h"
#include "api/conn_trace.h"
#include "platform/net/plat_socket.h"

namespace {

bool would_block(int error) { return error == plat::WSAEWOULDBLOCK_ || error == plat::WSAEINTR_; }

// Connect flags: bit 0 asynchronous; bits 10 to 30 the synchronous time-out in ms.
int connect_timeout(int mode) { return (static_cast<unsigned>(mode) >> 10) & 0x1FFFFF; }

const char* text_of(const CONN_ADDRESS* address, char* buffer, int size) {
  return conn_address_text(address, buffer, size);
}

const char* sockaddr_text(const CONN_ADDRESS* saddr, char* buffer, int size) {
  return conn_sockaddr_text(saddr->data, buffer, size);
}

int sockaddr_family(const CONN_ADDRESS* saddr) {
  sa_family_t family = 0;
  memcpy(&family, saddr->data, sizeof(family));
  return family;
}

}  // namespace

extern "C" {

int conn_tcp_socket(int family) {
  int s = conn_dual_stack_socket(family, SOCK_STREAM);
  if (s < 0) conn_trace_if(CONN_TF_TRACE, "socket(%d): %d\n", family, plat::WSAGetLastError());
  return s;
}

// Leaves the socket open on failure; it stays the caller's to close. Non-blocking mode matters for
// accepting: a client may be gone between the ready event and the accept, and a blocking call
// would then hang the dispatch thread.
int conn_tcp_listen(int s, const CONN_ADDRESS* local, int backlog) {
  if (s == -1) return -1;
  char text[CONN_ADDRESS_TEXT_MAX];
  conn_set_nodelay(s, 1);
  conn_set_nonblocking(s, 1);
  conn_listen_reuse_address(s);
  if (plat::bind(s, local->data, local->length) != 0) {
    int error = plat::WSAGetLastError();
    conn_trace_if(CONN_TF_DEBUG, "cannot bind socket %d to the address %s, error - %s (%d)\n", s,
                  sockaddr_text(local, text, sizeof(text)), conn_errno_name(error), error);
    return CONN_ERR_BIND;
  }
  // A backlog of 0 means 5; other values pass unchanged.
  if (plat::listen(s, backlog == 0 ? 5 : backlog) != 0) {
    int error = plat::WSAGetLastError();
    conn_trace_if(CONN_TF_DEBUG, "listen fails, socket %d, address %s, error - %s (%d)\n", s,
                  sockaddr_text(local, text, sizeof(text)), conn_errno_name(error), error);
    return CONN_ERR_LISTEN;
  }
  return CONN_SUCCESS;
}

int fd_socket_error(int s) {
  int error = plat::socket_pending_error(s);
  if (error == plat::WSAEWOULDBLOCK_ || error == plat::WSAEINTR_) return 0;
  return error;
}

}  // extern "C"

FDTCPPort::FDTCPPort(FDQueue* owner, int handle) : FDPort(owner, handle) {}

FDTCPPort::~FDTCPPort() {
  // A port deleted while registered must not stay in its queue's table.
  if (socket != -1) queue->UnregisterPort(this);
  if (socket != -1) {
    plat::closesocket(socket);
    socket = -1;
  }
}

int FDTCPPort::GetPortType() { return PORT_TYPE_TCP; }

const char* FDTCPPort::GetName() { return "tcp"; }

// The new socket is made before the old one is closed, so a failure leaves the port as it was. The
// address arguments are ignored; BindSocket does the binding.
int FDTCPPort::CreateSocket(int family, const void*, int) {
  int s = conn_tcp_socket(family);
  if (s < 0) return CONN_ERR_INIT;
  if (socket != -1) plat::closesocket(socket);
  socket = s;
  return CONN_SUCCESS;
}

int FDTCPPort::BindSocket(const void* address, int length) {
  if (plat::bind(socket, address, length) != 0) {
    char text[CONN_ADDRESS_TEXT_MAX];
    if (TraceEnabled(FD_TRACE_OPEN))
      conn_trace("bind(%d,%s)=%d\n", socket, conn_sockaddr_text(address, text, sizeof(text)), plat::WSAGetLastError());
    return CONN_ERR_BIND;
  }
  return CONN_SUCCESS;
}

// The port needs a socket already, as from CreateSocket. It joins the queue only after bind and
// listen have worked, so a failure registers nothing.
int FDTCPPort::Listen(const CONN_ADDRESS* address, int backlog, int) {
  CONN_ADDRESS local;
  int r = ConnAddressGetSockAddrLocal(address, &local);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "ConnAddressGetSockAddrLocal(&addr,&local)= %d\n", r);
    return r;
  }
  char text[CONN_ADDRESS_TEXT_MAX];
  int family = sockaddr_family(&local);
  if (socket == -1) {
    if (TraceEnabled(FD_TRACE_OPEN))
      conn_trace("listen(%s,%d) internal error, invalid socket\n", text_of(address, text, sizeof(text)), family);
    return CONN_ERR_LISTEN;
  }
  r = conn_tcp_listen(socket, &local, backlog);
  if (r != CONN_SUCCESS) {
    if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("listen(%s,%d) fails, rc=%d\n", text_of(address, text, sizeof(text)), family, r);
    return r;
  }
  if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("listen(%s,%d)=%d\n", text_of(address, text, sizeof(text)), family, socket);
  queue->Add(this);
  // The select queue reports a waiting connection as plain readability, so the read bit is needed
  // next to the accept bit.
  EnableEvents(FD_EVENT_READ | FD_EVENT_ACCEPT);
  SetState(PORT_STATE_LISTEN);
  return CONN_SUCCESS;
}

int FDTCPPort::Accept() {
  sockaddr_storage peer;
  int length = sizeof(peer);
  int s = plat::accept(socket, &peer, &length);
  // Enabled before the result is looked at: the queue switched reading off for this event, and a
  // failed accept must not leave the listener deaf.
  EnableEvents(FD_EVENT_READ | FD_EVENT_ACCEPT);
  if (s < 0) {
    if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("could not accept connection %d,%d\n", socket, plat::WSAGetLastError());
    return CONN_ERR_ACCEPT;
  }
  conn_set_nodelay(s, 1);
  conn_set_nonblocking(s, 1);
  FDTCPPort* port = new (std::nothrow) FDTCPPort(queue, s);
  if (!port) {
    if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("failed to create accepted socket\n");
    // No port owns the socket here, so it is closed directly; once a port exists, its destructor
    // does this.
    plat::closesocket(s);
    return CONN_ERR_NOMEM;
  }
  queue->Add(port);
  port->SetState(PORT_STATE_ACCEPTING);
  if (PassAccept(port) != CONN_SUCCESS) {
    queue->UnregisterPort(port);
    delete port;
    return CONN_ERR_ACCEPT;
  }
  port->Lock();
  sockaddr_storage self;
  int selfLength = sizeof(self);
  // The accepted event carries the pair {local, peer}: the secure channel reads both.
  CONN_ADDRESS pair[2];
  memset(pair, 0, sizeof(pair));
  if (plat::getsockname(s, &self, &selfLength) == 0) ConnInitSocketAddress(&pair[0], &self, selfLength);
  ConnInitSocketAddress(&pair[1], &peer, length);
  // Reading starts only once the receiver has taken the event, so no input arrives for a
  // connection it does not know yet.
  if (port->Notify(PORT_EVENT_ACCEPTED, nullptr, 0, pair, 0) == CONN_SUCCESS) port->EnableEvents(FD_EVENT_READ);
  port->Unlock();
  return CONN_SUCCESS;
}

// Binds a fresh socket, then connects within the call or, with bit 0 of mode set, in the
// background. After a failed bind or connect the socket stays in the port, to be closed by
// ClosePort or the destructor.
int FDTCPPort::Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int mode) {
  int family = 0;
  int r = ConnGetSockAddrFamily(local, remote, &family);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "ConnGetSockAddrFamily(&addr,local,&family)= %d\n", r);
    return r;
  }
  CONN_ADDRESS localAddress;
  CONN_ADDRESS anyPort;
  if (!local) {
    // Port 0 lets the system pick the local port.
    ConnInitPortAddress(&anyPort, 0);
    local = &anyPort;
  }
  r = ConnAddressGetSockAddrLocal(local, &localAddress);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "ConnAddressGetSockAddrLocal(local,&si_addrlocal)= %d\n", r);
    return r;
  }
  char text[CONN_ADDRESS_TEXT_MAX];
  int s = conn_tcp_socket(sockaddr_family(&localAddress));
  if (s < 0) {
    if (TraceEnabled(FD_TRACE_OPEN))
      conn_trace("socket(%s) fails - %d\n", text_of(remote, text, sizeof(text)), plat::WSAGetLastError());
    return CONN_ERR_INIT;
  }
  if (socket != -1) plat::closesocket(socket);
  socket = s;
  if (plat::bind(s, localAddress.data, localAddress.length) != 0) {
    if (TraceEnabled(FD_TRACE_OPEN))
      conn_trace("bind(%d,%s)=%d\n", s, text_of(remote, text, sizeof(text)), plat::WSAGetLastError());
    return CONN_ERR_BIND;
  }
  if (mode & 1) {
    conn_set_nodelay(s, 1);
    conn_set_nonblocking(s, 1);
    // Set before the lookup starts, since HandleEvents finishes a connect only in this state.
    SetState(PORT_STATE_CONNECTING);
    CONN_ADDRESS resolved;
    r = ConnNSGetSockAddr(queue->GetOwner(), reinterpret_cast<void*>(static_cast<intptr_t>(GetTopHandle())), remote,
                          &resolved, GET_RES_MODE_FROM_FLAGS(GetTopFlags()));
    if (r == CONN_SUCCESS) return ConnectAsync(&resolved, 0);
    // The lookup is still running, so success means only that the connect is under way. Command 15
    // of Control takes a resolved address and carries on from there.
    if (r == CONN_PENDING) {
      if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("resolving(%d,%s)\n", s, text_of(remote, text, sizeof(text)));
      return CONN_SUCCESS;
    }
    SetState(PORT_STATE_ERROR);
    return r;
  }
  CONN_ADDRESS name;
  r = ConnAddressGetSockAddrEx(remote, &name, GET_RES_MODE_FROM_FLAGS(GetTopFlags()));
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "ConnAddressGetSockAddrEx(&addr,&name,GET_RES_MODE_FROM_FLAGS(GetTopFlags()))= %d\n", r);
    return r;
  }
  return ConnectSync(&name, mode, false);
}

// record is true from Connect2 and false from Connect. It chooses how the address is printed,
// makes a would-block without a time-out an error, and turns on no-delay after connecting.
int FDTCPPort::ConnectSync(const CONN_ADDRESS* name, int mode, bool record) {
  char text[CONN_ADDRESS_TEXT_MAX];
  const char* shown = record ? sockaddr_text(name, text, sizeof(text)) : text_of(name, text, sizeof(text));
  // A mode of 5120000 is 5000 shifted left by 10 and gives 5000 ms; 0 means no time-out.
  int timeout = connect_timeout(mode);
  // Non-blocking mode makes connect return at once, so that the wait can be limited; blocking mode
  // is put back once connected.
  if (timeout) conn_set_nonblocking(socket, 1);
  if (plat::connect(socket, name->data, name->length) != 0) {
    int error = plat::WSAGetLastError();
    if (!would_block(error) || (record && !timeout)) {
      if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("connect(%d,%s,%d)=%d\n", socket, shown, mode, error);
      return CONN_ERR_CONNECT;
    }
    if (timeout) {
      int r = WaitSyncConnect(timeout);
      if (r >= 1000) {
        conn_trace_if(CONN_TF_TRACE, "WaitSyncConnect(timeout)= %d\n", r);
        return r;
      }
      // The wait also ends on a refused connect: its error decides, not the wake-up.
      int pendingError = fd_socket_error(socket);
      if (pendingError != 0) {
        plat::WSASetLastError(pendingError);
        if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("connect(%d,%s,%d)=%d\n", socket, shown, mode, pendingError);
        return CONN_ERR_CONNECT;
      }
    }
  }
  if (timeout) conn_set_nonblocking(socket, 0);
  SetState(PORT_STATE_CONNECTED);
  if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("connected(%d,%s,%d)\n", socket, shown, mode);
  queue->Add(this);
  SetMode(PORT_MODE_SYNC);
  EnableEvents(FD_EVENT_READ);
  if (record) conn_set_nodelay(socket, 1);
  return CONN_SUCCESS;
}

// Takes an address that is already resolved, so there is no lookup, and needs a socket in the
// port. Lengths of 0 or above CONN_SOCKADDR_MAX are refused before the address is used.
int FDTCPPort::Connect2(const CONN_ADDRINFO_EX* info, int mode) {
  if (socket == -1) {
    if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("Connect2: invalid socket\n");
    return CONN_ERR_INIT;
  }
  if (!info || info->addrlen == 0 || info->addrlen > CONN_SOCKADDR_MAX) return CONN_ERR_ARG;
  CONN_ADDRESS address;
  ConnInitSocketAddress(&address, info->addr, static_cast<int>(info->addrlen));
  if (mode & 1) {
    conn_set_nodelay(socket, 1);
    conn_set_nonblocking(socket, 1);
    SetState(PORT_STATE_CONNECTING);
    return ConnectAsync(&address, 0);
  }
  return ConnectSync(&address, mode, true);
}

// Starts the connect; its result comes through HandleEvents, even when connect succeeds at once.
// The state must be PORT_STATE_CONNECTING already. raise is 1 when the caller drops the status, as
// Control does, and 0 when the return value tells of the failure.
int FDTCPPort::ConnectAsync(const CONN_ADDRESS* address, int raise) {
  char text[CONN_ADDRESS_TEXT_MAX];
  if (plat::connect(socket, address->data, address->length) != 0) {
    int error = plat::WSAGetLastError();
    if (!would_block(error)) {
      if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("connect(%d,%s)=%d\n", socket, sockaddr_text(address, text, sizeof(text)), error);
      if (raise) raise_exception(CONN_ERR_CONNECT, error, nullptr);
      SetState(PORT_STATE_ERROR);
      return CONN_ERR_CONNECT;
    }
  }
  queue->Add(this);
  EnableEvents(FD_EVENT_READ | FD_EVENT_WRITE | FD_EVENT_CONNECT);
  if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("connecting(%d,%s)\n", socket, sockaddr_text(address, text, sizeof(text)));
  return CONN_SUCCESS;
}

int FDTCPPort::Control(int command, void* argument, int size) {
  switch (command) {
    case 13:
      if (!argument || size < static_cast<int>(sizeof(int))) {
        conn_trace_if(CONN_TF_TRACE, "_CHECK_IOCTL(int,arg,size)= %d\n", CONN_ERR_ARG);
        return CONN_ERR_ARG;
      }
      *static_cast<int*>(argument) = fd_socket_error(socket);
      return CONN_SUCCESS;
    case 15: {
      if (!argument || size < static_cast<int>(sizeof(CONN_ADDRESS))) {
        conn_trace_if(CONN_TF_TRACE, "_CHECK_IOCTL(CONN_ADDRESS,arg,size)= %d\n", CONN_ERR_ARG);
        return CONN_ERR_ARG;
      }
      CONN_ADDRESS address;
      memcpy(&address, argument, sizeof(address));
      // An empty address stands for a failed lookup. Either way the command returns success, and a
      // failure reaches the port's user as an exception.
      if (address.kind != CONN_ADDR_EMPTY)
        ConnectAsync(&address, 1);
      else
        raise_exception(CONN_ERR_RESOLVE, 0, nullptr);
      return CONN_SUCCESS;
    }
    default:
      return FDPort::Control(command, argument, size);
  }
}

// Success with a length of 0 means nothing to read yet, while the peer's close is CONN_ERR_RECV.
// size must be above 0, since a recv of 0 bytes also returns 0 and would look like a close.
int FDTCPPort::Recv(void* buffer, int size, int* length) {
  *length = 0;
  ssize_t n = plat::recv(socket, buffer, static_cast<size_t>(size), 0);
  if (n > 0) {
    *length = static_cast<int>(n);
    return CONN_SUCCESS;
  }
  if (n == 0) {
    if (TraceEnabled(FD_TRACE_WRITE)) conn_trace("recv() returned %d, fd=%d, socket closed by client.\n", 0, socket);
    return CONN_ERR_RECV;
  }
  int error = plat::WSAGetLastError();
  if (TraceEnabled(FD_TRACE_WRITE)) conn_trace("read error %d, fderr=%d, fd=%d\n", static_cast<int>(n), error, socket);
  return would_block(error) ? CONN_SUCCESS : CONN_ERR_RECV;
}

int FDTCPPort::Clone(ConnPort** result) {
  if (!result) return CONN_ERR_ARG;
  *result = new (std::nothrow) FDTCPPort(queue, -1);
  return *result ? CONN_SUCCESS : CONN_ERR_NOMEM;
}

// While unregistering is pending the socket stays open: closing it would let the system give its
// number to a new socket with this port still in the table.
int FDTCPPort::ClosePort(int argument) {
  if (socket == -1) return CONN_ERR_CLOSE;
  if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("ClosePort: %d,%d\n", socket, argument);
  if (queue->UnregisterPort(this) == CONN_PENDING) {
    if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("ClosePort: pending %d,%d\n", socket, argument);
    SetState(PORT_STATE_PENDING);
    return CONN_PENDING;
  }
  plat::closesocket(socket);
  socket = -1;
  return CONN_SUCCESS;
}

int FDTCPPort::DropOutputOnClose(int mode) { return ShutDown(mode); }

// Only bit 0x02 has an effect: it ends the port's interest in reading. The socket itself is not
// shut down, so the peer is told nothing.
int FDTCPPort::ShutDown(int mode) {
  if (mode & 0x02) {
    DropInterest(FD_EVENT_READ);
    if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("ShutDown: %d,%d\n", socket, EffectiveMask());
  }
  return 0;
}

// Tells the queue only if clearing the bits changes the effective mask; bits already masked out
// cause no call.
void FDTCPPort::DropInterest(uint32_t bits) {
  uint32_t before = EffectiveMask();
  interest &= ~bits;
  if (EffectiveMask() != before) queue->EventsDisabled(this, bits);
}

// The order of the tests matters: an exception outranks the state, and a port still connecting
// must not have its ready bits taken for ordinary input or output.
int FDTCPPort::HandleEvents(uint32_t bits, void* request) {
  if (bits & FD_EVENT_EXCEPTION) {
    if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("port(%d) handle exception %d\n", socket, bits);
    DisableEvents(FD_EVENT_READ | FD_EVENT_WRITE);
    raise_exception(CONN_ERR_CONNECT, fd_socket_error(socket), nullptr);
    return CONN_ERR_CONNECT;
  }
  if (state == PORT_STATE_CONNECTING && (bits & (FD_EVENT_READ | FD_EVENT_WRITE | FD_EVENT_CONNECT))) {
    // A refused connect also makes the socket ready, so the pending error decides whether the
    // connection is up.
    int error = fd_socket_error(socket);
    if (error == 0) {
      if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("port(%d) handle connect %d\n", socket, bits);
      return HandleConnect();
    }
    if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("port(%d) cannot connect %d\n", socket, bits);
    DisableEvents(FD_EVENT_READ | FD_EVENT_WRITE);
    raise_exception(CONN_ERR_CONNECT, error, nullptr);
    return CONN_ERR_CONNECT;
  }
  if (state == PORT_STATE_LISTEN && (bits & (FD_EVENT_READ | FD_EVENT_ACCEPT))) {
    if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("port(%d) handle accept %d\n", socket, bits);
    return Accept();
  }
  return FDPort::HandleEvents(bits, request);
}

// Reports the local address, or a zeroed one if it cannot be read. A result below 1000 lets
// reading start; 1000 and up are returned as failures.
int FDTCPPort::HandleConnect() {
  sockaddr_storage self;
  int length = sizeof(self);
  CONN_ADDRESS local;
  memset(&local, 0, sizeof(local));
  if (plat::getsockname(socket, &self, &length) == 0) ConnInitSocketAddress(&local, &self, length);
  int r = Notify(PORT_EVENT_CONNECTED, nullptr, 0, &local, 0);
  if (r < 1000) {
    EnableEvents(FD_EVENT_READ);
    queue->UpdateEvents(this);
    return CONN_SUCCESS;
  }
  conn_trace_if(CONN_TF_TRACE, "Notify(CONN_EVENT_CONNECTED,0,0,addr)= %d\n", r);
  return r;
}

// Reads at most FD_READ_BUFFER bytes per event; input left over makes the socket ready again. The
// buffer lives on the stack, so its contents are gone once this method returns.
int FDTCPPort::HandleRead(void* request) {
  char buffer[FD_READ_BUFFER];
  int length = 0;
  if (Recv(buffer, sizeof(buffer), &length) == CONN_ERR_RECV) {
    raise_exception(CONN_ERR_RECV, 0, nullptr);
    return CONN_ERR_RECV;
  }
  if (length > 0) Notify(PORT_EVENT_INPUT, buffer, length, nullptr, static_cast<int>(reinterpret_cast<intptr_t>(request)));
  // The receiver may have closed the port during Notify, so the socket is tested before reading is
  // enabled again.
  if (socket != -1) EnableEvents(FD_EVENT_READ);
  return CONN_SUCCESS;
}

int FDTCPPort::HandleWrite(int checkExpiration) { return WriteQueued(checkExpiration); }

// Sends up to FD_VECTOR_MAX entries in one call and leaves the others out. The send may take only
// part, and a would-block is a success with 0 written, so callers have to go by the written count.
int FDTCPPort::WriteVector(IOBatchEntry* entries, int count, uint32_t* written) {
  *written = 0;
  plat::WSABUF_ws buffers[FD_VECTOR_MAX];
  uint32_t total = 0;
  if (count > FD_VECTOR_MAX) count = FD_VECTOR_MAX;
  for (int i = 0; i < count; ++i) {
    buffers[i].len = entries[i].length;
    buffers[i].buf = entries[i].data;
    total += entries[i].length;
  }
  if (plat::WSASend(socket, buffers, static_cast<uint32_t>(count), written) != 0) {
    int error = plat::WSAGetLastError();
    if (would_block(error)) return CONN_SUCCESS;
    if (TraceEnabled(FD_TRACE_WRITE)) conn_trace("WSASend error %d,%d,%d,%d\n", socket, count, total, error);
    return CONN_ERR_SEND;
  }
  return CONN_SUCCESS;
}

// Unlike in WriteVector, a would-block is CONN_ERR_SEND here. A short send is a success with the
// smaller count, and written may be null.
int FDTCPPort::Write(const void* data, int length, int* written) {
  if (written) *written = 0;
  ssize_t n = plat::send(socket, data, static_cast<size_t>(length), 0);
  if (n < 0) return CONN_ERR_SEND;
  if (written) *written = static_cast<int>(n);
  return CONN_SUCCESS;
}
