/*
 * Forwards each resolver call to the one installed ConnResolver. A call loads the atomic pointer
 * once and uses that copy, so a concurrent change cannot make a checked pointer null. The resolver
 * is not owned, so it must outlive the calls still running in it. Server and trace settings that
 * arrive too early wait in a record guarded by a mutex until conn_set_resolver hands them over.
 */
#include "conn_kdns.h"

#include <atomic>
#include <mutex>
#include <string>

namespace {

std::atomic<ConnResolver*> g_resolver{nullptr};

// Option values given before a resolver was installed.
struct Pending {
  // Guards the fields below. The has_ flags are separate from the values, so a trace level of 0
  // still counts as given.
  std::mutex mu;
  bool has_server = false;
  std::string server;
  bool has_trace = false;
  int32_t trace = 0;
};

Pending& pending() {
  // Built on first use, with initialization that the language makes thread-safe, so it also works
  // when called during static initialization elsewhere.
  static Pending p;
  return p;
}

}  // namespace

extern "C" {

void conn_set_resolver(ConnResolver* resolver) {
  g_resolver.store(resolver);
  // Removing the resolver leaves the pending settings alone.
  if (!resolver) return;
  Pending& p = pending();
  std::lock_guard<std::mutex> g(p.mu);
  if (p.has_trace) resolver->SetTraceLevel(p.trace);
  if (p.has_server) resolver->SetServer(p.server.c_str());
  // Settings are handed over once: after a kept level of 3 goes to the first resolver, a second
  // one installed later does not receive it.
  p.has_trace = p.has_server = false;
}

ConnResolver* conn_get_resolver(void) { return g_resolver.load(); }

int conn_kdns_available(void) { return g_resolver.load() ? 1 : 0; }

int conn_kdns_register_client_ex(kdns_callback callback, int flags) {
  ConnResolver* r = g_resolver.load();
  return r ? r->RegisterClient(callback, flags) : KDNS_INIT_ERROR;
}

int conn_kdns_unregister_client(uint32_t handle) {
  ConnResolver* r = g_resolver.load();
  return r ? r->UnregisterClient(handle) : KDNS_INIT_ERROR;
}

int conn_kdns_resolve_name(uint32_t handle, const char* name, struct hostent** out, int64_t* expiry, void* context) {
  ConnResolver* r = g_resolver.load();
  return r ? r->ResolveName(handle, name, out, expiry, context) : KDNS_INIT_ERROR;
}

int conn_kdns_resolve_addr(uint32_t handle, const void* address, struct hostent** out, int64_t* expiry,
                           void* context) {
  ConnResolver* r = g_resolver.load();
  return r ? r->ResolveAddr(handle, address, out, expiry, context) : KDNS_INIT_ERROR;
}

int conn_kdns_resolve_host(uint32_t handle, const char* name, kdns_addr_entry** out, int64_t* expiry, void* context,
                           int flags, int family) {
  ConnResolver* r = g_resolver.load();
  return r ? r->ResolveHost(handle, name, out, expiry, context, flags, family) : KDNS_INIT_ERROR;
}

int conn_kdns_shutdown(void) {
  ConnResolver* r = g_resolver.load();
  return r ? r->Shutdown() : KDNS_INIT_ERROR;
}

int conn_kdns_set_server(const char* address) {
  if (ConnResolver* r = g_resolver.load()) return r->SetServer(address);
  Pending& p = pending();
  std::lock_guard<std::mutex> g(p.mu);
  // A repeated call replaces the kept address, so the last one given wins.
  p.has_server = true;
  p.server = address ? address : "";
  return 0;
}

void conn_kdns_set_trace_level(int32_t level) {
  if (ConnResolver* r = g_resolver.load()) {
    r->SetTraceLevel(level);
    return;
  }
  Pending& p = pending();
  std::lock_guard<std::mutex> g(p.mu);
  p.has_trace = true;
  p.trace = level;
}

}  // extern "C"
