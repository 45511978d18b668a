/*
 * Exercises CONN_ADDRESS records of kind 1 (socket address), 2 (path), 3 (port alone) and 4 (host
 * text with port): building, copying, converting to a socket address and printing. The helpers v4
 * and v6 build kind 1 records from literals, and ip_of reads the address back out of the stored
 * bytes. Calls answer 0 for success, 1014 for a refused argument and 1007 for a host that cannot
 * be converted without a lookup. IPv6 is off at the start of a test, so the order of checks around
 * require_ipv6 matters.
 */
#include "ports/ConnAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <string>

#include "options/ConnOptions.h"
#include "conn_test_support.h"

using conn_support::FakeResolver;
using conn_support::OptionsTest;

namespace {

// Compares the whole record, not just kind and length, so stale bytes left in the data part also
// count as not empty.
bool is_empty(const CONN_ADDRESS& a) {
  static const CONN_ADDRESS zero = {};
  return memcmp(&a, &zero, sizeof(a)) == 0;
}

// EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
// function that returns a record.
CONN_ADDRESS v4(const char* ip, int port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &sin.sin_addr);
  CONN_ADDRESS a;
  EXPECT_EQ(ConnInitSocketAddress(&a, &sin, sizeof(sin)), 0);
  return a;
}

CONN_ADDRESS v6(const char* ip, int port) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET6, ip, &sin6.sin6_addr);
  CONN_ADDRESS a;
  EXPECT_EQ(ConnInitSocketAddress(&a, &sin6, sizeof(sin6)), 0);
  return a;
}

// Gives the bare address without its port. The structures are copied out with memcpy, so nothing
// depends on the alignment of the data bytes; a family other than the two handled gives an empty
// string.
std::string ip_of(const CONN_ADDRESS& a) {
  char text[64] = "";
  sa_family_t family;
  memcpy(&family, a.data, sizeof(family));
  if (family == AF_INET) {
    sockaddr_in sin;
    memcpy(&sin, a.data, sizeof(sin));
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof(text));
  } else if (family == AF_INET6) {
    sockaddr_in6 sin6;
    memcpy(&sin6, a.data, sizeof(sin6));
    inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof(text));
  }
  return text;
}

struct ConnAddressTest : OptionsTest {
  FakeResolver resolver;  // any lookup here would be a fault: counted
  // The call has an effect beyond the check: GetHostByKind expects an IPv6 address to be refused
  // before it and accepted after it.
  void require_ipv6() {
    if (!conn_enable_ipv6()) GTEST_SKIP() << "no IPv6 sockets here";
  }
};

}  // namespace

TEST_F(ConnAddressTest, InitChecksKindsLengthsAndPorts) {
  std::string host255(255, 'h'), host256(256, 'h');
  // The array has 33 bytes so that the row with length 33 still names memory that exists, leaving
  // the length as the only reason to refuse it.
  uint8_t bytes[33] = {2};
  struct Case {
    const char* what;
    int kind, length;
    const void* source;
    int port;
    int rc;
  };
  // Rows come mostly in pairs around a limit: 255 characters of text pass and 256 fail, 65535
  // passes as a port and 65536 fails. The text kinds give length 0 because their text ends itself,
  // while a socket address of length 0 is refused.
  const Case cases[] = {
      {"host text of 255", 4, 0, host255.c_str(), 5060, 0},
      {"host text of 256", 4, 0, host256.c_str(), 5060, 1014},
      {"path of 255", 2, 0, host255.c_str(), 0, 0},
      {"path of 256", 2, 0, host256.c_str(), 0, 1014},
      {"host without text", 4, 0, nullptr, 1, 1014},
      {"host port 65536", 4, 0, "h", 65536, 1014},
      {"port 0", 3, 0, nullptr, 0, 0},
      {"port 65535", 3, 0, nullptr, 65535, 0},
      {"port 65536", 3, 0, nullptr, 65536, 1014},
      {"port -1", 3, 0, nullptr, -1, 1014},
      {"socket length 0", 1, 0, bytes, 0, 1014},
      {"socket length 32", 1, 32, bytes, 0, 0},
      {"socket length 33", 1, 33, bytes, 0, 1014},
      {"socket without bytes", 1, 16, nullptr, 0, 1014},
      {"unknown kind", 5, 0, "x", 0, 1014},
  };
  for (const Case& c : cases) {
    CONN_ADDRESS a;
    // The fill makes the later check for emptiness mean something: an early return that did not
    // clear the record would leave 0x5A in it.
    memset(&a, 0x5A, sizeof(a));
    EXPECT_EQ(ConnInitAddress(&a, c.kind, c.length, c.source, c.port), c.rc) << c.what;
    if (c.rc != 0) {
      EXPECT_TRUE(is_empty(a)) << c.what;  // a failure leaves an empty record
    } else {
      EXPECT_EQ(a.kind, c.kind) << c.what;
    }
  }
  EXPECT_EQ(ConnInitAddress(nullptr, 3, 0, nullptr, 1), 1014);
}

TEST_F(ConnAddressTest, InitSocketAddressTakesLengthFromFamily) {
  CONN_ADDRESS a = v4("10.1.2.3", 80);
  EXPECT_EQ(a.kind, 1);
  EXPECT_EQ(a.length, 16);
  // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6; the stored length follows the family
  // found in the bytes.
  EXPECT_EQ(v6("::1", 80).length, 28);
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  EXPECT_EQ(ConnInitSocketAddress(&a, &sin6, 15), 1014);
  // An IPv6 family in a buffer said to hold 16 bytes would be read past its end.
  EXPECT_EQ(ConnInitSocketAddress(&a, &sin6, 16), 1014);
  sockaddr_in other{};
  other.sin_family = AF_UNIX;
  EXPECT_EQ(ConnInitSocketAddress(&a, &other, sizeof(other)), 1014);
  EXPECT_TRUE(is_empty(a));
}

TEST_F(ConnAddressTest, CopyDupAndFree) {
  CONN_ADDRESS src = v4("192.168.0.1", 5060), dst;
  memset(&dst, 0, sizeof(dst));
  ASSERT_EQ(ConnAddressCopy(&src, &dst), 0);
  // Just the 16 bytes in use are compared, as the record's length says; the duplicate below is
  // compared as a whole record.
  EXPECT_EQ(memcmp(dst.data, src.data, 16), 0);
  EXPECT_EQ(dst.length, 16);
  CONN_ADDRESS* dup = nullptr;
  ASSERT_EQ(ConnAddressDup(&src, &dup), 0);
  EXPECT_EQ(memcmp(dup, &src, sizeof(src)), 0);
  EXPECT_EQ(ConnAddressFree(dup), 0);
  // Duplicating null succeeds and gives an empty record that must be freed like a real one,
  // whereas ConnAddressCopy refuses null on either side.
  ASSERT_EQ(ConnAddressDup(nullptr, &dup), 0);
  EXPECT_TRUE(is_empty(*dup));
  EXPECT_EQ(ConnAddressFree(dup), 0);
  EXPECT_EQ(ConnAddressFree(nullptr), 1014);
  EXPECT_EQ(ConnAddressCopy(nullptr, &dst), 1014);
  EXPECT_EQ(ConnAddressCopy(&src, nullptr), 1014);
}

TEST_F(ConnAddressTest, LocalConversionWithIpv4) {
  CONN_ADDRESS out, in;
  ASSERT_EQ(ConnAddressGetSockAddrLocal(nullptr, &out), 0);
  EXPECT_EQ(out.length, 16);
  EXPECT_EQ(ip_of(out), "0.0.0.0");
  ASSERT_EQ(ConnInitPortAddress(&in, 5060), 0);
  ASSERT_EQ(ConnAddressGetSockAddrLocal(&in, &out), 0);
  int port = 0;
  EXPECT_EQ(ConnAddressGetPort(&out, &port), 0);
  EXPECT_EQ(port, 5060);
  ASSERT_EQ(ConnInitHostPortAddress(&in, "10.1.2.3", 7), 0);
  ASSERT_EQ(ConnAddressGetSockAddrLocal(&in, &out), 0);
  EXPECT_EQ(ip_of(out), "10.1.2.3");
  // A name is not resolved by the local conversion: it answers 1007 at once, and the lookup count
  // at the end stays 0.
  ASSERT_EQ(ConnInitHostPortAddress(&in, "sip.example.com", 7), 0);
  EXPECT_EQ(ConnAddressGetSockAddrLocal(&in, &out), 1007);
  ASSERT_EQ(ConnInitHostPortAddress(&in, "::1", 7), 0);
  EXPECT_EQ(ConnAddressGetSockAddrLocal(&in, &out), 1007);  // IPv6 off: dotted IPv4 only
  ASSERT_EQ(ConnInitPipeAddress(&in, "/tmp/pipe", 0), 0);
  EXPECT_EQ(ConnAddressGetSockAddrLocal(&in, &out), 1014);
  EXPECT_EQ(out.kind, 0);
  EXPECT_EQ(FakeResolver::lookups, 0);  // never a query
}

TEST_F(ConnAddressTest, WithIpv6EveryBuiltAddressIsIpv6) {
  require_ipv6();
  CONN_ADDRESS out, in;
  ASSERT_EQ(ConnAddressGetSockAddrLocal(nullptr, &out), 0);
  EXPECT_EQ(out.length, 28);
  EXPECT_EQ(ip_of(out), "::");
  ASSERT_EQ(ConnInitPortAddress(&in, 5061), 0);
  ASSERT_EQ(ConnAddressGetSockAddrLocal(&in, &out), 0);
  EXPECT_EQ(out.length, 28);
  ASSERT_EQ(ConnInitHostPortAddress(&in, "10.1.2.3", 5062), 0);
  ASSERT_EQ(ConnAddressGetSockAddr(&in, &out), 0);
  // With IPv6 on, a dotted IPv4 host becomes an IPv4-mapped IPv6 address, so one socket family
  // serves both. The port 5062 survives the mapping.
  EXPECT_EQ(ip_of(out), "::ffff:10.1.2.3");
  int port = 0;
  EXPECT_EQ(ConnAddressGetPort(&out, &port), 0);
  EXPECT_EQ(port, 5062);
  ASSERT_EQ(ConnInitHostPortAddress(&in, "2001:db8::5", 1), 0);
  ASSERT_EQ(ConnAddressGetSockAddrLocal(&in, &out), 0);
  EXPECT_EQ(ip_of(out), "2001:db8::5");
  EXPECT_EQ(FakeResolver::lookups, 0);
}

TEST_F(ConnAddressTest, GetHostByKind) {
  char buf[64];
  // Building an IPv6 record works while IPv6 is off; it is reading the host from it that is
  // refused until the switch near the end of this test.
  CONN_ADDRESS a = v6("2001:db8::1", 5060);
  EXPECT_EQ(ConnAddressGetHost(&a, buf, sizeof(buf)), 1014);  // IPv6 off
  CONN_ADDRESS b = v4("10.0.0.1", 1);
  ASSERT_EQ(ConnAddressGetHost(&b, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "10.0.0.1");
  // The text needs 9 bytes, yet 16 are refused: the room demanded for a socket address does not
  // depend on how short this address is. A host name, in contrast, is measured by its own length.
  EXPECT_EQ(ConnAddressGetHost(&b, buf, 16), 1014);
  CONN_ADDRESS h;
  ASSERT_EQ(ConnInitHostPortAddress(&h, "host.example", 1), 0);
  EXPECT_EQ(ConnAddressGetHost(&h, buf, 12), 1014);  // 12 characters need 13 bytes
  ASSERT_EQ(ConnAddressGetHost(&h, buf, 13), 0);
  EXPECT_STREQ(buf, "host.example");
  CONN_ADDRESS p;
  ASSERT_EQ(ConnInitPortAddress(&p, 1), 0);
  ASSERT_EQ(ConnAddressGetHost(&p, buf, sizeof(buf)), 0);
  // A port address carries no host, so the local host's name is given instead.
  EXPECT_STREQ(buf, "testhost");
  require_ipv6();
  ASSERT_EQ(ConnAddressGetHost(&a, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "2001:db8::1");  // no brackets, no port
  EXPECT_EQ(ConnAddressGetHost(&a, buf, 40), 1014);
}

TEST_F(ConnAddressTest, ToStringNeedsRoomForTheLongestText) {
  CONN_ADDRESS a = v4("255.255.255.255", 65535);
  char buf[300];
  // The longest IPv4 text is 15 + 1 + 5 = 21 characters, 22 bytes with the terminator, and the
  // size must be greater than that.
  EXPECT_EQ(ConnAddressToString(&a, buf, 22), 1014);
  ASSERT_EQ(ConnAddressToString(&a, buf, 23), 0);
  EXPECT_STREQ(buf, "255.255.255.255:65535");

  CONN_ADDRESS b = v6("2001:db8::1", 5060);
  // The same rule for IPv6: 39 characters of address, two brackets, a colon and five digits make
  // 47, or 48 bytes with the terminator, so 49 is the least size accepted even for this short
  // address.
  EXPECT_EQ(ConnAddressToString(&b, buf, 48), 1014);
  ASSERT_EQ(ConnAddressToString(&b, buf, 49), 0);
  EXPECT_STREQ(buf, "[2001:db8::1]:5060");
  // With port 0 both the port and the brackets are dropped, as there is no colon left to tell
  // apart from the address.
  CONN_ADDRESS c = v6("2001:db8::1", 0);
  ASSERT_EQ(ConnAddressToString(&c, buf, 49), 0);
  EXPECT_STREQ(buf, "2001:db8::1");

  CONN_ADDRESS p;
  ConnInitPortAddress(&p, 65535);
  EXPECT_EQ(ConnAddressToString(&p, buf, 11), 1014);
  ASSERT_EQ(ConnAddressToString(&p, buf, 12), 0);
  EXPECT_STREQ(buf, "65535");

  CONN_ADDRESS h;
  ConnInitHostPortAddress(&h, "abc", 5060);
  // For "abc" that is 3 + 12 = 15, so a size of 15 is refused and 16 is accepted.
  EXPECT_EQ(ConnAddressToString(&h, buf, 15), 1014);  // length + 12 must stay below the size
  ASSERT_EQ(ConnAddressToString(&h, buf, 16), 0);
  EXPECT_STREQ(buf, "abc[5060]");

  CONN_ADDRESS empty = {};
  EXPECT_EQ(ConnAddressToString(&empty, buf, sizeof(buf)), 1014);
  // Where ConnAddressToString answers an error code, this call returns a fixed text, so its result
  // can be printed without a check.
  EXPECT_STREQ(conn_address_text(&empty, buf, sizeof(buf)), "(InvalidAddr)");
  EXPECT_STREQ(conn_address_text(&a, buf, sizeof(buf)), "255.255.255.255:65535");
}

TEST_F(ConnAddressTest, SockaddrText) {
  CONN_ADDRESS a = v4("1.2.3.4", 80), b = v6("::1", 80);
  char buf[64];
  // The returned pointer is what counts: with no buffer, or one too small for the family, the
  // message cannot be expected in the buffer.
  EXPECT_STREQ(conn_sockaddr_text(a.data, nullptr, 64), "(InvalidArg)");
  EXPECT_STREQ(conn_sockaddr_text(nullptr, buf, 64), "(InvalidAddr)");
  EXPECT_STREQ(conn_sockaddr_text(a.data, buf, 22), "(InvalidArg)");
  EXPECT_STREQ(conn_sockaddr_text(a.data, buf, 23), "1.2.3.4:80");
  EXPECT_STREQ(conn_sockaddr_text(b.data, buf, 48), "(InvalidArg)");
  EXPECT_STREQ(conn_sockaddr_text(b.data, buf, 49), "[::1]:80");
  sockaddr_in other{};
  other.sin_family = AF_UNIX;
  EXPECT_STREQ(conn_sockaddr_text(&other, buf, 64), "(InvalidAF)");
}

TEST_F(ConnAddressTest, FormatInsertsTheBareAddress) {
  CONN_ADDRESS a = v4("10.20.30.40", 5060);
  char buf[64];
  ASSERT_EQ(ConnAddressFormat(&a, "%a", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "10.20.30.40");
  ASSERT_EQ(ConnAddressFormat(&a, "ip=%a;", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "ip=10.20.30.40;");
  // An unknown letter after the percent sign and a percent sign at the very end are both refused
  // rather than copied through.
  EXPECT_EQ(ConnAddressFormat(&a, "%x", buf, sizeof(buf)), 1014);
  EXPECT_EQ(ConnAddressFormat(&a, "50%", buf, sizeof(buf)), 1014);
  // 16 characters fit 17 bytes; 17 would leave no room for the terminator.
  CONN_ADDRESS small = v4("1.2.3.4", 1);
  char exact[17];
  ASSERT_EQ(ConnAddressFormat(&small, "%a123456789", exact, 17), 0);
  EXPECT_STREQ(exact, "1.2.3.4123456789");
  EXPECT_EQ(ConnAddressFormat(&small, "%a1234567890", exact, 17), 1014);
  EXPECT_EQ(strlen(exact), 16u);  // still terminated
  CONN_ADDRESS h;
  ConnInitHostPortAddress(&h, "x", 1);
  EXPECT_EQ(ConnAddressFormat(&h, "%a", buf, sizeof(buf)), 1014);  // only socket addresses have an IP
  // IPv6 has not been switched on in this test: formatting does not need it, unlike
  // ConnAddressGetHost.
  CONN_ADDRESS b = v6("2001:db8::7", 5060);
  ASSERT_EQ(ConnAddressFormat(&b, "%a", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "2001:db8::7");
}

TEST_F(ConnAddressTest, PortsAndFamilies) {
  int port = -5;
  CONN_ADDRESS pipe;
  ConnInitPipeAddress(&pipe, "/p", 0);
  EXPECT_EQ(ConnAddressGetPort(&pipe, &port), 1014);
  EXPECT_EQ(conn_check_port(0), 1014);
  EXPECT_EQ(conn_check_port(1), 0);
  EXPECT_EQ(conn_check_port(65536), 1014);
  // The two checks differ just in port 0, which means no particular port and is acceptable where a
  // port may be left open.
  EXPECT_EQ(conn_check_port_or_zero(0), 0);
  int family = 0;
  CONN_ADDRESS a = v4("1.1.1.1", 1), b = v6("::1", 1);
  // One IPv6 address among the two is enough to choose AF_INET6. A path or a null address has no
  // say, and AF_INET is the answer when neither is IPv6.
  ConnGetSockAddrFamily(&a, &b, &family);
  EXPECT_EQ(family, AF_INET6);
  ConnGetSockAddrFamily(&a, &pipe, &family);
  EXPECT_EQ(family, AF_INET);
  ConnGetSockAddrFamily(&pipe, nullptr, &family);
  EXPECT_EQ(family, AF_INET);
  int len = 0;
  uint8_t raw[32];
  EXPECT_EQ(_ConnAddressGetSockAddrLocal(&b, raw, &len), 0);
  EXPECT_EQ(len, 28);
  EXPECT_EQ(_ConnAddressGetSockAddrEx(&pipe, raw, &len, 0), 1014);
}
