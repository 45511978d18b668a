/*
 * Checks that method names and ids map to each other, with 0 for a text that is not exactly a
 * known name.
 */
#include "message/ksip_method.h"

#include <gtest/gtest.h>
#include <string.h>

TEST(KsipMethod, IdsAreCaseSensitiveWholeNames) {
  struct {
    const char* text;
    int id;
  } cases[] = {
      {"INVITE", 6}, {"ACK", 1},      {"PUBLISH", 15}, {"SUBSCRIBE", 10}, {"invite", 0},
      {"INV", 0},    {"INVITES", 0},  {"SUBSCRIBES", 0}, {"AC", 0},      {"UNKNOWN", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ksip_method_id(c.text, static_cast<int>(strlen(c.text))), c.id) << c.text;
  // Only "INV" is within the length, so the letters after it must not help the match.
  EXPECT_EQ(ksip_method_id("INVITE", 3), 0);
  EXPECT_EQ(ksip_method_id(nullptr, 6), 0);
  for (int id = 1; id < KSIP_METHOD_COUNT; ++id) {
    const char* name = ksip_method_name(id);
    EXPECT_EQ(ksip_method_id(name, static_cast<int>(strlen(name))), id);
  }
  // Ids outside the table get this filler name, which itself looks up as 0.
  EXPECT_STREQ(ksip_method_name(16), "UNKNOWN");
  EXPECT_STREQ(ksip_method_name(-1), "UNKNOWN");
}
