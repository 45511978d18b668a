/*
 * Checks the typed getters that ignore letter case: they pass over pairs of another type, return
 * the first match in list order and report through found 1 for a hit, 0 for a miss and -1 for a
 * null argument.
 */
#include "kvlist_nocase.h"

#include <gtest/gtest.h>

namespace {

TEST(KvlistNocase, FirstPairOfWantedType) {
  TKVList* nested = kvlist_new();
  kvlist_add_int(nested, "x", 1);
  TKVList* list = kvlist_new();
  kvlist_add_string(list, "Port", "5060");
  kvlist_add_int(list, "PORT", 7);
  kvlist_add_int(list, "port", 8);
  kvlist_add_string(list, "Log_Level", "debug");
  kvlist_add_list(list, "Sub", nested);

  int found = -9;
  // Skips the text pair Port and takes PORT, which precedes port and its 8.
  EXPECT_EQ(kvlist_get_int_nocase(list, "port", &found), 7);
  EXPECT_EQ(found, 1);
  EXPECT_STREQ(kvlist_get_string_nocase(list, "pORT", &found), "5060");
  EXPECT_EQ(found, 1);
  EXPECT_NE(kvlist_get_list_nocase(list, "SUB", &found), nullptr);
  EXPECT_EQ(found, 1);

  struct Miss {
    const char* name;
    const char* key;
  };
  static const Miss kMisses[] = {
      {"no dash/underscore folding", "log-level"},
      {"absent", "host"},
      {"prefix only", "Por"},
  };
  for (const Miss& m : kMisses) {
    // Reset for each row, so a stale 0 cannot pass for a reported miss.
    found = -9;
    EXPECT_EQ(kvlist_get_string_nocase(list, m.key, &found), nullptr) << m.name;
    EXPECT_EQ(found, 0) << m.name;
  }
  EXPECT_EQ(kvlist_get_int_nocase(list, "sub", &found), 0);  // wrong type
  EXPECT_EQ(found, 0);
  EXPECT_EQ(kvlist_get_list_nocase(list, "Port", &found), nullptr);
  EXPECT_EQ(found, 0);

  EXPECT_EQ(kvlist_get_int_nocase(nullptr, "port", &found), 0);
  EXPECT_EQ(found, -1);
  EXPECT_EQ(kvlist_get_string_nocase(list, nullptr, &found), nullptr);
  EXPECT_EQ(found, -1);
  EXPECT_EQ(kvlist_get_int_nocase(list, "port", nullptr), 7);
  kvlist_free(list);
  // The list received its own copy of nested, so both are freed.
  kvlist_free(nested);
}

}  // namespace
