/*
 * Tests how one local address per family is chosen, first over an injected list that holds a
 * candidate for each reason to be passed over, then over the machine's own interfaces. An injected
 * list stays in force until a null one is set, so the first test ends by restoring the system.
 */
#include "platform/net/plat_ifaddr.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

// Bad text is reported with EXPECT, as ASSERT cannot be used in a function that returns a value.
plat::IfAddress Make(int family, const char* text, bool up = true, bool loopback = false) {
  plat::IfAddress a{};
  a.up = up;
  a.loopback = loopback;
  a.family = family;
  bool ok = family == plat::kAddrFamilyV4 ? plat::text_to_v4(text, a.bytes) : plat::text_to_v6(text, a.bytes);
  EXPECT_TRUE(ok) << text;
  return a;
}

TEST(PlatIfaddr, InjectedListPreference) {
  // The good IPv4 address comes last of its family, so taking the first entry would fail.
  const plat::IfAddress list[] = {
      Make(plat::kAddrFamilyV4, "127.0.0.1", true, true), Make(plat::kAddrFamilyV4, "169.254.3.3"),
      Make(plat::kAddrFamilyV4, "10.1.1.1", false),       Make(plat::kAddrFamilyV4, "10.2.2.2"),
      Make(plat::kAddrFamilyV6, "fe80::9"),               Make(plat::kAddrFamilyV6, "fe80::a"),
  };
  plat::ifaddrs_set_list(list, 6);
  char text[64];
  EXPECT_EQ(plat::local_address_text(plat::kAddrFamilyV4, text, sizeof text), 0);
  EXPECT_STREQ(text, "10.2.2.2") << "link-local, down and loopback lose";
  EXPECT_EQ(plat::local_address_text(plat::kAddrFamilyV6, text, sizeof text), 0);
  EXPECT_STREQ(text, "fe80::9") << "the first link-local one when there is no other";
  // 3 is neither family, so no address is found.
  EXPECT_EQ(plat::local_address_text(3, text, sizeof text), 1);
  EXPECT_EQ(plat::local_address_text(plat::kAddrFamilyV4, text, 4), 1) << "does not fit";
  EXPECT_STREQ(text, "");
  plat::IfAddress out[2];
  EXPECT_EQ(plat::interface_addresses(out, 2), 2);
  // Only the loopback entry remains, and it is not used even as a last resort.
  plat::ifaddrs_set_list(list, 1);
  EXPECT_EQ(plat::local_address_text(plat::kAddrFamilyV4, text, sizeof text), 1);
  plat::ifaddrs_set_list(list, -1);
  EXPECT_EQ(plat::local_address_text(plat::kAddrFamilyV4, text, sizeof text), -1);
  plat::ifaddrs_set_list(nullptr, 0);
}

TEST(PlatIfaddr, SystemList) {
  plat::IfAddress list[plat::kMaxIfAddresses];
  int n = plat::interface_addresses(list, plat::kMaxIfAddresses);
  ASSERT_GE(n, 1) << "at least the loopback interface";
  bool loopback = false;
  for (int i = 0; i < n; ++i) loopback = loopback || list[i].loopback;
  EXPECT_TRUE(loopback);
  char text[64];
  int r = plat::local_address_text(plat::kAddrFamilyV4, text, sizeof text);
  // 1 is allowed, for a machine with nothing but loopback.
  EXPECT_GE(r, 0);
  if (r == 0) {
    EXPECT_NE(strncmp(text, "127.", 4), 0) << text;
  }
}

}  // namespace
