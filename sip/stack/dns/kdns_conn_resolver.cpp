// This resolver behind the connection library's resolver interface.
#include "kdns.h"

namespace {

// Adapts the ConnResolver interface to the resolver's C functions: each override forwards its
// arguments unchanged to one kdns_ function and keeps no state, so results and handles mean what
// those functions define. kdns_install_conn_resolver hands the single instance to the connection
// library.
class KdnsConnResolver : public ConnResolver {
 public:
  int RegisterClient(kdns_callback callback, int flags) override { return kdns_register_client_ex(callback, flags); }
  int UnregisterClient(uint32_t handle) override { return kdns_unregister_client(handle); }
  int ResolveName(uint32_t handle, const char* name, struct hostent** out, int64_t* expiry, void* context) override {
    return kdns_resolve_name(handle, name, out, expiry, context);
  }
  int ResolveAddr(uint32_t handle, const void* address, struct hostent** out, int64_t* expiry,
                  void* context) override {
    return kdns_resolve_addr(handle, address, out, expiry, context);
  }
  int ResolveHost(uint32_t handle, const char* name, kdns_addr_entry** out, int64_t* expiry, void* context, int flags,
                  int family) override {
    return kdns_resolve_host(handle, name, out, expiry, context, flags, family);
  }
  int Shutdown() override { return kdns_shutdown(); }
  int SetServer(const char* address) override { return kdns_set_server(address); }
  void SetTraceLevel(int32_t level) override { kdns_set_trace_level(level); }
};

}  // namespace

extern "C" void kdns_install_conn_resolver(void) {
  // Static storage keeps the object alive after this function returns, as the library is given its
  // address; a repeated call passes the same object.
  static KdnsConnResolver resolver;
  conn_set_resolver(&resolver);
}
