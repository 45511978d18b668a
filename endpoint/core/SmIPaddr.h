// The endpoint's IP address value: one IPv4 or IPv6 socket address with its port, as it
// travels between signalling, media and the configuration; a plain value, copied freely.
//
// Family codes: where a family is asked, 2 (or 4) means IPv4, 23 (or 6, or the system's
// own IPv6 number) IPv6 and 0 any; the value itself holds the system's socket address.
#pragma once
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include "common2/src/base/CKSString.h"

// The family codes callers pass.
enum {
  KS_FAMILY_ANY = 0,
  KS_FAMILY_IPV4 = 2,
  KS_FAMILY_IPV6 = 23,
};

// The system's family for a family code: AF_INET, AF_INET6 or 0 (any, or unknown).
int ks_family_native(int family);

class SmIPaddr {
 public:
  SmIPaddr();

  // 4 for IPv4 and IPv4-mapped IPv6, 6 for other IPv6, 0 otherwise.
  int GetVersion() const;
  // The 4 IPv4 or 16 IPv6 address bytes; null for other families.
  const uint8_t* GetAddressBytes() const;
  int GetPort() const;
  void SetPort(int port);
  // Socket-address length: 28 for IPv6, 16 otherwise.
  int GetSize() const;
  // Copies an IPv4 or IPv6 socket address; false for other families.
  bool Assign(const void* socket_address);
  void SetIPv4(const uint8_t bytes[4], int port);
  void SetIPv6(const uint8_t bytes[16], int port, uint32_t scope_id);
  // Same family and address bytes; ports and scopes do not count.
  bool Equals(const SmIPaddr& other) const;
  // One of this host's interface addresses, or (when asked) of "localhost". The
  // interface addresses are read once and kept until the adapter scan runs again.
  bool IsLocal(bool or_localhost) const;
  // The adapters may have changed: the next IsLocal reads the interface addresses anew.
  static void ForgetLocalAddresses();
  // Fills the address from a host text: an address, a name, "[v6]", "$auto", "$ipv4",
  // "$ipv6", "$<adapter pattern>" or "$net:<network>/<bits>". The port stays.
  bool Resolve(int family, const char* host, bool verbose);
  // IPv4 "a.b.c.d[:port]"; IPv6 without zone, "[...]:port" with a port.
  CKSString ToString(bool brackets) const;
  void Clear();
  bool IsAny() const;
  // Cleared, or resolved from a ".invalid" name: no address at all.
  bool IsUnset() const { return m_unset != 0; }

  int Family() const { return m_address.sa.sa_family; }
  const sockaddr* SocketAddress() const { return &m_address.sa; }

 private:
  union {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
  } m_address;
  uint8_t m_unset;  // a cleared IPv6 value, or one resolved from a ".invalid" name
};

// The name lookup behind Resolve: the best address of a host for a system family (0
// any) into out, keeping its port. Answers a score above 0, or -1. Flags: 1 log the
// result, 2 log every candidate, through the common library's sink (id 0) after the
// log text. It is the address cache of the SIP side (SmDNS::GetAddrInfo); tests may
// install another lookup, null restores the cache.
typedef int (*ks_getaddrinfo_t)(const char* host, int family, int port, SmIPaddr* out, int flags,
                                CKSString* log_text);
void ks_set_getaddrinfo(ks_getaddrinfo_t lookup);
