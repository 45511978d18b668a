// The local host's address texts and the classification and normalisation of address
// texts: IPv4 and IPv6 literals, link-local and loopback tests, brackets for IPv6
// without zone or port, IPv4-mapped IPv6 reduced to IPv4, and one address of a host
// name. Address texts hold at most 50 characters. Traces at stack level 3. Any thread.
#pragma once

#include "common2/src/base/CKSString.h"

#define CONN_ADDRESS_TEXT_SIZE 50

extern "C" {

// The preferred local address of family 4 or 6 into buffer (at least 50 bytes); the
// buffer is left unchanged when none is found.
void conn_get_local_address(char* buffer, int family);
// After one optional "[": begins with "fe80::" or "FE80::".
int conn_is_link_local(const char* text);
// Exactly "127.0.0.1", "::1" or "[::1]".
int conn_is_loopback(const char* text);
// Four fields of 1 to 3 digits, optionally ":" and 1 to 5 digits.
int conn_is_ipv4_literal(const char* text);
int conn_is_ipv6_literal(const char* text);
// One address of the host into buffer (empty when none or it does not fit); flag bit
// 0 prefers IPv6, bit 1 IPv4, 0 counts as 2. IPv6 texts come bracketed.
void conn_resolve_fqdn(const char* host, int flags, char* buffer, int length);

}  // extern "C"

// The local IPv4 address text, empty when none.
void conn_get_local_ipv4_address(CKSString& text);
// The local IPv6 address text in brackets, empty when IPv6 is off or none is found.
void conn_get_local_ipv6_address(CKSString& text);
// IPv6 texts bracketed without zone and port; IPv4-mapped ones become the IPv4 text;
// IPv4 literals and texts that are no address are left alone.
void conn_bracket_ipv6_address(CKSString& text);
