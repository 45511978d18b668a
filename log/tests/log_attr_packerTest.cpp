/*
 * Packs name/value pairs into a byte block, compares the bytes, and feeds good and damaged blocks
 * to the unpacker. A packer goes through create, add, finish and destroy, with reset emptying it
 * for another round; unpacking yields a table that has its own free call. The tests share no
 * state: each creates its own packer, and Pack copies the finished block into a vector, so bytes
 * can be compared or corrupted after the packer is reset or destroyed.
 */
#include "log_attr_packer.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_codes.h"

namespace {

// The outputs start as null and 0, so a refused finish that leaves them alone gives an empty
// vector, after the expectation has already failed.
std::vector<unsigned char> Pack(TLogAttrPacker* p) {
  const void* block = nullptr;
  int length = 0;
  EXPECT_EQ(log_attr_packer_finish(p, &block, &length), LOG_OK);
  const unsigned char* b = static_cast<const unsigned char*>(block);
  return std::vector<unsigned char>(b, b + length);
}

TEST(LogAttrPacker, SinglePairLayout) {
  TLogAttrPacker* p = nullptr;
  ASSERT_EQ(log_attr_packer_create(&p), LOG_OK);
  ASSERT_EQ(log_attr_packer_add(p, "IID", "0"), LOG_OK);
  // Numbers are big-endian and text sizes count the NUL. Length 15 and pair count 1 form the
  // header, then come type byte 0, size 4 with "IID" and size 2 with "0": 4 + 1 + (2 + 4) + (2 +
  // 2) = 15.
  const std::vector<unsigned char> expected = {0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x04, 0x49,
                                               0x49, 0x44, 0x00, 0x00, 0x02, 0x30, 0x00};
  EXPECT_EQ(Pack(p), expected);
  // Reset starts an empty block again.
  EXPECT_EQ(log_attr_packer_reset(p), LOG_OK);
  // The length field counts the header itself, so an empty block says 4, not 0.
  EXPECT_EQ(Pack(p), (std::vector<unsigned char>{0x00, 0x04, 0x00, 0x00}));
  EXPECT_EQ(log_attr_packer_destroy(p), LOG_OK);
}

TEST(LogAttrPacker, TextLimitsAndBadPackers) {
  TLogAttrPacker* p = nullptr;
  ASSERT_EQ(log_attr_packer_create(&p), LOG_OK);
  const std::string n255(255, 'n'), n256(256, 'n');
  struct Case {
    const char* what;
    const char* name;
    const char* value;
    int answer;
  } cases[] = {
      {"255-character name", n255.c_str(), "v", LOG_OK},
      {"255-character value", "n", n255.c_str(), LOG_OK},
      {"256-character name", n256.c_str(), "v", LOG_ERR_BAD_ARGUMENT},
      {"256-character value", "n", n256.c_str(), LOG_ERR_BAD_ARGUMENT},
      {"null name", nullptr, "v", LOG_ERR_BAD_ARGUMENT},
      {"null value", "n", nullptr, LOG_ERR_BAD_ARGUMENT},
      {"empty texts", "", "", LOG_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(log_attr_packer_add(p, c.name, c.value), c.answer);
  }
  // Three of the seven rows are accepted: the two 255-character ones and the empty texts. A
  // refused add must not change the count.
  EXPECT_EQ(p->count, 3);
  const void* block;
  int length;
  EXPECT_EQ(log_attr_packer_finish(p, nullptr, &length), LOG_ERR_BAD_ARGUMENT);
  // Only the copy loses its magic, so p itself still passes the check in the destroy at the end.
  TLogAttrPacker forged = *p;
  forged.magic = 0;
  EXPECT_EQ(log_attr_packer_add(&forged, "a", "b"), LOG_ERR_BAD_ARGUMENT);
  EXPECT_EQ(log_attr_packer_finish(&forged, &block, &length), LOG_ERR_BAD_ARGUMENT);
  EXPECT_EQ(log_attr_packer_reset(nullptr), LOG_ERR_BAD_ARGUMENT);
  EXPECT_EQ(log_attr_packer_destroy(nullptr), LOG_ERR_BAD_ARGUMENT);
  EXPECT_EQ(log_attr_packer_create(nullptr), LOG_ERR_BAD_ARGUMENT);
  EXPECT_EQ(log_attr_packer_destroy(p), LOG_OK);
}

TEST(LogAttrPacker, GrowsAndReadsBack) {
  TLogAttrPacker* p = nullptr;
  ASSERT_EQ(log_attr_packer_create(&p), LOG_OK);
  int expected_length = 4;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "name" + std::to_string(i), value = std::string(size_t(i % 50), 'v');
    ASSERT_EQ(log_attr_packer_add(p, name.c_str(), value.c_str()), LOG_OK);
    // A pair costs a type byte and two 2-byte sizes, then both texts with their NULs. For i = 199
    // that is 5 + 8 + 50 = 63.
    expected_length += 5 + int(name.size() + 1 + value.size() + 1);
  }
  EXPECT_GT(p->capacity, 1024);
  const std::vector<unsigned char> block = Pack(p);
  ASSERT_EQ(int(block.size()), expected_length);
  // The total is 7594, or 0x1DAA, so a wrong byte order or a lost high byte would show here.
  EXPECT_EQ((block[0] << 8) | block[1], expected_length);
  EXPECT_EQ((block[2] << 8) | block[3], 200);
  TLogAttrTable* table = nullptr;
  ASSERT_EQ(log_attr_unpack(block.data(), int(block.size()), &table), LOG_OK);
  ASSERT_EQ(table->count, 200);
  EXPECT_STREQ(table->pairs[199].name, "name199");
  EXPECT_EQ(std::string(table->pairs[49].value), std::string(49, 'v'));
  EXPECT_EQ(log_attr_table_free(table), LOG_OK);
  EXPECT_EQ(log_attr_table_free(nullptr), LOG_ERR_BAD_ARGUMENT);
  EXPECT_EQ(log_attr_packer_destroy(p), LOG_OK);
}

// The 16-bit length field bounds the block; the packer refuses to pass it.
TEST(LogAttrPacker, StopsBeforeTheLengthFieldOverflows) {
  TLogAttrPacker* p = nullptr;
  ASSERT_EQ(log_attr_packer_create(&p), LOG_OK);
  const std::string text(255, 't');
  int added = 0;
  while (log_attr_packer_add(p, text.c_str(), text.c_str()) == LOG_OK) ++added;
  // A pair of 255-character texts takes 517 bytes, so 65531 / 517 gives 126 pairs and a block of
  // 65146 bytes; one more would need 65663, above 0xFFFF.
  EXPECT_EQ(added, (0xFFFF - 4) / (5 + 256 + 256));
  const std::vector<unsigned char> block = Pack(p);
  TLogAttrTable* table = nullptr;
  ASSERT_EQ(log_attr_unpack(block.data(), int(block.size()), &table), LOG_OK);
  EXPECT_EQ(table->count, added);
  log_attr_table_free(table);
  log_attr_packer_destroy(p);
}

TEST(LogAttrUnpack, RejectsMalformedBlocks) {
  TLogAttrPacker* p = nullptr;
  ASSERT_EQ(log_attr_packer_create(&p), LOG_OK);
  log_attr_packer_add(p, "IID", "0");
  const std::vector<unsigned char> good = Pack(p);
  log_attr_packer_destroy(p);
  // Offsets in the good block: 0 length, 2 pair count, 4 type, 5 name size, 7 name, 11 value size,
  // 13 value, 14 its NUL. Most rows damage one of these; with a count of 2, for instance, the
  // second pair would start at offset 15, just past the end.
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    int length;  // -1: the byte count
  } cases[] = {
      {"length field one more than given", [&] { auto b = good; b[1]++; return b; }(), -1},
      {"given length one more than the field", [&] { auto b = good; b.push_back(0); return b; }(), -1},
      {"three bytes", {0x00, 0x03, 0x00}, -1},
      {"type byte not 0", [&] { auto b = good; b[4] = 1; return b; }(), -1},
      {"name size past the end", [&] { auto b = good; b[6] = 0x40; return b; }(), -1},
      {"value size past the end", [&] { auto b = good; b[12] = 0x09; return b; }(), -1},
      {"text without its NUL", [&] { auto b = good; b[14] = 'x'; return b; }(), -1},
      {"more pairs than bytes", [&] { auto b = good; b[3] = 2; return b; }(), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLogAttrTable* table = nullptr;
    const int length = c.length < 0 ? int(c.bytes.size()) : c.length;
    EXPECT_EQ(log_attr_unpack(c.bytes.data(), length, &table), LOG_ERR_BAD_ARGUMENT);
    // A refused block must not leave a table behind, as the caller would have to free it.
    EXPECT_EQ(table, nullptr);
  }
  TLogAttrTable* table = nullptr;
  EXPECT_EQ(log_attr_unpack(good.data(), int(good.size()), nullptr), LOG_ERR_BAD_ARGUMENT);
  ASSERT_EQ(log_attr_unpack(good.data(), int(good.size()), &table), LOG_OK);
  EXPECT_STREQ(table->pairs[0].name, "IID");
  EXPECT_STREQ(table->pairs[0].value, "0");
  log_attr_table_free(table);
}

}  // namespace
