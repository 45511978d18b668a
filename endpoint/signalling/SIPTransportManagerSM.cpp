#include "SIPTransportManagerSM.h"

#include "core/SmIPaddr.h"
#include "signalling/sm_log.h"
#include "sip/stack/transport/ksip_transport.h"

namespace {

int no_srv(const char*, int, CKSString*, int*) { return -1; }

// A literal stays as it is; a name becomes its first address.
int resolve_host(const char* host, int family, CKSString* address) {
  SmIPaddr a;
  if (!a.Resolve(family, host, false) || a.IsUnset()) return -1;
  *address = a.ToString(false);
  return 0;
}

SIPTransportManagerSM::Resolver g_resolver = {no_srv, no_srv, resolve_host};

}  // namespace

SIPTransportManagerSM::Resolver SIPTransportManagerSM::SetResolver(const Resolver& resolver) {
  Resolver old = g_resolver;
  g_resolver.resolve_srv = resolver.resolve_srv ? resolver.resolve_srv : no_srv;
  g_resolver.try_resolve_srv = resolver.try_resolve_srv ? resolver.try_resolve_srv : no_srv;
  g_resolver.resolve = resolver.resolve ? resolver.resolve : resolve_host;
  return old;
}

CKSIPTransport* SIPTransportManagerSM::GetTransport(int type, const char* host, int port) {
  sm_log("AllocateTransport(%s,%s,%d)\n", ksip_transport_type_name(type), host ? host : "NULL", port);
  if (!host) return nullptr;
  if (type == 3) m_tls_target_name = host;
  CKSString address;
  int target_port = port;
  bool resolved = false;
  if (port == 0 || port == 1) {
    if (g_resolver.resolve_srv(host, type, &address, &target_port) < 0) return nullptr;
    resolved = true;
  } else if (port == 5060) {
    resolved = g_resolver.try_resolve_srv(host, type, &address, &target_port) >= 0;
    if (!resolved) target_port = 5060;
  }
  if (!resolved && g_resolver.resolve(host, 0, &address) < 0) return nullptr;
  return KSIPTransportManager::GetTransport(type, address.GetString(), target_port);
}
