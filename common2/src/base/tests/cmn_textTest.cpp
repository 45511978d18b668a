/*
 * Checks the text routines for comparison, escaping and digit counting, mostly with tables of
 * cases whose text names the failing row. The comparisons run on plain literals, while escaping
 * and unescaping write to local buffers filled with a marker byte, so a stray write past the
 * returned end shows. The folding comparison depends on a table shared by the whole process, so
 * the test that rebuilds it has to put the usual pairs back before it ends.
 */
#include "cmn_text.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>

namespace {

TEST(CmnStricmp, FoldsCaseAndSeparators) {
  struct Case {
    const char* what;
    const char* a;
    const char* b;
    int expected;
  };
  // Expected values are exact, not just signs. Where bytes differ, the result is the folded first
  // byte minus the folded second: "abc" against "ab" gives 'c' - 0, and '.' (46) against '-' (45)
  // gives 1, which also shows that '_' folds to '-' and not the other way round. When the first
  // text ends early, the result is -1 whatever byte follows.
  static const Case cases[] = {
      {"separator and case", "Max_Size", "max-size", 0},
      {"underscore equals minus", "_", "-", 0},
      {"minus equals underscore", "a-b", "A_B", 0},
      {"empty texts", "", "", 0},
      {"text against its prefix", "abc", "ab", 'c'},
      {"prefix against the text", "ab", "abc", -1},
      {"empty against a text", "", "a", -1},
      {"folded difference", "b", "A", 1},
      {"folded difference other way", "A", "b", -1},
      {"upper-case beyond z", "Z", "{", 'z' - '{'},
      {"high bytes unfolded", "\xC9", "\xE9", 0xC9 - 0xE9},
      {"both null", nullptr, nullptr, 0},
      {"null first", nullptr, "a", -1},
      {"null second", "a", nullptr, 1},
      {"dot is no separator", "a.b", "a-b", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmn_stricmp(c.a, c.b), c.expected) << c.what;
  }
}

// Starts at 1 because a 0 byte would make the other text empty.
TEST(CmnStricmp, SeparatorsDifferFromEveryOtherByte) {
  for (int c = 1; c < 256; ++c) {
    if (c == '_' || c == '-') continue;
    char other[2] = {static_cast<char>(c), 0};
    ASSERT_NE(cmn_stricmp("_", other), 0) << c;
    ASSERT_NE(cmn_stricmp("-", other), 0) << c;
    ASSERT_NE(cmn_stricmp(other, "_"), 0) << c;
  }
}

TEST(CmnStricmp, RebuiltFoldTableTakesEffect) {
  cmn_init_fold_table("");  // identity: no folding at all
  EXPECT_NE(cmn_stricmp("A", "a"), 0);
  EXPECT_NE(cmn_stricmp("_", "-"), 0);
  cmn_init_fold_table("XyQ");  // X folds to y; the odd Q has no partner
  EXPECT_EQ(cmn_stricmp("X", "y"), 0);
  EXPECT_NE(cmn_stricmp("Q", "q"), 0);
  // Each pair folds its first byte to its second. Later comparisons in this process need these
  // pairs again.
  cmn_init_fold_table("AaBbCcDdEeFfGgHhIiJjKkLlMmNnOoPpQqRrSsTtUuVvWwXxYyZz_-");
  EXPECT_EQ(cmn_stricmp("Max_Size", "max-size"), 0);
}

TEST(CmnStrcmp, NullSafeUnsignedComparison) {
  struct Case {
    const char* what;
    const char* a;
    const char* b;
    int expected;
  };
  // Unlike the folding comparison, the result here is only -1, 0 or 1: "a" against "A" gives 1,
  // not 32.
  static const Case cases[] = {
      {"both null", nullptr, nullptr, 0},
      {"null first", nullptr, "a", -1},
      {"null before empty", nullptr, "", -1},
      {"null second", "a", nullptr, 1},
      {"equal", "abc", "abc", 0},
      {"case matters", "a", "A", 1},
      {"prefix first", "ab", "abc", -1},
      {"bytes are unsigned", "\xE9", "a", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(cmn_strcmp(c.a, c.b), c.expected) << c.what;
}

TEST(CmnEscape, EscapesQuoteAndBackslashAndRoundTrips) {
  struct Case {
    const char* what;
    const char* text;
    char quote;
    const char* escaped;
  };
  // With quote 0 only backslashes are doubled, so the three bytes "\' become four.
  static const Case cases[] = {
      {"quotes", "say \"hi\"", '"', "say \\\"hi\\\""},
      {"backslashes", "a\\b\\\\c", '"', "a\\\\b\\\\\\\\c"},
      {"quote 0: backslashes only", "\"\\'", 0, "\"\\\\'"},
      {"single quote", "it's", '\'', "it\\'s"},
      {"plain", "plain", '"', "plain"},
      {"empty", "", '"', ""},
  };
  for (const Case& c : cases) {
    size_t n = strlen(c.escaped);
    EXPECT_EQ(cmn_escaped_length(c.text, c.quote), n) << c.what;
    char buf[64];
    memset(buf, '#', sizeof(buf));
    char* end = cmn_escape(buf, c.text, c.quote);
    ASSERT_EQ(end, buf + n) << c.what;
    EXPECT_EQ(std::string(buf, n), c.escaped) << c.what;
    EXPECT_EQ(*end, '#') << c.what << ": no NUL written";

    char back[64];
    memset(back, '#', sizeof(back));
    // The escaped text has no NUL, so its end must be passed along.
    char* bend = cmn_unescape(back, buf, end);
    EXPECT_EQ(std::string(back, bend - back), c.text) << c.what;
    EXPECT_EQ(*bend, '#') << c.what << ": no NUL written";
  }
}

TEST(CmnUnescape, StopsAtEndOrNul) {
  struct Case {
    const char* what;
    const char* text;
    int length;  // bytes before the end; -1: up to the NUL
    const char* expected;
  };
  static const Case cases[] = {
      {"end cuts the text", "abcdef", 3, "abc"},
      {"NUL before end", "ab\0cd", 5, "ab"},
      {"escaped byte kept as is", "\\n\\\\", -1, "n\\"},
      {"trailing backslash dropped", "ab\\", -1, "ab"},
      {"backslash at the end limit", "ab\\c", 3, "ab"},
  };
  for (const Case& c : cases) {
    char out[16];
    // A null end makes the NUL the only limit.
    const char* end = c.length < 0 ? nullptr : c.text + c.length;
    char* e = cmn_unescape(out, c.text, end);
    EXPECT_EQ(std::string(out, e - out), c.expected) << c.what;
  }
}

TEST(CmnIntDigits, CountsDigitsAndSign) {
  struct Case {
    int value, base, expected;
  };
  // A minus sign counts as one character, and 0 still needs one digit. INT_MIN is the edge case,
  // as its magnitude does not fit an int: 2147483648 has 10 digits, so 11 with the sign, and
  // 80000000 in base 16 gives 9.
  static const Case cases[] = {
      {0, 10, 1},         {-5, 10, 2},       {255, 10, 3},      {255, 16, 2},
      {256, 16, 3},       {INT_MIN, 10, 11}, {INT_MAX, 10, 10}, {INT_MIN, 16, 9},
      {255, 2, 8},        {-1, 16, 2},       {9, 10, 1},        {10, 10, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cmn_int_digits(c.value, c.base), c.expected) << c.value << " base " << c.base;
}

}  // namespace
