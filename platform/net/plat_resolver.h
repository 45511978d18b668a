// The system name service and address texts: forward and reverse lookups, the local
// host name, numeric conversions and the IPv6 availability test. Blocking; thread-safe.
// Tests replace the lookups through resolver_set_hooks to inject answers and delays.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat {

constexpr int kAddrFamilyV4 = 2;   // the system's AF_INET
constexpr int kAddrFamilyV6 = 10;  // the system's AF_INET6
constexpr int kMaxAnswers = 32;    // answers kept of one lookup; the rest are dropped
constexpr size_t kNameSize = 256;  // host names, NUL included

struct AddrAnswer {
  int family;         // kAddrFamilyV4 or kAddrFamilyV6
  uint8_t bytes[16];  // 4 or 16 bytes used, network order
};

struct AddrAnswers {
  int count;
  AddrAnswer answer[kMaxAnswers];
  char canonical[kNameSize];  // official or canonical name, empty when not given
};

// All addresses of a host as IPv6, IPv4 ones mapped (::ffff:a.b.c.d), in the system's
// order; the canonical name too when asked. 0, or a non-zero resolver error.
int lookup_all_v6(const char* host, bool canonical, AddrAnswers* out);
// IPv4 addresses of a host with its official name. 0, or non-zero with the system's
// error number in os_error (when given).
int lookup_v4(const char* host, AddrAnswers* out, int* os_error);
// Name of a socket address (IPv4 or IPv6 system layout); only a real name counts,
// never the numeric text. 0, or non-zero.
int lookup_name(const void* sockaddr, size_t length, char* name, size_t size);
// The machine's host name. 0, or non-zero.
int local_host_name(char* name, size_t size);

// Test hooks: a non-null entry replaces the system call of the same name. Null
// restores the system for all four.
struct ResolverHooks {
  int (*lookup_all_v6)(const char* host, bool canonical, AddrAnswers* out);
  int (*lookup_v4)(const char* host, AddrAnswers* out, int* os_error);
  int (*lookup_name)(const void* sockaddr, size_t length, char* name, size_t size);
  int (*local_host_name)(char* name, size_t size);
};
void resolver_set_hooks(const ResolverHooks* hooks);

// Numeric texts only; nothing here queries a name server.
bool text_to_v4(const char* text, uint8_t out[4]);
bool text_to_v6(const char* text, uint8_t out[16]);
// Address text without port; false when it does not fit.
bool v4_to_text(const uint8_t bytes[4], char* out, size_t size);
bool v6_to_text(const uint8_t bytes[16], char* out, size_t size);

// True when the system can open IPv6 datagram sockets.
bool ipv6_available();

}  // namespace plat
