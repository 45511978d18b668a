/*
 * Lets the layers above connect through a proxy as if they reached the target directly. Connect
 * and Connect2 store the target, have the port below connect to the configured proxy and end in
 * Started, which either leaves the rest to events or runs SyncConnect. Both ways meet in
 * HandleInput, which collects replies with Gather and moves socksState from METHOD through CONNECT
 * to OPEN. Until OPEN, RaiseEvent holds back what the upper layers should not see yet and Send
 * refuses their data. Configure has to come first, since a connect is refused in any state but
 * CONFIGURED.
 */
#include "ConnSocksProxy.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <new>

#include "api/ConnLibEntry.h"
#include "api/ConnStatus.h"
#include "api/conn_trace.h"
#include "instance/ConnPollRequest.h"
#include "names/ConnNS.h"
#include "platform/net/plat_socket.h"

namespace {

// Connection-level traces: the port's trace bits or the open condition.
const uint32_t kPortTrace = 0x82000000u;
// The OS error reported with a failed handshake.
const int kProxyOsError = 1010;
// The handshake deadline of a synchronous connect without a time-out in its mode word:
// a proxy that never answers must not hold the polling thread (and every other
// connection of the instance) for ever.
const int kSyncDeadlineMs = 30000;
// The slice of one poll while a synchronous connect waits.
const int kSyncSliceMs = 100;

const uint8_t kMethodRequest[3] = {0x05, 0x01, 0x00};

// Bits 10 to 30 of a connect mode word: the connect time-out in ms.
int connect_timeout(int mode) { return static_cast<int>((static_cast<unsigned>(mode) >> 10) & 0x1FFFFF); }

// The monotonic clock keeps a change of the system time from stretching or cutting a deadline.
int64_t clock_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The bytes are copied because reading them through a cast pointer would break the alignment and
// aliasing rules. The area must begin with a socket address.
int family_of(const uint8_t* sockaddr_area) {
  sa_family_t family = 0;
  memcpy(&family, sockaddr_area, sizeof(family));
  return family;
}

// The argument must point to a CONN_PROXY_CONFIG. The caller owns the port on success; on failure
// `*result` is left untouched.
int make_socks_proxy(ConnPort*, const void* argument, ConnPort** result) {
  ConnSocksProxy* proxy = new (std::nothrow) ConnSocksProxy();
  if (!proxy) return CONN_ERR_NOMEM;
  int r = proxy->Configure(static_cast<const CONN_PROXY_CONFIG*>(argument));
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "proxy->Configure(config)= %d\n", r);
    delete proxy;
    return r;
  }
  *result = proxy;
  return CONN_SUCCESS;
}

}  // namespace

int conn_register_socks_proxy() { return RegisterPortClass(PORT_CLASS_SOCKS_PROXY, &make_socks_proxy); }

ConnSocksProxy::ConnSocksProxy() : socksState(SOCKS_STATE_CREATED), mode(0), replyLength(0) {
  memset(&config, 0, sizeof(config));
  memset(addresses, 0, sizeof(addresses));
  memset(target, 0, sizeof(target));
  memset(reply, 0, sizeof(reply));
}

ConnSocksProxy::~ConnSocksProxy() {}

const char* ConnSocksProxy::GetName() { return "SockProxy"; }

bool ConnSocksProxy::Traced() const { return TraceEnabled(kPortTrace); }

int ConnSocksProxy::GetState() {
  // The connection is still connecting while the handshake runs (its "$connect" timer
  // and its sends look at this).
  if (socksState == SOCKS_STATE_METHOD || socksState == SOCKS_STATE_CONNECT) return PORT_STATE_CONNECTING;
  return ConnPort::GetState();
}

// Sets CONFIGURED from whatever state the port is in, so it belongs before the connect.
int ConnSocksProxy::Configure(const CONN_PROXY_CONFIG* configuration) {
  if (!configuration) return CONN_ERR_ARG;
  config = *configuration;
  socksState = SOCKS_STATE_CONFIGURED;
  return CONN_SUCCESS;
}

// The target is resolved before the proxy is contacted, so an unusable target fails with nothing
// opened. All failures up to the lower connect leave the state at CONFIGURED.
int ConnSocksProxy::Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int connectMode) {
  if (socksState != SOCKS_STATE_CONFIGURED) return CONN_ERR_INIT;
  mode = connectMode;
  int length = 0;
  memset(target, 0, sizeof(target));
  int r = _ConnAddressGetSockAddrEx(remote, target, &length, GET_RES_MODE_FROM_FLAGS(GetTopFlags()));
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE,
                  "_ConnAddressGetSockAddrEx(&remote,targetAddress,temp,GET_RES_MODE_FROM_FLAGS(GetTopFlags()))= %d\n", r);
    return r;
  }
  // SendConnectRequest reads the target as a sockaddr_in and sends a four-byte address, so other
  // families stop here.
  if (family_of(target) != AF_INET) return CONN_ERR_INTERNAL;
  // The base version passes the call to the port below, with the proxy's address in place of the
  // target's.
  r = ConnPort::Connect(&config.proxyAddress, local, mode);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "Port::Connect(config.proxyAddress,local,flags)= %d\n", r);
    return r;
  }
  return Started();
}

// Here the target arrives resolved, and it is the proxy's own address that has to be looked up.
int ConnSocksProxy::Connect2(const CONN_ADDRINFO_EX* info, int connectMode) {
  if (socksState != SOCKS_STATE_CONFIGURED) return CONN_ERR_INIT;
  if (!info) return CONN_ERR_ARG;
  mode = connectMode;
  memset(target, 0, sizeof(target));
  // The copy is bounded by the buffer; after a shorter address the zeros of the memset remain.
  memcpy(target, info->addr, info->addrlen < sizeof(target) ? info->addrlen : sizeof(target));
  if (family_of(target) != AF_INET) return CONN_ERR_INTERNAL;
  CONN_ADDRINFO_EX proxy;
  memset(&proxy, 0, sizeof(proxy));
  int r = ConnGetAddressInfo(&config.proxyAddress, 0, &proxy, RES_IPV4_V6);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "ConnGetAddressInfo(&config.proxyAddress, 0, addrInfo, RES_IPV4_V6)= %d\n", r);
    return r;
  }
  r = ConnPort::Connect2(&proxy, mode);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "Port::Connect2(addrInfo,flags)= %d\n", r);
    return r;
  }
  return Started();
}

int ConnSocksProxy::Started() {
  // Bit 0 of the mode word marks an asynchronous connect.
  if (mode & 1) {
    // The handshake starts when the transport reports the connection.
    socksState = SOCKS_STATE_METHOD;
    return CONN_SUCCESS;
  }
  int r = SyncConnect();
  if (r != CONN_SUCCESS) {
    // This class does not override Close, so the call goes to the ports below. The caller gets the
    // handshake's status, not that of the close.
    Close(0, 0);
    return r;
  }
  return CONN_SUCCESS;
}

// Uses the base Send, because this class's own Send refuses data until the tunnel is open.
int ConnSocksProxy::Write(const void* data, int length) {
  conn_trace_if(CONN_TF_DEBUG, "SOCKS(%d,%d): write %d\n", GetPortHandle(), socksState, length);
  conn_iobuf_t buffer;
  buffer.data = data;
  buffer.length = length;
  return ConnPort::Send(&buffer, 1, nullptr, nullptr);
}

int ConnSocksProxy::SendHandshakeRequest() {
  replyLength = 0;
  int r = Write(kMethodRequest, static_cast<int>(sizeof(kMethodRequest)));
  // Statuses from 1000 up are failures. A lower one, even if not zero, means the request was taken
  // and is turned into CONN_SUCCESS.
  if (r >= 1000) {
    conn_trace_if(CONN_TF_TRACE, "Write(request,3)= %d\n", r);
    return r;
  }
  return CONN_SUCCESS;
}

// The request has four fixed bytes, the address at offset 4 and the port at offset 8. A
// sockaddr_in already stores both in network byte order, so they are copied without conversion.
int ConnSocksProxy::SendConnectRequest() {
  sockaddr_in to;
  memcpy(&to, target, sizeof(to));
  uint8_t request[10] = {0x05, 0x01, 0x00, 0x01};
  memcpy(request + 4, &to.sin_addr.s_addr, 4);
  memcpy(request + 8, &to.sin_port, 2);
  // Forgets the two bytes of the method reply, so that Gather stores the connect reply from index
  // 0.
  replyLength = 0;
  int r = Write(request, static_cast<int>(sizeof(request)));
  return r >= 1000 ? r : CONN_SUCCESS;
}

// Needs a lower connect that is already complete, because the first request is written at once.
int ConnSocksProxy::SyncConnect() {
  int r = SendHandshakeRequest();
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "SendHandshakeRequest()= %d\n", r);
    return r;
  }
  socksState = SOCKS_STATE_METHOD;
  if (Traced()) conn_trace("SOCKS: SyncConnect(%d)\n", GetPortHandle());
  // A mode word of 5000 << 10 = 5120000 gives a limit of 5000 ms; zero in those bits selects the
  // 30000 ms default.
  int limit = connect_timeout(mode);
  int64_t deadline = clock_ms() + (limit ? limit : kSyncDeadlineMs);
  // The loop itself makes no progress. HandleInput, running inside the poll, sets OPEN, and Fail
  // or an exception event sets FAILED.
  for (;;) {
    if (socksState == SOCKS_STATE_OPEN) return CONN_SUCCESS;
    if (socksState == SOCKS_STATE_FAILED) return CONN_ERR_CONNECT;
    int64_t left = deadline - clock_ms();
    if (left <= 0) {
      // With FAILED set, a reply that arrives after the deadline is rejected by HandleInput.
      socksState = SOCKS_STATE_FAILED;
      return CONN_ERR_TIMEOUT;
    }
    int count = 0;
    // The whole instance is polled: the other connections' events are handled meanwhile.
    int p = ConnPollQueue(CONN_POLL_TIMERS, left < kSyncSliceMs ? static_cast<int>(left) : kSyncSliceMs, &count);
    // A poll that merely ran out of time is normal. With 250 ms left, quiet polls last 100, 100
    // and 50 ms before the deadline ends the loop.
    if (p != CONN_SUCCESS && p != CONN_WAIT_TIMEOUT) {
      if (Traced()) conn_trace("WaitSyncConnect(%d) - poll error %d\n", GetPortHandle(), p);
      return p;
    }
  }
}

// The transport's connected event starts the handshake and stops here; ClientConnected raises it
// again once the tunnel stands. During a synchronous connect an exception just sets FAILED,
// because the caller gets a status from SyncConnect instead of an event.
int ConnSocksProxy::RaiseEvent(int kind, void* data, int length, CONN_ADDRESS* address) {
  conn_trace_if(CONN_TF_DEBUG, "SOCKS(%d,%d): handle event %d\n", GetPortHandle(), socksState, kind);
  if (kind == PORT_EVENT_CONNECTED && socksState == SOCKS_STATE_METHOD) {
    int r = SendHandshakeRequest();
    if (r != CONN_SUCCESS) {
      conn_trace_if(CONN_TF_TRACE, "SendHandshakeRequest()= %d\n", r);
      conn_trace_if(CONN_TF_TRACE, "HandleConnected()= %d\n", r);
      return r;
    }
    // Transports report the local address; the peer is the proxy.
    if (address) addresses[0] = *address;
    sockaddr_storage peer;
    int peerLength = static_cast<int>(sizeof(peer));
    // If the peer cannot be read, addresses[1] stays as it was and the handshake goes on.
    if (plat::getpeername(GetPortHandle(), &peer, &peerLength) == 0)
      ConnInitSocketAddress(&addresses[1], &peer, peerLength);
    return CONN_SUCCESS;
  }
  if (socksState != SOCKS_STATE_OPEN) {
    if (kind == PORT_EVENT_EXCEPTION && !(mode & 1)) {
      socksState = SOCKS_STATE_FAILED;
      return CONN_SUCCESS;
    }
    // The handshake's own writes are no news for the connection.
    if (kind == PORT_EVENT_WRITTEN) return CONN_SUCCESS;
  }
  // Once the local address is known, the ports above get the stored pair in place of the
  // transport's pointer.
  CONN_ADDRESS* shown = addresses[0].kind != CONN_ADDR_EMPTY ? addresses : address;
  return ConnPort::RaiseEvent(kind, data, length, shown);
}

// Data from above would end up between the handshake messages, so it is refused until the tunnel
// is open.
int ConnSocksProxy::Send(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) {
  if (socksState != SOCKS_STATE_OPEN) return CONN_ERR_STATE;
  return ConnPort::Send(buffers, count, cookie, destination);
}

int ConnSocksProxy::OnInput(void* data, int length, int inputFlags) {
  conn_trace_if(CONN_TF_DEBUG, "SOCKS(%d,%d): handle input %d\n", GetPortHandle(), socksState, length);
  return HandleInput(data, length, nullptr, inputFlags);
}

int ConnSocksProxy::ClientConnected() {
  conn_trace_if(CONN_TF_DEBUG, "SOCKS(%d,%d): client connected\n", GetPortHandle(), socksState);
  return ConnPort::RaiseEvent(PORT_EVENT_CONNECTED, nullptr, 0, addresses);
}

// An asynchronous failure is raised from the bottom of the stack and reaches the application as an
// exception. A synchronous one is left in socksState, where SyncConnect finds it.
int ConnSocksProxy::Fail() {
  if (mode & 1) return raise_exception(CONN_ERR_PROXY, kProxyOsError, nullptr);
  socksState = SOCKS_STATE_FAILED;
  return CONN_SUCCESS;
}

// Takes one byte at a time and stops exactly at the reply's end, so `*data` and `*length` then
// describe what follows it. Answers 1 when the input ran out first; the bytes so far stay in
// `reply` for the next call.
int ConnSocksProxy::Gather(const uint8_t** data, int* length) {
  while (*length > 0) {
    reply[replyLength++] = **data;
    ++*data;
    --*length;
    int total;
    if (socksState == SOCKS_STATE_METHOD) {
      total = 2;
    } else {
      // The reply's length follows its address type: IPv4, a name, IPv6.
      if (replyLength >= 2 && (reply[0] != 0x05 || reply[1] != 0x00)) return -1;
      // The address type is the fourth byte; before that the total length is unknown.
      if (replyLength < 4) continue;
      switch (reply[3]) {
        case 0x01:
          total = 10;
          break;
        case 0x04:
          total = 22;
          break;
        case 0x03:
          if (replyLength < 5) continue;
          // The 7 covers four leading bytes, the length byte and a two-byte port. A name of 11
          // bytes makes 18 in all, and the longest, 255, makes 262, which just fills `reply`.
          total = 7 + reply[4];
          break;
        default:
          return -1;
      }
    }
    if (replyLength >= total) return 0;
  }
  return 1;
}

int ConnSocksProxy::HandleInput(void* data, int length, CONN_ADDRESS* address, int inputFlags) {
  conn_trace_if(CONN_TF_DEBUG, "SOCKS(%d,%d): handle input %d\n", GetPortHandle(), socksState, length);
  if (socksState == SOCKS_STATE_OPEN) return ConnPort::HandleInput(data, length, address, inputFlags);
  if (socksState != SOCKS_STATE_METHOD && socksState != SOCKS_STATE_CONNECT) return CONN_ERR_INIT;
  const uint8_t* rest = static_cast<const uint8_t*>(data);
  // Null data or a length below 1 counts as empty input: Gather answers 1 and the state does not
  // change.
  int left = length > 0 && data ? length : 0;
  int r = Gather(&rest, &left);
  if (socksState == SOCKS_STATE_METHOD) {
    // Nothing may follow the method reply before the connect request went out.
    if (r < 0 || (r == 0 && (reply[0] != 0x05 || reply[1] != 0x00 || left > 0))) {
      if (Traced()) conn_trace("SOCKS(%d,%d): Incorrect handshake response\n", GetPortHandle(), socksState);
      return Fail();
    }
    if (r > 0) return CONN_SUCCESS;
    r = SendConnectRequest();
    if (r != CONN_SUCCESS) {
      conn_trace_if(CONN_TF_TRACE, "SendConnectRequest()= %d\n", r);
      return r;
    }
    // From now on Gather applies the connect reply's length rules instead of the fixed two bytes.
    socksState = SOCKS_STATE_CONNECT;
    return CONN_SUCCESS;
  }
  if (r < 0) {
    if (Traced()) conn_trace("SOCKS(%d,%d): Incorrect connect response\n", GetPortHandle(), socksState);
    return Fail();
  }
  if (r > 0) return CONN_SUCCESS;
  // OPEN must be set before ClientConnected, because the application may send from its connected
  // event and Send refuses in other states.
  socksState = SOCKS_STATE_OPEN;
  if (Traced()) conn_trace("SOCKS(%d,%d): connected\n", GetPortHandle(), socksState);
  // A synchronous caller learns of the success from SyncConnect's loop, so no event is raised for
  // it.
  int answer = (mode & 1) ? ClientConnected() : CONN_SUCCESS;
  // Bytes after the reply are the tunnel's first data.
  if (left > 0 && socksState == SOCKS_STATE_OPEN)
    ConnPort::HandleInput(const_cast<uint8_t*>(rest), left, address, inputFlags);
  return answer;
}

int ConnSocksProxy::Clone(ConnPort** result) {
  if (!result) return CONN_ERR_ARG;
  // Built with the default constructor, so flags, configuration and target are not taken from the
  // listening side.
  ConnSocksProxy* clone = new (std::nothrow) ConnSocksProxy();
  *result = clone;
  if (!clone) return CONN_ERR_NOMEM;
  // The layer of an accepted connection is transparent.
  clone->socksState = SOCKS_STATE_OPEN;
  clone->mode = 1;
  return CONN_SUCCESS;
}
