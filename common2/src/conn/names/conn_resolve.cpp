/*
 * Converts between address text and socket addresses, and resolves host names for the IPv6-enabled
 * paths of the name service. conn_resolve_host makes one platform lookup, remembers the first
 * mapped and the first native IPv6 address, and lets the preference choose between them. Its
 * socket address is IPv6 even for a host that has only IPv4. The functions keep no state between
 * calls.
 */
#include "conn_resolve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "api/ConnStatus.h"
#include "api/conn_trace.h"
#include "common2/src/base/ks_address.h"
#include "platform/net/plat_resolver.h"

namespace {

// Copies as much of text as fits, always terminated.
void copy_text(char* buffer, int size, const char* text) {
  if (!buffer || size <= 0) return;
  // The "%s" format keeps percent signs in text literal. With size 4, "invalid" is stored as
  // "inv".
  snprintf(buffer, static_cast<size_t>(size), "%s", text);
}

}  // namespace

extern "C" {

// Returns 0 for null and for families other than the two handled, so callers can use 0 as
// "unknown".
int conn_get_sockaddr_size(const void* sockaddr) {
  if (!sockaddr) return 0;
  sa_family_t family;
  memcpy(&family, sockaddr, sizeof(family));
  if (family == AF_INET) return static_cast<int>(sizeof(sockaddr_in));
  if (family == AF_INET6) return static_cast<int>(sizeof(sockaddr_in6));
  return 0;
}

int conn_ipv4_to_mapped(const char* text, uint8_t out[16]) {
  if (!text || !out) return 0;
  uint8_t v4[4];
  char mapped[64];
  if (plat::text_to_v4(text, v4)) {
    snprintf(mapped, sizeof(mapped), "::ffff:%s", text);
    text = mapped;
  }
  uint8_t v6[16];
  if (!plat::text_to_v6(text, v6)) return 0;
  memcpy(out, v6, 16);
  return 1;
}

char* conn_sockaddr_to_text(const void* sockaddr, char* buffer, int size) {
  if (!buffer || size <= 0) return buffer;
  char text[96];
  bool ok = false;
  if (sockaddr) {
    sa_family_t family;
    memcpy(&family, sockaddr, sizeof(family));
    char ip[64];
    if (family == AF_INET6) {
      sockaddr_in6 sin6;
      memcpy(&sin6, sockaddr, sizeof(sin6));
      uint8_t bytes[16];
      memcpy(bytes, &sin6.sin6_addr, 16);
      if (plat::v6_to_text(bytes, ip, sizeof(ip))) {
        char scope[16] = "";
        if (sin6.sin6_scope_id) snprintf(scope, sizeof(scope), "%%%u", static_cast<unsigned>(sin6.sin6_scope_id));
        unsigned port = ntohs(sin6.sin6_port);
        // Brackets keep the port apart from the colons of the address: scope 3 and port 5060 give
        // "[fe80::1%3]:5060", and port 0 gives "fe80::1%3".
        if (port)
          snprintf(text, sizeof(text), "[%s%s]:%u", ip, scope, port);
        else
          snprintf(text, sizeof(text), "%s%s", ip, scope);
        ok = true;
      }
    } else if (family == AF_INET) {
      sockaddr_in sin;
      memcpy(&sin, sockaddr, sizeof(sin));
      uint8_t bytes[4];
      memcpy(bytes, &sin.sin_addr, 4);
      if (plat::v4_to_text(bytes, ip, sizeof(ip))) {
        unsigned port = ntohs(sin.sin_port);
        if (port)
          snprintf(text, sizeof(text), "%s:%u", ip, port);
        else
          snprintf(text, sizeof(text), "%s", ip);
        ok = true;
      }
    }
  }
  if (ok && static_cast<int>(strlen(text)) < size)
    memcpy(buffer, text, strlen(text) + 1);
  else
    copy_text(buffer, size, "invalid");
  return buffer;
}

int conn_resolve_host(const char* host, int port, CONN_ADDRESS* host_port, CONN_ADDRESS* socket_address,
                      int preference) {
  plat::AddrAnswers answers;
  memset(&answers, 0, sizeof(answers));
  if (!host || plat::lookup_all_v6(host, host_port != nullptr, &answers) != 0 || answers.count <= 0)
    return CONN_ERR_RESOLVE;

  if (socket_address) {
    // These point into answers or into mapped_from_v4, which is declared outside the loop so that
    // it is still alive when chosen is copied.
    const uint8_t* mapped = nullptr;
    const uint8_t* native = nullptr;
    uint8_t mapped_from_v4[16];
    for (int i = 0; i < answers.count; ++i) {
      const plat::AddrAnswer& a = answers.answer[i];
      if (a.family == plat::kAddrFamilyV4) {
        // An IPv4 answer counts as its mapped form.
        if (!mapped) {
          memset(mapped_from_v4, 0, 10);
          mapped_from_v4[10] = mapped_from_v4[11] = 0xFF;
          memcpy(mapped_from_v4 + 12, a.bytes, 4);
          mapped = mapped_from_v4;
        }
        continue;
      }
      // A link-local address needs a scope to be reachable, and the result built below has scope
      // 0, so such answers are passed over.
      if (a.family != plat::kAddrFamilyV6 || ks_is_link_local6(a.bytes)) continue;
      if (ks_is_ipv4_mapped(a.bytes)) {
        if (!mapped) mapped = a.bytes;
      } else if (!native) {
        native = a.bytes;
      }
    }
    // With both kinds found, RES_IPV4_V6 takes the mapped address and RES_V4MAPPED the native one;
    // each falls back to the other. The preference is checked only when a socket address is
    // wanted.
    const uint8_t* chosen;
    if (preference == RES_IPV4_V6)
      chosen = mapped ? mapped : native;
    else if (preference == RES_V4MAPPED)
      chosen = native ? native : mapped;
    else
      return CONN_ERR_ARG;
    // Reached with null when the lookup gave answers but all were skipped, for example only
    // link-local ones.
    if (!chosen) return CONN_ERR_RESOLVE;
    sockaddr_in6 sin6;
    memset(&sin6, 0, sizeof(sin6));
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(port));
    memcpy(&sin6.sin6_addr, chosen, 16);
    int rc = ConnInitSocketAddress(socket_address, &sin6, sizeof(sin6));
    if (rc >= 1000) {
      conn_trace_if(CONN_TF_TRACE, "ConnInitSocketAddress = %d\n", rc);
      return rc;
    }
  }

  // Runs after the socket address is stored, so a failure here returns an error with
  // socket_address already filled.
  if (host_port) {
    const char* name = answers.canonical[0] ? answers.canonical : host;
    int rc = ConnInitHostPortAddress(host_port, name, port);
    if (rc >= 1000) {
      conn_trace_if(CONN_TF_TRACE, "ConnInitHostPortAddress = %d\n", rc);
      return rc;
    }
  }
  return CONN_SUCCESS;
}

}  // extern "C"
