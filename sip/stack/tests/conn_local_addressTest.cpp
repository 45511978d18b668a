/*
 * Exercises the local-address helpers in three groups: classifying and bracketing address text,
 * choosing an address from a list of interfaces, and resolving a host name. The text tests are
 * plain tables run through the functions. The interface tests install their own list through
 * plat::ifaddrs_set_list, which the fixture's destructor takes away again, so a test that sets
 * none reads the real machine. FakeLookup answers the name lookups once it is installed as a
 * resolver hook. Failure paths are recognised by the trace text gathered in the fixture's sink,
 * and several IPv6 expectations depend on conn_ipv6_enabled().
 */
#include "cl2/conn_local_address.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "common2/src/conn/options/ConnOptions.h"
#include "ksip_test_sink.h"
#include "util/ksip_trace.h"
#include "platform/net/plat_ifaddr.h"
#include "platform/net/plat_resolver.h"

namespace {

// Both classifiers see each row, so a row accepted by one also proves that the other refuses it.
// The limits are on the number of digits: "1234.1.1.1" fails on a four-digit field and ":123456"
// on a six-digit port, while an empty port after the colon fails too. A colon alone does not make
// IPv6, as "abc:def" shows.
TEST(ConnLocalAddress, Literals) {
  static const struct {
    const char* text;
    bool v4, v6;
  } kCases[] = {
      {"192.168.1.10", true, false},
      {"192.168.1.10:5060", true, false},
      {"192.168.1.10:123456", false, false},
      {"1.2.3", false, false},
      {"1234.1.1.1", false, false},
      {"999.1.1.1", true, false},  // field values are not compared with 255
      {"1.2.3.4:", false, false},
      {"1.2.3.4x", false, false},
      {"[fe80::1]", false, true},
      {"::1", false, true},
      {"2001:db8::1", false, true},
      {"fe80::1%12", false, true},
      {"sip.example.com", false, false},
      {"abcde:1", false, false},
      {"abc:def", false, false},
      {"::", false, false},
      {"", false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(conn_is_ipv4_literal(c.text) != 0, c.v4) << c.text;
    EXPECT_EQ(conn_is_ipv6_literal(c.text) != 0, c.v6) << c.text;
  }
  EXPECT_FALSE(conn_is_ipv4_literal(nullptr));
  EXPECT_FALSE(conn_is_ipv6_literal(nullptr));
}

TEST(ConnLocalAddress, LinkLocalAndLoopback) {
  static const struct {
    const char* text;
    bool linkLocal, loopback;
  } kCases[] = {
      {"fe80::1", true, false},  {"[FE80::2]", true, false}, {"Fe80::1", false, false},
      {"fe80:1::", false, false}, {"127.0.0.1", false, true}, {"::1", false, true},
      {"[::1]", false, true},     {"127.0.0.2", false, false}, {"[::1]:5060", false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(conn_is_link_local(c.text) != 0, c.linkLocal) << c.text;
    EXPECT_EQ(conn_is_loopback(c.text) != 0, c.loopback) << c.text;
  }
}

// The text is rewritten in place. An IPv6 address loses its zone and port and gains brackets, and
// a mapped one becomes bare IPv4, again without the port. Plain IPv4 keeps its port, and text with
// too many groups, such as the ten in the last row, stays as it was.
TEST(ConnLocalAddress, Bracketing) {
  static const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"fe80::1%12", "[fe80::1]"},
      {"[2001:db8::1]:5060", "[2001:db8::1]"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"[::ffff:10.0.0.1]:5060", "10.0.0.1"},
      {"10.0.0.1", "10.0.0.1"},
      {"10.0.0.1:5060", "10.0.0.1:5060"},
      {"2001:db8::1", "[2001:db8::1]"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"[fe80::1%eth0]:5060", "[fe80::1]"},
      {"sip.example.com", "sip.example.com"},  // no address: left alone
      {"", ""},
      {"2001:0db8:1111:2222:3333:4444:5555:6666:7777:8888", "2001:0db8:1111:2222:3333:4444:5555:6666:7777:8888"},
  };
  for (const auto& c : kCases) {
    CKSString text(c.in);
    conn_bracket_ipv6_address(text);
    EXPECT_STREQ(text, c.out) << c.in;
  }
}

// The trace level and the interface list outlive a test object, so the destructor puts both back
// even when an ASSERT ended the test early.
class LocalInterfaces : public testing::Test {
 protected:
  LocalInterfaces() { ksip_set_trace_level(1, 3); }
  ~LocalInterfaces() override {
    plat::ifaddrs_set_list(nullptr, 0);
    ksip_set_trace_level(0, 0);
  }
  static plat::IfAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool up = true, bool loop = false) {
    plat::IfAddress x{};
    x.up = up;
    x.loopback = loop;
    x.family = plat::kAddrFamilyV4;
    x.bytes[0] = a;
    x.bytes[1] = b;
    x.bytes[2] = c;
    x.bytes[3] = d;
    return x;
  }
  // A text that does not parse marks the test as failed but still returns the entry, because
  // EXPECT does not leave the function.
  static plat::IfAddress V6(const char* text, bool up = true, bool loop = false) {
    plat::IfAddress x{};
    x.up = up;
    x.loopback = loop;
    x.family = plat::kAddrFamilyV6;
    EXPECT_TRUE(plat::text_to_v6(text, x.bytes)) << text;
    return x;
  }
  // As a member, the sink exists before the constructor body changes the trace level and is still
  // there while the destructor body runs.
  KsipTestSink sink;
};

TEST_F(LocalInterfaces, PreferredAddressOfEachFamily) {
  const plat::IfAddress list[] = {
      V4(127, 0, 0, 1, true, true), V4(10, 9, 9, 9, false), V6("::1", true, true), V6("fe80::1"),
      V4(192, 168, 1, 10),          V6("2001:db8::5"),     V4(192, 168, 1, 11),
  };
  // The 7 is the number of entries in list and has to change with it.
  plat::ifaddrs_set_list(list, 7);
  CKSString v4, v6;
  conn_get_local_ipv4_address(v4);
  EXPECT_STREQ(v4, "192.168.1.10") << "up, not loopback, first";
  conn_get_local_ipv6_address(v6);
  if (conn_ipv6_enabled()) {
    EXPECT_STREQ(v6, "[2001:db8::5]") << "not link-local wins";
  } else {
    EXPECT_STREQ(v6, "");
  }
  char buffer[CONN_ADDRESS_TEXT_SIZE] = "unchanged";
  // An unknown family leaves the caller's buffer untouched.
  conn_get_local_address(buffer, 5);
  EXPECT_STREQ(buffer, "unchanged") << "family 5";
}

TEST_F(LocalInterfaces, LinkLocalOnlyAndNone) {
  const plat::IfAddress linkLocal[] = {V6("::1", true, true), V6("fe80::1")};
  plat::ifaddrs_set_list(linkLocal, 2);
  char buffer[CONN_ADDRESS_TEXT_SIZE] = "";
  // This call gives the address without brackets and is expected to work whatever
  // conn_ipv6_enabled() says; the CKSString getter below adds the brackets.
  conn_get_local_address(buffer, 6);
  EXPECT_STREQ(buffer, "fe80::1") << "a link-local address when there is no other";
  if (conn_ipv6_enabled()) {
    CKSString v6;
    conn_get_local_ipv6_address(v6);
    EXPECT_STREQ(v6, "[fe80::1]");
  }

  // A count of 0 stands for a machine without addresses. The buffer variant then keeps its old
  // text, while the CKSString getter empties its argument, so "x" becomes "".
  plat::ifaddrs_set_list(linkLocal, 0);
  strcpy(buffer, "kept");
  conn_get_local_address(buffer, 4);
  EXPECT_STREQ(buffer, "kept");
  EXPECT_NE(sink.Text().find("no local IPV4 addresses retrieved\n"), std::string::npos);
  CKSString v4("x");
  conn_get_local_ipv4_address(v4);
  EXPECT_STREQ(v4, "");

  // A negative count makes the enumeration itself fail, which is traced with a different message
  // from an empty list.
  plat::ifaddrs_set_list(linkLocal, -1);
  conn_get_local_address(buffer, 6);
  EXPECT_NE(sink.Text().find("getaddrinfo failed, no local IPV6 addresses found\n"), std::string::npos);
}

TEST_F(LocalInterfaces, SystemListHasNoLoopback) {
  char text[64];
  int r = plat::local_address_text(plat::kAddrFamilyV4, text, sizeof text);
  ASSERT_GE(r, 0);
  // A positive result is accepted without looking at text, so the test also passes on a machine
  // that has no IPv4 address to offer.
  if (r == 0) {
    EXPECT_FALSE(conn_is_loopback(text)) << text;
    EXPECT_NE(strncmp(text, "127.", 4), 0) << "never the host name's 127.0.1.1";
  }
}

// Name lookups answered by a hook: IPv4 answers come mapped.
int FakeLookup(const char* host, bool, plat::AddrAnswers* out) {
  // Clearing the whole structure also sets count to 0, the index at which add starts.
  memset(out, 0, sizeof *out);
  auto add = [out](const char* v6) {
    plat::AddrAnswer& a = out->answer[out->count++];
    a.family = plat::kAddrFamilyV6;
    plat::text_to_v6(v6, a.bytes);
  };
  std::string h(host);
  if (h == "both.example") {
    // The link-local answer comes first, so a caller that prefers IPv6 has to pass over it to
    // reach 2001:db8::7.
    add("fe80::7");
    add("::ffff:192.0.2.1");
    add("2001:db8::7");
  } else if (h == "v4.example") {
    add("::ffff:192.0.2.2");
  } else {
    return -2;
  }
  return 0;
}

TEST_F(LocalInterfaces, ResolveFqdn) {
  plat::ResolverHooks hooks{};
  hooks.lookup_all_v6 = FakeLookup;
  // The hooks object is local, so the hook is removed at the end of the test before the object
  // goes away. The checks in between are EXPECTs, since a failing ASSERT would return with the
  // hook still installed.
  plat::resolver_set_hooks(&hooks);
  bool v6 = conn_ipv6_enabled() != 0;
  static const struct {
    const char* host;
    int flags;
    const char* v6on;
    const char* v6off;
  } kCases[] = {
      {"both.example", 0, "192.0.2.1", "192.0.2.1"},  // 0 counts as "prefer IPv4"
      {"both.example", 2, "192.0.2.1", "192.0.2.1"},
      {"both.example", 1, "[2001:db8::7]", "192.0.2.1"},
      {"v4.example", 1, "192.0.2.2", "192.0.2.2"},
      {"missing.example", 0, "", ""},
      {"", 0, "", ""},
  };
  for (const auto& c : kCases) {
    // The "junk" shows that a failed lookup empties the buffer, unlike conn_get_local_address,
    // which keeps the old text.
    char buffer[CONN_ADDRESS_TEXT_SIZE] = "junk";
    conn_resolve_fqdn(c.host, c.flags, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, v6 ? c.v6on : c.v6off) << c.host << " " << c.flags;
  }
  EXPECT_NE(sink.Text().find("getaddrinfo failed, ResolveFqdn failed\n"), std::string::npos);
  char small[8] = "junk";
  conn_resolve_fqdn("both.example", 2, small, sizeof small);
  EXPECT_STREQ(small, "");
  EXPECT_NE(sink.Text().find("buffer too small, no IP addresses retrieved for both.example\n"), std::string::npos);
  plat::resolver_set_hooks(nullptr);
}

}  // namespace
