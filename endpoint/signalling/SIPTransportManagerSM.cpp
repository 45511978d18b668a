#include "SIPTransportManagerSM.h"

#include "signalling/SmDNS.h"
#include "signalling/sm_log.h"
#include "sip/stack/transport/ksip_transport.h"

namespace {

// The address cache's steps: SRV for a destination without port (an answer still
// under way counts as none), the cached SRV answer for 5060, host resolution that
// leaves names alone until the account asks for them to be resolved.
int srv(const char* host, int type, CKSString* address, int* port) {
  return SmDNS::ResolveSRV(host, ksip_transport_type_name(type), address, port, nullptr, nullptr) == 1 ? 0 : -1;
}

int try_srv(const char* host, int type, CKSString* address, int* port) {
  return SmDNS::TryResolveSRV(host, ksip_transport_type_name(type), address, port) == 1 ? 0 : -1;
}

int resolve_host(const char* host, int port, CKSString* address) {
  return SmDNS::Resolve(address, host, &port, false, nullptr) ? 0 : -1;
}

SIPTransportManagerSM::Resolver g_resolver = {srv, try_srv, resolve_host};

}  // namespace

SIPTransportManagerSM::Resolver SIPTransportManagerSM::SetResolver(const Resolver& resolver) {
  Resolver old = g_resolver;
  g_resolver.resolve_srv = resolver.resolve_srv ? resolver.resolve_srv : srv;
  g_resolver.try_resolve_srv = resolver.try_resolve_srv ? resolver.try_resolve_srv : try_srv;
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
  if (!resolved && g_resolver.resolve(host, target_port, &address) < 0) return nullptr;
  return KSIPTransportManager::GetTransport(type, address.GetString(), target_port);
}
