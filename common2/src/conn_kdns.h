// The connection library's way to the SIP stack's resolver (kdns.h). The resolver lives
// in a layer above this library and is not part of every program, so the library
// reaches it through these entries: each answers KDNS_INIT_ERROR when the program has
// no resolver linked in, and otherwise calls the kdns entry of the same name.
#pragma once
#include "kdns.h"

extern "C" {

// 1 when the program has a resolver.
int conn_kdns_available(void);
int conn_kdns_register_client_ex(kdns_callback callback, int flags);
int conn_kdns_unregister_client(uint32_t handle);
int conn_kdns_resolve_name(uint32_t handle, const char* name, struct hostent** out, int64_t* expiry, void* context);
int conn_kdns_resolve_addr(uint32_t handle, const void* address, struct hostent** out, int64_t* expiry,
                           void* context);
int conn_kdns_resolve_host(uint32_t handle, const char* name, kdns_addr_entry** out, int64_t* expiry, void* context,
                           int flags, int family);
int conn_kdns_shutdown(void);

}  // extern "C"
