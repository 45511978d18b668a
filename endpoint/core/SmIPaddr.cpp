/*
 * Stores a socket address in a union and lets its family field decide how bytes, port and text are
 * read. Resolve handles keywords, adapter patterns, brackets and invalid names itself, then gives
 * the remaining host text to the installed lookup, or to SmDNS::GetAddrInfo, with this object as
 * the output. IsLocal compares the address with a process-wide list of interface addresses,
 * guarded by a mutex and reread when the adapter generation changes. m_unset marks an IPv6 value
 * that stands for no address, and the setters reset it.
 */
#include "SmIPaddr.h"

#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "common2/src/base/cmn_log.h"
#include "common2/src/base/cmn_text.h"
#include "platform/net/plat_ifaddr.h"
#include "platform/net/plat_resolver.h"
#include "ks_ip_helpers.h"
#include "ks_local_address.h"
#include "signalling/SmDNS.h"

namespace {

// Null selects SmDNS::GetAddrInfo. Resolve loads the pointer once into a local, so the null test
// and the call see the same function even if another thread swaps it.
std::atomic<ks_getaddrinfo_t> g_lookup{nullptr};

bool mapped(const sockaddr_in6& in6) {
  return ks_is_ipv4_mapped(reinterpret_cast<const uint8_t*>(&in6.sin6_addr)) & 0xff;
}

void log_text(const CKSString& text, const char* suffix) {
  if (!text.IsEmpty()) cmn_log(0, "%s%s\n", text.GetString(), suffix);
}

// One address as the comparison of local addresses sees it: IPv4, or IPv6 that maps
// no IPv4 address.
struct Plain {
  int family;
  uint8_t bytes[16];
};

Plain plain_of(int family, const uint8_t* bytes) {
  Plain p{family, {}};
  if (family == AF_INET6 && ks_is_ipv4_mapped(bytes) & 0xff) {
    p.family = AF_INET;
    memcpy(p.bytes, bytes + 12, 4);
  } else {
    memcpy(p.bytes, bytes, family == AF_INET ? 4 : 16);
  }
  return p;
}

bool same(const Plain& a, const Plain& b) {
  return a.family == b.family && memcmp(a.bytes, b.bytes, a.family == AF_INET ? 4 : 16) == 0;
}

// This host's interface addresses as IsLocal compares them. The HTTP API asks for every
// request it reads, and a read of the list costs a netlink dump: it is kept until the
// adapter scan runs again (ks_local_address) or a test puts in another list.
struct LocalAddresses {
  std::mutex lock;
  bool valid = false;
  uint64_t generation = 0;  // plat::ifaddrs_generation of the read
  std::vector<Plain> list;
};

LocalAddresses& local_addresses() {
  static LocalAddresses* cache = new LocalAddresses();  // never destroyed: asked until exit
  return *cache;
}

// The lock is held during the read as well, so callers arriving together wait for one refresh
// instead of each starting their own.
bool is_interface_address(const Plain& self) {
  LocalAddresses& cache = local_addresses();
  std::lock_guard<std::mutex> hold(cache.lock);
  // Taken before the list is read: if the generation moves on during the read, the older number is
  // stored and the next call reads again.
  const uint64_t generation = plat::ifaddrs_generation();
  if (!cache.valid || cache.generation != generation) {
    plat::IfAddress read[plat::kMaxIfAddresses];
    // A negative count skips the loop and leaves the list empty, so this call finds no match.
    const int n = plat::interface_addresses(read, plat::kMaxIfAddresses);
    cache.list.clear();
    for (int i = 0; i < n; ++i) cache.list.push_back(plain_of(read[i].family, read[i].bytes));
    // A list that cannot be read is asked for again next time.
    cache.valid = n >= 0;
    cache.generation = generation;
  }
  for (const Plain& p : cache.list)
    if (same(self, p)) return true;
  return false;
}

struct Keyword {
  const char* text;
  int family;
};

// Family 0 lets "$auto" follow the family the caller asked for; the other two insist on their own.
const Keyword kKeywords[] = {{"$auto", 0}, {"$ipv4", AF_INET}, {"$ipv6", AF_INET6}};

}  // namespace

// An unknown code gives 0, which Resolve treats as any family. The case labels must differ, so
// AF_INET6 may not be 23 or 6 on the platform.
int ks_family_native(int family) {
  switch (family) {
    case 2:
    case 4:
      return AF_INET;
    case 23:
    case 6:
    case AF_INET6:
      return AF_INET6;
    default:
      return 0;
  }
}

// An all-zero union has no usable family: the version is 0, the address bytes are null and the
// text is "?".
SmIPaddr::SmIPaddr() : m_unset(0) { memset(&m_address, 0, sizeof m_address); }

int SmIPaddr::GetVersion() const {
  if (Family() == AF_INET) return 4;
  if (Family() == AF_INET6) return mapped(m_address.in6) ? 4 : 6;
  return 0;
}

const uint8_t* SmIPaddr::GetAddressBytes() const {
  if (Family() == AF_INET) return reinterpret_cast<const uint8_t*>(&m_address.in4.sin_addr);
  if (Family() == AF_INET6) return reinterpret_cast<const uint8_t*>(&m_address.in6.sin6_addr);
  return nullptr;
}

int SmIPaddr::GetPort() const {
  if (Family() == AF_INET) return ntohs(m_address.in4.sin_port);
  if (Family() == AF_INET6) return ntohs(m_address.in6.sin6_port);
  return 0;
}

// Does nothing while no family is set. The port is cut to 16 bits, so 65536 becomes 0.
void SmIPaddr::SetPort(int port) {
  if (Family() == AF_INET) m_address.in4.sin_port = htons(static_cast<uint16_t>(port));
  if (Family() == AF_INET6) m_address.in6.sin6_port = htons(static_cast<uint16_t>(port));
}

int SmIPaddr::GetSize() const {
  return Family() == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6)) : static_cast<int>(sizeof(sockaddr_in));
}

bool SmIPaddr::Assign(const void* socket_address) {
  if (!socket_address) return false;
  sockaddr head;
  // Only the family is read first, because it tells whether 16 or 28 bytes may be read from the
  // source. For another family the old value stays untouched.
  memcpy(&head, socket_address, sizeof head.sa_family);
  if (head.sa_family == AF_INET) {
    memset(&m_address, 0, sizeof m_address);
    memcpy(&m_address.in4, socket_address, sizeof(sockaddr_in));
  } else if (head.sa_family == AF_INET6) {
    memcpy(&m_address.in6, socket_address, sizeof(sockaddr_in6));
  } else {
    return false;
  }
  m_unset = 0;
  return true;
}

void SmIPaddr::SetIPv4(const uint8_t bytes[4], int port) {
  memset(&m_address, 0, sizeof m_address);
  m_address.in4.sin_family = AF_INET;
  memcpy(&m_address.in4.sin_addr, bytes, 4);
  m_address.in4.sin_port = htons(static_cast<uint16_t>(port));
  m_unset = 0;
}

void SmIPaddr::SetIPv6(const uint8_t bytes[16], int port, uint32_t scope_id) {
  memset(&m_address, 0, sizeof m_address);
  m_address.in6.sin6_family = AF_INET6;
  memcpy(&m_address.in6.sin6_addr, bytes, 16);
  m_address.in6.sin6_port = htons(static_cast<uint16_t>(port));
  m_address.in6.sin6_scope_id = scope_id;
  m_unset = 0;
}

bool SmIPaddr::Equals(const SmIPaddr& other) const {
  if (Family() != other.Family()) return false;
  const uint8_t* a = GetAddressBytes();
  const uint8_t* b = other.GetAddressBytes();
  if (!a || !b) return true;
  return memcmp(a, b, Family() == AF_INET ? 4 : 16) == 0;
}

bool SmIPaddr::IsLocal(bool or_localhost) const {
  const uint8_t* bytes = GetAddressBytes();
  if (!bytes) return false;
  const Plain self = plain_of(Family(), bytes);
  // The kept list is tried first; the "localhost" lookup runs again on each call that gets past
  // it.
  if (is_interface_address(self)) return true;
  if (or_localhost) {
    plat::AddrAnswers answers;
    if (plat::lookup_all_v6("localhost", false, &answers) == 0)
      for (int i = 0; i < answers.count; ++i)
        if (same(self, plain_of(answers.answer[i].family, answers.answer[i].bytes))) return true;
  }
  return false;
}

void SmIPaddr::ForgetLocalAddresses() {
  LocalAddresses& cache = local_addresses();
  std::lock_guard<std::mutex> hold(cache.lock);
  cache.valid = false;
}

bool SmIPaddr::Resolve(int family, const char* host, bool verbose) {
  const int wanted = ks_family_native(family);
  CKSString log;
  if (verbose) log.Format("getaddrinfo(%s,%s)", ks_ip_family_name(wanted), host ? host : "");
  m_unset = 0;
  if (!host || !*host) {
    log_text(log, "-failed");
    return false;
  }
  CKSString name(host);
  if (name[0] == '$') {
    const Keyword* keyword = nullptr;
    for (const Keyword& k : kKeywords)
      if (cmn_stricmp(name, k.text) == 0) keyword = &k;
    if (keyword) {
      // A keyword of the other family fails instead of switching: "$ipv4" with family code 23 is
      // skipped, while with 0 it uses IPv4.
      if (wanted && keyword->family && wanted != keyword->family) {
        log_text(log, "-skipped");
        return false;
      }
      const int use = wanted ? wanted : keyword->family;
      const CKSString local = ks_local_address(use, nullptr, verbose);
      if (local.IsEmpty()) {
        log_text(log, CKSString::Sprintf("-no-local-%s", ks_ip_family_name(use)));
        return false;
      }
      if (verbose) log += CKSString::Sprintf("-local(%s=%s)", ks_ip_family_name(use), local.GetString());
      // The local address replaces the keyword and takes the same path below as a host text given
      // directly.
      name = local;
    } else {
      // Any other "$" text is an adapter pattern, passed on without the "$". Its address goes
      // straight to the lookup.
      const CKSString local = ks_local_address(wanted, name.Mid(1), verbose);
      if (local.IsEmpty()) {
        log_text(log, "--no-ifaddr");
        return false;
      }
      ks_getaddrinfo_t lookup = g_lookup.load();
      return (lookup ? lookup : SmDNS::GetAddrInfo)(local, wanted, GetPort(), this, verbose ? 1 : 0,
                                                        verbose ? &log : nullptr) > 0;
    }
  }
  // "[::1]:5060" has its bracket at index 4, so Mid(1, 3) leaves "::1". Text after the bracket is
  // dropped; the port comes from the object. Without a closing bracket only the "[" goes.
  if (name[0] == '[') {
    const int end = name.Find(']');
    name = end > 0 ? name.Mid(1, end - 1) : name.Mid(1);
  }
  // Answers without a lookup, unless IPv4 was asked for. The mark is set after SetIPv6, which
  // would otherwise clear it.
  if (wanted != AF_INET && ks_is_invalid_name(name)) {
    const uint8_t zero[16] = {};
    SetIPv6(zero, GetPort(), 0);
    m_unset = 1;
    log_text(log, "-IPv6-unspec");
    return true;
  }
  ks_getaddrinfo_t lookup = g_lookup.load();
  return (lookup ? lookup : SmDNS::GetAddrInfo)(name, wanted, GetPort(), this, verbose ? 1 : 0,
                                                    verbose ? &log : nullptr) > 0;
}

CKSString SmIPaddr::ToString(bool brackets) const {
  char text[INET6_ADDRSTRLEN];
  if (GetVersion() == 4) {
    const uint8_t* b = GetAddressBytes();
    if (Family() == AF_INET6) b += 12;
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    const int port = GetPort();
    return port ? CKSString::Sprintf("%s:%d", text, port) : CKSString(text);
  }
  if (Family() == AF_INET6) {
    // The numeric form never carries the zone: the scope id is not part of it.
    if (!inet_ntop(AF_INET6, &m_address.in6.sin6_addr, text, sizeof text)) return CKSString("?");
    // A port comes before the other forms, so "ip.invalid" appears only with neither port nor
    // brackets.
    const int port = GetPort();
    if (port) return CKSString::Sprintf("[%s]:%d", text, port);
    if (brackets) return CKSString::Sprintf("[%s]", text);
    return m_unset ? CKSString("ip.invalid") : CKSString(text);
  }
  return CKSString("?");
}

// Family and port stay. IPv4 needs no mark, since IsAny tests its address for zero, whereas for
// IPv6 it looks only at m_unset.
void SmIPaddr::Clear() {
  if (Family() == AF_INET) {
    m_address.in4.sin_addr.s_addr = 0;
  } else if (Family() == AF_INET6) {
    memset(&m_address.in6.sin6_addr, 0, sizeof m_address.in6.sin6_addr);
    m_unset = 1;
  }
}

bool SmIPaddr::IsAny() const {
  if (Family() == AF_INET) return m_address.in4.sin_addr.s_addr == 0;
  if (Family() == AF_INET6) return m_unset != 0;
  return false;
}

void ks_set_getaddrinfo(ks_getaddrinfo_t lookup) { g_lookup.store(lookup); }
