/*
 * Checks the text form of a UUID, the version and variant digits of random ones, and the result
 * codes 0, 1 and 2. The failure test makes the random source fail on demand and switches that off
 * again before it expects success.
 */
#include "ksip_uuid.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/os/plat_random.h"

namespace {

// Upper-case 8-4-4-4-12 with version nibble 4 and variant 8..B.
bool version_four_text(const std::string& t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = t[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  // Index 14 opens the third group and index 19 the fourth, behind the dashes at 13 and 18.
  return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'A' || t[19] == 'B');
}

TEST(KsipUuid, TextForm) {
  ksip_uuid_t u = {0x01234567, 0x89AB, 0x4DEF, {0x81, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  char text[KSIP_UUID_TEXT_SIZE];
  EXPECT_EQ(ksip_uuid_to_string(&u, text), 0);
  EXPECT_STREQ(text, "01234567-89AB-4DEF-8123-456789ABCDEF");
  ksip_uuid_t small = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 0xA}};
  ksip_uuid_to_string(&small, text);
  EXPECT_STREQ(text, "00000001-0002-0003-0000-00000000000A");
  EXPECT_EQ(ksip_uuid_to_string(nullptr, text), 2);
  EXPECT_EQ(ksip_uuid_to_string(&u, nullptr), 2);
}

TEST(KsipUuid, RandomVersionFour) {
  std::string previous;
  for (int i = 0; i < 64; ++i) {
    ksip_uuid_t u;
    // A failed create must end the test here, since u would be formatted without having been
    // filled.
    ASSERT_EQ(ksip_uuid_create(&u), 0);
    char text[KSIP_UUID_TEXT_SIZE];
    ksip_uuid_to_string(&u, text);
    EXPECT_TRUE(version_four_text(text)) << text;
    // The first round compares with an empty string; each later one compares with its direct
    // predecessor.
    EXPECT_NE(previous, text);
    previous = text;
  }
}

TEST(KsipUuid, Failures) {
  EXPECT_EQ(ksip_uuid_create(nullptr), 2);
  plat::random_fake_failure(ENOSYS);
  ksip_uuid_t u;
  EXPECT_EQ(ksip_uuid_create(&u), 1);
  plat::random_fake_failure(0);
  EXPECT_EQ(ksip_uuid_create(&u), 0);
}

}  // namespace
