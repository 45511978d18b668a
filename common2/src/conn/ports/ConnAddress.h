// CONN_ADDRESS, the one address record of the connection library: a ready socket
// address, a pipe path, a bare port or a host text with a port; its conversion to a
// system socket address (IPv6 when the library's IPv6 switch is on, else IPv4) and its
// texts. CONN_ADDRINFO_EX is the result of a name resolution. Plain records, copied by
// value; no function here keeps state.
#pragma once
#include <stdint.h>

enum {
  CONN_ADDR_EMPTY = 0,
  CONN_ADDR_SOCKET = 1,  // data holds a system socket address of `length` bytes
  CONN_ADDR_PIPE = 2,    // data holds a path
  CONN_ADDR_PORT = 3,    // port on any local address
  CONN_ADDR_HOST = 4,    // data holds a host name or numeric host, with port
};

// Resolution modes.
#define RES_IPV4_V6 0   // prefer an IPv4 answer, else a native IPv6 one
#define RES_V4MAPPED 1  // prefer a native IPv6 answer, else an IPv4 one
#define GET_RES_MODE_FROM_FLAGS(flags) (((flags) >> 16) & 0xF)

#define CONN_SOCKADDR_MAX 32
#define CONN_ADDRESS_TEXT_MAX 256

typedef struct _CONN_ADDRESS {
  int32_t kind;
  int32_t length;  // kind 1: socket address bytes in data (1 to 32); otherwise 0
  char data[CONN_ADDRESS_TEXT_MAX];
  int32_t port;    // kinds 3 and 4, host order
} CONN_ADDRESS;

typedef struct _CONN_ADDRINFO_EX {
  char host[256];
  uint32_t port;     // host order
  uint32_t addrlen;  // socket address bytes
  uint8_t addr[CONN_SOCKADDR_MAX];
  int32_t status;    // 0 resolved, 1007 not resolved
  int32_t request_id;
} CONN_ADDRINFO_EX;

extern "C" {

// Filling. Each zero-fills the record first, so a failure leaves it empty.
int ConnInitAddress(CONN_ADDRESS* addr, int kind, int length, const void* source, int port);
int ConnInitPortAddress(CONN_ADDRESS* addr, int port);
int ConnInitPipeAddress(CONN_ADDRESS* addr, const char* path, int ignored);
int ConnInitHostPortAddress(CONN_ADDRESS* addr, const char* host, int port);
int ConnInitSocketAddress(CONN_ADDRESS* addr, const void* sockaddr, int size);
// Socket-address records from raw IPv4 (4 bytes) or IPv6 (16 bytes) addresses and a port.
int conn_address_from_v4(CONN_ADDRESS* out, const uint8_t bytes[4], int port);
int conn_address_from_v6(CONN_ADDRESS* out, const uint8_t bytes[16], int port);
int ConnAddressCopy(const CONN_ADDRESS* source, CONN_ADDRESS* destination);
int ConnAddressDup(const CONN_ADDRESS* source, CONN_ADDRESS** result);
int ConnAddressFree(CONN_ADDRESS* record);
int conn_check_port(int port);
int conn_check_port_or_zero(int port);

// Conversion to a kind-1 record.
int ConnAddressGetSockAddrLocal(const CONN_ADDRESS* addr, CONN_ADDRESS* out);
int ConnAddressGetSockAddrEx(const CONN_ADDRESS* addr, CONN_ADDRESS* out, int res_mode);
int ConnAddressGetSockAddr(const CONN_ADDRESS* addr, CONN_ADDRESS* out);
// The same into a caller's 32-byte socket-address buffer and its length.
int _ConnAddressGetSockAddrEx(const CONN_ADDRESS* addr, void* sockaddr_out, int* length_out, int res_mode);
int _ConnAddressGetSockAddrLocal(const CONN_ADDRESS* addr, void* sockaddr_out, int* length_out);
int ConnGetSockAddrFamily(const CONN_ADDRESS* local, const CONN_ADDRESS* remote, int* family);

// Reading back.
int ConnAddressGetPort(const CONN_ADDRESS* addr, int* port);
int ConnAddressGetHost(const CONN_ADDRESS* addr, char* buffer, int size);

// Printing.
int ConnAddressToString(const CONN_ADDRESS* addr, char* buffer, int size);
// The buffer, or "(InvalidAddr)" when the record can't be printed.
const char* conn_address_text(const CONN_ADDRESS* addr, char* buffer, int size);
const char* conn_sockaddr_text(const void* sockaddr, char* buffer, int size);
int ConnPrintIPAddress(const CONN_ADDRESS* addr, char* buffer, int size, int* count);
// Copies format into buffer with "%a" replaced by the bare IP address.
int ConnAddressFormat(const CONN_ADDRESS* addr, const char* format, char* buffer, int size);

}  // extern "C"
