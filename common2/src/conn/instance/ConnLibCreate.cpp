// Connection creation of the library instance: the assembly of a connection's port
// stack by protocol id, the TLS options of a connection, listeners, client connects
// with their name resolution (numeric, blocking through the name service, or
// asynchronous through the SIP stack's resolver), wrapped handles and files. Runs on
// the calling thread; the resolver callback runs on the thread that polls the instance.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <initializer_list>
#include <new>
#include <vector>

#include "ConnLib.h"
#include "names/ConnNS.h"
#include "options/ConnOptions.h"
#include "framing/ConnProtocol.h"
#include "tls/ConnSecureChannel.h"
#include "api/ConnStatus.h"
#include "ports/ConnSocksProxy.h"
#include "ports/ConnectionPort.h"
#include "common2/src/base/cmn_text.h"
#include "options/conn_option_list.h"
#include "framing/conn_protocol.h"
#include "api/conn_trace.h"
#include "names/conn_kdns.h"
#include "common2/src/base/tmalloc.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"

namespace {

// Builds each connection as a stack from the top port down: framing protocol where there is one,
// then TLS and the proxy when configured, and the transport at the bottom. The creating calls
// share one path: make the stack under a creation reference, open it, raise PORT_EVENT_NEW, store
// the handle and give the reference back through drop. Where both locks are taken, the port list
// lock comes before the connection lock. A TCP client whose name is still being resolved returns
// early with a valid handle, and the resolver callback later delivers the address to the
// connection by that handle.
const char kUnit[] = "ConnLibCreate";

// What the resolver callback needs to hand a result to its connection; owned by the
// callback once the request is pending.
struct ResolveRequest {
  // A handle rather than a pointer: the request holds no reference to the connection, so the
  // callback delivers through ConnIoCtl.
  int32_t handle;
  // The resolver is asked for a name only, so the port travels here in host byte order until
  // convert_result writes it into the address.
  int32_t port;
  // Set only when the resolver answers with a positive number; the callback copies it into
  // request_id, the same value that SetPendingConnect received.
  int32_t id;
  int32_t host;  // 1: the result is a kdns_addr_entry (kdns_resolve_host)
};

struct ProtocolName {
  const char* name;
  int32_t protocol;
};

// Names are compared without regard to case but otherwise in full: "tlsv12" finds the third row,
// while "TLSv1.2" finds none.
static const ProtocolName kSecProtocols[] = {
    {"TLSv1", SC_PROTOCOL_TLSV1},
    {"TLSv11", SC_PROTOCOL_TLSV11},
    {"TLSv12", SC_PROTOCOL_TLSV12},
    {"SSLv23", SC_PROTOCOL_SSLV23},
    {"SSLv3", SC_PROTOCOL_SSLV3},
};

// Parts of option names whose values never reach a log.
static const char* const kSecretWords[] = {"pass", "pwd", "secret", "token", "private"};

const char kMasked[] = "*****";

// Tries the word at every position, so it may stand anywhere in the text. strncasecmp stops at the
// terminating zero, which keeps the tries near the end of the text within bounds.
bool contains_folded(const char* text, const char* word) {
  size_t n = strlen(word);
  for (const char* p = text; *p; ++p)
    if (strncasecmp(p, word, n) == 0) return true;
  return false;
}

bool is_secret_option(const char* key) {
  if (!key) return false;
  // This name holds none of the words in kSecretWords, so it needs a test of its own. An option
  // such as "Key-Password" is caught by the loop through "pass".
  if (cmn_stricmp(key, "certificate-key") == 0) return true;
  for (const char* word : kSecretWords)
    if (contains_folded(key, word)) return true;
  return false;
}

// Replaces the values of secret options, at every depth, by the mask.
void mask_secrets(XKVList* list) {
  // The pairs are gathered first and replaced after the walk, because the walk's position is kept
  // in the list itself and must not be disturbed by replacements. A secret entry that is itself a
  // list is masked whole instead of being entered.
  std::vector<XKVPair*> secrets;
  xkvlist_rewind(list);
  while (XKVPair* p = xkvlist_next(list)) {
    if (is_secret_option(xkvpair_key(p)))
      secrets.push_back(p);
    else if ((p->type & 0xF) == XKV_LIST && p->value.list)
      mask_secrets(p->value.list);
  }
  for (XKVPair* p : secrets) xkvlist_replace_pair(list, p, xkvpair_new_string(xkvpair_key(p), kMasked));
}

// Masks a copy, since masking overwrites values and ReadTLSOptions still needs the real ones from
// the caller's list. The flag test comes first so that nothing is copied when tracing is off. If
// the copy fails, text stays null and "(null)" is traced.
void trace_tls_options(XKVList* options) {
  if (!(conn_get_trace_flags() & CONN_TF_TRACE)) return;
  XKVList* copy = xkvlist_copy(options);
  char* text = nullptr;
  if (copy) {
    mask_secrets(copy);
    text = xkvlist_to_text(copy);
    xkvlist_free(copy);
  }
  conn_trace("tls: %s\n", text ? text : "(null)");
  free(text);
}

// "udp" for protocol 2, else by the kind of the address that decides.
const char* transport_for(int protocolId, const CONN_ADDRESS* remote, const CONN_ADDRESS* local) {
  // Must come before the address test: a UDP connection usually has a socket or port address,
  // which would give "tcp" below.
  if (protocolId == CONN_PROTO_UDP) return "udp";
  // The remote address decides when there is one, so a client with a pipe as remote and a port as
  // local gets "pipe". CreateServer passes null for remote, which leaves the choice to the local
  // address.
  const CONN_ADDRESS* a = remote ? remote : local;
  if (!a) return "unknown";
  switch (a->kind) {
    case CONN_ADDR_SOCKET:
    case CONN_ADDR_PORT:
    case CONN_ADDR_HOST:
      return "tcp";
    case CONN_ADDR_PIPE:
      return "pipe";
    // Not rejected at this point: the name goes on to CreatePort, where the framed protocols hand
    // it to AttachTransport and its status decides.
    default:
      return "unknown";
  }
}

// An integer option given as a number or as a decimal text.
bool integer_option(XKVList* list, const char* name, int* value) {
  // Whenever the result is false, *value is left as it was, so callers set their default first, as
  // ConnectEx does with -1 for the port.
  if (!list) return false;
  XKVPair* p = xkvlist_find(list, name, nullptr);
  if (!p) return false;
  switch (p->type & 0xF) {
    case XKV_INT:
      *value = p->value.i32;
      return true;
    case XKV_STRING: {
      const char* text = p->value.text;
      if (!text || !*text) return false;
      char* end = nullptr;
      // Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, and "010" gives 8.
      long v = strtol(text, &end, 0);
      // Text left over after the number, as in "12a", refuses the whole option. With a 64-bit
      // long, a number too large even for long saturates and then fails the same range test.
      if (*end || v < INT32_MIN || v > INT32_MAX) return false;
      *value = static_cast<int>(v);
      return true;
    }
    default:
      return false;
  }
}

XKVList* transport_list(XKVList* options) { return options ? xkvlist_get_list(options, "transport", nullptr) : nullptr; }

// The first source that has a value wins: the option itself, then the transport option, then the
// environment. Just the exact text "6,4" selects RES_V4MAPPED; "4,6", or no value at all, gives
// RES_IPV4_V6. A different value in an earlier source still hides "6,4" in a later one.
int ip_version_mode(XKVList* options) {
  const char* v = conn_option_text(options, "ip-version", nullptr);
  if (!v) v = conn_transport_option(options, "ip-version", nullptr);
  if (!v) v = getenv("KCTI_CONN_IP_VERSION");
  return v && strcmp(v, "6,4") == 0 ? RES_V4MAPPED : RES_IPV4_V6;
}

// The address is held in a plain byte array with no promised alignment, so the field is copied out
// with memcpy instead of being read through a sockaddr pointer.
int family_of(const uint8_t* bytes) {
  sa_family_t family;
  memcpy(&family, bytes + offsetof(sockaddr, sa_family), sizeof(family));
  return family;
}

// Writes the port in network byte order at the place its family defines. For a family other than
// AF_INET and AF_INET6 the bytes stay unchanged.
void set_sockaddr_port(uint8_t* bytes, int port) {
  sa_family_t family;
  memcpy(&family, bytes + offsetof(sockaddr, sa_family), sizeof(family));
  uint16_t networkPort = htons(static_cast<uint16_t>(port));
  if (family == AF_INET) memcpy(bytes + offsetof(sockaddr_in, sin_port), &networkPort, sizeof(networkPort));
  if (family == AF_INET6) memcpy(bytes + offsetof(sockaddr_in6, sin6_port), &networkPort, sizeof(networkPort));
}

// A resolver result into the record the connection takes; 0 or 1007.
int convert_result(const ResolveRequest* request, void* result, CONN_ADDRINFO_EX* out) {
  out->port = static_cast<uint32_t>(request->port);
  if (request->host) {
    const kdns_addr_entry* entry = static_cast<const kdns_addr_entry*>(result);
    // The length comes with the result and drives the copy below, so it is bounded on both sides
    // first; zero or a negative length counts as a failed resolution.
    if (!entry || entry->address.length <= 0 || entry->address.length > CONN_SOCKADDR_MAX) {
      conn_trace_if(CONN_TF_ERROR, "cannot convert address\n");
      return CONN_ERR_RESOLVE;
    }
    memset(out->addr, 0, sizeof(out->addr));
    memcpy(out->addr, entry->address.data, static_cast<size_t>(entry->address.length));
    out->addrlen = static_cast<uint32_t>(entry->address.length);
    // A name longer than 255 characters is cut here, whereas the hostent branch below refuses a
    // name that does not fit.
    snprintf(out->host, sizeof(out->host), "%.255s", entry->host);
    set_sockaddr_port(out->addr, request->port);
    return CONN_SUCCESS;
  }
  const hostent* h = static_cast<const hostent*>(result);
  // Only the first address of the list is used, so only that entry has to exist.
  if (!h || !h->h_name || !h->h_addr_list || !h->h_addr_list[0]) {
    conn_trace_if(CONN_TF_ERROR, "invalid host entry\n");
    conn_trace_if(CONN_TF_ERROR, "cannot convert address\n");
    return CONN_ERR_RESOLVE;
  }
  if (strlen(h->h_name) >= sizeof(out->host)) {
    conn_trace_if(CONN_TF_ERROR, "too long host name\n");
    conn_trace_if(CONN_TF_ERROR, "cannot convert address\n");
    return CONN_ERR_RESOLVE;
  }
  // This branch builds an IPv4 address, and sin_addr has room for 4 bytes. A 16-byte IPv6 address
  // is refused here instead of being copied past the field.
  if (h->h_length <= 0 || h->h_length > 4) {
    conn_trace_if(CONN_TF_ERROR, "invalid address lenght %d, %d\n", h->h_length, h->h_addrtype);
    conn_trace_if(CONN_TF_ERROR, "cannot convert address\n");
    return CONN_ERR_RESOLVE;
  }
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(request->port));
  memcpy(&a.sin_addr, h->h_addr_list[0], static_cast<size_t>(h->h_length));
  memset(out->addr, 0, sizeof(out->addr));
  memcpy(out->addr, &a, sizeof(a));
  out->addrlen = sizeof(a);
  snprintf(out->host, sizeof(out->host), "%s", h->h_name);
  return CONN_SUCCESS;
}

// The secure channel registers with the attach operations when TLS is first asked for.
int make_secure_channel(ConnPort*, const void*, ConnPort** result) {
  *result = new (std::nothrow) ConnSecureChannel();
  return *result ? CONN_SUCCESS : CONN_ERR_NOMEM;
}

// Stack assembly hands a failed connection back here: the creation reference is the
// only one, so dropping it destroys the stack.
int drop(ConnectionPort* conn, int status) {
  // Successful paths end here as well. The reference that the handle table holds then keeps the
  // connection alive, so conn must not be used after this call in either case.
  conn->Release("create");
  return status;
}

// The downcast holds because CreatePort only hands out objects that new_top_port created as
// ConnectionPort.
ConnectionPort* as_port(ConnLibConnection* c) { return static_cast<ConnectionPort*>(c); }

// One pointer argument of a public call and its name in the report.
struct Argument {
  bool given;
  const char* name;
};

// CONN_ERR_ARG, reported for the first missing argument (at the caller's line), or
// CONN_SUCCESS when every one is given.
int check_arguments(int line, std::initializer_list<Argument> arguments) {
  // The order of the list decides which argument is reported when several are missing.
  for (const Argument& a : arguments) {
    if (!a.given) {
      conn_error_report(kUnit, line, "Invalid argument '%s' == null\n", a.name);
      return CONN_ERR_ARG;
    }
  }
  return CONN_SUCCESS;
}

// The top port that every connection's stack starts with: initialised from info on the
// instance's queue, holding the creation reference (given back through drop).
int new_top_port(ConnLib* library, CONN_INFO* info, conn_event_proc_t handler, IOQueue** queue,
                 ConnectionPort** result) {
  *result = nullptr;
  // Asked before the port is created, so a library without a provider queue fails with nothing to
  // release.
  int r = library->GetQueue(queue);
  if (r != CONN_SUCCESS) return r;
  ConnectionPort* conn = new (std::nothrow) ConnectionPort(library);
  if (!conn) return CONN_ERR_NOMEM;
  // Taken before Init, so that a failing Init can already go through drop like every later
  // failure.
  conn->Retain("create");
  r = conn->Init(info, handler);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "conn->Init(info,proc)= %d\n", r);
    return drop(conn, r);
  }
  *result = conn;
  return CONN_SUCCESS;
}

}  // namespace

// ---- TLS options -------------------------------------------------------------------

int ConnLib::ReadTLSOptions(XKVList* options, CONN_SC_CONFIG* config) {
  if (int r = check_arguments(__LINE__, {{config != nullptr, "config"}})) return r;
  // Zeroing makes each absent option read as null or 0 and starts pair_count at 0, which the
  // appends at the end rely on.
  memset(config, 0, sizeof(*config));
  if (options) trace_tls_options(options);
  XKVList* t = transport_list(options);
  // The casts only fit the struct's non-const fields; nothing is copied. The config is usable only
  // as long as the options list exists and is unchanged.
  config->certificate = const_cast<char*>(conn_option_text(t, "certificate", nullptr));
  config->certificate_key = const_cast<char*>(conn_option_text(t, "certificate-key", nullptr));
  config->trusted_ca = const_cast<char*>(conn_option_text(t, "trusted-ca", nullptr));
  config->crl = const_cast<char*>(conn_option_text(t, "crl", nullptr));
  // Only the exact text "1" asks for mutual authentication; "yes" or "true" leaves the flag off.
  const char* mutual = conn_option_text(t, "tls-mutual", nullptr);
  if (mutual && strcmp(mutual, "1") == 0) config->flags |= SC_FLAG_MUTUAL_AUTH;
  // The peer's name is checked unless the configuration turns the check off by name.
  const char* check = conn_option_text(t, "tls-target-name-check", nullptr);
  // Exactly one of the two flags gets set. The comparison is exact, so a misspelt value or "None"
  // keeps the check on.
  if (check && strcmp(check, "none") == 0)
    config->flags |= SC_FLAG_NO_TARGET_NAME_CHECK;
  else
    config->flags |= SC_FLAG_TARGET_NAME_CHECK;
  const char* protocolName = conn_option_text(t, "sec-protocol", nullptr);
  // A name missing from the table leaves protocol at 0, the same as when the option is absent.
  if (protocolName) {
    for (const ProtocolName& row : kSecProtocols)
      if (cmn_stricmp(protocolName, row.name) == 0) config->protocol = row.protocol;
  }
  const char* clientAuth = conn_option_text(t, "client-auth", nullptr);
  // On by default: only the exact text "0" gives 0, while a missing option or other text gives 1.
  config->client_auth = clientAuth && strcmp(clientAuth, "0") == 0 ? 0 : 1;
  const char* cipher = conn_option_text(t, "cipher-list", nullptr);
  if (cipher) {
    // Pairs are appended without gaps. With both options the cipher takes index 0 and the target
    // name index 1; with a target name alone that one takes index 0 and pair_count ends at 1.
    config->pairs[config->pair_count].name = const_cast<char*>("cipher");
    config->pairs[config->pair_count++].value = const_cast<char*>(cipher);
  }
  const char* target = conn_option_text(t, "tls-target-name", nullptr);
  if (target) {
    config->pairs[config->pair_count].name = const_cast<char*>("tls-target-name");
    config->pairs[config->pair_count++].value = const_cast<char*>(target);
  }
  return CONN_SUCCESS;
}

// ---- stack assembly ----------------------------------------------------------------

int ConnLib::CheckAndCreateSecurityAndProxy(ConnLibConnection* connection, XKVList* options, ConnPort* port, int type,
                                            ConnPort** lowest) {
  *lowest = port;
  // Without TLS and proxy, lowest stays the port passed in, so the caller attaches its transport
  // straight below that one.
  const char* tls = conn_transport_option(options, "tls", nullptr);
  if (tls && strcmp(tls, "1") == 0) {
    CONN_SC_CONFIG config;
    ReadTLSOptions(options, &config);
    // ConnectEx reads this flag later to decide whether the configured host name must be kept for
    // TLS.
    connection->flags |= PORT_FLAG_SECURE;
    RegisterPortClass(PORT_CLASS_SECURE_CHANNEL, make_secure_channel);
    ConnPort* next = nullptr;
    int r = AttachSecureChannel(port, &next);
    // Nothing is undone here on failure: the caller drops the connection, and that destroys the
    // whole stack, including what was already attached.
    if (r != CONN_SUCCESS) {
      conn_trace_if(CONN_TF_TRACE, "AttachSecureChannel(port,&next)= %d\n", r);
      return r;
    }
    r = next->Control(CONN_SC_CONFIGURE, &config, static_cast<int>(sizeof(config)));
    if (r != CONN_SUCCESS) {
      conn_trace_if(CONN_TF_TRACE, "next->Control(CONN_SC_CONFIGURE,(void*)&sc_config,sizeof(sc_config))= %d\n", r);
      return r;
    }
    *lowest = next;
  }
  // Only clients use the proxy; listeners and wrapped handles skip it. It is attached below the
  // TLS port when there is one, so the proxy negotiation runs outside TLS and the TLS session
  // passes through the proxy to the peer.
  if (type == CONN_SERVER_CLIENT && HasProxy()) {
    CONN_PROXY_CONFIG proxy;
    CopyProxy(&proxy);
    conn_register_socks_proxy();
    ConnPort* next = nullptr;
    int r = AttachProxy(*lowest, &proxy, &next);
    if (r != CONN_SUCCESS) {
      // The connection never goes around a configured proxy: one line says why it fails.
      conn_trace("AttachProxy(next,proxyConfig,&next)= %d\n", r);
      return r;
    }
    *lowest = next;
  }
  return CONN_SUCCESS;
}

int ConnLib::CreatePort(CONN_INFO* info, conn_event_proc_t handler, const char* transport, int type,
                        ConnLibConnection** result) {
  // Cleared before any check, so the caller finds null after every failure.
  if (result) *result = nullptr;
  if (int r = check_arguments(__LINE__, {{info != nullptr, "info"}, {result != nullptr, "connection"}})) return r;
  IOQueue* queue = nullptr;
  ConnectionPort* conn = nullptr;
  int r = new_top_port(this, info, handler, &queue, &conn);
  if (r != CONN_SUCCESS) return r;
  conn_trace_if(CONN_TF_DEBUG, "CreatePort: %s,%s,%d\n", conn_protocol_kind_name(info->protocol),
                transport ? transport : "(null)", type);
  ConnPort* lowest = nullptr;
  // The protocol id fixes the layers between the top port and the transport. From here on every
  // failure leaves through drop, and *result is set only once the stack is complete.
  switch (info->protocol) {
    case CONN_PROTO_DEFAULT:
    case CONN_PROTO_SIMPLE:
    case CONN_PROTO_ADDP:
    case CONN_PROTO_SETUP:
    case CONN_PROTO_EXT: {
      ConnProtocol* proto = nullptr;
      // The external description is passed on only for CONN_PROTO_EXT; the other protocols get
      // null even if info carries one.
      r = AttachProtocol(conn, info->protocol, &proto, info->protocol == CONN_PROTO_EXT ? info->external : nullptr);
      if (r != CONN_SUCCESS) {
        conn_trace_if(CONN_TF_TRACE, "AttachProtocol(conn,info->protocol,&proto,info->ext)= %d\n", r);
        return drop(conn, r);
      }
      conn->m_protocol = proto;
      r = CheckAndCreateSecurityAndProxy(conn, info->options, proto, type, &lowest);
      if (r != CONN_SUCCESS) return drop(conn, r);
      r = AttachTransport(lowest, transport, queue, nullptr);
      if (r != CONN_SUCCESS) {
        conn_trace_if(CONN_TF_TRACE, "AttachTransport(next,transport,*queue)= %d\n", r);
        return drop(conn, r);
      }
      // Done last, when the stack is complete. CONN_PROTO_ADDP is always configured, even with
      // null options, CONN_PROTO_EXT only when options are given, and the other three not at all.
      // The argument is the address of the options pointer, so the size passed is that of a
      // pointer.
      bool configure = info->protocol == CONN_PROTO_ADDP || (info->protocol == CONN_PROTO_EXT && info->options);
      if (configure) {
        r = conn->Control(PROTOCOL_CONFIGURE, &info->options, static_cast<int>(sizeof(info->options)));
        if (r != CONN_SUCCESS) {
          conn_trace_if(CONN_TF_TRACE,
                        "conn->Control(PROTOCOL_CONFIGURE,(void*)&info->proto_params,sizeof(info->proto_params))= %d\n",
                        r);
          return drop(conn, r);
        }
      }
      break;
    }
    // There is no framing layer, so TLS and the proxy hang directly below the top port. The
    // transport argument is not consulted here: the layer is "tcp" whatever the caller chose.
    case CONN_PROTO_TCP:
      r = CheckAndCreateSecurityAndProxy(conn, info->options, conn, type, &lowest);
      if (r != CONN_SUCCESS) return drop(conn, r);
      r = AttachTransport(lowest, "tcp", queue, nullptr);
      if (r != CONN_SUCCESS) {
        conn_trace_if(CONN_TF_TRACE, "AttachTransport(next,\"tcp\",*queue)= %d\n", r);
        return drop(conn, r);
      }
      break;
    case CONN_PROTO_UDP:
      // Datagrams carry neither TLS nor a proxy.
      r = AttachTransport(conn, "udp", queue, nullptr);
      if (r != CONN_SUCCESS) {
        conn_trace_if(CONN_TF_TRACE, "AttachTransport(conn,\"udp\",*queue)= %d\n", r);
        return drop(conn, r);
      }
      break;
    // Only CreateExternal passes CONN_EXTERNAL, so a listener or client asking for this protocol
    // gets CONN_ERR_INIT.
    case CONN_PROTO_FD:
      if (type != CONN_EXTERNAL) return drop(conn, CONN_ERR_INIT);
      r = AttachTransport(conn, transport, queue, nullptr);
      if (r != CONN_SUCCESS) {
        conn_trace_if(CONN_TF_TRACE, "AttachTransport(conn,transport,*queue)= %d\n", r);
        return drop(conn, r);
      }
      break;
    default:
      return drop(conn, CONN_ERR_INIT);
  }
  *result = conn;
  return CONN_SUCCESS;
}

// Works by handle, and the callers run it only after PORT_EVENT_NEW. A missing or non-numeric
// "ip-tos" does nothing, and a failing IoCtl is traced but does not fail the connection.
void ConnLib::ApplyTransportOptions(CONN_HANDLE handle, XKVList* options) {
  int tos = 0;
  if (!integer_option(transport_list(options), "ip-tos", &tos)) return;
  int r = IoCtl(handle, CONNLIB_SET_TOS, &tos, static_cast<int>(sizeof(tos)));
  if (r != CONN_SUCCESS) conn_trace_if(CONN_TF_TRACE, "IoCtl(handle,CONNLIB_SET_TOS,&tos,sizeof(tos))= %d\n", r);
}

// ---- listeners ---------------------------------------------------------------------

int ConnLib::CreateServer(CONN_INFO* info, conn_event_proc_t handler, const CONN_ADDRESS* local, int backlog,
                          CONN_HANDLE* handle) {
  if (int r = check_arguments(__LINE__,
                              {{handle != nullptr, "port"}, {local != nullptr, "local"}, {info != nullptr, "info"}}))
    return r;
  // Entry 0 takes the host and port, entry 1 the socket address resolved from it. local may point
  // at entry 1 until the end of the call, so the array must stay at function scope.
  CONN_ADDRESS temp[2];
  const char* address = conn_transport_option(info->options, "address", nullptr);
  if (local->kind == CONN_ADDR_PORT && address) {
    // A port alone with a configured address listens on that address only.
    int p = 0;
    int r = ConnAddressGetPort(local, &p);
    if (r != CONN_SUCCESS) {
      conn_trace_if(CONN_TF_TRACE, "ConnAddressGetPort(local,&p)= %d\n", r);
      return r;
    }
    r = ConnInitHostPortAddress(&temp[0], address, p);
    if (r == CONN_SUCCESS) r = ConnAddressGetSockAddrEx(&temp[0], &temp[1], RES_V4MAPPED);
    if (r != CONN_SUCCESS) {
      conn_trace_if(CONN_TF_TRACE, "ConnAddressGetSockAddrEx(temp, temp+1, RES_V4MAPPED)= %d\n", r);
      return r;
    }
    local = &temp[1];
  }
  const char* transport = transport_for(info->protocol, nullptr, local);
  ConnLibConnection* created = nullptr;
  int r = CreatePort(info, handler, transport, CONN_SERVER, &created);
  if (r != CONN_SUCCESS) return r;
  ConnectionPort* conn = as_port(created);
  char text[CONN_ADDRESS_TEXT_MAX];
  conn_address_text(local, text, sizeof(text));
  // The port list lock is taken before the connection lock, and they are released in reverse. Each
  // exit below releases both before drop, because drop may destroy the object that holds them.
  conn->LockPortList();
  conn->Lock();
  if (strcmp(transport, "tcp") == 0) {
    conn_trace_if(CONN_TF_DEBUG, "Create TCP socket on %s\n", text);
    uint8_t saddr[CONN_SOCKADDR_MAX];
    int addrsize = 0;
    r = _ConnAddressGetSockAddrEx(local, saddr, &addrsize, RES_V4MAPPED);
    if (r != CONN_SUCCESS) {
      conn_trace_if(CONN_TF_TRACE, "_ConnAddressGetSockAddrEx(local,saddr,addrsize,RES_V4MAPPED)= %d\n", r);
    } else {
      // The family is read from the resolved address and not assumed, so the socket matches
      // whatever RES_V4MAPPED produced.
      int family = family_of(saddr);
      r = conn->CreateSocket(family, saddr, addrsize);
      if (r != CONN_SUCCESS) conn_trace_if(CONN_TF_TRACE, "conn->CreateSocket(family,saddr,addrsize)= %d\n", r);
    }
    if (r != CONN_SUCCESS) {
      conn->Unlock();
      conn->UnLockPortList();
      return drop(conn, r);
    }
    // For TCP the event comes once the socket exists and before Listen; the other transports raise
    // it only after Listen has succeeded.
    conn->RaiseEvent(PORT_EVENT_NEW, nullptr, 0, nullptr);
    r = conn->Listen(local, backlog, static_cast<int>(info->flags));
  } else {
    r = conn->Listen(local, backlog, static_cast<int>(info->flags));
    if (r == CONN_SUCCESS) conn->RaiseEvent(PORT_EVENT_NEW, nullptr, 0, nullptr);
  }
  // Whatever status Listen returned, the caller gets CONN_ERR_LISTEN. The connection is closed
  // while both locks are still held.
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_DEBUG, "Cannot open listening port %s\n", text);
    conn->Close(0, 0);
    conn->Unlock();
    conn->UnLockPortList();
    return drop(conn, CONN_ERR_LISTEN);
  }
  conn_trace_if(CONN_TF_DEBUG, "Port %d opened %s\n", conn->GetTopHandle(), text);
  *handle = conn->GetTopHandle();
  ApplyTransportOptions(*handle, info->options);
  conn->Unlock();
  conn->UnLockPortList();
  return drop(conn, CONN_SUCCESS);
}

// ---- clients -----------------------------------------------------------------------

int ConnLib::ResolveAsync(CONN_HANDLE handle, const CONN_ADDRESS* remote, CONN_ADDRINFO_EX* out, int synchronous,
                          int* requestId, int mode) {
  if (int r = check_arguments(__LINE__, {{remote != nullptr, "addr"}, {out != nullptr, "out"}})) return r;
  // Cleared up front, and again after a failed numeric attempt, so that nothing half filled
  // reaches the next step.
  memset(out, 0, sizeof(*out));
  // Numeric addresses need no lookup: a reverse lookup would let whoever answers it
  // choose the name, and an address without one must still connect.
  if (remote->kind == CONN_ADDR_SOCKET || remote->kind == CONN_ADDR_HOST) {
    // A host address may hold either a name or a number written as text. The numeric attempt sorts
    // this out: a number finishes here, and a name fails and goes on to a real lookup.
    if (ConnGetAddressInfo(remote, 1, out, mode) == CONN_SUCCESS) return CONN_SUCCESS;
    memset(out, 0, sizeof(*out));
  }
  // Blocks in the name service when the caller asks for it, when the instance is not registered
  // with the resolver (client -1), or when asynchronous DNS is switched off.
  if (synchronous || resolverClient < 0 || !conn_get_options()->async_dns)
    return ConnGetAddressInfo(remote, 0, out, mode);
  // Only a host address carries a name that the resolver can be asked for.
  if (remote->kind != CONN_ADDR_HOST) return CONN_ERR_ARG;
  ResolveRequest* request = static_cast<ResolveRequest*>(tcalloc(1, sizeof(ResolveRequest)));
  request->handle = handle;
  request->port = remote->port;
  int64_t expiry = 0;
  void* result = nullptr;
  int answer;
  // The two resolver calls return different record types. The choice is remembered in
  // request->host, so that convert_result reads the record as the right one.
  bool host = conn_ipv6_enabled() != 0;
  if (host) {
    kdns_addr_entry* entry = nullptr;
    answer = conn_kdns_resolve_host(static_cast<uint32_t>(resolverClient), remote->data, &entry, &expiry, request, 0, mode);
    result = entry;
  } else {
    hostent* h = nullptr;
    answer = conn_kdns_resolve_name(static_cast<uint32_t>(resolverClient), remote->data, &h, &expiry, request);
    result = h;
  }
  request->host = host ? 1 : 0;
  // Zero means the answer was already there: it is converted at once, no callback is needed, and
  // the request is freed here.
  if (answer == 0) {
    int r = convert_result(request, result, out);
    free(request);
    return r;
  }
  // A positive answer is the id of a pending request. From now on the callback owns the request
  // and frees it, so it must not be freed or used here after the return.
  if (answer > 0) {
    request->id = answer;
    out->request_id = answer;
    if (requestId) *requestId = answer;
    return CONN_PENDING;
  }
  free(request);
  return CONN_ERR_RESOLVE;
}

int ConnLib::Connect2(ConnLibConnection* connection, const CONN_ADDRINFO_EX* info, int flags) {
  ConnectionPort* conn = as_port(connection);
  if (Traced(PORT_TRACE_ALWAYS)) {
    char text[128];
    conn_trace("resolved(%d,%s:%u,%s)\n", conn->GetTopHandle(), info->host, info->port,
               conn_sockaddr_text(info->addr, text, sizeof(text)));
  }
  // Events raised on the way (a synchronous TLS handshake) are delivered with the lock
  // released, so it must be held here.
  conn->Lock();
  int r = conn->Connect2(info, flags);
  // The time limit is armed only when the connect was started without error; on failure the caller
  // closes the connection instead.
  if (r == CONN_SUCCESS) r = conn->SetConnectTimeout(flags);
  conn->Unlock();
  return r;
}

int ConnLib::ConnectEx(CONN_INFO* info, conn_event_proc_t handler, const CONN_ADDRESS* remote,
                       const CONN_ADDRESS* local, CONN_HANDLE* handle) {
  if (int r = check_arguments(__LINE__, {{info != nullptr, "info"}, {handle != nullptr, "port"}})) return r;
  // Declared at function scope because local may point to it until the socket is bound.
  CONN_ADDRESS laddr;
  if (!local) {
    const char* address = conn_transport_option(info->options, "address", nullptr);
    int port = 0;
    bool hasPort = integer_option(transport_list(info->options), "port", &port);
    // A configured port outside 0 to 65535, such as 70000, makes the whole local setting ignored,
    // the address included. A failing initialisation also leaves local null, and TCP then binds to
    // any port.
    if ((address || hasPort) && port >= 0 && port <= 65535) {
      int r = address ? ConnInitHostPortAddress(&laddr, address, port) : ConnInitPortAddress(&laddr, port);
      if (r == CONN_SUCCESS) local = &laddr;
    }
  }
  CONN_ADDRESS raddr;
  if (!remote) {
    if (!info->options) {
      CONN_ERROR(kUnit, "Remote address is not specified\n");
      return CONN_ERR_ARG;
    }
    // "host" wins over "hostname" when both are given.
    const char* host = conn_option_text(info->options, "host", nullptr);
    if (!host) host = conn_option_text(info->options, "hostname", nullptr);
    int nport = -1;
    integer_option(info->options, "port", &nport);
    int r = ConnInitHostPortAddress(&raddr, host, nport);
    if (r != CONN_SUCCESS) {
      conn_trace_if(CONN_TF_TRACE, "ConnInitHostPortAddress(&raddr,host,nport)= %d\n", r);
      return r;
    }
    remote = &raddr;
  }
  const char* transport = transport_for(info->protocol, remote, local);
  ConnLibConnection* created = nullptr;
  int r = CreatePort(info, handler, transport, CONN_SERVER_CLIENT, &created);
  if (r != CONN_SUCCESS) return r;
  ConnectionPort* conn = as_port(created);
  int mode = ip_version_mode(info->options);
  // Keeps the resolution mode in bits 16 to 19 of the flags, clearing the old value first; a mode
  // of 2 would be stored as 0x20000. GET_RES_MODE_FROM_FLAGS reads it back when the local address
  // is converted below.
  conn->flags = (conn->flags & ~0xF0000u) | (static_cast<uint32_t>(mode) << 16);
  int flags = static_cast<int>(info->flags);

  // Other transports take the remote address as it is, with no resolution step here. Any Connect
  // failure is reported as CONN_ERR_CONNECT, and PORT_EVENT_NEW is raised only after Connect has
  // succeeded.
  if (strcmp(transport, "tcp") != 0) {
    conn->LockPortList();
    conn->Lock();
    r = conn->Connect(remote, local, flags);
    if (r != CONN_SUCCESS) {
      conn->Unlock();
      conn->UnLockPortList();
      return drop(conn, CONN_ERR_CONNECT);
    }
    conn->RaiseEvent(PORT_EVENT_NEW, nullptr, 0, nullptr);
    *handle = conn->GetTopHandle();
    ApplyTransportOptions(*handle, info->options);
    conn->SetConnectTimeout(flags);
    conn->Unlock();
    conn->UnLockPortList();
    return drop(conn, CONN_SUCCESS);
  }

  CONN_ADDRESS anyPort;
  // Port 0 lets the system pick a free local port at the bind below.
  if (!local) {
    ConnInitPortAddress(&anyPort, 0);
    local = &anyPort;
  }
  uint8_t saddr[CONN_SOCKADDR_MAX];
  int addrsize = 0;
  r = _ConnAddressGetSockAddrEx(local, saddr, &addrsize, GET_RES_MODE_FROM_FLAGS(conn->GetTopFlags()));
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE,
                  "_ConnAddressGetSockAddrEx(local,saddr,addrsize, GET_RES_MODE_FROM_FLAGS(conn->GetTopFlags()))= %d\n",
                  r);
    return drop(conn, r);
  }
  int family = family_of(saddr);
  r = conn->CreateSocket(family, saddr, addrsize);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "conn->CreateSocket(family,saddr,addrsize)= %d\n", r);
    return drop(conn, r);
  }
  r = conn->BindSocket(saddr, addrsize);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "conn->BindSocket(saddr,addrsize)= %d\n", r);
    return drop(conn, r);
  }
  // Raised before the name is resolved, since the resolver callback can reach the connection only
  // through its handle. Failures before this point need only drop; later ones must also close the
  // handle.
  conn->RaiseEvent(PORT_EVENT_NEW, nullptr, 0, nullptr);
  CONN_HANDLE h = conn->GetTopHandle();
  ApplyTransportOptions(h, info->options);
  // The TLS target is the name as configured, whatever the resolution answers.
  if (remote->kind == CONN_ADDR_HOST && (conn->flags & PORT_FLAG_SECURE) && !conn->hostName)
    conn->hostName = tstrdup(remote->data);

  CONN_ADDRINFO_EX resolved;
  int requestId = -1;
  // Bit 0 of the flags asks for an asynchronous connect: flags 0 passes 1 for synchronous and
  // blocks, flags 1 passes 0 and may return CONN_PENDING.
  r = ResolveAsync(h, remote, &resolved, (flags & 1) == 0, &requestId, mode);
  if (r == CONN_PENDING) {
    // The caller sees success although no address is known yet. The time limit is armed now, so it
    // also covers the wait for the resolver.
    conn->SetPendingConnect(flags, requestId);
    conn->SetConnectTimeout(flags);
    *handle = h;
    return drop(conn, CONN_SUCCESS);
  }
  if (r == CONN_SUCCESS) {
    // Replaces the name from the lookup with the configured one before the stack sees it; a name
    // too long for the field is cut.
    if (conn->hostName) snprintf(resolved.host, sizeof(resolved.host), "%s", conn->hostName);
    r = Connect2(conn, &resolved, flags);
    if (r == CONN_SUCCESS) {
      *handle = h;
      return drop(conn, CONN_SUCCESS);
    }
  }
  // Close takes a pointer to the handle, so a local copy is passed and the caller's variable is
  // not touched on this path.
  CONN_HANDLE closing = h;
  Close(&closing, 0, 0);
  return drop(conn, r);
}

// ---- wrapped handles and files -----------------------------------------------------

int ConnLib::CreateExternal(CONN_INFO* info, conn_event_proc_t handler, int osHandle, int kind, int parameter,
                            CONN_HANDLE* handle) {
  // info is not checked here because CreatePort does so and returns CONN_ERR_ARG before anything
  // below reads it.
  if (int r = check_arguments(__LINE__, {{handle != nullptr, "handle"}})) return r;
  ConnLibConnection* created = nullptr;
  // Kind 1 selects the "fd" transport and every other value "file". The name matters only for
  // protocols whose transport is not fixed by CreatePort.
  int r = CreatePort(info, handler, kind == 1 ? "fd" : "file", CONN_EXTERNAL, &created);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "CreatePort(info, proc, ConnGetTransport(fd,type),CONN_EXTERNAL,conn)= %d\n", r);
    return r;
  }
  ConnectionPort* conn = as_port(created);
  conn->LockPortList();
  conn->Lock();
  r = conn->Create(osHandle, parameter);
  if (r != CONN_SUCCESS) {
    conn->Unlock();
    conn->UnLockPortList();
    return drop(conn, CONN_ERR_CONNECT);
  }
  conn->RaiseEvent(PORT_EVENT_NEW, nullptr, 0, nullptr);
  *handle = conn->GetTopHandle();
  ApplyTransportOptions(*handle, info->options);
  conn->Unlock();
  conn->UnLockPortList();
  return drop(conn, CONN_SUCCESS);
}

int ConnLib::OpenFile(CONN_INFO* info, conn_event_proc_t handler, CONN_HANDLE* handle) {
  // The whole list is evaluated before the first check runs, so the entry for info->name has to
  // test info itself. A null info is then reported as "info", the first entry.
  if (int r = check_arguments(__LINE__, {{info != nullptr, "info"},
                                         {info && info->name, "info->name"},
                                         {handler != nullptr, "proc"},
                                         {handle != nullptr, "handle"}}))
    return r;
  IOQueue* queue = nullptr;
  ConnectionPort* conn = nullptr;
  // Skips CreatePort: a file has neither framing nor TLS, so info->protocol is not consulted and
  // the transport goes directly below the top port.
  int r = new_top_port(this, info, handler, &queue, &conn);
  if (r != CONN_SUCCESS) return r;
  r = AttachTransport(conn, "file", queue, nullptr);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "AttachTransport(conn,\"file\",*queue)= %d\n", r);
    return drop(conn, r);
  }
  conn->LockPortList();
  conn->Lock();
  CONN_ADDRESS path;
  // The file name travels as a pipe address, the address kind used here to carry a path, and
  // Listen is the operation that opens the file.
  r = ConnInitPipeAddress(&path, info->name, 0);
  if (r == CONN_SUCCESS) r = conn->Listen(&path, 0, static_cast<int>(info->flags));
  if (r != CONN_SUCCESS) {
    CONN_ERROR(kUnit, "Cannot create file %s\n", info->name);
    conn->Unlock();
    conn->UnLockPortList();
    return drop(conn, CONN_ERR_CONNECT);
  }
  conn->RaiseEvent(PORT_EVENT_NEW, nullptr, 0, nullptr);
  *handle = conn->GetTopHandle();
  conn->Unlock();
  conn->UnLockPortList();
  return drop(conn, CONN_SUCCESS);
}

// ---- the resolver callback ---------------------------------------------------------

extern "C" int conn_resolver_callback(uint32_t, void* context, int status, void* record, int64_t) {
  ResolveRequest* request = static_cast<ResolveRequest*>(context);
  if (!request) {
    conn_trace_if(CONN_TF_ERROR, "invalid dns notification, udata == 0\n");
    return 0;
  }
  CONN_ADDRINFO_EX info;
  memset(&info, 0, sizeof(info));
  info.request_id = request->id;
  // With a non-zero status the record is not looked at. A record that cannot be converted is
  // reported in the same way, so the connection sees one error for both cases.
  info.status = status != 0 ? CONN_ERR_RESOLVE : convert_result(request, record, &info);
  // Sent for failures too, so that a connection waiting for its address learns the outcome. info
  // lives on this stack frame and is valid only during the call.
  ConnIoCtl(request->handle, CONNLIB_RESOLVED, &info, static_cast<int>(sizeof(info)));
  // The end of the ownership that began when ResolveAsync returned CONN_PENDING; the context must
  // not be delivered a second time.
  free(request);
  return 0;
}

