/*
 * Tests the address and name resolving calls against scripted answers. Each test sets addresses, a
 * delay, a failure or a reverse name through static members of the fake resolver, makes a call,
 * then compares the return code, the resulting address and often the captured log text. Failed
 * lookups are also checked through the error count of the fake instance. Two helpers turn a
 * resolved socket address back into text and a port, so results can be compared with plain
 * literals.
 */
#include "names/ConnNS.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <string>

#include "options/ConnOptions.h"
#include "conn_test_support.h"

using conn_support::FakeInstance;
using conn_support::FakeResolver;
using conn_support::LogCapture;

namespace {

// Copies with memcpy instead of casting, so nothing is assumed about the alignment of data. Every
// family other than AF_INET is read as IPv6, so pass only resolved socket addresses, not a host,
// port or pipe address.
std::string ip_of(const CONN_ADDRESS& a) {
  char text[64] = "";
  sa_family_t family;
  memcpy(&family, a.data, sizeof(family));
  if (family == AF_INET) {
    sockaddr_in sin;
    memcpy(&sin, a.data, sizeof(sin));
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof(text));
  } else {
    sockaddr_in6 sin6;
    memcpy(&sin6, a.data, sizeof(sin6));
    inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof(text));
  }
  return text;
}

// The port starts at -1, which matches no real port, so a getter that fails without writing cannot
// pass a comparison.
int port_of(const CONN_ADDRESS& a) {
  int port = -1;
  ConnAddressGetPort(&a, &port);
  return port;
}

// Goes into the patterns given to glob, in places where the log text is not pinned by the tests.
const char kStamp[] = "*";

struct ConnNSTest : conn_support::OptionsTest {
  FakeResolver resolver;
  FakeInstance instance;
  LogCapture log;
};

}  // namespace

TEST_F(ConnNSTest, NumericOnlyInfoNeverQueries) {
  CONN_ADDRINFO_EX info;
  memset(&info, 0, sizeof(info));
  CONN_ADDRESS a;
  ConnInitHostPortAddress(&a, "sip.example.com", 5060);
  // With 1 as the second argument a host name is refused with 1007 instead of being looked up;
  // numeric text still succeeds.
  EXPECT_EQ(ConnGetAddressInfo(&a, 1, &info, 0), 1007);
  ConnInitHostPortAddress(&a, "10.9.8.7", 5062);
  ASSERT_EQ(ConnGetAddressInfo(&a, 1, &info, 0), 0);
  EXPECT_STREQ(info.host, "10.9.8.7");
  EXPECT_EQ(info.addrlen, 16u);
  CONN_ADDRESS back;
  // Wraps the raw result as a socket address, both to read it back and to serve as input for the
  // next call.
  ConnInitSocketAddress(&back, info.addr, static_cast<int>(info.addrlen));
  EXPECT_EQ(ip_of(back), "10.9.8.7");
  EXPECT_EQ(port_of(back), 5062);
  strcpy(info.host, "kept");
  ASSERT_EQ(ConnGetAddressInfo(&back, 1, &info, 0), 0);
  EXPECT_STREQ(info.host, "kept");  // a socket address leaves the host text alone
  ConnInitPortAddress(&a, 1);
  EXPECT_EQ(ConnGetAddressInfo(&a, 1, &info, 0), 1007);
  ConnInitPipeAddress(&a, "/p", 0);
  EXPECT_EQ(ConnGetAddressInfo(&a, 1, &info, 0), 1007);
  EXPECT_EQ(FakeResolver::lookups, 0);
  EXPECT_EQ(ConnGetAddressInfo(nullptr, 1, &info, 0), 1014);
  EXPECT_NE(log.text().find("Invalid argument 'addr' == null\n"), std::string::npos);
}

// The threshold is inclusive: 99 ms logs nothing, while 100 ms and 150 ms each give one line that
// repeats the scripted delay.
TEST_F(ConnNSTest, SlowLookupsAreTraced) {
  struct Case {
    int64_t delay;
    bool traced;
  };
  const Case cases[] = {{99, false}, {100, true}, {150, true}};
  for (const Case& c : cases) {
    log.clear();
    // Empties the list before adding, so each round has a single answer and no leftovers from the
    // round before.
    FakeResolver::answers = plat::AddrAnswers();
    FakeResolver::add_v4(10, 0, 0, 1);
    FakeResolver::delay_ms = c.delay;
    CONN_ADDRESS sa;
    ASSERT_EQ(ConnNSGetHostByName("slow.example", 80, nullptr, &sa), 0) << c.delay;
    if (c.traced) {
      std::string line = std::string("._") + kStamp + "_DNS resolution took (" + std::to_string(c.delay) +
                         " ms). Name=slow.example\n";
      EXPECT_TRUE(conn_support::glob(log.text(), line)) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
}

TEST_F(ConnNSTest, SlowLookupIsTracedWhateverTheFlags) {
  conn_set_trace_flags(0);
  FakeResolver::add_v4(10, 0, 0, 1);
  FakeResolver::delay_ms = 150;
  CONN_ADDRESS in, out;
  ConnInitHostPortAddress(&in, "slow.example", 443);
  ASSERT_EQ(ConnNSGetSockAddr(nullptr, nullptr, &in, &out, 0), 0);
  EXPECT_EQ(ip_of(out), "10.0.0.1");
  EXPECT_EQ(port_of(out), 443);
  EXPECT_NE(log.text().find("_DNS resolution took (150 ms). Name=slow.example\n"), std::string::npos);
}

// The two entry points word the failure differently: the lookup by name appends the resolver's
// code as errno=11, the socket address call leaves it out.
TEST_F(ConnNSTest, FailedLookupsAreTracedAndCounted) {
  conn_set_trace_flags(0);  // printed and counted all the same
  FakeResolver::fail = 11;
  EXPECT_EQ(ConnNSGetHostByName("nowhere.example", 80, nullptr, nullptr), 1007);
  std::string by_name = std::string("._") + kStamp + "_" + kStamp +
                        "_error: ConnNS:* cannot resolve name 'nowhere.example', errno=11\n";
  EXPECT_TRUE(conn_support::glob(log.text(), by_name)) << log.text();
  EXPECT_EQ(instance.errors(), 1);
  // Only the text is cleared. The error count runs on, so the second failure brings it to 2.
  log.clear();
  CONN_ADDRESS in, out;
  ConnInitHostPortAddress(&in, "nowhere.example", 80);
  EXPECT_EQ(ConnNSGetSockAddr(nullptr, nullptr, &in, &out, 0), 1007);
  std::string sock = std::string("._") + kStamp + "_" + kStamp +
                     "_error: ConnNS:* cannot resolve name 'nowhere.example'\n";
  EXPECT_TRUE(conn_support::glob(log.text(), sock)) << log.text();
  EXPECT_EQ(instance.errors(), 2);
}

TEST_F(ConnNSTest, ResolveOfPortGivesAnyAddressAndLocalName) {
  FakeResolver::host_name = "testhost";
  FakeResolver::add_v4(127, 0, 1, 1);
  FakeResolver::set_canonical("testhost.example.com");
  CONN_ADDRESS in, fqdn, sa;
  ConnInitPortAddress(&in, 5070);
  ASSERT_EQ(ConnAddressResolve(&in, 0, &fqdn, &sa, 0), 0);
  EXPECT_EQ(ip_of(sa), "0.0.0.0");
  EXPECT_EQ(port_of(sa), 5070);
  EXPECT_EQ(fqdn.kind, 4);
  EXPECT_STREQ(fqdn.data, "testhost.example.com");
  // Without a local host name the whole call fails, even though the wildcard address needs no
  // lookup.
  FakeResolver::host_name = nullptr;
  EXPECT_EQ(ConnAddressResolve(&in, 0, &fqdn, &sa, 0), 1007);
}

TEST_F(ConnNSTest, ResolveOfNumericHostUsesReverseLookup) {
  FakeResolver::reverse_name = "r.example.com";
  CONN_ADDRESS in, fqdn, sa;
  ConnInitHostPortAddress(&in, "192.0.2.5", 5060);
  ASSERT_EQ(ConnAddressResolve(&in, 0, &fqdn, &sa, 0), 0);
  EXPECT_EQ(ip_of(sa), "192.0.2.5");
  EXPECT_EQ(port_of(sa), 5060);
  EXPECT_STREQ(fqdn.data, "r.example.com");
  // A name found by reverse lookup carries port 0; a name found by forward lookup keeps the input
  // port, as the tests below show.
  EXPECT_EQ(fqdn.port, 0);
  CONN_ADDRINFO_EX info;
  ASSERT_EQ(ConnGetAddressInfo(&in, 0, &info, 0), 0);
  EXPECT_STREQ(info.host, "r.example.com");
  EXPECT_EQ(info.addrlen, 16u);
  FakeResolver::reverse_name = nullptr;
  log.clear();
  EXPECT_EQ(ConnAddressResolve(&sa, 0, &fqdn, nullptr, 0), 1007);
  EXPECT_TRUE(conn_support::glob(log.text(), "error: ConnNS:* cannot resolve ip address to the FQDN\n")) << log.text();
  EXPECT_EQ(instance.errors(), 1);
  // With both outputs null there is nothing to deliver, which counts as a bad argument (1014), not
  // as a failed lookup (1007).
  EXPECT_EQ(ConnAddressResolve(&sa, 0, nullptr, nullptr, 0), 1014);
}

TEST_F(ConnNSTest, ResolveOfNameWithIpv6) {
  if (!conn_enable_ipv6()) GTEST_SKIP() << "no IPv6 sockets here";
  // The order of the answers matters: the mapped IPv4 address comes first. RES_V4MAPPED makes the
  // resolve call pass over it and take 2001:db8::1, while the plain call further down takes the
  // first answer, ::ffff:10.0.0.1.
  FakeResolver::add_mapped(10, 0, 0, 1);
  FakeResolver::add_v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  FakeResolver::set_canonical("dual.example.com");
  CONN_ADDRESS in, fqdn, sa;
  ConnInitHostPortAddress(&in, "dual", 5060);
  ASSERT_EQ(ConnAddressResolve(&in, 0, &fqdn, &sa, RES_V4MAPPED), 0);
  EXPECT_EQ(ip_of(sa), "2001:db8::1");
  EXPECT_EQ(port_of(sa), 5060);
  EXPECT_STREQ(fqdn.data, "dual.example.com");
  EXPECT_EQ(fqdn.port, 5060);
  ASSERT_EQ(ConnAddressGetSockAddr(&in, &sa), 0);
  EXPECT_EQ(ip_of(sa), "::ffff:10.0.0.1");
  EXPECT_EQ(ConnAddressGetSockAddrEx(&in, &sa, 7), 1014);
}

TEST_F(ConnNSTest, NameLookupWithIpv4) {
  FakeResolver::add_v4(198, 51, 100, 7);
  FakeResolver::set_canonical("official.example.com");
  CONN_ADDRESS in, fqdn, sa;
  ConnInitHostPortAddress(&in, "alias", 5061);
  ASSERT_EQ(ConnAddressGetSockAddr(&in, &sa), 0);
  EXPECT_EQ(ip_of(sa), "198.51.100.7");
  EXPECT_EQ(sa.length, 16);
  // The socket address output may be null when only the name is wanted. The canonical name
  // replaces "alias", and port 5061 is kept.
  ASSERT_EQ(ConnAddressResolve(&in, 0, &fqdn, nullptr, 0), 0);
  EXPECT_STREQ(fqdn.data, "official.example.com");
  EXPECT_EQ(fqdn.port, 5061);
}

TEST_F(ConnNSTest, SmallEntries) {
  CONN_ADDRESS pipe, out;
  ConnInitPipeAddress(&pipe, "/p", 0);
  // A pipe address has no host to resolve, so these calls reject it as an argument with 1014,
  // unlike ConnGetAddressInfo above, which answers 1007.
  EXPECT_EQ(ConnNSGetSockAddr(nullptr, nullptr, &pipe, &out, 0), 1014);
  EXPECT_EQ(ConnAddressResolve(&pipe, 0, &out, nullptr, 0), 1014);
  EXPECT_EQ(ConnNSFreeQuery(nullptr), 1014);
  EXPECT_NE(log.text().find("Invalid argument 'query' == null\n"), std::string::npos);
  EXPECT_EQ(ConnNSFreeQuery(malloc(8)), 0);
  EXPECT_EQ(ConnNSCleanup(), 0);
}
