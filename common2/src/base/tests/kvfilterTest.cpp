/*
 * Checks how a filter word becomes a record of type, count, prefix and suffix, and what is logged
 * when a tag has to be adjusted. A table drives the accepted and refused words, each parsed into a
 * record filled with junk beforehand. A second test shows that a refused word leaves an existing
 * record as it was.
 */
#include "kvfilter.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "log_capture.h"

namespace {

struct WordCase {
  const char* word;
  int result;
  int type;
  int count;
  const char* prefix;  // checked for tag only
  const char* suffix;
  const char* log;
};

TEST(KvfilterTypeOf, Words) {
  // An empty count gives 0 and the largest is 2147483647; one more, a minus sign or a trailing
  // letter refuses the word. Tag texts are cut to 16 characters, so 12345678901234567890 becomes
  // 1234567890123456. A tag with a leading blank or no closing parenthesis still returns 0, and
  // just the affected side falls back to its default.
  static const WordCase kCases[] = {
      {"copy", 0, KVFILTER_COPY, 0, "", "", ""},
      {"HIDE", 0, KVFILTER_HIDE, 0, "", "", ""},
      {"Truncate", 0, KVFILTER_TRUNCATE, 0, "", "", ""},
      {"skip", 0, KVFILTER_SKIP, 0, "", "", ""},
      {"hide-first,2", 0, KVFILTER_HIDE_FIRST, 2, "", "", ""},
      {"hide-last,10", 0, KVFILTER_HIDE_LAST, 10, "", "", ""},
      {"unhide-first,0", 0, KVFILTER_UNHIDE_FIRST, 0, "", "", ""},
      {"unhide-last,4", 0, KVFILTER_UNHIDE_LAST, 4, "", "", ""},
      {"hide-first,", 0, KVFILTER_HIDE_FIRST, 0, "", "", ""},
      {"hide-first,2147483647", 0, KVFILTER_HIDE_FIRST, 2147483647, "", "", ""},
      {"Hide-First,2", KVFILTER_E_ARGUMENT, 0, 0, "", "", ""},  // masking words keep their case
      {"hide-first,x", KVFILTER_E_ARGUMENT, 0, 0, "", "", ""},
      {"hide-first,2x", KVFILTER_E_ARGUMENT, 0, 0, "", "", ""},
      {"hide-first", KVFILTER_E_ARGUMENT, 0, 0, "", "", ""},      // no comma
      {"hide-first,-1", KVFILTER_E_ARGUMENT, 0, 0, "", "", ""},
      {"hide-first,2147483648", KVFILTER_E_ARGUMENT, 0, 0, "", "", ""},
      {"hide_first,2", KVFILTER_E_ARGUMENT, 0, 0, "", "", ""},
      {"mask", KVFILTER_E_ARGUMENT, 0, 0, "", "", ""},
      {"", KVFILTER_E_ARGUMENT, 0, 0, "", "", ""},
      {"tag", 0, KVFILTER_TAG, 0, "<#", "#>", ""},
      {"tag(<<,>>)", 0, KVFILTER_TAG, 0, "<<", ">>", ""},
      {"tag(,x)", 0, KVFILTER_TAG, 0, "<#", "x", ""},
      {"tag(x,)", 0, KVFILTER_TAG, 0, "x", "#>", ""},
      {"tag(ab)", 0, KVFILTER_TAG, 0, "<#", "#>", ""},   // no comma: defaults
      {"tag(),x)", 0, KVFILTER_TAG, 0, "<#", "#>", ""},  // ")" right after "("
      {"tag([,]) and more", 0, KVFILTER_TAG, 0, "[", "]", ""},
      {"tagx", KVFILTER_E_ARGUMENT, 0, 0, "", "", ""},
      {"TAG", KVFILTER_E_ARGUMENT, 0, 0, "", "", ""},
      {"tag(12345678901234567890,>)", 0, KVFILTER_TAG, 0, "1234567890123456", ">",
       "Length of the configured prefix tag exceeded the maximal value 16 symbols and was truncated "
       "to \"1234567890123456\"\n"},
      {"tag(<,abcdefghijklmnopq)", 0, KVFILTER_TAG, 0, "<", "abcdefghijklmnop",
       "Length of the configured postfix tag exceeded the maximal value 16 symbols and was truncated "
       "to \"abcdefghijklmnop\"\n"},
      {"tag( a,b)", 0, KVFILTER_TAG, 0, "<#", "b",
       "Incorrect format of prefix tag: a tag should not begin with spacebars. Default tag '<#' will "
       "be used.\n"},
      {"tag(a, b)", 0, KVFILTER_TAG, 0, "a", "#>",
       "Incorrect format of postfix tag: a tag should not begin with spacebars. Default tag '#>' will "
       "be used.\n"},
      {"tag(a,b", 0, KVFILTER_TAG, 0, "a", "#>",
       "Incorrect format of postfix tag: There isn't ')' symbol after tag. Default tag '#>' will be "
       "used.\n"},
  };
  for (const WordCase& c : kCases) {
    LogCapture log;
    _filterTypeAndParameters d;
    // With this filler a field that the parser leaves unset shows up instead of passing as 0 or an
    // empty string.
    memset(&d, 0x5A, sizeof d);
    EXPECT_EQ(kvfilter_type_of(c.word, &d), c.result) << c.word;
    EXPECT_EQ(log.text(), c.log) << c.word;
    // A refused word leaves the filler in place, which may hold no terminator for the string
    // comparisons below.
    if (c.result != 0) continue;
    EXPECT_EQ(d.type, c.type) << c.word;
    EXPECT_EQ(d.count, c.count) << c.word;
    // Compared for each accepted word, so the types other than tag must set both strings to empty.
    EXPECT_STREQ(d.prefix, c.prefix) << c.word;
    EXPECT_STREQ(d.suffix, c.suffix) << c.word;
  }
}

TEST(KvfilterTypeOf, InvalidLeavesRecordAndNullsRefused) {
  _filterTypeAndParameters d = {KVFILTER_HIDE, 3, "", ""};
  // The type part is valid and the count is not, so a parser that stored the type first would be
  // caught here.
  EXPECT_EQ(kvfilter_type_of("hide-last,z", &d), KVFILTER_E_ARGUMENT);
  EXPECT_EQ(d.type, KVFILTER_HIDE);
  EXPECT_EQ(d.count, 3);
  EXPECT_EQ(kvfilter_type_of(nullptr, &d), KVFILTER_E_ARGUMENT);
  EXPECT_EQ(kvfilter_type_of("copy", nullptr), KVFILTER_E_ARGUMENT);
}

}  // namespace
