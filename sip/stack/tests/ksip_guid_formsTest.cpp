/*
 * Checks GUID creation and the conversions to and from text and network-order bytes. A created
 * GUID goes out to text and back and must compare equal; fixed values then pin the field layout,
 * the refusals and the hash.
 */
#include "util/ksip_guid_forms.h"

#include <gtest/gtest.h>
#include <string.h>

#include "util/ksip_guid.h"

TEST(KsipGuidForms, CreateGivesVersion4WithVariant10) {
  // Random bits would pass both checks by chance once in 64 tries, hence the many rounds.
  for (int i = 0; i < 200; ++i) {
    ksip_uuid_t g;
    ASSERT_EQ(ksip_uuid_create(&g), 0);
    EXPECT_EQ(g.data3 >> 12, 4);
    EXPECT_EQ(g.data4[0] & 0xC0, 0x80);
  }
  EXPECT_EQ(ksip_uuid_create(nullptr), 2);
}

TEST(KsipGuidForms, TextRoundTripAndRefusals) {
  ksip_uuid_t g, back;
  ASSERT_EQ(ksip_uuid_create(&g), 0);
  char text[KSIP_UUID_TEXT_SIZE];
  ASSERT_EQ(ksip_uuid_to_string(&g, text), 0);
  ASSERT_EQ(ksip_uuid_from_string(&back, text), 0);
  EXPECT_EQ(ksip_uuid_compare(&g, &back), 0);

  // The first digit of the fourth group holds the variant: 8 is 1000, 0 is 0000, C is 1100 and E
  // is 1110. A text with 10 fields lacks the last of the six node bytes.
  struct {
    const char* text;
    int result;
  } cases[] = {
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", 0},  // RFC 4122 variant 10
      {"6ba7b810-9dad-11d1-00b4-00c04fd430c8", 0},  // variant 0
      {"6BA7B810-9DAD-11D1-C0B4-00C04FD430C8", 0},  // variant 110
      {"6BA7B810-9DAD-11D1-E0B4-00C04FD430C8", 2},  // reserved variant 111
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430", 2},    // 10 fields
      {"6BA7B810-9DAD-11D1", 2},
      {"not a guid", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(ksip_uuid_from_string(&back, c.text), c.result) << c.text;
  ASSERT_EQ(ksip_uuid_from_string(&back, "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), 0);
  EXPECT_EQ(back.data1, 0x6BA7B810u);
  EXPECT_EQ(back.data2, 0x9DAD);
  EXPECT_EQ(back.data3, 0x11D1);
  EXPECT_EQ(back.data4[0], 0x80);
  EXPECT_EQ(back.data4[7], 0xC8);
  // A null text is accepted and gives the nil GUID, while a null destination is an error.
  EXPECT_EQ(ksip_uuid_from_string(&back, nullptr), 0);
  EXPECT_EQ(ksip_uuid_is_nil(&back), 1);
  EXPECT_EQ(ksip_uuid_from_string(nullptr, "x"), 2);
}

TEST(KsipGuidForms, NetworkOrderBytesAndHash) {
  ksip_uuid_t g = {0x04030201u, 0x0605, 0x0807, {0x09, 0x0a, 0x0b, 0x0c, 0xfd, 0xfe, 0xff, 0x80}};
  uint8_t bytes[16];
  ASSERT_EQ(ksip_uuid_to_bytes(&g, bytes, 16), 16);
  // The first three fields are written with their high byte first; the eight trailing bytes keep
  // their order.
  const uint8_t expected[16] = {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07,
                                0x09, 0x0a, 0x0b, 0x0c, 0xfd, 0xfe, 0xff, 0x80};
  EXPECT_EQ(memcmp(bytes, expected, 16), 0);
  ksip_uuid_t back;
  ASSERT_EQ(ksip_uuid_from_bytes(&back, bytes, 16), 16);
  EXPECT_EQ(ksip_uuid_compare(&g, &back), 0);
  // Success returns the 16 bytes handled; a size one byte short returns 0.
  EXPECT_EQ(ksip_uuid_to_bytes(&g, bytes, 15), 0);
  EXPECT_EQ(ksip_uuid_from_bytes(&back, bytes, 15), 0);
  EXPECT_EQ(ksip_uuid_from_bytes(nullptr, bytes, 16), 0);
  // Bytes 1..12, FD, FE, FF, 80 in memory order as signed: c0 = -56, c1 = 528.
  EXPECT_EQ(ksip_uuid_hash(&g), 74 * 256 + 237);
}
