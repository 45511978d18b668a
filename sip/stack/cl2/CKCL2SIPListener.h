// A SIP listening transport over CL2. A UDP listener is itself the transport every
// datagram of its port arrives on and any datagram is sent from; a TCP or TLS listener
// hands each accepted socket to the transport manager, which has the endpoint's
// factory make a SIP connection for it. The listener also keeps the local host's IPv4
// and IPv6 texts and, for each, the Via sent-by and Contact texts to advertise. Owned
// by the endpoint's stack; polling thread only.
#pragma once
#include <stdint.h>

#include "CKCL2Listener.h"
#include "transport/CKSIPTransport.h"

class KSIPTransportManager;
class CKSIPWMessage;

#define KSIP_LISTENER_HOST_SIZE 2049
#define KSIP_LISTENER_ADDRESS_SIZE 51
#define KSIP_LISTENER_SENT_BY_SIZE 1025
#define KSIP_LISTENER_CONTACT_SIZE 256

// Flag bits: 1 set at construction; 2 prefers IPv6 for destinations given by name.
#define KSIP_LISTENER_FLAG_DEFAULT 0x1u
#define KSIP_LISTENER_FLAG_PREFER_IPV6 0x2u

// The listener side and the transport side each have a Close of their own; these two
// give them separate names, so that one cannot override the other.
class CKCL2SIPListenerPort : public CKCL2Listener {
 public:
  CKCL2SIPListenerPort(int port, int kind) : CKCL2Listener(port, kind) {}
  int Close() override { return CloseListener(); }
  virtual int CloseListener() { return CKCL2Listener::Close(); }
};

class CKCL2SIPListenerTransport : public CKSIPTransport {
 public:
  int Connect() override { return -1; }
  int Close() override { return CloseTransport(); }
  // A listener is not closed through its transport.
  virtual int CloseTransport() { return 0; }
  int Send(const char*, int) override { return 0; }
};

class CKCL2SIPListener : public CKCL2SIPListenerPort, public CKCL2SIPListenerTransport {
 public:
  CKCL2SIPListener(KSIPTransportManager* handler, int port, int kind);
  // The local address from the caller: an IPv4 or IPv6 literal, or the local
  // addresses when empty.
  CKCL2SIPListener(KSIPTransportManager* handler, const char* sipAddress, int port, int kind, uint32_t flags);
  ~CKCL2SIPListener() override;

  int Open() override;
  int CloseListener() override;
  using CKCL2SIPListenerPort::Close;
  CKCL2Connector* NewConnection(int socket) override;
  int OnException() override;
  int OnData(const char* data, int size, const char* host, int port) override;
  int SendTo(const char* data, int size, const char* host, int port) override;

  void MakeSentBy(const char* address, char* output) const;
  void MakeContact(const char* address, char* output) const;
  const char* GetLocalAddress(const char* destination) const;
  const char* GetLocalAddressFor(const CKSIPWMessage* message) const;
  const char* SelectLocalAddress(const char* destination) const;
  const char* GetContact(const char* destination) const;

  // The address texts (at most 50 characters), as the endpoint sets them from its
  // configuration before it opens the listener.
  void SetIPv4Address(const char* text);
  void SetIPv6Address(const char* text);
  const char* GetHostName() const { return m_hostName; }
  const char* GetIPv4Address() const { return m_ipv4; }
  const char* GetIPv6Address() const { return m_ipv6; }
  const char* GetIPv4SentBy() const { return m_ipv4SentBy; }
  const char* GetIPv6SentBy() const { return m_ipv6SentBy; }
  const char* GetIPv4Contact() const { return m_ipv4Contact; }
  const char* GetIPv6Contact() const { return m_ipv6Contact; }
  uint32_t GetFlags() const { return m_flags; }
  KSIPTransportManager* GetTransportHandler() const { return m_transportHandler; }

 protected:
  bool UsesIPv6(const char* destination) const;

  KSIPTransportManager* m_transportHandler;  // not owned
  char m_hostName[KSIP_LISTENER_HOST_SIZE];
  char m_ipv4[KSIP_LISTENER_ADDRESS_SIZE];
  char m_ipv6[KSIP_LISTENER_ADDRESS_SIZE];
  char m_ipv4SentBy[KSIP_LISTENER_SENT_BY_SIZE];
  char m_ipv6SentBy[KSIP_LISTENER_SENT_BY_SIZE];
  char m_ipv4Contact[KSIP_LISTENER_CONTACT_SIZE];
  char m_ipv6Contact[KSIP_LISTENER_CONTACT_SIZE];
  uint32_t m_flags = 0;
};
