/*
 * Sends and receives datagrams for a port. Listen and Connect both register the socket with the
 * queue and go straight to PORT_STATE_CONNECTED, as there is no handshake to wait for. Input
 * arrives one datagram per event in HandleRead. Output leaves in two ways: SendDirect sends at
 * once, while HandleWrite takes one datagram from the output chain per call and reports its fate
 * through ReleaseDatagram.
 */
#include "FDUDPPort.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <new>

#include "api/ConnStatus.h"
#include "conn_socket.h"
#include "api/conn_trace.h"
#include "platform/net/plat_socket.h"

namespace {

bool would_block(int error) { return error == plat::WSAEWOULDBLOCK_ || error == plat::WSAEINTR_; }

int mode_of(int flags) { return (flags & 1) ? PORT_MODE_ASYNC : PORT_MODE_SYNC; }

}  // namespace

// Gives a bound, non-blocking socket, or -1 with nothing left open. Without a local address it
// binds port 0, so the system picks the port.
extern "C" int conn_udp_socket(const CONN_ADDRESS* local) {
  uint8_t address[CONN_SOCKADDR_MAX];
  int length = sizeof(address);
  CONN_ADDRESS anyPort;
  if (!local) {
    ConnInitPortAddress(&anyPort, 0);
    local = &anyPort;
  }
  int r = _ConnAddressGetSockAddrLocal(local, address, &length);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "_ConnAddressGetSockAddrLocal(port,local,size)= %d\n", r);
    return -1;
  }
  sa_family_t family = 0;
  memcpy(&family, address, sizeof(family));
  int s = conn_dual_stack_socket(family, SOCK_DGRAM);
  if (s < 0) {
    conn_trace_if(CONN_TF_TRACE, "socket(udp) error: %d\n", plat::WSAGetLastError());
    return -1;
  }
  if (plat::bind(s, address, length) != 0) {
    conn_trace_if(CONN_TF_TRACE, "bind: %d\n", plat::WSAGetLastError());
    plat::closesocket(s);
    return -1;
  }
  conn_set_nonblocking(s, 1);
  return s;
}

FDUDPPort::FDUDPPort(FDQueue* owner, int handle) : FDPort(owner, handle), datagram(nullptr) {
  flags |= PORT_FLAG_DATAGRAM;
}

FDUDPPort::~FDUDPPort() {
  if (datagram) conn_buffer_delete(datagram);
  datagram = nullptr;
  // A port deleted while registered must not stay in its queue's table.
  if (socket != -1) queue->UnregisterPort(this);
  if (socket != -1) plat::closesocket(socket);
  socket = -1;
}

int FDUDPPort::GetPortType() { return PORT_TYPE_UDP; }

const char* FDUDPPort::GetName() { return "udp"; }

// The backlog is ignored, since UDP has no connections to queue. If no socket can be made, the
// port stays as it was.
int FDUDPPort::Listen(const CONN_ADDRESS* local, int, int mode) {
  char text[CONN_ADDRESS_TEXT_MAX];
  int s = conn_udp_socket(local);
  if (s == -1) {
    if (TraceEnabled(FD_TRACE_OPEN))
      conn_trace("socket(udp,%s) fails %d\n", conn_address_text(local, text, sizeof(text)), plat::WSAGetLastError());
    return CONN_ERR_LISTEN;
  }
  if (socket != -1) plat::closesocket(socket);
  socket = s;
  queue->Add(this);
  EnableEvents(FD_EVENT_READ);
  SetMode(mode_of(mode));
  SetState(PORT_STATE_CONNECTED);
  if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("listening(udp,%s)=%d\n", conn_address_text(local, text, sizeof(text)), s);
  return CONN_SUCCESS;
}

// Connecting a datagram socket only fixes its peer: sends without an address go there, and
// datagrams from others are filtered out. local counts only when the port has no socket yet; an
// existing one is kept.
int FDUDPPort::Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int mode) {
  char text[CONN_ADDRESS_TEXT_MAX];
  conn_trace_if(CONN_TF_TRACE, "Connecting to '%s'\n", conn_address_text(remote, text, sizeof(text)));
  if (socket == -1) {
    int s = conn_udp_socket(local);
    if (s == -1) {
      if (TraceEnabled(FD_TRACE_OPEN))
        conn_trace("socket(udp,%s,%d) fails %d\n", conn_address_text(remote, text, sizeof(text)), s,
                   plat::WSAGetLastError());
      return CONN_ERR_INIT;
    }
    socket = s;
  }
  CONN_ADDRESS name;
  int r = ConnAddressGetSockAddrEx(remote, &name, GET_RES_MODE_FROM_FLAGS(GetTopFlags()));
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "ConnAddressGetSockAddrEx(&addr, &name, GET_RES_MODE_FROM_FLAGS(GetTopFlags()))= %d\n", r);
    return r;
  }
  if (plat::connect(socket, name.data, name.length) != 0) {
    int error = plat::WSAGetLastError();
    if (!would_block(error)) {
      if (TraceEnabled(FD_TRACE_OPEN))
        conn_trace("connect(udp,%s,%d) fails %d\n", conn_address_text(remote, text, sizeof(text)), socket, error);
      return CONN_ERR_CONNECT;
    }
  }
  queue->Add(this);
  SetMode(mode_of(mode));
  SetState(PORT_STATE_CONNECTED);
  EnableEvents(FD_EVENT_READ);
  if (TraceEnabled(FD_TRACE_OPEN)) conn_trace("connected(%d,udp,%s)\n", socket, conn_address_text(remote, text, sizeof(text)));
  return CONN_SUCCESS;
}

int FDUDPPort::Control(int command, void* argument, int size) {
  if (command == 17 || command == 18 || command == 19) return CONN_ERR_INTERNAL;
  return FDPort::Control(command, argument, size);
}

int FDUDPPort::Clone(ConnPort** result) {
  if (!result) return CONN_ERR_ARG;
  *result = new (std::nothrow) FDUDPPort(queue, -1);
  return *result ? CONN_SUCCESS : CONN_ERR_NOMEM;
}

// Sends each buffer as a datagram of its own, past the output chain. If the third of five fails,
// two are already sent and the last two are not tried; the status does not tell how many went out.
int FDUDPPort::SendDirect(const conn_iobuf_t* buffers, int count, void*, const CONN_ADDRESS* destination) {
  if (count < 0 || (!buffers && count > 0)) return CONN_ERR_ARG;
  uint8_t address[CONN_SOCKADDR_MAX];
  int length = 0;
  int r = conn_datagram_destination(destination, GET_RES_MODE_FROM_FLAGS(GetTopFlags()), address, &length);
  if (r != CONN_SUCCESS) return r;
  char text[CONN_ADDRESS_TEXT_MAX];
  const char* shown = length ? conn_sockaddr_text(address, text, sizeof(text)) : "(DefaultAddr)";
  for (int i = 0; i < count; ++i) {
    if (TraceEnabled(FD_TRACE_ALL)) conn_trace("sendto(%d,%s,%d,0)\n", GetTopHandle(), shown, buffers[i].length);
    // A length of 0 means no destination, and the datagram then goes to the peer set by Connect.
    ssize_t n = plat::sendto(socket, buffers[i].data, static_cast<size_t>(buffers[i].length), 0,
                             length ? address : nullptr, length);
    if (n < 0) {
      if (TraceEnabled(FD_TRACE_ALL)) conn_trace("sendto(%d)=%d\n", socket, plat::WSAGetLastError());
      return CONN_ERR_SEND;
    }
  }
  return CONN_SUCCESS;
}

// While unregistering is pending the socket stays open, so that its number is not reused under an
// entry still in the table.
int FDUDPPort::ClosePort(int) {
  if (socket == -1) return CONN_ERR_CLOSE;
  if (queue->UnregisterPort(this) == CONN_PENDING) {
    SetState(PORT_STATE_PENDING);
    return CONN_PENDING;
  }
  plat::closesocket(socket);
  socket = -1;
  return CONN_SUCCESS;
}

int FDUDPPort::CancelPortIO() { return CONN_ERR_PROTOCOL; }

// A datagram longer than FD_READ_BUFFER is cut, since recvfrom drops the rest. An empty one is
// still passed on, because 0 bytes does not mean a close as it does for TCP.
int FDUDPPort::HandleRead(void* request) {
  char buffer[FD_READ_BUFFER];
  uint8_t from[CONN_SOCKADDR_MAX];
  int fromLength = sizeof(from);
  ssize_t n = plat::recvfrom(socket, buffer, sizeof(buffer), 0, from, &fromLength);
  if (n < 0) {
    int error = plat::WSAGetLastError();
    if (would_block(error)) {
      EnableEvents(FD_EVENT_READ);
      return CONN_SUCCESS;
    }
    if (TraceEnabled(FD_TRACE_WRITE)) conn_trace("recvfrom(%d): %d\n", socket, error);
    raise_exception(CONN_ERR_RECV, error, nullptr);
    // A receive error does not end a datagram socket, so reading goes on unless a handler of the
    // exception closed the port.
    if (socket != -1) EnableEvents(FD_EVENT_READ);
    return CONN_ERR_RECV;
  }
  CONN_ADDRESS sender;
  memset(&sender, 0, sizeof(sender));
  if (fromLength > 0 && fromLength <= CONN_SOCKADDR_MAX) ConnInitSocketAddress(&sender, from, fromLength);
  Notify(PORT_EVENT_INPUT, buffer, static_cast<int>(n), &sender, static_cast<int>(reinterpret_cast<intptr_t>(request)));
  if (socket != -1) EnableEvents(FD_EVENT_READ);
  return CONN_SUCCESS;
}

// The member is cleared before the event is raised, so that code run by the handler cannot find
// the record and free it a second time. The record is deleted last, and one without a cookie goes
// without an event.
void FDUDPPort::ReleaseDatagram(int status) {
  conn_buffer_t* record = datagram;
  datagram = nullptr;
  if (!record) return;
  if (record->cookie) RaiseEvent(PORT_EVENT_BUFFER_DONE, record->cookie, status, nullptr);
  conn_buffer_delete(record);
}

// Leaves write events enabled after a send, so the next datagram goes on the next writable event,
// until an empty chain switches them off.
int FDUDPPort::HandleWrite(int checkExpiration) {
  int r;
  if (checkExpiration && (r = CheckOutputExpiration()) >= 1000) {
    conn_trace_if(CONN_TF_TRACE, "CheckOutputExpiration()= %d\n", r);
    return r;
  }
  if (TraceEnabled(FD_TRACE_ALL)) conn_trace("UDP: HandleWrite %d\n", GetTopHandle());
  datagram = conn_chain_pop(&output);
  if (!datagram) {
    // The pop can come back empty while the chain still has entries; writing then stays enabled
    // for another try.
    if (output.head)
      EnableEvents(FD_EVENT_WRITE);
    else
      DisableEvents(FD_EVENT_WRITE);
    return CONN_SUCCESS;
  }
  char text[CONN_ADDRESS_TEXT_MAX];
  int length = datagram->addressLength;
  // An address length out of range counts as none, and the datagram goes to the connected peer.
  if (length < 0 || length > CONN_SOCKADDR_MAX) length = 0;
  const char* shown = length ? conn_sockaddr_text(datagram->address, text, sizeof(text)) : "(DefaultAddr)";
  if (TraceEnabled(FD_TRACE_ALL)) conn_trace("sendto(%d %d,%s,1)\n", GetTopHandle(), datagram->used, shown);
  ssize_t n = plat::sendto(socket, datagram->data, static_cast<size_t>(datagram->used), 0,
                           length ? datagram->address : nullptr, length);
  if (n < 0) {
    int error = plat::WSAGetLastError();
    if (would_block(error)) {
      // The datagram is given up, not queued again. The event for its cookie carries
      // CONN_ERR_SEND, while this call returns success and the port goes on.
      ReleaseDatagram(CONN_ERR_SEND);
      return CONN_SUCCESS;
    }
    if (TraceEnabled(FD_TRACE_ALL)) conn_trace("sendto(%d)=%d\n", socket, error);
    // Only calls with checkExpiration set raise an exception; the others tell of the failure by
    // status alone. The address is read here because ReleaseDatagram frees the record.
    if (checkExpiration) {
      CONN_ADDRESS to;
      memset(&to, 0, sizeof(to));
      if (length) ConnInitSocketAddress(&to, datagram->address, length);
      raise_exception(CONN_ERR_SEND, error, length ? &to : nullptr);
    }
    ReleaseDatagram(CONN_ERR_SEND);
    return CONN_ERR_SEND;
  }
  ReleaseDatagram(CONN_SUCCESS);
  return CONN_SUCCESS;
}

int FDUDPPort::GetLastSocketError() { return plat::WSAGetLastError(); }
