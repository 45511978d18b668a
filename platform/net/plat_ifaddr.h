// The machine's own interface addresses (getifaddrs) and the preferred local address
// of a family, for the texts a SIP endpoint advertises. Never resolves the host name:
// on Debian that name maps to 127.0.1.1. Tests inject an interface list. Thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/net/plat_resolver.h"

namespace plat {

struct IfAddress {
  bool up;
  bool loopback;
  int family;         // kAddrFamilyV4 or kAddrFamilyV6
  uint8_t bytes[16];  // 4 or 16 bytes used, network order
};

constexpr int kMaxIfAddresses = 64;  // addresses read of one list; the rest are dropped

// The addresses of the interfaces, at most max; -1 when the list cannot be read.
int interface_addresses(IfAddress* out, int max);
// True for fe80::/10 and 169.254.0.0/16.
bool is_link_local(const IfAddress& address);
// The preferred address of the family among interfaces that are up and not loopback:
// the first one that is not link-local, else the first link-local one; as text without
// zone. 0 with the text in out, 1 when there is none (out empty), -1 when the list
// cannot be read.
int local_address_text(int family, char* out, size_t size);

// Test hook: the given list (copied) replaces the system's; a negative count makes
// reading fail; a null list restores the system.
void ifaddrs_set_list(const IfAddress* list, int count);
// Raised by every ifaddrs_set_list: a cache of the list knows it is out of date.
uint64_t ifaddrs_generation();

}  // namespace plat
