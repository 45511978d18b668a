// This host's addresses as the endpoint advertises them: the best local address from a
// scan of the network adapters (scored by address class, adapter name pattern and route
// metric), the list of routable addresses and the MAC text that the scan leaves behind,
// local host names ("$host", "$fqdn", "$auto" ...) and the connection library's view.
//
// The routable list, the MAC text and the verbose flag are process-wide and unlocked:
// scans run on the thread that configures the endpoint or on the main loop, never both.
#pragma once
#include "common2/src/base/CKSString.h"
#include "SmIPaddr.h"

constexpr int KS_MAX_LOCAL_ADDRESSES = 64;

// The text of the best local address of a family (0, 2, 23; also 4 and 6), among the
// adapters whose name or description holds the pattern (null: all), or among the IPv4
// addresses of a network ("net:10.0.0.0/8"); empty when there is none. Every scan
// refills the routable list and may set the MAC text.
CKSString ks_local_address(int family, const char* pattern, bool verbose);
// The routable addresses of the last scan (ordinary IPv4 and IPv6 addresses of adapters
// that are up, as far as the IP-version preference admits them).
const SmIPaddr* ks_local_addresses(int* count);
// "%02x:%02x:%02x:%02x:%02x:%02x" of the adapter that supplied the best address, or of
// the first adapter seen with one; empty before any scan found one.
const char* ks_local_mac_text();
// The next scan logs every adapter and address.
void ks_set_local_address_verbose(bool on);

// The endpoint's ip_versions as a code: 4, 6, 46 (both, IPv4 first) or 64; 46 at start.
void ks_set_ip_version_preference(int preference);
int ks_ip_version_preference();

// kind out: 0 an IP literal, 1 a name, 2 an address wanted.
enum { KS_HOST_LITERAL = 0, KS_HOST_NAME = 1, KS_HOST_ADDRESS = 2 };

// Resolves a local host name (empty: "$auto"; "$host", "$fqdn", keywords and patterns
// of SmIPaddr::Resolve, or any name) in the family order of an IP-version code (4 or
// 40, 6 or 60, 46, 64). False when the code is unknown or nothing resolves.
bool ks_local_host_name(const char* name, int ip_versions, bool address_wanted, SmIPaddr* address,
                        CKSString* text, int* kind);
// Resolves the host (verbose) and gives the address text when one is wanted, else the host.
bool ks_resolve_text(const char* host, int family, bool address_wanted, bool brackets, SmIPaddr* address,
                     CKSString* text);
// This host's address text as the connection library reports it: IPv4, IPv6 in brackets,
// or (family 0) IPv4 when there is one, else IPv6.
CKSString ks_local_address_text(int family);
