// Socket-address helpers and the synchronous host resolver of the connection library.
// Socket addresses are the system's layouts: IPv4 (16 bytes) and IPv6 (28 bytes).
#pragma once
#include <stdint.h>

#include "ports/ConnAddress.h"

extern "C" {

// 16 for an IPv4 socket address, 28 for IPv6, else 0.
int conn_get_sockaddr_size(const void* sockaddr);
// An IPv4 text becomes ::ffff:a.b.c.d, an IPv6 text its own bytes; false for anything
// else (host names included).
int conn_ipv4_to_mapped(const char* text, uint8_t out[16]);
// The system text of a socket address ("a.b.c.d:port", "[v6]:port", without the port
// when it is 0); "invalid" when it can't be converted. Answers the buffer.
char* conn_sockaddr_to_text(const void* sockaddr, char* buffer, int size);
// Resolves host through the system (IPv6 answers, IPv4 ones mapped) into an IPv6
// socket address chosen by preference (0 mapped first, 1 native first) and/or the
// canonical name with the port. 0, 1007, 1014.
int conn_resolve_host(const char* host, int port, CONN_ADDRESS* host_port, CONN_ADDRESS* socket_address,
                      int preference);

}  // extern "C"
