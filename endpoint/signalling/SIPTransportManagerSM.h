// The transport manager of one stack: resolves the destination itself (SRV for a
// destination without port, SRV then host for 5060, host resolution otherwise) before
// the core finds or makes the transport. Main-loop thread only.
#pragma once

#include "common2/src/base/CKSString.h"
#include "sip/stack/transport/KSIPTransportManager.h"

class SIPTransportManagerSM : public KSIPTransportManager {
 public:
  using KSIPTransportManager::KSIPTransportManager;
  CKSIPTransport* GetTransport(int type, const char* host, int port) override;
  // The host name of the most recent TLS allocation (the TLS target name).
  const CKSString& TLSTargetName() const { return m_tls_target_name; }

  // The resolution steps, the address cache's (SmDNS) unless a test installs others
  // (null entries restore the cache's): SRV of a host for a transport type into address
  // text and port (0 or a negative error), and host resolution for a port into an
  // address text.
  struct Resolver {
    int (*resolve_srv)(const char* host, int type, CKSString* address, int* port);
    int (*try_resolve_srv)(const char* host, int type, CKSString* address, int* port);
    int (*resolve)(const char* host, int port, CKSString* address);
  };
  static Resolver SetResolver(const Resolver& resolver);

 private:
  CKSString m_tls_target_name;
};
