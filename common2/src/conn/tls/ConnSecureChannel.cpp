/*
 * Puts a TLS engine into a stack of ports. Application data enters Send, is gathered into one
 * block and given to the engine, whose raw output comes back through Write and goes on through
 * ConnPort; received bytes enter one HandleInput, and the plain data returns through the other.
 * The handshake starts from a transport event, a synchronous connect or Upgrade, and Init must
 * have made the engine before that. The shared phase_ tells how far it got: Send works only once
 * HandleConnected has set it to established.
 */
#include "ConnSecureChannel.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "names/ConnNS.h"
#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "common2/src/base/cmn_log.h"
#include "common2/src/base/conn_clock.h"
#include "api/conn_trace.h"
#include "sc_config.h"
#include "common2/src/base/tmalloc.h"

namespace {

const char kUnit[] = "ConnSecureChannel";
// Sends of up to this many bytes are gathered on the stack, larger ones in a heap block.
constexpr int kGatherSize = 16384;
constexpr int kEstablishedLevel = 8103;
constexpr int kNoEngine = 2001;

// Optional hooks into the library. Where an entry is null, the channel works on the port stack
// directly, or on peer_ for the address.
ConnSecureChannelCalls g_calls = {nullptr, nullptr, nullptr};

// The poll request the library instance hands to WaitEvents.
struct PollRequest {
  // WaitSyncConnect fills this record by position, so the order of the members matters.
  uint32_t flags;
  int32_t timeout;
  int32_t events;
  void* handle_list;
  void* event_list;
  int32_t handle_count;
  int* handles;
};

bool debug(int bits) { return (conn_get_trace_flags() & bits) != 0; }

// Null becomes an empty name. strncpy writes no terminator when the text fills the space, so the
// last byte is set by hand and a longer name is cut to SC_TARGET_HOST_SIZE - 1 characters.
void copy_target(char* target, const char* text) {
  if (!text) text = "";
  strncpy(target, text, SC_TARGET_HOST_SIZE - 1);
  target[SC_TARGET_HOST_SIZE - 1] = 0;
}

// PEM text may carry a key; only names and paths are shown.
const char* shown(const char* text) {
  if (!text) return "null";
  return strncmp(text, "-----", 5) == 0 ? "(PEM text)" : text;
}

}  // namespace

// Copies the table, so the caller need not keep it; null goes back to working without hooks.
void ConnSecureChannel_SetCalls(const ConnSecureChannelCalls* calls) {
  g_calls = calls ? *calls : ConnSecureChannelCalls{nullptr, nullptr, nullptr};
}

ConnSecureChannel::ConnSecureChannel() : interface_(this) {
  memset(&config_, 0, sizeof(config_));
  target_host_[0] = 0;
  memset(&peer_, 0, sizeof(peer_));
}

// Used by Clone. The new channel gets its own copy of the configuration but no target host or
// peer. It holds a reference to the other's engine only as a template, which Init passes on when
// it makes this channel's own engine.
ConnSecureChannel::ConnSecureChannel(const ConnSecureChannel& other) : ConnPort(other), interface_(this) {
  memset(&config_, 0, sizeof(config_));
  sc_config_copy(&other.config_, &config_);
  target_host_[0] = 0;
  memset(&peer_, 0, sizeof(peer_));
  template_engine_ = other.engine_;
  if (template_engine_) template_engine_->AddRef();
}

ConnSecureChannel::~ConnSecureChannel() {
  if (engine_) engine_->Release();
  if (template_engine_) template_engine_->Release();
  sc_config_clear(&config_);
  // Still set when a client upgrade ended before its handshake did; free accepts null.
  free(early_data_);
}

// A client whose transport is up but whose handshake still runs is reported as connecting, so that
// nobody takes it as ready for data.
int ConnSecureChannel::GetState() {
  int s = ConnPort::GetState();
  return s == PORT_STATE_CONNECTED && phase_ == SC_PHASE_CLIENT ? PORT_STATE_CONNECTING : s;
}

const char* ConnSecureChannel::GetName() { return "SChannel"; }

// A configured tls-target-name fills target_host_ here, and Connect, Connect2 and Upgrade derive a
// name only while that is empty. The configured name therefore wins over the address on the client
// side.
int ConnSecureChannel::Configure(const CONN_SC_CONFIG* config) {
  sc_config_copy(config, &config_);
  const char* target = sc_config_pair(&config_, "tls-target-name");
  if (target) copy_target(target_host_, target);
  return 0;
}

int ConnSecureChannel::Init() {
  if (engine_) return 0;  // a synchronous connect made it already
  // The configuration copy leaves parent null, so it is set here; it stays null for a channel that
  // was not cloned.
  config_.parent = template_engine_;
  int r = ISChannel_Create(interface_, &config_, &engine_);
  if (r != 0) {
    // Other methods and the destructor test engine_ for null, so a failed creation must not leave
    // anything in it.
    engine_ = nullptr;
    CONN_ERROR(kUnit, "ISChannel_Create(this, &config, &schannel)= %d\n", r);
  }
  return r;
}

// Closes from the top of the stack, by handle when the library has set its hook, so that the ports
// above this one are closed too.
int ConnSecureChannel::CloseConnection() {
  int handle = GetTopHandle();
  if (g_calls.close) return g_calls.close(handle);
  return GetTop()->Close(0, 0);
}

// Enters at the top of the stack instead of at this port, so the data takes the same way down as
// an application's write and reaches Send here. That needs phase_ to be established already.
int ConnSecureChannel::WriteThroughLibrary(const void* data, int length) {
  int handle = GetTopHandle();
  if (g_calls.write) return g_calls.write(handle, data, length);
  conn_iobuf_t buffer = {data, length};
  return GetTop()->Send(&buffer, 1, nullptr, nullptr);
}

// The engine prepares its credentials before the transport starts to listen, so a failure there
// ends the call with no listener open. The host lookup is optional: when it fails, target_host_
// keeps its value.
int ConnSecureChannel::Listen(const CONN_ADDRESS* local, int backlog, int mode) {
  CONN_ADDRINFO_EX info;
  memset(&info, 0, sizeof(info));
  if (local && ConnGetAddressInfo(local, 0, &info, GET_RES_MODE_FROM_FLAGS(GetTopFlags())) == 0) {
    copy_target(target_host_, info.host);
    if (debug(CONN_TF_DEBUG)) {
      char text[CONN_ADDRESS_TEXT_MAX + 16];
      conn_trace("listen(%s) - prepare credentials for %s\n", conn_address_text(local, text, sizeof(text)),
                 target_host_);
    }
  }
  int r = Init();
  if (r != 0) return r;
  r = engine_->Listen(GetPortHandle(), target_host_);
  if (r != 0) {
    CONN_ERROR(kUnit, "schannel->Listen(GetPortHandleDebug(),target_host)= %d\n", r);
    return r;
  }
  return ConnPort::Listen(local, backlog, mode);
}

// Resolves the address, fixes the name to check and connects the transport. In asynchronous mode
// the handshake starts later, when RaiseEvent sees PORT_EVENT_CONNECTED; otherwise it is run to
// its end before this returns.
int ConnSecureChannel::Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int mode) {
  CONN_ADDRESS fqdn, resolved;
  memset(&fqdn, 0, sizeof(fqdn));
  memset(&resolved, 0, sizeof(resolved));
  int r = ConnAddressResolve(remote, 0, &fqdn, &resolved, GET_RES_MODE_FROM_FLAGS(GetTopFlags()));
  if (r != 0) {
    CONN_ERROR(kUnit, "ConnAddressResolve(&remote,0,&fqdn,&remote2, GET_RES_MODE_FROM_FLAGS(GetTopFlags()))= %d\n",
               r);
    return r;
  }
  if (!target_host_[0]) {
    // The name as configured (or the address text), never one found by a reverse
    // lookup: whoever answers that lookup would choose the name we check.
    r = ConnAddressGetHost(remote, target_host_, sizeof(target_host_));
    if (r != 0) {
      CONN_ERROR(kUnit, "ConnAddressGetHost(&fqdn,target_host,sizeof(target_host))= %d\n", r);
      return r;
    }
  }
  ConnAddressCopy(&resolved, &peer_);
  // Set before the transport starts, so GetState says connecting from the moment the transport
  // itself is connected.
  phase_ = SC_PHASE_CLIENT;
  r = ConnPort::Connect(&resolved, local, mode);
  // Bit 0 of mode asks for an asynchronous connect: the outcome arrives through events.
  if (r != 0 || (mode & 1)) return r;
  // A synchronous transport reports no connected event: the handshake runs here.
  synchronous_ = true;
  r = Init();
  if (r != 0) return r;
  return WaitSyncConnect();
}

// Same as Connect for an address that is already resolved. An address length outside 1 to
// CONN_SOCKADDR_MAX leaves peer_ as it was.
int ConnSecureChannel::Connect2(const CONN_ADDRINFO_EX* info, int mode) {
  if (!target_host_[0] && info) copy_target(target_host_, info->host);
  if (info && info->addrlen > 0 && info->addrlen <= CONN_SOCKADDR_MAX) {
    ConnInitSocketAddress(&peer_, info->addr, static_cast<int>(info->addrlen));
  }
  int r = ConnPort::Connect2(info, mode);
  if (r != 0) return r;
  phase_ = SC_PHASE_CLIENT;
  if (mode & 1) return 0;
  synchronous_ = true;
  r = Init();
  if (r != 0) return r;
  return WaitSyncConnect();
}

// Starts the handshake and then serves the queue itself. Callbacks made during WaitEvents change
// phase_, HandleConnected to established and a transport exception to failed, and the loop reads
// the result from there. The engine must exist before this is called.
int ConnSecureChannel::WaitSyncConnect() {
  bool trace = TraceEnabled(PORT_TRACE_ALWAYS);
  int handle = GetTopHandle();
  if (trace) conn_trace("WaitSyncConnect(%d)\n", handle);
  int r = engine_->HandleConnect(GetPortHandle(), target_host_);
  if (r != 0) {
    conn_trace_if(CONN_TF_TRACE, "schannel->HandleConnect(GetPortHandleDebug(),target_host)= %d\n", r);
    return r;
  }
  int64_t deadline = conn_monotonic_ms() + SC_SYNC_CONNECT_MS;
  for (;;) {
    PollRequest request = {1, 100, 0, nullptr, nullptr, 1, &handle};
    r = WaitEvents(&request);
    // A wait that times out is normal; the loop goes on to look at the phase and the deadline.
    if (r != 0 && r != CONN_WAIT_TIMEOUT) {
      if (trace) conn_trace("WaitSyncConnect(%d) - poll error %d\n", handle, r);
      return r;
    }
    if (phase_ == SC_PHASE_CLIENT) {
      // The deadline counts only while the handshake is unfinished: one that completes during the
      // last wait is a success even if that wait ended past the deadline.
      if (conn_monotonic_ms() > deadline) {
        if (trace) conn_trace("WaitSyncConnect(%d) - timeout\n", handle);
        return CONN_ERR_TIMEOUT;
      }
    } else if (phase_ == SC_PHASE_ESTABLISHED) {
      if (trace) conn_trace("WaitSyncConnect(%d) - connected\n", handle);
      return 0;
    } else if (phase_ == SC_PHASE_FAILED) {
      if (trace) conn_trace("WaitSyncConnect(%d) - error\n", handle);
      return CONN_ERR_CONNECT;
    }
  }
}

int ConnSecureChannel::Control(int command, void* argument, int size) {
  if (command != CONN_SC_CONFIGURE) return ConnPort::Control(command, argument, size);
  if (!argument || size < static_cast<int>(sizeof(CONN_SC_CONFIG))) {
    conn_trace_if(CONN_TF_TRACE, "_CHECK_IOCTL(CONN_SC_CONFIG,arg,size)= %d\n", CONN_ERR_ARG);
    return CONN_ERR_ARG;
  }
  Configure(static_cast<const CONN_SC_CONFIG*>(argument));
  return 0;
}

// Starts the engine when the transport accepts or connects, and passes the event up under its
// SC_EVENT name. That only says the handshake has begun; its end is raised by HandleConnected.
int ConnSecureChannel::RaiseEvent(int kind, void* data, int length, CONN_ADDRESS* address) {
  switch (kind) {
    case PORT_EVENT_ACCEPTED: {
      int r = Init();
      if (r != 0) return r;
      // The address of an accepted connection is the pair {local, remote}.
      if (address) {
        // A server takes its name from the local address; the remote one is kept for the log line.
        r = ConnAddressGetHost(&address[0], target_host_, sizeof(target_host_));
        if (r != 0) {
          CONN_ERROR(kUnit, "ConnAddressGetHost(caddr,target_host,sizeof(target_host))= %d\n", r);
          return r;
        }
        ConnAddressCopy(&address[1], &peer_);
      }
      // The application has not heard of this connection yet, so it is closed here instead of
      // raising an exception.
      if (engine_->HandleAccept(GetPortHandle(), target_host_) != 0) {
        CloseConnection();
        return CONN_ERR_ACCEPT;
      }
      server_side_ = true;
      phase_ = SC_PHASE_SERVER;
      return ConnPort::RaiseEvent(SC_EVENT_ACCEPTED, data, length, address);
    }
    case PORT_EVENT_CONNECTED: {
      int r = Init();
      if (r != 0) return r;
      if (engine_->HandleConnect(GetPortHandle(), target_host_) != 0) {
        raise_exception(CONN_ERR_SECURITY, CONN_ERR_CONNECT, nullptr);
        return CONN_ERR_CONNECT;
      }
      return ConnPort::RaiseEvent(SC_EVENT_CONNECTED, data, length, address);
    }
    case PORT_EVENT_EXCEPTION:
      // An upgraded connection is already known to the application, and so is one past its
      // handshake; failures of both are passed up.
      if (!upgrading_ && server_side_ && phase_ == SC_PHASE_SERVER) {
        // A client that failed its handshake is no news for the application.
        phase_ = SC_PHASE_FAILED;
        return CloseConnection();
      }
      phase_ = SC_PHASE_FAILED;
      return ConnPort::RaiseEvent(kind, data, length, address);
    default:
      return ConnPort::RaiseEvent(kind, data, length, address);
  }
}

// Joins the buffers so that the engine gets one Write. For example, 10000 + 6384 bytes make 16384
// and fit the stack area, while one byte more takes the heap.
int ConnSecureChannel::Send(const conn_iobuf_t* buffers, int count, void*, const CONN_ADDRESS*) {
  if (phase_ != SC_PHASE_ESTABLISHED) return CONN_ERR_STATE;
  if (debug(CONN_TF_DEBUG)) conn_trace("CSC(%d): send(%d)\n", GetPortHandle(), count);
  if (count < 0 || (count > 0 && !buffers)) return CONN_ERR_ARG;
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (buffers[i].length < 0 || (buffers[i].length > 0 && !buffers[i].data)) return CONN_ERR_ARG;
    total += buffers[i].length;
  }
  // The sum is kept in 64 bits so that it cannot wrap, but the engine takes an int length.
  if (total > INT32_MAX) return CONN_ERR_ARG;
  uint8_t area[kGatherSize];
  // Nothing to send still passes a defined byte.
  area[0] = 0;
  uint8_t* block = area;
  if (total > kGatherSize) {
    block = static_cast<uint8_t*>(malloc(static_cast<size_t>(total)));
    if (!block) return CONN_ERR_NOMEM;
  }
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    // An empty buffer may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (buffers[i].length > 0) memcpy(block + at, buffers[i].data, static_cast<size_t>(buffers[i].length));
    at += static_cast<size_t>(buffers[i].length);
  }
  int r = engine_ ? engine_->Write(block, static_cast<int>(total)) : CONN_ERR_STATE;
  if (block != area) free(block);
  // Engine results below 1000 count as success and become 0; 1008, for instance, is logged and
  // returned.
  if (r >= 1000) {
    CONN_ERROR(kUnit, "scres= %d\n", r);
    return r;
  }
  return 0;
}

// Takes raw bytes from the transport; what the engine decrypts comes back through the overload
// with the wait argument.
int ConnSecureChannel::HandleInput(void* data, int length, CONN_ADDRESS*, int flags) {
  if (!engine_) return kNoEngine;
  return engine_->HandleInput(data, length, flags);
}

int ConnSecureChannel::Clone(ConnPort** result) {
  if (!result) return CONN_ERR_ARG;
  *result = new (std::nothrow) ConnSecureChannel(*this);
  return *result ? 0 : CONN_ERR_NOMEM;
}

// Called by the engine with bytes for the peer. It calls ConnPort's Send explicitly, because this
// class's own Send would feed them to the engine again and refuses everything during the
// handshake.
int ConnSecureChannel::Write(const void* data, int length) {
  conn_iobuf_t buffer = {data, length};
  return ConnPort::Send(&buffer, 1, nullptr, nullptr);
}

// Called by the engine with decrypted data. The base method passes it on; the override above would
// give it back to the engine.
int ConnSecureChannel::HandleInput(const void* data, int length, int wait) {
  return ConnPort::HandleInput(const_cast<void*>(data), length, nullptr, wait);
}

int ConnSecureChannel::HandleConnected(SC_CERT_PAIR* certificates) {
  // Must come before the early data is written, since Send rejects any other phase.
  phase_ = SC_PHASE_ESTABLISHED;
  LogEstablished(certificates);
  int kind;
  if (server_side_) {
    kind = SC_EVENT_SERVER_DONE;
  } else {
    if (early_data_) {
      // The members are emptied before the write, so a nested call finds nothing to send or free a
      // second time.
      uint8_t* data = early_data_;
      int length = early_length_;
      early_data_ = nullptr;
      early_length_ = 0;
      WriteThroughLibrary(data, length);
      free(data);
    }
    if (synchronous_) return 0;  // the waiting connect sees the phase
    kind = SC_EVENT_CLIENT_DONE;
  }
  // For an upgrade one event replaces both kinds, whichever side this is.
  if (upgrading_) kind = PORT_EVENT_TLS_READY;
  return ConnPort::RaiseEvent(kind, certificates, static_cast<int>(sizeof(certificates)), nullptr);
}

// The engine's own code is not passed on: the application sees the same security exception for
// each error.
int ConnSecureChannel::HandleError(int) { return raise_exception(CONN_ERR_SECURITY, CONN_ERR_IO, nullptr); }

// Writes the operator's line about a finished handshake, or nothing when there are no
// certificates. The address comes from the library hook or else from peer_; one with kind 0 is
// left out, so handle 5 is then shown as "5-".
void ConnSecureChannel::LogEstablished(SC_CERT_PAIR* certificates) {
  if (!certificates) return;
  CONN_ADDRESS address;
  memset(&address, 0, sizeof(address));
  int handle = GetPortHandle();
  if (g_calls.get_address) g_calls.get_address(GetTopHandle(), 0, &address);
  else address = peer_;
  char text[CONN_ADDRESS_TEXT_MAX + 16];
  char info[CONN_ADDRESS_TEXT_MAX + 32];
  snprintf(info, sizeof(info), "%d-%s", handle, address.kind ? conn_address_text(&address, text, sizeof(text)) : "");
  const SC_CERT_INFO* peer = certificates->peer;
  const SC_CERT_INFO* local = certificates->local;
  cmn_log(kEstablishedLevel, "Secure connection is established. type '%s', info '%s', issuer '%s', subject '%s'\n",
          server_side_ ? "server" : "client", info, peer && peer->issuer ? peer->issuer : "unknown issuer",
          peer && peer->subject ? peer->subject : "unknown subject");
  if (TraceEnabled(0))
    conn_trace("Local certificate issuer '%s', subject '%s'\n", local && local->issuer ? local->issuer : "unknown issuer",
               local && local->subject ? local->subject : "unknown subject");
}

// Turns a connection that is already open into a TLS one. On the client side, data is kept and
// sent as the first application data once the handshake is done. Success here only means that the
// handshake has started; its end is reported as PORT_EVENT_TLS_READY.
int ConnSecureChannel::Upgrade(const CONN_SC_CONFIG* config, int server, const void* data, int length,
                               const CONN_ADDRESS* peer, const char* host) {
  if (!config) return CONN_ERR_ARG;
  // The key is never shown, whatever it holds.
  conn_trace_if(CONN_TF_TRACE, "upgrade: %s,%s,%s\n", shown(config->certificate),
                config->certificate_key ? "*****" : "null", shown(config->trusted_ca));
  int r = Configure(config);
  if (r != 0) {
    conn_trace_if(CONN_TF_TRACE, "Configure(newConfig)= %d\n", r);
    return r;
  }
  r = Init();
  if (r != 0) {
    conn_trace_if(CONN_TF_TRACE, "Init()= %d\n", r);
    return r;
  }
  if (peer) ConnAddressCopy(peer, &peer_);
  // The name comes from the configuration first, then from host, and last from the peer's address.
  if (!target_host_[0]) {
    if (host && *host) {
      copy_target(target_host_, host);
    } else if (peer) {
      r = ConnAddressGetHost(peer, target_host_, sizeof(target_host_));
      if (r != 0) {
        CONN_ERROR(kUnit, "ConnAddressGetHost(&remote,target_host,sizeof(target_host))= %d\n", r);
        return r;
      }
    }
  }
  if (server) {
    r = engine_->HandleAccept(GetPortHandle(), target_host_);
    if (r != 0) {
      conn_trace_if(CONN_TF_TRACE, "schannel->HandleAccept(GetPortHandleDebug(),target_host)= %d\n", r);
      return r;
    }
    phase_ = SC_PHASE_SERVER;
    server_side_ = true;
    upgrading_ = true;
    return 0;
  }
  // The data is copied because it is sent only after the handshake, long after this call may have
  // returned. A block left from an earlier call is freed first.
  if (data && length > 0) {
    free(early_data_);
    early_data_ = static_cast<uint8_t*>(malloc(static_cast<size_t>(length)));
    if (!early_data_) return CONN_ERR_NOMEM;
    memcpy(early_data_, data, static_cast<size_t>(length));
    early_length_ = length;
  }
  r = engine_->HandleConnect(GetPortHandle(), target_host_);
  if (r != 0) {
    conn_trace_if(CONN_TF_TRACE, "schannel->HandleConnect(GetPortHandleDebug(),target_host)= %d\n", r);
    return r;
  }
  // Reached only when the engine accepted the start, so a refusal leaves the phase as it was.
  phase_ = SC_PHASE_CLIENT;
  upgrading_ = true;
  return 0;
}
