// What the stack asks of the endpoint for its transports: a transport for a target or
// for an accepted socket, and the destruction of a transport the manager gives up. The
// endpoint implements it; the transport manager holds it without owning it. Stack
// thread only.
#pragma once
#include <stdint.h>

class CKSIPTransport;

// Bit of m_flags: accepted TCP and TLS connections are stored under their key.
#define KSIP_TRANSPORT_FACTORY_STORE_ACCEPTED 0x1u

class CKSIPTransportFactory {
 public:
  virtual ~CKSIPTransportFactory() {}
  // Both creators answer none when no transport can be made.
  virtual CKSIPTransport* CreateTransportForSocket(int type, int socket, void* arg) = 0;
  virtual CKSIPTransport* CreateTransport(int type, const char* host, int port) = 0;
  virtual void DestroyTransport(CKSIPTransport* transport) = 0;

  uint32_t m_flags = 0;
};
