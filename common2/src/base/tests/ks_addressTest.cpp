/*
 * Checks the link-local and IPv4-mapped tests on raw 16-byte IPv6 addresses, using literals that
 * inet_pton turns into bytes.
 */
#include "ks_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

TEST(KsAddress, LinkLocalAndMapped) {
  struct Case {
    const char* ip;
    bool link_local;
    bool mapped;
  };
  // Link-local fixes the top ten bits, so febf still matches while fe7f and fec0 lie just outside.
  const Case cases[] = {
      {"fe80::1", true, false},
      {"febf:ffff::1", true, false},
      {"fec0::1", false, false},
      {"fe7f::1", false, false},
      {"::ffff:10.1.2.3", false, true},
      {"::fffe:10.1.2.3", false, false},
      {"0:0:0:0:1:ffff:a01:203", false, false},
      {"::1", false, false},
      {"2001:db8::1", false, false},
  };
  for (const Case& c : cases) {
    uint8_t a[16];
    ASSERT_EQ(inet_pton(AF_INET6, c.ip, a), 1) << c.ip;
    EXPECT_EQ(ks_is_link_local6(a) != 0, c.link_local) << c.ip;
    EXPECT_EQ(ks_is_ipv4_mapped(a) != 0, c.mapped) << c.ip;
  }
}
