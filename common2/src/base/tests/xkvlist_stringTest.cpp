/*
 * Checks the compact text in which a pair's tag decides how the pair is laid out. The table builds
 * its lists with the text parser, so a parser fault can show up here too. Further tests cover a
 * body of several thousand characters, a packed list that cannot be read, and the TKVList
 * counterpart with its own escaping.
 */
#include "xkvlist_string.h"

#include <gtest/gtest.h>

#include <string>

#include "xkvlist_pack.h"
#include "xkvlist_text.h"
#include "testsupport/xkvlist_support.h"

namespace {

using xkv_test::List;

}  // namespace

TEST(XKVListString, TagDrivenLayout) {
  // For most types the tag is a character code: 124, 43 and 59 put |, + or ; before the pair, and
  // 58, 47 and 45 replace the equals sign by :, / or -. For doubles it is the number of decimals,
  // after which surplus zeros go: 0.5 with tag 9 becomes 0.500000000 and ends as 0.50.
  struct {
    const char* name;
    const char* list;  // in the text form
    const char* expected;
  } const cases[] = {
      {"empty list", "()", "()"},
      {"plain pairs", "(a=1,b=\"x\")", "(a=1,b=\"x\")"},
      {"bar, plus and semicolon separate", "(a=1,\"b\"@124=2,\"c\"@43=3,\"d\"@59=4)", "(a=1|b=2+c=3;d=4)"},
      {"a tagged first pair has no separator", "(\"a\"@124=1)", "(a=1)"},
      {"colon: sign and underscore quote", "(\"a\"@58=\"x y\",\"1a\"@58=5)", "(a:x y,_1a_:5)"},
      {"slash and minus likewise", "(\"\"@47=\"t\",\"2_b\"@45=1)", "(__/t,_2\\_b_-1)"},
      {"underscore and apostrophe quote with themselves", "(\"k\"@95=\"v_w\",\"k\"@39=\"it's\")",
       "(k=v_w,k='it\\'s')"},
      {"only the quote is escaped", "(a=\"x\\\"y\\\\z\")", "(a=\"x\\\"y\\z\")"},
      {"keys starting with a digit or empty are quoted", "(\"9k\"=1,\"\"=2,7=3)", "(\"9k\"=1,\"\"=2,7=3)"},
      {"binary", "(b=[2]0AFF)", "(b=[2]0AFF)"},
      {"nested list", "(n=(x=1,\"y\"@124=2),z=3)", "(n=(x=1|y=2),z=3)"},
      {"empty value has no sign", "(e,f=1)", "(e,f=1)"},
      {"UTF-16 and 64-bit placeholders", "(w=L\"abc\",q=0x0000000000000001)", "(w=L\"(NYI)\",q=0x000aDEAD)"},
      {"double with two decimals", "(\"d\"@2=1.5)", "(d=1.50)"},
      {"untagged double as last pair", "(a=1,d=2.0)", "(a=1,d=2.0)"},
      // Zeros go while the last two are zeros, so one stays after the last other digit.
      {"untagged doubles lose trailing zeros", "(d=1.25,e=100.0,f=0.0)", "(d=1.250,e=100.0,f=0.0)"},
      {"nine decimals", "(\"d\"@9=0.5)", "(d=0.50)"},
      {"one decimal", "(\"d\"@1=3.0)", "(d=3.0)"},
  };
  for (const auto& c : cases) {
    List l(xkvlist_from_text(c.list));
    EXPECT_STREQ(xkvlist_to_string(l.get()), c.expected) << c.name;
  }
  EXPECT_STREQ(xkvlist_to_string(nullptr), "NULL");
  List l(xkvlist_from_text("(a=1,b=2)"));
  EXPECT_STREQ(xkvlist_string_body(l.get()), "a=1,b=2");
}

TEST(XKVListString, LongBodyOutgrowsTheStackBuffer) {
  List l(xkvlist_new());
  std::string expected;
  // The repeated key is kept 500 times, not overwritten. The body has 2000 characters of "key=",
  // 1390 digits and 499 commas, 3889 in all.
  for (int i = 0; i < 500; ++i) {
    xkvlist_add_int(l.get(), "key", i);
    expected += (i ? ",key=" : "key=") + std::to_string(i);
  }
  CKSString body = xkvlist_string_body(l.get());
  EXPECT_EQ(body.GetLength(), static_cast<int>(expected.size()));
  EXPECT_STREQ(body, expected.c_str());
}

TEST(XKVListString, CorruptListGivesAnEmptyBody) {
  const unsigned char bad[] = {0x00, 0x07, 0x00, 0x00};
  List l(xkvlist_from_packed(bad, sizeof bad, XKVLIST_MODE_FORM1));
  EXPECT_STREQ(xkvlist_string_body(l.get()), "");
  // The parentheses go around the empty body, so this text alone does not tell a corrupt list from
  // an empty one.
  EXPECT_STREQ(xkvlist_to_string(l.get()), "()");
}

TEST(XKVListString, TKVListText) {
  TKVList* l = kvlist_new();
  TKVList* nested = kvlist_new();
  kvlist_add_int(nested, "x", -1);
  const unsigned char bytes[] = {0x00, 0x7F};
  kvlist_add_string(l, "s", "a\"b\\c");
  kvlist_add_int(l, "9n", 42);
  kvlist_add_binary(l, "b", bytes, 2);
  kvlist_add_list(l, "n", nested);
  kvlist_add_unicode(l, "w", u"a\u00e9\u4e2d\\\"");
  // In the byte string only the quote is escaped and the backslash stays single. In the UTF-16
  // value 0xE9 fits one byte and is written as such, while 0x4E2D, the backslash and the quote
  // become four hex digits.
  EXPECT_STREQ(kvlist_to_string(l), "(s=\"a\\\"b\\c\",\"9n\"=42,b=[2]007F,n=(x=-1),w=L\"a\xe9\\4E2D\\005C\\0022\")");
  // The test frees nested itself, unlike the XKVList tests, which leave a list to its parent after
  // xkvlist_add_list_ref.
  kvlist_free(nested);
  kvlist_free(l);
  TKVList* empty = kvlist_new();
  EXPECT_STREQ(kvlist_to_string(empty), "()");
  kvlist_free(empty);
  EXPECT_STREQ(kvlist_to_string(nullptr), "NULL");
}
