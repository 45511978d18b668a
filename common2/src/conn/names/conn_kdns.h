// The connection library's way to an asynchronous resolver. The resolver (the SIP stack's
// kdns) lives in a layer above this library and is not part of every program, so the
// library declares what it calls here and the resolver's library installs an
// implementation (kdns_install_conn_resolver), as the log library takes its timers.
// Without one the name service keeps its getaddrinfo path: every entry below answers
// KDNS_INIT_ERROR, and the server and trace level given by options are kept and handed
// to the resolver when it is installed.
#pragma once
#include <netdb.h>
#include <stdint.h>

#include "ports/ConnAddress.h"

// Result codes of the resolver calls; a positive result of a resolve call is a request key.
#define KDNS_OK 0
#define KDNS_NOT_RESOLVED (-1)
#define KDNS_NO_MEMORY (-2)
#define KDNS_INIT_ERROR (-3)
#define KDNS_SEND_ERROR (-4)
#define KDNS_INVALID_PARAM (-5)
#define KDNS_INVALID_HANDLE (-6)
#define KDNS_UNKNOWN_ERROR (-7)
#define KDNS_INVALID_NAME (-8)

// Flags bit 0 of the resolve calls: skip the cache (the name call: ask the hosts file).
#define KDNS_FLAG_NO_CACHE 1

extern "C" {

// Client handle, caller's pointer, status (0, -1, -7), record (or null), expiry of the
// cache entry carrying the result (seconds since 1970; 0 when none). Return ignored.
typedef int (*kdns_callback)(uint32_t handle, void* context, int status, void* record, int64_t expiry);

// One address of a host answer: a socket address (family AF_INET6, or AF_INET when IPv6
// is off), the alias it was reached by, and the next entry.
typedef struct kdns_addr_entry {
  CONN_ADDRESS address;
  char host[260];
  struct kdns_addr_entry* next;
} kdns_addr_entry;

}  // extern "C"

// What the name service and the option readers ask of a resolver. Each call has the
// meaning of the kdns entry of the same name.
class ConnResolver {
 public:
  virtual ~ConnResolver() {}
  virtual int RegisterClient(kdns_callback callback, int flags) = 0;
  virtual int UnregisterClient(uint32_t handle) = 0;
  virtual int ResolveName(uint32_t handle, const char* name, struct hostent** out, int64_t* expiry,
                          void* context) = 0;
  // address: 4 bytes, network order.
  virtual int ResolveAddr(uint32_t handle, const void* address, struct hostent** out, int64_t* expiry,
                          void* context) = 0;
  virtual int ResolveHost(uint32_t handle, const char* name, kdns_addr_entry** out, int64_t* expiry,
                          void* context, int flags, int family) = 0;
  virtual int Shutdown() = 0;
  virtual int SetServer(const char* address) = 0;
  virtual void SetTraceLevel(int32_t level) = 0;
};

extern "C" {

// Installs the resolver (null: none); not owned. A server and trace level that options
// set while none was installed are handed to it now.
void conn_set_resolver(ConnResolver* resolver);
ConnResolver* conn_get_resolver(void);

// 1 when a resolver is installed.
int conn_kdns_available(void);
int conn_kdns_register_client_ex(kdns_callback callback, int flags);
int conn_kdns_unregister_client(uint32_t handle);
int conn_kdns_resolve_name(uint32_t handle, const char* name, struct hostent** out, int64_t* expiry, void* context);
int conn_kdns_resolve_addr(uint32_t handle, const void* address, struct hostent** out, int64_t* expiry,
                           void* context);
int conn_kdns_resolve_host(uint32_t handle, const char* name, kdns_addr_entry** out, int64_t* expiry, void* context,
                           int flags, int family);
int conn_kdns_shutdown(void);
// The resolver's server override and trace level; kept for a resolver installed later.
// The server call answers the resolver's status, or 0 when it is only kept.
int conn_kdns_set_server(const char* address);
void conn_kdns_set_trace_level(int32_t level);

}  // extern "C"
