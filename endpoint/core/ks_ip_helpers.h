// Classification and names of addresses and families, as logs, SIP headers and the
// configuration use them.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "common2/src/base/ks_address.h"

class SmIPaddr;

// Address classes.
enum {
  KS_ADDRESS_LOOPBACK = -1,    // 127.0.0.0/8, ::1
  KS_ADDRESS_LINK_LOCAL = 0,   // 169.254.0.0/16, fe80::/10
  KS_ADDRESS_OTHER_FAMILY = 1,
  KS_ADDRESS_ROUTABLE = 3,     // any other IPv4 or IPv6 address
};

int ks_address_class(const SmIPaddr& address);
// Exactly ::1.
extern "C" int ks_is_loopback6(const uint8_t address[16]);
// The text after the last "." is "invalid" (compared as setting names are).
bool ks_is_invalid_name(const char* host);
// A dotted IPv4 literal (optionally with ":port") or an IPv6 literal.
bool ks_is_ip_literal(const char* text);
// 4: the IPv4 text; 6: the IPv6 text; otherwise both joined "%s,%s".
CKSString ks_join_by_ip_version(int preference, const char* ipv4, const char* ipv6);
// "IPv4", "IPv6" or "any".
const char* ks_ip_family_name(int family);
// "(tcp)" 1, "(udp)" 2, "(raw)" 3, otherwise "".
const char* ks_ip_proto_name(int protocol);
