// Two tests on 16-byte IPv6 addresses, kept here so that the connection library does
// not depend on the endpoint (which may re-export them).
#pragma once
#include <stdint.h>

extern "C" {

// fe80::/10.
int ks_is_link_local6(const uint8_t address[16]);
// ::ffff:a.b.c.d.
int ks_is_ipv4_mapped(const uint8_t address[16]);

}  // extern "C"
