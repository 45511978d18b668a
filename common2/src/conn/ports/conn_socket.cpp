/*
 * Wraps the platform layer's socket calls in functions that mostly turn their results into 0 or
 * -1, or into the library's status codes. Functions that depend on the address family ask the
 * socket itself through its local name. The address helpers go through the library's own address
 * and name services and accept a result only after checking its kind, length or family. Apart from
 * the wait's thread-local sets nothing is kept between calls.
 */
#include "conn_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include "ConnAddress.h"
#include "names/ConnNS.h"
#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "api/conn_trace.h"
#include "platform/net/plat_select.h"
#include "platform/net/plat_socket.h"

namespace {

const char kUnit[] = "conn_socket";

bool is_ipv6_socket(int s) {
  sockaddr_storage address;
  int length = sizeof(address);
  // A failed query counts as IPv4, so the callers then use the IPv4 option.
  if (plat::getsockname(s, &address, &length) != 0) return false;
  return address.ss_family == AF_INET6;
}

}  // namespace

extern "C" {

int conn_set_nonblocking(int s, int on) {
  unsigned long argument = on ? 1 : 0;
  return plat::ioctlsocket_fionbio(s, &argument) == 0 ? 0 : -1;
}

int conn_set_nodelay(int s, int on) {
  int value = on ? 1 : 0;
  return plat::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0 ? 0 : -1;
}

// Has to be called before the bind to have an effect on it.
int conn_listen_reuse_address(int s) {
  int on = 1;
  return plat::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 ? 0 : -1;
}

int conn_get_tos(int s) {
  if (s < 0) return 0;
  int value = 0;
  int length = sizeof(value);
  int r = is_ipv6_socket(s) ? plat::getsockopt(s, IPPROTO_IPV6, IPV6_TCLASS, &value, &length)
                            : plat::getsockopt(s, IPPROTO_IP, IP_TOS, &value, &length);
  if (r != 0) {
    conn_trace_if(CONN_TF_TRACE, "conn_get_tos(%d) failed\n", s);
    // A failure reads the same as a real value of 0.
    return 0;
  }
  return value;
}

int conn_set_tos(int s, int tos) {
  if (s < 0 || tos >= 256) return 0;
  // Negative values are not refused but cut to their low byte: -1 sets 255.
  int value = tos & 0xFF;
  int r = is_ipv6_socket(s) ? plat::setsockopt(s, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof(value))
                            : plat::setsockopt(s, IPPROTO_IP, IP_TOS, &value, sizeof(value));
  conn_trace_if(CONN_TF_TRACE, r == 0 ? "conn_set_tos(%d, 0x%X) ok\n" : "conn_set_tos(%d, 0x%X) failed\n", s, value);
  // The value is read back because the system may accept the call and still keep something else. A
  // difference is only traced; the result depends on the set call alone.
  int back = conn_get_tos(s);
  if (back != value) conn_trace_if(CONN_TF_TRACE, "conn_set_tos: warning tos(0x%X) != tos2(0x%X)\n", value, back);
  return r == 0 ? 0 : -1;
}

int conn_close_socket(int s) { return plat::closesocket(s); }

int conn_dup_socket(int s) { return plat::dup_socket(s); }

int ConnControlGetSockPort(CONN_HANDLE handle, int* port) {
  if (!port) {
    CONN_ARG_VALUE(kUnit, "port");
    return -1;
  }
  int r = ConnControl(handle, 20, port, sizeof(int));
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_DEBUG, "ConnControl((CONN_HANDLE)fd,PORT_GET_SOCKPORT,port,sizeof(int))=%d\n", r);
    return -1;
  }
  return 0;
}

int conn_get_peer_address_text(CONN_HANDLE handle, char* text, int* port) {
  CONN_ADDRESS local, peer;
  if (ConnGetAddress(handle, &local, &peer) != CONN_SUCCESS) return -1;
  char buffer[256];
  if (ConnAddressFormat(&peer, "%a", buffer, static_cast<int>(sizeof(buffer))) != CONN_SUCCESS) return -1;
  // Copies just the text and its NUL, not the whole 256 bytes, as the caller's buffer may be
  // smaller. The text is written before the port is looked up, so it can be filled in even when -1
  // comes back.
  if (text) memcpy(text, buffer, strnlen(buffer, sizeof(buffer) - 1) + 1);
  if (port && ConnAddressGetPort(&peer, port) != CONN_SUCCESS) return -1;
  return 0;
}

int conn_host_to_sockaddr4(const char* host, int port, void* out) {
  if (!host || !out) return -1;
  CONN_ADDRESS fqdn, saddr;
  if (ConnNSGetHostByName(host, port, &fqdn, &saddr) != CONN_SUCCESS) return -1;
  // Rejects hosts that resolve to something other than a 16-byte socket address, such as an IPv6
  // one.
  if (saddr.kind != CONN_ADDR_SOCKET || saddr.length != static_cast<int>(sizeof(sockaddr_in))) return -1;
  sockaddr_in address;
  // Goes through a local structure, so neither side needs to be aligned, and `out` stays untouched
  // on failure.
  memcpy(&address, saddr.data, sizeof(address));
  if (address.sin_family != AF_INET) return -1;
  memcpy(out, &address, sizeof(address));
  return 0;
}

int conn_same_host(const char* a, const char* b) {
  if (a && b && strcmp(a, b) == 0) return 0;
  sockaddr_in x, y;
  if (conn_host_to_sockaddr4(a, 0, &x) != 0 || conn_host_to_sockaddr4(b, 0, &y) != 0) return -1;
  // Compares the four address bytes only. Different hosts give whatever non-zero value memcmp
  // returns, so only the test for 0 is meaningful.
  return memcmp(&x.sin_addr, &y.sin_addr, 4);
}

int conn_select_wait(int s, int flags, int timeout, int* outFlags) {
  // Without flag 0x20 a time-out of 0 becomes 15 ms, so a caller that loops on it does not spin. A
  // negative one waits without limit.
  if (timeout == 0 && !(flags & 0x20)) timeout = 15;
  // Sets on the heap of this thread: each is 16 KB.
  thread_local plat::fd_set_ws read, write, except;
  // The sets outlive the call, so entries of the previous wait must be dropped first.
  read.fd_count = write.fd_count = except.fd_count = 0;
  if (flags & 1) plat::fd_set_add(&read, s);
  if (flags & 2) plat::fd_set_add(&write, s);
  // Exceptions are watched whatever the flags ask for.
  plat::fd_set_add(&except, s);
  plat::timeval_ws limit;
  // 1500 ms becomes 1 s and 500000 microseconds.
  limit.tv_sec = timeout / 1000;
  limit.tv_usec = (timeout % 1000) * 1000;
  int r = plat::select(s + 1, &read, &write, &except, timeout < 0 ? nullptr : &limit);
  if (r < 0) {
    int error = plat::WSAGetLastError();
    conn_trace_if(CONN_TF_DEBUG, "select(%d,%d) - error %d\n", s, flags, error);
    // An interrupted wait looks like an expired one, so the caller simply tries again.
    return error == plat::WSAEINTR_ ? CONN_WAIT_TIMEOUT : CONN_ERR_SCAN;
  }
  if (r == 0) return CONN_WAIT_TIMEOUT;
  if (outFlags) {
    // select leaves only the ready sockets in the sets, so a direction that was not asked for
    // cannot show up here. On a time-out or error `outFlags` is not written.
    int ready = 0;
    if (plat::fd_set_has(&read, s)) ready |= 1;
    if (plat::fd_set_has(&write, s)) ready |= 2;
    if (plat::fd_set_has(&except, s)) ready |= 0x20;
    *outFlags = ready;
  }
  return CONN_SUCCESS;
}

int conn_dual_stack_socket(int family, int type) {
  int s = plat::socket(family, type, 0);
  if (s < 0) return -1;
  if (family == AF_INET6) {
    int off = 0;
    // Done here because the option can no longer be changed once the socket is bound.
    if (plat::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0)
      conn_trace_if(CONN_TF_TRACE, "Failed to clear IPV6_V6ONLY option: %d\n", plat::WSAGetLastError());
  }
  return s;
}

int conn_datagram_destination(const CONN_ADDRESS* destination, int resMode, uint8_t address[CONN_SOCKADDR_MAX],
                              int* length) {
  *length = 0;
  if (!destination) return CONN_SUCCESS;
  if (destination->kind == CONN_ADDR_SOCKET) {
    // The length is checked before the copy, as `address` has room for CONN_SOCKADDR_MAX bytes
    // only.
    if (destination->length <= 0 || destination->length > CONN_SOCKADDR_MAX) return CONN_ERR_ARG;
    memcpy(address, destination->data, static_cast<size_t>(destination->length));
    *length = destination->length;
    return CONN_SUCCESS;
  }
  *length = CONN_SOCKADDR_MAX;
  int r = _ConnAddressGetSockAddrEx(destination, address, length, resMode);
  if (r != CONN_SUCCESS)
    conn_trace_if(CONN_TF_TRACE,
                  "_ConnAddressGetSockAddrEx(addr, temp, addrsize, GET_RES_MODE_FROM_FLAGS(GetTopFlags()))= %d\n", r);
  return r;
}

int _ConnGetSockPort(int s, int* port) {
  if (!port) return CONN_ERR_ARG;
  sockaddr_storage address;
  int length = 0;
  // Starts as a failure, so with IPv6 off the IPv4 attempt below still runs.
  int r = -1;
  if (conn_ipv6_enabled()) {
    length = sizeof(sockaddr_in6);
    r = plat::getsockname(s, &address, &length);
  }
  if (r != 0) {
    length = sizeof(sockaddr_in);
    r = plat::getsockname(s, &address, &length);
  }
  if (r != 0) return CONN_ERR_ARG;
  // The family the system reports decides how the port is read, not which of the two attempts
  // succeeded.
  if (address.ss_family == AF_INET6)
    *port = ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  else
    *port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return CONN_SUCCESS;
}

int conn_would_block_status(int socketError) {
  // Would-block and interrupted mean that nothing went wrong and the operation can be repeated;
  // other errors count as a broken connection.
  return socketError == plat::WSAEWOULDBLOCK_ || socketError == plat::WSAEINTR_ ? CONN_SUCCESS : CONN_ERR_IO;
}

int conn_create_socket_pair(int* pair) {
  if (!pair) return CONN_ERR_INIT;
  // A local stream pair: no listening socket that another process could reach first.
  int ends[2];
  if (plat::socket_pair(ends) != 0) {
    conn_trace_if(CONN_TF_TRACE, "Cannot create in socket %d\n", plat::WSAGetLastError());
    return CONN_ERR_INIT;
  }
  pair[0] = ends[0];
  pair[1] = ends[1];
  return CONN_SUCCESS;
}

int conn_print_quoted(tbuf_t* buffer, int quote, const char* text) {
  if (!buffer) return -1;
  tbuf_printf(buffer, "%c", quote);
  for (const char* p = text ? text : ""; *p; ++p) {
    // The cast makes a quote above 127 match where char is signed. With a double quote as the
    // quote, a"b comes out as "a\"b", and null text as just the two quotes.
    if (*p == static_cast<char>(quote)) tbuf_printf(buffer, "\\");
    tbuf_printf(buffer, "%c", *p);
  }
  tbuf_printf(buffer, "%c", quote);
  return 0;
}

}  // extern "C"
