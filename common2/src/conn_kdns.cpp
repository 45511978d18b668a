/*
 * Forwards resolver calls through weak symbols, whose addresses are tested at the moment of each
 * call. Without the weak attribute, a program that lacks the resolver would fail to link; with it,
 * a missing function has a null address that must be checked before the call.
 */
#include "conn_kdns.h"

// Weak references: a program without the resolver links, and the entries stay null.
extern "C" {
int kdns_register_client_ex(kdns_callback callback, int flags) __attribute__((weak));
int kdns_unregister_client(uint32_t handle) __attribute__((weak));
int kdns_resolve_name(uint32_t handle, const char* name, struct hostent** out, int64_t* expiry, void* context)
    __attribute__((weak));
int kdns_resolve_addr(uint32_t handle, const void* address, struct hostent** out, int64_t* expiry, void* context)
    __attribute__((weak));
int kdns_resolve_host(uint32_t handle, const char* name, kdns_addr_entry** out, int64_t* expiry, void* context,
                      int flags, int family) __attribute__((weak));
int kdns_shutdown(void) __attribute__((weak));
}

extern "C" {

// Registration stands for the whole resolver here; the wrappers below do not rely on this answer
// and test their own symbol.
int conn_kdns_available(void) { return kdns_register_client_ex != nullptr ? 1 : 0; }

int conn_kdns_register_client_ex(kdns_callback callback, int flags) {
  return kdns_register_client_ex ? kdns_register_client_ex(callback, flags) : KDNS_INIT_ERROR;
}

int conn_kdns_unregister_client(uint32_t handle) {
  return kdns_unregister_client ? kdns_unregister_client(handle) : KDNS_INIT_ERROR;
}

// KDNS_INIT_ERROR is -3, so it cannot be mistaken for a request key, which is positive. In that
// case out and expiry are not written and the callback will not run.
int conn_kdns_resolve_name(uint32_t handle, const char* name, struct hostent** out, int64_t* expiry, void* context) {
  return kdns_resolve_name ? kdns_resolve_name(handle, name, out, expiry, context) : KDNS_INIT_ERROR;
}

int conn_kdns_resolve_addr(uint32_t handle, const void* address, struct hostent** out, int64_t* expiry,
                           void* context) {
  return kdns_resolve_addr ? kdns_resolve_addr(handle, address, out, expiry, context) : KDNS_INIT_ERROR;
}

int conn_kdns_resolve_host(uint32_t handle, const char* name, kdns_addr_entry** out, int64_t* expiry, void* context,
                           int flags, int family) {
  return kdns_resolve_host ? kdns_resolve_host(handle, name, out, expiry, context, flags, family) : KDNS_INIT_ERROR;
}

int conn_kdns_shutdown(void) { return kdns_shutdown ? kdns_shutdown() : KDNS_INIT_ERROR; }

}  // extern "C"
