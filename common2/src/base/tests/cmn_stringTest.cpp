/*
 * Covers string helpers that accept null, with a focus on which calls do nothing, which empty the
 * destination and which return null. Comparisons, trimming and boolean parsing run from tables,
 * and the remaining helpers are checked in sequence on shared buffers. In those sequences each
 * step depends on the text left by the one before, so their order matters. Helpers that return a
 * new string hand over ownership, and the tests free it.
 */
#include "cmn_string.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

struct CompareCase {
  const char* name;
  const char* a;
  const char* b;
  int strcmp_null;
  int stricmp_null;
};

TEST(CmnString, NullTolerantComparisons) {
  static const CompareCase kCases[] = {
      {"null before text", nullptr, "a", -1, -1},
      {"text after null", "a", nullptr, 1, 1},
      {"both null equal", nullptr, nullptr, 0, 0},
      {"null before empty text", nullptr, "", -1, -1},
      {"bytes compare unsigned", "\xE9t\xE9", "z", 1, 1},
      {"case matters only for strcmp", "ABC", "abc", -1, 0},
      {"prefix orders first", "ab", "abc", -1, -1},
      {"no dash/underscore folding", "a_b", "a-b", 1, 1},
  };
  for (const CompareCase& c : kCases) {
    // The results are exactly -1, 0 or 1. Null sorts before the empty text, and bytes compare as
    // unsigned, so 0xE9 comes after 'z' (0x7A).
    EXPECT_EQ(cmn_strcmp_null(c.a, c.b), c.strcmp_null) << c.name;
    EXPECT_EQ(cmn_stricmp_null(c.a, c.b), c.stricmp_null) << c.name;
  }
}

TEST(CmnString, CopiesAndLengths) {
  char* copy = cmn_strdup("hello");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "hello");
  // Takes the address of the pointer so that it can set it to null, which makes a second call
  // harmless.
  cmn_free_str(&copy);
  EXPECT_EQ(copy, nullptr);
  cmn_free_str(&copy);  // already empty: nothing
  cmn_free_str(nullptr);
  EXPECT_EQ(cmn_strdup(nullptr), nullptr);

  char* part = cmn_strndup("hello", 3);
  EXPECT_STREQ(part, "hel");
  free(part);
  part = cmn_strndup("hi", 10);  // text ends first
  EXPECT_STREQ(part, "hi");
  free(part);

  EXPECT_EQ(cmn_strlen(nullptr), 0u);
  EXPECT_EQ(cmn_strlen("abc"), 3u);
  const char* t = "abc";
  EXPECT_EQ(cmn_strend(t), t + 3);
  EXPECT_EQ(cmn_strend(nullptr), nullptr);

  char up[] = "aZ-b9";
  EXPECT_EQ(cmn_strupr(up), up);
  EXPECT_STREQ(up, "AZ-B9");
  EXPECT_EQ(cmn_strupr(nullptr), nullptr);

  unsigned char dst[3] = {1, 2, 3};
  cmn_memcpy(dst, nullptr, 3);
  cmn_memcpy(nullptr, "x", 1);
  // A null source left the destination as it was, so the first byte still holds 1.
  EXPECT_EQ(dst[0], 1);
  cmn_memcpy(dst, "xy", 2);
  EXPECT_EQ(dst[1], 'y');
}

TEST(CmnString, CopyAndAppendRules) {
  char buf[16] = "keep";
  EXPECT_EQ(cmn_strncpy(nullptr, "x", 1), nullptr);
  // A null source or a count of 0 keeps the old text here, whereas cmn_strcpy below turns a null
  // source into an empty string.
  EXPECT_EQ(cmn_strncpy(buf, nullptr, 3), buf);
  EXPECT_EQ(cmn_strncpy(buf, "zz", 0), buf);
  EXPECT_STREQ(buf, "keep");
  cmn_strncpy(buf, "ab", sizeof buf);
  EXPECT_STREQ(buf, "ab");

  EXPECT_EQ(cmn_strcpy(nullptr, "x"), nullptr);
  cmn_strcpy(buf, nullptr);
  EXPECT_STREQ(buf, "");
  cmn_strcpy(buf, "xyz");
  EXPECT_STREQ(buf, "xyz");

  cmn_strcat(buf, nullptr);
  // Appending a buffer to itself would overwrite the terminator being looked for, so the call is
  // ignored.
  cmn_strcat(buf, buf);  // the destination itself: nothing
  EXPECT_STREQ(buf, "xyz");
  cmn_strcat(buf, "12");
  EXPECT_STREQ(buf, "xyz12");

  cmn_strncat(buf, "abc", 0);
  cmn_strncat(buf, buf, 3);
  cmn_strncat(buf, nullptr, 3);
  EXPECT_STREQ(buf, "xyz12");
  // The count limits the characters taken from the source, not the size of the destination: 2 of
  // "abc" adds "ab".
  cmn_strncat(buf, "abc", 2);
  EXPECT_STREQ(buf, "xyz12ab");

  EXPECT_EQ(cmn_strchr(nullptr, 'a'), nullptr);
  EXPECT_STREQ(cmn_strchr("a=b", '='), "=b");
}

TEST(CmnString, CaseInsensitiveSearch) {
  const char* text = "Content-LENGTH: 5";
  EXPECT_EQ(cmn_stristr(text, "length"), text + 8);
  EXPECT_EQ(cmn_stristr(text, "content-length: 5"), text);
  EXPECT_EQ(cmn_stristr(text, "5x"), nullptr);
  EXPECT_EQ(cmn_stristr(text, "lengthy"), nullptr);
  EXPECT_EQ(cmn_stristr(nullptr, "a"), nullptr);
  EXPECT_EQ(cmn_stristr(text, nullptr), nullptr);
  const char* repeat = "aaab";
  // Starting at index 0, "aa" matches and the third 'a' fails against 'B'. The search must go on
  // from index 1, not from the point of failure, or the match would be missed.
  EXPECT_EQ(cmn_stristr(repeat, "AAB"), repeat + 1);  // restarts after a partial match
}

TEST(CmnString, TrimChar) {
  struct Case {
    const char* text;
    char c;
    const char* want;
  };
  static const Case kCases[] = {
      {"  x y  ", ' ', "x y"},
      {"    ", ' ', ""},
      {"", ' ', ""},
      {"--a-b--", '-', "a-b"},
      {"abc", ' ', "abc"},
  };
  for (const Case& c : kCases) {
    // The result is a new block even when nothing was trimmed or nothing is left, so the caller
    // must free it.
    char* got = cmn_trim_char(c.text, c.c);
    ASSERT_NE(got, nullptr) << c.text;
    EXPECT_STREQ(got, c.want) << "'" << c.text << "'";
    free(got);
  }
  EXPECT_EQ(cmn_trim_char(nullptr, ' '), nullptr);
}

TEST(CmnString, ParseBool) {
  struct Case {
    const char* text;
    int want;
  };
  static const Case kCases[] = {
      {" Yes ", 0}, {"TRUE", 0}, {"t", 0}, {"on", 0}, {"y", 0}, {"1", 0}, {"\xE6\x98\xAF", 0},
      {"OFF", 1},   {"false", 1}, {"F", 1}, {"no", 1}, {"N", 1}, {"0", 1}, {"\xD0\xBD\xD1\x96", 1},
      {"maybe", -1}, {"", -1},    {"  ", -1}, {"yes please", -1}, {"\tyes", -1}, {"10", -1},
  };
  // 0 means true, 1 false and -1 not recognised, so the result cannot serve directly as a
  // condition. Only spaces are trimmed, not tabs, and the whole remaining text must match: "10" is
  // not taken as "1".
  for (const Case& c : kCases) EXPECT_EQ(cmn_parse_bool(c.text), c.want) << "'" << c.text << "'";
  EXPECT_EQ(cmn_parse_bool(nullptr), -1);
}

}  // namespace
