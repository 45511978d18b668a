/*
 * Checks 20-byte ids made of a 16-byte GUID and a 4-byte counter, and their 32-character text
 * form. Creation starts the counter at 0, and the next id normally changes the counter alone.
 */
#include "util/ksip_id20.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

TEST(KsipId20, CreateAndCounter) {
  uint8_t id[KSIP_ID20_BYTES];
  ASSERT_EQ(ksip_id20_create(id), 0);
  EXPECT_EQ(id[6] >> 4, 4);  // a version-4 GUID in network order
  EXPECT_EQ(id[16] | id[17] | id[18] | id[19], 0);
  uint8_t guid[16];
  memcpy(guid, id, 16);
  // The counter has its high byte first: 00 FF plus one carries into byte 18 and gives 01 00.
  id[18] = 0x00;
  id[19] = 0xFF;
  ASSERT_EQ(ksip_id20_next(id), 0);
  EXPECT_EQ(id[18], 0x01);
  EXPECT_EQ(id[19], 0x00);
  EXPECT_EQ(memcmp(id, guid, 16), 0);
  memset(id + 16, 0xFF, 4);
  ASSERT_EQ(ksip_id20_next(id), 0);
  EXPECT_NE(memcmp(id, guid, 16), 0) << "an exhausted counter makes a new GUID part";
  EXPECT_EQ(id[16] | id[17] | id[18] | id[19], 0);
  EXPECT_EQ(ksip_id20_create(nullptr), -1);
  EXPECT_EQ(ksip_id20_next(nullptr), -1);
}

TEST(KsipId20, Base32HexText) {
  // RFC 4648 base32hex, 5-byte blocks: "fooba" is "CPNMUOJ1" (section 10).
  uint8_t id[KSIP_ID20_BYTES];
  memcpy(id, "foobafoobafoobafooba", 20);
  // 20 bytes are 160 bits, at 5 bits a character 32 characters, plus the terminator. A size of 32
  // is therefore refused below.
  char text[33];
  ASSERT_EQ(ksip_id20_to_text(id, text, sizeof text), 0);
  EXPECT_STREQ(text, "CPNMUOJ1CPNMUOJ1CPNMUOJ1CPNMUOJ1");
  memset(id, 0xFF, sizeof id);
  ASSERT_EQ(ksip_id20_to_text(id, text, sizeof text), 0);
  EXPECT_EQ(std::string(text), std::string(32, 'V'));

  ASSERT_EQ(ksip_id20_create(id), 0);
  ASSERT_EQ(ksip_id20_to_text(id, text, sizeof text), 0);
  uint8_t back[KSIP_ID20_BYTES];
  ASSERT_EQ(ksip_id20_from_text(text, back), 0);
  EXPECT_EQ(memcmp(id, back, sizeof id), 0);

  std::string lower = text;
  lower[3] = 'a';
  // A lower-case letter, 31 characters, 33 characters, and a 'W', which lies just past 'V', the
  // last digit.
  const std::string refused[] = {lower, std::string(text, 31), std::string(text) + "0", std::string(31, '0') + "W"};
  for (const std::string& r : refused) EXPECT_EQ(ksip_id20_from_text(r.c_str(), back), -1) << r;
  // back still holds the id decoded before the refused texts.
  EXPECT_EQ(memcmp(id, back, sizeof id), 0) << "a refused text changes nothing";
  EXPECT_EQ(ksip_id20_to_text(id, text, 32), -1);
  EXPECT_EQ(ksip_id20_from_text(nullptr, back), -1);
}
