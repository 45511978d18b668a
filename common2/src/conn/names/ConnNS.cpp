/*
 * Resolves host names, socket addresses and local ports through blocking calls to the platform
 * resolver. ConnGetAddressInfo relies on ConnAddressResolve unless the caller asks for numeric
 * only; that function chooses a path by address kind and ends in a forward or reverse lookup.
 * ConnNSGetSockAddr is the shorter route, giving a socket address and no host name. With IPv6
 * enabled, names go to conn_resolve_host and numeric IPv4 text becomes a mapped IPv6 address;
 * otherwise the IPv4 lookups here do the work. Results of 1000 or more count as failures and are
 * passed up.
 */
#include "ConnNS.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "api/ConnLibEntry.h"
#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "common2/src/base/conn_clock.h"
#include "conn_resolve.h"
#include "api/conn_trace.h"
#include "platform/net/plat_resolver.h"
#include "common2/src/base/timestr.h"

static const char kUnit[] = "ConnNS";

namespace {

// Holds its own copy of the time text, so the stamp taken before a lookup can be printed beside a
// later one in the same trace line.
struct Stamp {
  char text[32];
};

Stamp stamp_now() {
  Stamp s;
  const char* t = timestr_stamp();
  // strncpy writes no terminator when the source fills all 31 characters, hence the explicit one
  // below.
  strncpy(s.text, t ? t : "", sizeof(s.text) - 1);
  s.text[sizeof(s.text) - 1] = '\0';
  return s;
}

void count_error() { ConnControl(0, CONNLIB_COUNT_ERROR, nullptr, 0); }

// Host-by-name with its timing: slow answers are traced whatever the trace flags.
// The answers' first IPv4 address, or false (error traced, counted) with os_error set.
bool timed_lookup_v4(const char* name, plat::AddrAnswers* answers, Stamp* before, int* os_error) {
  int64_t start = conn_time_ms(nullptr);
  *before = stamp_now();
  *os_error = 0;
  int rc = plat::lookup_v4(name, answers, os_error);
  if (rc != 0 || answers->count <= 0) {
    // A resolver that left os_error at 0 has its return code reported instead. A lookup that
    // succeeds with no answers still leaves 0, so a failure can be traced with errno=0.
    if (*os_error == 0) *os_error = rc;
    return false;
  }
  // Failed lookups have already returned, so only answered ones are timed: 100 ms is traced, 99 ms
  // is not. The trace carries the stamp from the start of the lookup.
  int64_t elapsed = conn_time_ms(nullptr) - start;
  if (elapsed >= CONN_NS_SLOW_MS)
    conn_trace("._%s_DNS resolution took (%d ms). Name=%s\n", before->text, static_cast<int>(elapsed), name);
  return true;
}

// The result points into answers and is valid only as long as that object; null means that no IPv4
// entry was found.
const plat::AddrAnswer* first_v4(const plat::AddrAnswers& answers) {
  for (int i = 0; i < answers.count; ++i)
    if (answers.answer[i].family == plat::kAddrFamilyV4) return &answers.answer[i];
  return nullptr;
}

int init_v4(CONN_ADDRESS* out, const uint8_t bytes[4], int port) {
  int rc = conn_address_from_v4(out, bytes, port);
  if (rc >= 1000) conn_trace_if(CONN_TF_TRACE, "ConnInitSocketAddress(saddr, &sin,sizeof(sockaddr_in))= %d\n", rc);
  return rc;
}

int init_v6(CONN_ADDRESS* out, const uint8_t bytes[16], int port) {
  return conn_address_from_v6(out, bytes, port);
}

// The line argument is the caller's, so the error report names the entry point that asked. A null
// fqdn still performs the lookup and traces the name.
int reverse(const void* sockaddr, int length, CONN_ADDRESS* fqdn, int line) {
  char name[plat::kNameSize];
  // The length is tested before the cast, since a negative value would turn into a huge size_t.
  if (length <= 0 || plat::lookup_name(sockaddr, static_cast<size_t>(length), name, sizeof(name)) != 0) {
    conn_error_report(kUnit, line, "cannot resolve ip address to the FQDN\n");
    return CONN_ERR_RESOLVE;
  }
  conn_trace_if(CONN_TF_TRACE, "address resolved to: %s\n", name);
  if (!fqdn) return CONN_SUCCESS;
  int rc = ConnInitHostPortAddress(fqdn, name, 0);
  if (rc >= 1000) conn_trace_if(CONN_TF_TRACE, "ConnInitHostPortAddress(fqdn,ent->h_name,port)= %d\n", rc);
  return rc;
}

// Reverse lookup of a kind-1 record by the library's family.
int reverse_of(const CONN_ADDRESS* saddr, CONN_ADDRESS* fqdn) {
  sa_family_t family;
  memcpy(&family, saddr->data, sizeof(family));
  // With IPv6 disabled, an AF_INET6 address falls through to ConnNSGetHostByAddr, which rejects it
  // with CONN_ERR_RESOLVE.
  if (family == AF_INET6 && conn_ipv6_enabled()) return ConnNSGetNameInfo(saddr->data, saddr->length, fqdn);
  return ConnNSGetHostByAddr(saddr->data, saddr->length, fqdn);
}

}  // namespace

extern "C" {

// Both outputs are optional. fqdn is filled first, so if that fails saddr is left untouched.
int ConnNSGetHostByName(const char* name, int port, CONN_ADDRESS* fqdn, CONN_ADDRESS* saddr) {
  if (!name) {
    CONN_ARG_NULL(kUnit, "name");
    return CONN_ERR_ARG;
  }
  plat::AddrAnswers answers;
  Stamp before;
  int os_error = 0;
  const plat::AddrAnswer* first = nullptr;
  if (timed_lookup_v4(name, &answers, &before, &os_error)) first = first_v4(answers);
  // Covers a failed lookup and also a successful one whose answers hold no IPv4 address.
  if (!first) {
    count_error();
    Stamp now = stamp_now();
    conn_trace("._%s_%s_error: %s:%d cannot resolve name '%s', errno=%d\n", before.text, now.text, kUnit, __LINE__,
               name, os_error);
    return CONN_ERR_RESOLVE;
  }
  if (fqdn) {
    // Without a canonical name from the resolver, the name that was asked for serves as the host
    // name.
    int rc = ConnInitHostPortAddress(fqdn, answers.canonical[0] ? answers.canonical : name, port);
    if (rc >= 1000) {
      conn_trace_if(CONN_TF_TRACE, "ConnInitHostPortAddress(fqdn,ent->h_name,port)= %d\n", rc);
      return rc;
    }
  }
  if (saddr) return init_v4(saddr, first->bytes, port);
  return CONN_SUCCESS;
}

int ConnNSGetHostByAddr(const void* sockaddr, int length, CONN_ADDRESS* fqdn) {
  if (!sockaddr) {
    CONN_ARG_NULL(kUnit, "sockaddr");
    return CONN_ERR_ARG;
  }
  // Only the IPv4 address counts; the lookup is made on a fresh IPv4 socket address.
  sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sa_family_t family;
  memcpy(&family, sockaddr, sizeof(family));
  if (family != AF_INET || length < static_cast<int>(sizeof(sockaddr_in))) {
    conn_error_report(kUnit, __LINE__, "cannot resolve ip address to the FQDN\n");
    return CONN_ERR_RESOLVE;
  }
  memcpy(&sin, sockaddr, sizeof(sin));
  // The port is cleared so that the reverse lookup depends on the address alone.
  sin.sin_port = 0;
  return reverse(&sin, sizeof(sin), fqdn, __LINE__);
}

int ConnNSGetNameInfo(const void* sockaddr, int length, CONN_ADDRESS* fqdn) {
  if (!sockaddr) {
    CONN_ARG_NULL(kUnit, "sockaddr");
    return CONN_ERR_ARG;
  }
  // Unlike ConnNSGetHostByAddr, this hands over the socket address as given, with its port and
  // whatever its family.
  return reverse(sockaddr, length, fqdn, __LINE__);
}

int ConnAddressResolve(const CONN_ADDRESS* addr, int, CONN_ADDRESS* fqdn, CONN_ADDRESS* saddr, int res_mode) {
  if (!addr) {
    CONN_ARG_NULL(kUnit, "addr");
    return CONN_ERR_ARG;
  }
  if (!fqdn) {
    CONN_ARG_NULL(kUnit, "fqdn");
    return CONN_ERR_ARG;
  }
  CONN_ADDRESS temp;
  // The reverse lookups below need a socket address even when the caller wants none, so temp takes
  // its place.
  CONN_ADDRESS* sa = saddr ? saddr : &temp;
  switch (addr->kind) {
    case CONN_ADDR_HOST: {
      if (conn_ipv6_enabled()) {
        uint8_t v6[16];
        if (conn_ipv4_to_mapped(addr->data, v6)) {
          int rc = init_v6(sa, v6, addr->port);
          if (rc >= 1000) return rc;
          return ConnNSGetNameInfo(sa->data, sa->length, fqdn);
        }
        // Passes saddr rather than sa: when it is null, conn_resolve_host skips choosing an
        // address.
        return conn_resolve_host(addr->data, addr->port, fqdn, saddr, res_mode);
      }
      uint8_t v4[4];
      if (plat::text_to_v4(addr->data, v4)) {
        int rc = init_v4(sa, v4, addr->port);
        if (rc >= 1000) return rc;
        return ConnNSGetHostByAddr(sa->data, sa->length, fqdn);
      }
      return ConnNSGetHostByName(addr->data, addr->port, fqdn, saddr);
    }
    case CONN_ADDR_SOCKET:
      *sa = *addr;
      return reverse_of(sa, fqdn);
    // The socket address comes from the port and the name from this machine. The name lookup gets
    // a null socket address so that it cannot replace the one already in sa; fqdn therefore has
    // port 0.
    case CONN_ADDR_PORT: {
      int rc = ConnAddressGetSockAddrLocal(addr, sa);
      if (rc >= 1000) return rc;
      char name[plat::kNameSize];
      if (plat::local_host_name(name, sizeof(name)) != 0) return CONN_ERR_RESOLVE;
      if (conn_ipv6_enabled()) return conn_resolve_host(name, 0, fqdn, nullptr, res_mode);
      return ConnNSGetHostByName(name, 0, fqdn, nullptr);
    }
    default:
      return CONN_ERR_ARG;
  }
}

int ConnGetAddressInfo(const CONN_ADDRESS* addr, int flags, CONN_ADDRINFO_EX* info, int res_mode) {
  if (!addr) {
    CONN_ARG_NULL(kUnit, "addr");
    return CONN_ERR_ARG;
  }
  if (!info) {
    CONN_ARG_NULL(kUnit, "info");
    return CONN_ERR_ARG;
  }
  CONN_ADDRESS saddr;
  // Bit 0 clear takes the full path, which may block on a forward and a reverse lookup.
  if (!(flags & 1)) {
    CONN_ADDRESS fqdn;
    int rc = ConnAddressResolve(addr, 0, &fqdn, &saddr, res_mode);
    if (rc >= 1000) {
      conn_trace_if(CONN_TF_TRACE, "ConnAddressResolve(addr,0,&fqdn,&saddr, res_mode)= %d\n", rc);
      return rc;
    }
    // Copies the full size of the host field whatever the name's length, then forces a terminator
    // in the last byte in case the name was cut.
    memcpy(info->host, fqdn.data, sizeof(info->host));
    info->host[sizeof(info->host) - 1] = '\0';
  } else {
    switch (addr->kind) {
      case CONN_ADDR_SOCKET:
        saddr = *addr;
        break;
      case CONN_ADDR_HOST: {
        // Numeric hosts only: ConnAddressGetSockAddrLocal never queries.
        int rc = ConnAddressGetSockAddrLocal(addr, &saddr);
        if (rc >= 1000) return rc;
        memcpy(info->host, addr->data, sizeof(info->host));
        info->host[sizeof(info->host) - 1] = '\0';
        break;
      }
      // These kinds are known but have no numeric host to give, so they answer a resolve error,
      // not an argument error.
      case CONN_ADDR_PIPE:
      case CONN_ADDR_PORT:
        return CONN_ERR_RESOLVE;
      default:
        return CONN_ERR_ARG;
    }
  }
  // Clearing the whole field first leaves zeros after a short address, so no bytes of an earlier
  // result remain beyond addrlen.
  memset(info->addr, 0, sizeof(info->addr));
  memcpy(info->addr, saddr.data, static_cast<size_t>(saddr.length));
  info->addrlen = static_cast<uint32_t>(saddr.length);
  return CONN_SUCCESS;
}

// Fills out without any reverse lookup, so numeric hosts and ready socket addresses cost no query.
int ConnNSGetSockAddr(void*, void*, const CONN_ADDRESS* addr, CONN_ADDRESS* out, int res_mode) {
  if (!addr || !out) {
    CONN_ARG_NULL(kUnit, addr ? "out" : "addr");
    return CONN_ERR_ARG;
  }
  if (addr->kind == CONN_ADDR_SOCKET) {
    *out = *addr;
    return CONN_SUCCESS;
  }
  if (addr->kind != CONN_ADDR_HOST) return CONN_ERR_ARG;
  if (conn_ipv6_enabled()) {
    uint8_t v6[16];
    if (conn_ipv4_to_mapped(addr->data, v6)) return init_v6(out, v6, addr->port);
    // The null host_port says that no host name is wanted, only the address.
    return conn_resolve_host(addr->data, addr->port, nullptr, out, res_mode);
  }
  uint8_t v4[4];
  if (plat::text_to_v4(addr->data, v4)) return init_v4(out, v4, addr->port);
  plat::AddrAnswers answers;
  Stamp before;
  int os_error = 0;
  const plat::AddrAnswer* first = nullptr;
  if (timed_lookup_v4(addr->data, &answers, &before, &os_error)) first = first_v4(answers);
  // Same failure rule as in ConnNSGetHostByName: an answer without an IPv4 address is an error
  // too, and is counted.
  if (!first) {
    count_error();
    Stamp now = stamp_now();
    conn_trace("._%s_%s_error: %s:%d cannot resolve name '%s'\n", before.text, now.text, kUnit, __LINE__, addr->data);
    return CONN_ERR_RESOLVE;
  }
  return init_v4(out, first->bytes, addr->port);
}

int ConnNSFreeQuery(void* query) {
  // free would accept null, but here a null query is reported as an argument error.
  if (!query) {
    CONN_ARG_NULL(kUnit, "query");
    return CONN_ERR_ARG;
  }
  free(query);
  return CONN_SUCCESS;
}

int ConnNSCleanup(void) { return CONN_SUCCESS; }

}  // extern "C"
