// The resolver entries the connection library calls, and the whole interface of the
// SIP stack's asynchronous DNS resolver that implements them. The connection library
// only declares them so that it does not depend on the layer above it.
#pragma once
#include <netdb.h>
#include <stdint.h>

#include "ConnAddress.h"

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

// One address of a kdns_resolve_host answer: a socket address (family AF_INET6, or
// AF_INET when IPv6 is off), the alias it was reached by, and the next entry.
typedef struct kdns_addr_entry {
  CONN_ADDRESS address;
  char host[260];
  struct kdns_addr_entry* next;
} kdns_addr_entry;

typedef struct kdns_srv_record {
  struct kdns_srv_record* next;
  uint16_t priority;
  uint16_t weight;
  uint16_t port;
  char* target;  // "" for the root name
} kdns_srv_record;

typedef struct kdns_naptr_record {
  struct kdns_naptr_record* next;
  uint16_t order;
  uint16_t preference;
  char* flags;     // null when empty
  char* services;  // null when empty
  char* regexp;    // null when empty
  char* replacement;
} kdns_naptr_record;

typedef struct kdns_context kdns_context;

int kdns_register_client(kdns_callback callback, int flags);
int kdns_register_client_ex(kdns_callback callback, int flags);
int kdns_unregister_client(uint32_t handle);

int kdns_resolve_name(uint32_t handle, const char* name, struct hostent** out, int64_t* expiry, void* context);
int kdns_resolve_name_ex(uint32_t handle, const char* name, struct hostent** out, int64_t* expiry, void* context,
                         int flags);
// address: 4 bytes, network order.
int kdns_resolve_addr(uint32_t handle, const void* address, struct hostent** out, int64_t* expiry, void* context);
int kdns_resolve_addr_ex(uint32_t handle, const void* address, struct hostent** out, int64_t* expiry,
                         void* context, int flags);
int kdns_resolve_srv(uint32_t handle, const char* name, kdns_srv_record** out, int64_t* expiry, void* context);
int kdns_getsrv(uint32_t handle, const char* name, kdns_srv_record** out, int64_t* expiry, void* context,
                int flags);
int kdns_resolve_naptr(uint32_t handle, const char* name, kdns_naptr_record** out, int64_t* expiry,
                       void* context);
int kdns_resolve_naptr_ex(uint32_t handle, const char* name, kdns_naptr_record** out, int64_t* expiry,
                          void* context, int flags);
// AAAA with A. family: 1 prefer native IPv6, 0 prefer IPv4-mapped, else the list head.
int kdns_resolve_host(uint32_t handle, const char* name, kdns_addr_entry** out, int64_t* expiry, void* context,
                      int flags, int family);

int kdns_cancel_query(int key);
int kdns_shutdown(void);

// 0 silent; above 0 the resolver prints its errors; 3 and above also packet dumps.
void kdns_set_trace_level(int32_t level);
// A numeric IP address: query that one server on port 53; anything else restores the
// system's DNS configuration. Answers the status of library control 3019.
int kdns_set_server(const char* address);
// Text of a result code; context null means the calling instance's context.
const char* kdns_error_text(kdns_context* context, int code);

}  // extern "C"
