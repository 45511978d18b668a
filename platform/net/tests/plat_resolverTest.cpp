/*
 * Tests the numeric conversions, the lookups of the real system and the hooks that replace them.
 * The lookups use numeric hosts, so the results do not depend on a name server. The hooks stay
 * installed until a null pointer is set, which the last test does before its final check.
 */
#include "plat_resolver.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

TEST(PlatResolver, NumericConversions) {
  uint8_t v4[4], v6[16];
  char text[64];
  ASSERT_TRUE(plat::text_to_v4("192.0.2.1", v4));
  EXPECT_EQ(v4[0], 192);
  EXPECT_EQ(v4[3], 1);
  ASSERT_TRUE(plat::v4_to_text(v4, text, sizeof(text)));
  EXPECT_STREQ(text, "192.0.2.1");
  // The text has 9 characters and needs a tenth byte for the NUL.
  EXPECT_FALSE(plat::v4_to_text(v4, text, 9));  // does not fit
  EXPECT_FALSE(plat::text_to_v4("192.0.2", v4));
  EXPECT_FALSE(plat::text_to_v4("::1", v4));
  EXPECT_FALSE(plat::text_to_v4(nullptr, v4));
  // In a mapped address bytes 10 and 11 are 0xff and the IPv4 address fills bytes 12 to 15.
  ASSERT_TRUE(plat::text_to_v6("::ffff:10.0.0.1", v6));
  EXPECT_EQ(v6[10], 0xff);
  EXPECT_EQ(v6[15], 1);
  ASSERT_TRUE(plat::v6_to_text(v6, text, sizeof(text)));
  EXPECT_STREQ(text, "::ffff:10.0.0.1");
  EXPECT_FALSE(plat::text_to_v6("host.example", v6));
}

TEST(PlatResolver, SystemLookups) {
  plat::AddrAnswers a;
  ASSERT_EQ(plat::lookup_all_v6("127.0.0.1", false, &a), 0);
  ASSERT_GE(a.count, 1);
  EXPECT_EQ(a.answer[0].family, plat::kAddrFamilyV6);  // mapped
  EXPECT_EQ(a.answer[0].bytes[10], 0xff);
  EXPECT_EQ(a.answer[0].bytes[12], 127);
  int os_error = 0;
  ASSERT_EQ(plat::lookup_v4("127.0.0.1", &a, &os_error), 0);
  EXPECT_EQ(a.answer[0].family, plat::kAddrFamilyV4);
  char name[plat::kNameSize];
  EXPECT_EQ(plat::local_host_name(name, sizeof(name)), 0);
  EXPECT_GT(strlen(name), 0u);
}

namespace {
// Shows whether a lookup reached the fake or the system.
int g_calls = 0;
int fake_v4(const char* host, plat::AddrAnswers* out, int*) {
  ++g_calls;
  *out = plat::AddrAnswers();
  out->count = 1;
  out->answer[0].family = plat::kAddrFamilyV4;
  out->answer[0].bytes[0] = 10;
  snprintf(out->canonical, sizeof(out->canonical), "%s.fake", host);
  return 0;
}
}  // namespace

TEST(PlatResolver, HooksReplaceOnlyTheirEntries) {
  // Static, so the table outlives its installation.
  static const plat::ResolverHooks hooks = {nullptr, &fake_v4, nullptr, nullptr};
  plat::resolver_set_hooks(&hooks);
  plat::AddrAnswers a;
  EXPECT_EQ(plat::lookup_v4("x", &a, nullptr), 0);
  EXPECT_EQ(g_calls, 1);
  EXPECT_STREQ(a.canonical, "x.fake");
  EXPECT_EQ(plat::lookup_all_v6("127.0.0.1", false, &a), 0);  // still the system
  EXPECT_EQ(g_calls, 1);
  plat::resolver_set_hooks(nullptr);
  EXPECT_EQ(plat::lookup_v4("127.0.0.1", &a, nullptr), 0);
  // Still 1: the lookup after the reset bypassed the fake.
  EXPECT_EQ(g_calls, 1);
}
