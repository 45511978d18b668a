/*
 * Checks case-blind and null-tolerant string comparison, and digit counts in which a minus sign
 * takes one place.
 */
#include "cmn_text.h"

#include <gtest/gtest.h>
#include <limits.h>

TEST(CmnText, StricmpFoldsCaseAndSeparators) {
  EXPECT_EQ(cmn_stricmp("Max_Size", "max-size"), 0);
  EXPECT_GT(cmn_stricmp("abc", "ab"), 0);
  EXPECT_EQ(cmn_stricmp("ab", "abc"), -1);
  EXPECT_EQ(cmn_strcmp(nullptr, nullptr), 0);
  EXPECT_EQ(cmn_strcmp(nullptr, "a"), -1);
  EXPECT_EQ(cmn_strcmp("a", nullptr), 1);
}

TEST(CmnText, IntDigits) {
  EXPECT_EQ(cmn_int_digits(0, 10), 1);
  EXPECT_EQ(cmn_int_digits(-5, 10), 2);
  EXPECT_EQ(cmn_int_digits(255, 10), 3);
  EXPECT_EQ(cmn_int_digits(255, 16), 2);
  // Ten digits and the sign give 11, although -INT_MIN does not fit an int.
  EXPECT_EQ(cmn_int_digits(INT_MIN, 10), 11);
}
