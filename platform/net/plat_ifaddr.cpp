/*
 * Lists the interface addresses as plain records and picks the one of a family that suits an
 * endpoint's own address text. The records come from getifaddrs or from an injected list held
 * under a mutex. local_address_text reads them through interface_addresses, so injected data
 * steers its choice too. A counter that can be read without the mutex tells when the injected list
 * was changed.
 */
#include "platform/net/plat_ifaddr.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

namespace plat {

namespace {

std::mutex g_lock;
bool g_injected = false;
int g_count = 0;
IfAddress g_list[kMaxIfAddresses];
std::atomic<uint64_t> g_generation{0};

int system_addresses(IfAddress* out, int max) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  int n = 0;
  for (ifaddrs* i = list; i && n < max; i = i->ifa_next) {
    // An interface may be listed without an address; other families, such as packet entries, are
    // skipped further down.
    if (!i->ifa_addr) continue;
    IfAddress a;
    memset(&a, 0, sizeof a);
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      a.family = kAddrFamilyV4;
      memcpy(a.bytes, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      a.family = kAddrFamilyV6;
      memcpy(a.bytes, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out[n++] = a;
  }
  freeifaddrs(list);
  return n;
}

}  // namespace

int interface_addresses(IfAddress* out, int max) {
  if (!out || max <= 0) return 0;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_injected) {
      if (g_count < 0) return -1;
      int n = g_count < max ? g_count : max;
      memcpy(out, g_list, sizeof(IfAddress) * static_cast<size_t>(n));
      return n;
    }
  }
  return system_addresses(out, max);
}

bool is_link_local(const IfAddress& a) {
  // The mask keeps the top two bits, so second bytes from 0x80 to 0xbf match, which is the /10
  // prefix.
  if (a.family == kAddrFamilyV6) return a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
  return a.family == kAddrFamilyV4 && a.bytes[0] == 169 && a.bytes[1] == 254;
}

int local_address_text(int family, char* out, size_t size) {
  if (out && size) out[0] = '\0';
  if (!out || size == 0 || (family != kAddrFamilyV4 && family != kAddrFamilyV6)) return 1;
  IfAddress list[kMaxIfAddresses];
  int n = interface_addresses(list, kMaxIfAddresses);
  if (n < 0) return -1;
  const IfAddress* chosen = nullptr;
  for (int i = 0; i < n; ++i) {
    const IfAddress& a = list[i];
    if (!a.up || a.loopback || a.family != family) continue;
    // A choice is replaced only when it is link-local and the new one is not: link-local A, then
    // global B, then global C gives B.
    if (!chosen || (is_link_local(*chosen) && !is_link_local(a))) chosen = &a;
  }
  if (!chosen) return 1;
  // The numeric conversion never adds a zone: the scope id is not part of the bytes.
  bool ok = family == kAddrFamilyV4 ? v4_to_text(chosen->bytes, out, size) : v6_to_text(chosen->bytes, out, size);
  // Mainly a buffer too small for the text; it is reported like a missing address, with out empty.
  if (!ok) {
    out[0] = '\0';
    return 1;
  }
  return 0;
}

void ifaddrs_set_list(const IfAddress* list, int count) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_injected = list != nullptr;
  if (count > kMaxIfAddresses) count = kMaxIfAddresses;
  g_count = list ? count : 0;
  if (list && count > 0) memcpy(g_list, list, sizeof(IfAddress) * static_cast<size_t>(count));
  // Raised after the list was replaced and still under the lock, so whoever sees the new number
  // also gets the new list.
  ++g_generation;
}

uint64_t ifaddrs_generation() { return g_generation.load(); }

}  // namespace plat
