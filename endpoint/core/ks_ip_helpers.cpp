/*
 * Sorts addresses into loopback, link-local and routable, and supplies the small text tests and
 * labels that go with them. ks_address_class works on the raw bytes and hands IPv6 to the two byte
 * tests; the other functions take text or a code, and none keeps any state.
 */
#include "ks_ip_helpers.h"

#include <string.h>

#include "common2/src/base/cmn_text.h"
#include "sip/stack/cl2/conn_local_address.h"
#include "SmIPaddr.h"

int ks_address_class(const SmIPaddr& address) {
  const uint8_t* b = address.GetAddressBytes();
  if (!b) return KS_ADDRESS_OTHER_FAMILY;
  if (address.GetVersion() == 4) {
    if (address.Family() == AF_INET6) b += 12;  // the IPv4 address of a mapped one
    if (b[0] == 127) return KS_ADDRESS_LOOPBACK;
    if (b[0] == 169 && b[1] == 254) return KS_ADDRESS_LINK_LOCAL;
    return KS_ADDRESS_ROUTABLE;
  }
  if (ks_is_loopback6(b)) return KS_ADDRESS_LOOPBACK;
  if (ks_is_link_local6(b)) return KS_ADDRESS_LINK_LOCAL;
  return KS_ADDRESS_ROUTABLE;
}

extern "C" int ks_is_loopback6(const uint8_t address[16]) {
  if (!address) return 0;
  for (int i = 0; i < 15; ++i)
    if (address[i]) return 0;
  return address[15] == 1;
}

bool ks_is_invalid_name(const char* host) {
  if (!host) return false;
  // A host without a dot, "invalid" itself included, does not match.
  const char* dot = strrchr(host, '.');
  return dot && cmn_stricmp(dot + 1, "invalid") == 0;
}

bool ks_is_ip_literal(const char* text) {
  return text && (conn_is_ipv4_literal(text) || conn_is_ipv6_literal(text));
}

CKSString ks_join_by_ip_version(int preference, const char* ipv4, const char* ipv6) {
  if (preference == 4) return CKSString(ipv4);
  if (preference == 6) return CKSString(ipv6);
  // A null side becomes empty but the comma stays: a null ipv4 with "::1" gives ",::1".
  return CKSString::Sprintf("%s,%s", ipv4 ? ipv4 : "", ipv6 ? ipv6 : "");
}

const char* ks_ip_family_name(int family) {
  switch (ks_family_native(family)) {
    case AF_INET:
      return "IPv4";
    case AF_INET6:
      return "IPv6";
    default:
      return "any";
  }
}

const char* ks_ip_proto_name(int protocol) {
  switch (protocol) {
    case 1:
      return "(tcp)";
    case 2:
      return "(udp)";
    case 3:
      return "(raw)";
    default:
      return "";
  }
}
