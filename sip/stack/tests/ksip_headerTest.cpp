/*
 * Checks the lookup from header names to ids and the table behind the ids. Full names must match
 * in any case, one-letter compact forms map to the same ids, and anything else gives 0.
 */
#include "message/ksip_header.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

static int id_of(const char* name) { return ksip_header_id(name, static_cast<int>(strlen(name))); }

TEST(KsipHeader, EveryFullNameInAnyCase) {
  // Starts at 1 because id 0 means that no header was found.
  for (int id = 1; id <= KSIP_HDR_REPLACES; ++id) {
    std::string name = ksip_header_name(id);
    EXPECT_EQ(id_of(name.c_str()), id) << name;
    std::string upper, lower;
    for (char c : name) {
      upper += static_cast<char>(toupper(c));
      lower += static_cast<char>(tolower(c));
    }
    EXPECT_EQ(id_of(upper.c_str()), id) << upper;
    EXPECT_EQ(id_of(lower.c_str()), id) << lower;
  }
}

TEST(KsipHeader, CompactFormsAndMisses) {
  // Only whole names count: "Call-I" is too short for a match and "Vias" is one letter too long.
  struct {
    const char* name;
    int id;
  } cases[] = {
      {"v", 1},  {"V", 1},  {"i", 2},  {"l", 3},  {"c", 4},  {"m", 5},  {"t", 6},
      {"f", 7},  {"e", 17}, {"s", 38}, {"r", 45}, {"b", 46}, {"u", 47}, {"x", 49},
      {"k", 0},  {"o", 0},  {"a", 0},
      {"Content-ID", 0},            // built, never looked up
      {"Unknown-Header", 0},
      {"Call-I", 0},                // leading fragment of Call-Info
      {"Vias", 0},
      {"Authentication-Infos", 0},  // 20 characters
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(id_of(c.name), c.id) << c.name;
  int known = 0;
  // Tries every non-zero byte, including those that are negative as a signed char, so a stray
  // match or a bad table index on them would show.
  for (int c = 1; c < 256; ++c) {
    char letter = static_cast<char>(c);
    if (ksip_header_id(&letter, 1)) ++known;
  }
  EXPECT_EQ(known, 26);  // 13 letters in both cases
  EXPECT_EQ(ksip_header_id(nullptr, 3), 0);
}

TEST(KsipHeader, TableEntries) {
  EXPECT_STREQ(ksip_header_name(31), "proxy-require");
  EXPECT_STREQ(ksip_header_name(54), "Content-ID");
  EXPECT_STREQ(ksip_header_name(55), "Unknown-Header");
  // An id below the table gets the same name as id 55.
  EXPECT_STREQ(ksip_header_name(-1), "Unknown-Header");
  EXPECT_EQ(ksip_header_desc(49)->compact, 'x');
  for (int id = 0; id < KSIP_HDR_COUNT; ++id) {
    const TKSIPHeaderDesc* d = ksip_header_desc(id);
    EXPECT_EQ(d->id, id);
    EXPECT_EQ(d->name_length, static_cast<int>(strlen(d->name))) << d->name;
    // Only entry 49 stores its compact letter. The letter 'v' still resolves to id 1 although that
    // entry holds 0, so this field cannot serve as a list of the compact forms.
    if (id != 49) {
      EXPECT_EQ(d->compact, 0);
    }
  }
}
