// The blocking name service of the connection library: turns a CONN_ADDRESS into a
// system socket address and, on request, a fully qualified host name, through the
// system resolver. Every call blocks its thread for the lookup; nothing is locked.
// Lookups taking 100 ms or more are traced.
#pragma once
#include "ports/ConnAddress.h"

#define CONN_NS_SLOW_MS 100

extern "C" {

// flags bit 0: numeric only, never a query.
int ConnGetAddressInfo(const CONN_ADDRESS* addr, int flags, CONN_ADDRINFO_EX* info, int res_mode);
// fqdn (kind 4) is required, saddr (kind 1) optional.
int ConnAddressResolve(const CONN_ADDRESS* addr, int ignored, CONN_ADDRESS* fqdn, CONN_ADDRESS* saddr, int res_mode);
// The connect-time resolution of the transport ports.
int ConnNSGetSockAddr(void* ignored1, void* ignored2, const CONN_ADDRESS* addr, CONN_ADDRESS* out, int res_mode);
// Blocking IPv4 lookup: official name with the port, first address with the port.
int ConnNSGetHostByName(const char* name, int port, CONN_ADDRESS* fqdn, CONN_ADDRESS* saddr);
// Reverse lookups; fqdn receives the name with port 0.
int ConnNSGetHostByAddr(const void* sockaddr, int length, CONN_ADDRESS* fqdn);
int ConnNSGetNameInfo(const void* sockaddr, int length, CONN_ADDRESS* fqdn);
// Releases a query record of the library instance (allocated with malloc).
int ConnNSFreeQuery(void* query);
int ConnNSCleanup(void);

}  // extern "C"
