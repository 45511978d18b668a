/*
 * Fills, converts and prints CONN_ADDRESS records, whose kind decides which fields carry meaning.
 * The init functions all end in ConnInitAddress, which checks the input and sets the kind last.
 * Conversion yields a socket address: a ready one is copied, a port or numeric host takes the
 * family chosen by the IPv6 switch, and only ConnAddressGetSockAddrEx goes on to name resolution.
 * The text functions refuse a buffer that is too small instead of passing off a cut text as
 * success.
 */
#include "ConnAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "names/ConnNS.h"
#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "names/conn_resolve.h"
#include "api/conn_trace.h"
#include "platform/net/plat_resolver.h"

static const char kUnit[] = "ConnAddress";

namespace {

// Gives -1 when the record is too short to hold a family. The copy avoids reading the char array
// through a pointer of another type.
int family_of(const CONN_ADDRESS* addr) {
  if (addr->length < static_cast<int32_t>(sizeof(sa_family_t))) return -1;
  sa_family_t family;
  memcpy(&family, addr->data, sizeof(family));
  return family;
}

// Tests kind and family only; code that goes on to read the port or address must check the length
// itself.
bool is_v4(const CONN_ADDRESS* addr) {
  return addr->kind == CONN_ADDR_SOCKET && family_of(addr) == AF_INET;
}
bool is_v6(const CONN_ADDRESS* addr) {
  return addr->kind == CONN_ADDR_SOCKET && family_of(addr) == AF_INET6;
}

// Copies the full structure whatever the record's length says. The read stays inside the 256-byte
// data array, and bytes past the length are zero in a record filled by ConnInitAddress.
sockaddr_in v4_of(const CONN_ADDRESS* addr) {
  sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  memcpy(&sin, addr->data, sizeof(sin));
  return sin;
}

sockaddr_in6 v6_of(const CONN_ADDRESS* addr) {
  sockaddr_in6 sin6;
  memset(&sin6, 0, sizeof(sin6));
  memcpy(&sin6, addr->data, sizeof(sin6));
  return sin6;
}


// The "any" address of the library's family.
int init_any(CONN_ADDRESS* out, int port) {
  // Sixteen zero bytes serve both families; the IPv4 branch reads just the first four.
  static const uint8_t zero[16] = {0};
  return conn_ipv6_enabled() ? conn_address_from_v6(out, zero, port) : conn_address_from_v4(out, zero, port);
}

// A numeric host text of the library's family; false when the text is not numeric.
bool numeric_host(const char* text, int port, CONN_ADDRESS* out, int* rc) {
  if (conn_ipv6_enabled()) {
    uint8_t v6[16];
    // On false neither out nor rc has been written, so the caller can go on to a name lookup. On
    // true the text was numeric, and rc tells whether the record could be built.
    if (!conn_ipv4_to_mapped(text, v6)) return false;
    *rc = conn_address_from_v6(out, v6, port);
    return true;
  }
  uint8_t v4[4];
  if (!plat::text_to_v4(text, v4)) return false;
  *rc = conn_address_from_v4(out, v4, port);
  return true;
}

// The bare address of a socket-address text: "[addr]:port" loses brackets and port.
void strip_port(char* text) {
  char* close = strchr(text, ']');
  if (!close) return;
  *close = '\0';
  // With "[::1]:80" the cut at the bracket leaves "[::1", and the move shifts "::1" and its
  // terminator down by one. The ranges overlap, hence memmove.
  if (text[0] == '[') memmove(text, text + 1, strlen(text + 1) + 1);
}

int print_v4_ip(const CONN_ADDRESS* addr, char* buffer, size_t size) {
  sockaddr_in sin = v4_of(addr);
  uint8_t bytes[4];
  // The address is kept in network order, so its bytes in memory are already in dotted order.
  memcpy(bytes, &sin.sin_addr, 4);
  return plat::v4_to_text(bytes, buffer, size) ? 0 : -1;
}

}  // namespace

extern "C" {

int conn_address_from_v4(CONN_ADDRESS* out, const uint8_t bytes[4], int port) {
  sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  // The port isn't range-checked here: the cast keeps the low 16 bits, so 65537 would become port
  // 1.
  sin.sin_port = htons(static_cast<uint16_t>(port));
  memcpy(&sin.sin_addr, bytes, 4);
  return ConnInitSocketAddress(out, &sin, sizeof(sin));
}

int conn_address_from_v6(CONN_ADDRESS* out, const uint8_t bytes[16], int port) {
  sockaddr_in6 sin6;
  memset(&sin6, 0, sizeof(sin6));
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(static_cast<uint16_t>(port));
  memcpy(&sin6.sin6_addr, bytes, 16);
  return ConnInitSocketAddress(out, &sin6, sizeof(sin6));
}

// Port 0 separates the two checks: this one refuses it, while the next accepts it, as a bind to
// port 0 lets the system choose a port.
int conn_check_port(int port) { return port >= 1 && port <= 65535 ? CONN_SUCCESS : CONN_ERR_ARG; }
int conn_check_port_or_zero(int port) { return port >= 0 && port <= 65535 ? CONN_SUCCESS : CONN_ERR_ARG; }

int ConnInitAddress(CONN_ADDRESS* addr, int kind, int length, const void* source, int port) {
  if (!addr) {
    CONN_ARG_NULL(kUnit, "addr");
    return CONN_ERR_ARG;
  }
  // The record is cleared before the source is read, so source must not point into the same
  // record.
  memset(addr, 0, sizeof(*addr));
  switch (kind) {
    case CONN_ADDR_SOCKET:
      if (!source) {
        CONN_ARG_NULL(kUnit, "source");
        return CONN_ERR_ARG;
      }
      // The length must be 1 to 32, the range a socket record promises to its readers.
      if (length <= 0 || length > CONN_SOCKADDR_MAX) {
        CONN_ARG_VALUE(kUnit, "length");
        return CONN_ERR_ARG;
      }
      memcpy(addr->data, source, static_cast<size_t>(length));
      addr->length = length;
      break;
    case CONN_ADDR_PIPE:
    case CONN_ADDR_HOST: {
      if (!source) {
        CONN_ARG_NULL(kUnit, "source");
        return CONN_ERR_ARG;
      }
      // Text of up to 255 characters fits. At 256 no terminator was found within the limit, so the
      // text is refused, not cut; the copy below then includes the terminator.
      size_t n = strnlen(static_cast<const char*>(source), CONN_ADDRESS_TEXT_MAX);
      if (n >= CONN_ADDRESS_TEXT_MAX) {
        CONN_ARG_VALUE(kUnit, "source");
        return CONN_ERR_ARG;
      }
      if (kind == CONN_ADDR_HOST && conn_check_port_or_zero(port) != CONN_SUCCESS) {
        CONN_ARG_VALUE(kUnit, "port");
        return CONN_ERR_ARG;
      }
      memcpy(addr->data, source, n + 1);
      // A pipe record ignores the port argument and keeps port 0.
      if (kind == CONN_ADDR_HOST) addr->port = port;
      break;
    }
    case CONN_ADDR_PORT:
      if (conn_check_port_or_zero(port) != CONN_SUCCESS) {
        CONN_ARG_VALUE(kUnit, "port");
        return CONN_ERR_ARG;
      }
      addr->port = port;
      break;
    default:
      CONN_ARG_VALUE(kUnit, "kind");
      return CONN_ERR_ARG;
  }
  // Set only after every check has passed, so a record that failed on the way still reads as
  // CONN_ADDR_EMPTY.
  addr->kind = kind;
  return CONN_SUCCESS;
}

int ConnInitPortAddress(CONN_ADDRESS* addr, int port) { return ConnInitAddress(addr, CONN_ADDR_PORT, 0, nullptr, port); }

int ConnInitPipeAddress(CONN_ADDRESS* addr, const char* path, int) {
  return ConnInitAddress(addr, CONN_ADDR_PIPE, 0, path, 0);
}

int ConnInitHostPortAddress(CONN_ADDRESS* addr, const char* host, int port) {
  return ConnInitAddress(addr, CONN_ADDR_HOST, 0, host, port);
}

int ConnInitSocketAddress(CONN_ADDRESS* addr, const void* sockaddr, int size) {
  if (!addr) {
    CONN_ARG_NULL(kUnit, "addr");
    return CONN_ERR_ARG;
  }
  if (!sockaddr) {
    memset(addr, 0, sizeof(*addr));
    CONN_ARG_NULL(kUnit, "sockaddr");
    return CONN_ERR_ARG;
  }
  // This minimum makes sure that the family can be read before the length is derived from it.
  if (size < static_cast<int>(sizeof(sockaddr_in))) {
    memset(addr, 0, sizeof(*addr));
    CONN_ARG_VALUE(kUnit, "size");
    return CONN_ERR_ARG;
  }
  int length = conn_get_sockaddr_size(sockaddr);
  // The family's length must lie inside what the caller gave.
  if (length > size) {
    memset(addr, 0, sizeof(*addr));
    CONN_ARG_VALUE(kUnit, "size");
    return CONN_ERR_ARG;
  }
  // Only the family's own length is stored, so a caller may pass the size of a larger buffer: a
  // length of 16 with size 128 copies 16 bytes. A length of zero or less is refused by
  // ConnInitAddress.
  return ConnInitAddress(addr, CONN_ADDR_SOCKET, length, sockaddr, 0);
}

int ConnAddressCopy(const CONN_ADDRESS* source, CONN_ADDRESS* destination) {
  if (!destination) {
    CONN_ARG_NULL(kUnit, "destination");
    return CONN_ERR_ARG;
  }
  if (!source) {
    CONN_ARG_NULL(kUnit, "source");
    return CONN_ERR_ARG;
  }
  if (source == destination) return CONN_SUCCESS;
  // The short copy leaves the destination's port and the data past the length untouched. Other
  // kinds, and a socket record of the full 32 bytes, are copied whole.
  if (source->kind == CONN_ADDR_SOCKET && source->length > 0 && source->length < CONN_SOCKADDR_MAX) {
    destination->kind = source->kind;
    destination->length = source->length;
    memcpy(destination->data, source->data, static_cast<size_t>(source->length));
  } else {
    *destination = *source;
  }
  return CONN_SUCCESS;
}

int ConnAddressDup(const CONN_ADDRESS* source, CONN_ADDRESS** result) {
  if (!result) {
    CONN_ARG_NULL(kUnit, "result");
    return CONN_ERR_ARG;
  }
  CONN_ADDRESS* a = static_cast<CONN_ADDRESS*>(calloc(1, sizeof(CONN_ADDRESS)));
  if (!a) return CONN_ERR_NOMEM;
  // A null source is allowed and gives an empty, zeroed record. The caller owns the result and
  // releases it with ConnAddressFree.
  if (source) *a = *source;
  *result = a;
  return CONN_SUCCESS;
}

int ConnAddressFree(CONN_ADDRESS* record) {
  if (!record) {
    CONN_ARG_NULL(kUnit, "record");
    return CONN_ERR_ARG;
  }
  free(record);
  return CONN_SUCCESS;
}

// Converts without any name lookup: a host must be numeric, else CONN_ERR_RESOLVE, and a pipe
// gives CONN_ERR_ARG. A null or empty addr means any address with port 0.
int ConnAddressGetSockAddrLocal(const CONN_ADDRESS* addr, CONN_ADDRESS* out) {
  if (!out) {
    CONN_ARG_NULL(kUnit, "out");
    return CONN_ERR_ARG;
  }
  // Cleared before addr is read, so addr and out must be different records.
  memset(out, 0, sizeof(*out));
  if (!addr || addr->kind == CONN_ADDR_EMPTY) return init_any(out, 0);
  switch (addr->kind) {
    case CONN_ADDR_SOCKET:
      *out = *addr;
      return CONN_SUCCESS;
    case CONN_ADDR_PORT:
      return init_any(out, addr->port);
    case CONN_ADDR_HOST: {
      int rc = CONN_ERR_RESOLVE;
      if (!numeric_host(addr->data, addr->port, out, &rc)) return CONN_ERR_RESOLVE;
      return rc;
    }
    default:
      return CONN_ERR_ARG;
  }
}

int ConnAddressGetSockAddrEx(const CONN_ADDRESS* addr, CONN_ADDRESS* out, int res_mode) {
  if (!out) {
    CONN_ARG_NULL(kUnit, "out");
    return CONN_ERR_ARG;
  }
  if (!addr || addr->kind != CONN_ADDR_HOST) return ConnAddressGetSockAddrLocal(addr, out);
  memset(out, 0, sizeof(*out));
  int rc = CONN_ERR_RESOLVE;
  // Numeric text is settled first, so it never reaches a resolver.
  if (numeric_host(addr->data, addr->port, out, &rc)) return rc;
  if (conn_ipv6_enabled()) return conn_resolve_host(addr->data, addr->port, nullptr, out, res_mode);
  // With IPv6 off both modes lead to the same lookup, which isn't told the mode; other values are
  // refused.
  if (res_mode != RES_IPV4_V6 && res_mode != RES_V4MAPPED) return CONN_ERR_ARG;
  return ConnNSGetHostByName(addr->data, addr->port, nullptr, out);
}

int ConnAddressGetSockAddr(const CONN_ADDRESS* addr, CONN_ADDRESS* out) {
  // Null is an error here, whereas ConnAddressGetSockAddrEx takes it as the any address.
  if (!addr) {
    CONN_ARG_NULL(kUnit, "saddr");
    return CONN_ERR_ARG;
  }
  return ConnAddressGetSockAddrEx(addr, out, RES_IPV4_V6);
}

int _ConnAddressGetSockAddrEx(const CONN_ADDRESS* addr, void* sockaddr_out, int* length_out, int res_mode) {
  if (!sockaddr_out || !length_out) {
    CONN_ARG_NULL(kUnit, sockaddr_out ? "length" : "sockaddr");
    return CONN_ERR_ARG;
  }
  CONN_ADDRESS temp;
  int rc = ConnAddressGetSockAddrEx(addr, &temp, res_mode);
  // Codes from 1000 up count as failures and leave both outputs untouched; lower ones are returned
  // together with the address.
  if (rc >= 1000) {
    conn_trace_if(CONN_TF_TRACE, "ConnAddressGetSockAddrEx(addr, &temp, res_mode)= %d\n", rc);
    return rc;
  }
  // All 32 bytes are written whatever the address length, so the caller's buffer must have that
  // size even for IPv4.
  memcpy(sockaddr_out, temp.data, CONN_SOCKADDR_MAX);
  *length_out = temp.length;
  return rc;
}

int _ConnAddressGetSockAddrLocal(const CONN_ADDRESS* addr, void* sockaddr_out, int* length_out) {
  if (!sockaddr_out || !length_out) {
    CONN_ARG_NULL(kUnit, sockaddr_out ? "length" : "sockaddr");
    return CONN_ERR_ARG;
  }
  CONN_ADDRESS temp;
  int rc = ConnAddressGetSockAddrLocal(addr, &temp);
  if (rc >= 1000) {
    conn_trace_if(CONN_TF_TRACE, "ConnAddressGetSockAddrLocal(addr, &temp)= %d\n", rc);
    return rc;
  }
  // As above, the full 32 bytes are written and the length tells how many count.
  memcpy(sockaddr_out, temp.data, CONN_SOCKADDR_MAX);
  *length_out = temp.length;
  return rc;
}

int ConnGetSockAddrFamily(const CONN_ADDRESS* local, const CONN_ADDRESS* remote, int* family) {
  if (!family) return CONN_SUCCESS;
  // The remote address decides before the local one, and only ready socket records count. A remote
  // host name with a local IPv6 socket address therefore gives AF_INET6; with neither usable the
  // answer is AF_INET.
  if (remote && remote->kind == CONN_ADDR_SOCKET && family_of(remote) >= 0)
    *family = family_of(remote);
  else if (local && local->kind == CONN_ADDR_SOCKET && family_of(local) >= 0)
    *family = family_of(local);
  else
    *family = AF_INET;
  return CONN_SUCCESS;
}

int ConnAddressGetPort(const CONN_ADDRESS* addr, int* port) {
  if (!addr || !port) {
    CONN_ARG_NULL(kUnit, addr ? "port" : "addr");
    return CONN_ERR_ARG;
  }
  if (addr->kind == CONN_ADDR_PORT || addr->kind == CONN_ADDR_HOST) {
    *port = addr->port;
    return CONN_SUCCESS;
  }
  // The length is checked before the structure is read, so a cut socket address gives
  // CONN_ERR_ARG, as do pipe and empty records.
  if (is_v4(addr) && addr->length >= static_cast<int32_t>(sizeof(sockaddr_in))) {
    *port = ntohs(v4_of(addr).sin_port);
    return CONN_SUCCESS;
  }
  if (is_v6(addr) && addr->length >= static_cast<int32_t>(sizeof(sockaddr_in6))) {
    *port = ntohs(v6_of(addr).sin6_port);
    return CONN_SUCCESS;
  }
  return CONN_ERR_ARG;
}

int ConnAddressGetHost(const CONN_ADDRESS* addr, char* buffer, int size) {
  if (!addr || !buffer) {
    CONN_ARG_NULL(kUnit, addr ? "buffer" : "addr");
    return CONN_ERR_ARG;
  }
  // The longest dotted text has 15 characters plus a terminator; the test asks for at least 17
  // bytes. A smaller buffer matches no later branch and ends in the final error.
  if (is_v4(addr) && size > 16) {
    return print_v4_ip(addr, buffer, static_cast<size_t>(size)) == 0 ? CONN_SUCCESS : CONN_ERR_ARG;
  }
  if (is_v6(addr)) {
    if (!conn_ipv6_enabled() || size <= 40 || addr->length != static_cast<int32_t>(sizeof(sockaddr_in6)))
      return CONN_ERR_ARG;
    // The full text with brackets and port needs more room than the bare address, so it is built
    // here and copied once stripped.
    char text[96];
    conn_sockaddr_to_text(addr->data, text, sizeof(text));
    strip_port(text);
    if (static_cast<int>(strlen(text)) >= size) return CONN_ERR_ARG;
    memcpy(buffer, text, strlen(text) + 1);
    return CONN_SUCCESS;
  }
  if (addr->kind == CONN_ADDR_PIPE || addr->kind == CONN_ADDR_HOST) {
    size_t n = strnlen(addr->data, sizeof(addr->data));
    if (size <= 0 || n >= static_cast<size_t>(size) || n >= sizeof(addr->data)) return CONN_ERR_ARG;
    memcpy(buffer, addr->data, n + 1);
    return CONN_SUCCESS;
  }
  // A bare port has no host of its own, so the local machine's name is given.
  if (addr->kind == CONN_ADDR_PORT && size > 0) {
    char name[plat::kNameSize];
    if (plat::local_host_name(name, sizeof(name)) != 0 || static_cast<int>(strlen(name)) >= size)
      return CONN_ERR_ARG;
    memcpy(buffer, name, strlen(name) + 1);
    return CONN_SUCCESS;
  }
  return CONN_ERR_ARG;
}

int ConnAddressToString(const CONN_ADDRESS* addr, char* buffer, int size) {
  if (!addr || !buffer) {
    CONN_ARG_NULL(kUnit, addr ? "buffer" : "addr");
    return CONN_ERR_ARG;
  }
  switch (addr->kind) {
    case CONN_ADDR_SOCKET: {
      int family = family_of(addr);
      if (family == AF_INET) {
        if (size <= 22 || addr->length != static_cast<int32_t>(sizeof(sockaddr_in))) return CONN_ERR_ARG;
        char ip[32];
        if (print_v4_ip(addr, ip, sizeof(ip)) != 0) return CONN_ERR_ARG;
        snprintf(buffer, static_cast<size_t>(size), "%s:%u", ip, static_cast<unsigned>(ntohs(v4_of(addr).sin_port)));
        return CONN_SUCCESS;
      }
      if (family == AF_INET6) {
        // Eight full groups take 39 characters; brackets, colon and a five-digit port bring that
        // to 47, or 48 bytes with the terminator. At least 49 are required.
        if (size <= 48 || addr->length != static_cast<int32_t>(sizeof(sockaddr_in6))) return CONN_ERR_ARG;
        conn_sockaddr_to_text(addr->data, buffer, size);
        return CONN_SUCCESS;
      }
      conn_trace_if(CONN_TF_DEBUG, "Invalid addr family %d\n", family);
      return CONN_ERR_ARG;
    }
    case CONN_ADDR_PIPE: {
      // The bounded scan also catches data without a terminator, which is refused before the copy.
      size_t n = strnlen(addr->data, sizeof(addr->data));
      if (size <= 0 || n >= static_cast<size_t>(size) || n >= sizeof(addr->data)) return CONN_ERR_ARG;
      memcpy(buffer, addr->data, n + 1);
      return CONN_SUCCESS;
    }
    case CONN_ADDR_PORT:
      // An unsigned 32-bit number has up to 10 digits, so 11 bytes would do; at least 12 are
      // required.
      if (size <= 11) return CONN_ERR_ARG;
      snprintf(buffer, static_cast<size_t>(size), "%u", static_cast<unsigned>(addr->port));
      return CONN_SUCCESS;
    case CONN_ADDR_HOST: {
      size_t n = strnlen(addr->data, sizeof(addr->data));
      // Brackets and up to 10 digits add 12 characters, and the terminator one more: "node" needs
      // a size of 17, even if the result is just "node[80]".
      if (n >= sizeof(addr->data) || static_cast<long>(n) + 12 >= size) return CONN_ERR_ARG;
      snprintf(buffer, static_cast<size_t>(size), "%s[%u]", addr->data, static_cast<unsigned>(addr->port));
      return CONN_SUCCESS;
    }
    default:
      conn_trace_if(CONN_TF_DEBUG, "Invalid caddr family %d\n", addr->kind);
      return CONN_ERR_ARG;
  }
}

// Use the returned pointer, not the buffer: on failure it is a constant text and the buffer may
// hold nothing usable.
const char* conn_address_text(const CONN_ADDRESS* addr, char* buffer, int size) {
  if (ConnAddressToString(addr, buffer, size) != CONN_SUCCESS) return "(InvalidAddr)";
  return buffer;
}

// No length is passed, so sockaddr must hold the complete structure of its family. Failures come
// back as constant texts, which makes the result fit for direct use in a message.
const char* conn_sockaddr_text(const void* sockaddr, char* buffer, int size) {
  if (!buffer) return "(InvalidArg)";
  if (!sockaddr) return "(InvalidAddr)";
  sa_family_t family;
  memcpy(&family, sockaddr, sizeof(family));
  if (family == AF_INET6) {
    if (size <= 48) return "(InvalidArg)";
    return conn_sockaddr_to_text(sockaddr, buffer, size);
  }
  if (family == AF_INET) {
    if (size <= 22) return "(InvalidArg)";
    sockaddr_in sin;
    memcpy(&sin, sockaddr, sizeof(sin));
    uint8_t bytes[4];
    memcpy(bytes, &sin.sin_addr, 4);
    char ip[32];
    if (!plat::v4_to_text(bytes, ip, sizeof(ip))) return "(InvalidAddr)";
    snprintf(buffer, static_cast<size_t>(size), "%s:%u", ip, static_cast<unsigned>(ntohs(sin.sin_port)));
    return buffer;
  }
  return "(InvalidAF)";
}

int ConnPrintIPAddress(const CONN_ADDRESS* addr, char* buffer, int size, int* count) {
  if (!addr || !buffer) {
    CONN_ARG_NULL(kUnit, addr ? "buffer" : "addr");
    return CONN_ERR_ARG;
  }
  // The exact structure length is required, and the size limits apply to the space left, which
  // matters to ConnAddressFormat when it prints in mid-buffer.
  if (is_v4(addr) && size > 16 && addr->length == static_cast<int32_t>(sizeof(sockaddr_in))) {
    if (print_v4_ip(addr, buffer, static_cast<size_t>(size)) != 0) return CONN_ERR_ARG;
  } else if (is_v6(addr) && size > 48 && addr->length == static_cast<int32_t>(sizeof(sockaddr_in6))) {
    // The address alone, as for IPv4: brackets and port would make it a different text.
    char text[96];
    conn_sockaddr_to_text(addr->data, text, sizeof(text));
    strip_port(text);
    if (static_cast<int>(strlen(text)) >= size) return CONN_ERR_ARG;
    memcpy(buffer, text, strlen(text) + 1);
  } else {
    return CONN_ERR_ARG;
  }
  // The count leaves out the terminator and is written on success only.
  if (count) *count = static_cast<int>(strlen(buffer));
  return CONN_SUCCESS;
}

int ConnAddressFormat(const CONN_ADDRESS* addr, const char* format, char* buffer, int size) {
  if (!addr || !format || !buffer) {
    CONN_ARG_NULL(kUnit, !addr ? "addr" : !format ? "format" : "buffer");
    return CONN_ERR_ARG;
  }
  if (size <= 0) return CONN_ERR_ARG;
  int at = 0;
  int rc = CONN_SUCCESS;
  for (const char* f = format; *f && rc == CONN_SUCCESS; ++f) {
    if (*f != '%') {
      if (at >= size)
        rc = CONN_ERR_ARG;
      else
        buffer[at++] = *f;
      continue;
    }
    // A '%' at the end of the format sees the terminator here and is refused, as is any other
    // letter or "%%".
    if (f[1] != 'a') {
      rc = CONN_ERR_ARG;
      break;
    }
    ++f;
    int len = 0;
    rc = ConnPrintIPAddress(addr, buffer + at, size - at, &len);
    if (rc != CONN_SUCCESS)
      conn_trace_if(CONN_TF_TRACE, "ConnPrintIPAddress(addr, str, size, &len)= %d\n", rc);
    else
      at += len;
  }
  // A result that leaves no room for the terminator would be cut: refused.
  if (rc == CONN_SUCCESS && at >= size) rc = CONN_ERR_ARG;
  // The buffer is terminated on failure too, after the part written so far, or in its last byte
  // when it is full.
  buffer[at < size ? at : size - 1] = '\0';
  return rc;
}

}  // extern "C"
