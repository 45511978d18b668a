/*
 * Exercises the text form of a list in both directions, together with the size estimate that must
 * never fall below the length actually written. Hand-written cases fix the exact output and the
 * parser's handling of odd input. Lists from random_list(), drawn with fixed seeds, then go
 * through write, read and write again, and damaged copies of their texts go to the parser. Where
 * equal text is not proof enough, describe() compares types, tags and exact doubles.
 */
#include "xkvlist_text.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>

#include "xkvlist_pack.h"
#include "xkvlist_random.h"
#include "testsupport/xkvlist_support.h"

namespace {

using xkv_test::List;
using xkv_test::parse;
using xkv_test::text_of;

}  // namespace

TEST(XKVListText, WritesEachType) {
  List l(xkvlist_new());
  const unsigned char bytes[] = {0x0A, 0xFF};
  XKVList* nested = xkvlist_new();
  xkvlist_add_int(nested, "x", 1);
  xkvlist_add_string(l.get(), "s", "a\"b\\c");
  xkvlist_append_pair(l.get(), xkvpair_new_int_ikey(-7, -5));
  xkvlist_add_binary(l.get(), "b", bytes, 2);
  xkvlist_add_list_ref(l.get(), "n", nested);
  // A null nested list is written as (), the same as an empty one.
  xkvlist_add_list_ref(l.get(), "none", nullptr);
  xkvlist_add_empty(l.get(), "e");
  xkvlist_add_unicode(l.get(), "w", u"a\u00e9\u0100\\\"");
  xkvlist_add_int64(l.get(), "q", -1);
  // A whole double gets ".0", which keeps it from being read back as an integer; 1e+300 below
  // needs none, as its exponent already marks it. The tag follows the key.
  xkvlist_append_pair(l.get(), xkvpair_new_double_tagged("d", 200, 5.0));
  xkvlist_add_double(l.get(), "f", 0.25);
  xkvlist_add_double(l.get(), "g", 1e300);
  std::string expected =
      "(\"s\"=\"a\\\"b\\\\c\",-7=-5,\"b\"=[2]0AFF,\"n\"=(\"x\"=1),\"none\"=(),\"e\","
      "\"w\"=L\"a\xe9\\0100\\005C\\0022\",\"q\"=0xFFFFFFFFFFFFFFFF,\"d\"@200=5.0,\"f\"=0.25,\"g\"=1e+300)";
  EXPECT_EQ(text_of(l.get()), expected);
  // The size is an upper bound and may exceed the real length, so only "not smaller" is checked.
  EXPECT_GE(xkvlist_text_size(l.get()), static_cast<int>(expected.size()));

  List empty(xkvlist_new());
  EXPECT_EQ(text_of(empty.get()), "()");
  EXPECT_EQ(xkvlist_text_size(empty.get()), 2);
  EXPECT_EQ(text_of(nullptr), "NULL");
  EXPECT_EQ(xkvlist_text_size(nullptr), 2);
  // The filler shows whether anything was written: for an empty list the writer returns null and
  // leaves the buffer untouched.
  char buffer[8] = "zzzzzzz";
  EXPECT_EQ(xkvlist_write_text(buffer, empty.get()), nullptr);
  EXPECT_EQ(buffer[0], 'z');
  List one(parse("(a=1)"));
  // The writer ends the pair with a comma and returns a pointer to that comma, not past it. Here
  // "a"=1 takes offsets 0 to 4 and the comma sits at 5.
  EXPECT_EQ(xkvlist_write_text(buffer, one.get()), buffer + 5);
  EXPECT_EQ(std::string(buffer, 6), "\"a\"=1,");
}

TEST(XKVListText, ReadsBackWhatItWrites) {
  List l(xkvlist_new());
  xkvlist_add_double(l.get(), "five", 5.0);
  // Written as sixteen hex digits, which is what keeps -1 a 64-bit value instead of a plain
  // integer on the way back.
  xkvlist_add_int64(l.get(), "minus", -1);
  xkvlist_add_string(l.get(), "q\"\\k", "v\"\\x");
  xkvlist_add_unicode(l.get(), "w", u"\u4e2d\"\\z");
  xkvlist_add_int(l.get(), "neg", -5);
  List back(xkvlist_from_text(text_of(l.get()).c_str()));
  int flag;
  XKVPair* p = xkvlist_find(back.get(), "five", &flag);
  EXPECT_EQ(xkvpair_type(p), XKV_DOUBLE);
  EXPECT_EQ(xkvpair_double(p), 5.0);
  p = xkvlist_find(back.get(), "minus", &flag);
  EXPECT_EQ(xkvpair_type(p), XKV_INT64);
  EXPECT_EQ(xkvpair_int64(p), -1);
  EXPECT_STREQ(xkvlist_get_string(back.get(), "q\"\\k", &flag), "v\"\\x");
  EXPECT_EQ(std::u16string(xkvlist_get_unicode(back.get(), "w", &flag)), u"\u4e2d\"\\z");
  // A negative integer comes back as the integer, not as its text.
  p = xkvlist_find(back.get(), "neg", &flag);
  EXPECT_EQ(xkvpair_type(p), XKV_INT);
  EXPECT_EQ(xkvpair_int(p), -5);
}

TEST(XKVListText, ParsesTheGrammar) {
  // The out column is the parsed list written again, so it shows the normalised form with text
  // keys quoted. A binary count is only a limit: [5]0A holds one byte, and the lone last digit in
  // [2]0AB becomes the high half of B0. A leading run of commas gives one pair with an empty key,
  // later runs count as one comma, and a trailing comma adds nothing. A minus sign starts a number
  // only if a whole decimal number follows, so -5x and -0x1 stay text.
  struct {
    const char* name;
    const char* in;
    const char* out;
  } const cases[] = {
      {"all classes", "(a=5,b='x y',c=[2]0aFF,d=(e=1),f=L'\\00e9z',g=0x1f,h=1.5,i=2e3)",
       "(\"a\"=5,\"b\"=\"x y\",\"c\"=[2]0AFF,\"d\"=(\"e\"=1),\"f\"=L\"\xe9z\",\"g\"=0x000000000000001F,\"h\"=1.5,"
       "\"i\"=2000.0)"},
      {"white space", "(  a = 1 ,\t b =  x y  , c = \"q\" )", "(\"a\"=1,\"b\"=\"x y\",\"c\"=\"q\")"},
      {"no parentheses", "a=1,b=2", "(\"a\"=1,\"b\"=2)"},
      {"key without value is empty", "(k,j=)", "(\"k\",\"j\"=\"\")"},
      {"tags", "(\"a\"@124=1,7@3=x,\"e\"@2)", "(\"a\"@124=1,7@3=\"x\",\"e\"@2)"},
      {"integer and negative keys", "(5=1,-5=2)", "(5=1,-5=2)"},
      {"negative numbers", "(a=-5,b=-1.5,c=-2e3,d = -7 ,-3@2=-4)",
       "(\"a\"=-5,\"b\"=-1.5,\"c\"=-2000.0,\"d\"=-7,-3@2=-4)"},
      {"a minus sign that starts no number", "(a=-,b=-x,c=-5x,d=-0x1,e=--5,-k=1)",
       "(\"a\"=\"-\",\"b\"=\"-x\",\"c\"=\"-5x\",\"d\"=\"-0x1\",\"e\"=\"--5\",\"-k\"=1)"},
      {"bare text escapes", "(a=x\\,y\\)z)", "(\"a\"=\"x,y)z\")"},
      {"unterminated quote", "(a=\"abc", "(\"a\"=\"abc\")"},
      {"runs of commas", "(,,a=1,,,b=2,)", "(\"\",\"a\"=1,\"b\"=2)"},
      {"binary count above its digits", "(b=[5]0A)", "(\"b\"=[1]0A)"},
      {"binary negative count", "(b=[-3]0A)", "(\"b\"=[0])"},
      {"binary single last digit", "(b=[2]0AB)", "(\"b\"=[2]0AB0)"},
      {"binary huge count", "(b=[99999999999]00)", "(\"b\"=[1]00)"},
      {"keys neither text nor decimal", "(0x10=1,[2]00=2,(a)=3,L\"k\"=4,1.5=5)",
       "(\"0x10\"=1,\"[2]00\"=2,\"(a)\"=3,\"L\\\"k\\\"\"=4,\"1.5\"=5)"},
      {"parenthesis inside a quoted nested text", "(n=(k=\"a)b\"),z=1)", "(\"n\"=(\"k\"=\"a)b\"),\"z\"=1)"},
      {"unicode escape without digits", "(w=L\"a\\zb\")", "(\"w\"=L\"azb\")"},
      {"unicode zero unit dropped", "(w=L\"a\\0000b\")", "(\"w\"=L\"ab\")"},
      {"empty text", "", "()"},
      {"only parentheses", "()", "()"},
      {"unclosed nested", "(a=(b=1", "(\"a\"=(\"b\"=1))"},
  };
  for (const auto& c : cases) {
    List l(parse(c.in));
    EXPECT_EQ(text_of(l.get()), c.out) << c.name;
  }
  // A null text gives an empty list, not a null one.
  List none(xkvlist_from_text(nullptr));
  EXPECT_EQ(text_of(none.get()), "()");

  const char* text = "(a=(b=1)) rest";
  const char* end = nullptr;
  List l(xkvlist_parse_text(text, &end));
  // Parsing stops just after the parenthesis that closes the outer list, not the nested one, and
  // does not skip the space that follows.
  EXPECT_STREQ(end, " rest");
}

TEST(XKVListText, DeepNestingIsBounded) {
  std::string deep(100000, '(');
  for (int i = 0; i < 3; ++i) {
    // The inputs are 100000 open parentheses alone, the same behind a key of 50000 characters, and
    // one bare word of 20000. Recursing once per parenthesis without a limit could exhaust the
    // stack; the size bound must hold for whatever list results.
    std::string text = i == 0 ? deep : i == 1 ? "(" + std::string(50000, 'a') + "=" + deep : std::string(20000, 'x');
    List l(parse(text.c_str()));
    EXPECT_GE(xkvlist_text_size(l.get()), static_cast<int>(text_of(l.get()).size()));
  }
}

TEST(XKVListText, CorruptedPackedListIsShownAsSuch) {
  const unsigned char bad[] = {0x00, 0x05, 0x00, 0x00};
  List l(xkvlist_from_packed(bad, sizeof bad, XKVLIST_MODE_FORM1));
  EXPECT_EQ(text_of(l.get()), "**Corrupted**");
  EXPECT_EQ(xkvlist_text_size(l.get()), -1);
  // The failed attempt to unpack leaves the list in its packed mode instead of half converted.
  EXPECT_EQ(l->mode, XKVLIST_MODE_FORM1);
  // A corrupt nested list makes the whole list unwritable, not a partial text.
  List outer(xkvlist_new());
  // Ownership moves to outer through release(); keeping it in l as well would free the nested list
  // twice.
  xkvlist_add_list_ref(outer.get(), "n", l.release());
  EXPECT_EQ(text_of(outer.get()), "**Corrupted**");
}

TEST(XKVListText, SizeBoundHoldsForSeededRandomLists) {
  // The fixed seed makes a failing list come up again on the next run with the same standard
  // library.
  std::mt19937 rng(4242);
  for (int i = 0; i < 400; ++i) {
    List l(xkv_test::random_list(rng, 3, false));
    int size = xkvlist_text_size(l.get());
    std::string text = text_of(l.get());
    ASSERT_GE(size, static_cast<int>(text.size())) << text;
    // Reading the text and writing it again reaches a fixed point.
    List back(parse(text.c_str()));
    std::string again = text_of(back.get());
    List back2(parse(again.c_str()));
    // The second text is compared with the third, not with the first, so this asks only that the
    // form settles after one reading. SeededRandomListsReadBackTheSame makes the stricter
    // comparison with the first text.
    EXPECT_EQ(text_of(back2.get()), again) << text;
  }
}

TEST(XKVListText, SeededMutationsOfTextsParseWithoutFault) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> kind(0, 2);
  for (int round = 0; round < 100; ++round) {
    List source(xkv_test::random_list(rng, 3, false));
    std::string valid = text_of(source.get());
    for (int m = 0; m < 20; ++m) {
      std::string t = valid;
      // The range is inclusive and relies on a text that is not empty: even an empty list gives
      // "()", whereas a size of 0 would wrap around to a huge upper bound.
      std::uniform_int_distribution<size_t> at(0, t.size() - 1);
      switch (kind(rng)) {
        case 0:
          // The new length is at most one less than the old, so this case cuts off at least the
          // last character.
          t.resize(at(rng));
          break;
        case 1: {
          size_t i = at(rng);
          // Adds 1 to 8, so the character is sure to change. The sum can wrap to zero, as with
          // 0xFF plus 1, and the next line replaces that NUL, which would otherwise end the text
          // early.
          t[i] = static_cast<char>(t[i] + 1 + byte(rng) % 8);
          if (!t[i]) t[i] = '(';
          break;
        }
        default:
          // The three positions may coincide, so one to three characters are overwritten; the
          // bytes start at 1, so no NUL gets in.
          for (int k = 0; k < 3; ++k) t[at(rng)] = static_cast<char>(byte(rng));
          break;
      }
      char* exact = static_cast<char*>(malloc(t.size() + 1));  // ASan sees a read past the NUL
      memcpy(exact, t.c_str(), t.size() + 1);
      List l(xkvlist_from_text(exact));
      std::string out = text_of(l.get());
      EXPECT_GE(xkvlist_text_size(l.get()), static_cast<int>(out.size()));
      free(exact);
    }
  }
}

namespace {

// A list of every value type and nesting form, with the values at their edges.
XKVList* every_form() {
  XKVList* l = xkvlist_new();
  const unsigned char bytes[] = {0x00, 0x7F, 0xFF};
  // Holds the characters that delimit pairs, keys and lists, which must count as plain text inside
  // the quotes.
  xkvlist_add_string(l, "s", "a\"b\\c,)=(");
  xkvlist_add_string(l, "empty text", "");
  xkvlist_add_string(l, "", "empty key");
  // A text key made of digits has to be written in quotes, or it would come back as the integer
  // key 5.
  xkvlist_add_string(l, "5", "digit key");
  xkvlist_add_int(l, "i", 7);
  xkvlist_add_int(l, "neg", -5);
  xkvlist_add_int(l, "min", INT32_MIN);
  xkvlist_append_pair(l, xkvpair_new_int_ikey(-7, -5));
  xkvlist_append_pair(l, xkvpair_new_int_ikey(12, 0));
  xkvlist_add_binary(l, "b", bytes, 3);
  xkvlist_add_binary(l, "no bytes", bytes, 0);
  xkvlist_add_empty(l, "k");
  xkvlist_append_pair(l, xkvpair_new_empty_ikey(-9));
  xkvlist_add_unicode(l, "w", u"a\u00e9\u0100\\\"(");
  xkvlist_add_unicode(l, "no units", u"");
  xkvlist_add_int64(l, "q", -1);
  xkvlist_add_int64(l, "q0", 0);
  xkvlist_add_double(l, "d", 5.0);
  xkvlist_add_double(l, "neg d", -1.5);
  xkvlist_add_double(l, "tenth", 0.1 + 0.2);  // takes seventeen digits
  xkvlist_add_double(l, "tiny", -4.9406564584124654e-324);
  xkvlist_add_double(l, "inf", HUGE_VAL);
  xkvlist_add_double(l, "-inf", -HUGE_VAL);
  // Equal to 0.0 under ==, so only its sign in the text and in describe() shows whether it
  // survived.
  xkvlist_add_double(l, "minus zero", -0.0);
  xkvlist_add_list_ref(l, "none", xkvlist_new());
  // A nested list whose one pair has a key and no value must come back as a list, not as text.
  XKVList* inner = xkvlist_new();
  xkvlist_add_empty(inner, "only key");
  XKVList* middle = xkvlist_new();
  xkvlist_add_list_ref(middle, "inner", inner);
  xkvlist_add_int(middle, "after", -1);
  xkvlist_add_list_ref(middle, "empty", xkvlist_new());
  xkvlist_add_list_ref(l, "middle", middle);
  // Only the top level is walked. The last pair is the list "middle", so the tag 200 lands on a
  // nested list as well as on the pairs without a value; OR-ing it in works because these pairs
  // have no tag yet.
  for (XKVPair* p = l->first; p; p = p->next)
    if (p == l->last || xkvpair_type(p) == XKV_EMPTY) p->type |= 200u << 8;  // tags too
  return l;
}

// Types and values of every pair, nested lists included, as a text to compare.
std::string describe(XKVList* l) {
  // Keys and the values of other types are left out, since callers compare the written text as
  // well. A null list and an empty one both give "()".
  std::string out = "(";
  for (XKVPair* p = l ? l->first : nullptr; p; p = p->next) {
    char head[64];
    snprintf(head, sizeof head, "%d/%d/", xkvpair_type(p), static_cast<int>((p->type >> 8) & 0xFF));
    out += head;
    if (xkvpair_type(p) == XKV_LIST) {
      out += describe(p->value.list);
    } else if (xkvpair_type(p) == XKV_DOUBLE) {
      char d[64];
      // The %a form is exact, so two doubles that differ in the last bit, or only in the sign of
      // zero, give different text.
      snprintf(d, sizeof d, "%a", p->value.d);
      out += d;
    }
    out += ";";
  }
  return out + ")";
}

}  // namespace

// Writing and reading a list gives the same list, types included.
TEST(XKVListText, EveryTypeAndNestingReadsBackTheSame) {
  List l(every_form());
  std::string text = text_of(l.get());
  List back(parse(text.c_str()));
  EXPECT_EQ(text_of(back.get()), text);
  // Equal text alone would miss a value that changed but still prints the same, such as a rounded
  // double; this compares what was actually stored.
  EXPECT_EQ(describe(back.get()), describe(l.get())) << text;
  EXPECT_EQ(xkvlist_count(back.get()), xkvlist_count(l.get()));
  int flag = 0;
  EXPECT_EQ(xkvpair_type(xkvlist_find(back.get(), "k", &flag)), XKV_EMPTY);
  EXPECT_EQ(xkvpair_double(xkvlist_find(back.get(), "tenth", &flag)), 0.1 + 0.2);
  // The comma straight after the tag shows that a pair without a value is written with no equals
  // sign, which sets it apart from an empty text.
  EXPECT_NE(text.find("\"k\"@200,"), std::string::npos) << text;
  // The list of the fault report: a key-only pair stays one.
  List reported(parse("(k,j=)"));
  List again(parse(text_of(reported.get()).c_str()));
  EXPECT_EQ(xkvpair_type(xkvlist_find(again.get(), "k", &flag)), XKV_EMPTY);
  // "j=" has an equals sign and so holds an empty text, while "k" has no value at all; both must
  // keep their type through a second reading.
  EXPECT_EQ(xkvpair_type(xkvlist_find(again.get(), "j", &flag)), XKV_STRING);
}

TEST(XKVListText, SeededRandomListsReadBackTheSame) {
  std::mt19937 rng(2727);
  for (int i = 0; i < 400; ++i) {
    List l(xkv_test::random_list(rng, 3, false));
    std::string text = text_of(l.get());
    List back(parse(text.c_str()));
    // The very first text must already be reproduced, with no settling round allowed. ASSERT stops
    // at the first list that fails, so one fault does not repeat up to 400 times.
    ASSERT_EQ(text_of(back.get()), text);
    ASSERT_EQ(describe(back.get()), describe(l.get())) << text;
  }
}
