/*
 * Pins the exact shape and the return values of generated names and of the version text, including
 * what happens when the buffer is too small.
 */
#include "cmn_names.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

TEST(CmnNames, GuidName) {
  char a[64], b[64];
  EXPECT_EQ(cmn_guid_name(a, "x", sizeof a), 38);
  EXPECT_EQ(cmn_guid_name(b, "x", sizeof b), 38);
  std::string s = a;
  ASSERT_EQ(s.size(), 38u);
  EXPECT_EQ(s.substr(0, 2), "x-");
  for (size_t i = 2; i < s.size(); ++i) {
    char c = s[i];
    // The usual GUID dash positions 8, 13, 18 and 23, moved by the two characters of "x-".
    bool dash = i == 10 || i == 15 || i == 20 || i == 25;
    EXPECT_TRUE(dash ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) << s;
  }
  // Index 16 is the version digit and index 21 the variant digit of a random (version 4) GUID.
  EXPECT_EQ(s[16], '4') << s;
  EXPECT_NE(strchr("89AB", s[21]), nullptr) << s;
  EXPECT_STRNE(a, b);
  EXPECT_LT(cmn_guid_name(a, "x", 20), 0);  // does not fit
  EXPECT_LT(strlen(a), 20u);
}

TEST(CmnNames, SpoolFileName) {
  char b[32];
  EXPECT_EQ(cmn_spool_file_name(b, "p", 7), 7);
  EXPECT_STREQ(b, "p-7.qsp");
  EXPECT_EQ(cmn_spool_file_name(b, "base", -12, sizeof b), 12);
  EXPECT_STREQ(b, "base--12.qsp");
  // Seven characters plus the terminator need 8 bytes; with 7 the result is an empty string, not a
  // cut name.
  EXPECT_EQ(cmn_spool_file_name(b, "p", 7, 7), -1);  // needs 8 bytes
  EXPECT_STREQ(b, "");
  EXPECT_EQ(cmn_spool_file_name(nullptr, "p", 7), -1);
}

TEST(CmnNames, UtilVersion) {
  std::string v = cmn_util_version();
  // The shortest valid text has four single digits, three dots and " MT": 10 characters.
  ASSERT_GE(v.size(), 10u);
  EXPECT_EQ(v.substr(v.size() - 3), " MT");
  int dots = 0;
  for (char c : v.substr(0, v.size() - 3)) {
    if (c == '.') ++dots;
    else EXPECT_TRUE(c >= '0' && c <= '9') << v;
  }
  EXPECT_EQ(dots, 3);
}

}  // namespace
