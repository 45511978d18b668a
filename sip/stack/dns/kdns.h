// The SIP stack's asynchronous DNS resolver.
#pragma once
#include <netdb.h>
#include <stdint.h>

// The result codes, the callback and the host answer's entry are the connection
// library's resolver interface, which this resolver implements.
#include "common2/src/conn/names/conn_kdns.h"

extern "C" {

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
// Installs this resolver as the connection library's (conn_set_resolver), so that its
// name service and DNS options reach it; programs call it once at start-up.
void kdns_install_conn_resolver(void);
// Text of a result code; context null means the calling instance's context.
const char* kdns_error_text(kdns_context* context, int code);

}  // extern "C"
