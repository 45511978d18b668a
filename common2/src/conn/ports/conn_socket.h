// Small services on the system's socket calls: socket options, the local port of a
// socket or a connection, host comparison, the single-socket wait and status mapping,
// a connected socket pair, and the quoting printer of the key-value list text form.
// No state; callable from any thread.
#pragma once
#include <stdint.h>

#include "api/ConnLibEntry.h"
#include "common2/src/base/tbuf.h"

extern "C" {

int conn_set_nonblocking(int socket, int on);
int conn_set_nodelay(int socket, int on);
// A TCP listening socket binds with SO_REUSEADDR: a restarted listener takes its port
// again while connections it accepted before still hold it, and never a port another
// socket listens on. 0 or -1.
int conn_listen_reuse_address(int socket);
// tos 256 or more, or a negative socket: nothing set, 0.
int conn_set_tos(int socket, int tos);
int conn_get_tos(int socket);
int conn_close_socket(int socket);
int conn_dup_socket(int socket);
// A socket of the family and type; an IPv6 one takes IPv4 peers as well (a failure to
// make it so is traced, and the socket kept). -1, the system's error left as it is.
int conn_dual_stack_socket(int family, int type);
// Where a datagram goes: a ready socket address as it is, any other address resolved in
// the resolution mode, none (length 0) without one. 0, 1014 for a ready address of a
// bad length, or the resolution's failure (traced).
int conn_datagram_destination(const CONN_ADDRESS* destination, int resMode, uint8_t address[CONN_SOCKADDR_MAX],
                              int* length);

// Local port of a connection through control 20; 0 or -1.
int ConnControlGetSockPort(CONN_HANDLE handle, int* port);
// The peer's bare address text (at most 65 characters with its NUL) and port of a
// connection; either output may be null. 0 or -1.
int conn_get_peer_address_text(CONN_HANDLE handle, char* text, int* port);
// 16-byte IPv4 socket address of a host; 0 or -1.
int conn_host_to_sockaddr4(const char* host, int port, void* out);
// 0 for equal texts (no lookup) or equal IPv4 addresses; -1 when a lookup fails.
int conn_same_host(const char* a, const char* b);

// Flags: 1 read, 2 write, 0x20 take a time-out of 0 as is. Out flags: 1 readable,
// 2 writable, 0x20 exception. 0 ready, 5 nothing ready or interrupted, 1017.
int conn_select_wait(int socket, int flags, int timeout, int* outFlags);
int _ConnGetSockPort(int socket, int* port);
int conn_would_block_status(int socketError);

// pair[0] and pair[1] connected both ways; 0 or 1000.
int conn_create_socket_pair(int* pair);

int conn_print_quoted(tbuf_t* buffer, int quote, const char* text);

}  // extern "C"
