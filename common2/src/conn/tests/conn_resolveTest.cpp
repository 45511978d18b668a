/*
 * Checks address helpers and host resolution. Most resolution tests run against FakeResolver,
 * whose static answer list is filled before the call; one compares localhost with the list the
 * system gives. A resolved address comes back as a sockaddr_in6 inside CONN_ADDRESS for both
 * kinds, so ip_of and port_of read IPv4 results through the same layout, shown as ::ffff:a.b.c.d.
 * Failures are checked by exact status number.
 */
#include "names/conn_resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>

#include "conn_test_support.h"
#include "testsupport/peer_process.h"

using conn_support::FakeResolver;

namespace {

std::string ip_of(const CONN_ADDRESS& a) {
  // The bytes are copied into a real sockaddr_in6 rather than cast, so the alignment of a.data
  // does not matter. The text stays empty if inet_ntop fails.
  sockaddr_in6 sin6;
  memcpy(&sin6, a.data, sizeof(sin6));
  char text[64] = "";
  inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof(text));
  return text;
}

int port_of(const CONN_ADDRESS& a) {
  sockaddr_in6 sin6;
  memcpy(&sin6, a.data, sizeof(sin6));
  return ntohs(sin6.sin6_port);
}

std::string run(const char* command) { return sp_test::command_output(command); }

}  // namespace

TEST(ConnResolve, SockaddrSize) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sockaddr_in other{};
  // AF_UNIX is a family without a size here; it answers 0, just as a null pointer does.
  other.sin_family = AF_UNIX;
  EXPECT_EQ(conn_get_sockaddr_size(&sin), 16);
  EXPECT_EQ(conn_get_sockaddr_size(&sin6), 28);
  EXPECT_EQ(conn_get_sockaddr_size(&other), 0);
  EXPECT_EQ(conn_get_sockaddr_size(nullptr), 0);
}

TEST(ConnResolve, Ipv4ToMapped) {
  struct Case {
    const char* text;
    bool ok;
    const char* v6;
  };
  // IPv6 text passes through unchanged and only plain IPv4 gains the ::ffff: prefix. "10.1.2" must
  // be refused, although inet_aton would read it as 10.1.0.2.
  const Case cases[] = {
      {"10.1.2.3", true, "::ffff:10.1.2.3"},
      {"fe80::1", true, "fe80::1"},
      {"::ffff:1.2.3.4", true, "::ffff:1.2.3.4"},
      {"sip.example.com", false, nullptr},
      {"10.1.2", false, nullptr},
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    uint8_t out[16] = {0};
    EXPECT_EQ(conn_ipv4_to_mapped(c.text, out) != 0, c.ok) << c.text;
    // For refused text only the return value is checked, not what is left in out.
    if (!c.ok) continue;
    uint8_t want[16];
    inet_pton(AF_INET6, c.v6, want);
    EXPECT_EQ(memcmp(out, want, 16), 0) << c.text;
  }
  uint8_t out[16];
  EXPECT_FALSE(conn_ipv4_to_mapped(nullptr, out));
  EXPECT_FALSE(conn_ipv4_to_mapped("1.2.3.4", nullptr));
}

TEST(ConnResolve, SockaddrToText) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::1", &sin6.sin6_addr);
  sin6.sin6_scope_id = 3;
  char buf[64];
  // With port 0 the text is the bare address and scope; a port adds the brackets and the number.
  EXPECT_STREQ(conn_sockaddr_to_text(&sin6, buf, sizeof(buf)), "fe80::1%3");
  sin6.sin6_port = htons(5060);
  EXPECT_STREQ(conn_sockaddr_to_text(&sin6, buf, sizeof(buf)), "[fe80::1%3]:5060");
  // "[fe80::1%3]:5060" needs 17 bytes with its terminator, while "invalid" needs 8 and so fits in
  // 10. With 4 bytes, three letters and the terminator remain.
  EXPECT_STREQ(conn_sockaddr_to_text(&sin6, buf, 10), "invalid");  // does not fit
  EXPECT_STREQ(conn_sockaddr_to_text(&sin6, buf, 4), "inv");       // nor does "invalid"
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, "1.2.3.4", &sin.sin_addr);
  EXPECT_STREQ(conn_sockaddr_to_text(&sin, buf, sizeof(buf)), "1.2.3.4");
  sockaddr_in other{};
  other.sin_family = AF_UNIX;
  EXPECT_STREQ(conn_sockaddr_to_text(&other, buf, sizeof(buf)), "invalid");
}

// The system's own answer for localhost, as getent lists it (IPv4 shown plainly there).
TEST(ConnResolve, LocalhostMatchesTheSystemList) {
  std::string list = run("timeout 10 getent ahosts localhost");
  if (list.empty()) GTEST_SKIP() << "getent gave nothing";
  std::string first_v4, first_v6;
  std::istringstream lines(list);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string ip;
    words >> ip;
    // A first word without a colon is IPv4. Only the first address of each kind is kept, and
    // link-local and mapped IPv6 entries are passed over, since the resolver's answer is compared
    // with the first usable one.
    if (ip.find(':') == std::string::npos) {
      if (first_v4.empty()) first_v4 = ip;
    } else if (first_v6.empty() && ip.rfind("fe80", 0) != 0 && ip.rfind("::ffff:", 0) != 0) {
      first_v6 = ip;
    }
  }
  std::string mapped = first_v4.empty() ? "" : "::ffff:" + first_v4;
  CONN_ADDRESS a;
  ASSERT_EQ(conn_resolve_host("localhost", 5060, nullptr, &a, 0), 0);
  // Preference 0 takes IPv4 in mapped form, and IPv6 only when the list has no IPv4.
  EXPECT_EQ(ip_of(a), mapped.empty() ? first_v6 : mapped);
  EXPECT_EQ(port_of(a), 5060);
  // The length is that of sockaddr_in6 even when the address is a mapped IPv4 one.
  EXPECT_EQ(a.length, 28);
  ASSERT_EQ(conn_resolve_host("localhost", 5060, nullptr, &a, 1), 0);
  if (!first_v6.empty()) {
    EXPECT_EQ(ip_of(a), first_v6);
  } else {
    // getent hides IPv6 loopback when no interface has IPv6; the resolver may still give it.
    EXPECT_TRUE(ip_of(a) == mapped || ip_of(a) == "::1") << ip_of(a);
  }
  EXPECT_EQ(conn_resolve_host("localhost", 5060, nullptr, &a, 2), 1014);
}

TEST(ConnResolve, ChoosesByPreferenceAndSkipsLinkLocal) {
  FakeResolver r;
  FakeResolver::add_v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // Link-local is fe80::/10, so it reaches from fe80 to febf. This entry is at the upper end and
  // fails if only the bytes fe 80 are compared.
  FakeResolver::add_v6({0xfe, 0xbf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  FakeResolver::add_v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  // The IPv4 answers come after the IPv6 ones, so taking simply the first answer would fail for
  // preference 0. Of the two, the earlier one must win.
  FakeResolver::add_mapped(10, 0, 0, 1);
  FakeResolver::add_mapped(10, 0, 0, 2);
  CONN_ADDRESS a;
  ASSERT_EQ(conn_resolve_host("h", 1, nullptr, &a, 0), 0);
  EXPECT_EQ(ip_of(a), "::ffff:10.0.0.1");
  ASSERT_EQ(conn_resolve_host("h", 1, nullptr, &a, 1), 0);
  EXPECT_EQ(ip_of(a), "2001:db8::9");
  // Only 0 and 1 are accepted as preference when a socket address is asked for; 2 and -1 give 1014
  // even though usable answers exist.
  EXPECT_EQ(conn_resolve_host("h", 1, nullptr, &a, 2), 1014);
  EXPECT_EQ(conn_resolve_host("h", 1, nullptr, &a, -1), 1014);
}

TEST(ConnResolve, FallsBackToTheOtherKindOrFails) {
  // The constructor resets the static tables, so nothing from an earlier test is left in them.
  FakeResolver r;
  CONN_ADDRESS a;
  FakeResolver::add_v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
  ASSERT_EQ(conn_resolve_host("h", 1, nullptr, &a, 0), 0);  // only IPv6: taken with preference 0
  EXPECT_EQ(ip_of(a), "2001:db8::5");
  // The add functions append, so the list is emptied before each new situation.
  FakeResolver::answers = plat::AddrAnswers();
  FakeResolver::add_mapped(192, 168, 1, 1);
  ASSERT_EQ(conn_resolve_host("h", 1, nullptr, &a, 1), 0);
  EXPECT_EQ(ip_of(a), "::ffff:192.168.1.1");
  FakeResolver::answers = plat::AddrAnswers();
  FakeResolver::add_v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(conn_resolve_host("h", 1, nullptr, &a, 0), 1007);  // link-local only
  FakeResolver::answers = plat::AddrAnswers();
  EXPECT_EQ(conn_resolve_host("h", 1, nullptr, &a, 0), 1007);  // empty answer
  // The resolver's own error is not passed on: a failed lookup gives the same 1007 as an empty or
  // link-local-only answer.
  FakeResolver::fail = -2;
  EXPECT_EQ(conn_resolve_host("h", 1, nullptr, &a, 0), 1007);
}

TEST(ConnResolve, CanonicalNameWithPort) {
  FakeResolver r;
  FakeResolver::add_mapped(10, 0, 0, 1);
  FakeResolver::set_canonical("h.example.com");
  CONN_ADDRESS fqdn, sa;
  ASSERT_EQ(conn_resolve_host("h", 5060, &fqdn, &sa, 0), 0);
  EXPECT_EQ(fqdn.kind, 4);
  EXPECT_STREQ(fqdn.data, "h.example.com");
  EXPECT_EQ(fqdn.port, 5060);
  // Without a canonical name from the resolver, the host name as it was asked for is returned.
  FakeResolver::answers.canonical[0] = '\0';
  ASSERT_EQ(conn_resolve_host("h", 7, &fqdn, nullptr, 5), 0);  // no socket address: no choice made
  EXPECT_STREQ(fqdn.data, "h");
}
