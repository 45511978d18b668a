/*
 * Wraps the C library's name lookups and converts addresses between text and bytes. Each public
 * lookup checks its arguments, then calls the matching hook if the installed table has one, and
 * otherwise asks the system, so a table may replace just some of the lookups. Forward lookups
 * share system_lookup, which copies the getaddrinfo list into the caller's fixed-size answers
 * before freeing it.
 */
#include "plat_resolver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

// The header's constants stand in for the system's values: collect stores AF_INET and AF_INET6 as
// the family, and callers compare with the constants.
static_assert(plat::kAddrFamilyV4 == AF_INET, "IPv4 family");
static_assert(plat::kAddrFamilyV6 == AF_INET6, "IPv6 family");

namespace plat {
namespace {

// Only the pointer is kept, so the table must stay alive for as long as it is installed or a
// lookup may be using it.
std::atomic<const ResolverHooks*> g_hooks{nullptr};

void copy_name(char* out, size_t size, const char* name) {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!name) return;
  strncpy(out, name, size - 1);
  // strncpy writes no NUL when the name fills the space it was given.
  out[size - 1] = '\0';
}

// Collects the answers of getaddrinfo; answers of another family are left out.
void collect(const addrinfo* list, AddrAnswers* out) {
  out->count = 0;
  out->canonical[0] = '\0';
  // getaddrinfo puts the canonical name in the first entry only.
  if (list && list->ai_canonname) copy_name(out->canonical, sizeof(out->canonical), list->ai_canonname);
  for (const addrinfo* ai = list; ai && out->count < kMaxAnswers; ai = ai->ai_next) {
    AddrAnswer& a = out->answer[out->count];
    // The count rises only for an accepted answer, so a skipped entry's slot is cleared and used
    // again by the next one.
    memset(&a, 0, sizeof(a));
    if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sin6;
      memcpy(&sin6, ai->ai_addr, sizeof(sin6));
      a.family = AF_INET6;
      memcpy(a.bytes, &sin6.sin6_addr, 16);
    } else if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      memcpy(&sin, ai->ai_addr, sizeof(sin));
      a.family = AF_INET;
      memcpy(a.bytes, &sin.sin_addr, 4);
    } else {
      continue;
    }
    ++out->count;
  }
}

int system_lookup(const char* host, int family, int flags, AddrAnswers* out, int* os_error) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = family;
  hints.ai_flags = flags;
  // One answer per address, not one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM only says that errno holds the cause, so errno is passed on instead. The answers
    // are left untouched on failure.
    if (os_error) *os_error = rc == EAI_SYSTEM ? errno : rc;
    return rc;
  }
  collect(list, out);
  freeaddrinfo(list);
  return 0;
}

int system_lookup_all_v6(const char* host, bool canonical, AddrAnswers* out) {
  // With these flags IPv4 addresses come back in mapped form (::ffff:a.b.c.d) beside the real IPv6
  // ones, so one query covers both families in 16-byte answers.
  return system_lookup(host, AF_INET6, AI_V4MAPPED | AI_ALL | (canonical ? AI_CANONNAME : 0), out, nullptr);
}

int system_lookup_v4(const char* host, AddrAnswers* out, int* os_error) {
  return system_lookup(host, AF_INET, AI_CANONNAME, out, os_error);
}

int system_lookup_name(const void* sockaddr, size_t length, char* name, size_t size) {
  char buf[NI_MAXHOST];
  sockaddr_storage ss;
  // Limits the copy to the local buffer, which is also suitably aligned whatever the caller's
  // pointer is.
  if (length > sizeof(ss)) length = sizeof(ss);
  memset(&ss, 0, sizeof(ss));
  memcpy(&ss, sockaddr, length);
  int rc = getnameinfo(reinterpret_cast<const ::sockaddr*>(&ss), static_cast<socklen_t>(length), buf,
                       sizeof(buf), nullptr, 0, NI_NAMEREQD);
  // NI_NAMEREQD makes an address without a name fail here instead of yielding its numeric text.
  if (rc != 0) return rc;
  copy_name(name, size, buf);
  return 0;
}

int system_local_host_name(char* name, size_t size) {
  if (gethostname(name, size) != 0) return -1;
  // A cut host name may come without a NUL. The index is valid because local_host_name turns away
  // a size of 0.
  name[size - 1] = '\0';
  return 0;
}

}  // namespace

int lookup_all_v6(const char* host, bool canonical, AddrAnswers* out) {
  if (!host || !out) return EAI_NONAME;
  // Loaded once, so the check and the call use the same table even if another thread swaps it in
  // between.
  const ResolverHooks* h = g_hooks.load();
  if (h && h->lookup_all_v6) return h->lookup_all_v6(host, canonical, out);
  return system_lookup_all_v6(host, canonical, out);
}

int lookup_v4(const char* host, AddrAnswers* out, int* os_error) {
  if (!host || !out) return EAI_NONAME;
  const ResolverHooks* h = g_hooks.load();
  if (h && h->lookup_v4) return h->lookup_v4(host, out, os_error);
  return system_lookup_v4(host, out, os_error);
}

int lookup_name(const void* sockaddr, size_t length, char* name, size_t size) {
  if (!sockaddr || !name || size == 0) return EAI_NONAME;
  const ResolverHooks* h = g_hooks.load();
  if (h && h->lookup_name) return h->lookup_name(sockaddr, length, name, size);
  return system_lookup_name(sockaddr, length, name, size);
}

int local_host_name(char* name, size_t size) {
  if (!name || size == 0) return -1;
  const ResolverHooks* h = g_hooks.load();
  if (h && h->local_host_name) return h->local_host_name(name, size);
  return system_local_host_name(name, size);
}

// Null brings back the system lookups.
void resolver_set_hooks(const ResolverHooks* hooks) { g_hooks = hooks; }

bool text_to_v4(const char* text, uint8_t out[4]) {
  in_addr a;
  // Parsed into a local first, so out keeps its bytes when the text is not a valid address.
  if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
  memcpy(out, &a, 4);
  return true;
}

bool text_to_v6(const char* text, uint8_t out[16]) {
  in6_addr a;
  if (!text || inet_pton(AF_INET6, text, &a) != 1) return false;
  memcpy(out, &a, 16);
  return true;
}

bool v4_to_text(const uint8_t bytes[4], char* out, size_t size) {
  // Fails when size cannot hold the text and its NUL; 16 bytes are enough for any IPv4 address.
  return out && inet_ntop(AF_INET, bytes, out, static_cast<socklen_t>(size)) != nullptr;
}

bool v6_to_text(const uint8_t bytes[16], char* out, size_t size) {
  // The longest IPv6 form needs 46 bytes with its NUL.
  return out && inet_ntop(AF_INET6, bytes, out, static_cast<socklen_t>(size)) != nullptr;
}

bool ipv6_available() {
  // Shows that the system can open IPv6 sockets, not that it has an IPv6 address or route.
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace plat
