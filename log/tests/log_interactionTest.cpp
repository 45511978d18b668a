/*
 * Checks which attributes of a message go into the packed block, in what order and in what text
 * form. Build packs a message, unpacks the block again and returns its pairs, which the tests
 * compare as a whole. The number given to msg_new comes last, as OPER with a line break.
 */
#include "log_interaction.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log_codes.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Build(msg_t* message) {
  TLogAttrPacker* packer = nullptr;
  EXPECT_EQ(log_attr_packer_create(&packer), LOG_OK);
  // Left in the packer on purpose: no expected list has it, so the call must drop earlier pairs.
  log_attr_packer_add(packer, "stale", "pair");
  const void* block = nullptr;
  int length = 0;
  EXPECT_EQ(log_interaction_attributes(packer, message, &block, &length), LOG_OK);
  TLogAttrTable* table = nullptr;
  EXPECT_EQ(log_attr_unpack(block, length, &table), LOG_OK);
  Pairs pairs;
  // EXPECT_EQ does not stop the function, so a failed unpack can arrive here with a null table.
  for (int i = 0; table && i < table->count; ++i) pairs.emplace_back(table->pairs[i].name, table->pairs[i].value);
  log_attr_table_free(table);
  log_attr_packer_destroy(packer);
  return pairs;
}

TEST(LogInteractionAttributes, KnownAttributesThenOper) {
  msg_t* m = msg_new(2017);
  // Added oldest first; the message's iterator walks them newest first.
  msg_add_string(m, 24, "odn");
  msg_add_int(m, 55, 1);              // not known: skipped
  msg_add_string(m, 18, "5551234");   // DNIS
  msg_add_int(m, 19, 7);              // ANI as a number: no text to take
  msg_add_long(m, 106, 1, 2);         // FIID
  // The low half comes first, the high half second, and the text shows them the other way round.
  msg_add_long(m, 9, int32_t(0xDEADBEEF), 0x00ABCDEF);
  // An int is widened with its sign, so -1 prints as sixteen F digits.
  msg_add_int(m, 11, -1);             // PIID
  msg_add_string(m, 20, "tdn");
  const Pairs expected = {
      {"TDN", "tdn"},
      {"PIID", "FFFFFFFFFFFFFFFF"},
      {"IID", "00ABCDEFDEADBEEF"},
      {"FIID", "0000000200000001"},
      {"DNIS", "5551234"},
      {"ODN", "odn"},
      {"OPER", "2017\n"},
  };
  EXPECT_EQ(Build(m), expected);
  msg_free(m);
}

TEST(LogInteractionAttributes, WithoutIidEndsWithIidZeroAndOper) {
  msg_t* m = msg_new(-3);
  // An OIID does not stand in for the IID, which is still added as "0".
  msg_add_long(m, 82, 0, 1);
  const Pairs expected = {{"OIID", "0000000100000000"}, {"IID", "0"}, {"OPER", "-3\n"}};
  EXPECT_EQ(Build(m), expected);
  msg_free(m);
  msg_t* empty = msg_new(0);
  EXPECT_EQ(Build(empty), (Pairs{{"IID", "0"}, {"OPER", "0\n"}}));
  msg_free(empty);
}

TEST(LogInteractionAttributes, MissingArguments) {
  TLogAttrPacker* packer = nullptr;
  ASSERT_EQ(log_attr_packer_create(&packer), LOG_OK);
  const void* block;
  int length;
  msg_t* m = msg_new(1);
  EXPECT_EQ(log_interaction_attributes(nullptr, m, &block, &length), LOG_ERR_BAD_ARGUMENT);
  EXPECT_EQ(log_interaction_attributes(packer, nullptr, &block, &length), LOG_ERR_BAD_ARGUMENT);
  msg_free(m);
  log_attr_packer_destroy(packer);
}

}  // namespace
