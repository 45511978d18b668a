/*
 * Exercises the key-value list through its public calls: building, searching, typed reads,
 * inserting, merging, copying and clearing. The tests build a list by adding pairs or parsing a
 * short text, change it, and often compare text_of with an expected text, which checks keys,
 * values and order at once. A list carries a cursor that searches and xkvlist_next share, so the
 * order of calls matters in the tests on searching and iterating. The getters report through an
 * optional flag whether the key was there, and null lists or pairs are passed on purpose to pin
 * what the calls answer then.
 */
#include "xkvlist.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "xkvlist_text.h"
#include "testsupport/xkvlist_support.h"

namespace {

using xkv_test::List;
using xkv_test::parse;
using xkv_test::text_of;

}  // namespace

// Three modes come out unchanged: 0x100000, 0x210000 and 0x240000. Zero turns into the first,
// while 0x200000 and 0x220000 turn into the last. Both high bits together, an unknown high bit or
// a stray low bit give -1.
TEST(XKVList, CheckModeNormalises) {
  struct {
    unsigned int in;
    int out;
  } const cases[] = {
      {0, 0x100000},        {0x100000, 0x100000}, {0x210000, 0x210000}, {0x240000, 0x240000},
      {0x200000, 0x240000}, {0x220000, 0x240000}, {0x300000, -1},       {0x400000, -1},
      {0x210001, -1},       {1, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(xkvlist_check_mode(c.in), c.out) << std::hex << c.in;
  // A mode that the check refuses creates no list at all.
  EXPECT_EQ(xkvlist_new_ex(0x300000, 10), nullptr);
}

TEST(XKVList, DuplicateKeysFirstWinsFindNextAndDeleteAll) {
  List l(xkvlist_new());
  xkvlist_add_int(l.get(), "k", 1);
  xkvlist_add_string(l.get(), "other", "x");
  // Adding under a key that exists appends another pair; it does not replace the first.
  xkvlist_add_int(l.get(), "k", 2);
  // 9 is none of the values expected below, so a flag that was never written would show.
  int flag = 9;
  XKVPair* first = xkvlist_find(l.get(), "k", &flag);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(xkvpair_int(first), 1);
  EXPECT_EQ(xkvlist_get_int(l.get(), "k", &flag), 1);
  // Goes on behind the first "k" and passes over "other". The getter in between also answered the
  // first "k", so it does not disturb the continued search.
  XKVPair* second = xkvlist_find_next(l.get(), "k", &flag);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(xkvpair_int(second), 2);
  EXPECT_EQ(xkvlist_find_next(l.get(), "k", &flag), nullptr);
  EXPECT_EQ(flag, 0);
  // The miss reset the cursor: the next search starts over.
  EXPECT_EQ(xkvlist_find_next(l.get(), "k", &flag), first);
  // Both "k" pairs are gone, yet the answer is 1: it says that something was deleted, not how
  // many.
  EXPECT_EQ(xkvlist_delete(l.get(), "k"), 1);
  EXPECT_EQ(text_of(l.get()), "(\"other\"=\"x\")");
  EXPECT_EQ(xkvlist_delete(nullptr, "k"), 0);
}

// A failed xkvlist_find leaves the cursor where it was, unlike a failed xkvlist_find_next, which
// resets it. Code that mixes searching with xkvlist_next depends on this difference.
TEST(XKVList, SearchIsCaseSensitiveAndMissLeavesCursor) {
  List l(parse("(name=1,x=2)"));
  int flag;
  EXPECT_EQ(xkvlist_find(l.get(), "Name", &flag), nullptr);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(xkvlist_find(l.get(), nullptr, &flag), nullptr);
  EXPECT_NE(xkvlist_find(l.get(), "x", &flag), nullptr);
  EXPECT_EQ(xkvlist_find(l.get(), "missing", &flag), nullptr);
  EXPECT_EQ(xkvlist_next(l.get()), nullptr);  // the cursor stayed on x, the last pair
}

TEST(XKVList, GettersByType) {
  List l(xkvlist_new());
  const unsigned char bytes[] = {1, 2, 3};
  const char16_t wide[] = u"w";
  // Once added, the list holds this very pointer, as the get_list check shows, and the test does
  // not free it separately.
  XKVList* nested = xkvlist_new();
  xkvlist_add_string(l.get(), "text", "42");
  xkvlist_add_int(l.get(), "int", 7);
  xkvlist_add_binary(l.get(), "bin", bytes, 3);
  xkvlist_add_list_ref(l.get(), "list", nested);
  xkvlist_add_empty(l.get(), "empty");
  xkvlist_add_unicode(l.get(), "wide", wide);
  xkvlist_add_int64(l.get(), "i64", 0x100000005LL);
  xkvlist_add_double(l.get(), "dbl", -3.9);

  // The flag is compared after the int and the double read only. For a value that cannot be a
  // number, such as "bin", the int getter answers -1 while the other two answer 0, so a caller
  // needs the flag to tell that from a real number.
  struct {
    const char* key;
    int int_value, int_flag;
    long long i64_value;
    double dbl_value;
    int dbl_flag;
  } const rows[] = {
      {"text", 42, 1, 0, 0.0, 1},          // text reads as a number only through int
      {"int", 7, 1, 7, 7.0, 1},
      {"bin", -1, -1, 0, 0.0, -1},
      {"list", -1, -1, 0, 0.0, -1},
      {"empty", 0, 1, 0, 0.0, 1},
      {"wide", 0, 1, 0, 0.0, 1},
      {"i64", 5, 1, 0x100000005LL, 0.0, 1},  // low 32 bits
      {"dbl", -3, 1, -3, -3.9, 1},           // truncated toward zero
      {"missing", -1, 0, 0, 0.0, 0},
  };
  for (const auto& r : rows) {
    int flag = 9;
    EXPECT_EQ(xkvlist_get_int(l.get(), r.key, &flag), r.int_value) << r.key;
    EXPECT_EQ(flag, r.int_flag) << r.key;
    EXPECT_EQ(xkvlist_get_int64(l.get(), r.key, &flag), r.i64_value) << r.key;
    EXPECT_EQ(xkvlist_get_double(l.get(), r.key, &flag), r.dbl_value) << r.key;
    EXPECT_EQ(flag, r.dbl_flag) << r.key;
  }

  int flag, length;
  // An int reads as its four bytes in the machine's own order, which is why copying them back into
  // an int gives 7.
  const void* data = xkvlist_get_binary(l.get(), "int", &length, &flag);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(length, 4);
  int v;
  memcpy(&v, data, 4);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(xkvlist_get_binary(l.get(), "text", &length, &flag), nullptr);
  EXPECT_EQ(flag, -1);
  data = xkvlist_get_binary(l.get(), "bin", &length, &flag);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(memcmp(data, bytes, 3), 0);
  EXPECT_EQ(xkvlist_get_binary(l.get(), "list", &length, &flag), nullptr);
  // On a mismatch the length is -1, which keeps it apart from a binary value of length 0.
  EXPECT_EQ(length, -1);

  EXPECT_STREQ(xkvlist_get_string(l.get(), "empty", &flag), "");
  // A null string with flag 1: the key was found but holds an int. The flag alone therefore does
  // not prove that a string came back, whereas get_list on a text sets -1.
  EXPECT_EQ(xkvlist_get_string(l.get(), "int", &flag), nullptr);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(xkvlist_get_list(l.get(), "list", &flag), nested);
  EXPECT_EQ(xkvlist_get_list(l.get(), "text", &flag), nullptr);
  EXPECT_EQ(flag, -1);
  EXPECT_EQ(std::u16string(xkvlist_get_unicode(l.get(), "wide", &flag)), u"w");
  EXPECT_EQ(std::u16string(xkvlist_get_unicode(l.get(), "empty", &flag)), u"");
  // A null list behaves like a missing key: value -1 and flag 0.
  EXPECT_EQ(xkvlist_get_int(nullptr, "int", &flag), -1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(xkvlist_get_int(l.get(), "int", nullptr), 7);  // the flag is optional
}

// Integer key 5 and text key "5" can stand in one list, and a search by one kind does not find the
// other.
TEST(XKVList, IntegerKeysAreSeparateFromTextKeys) {
  List l(xkvlist_new());
  xkvlist_append_pair(l.get(), xkvpair_new_string_ikey(5, "five"));
  xkvlist_add_string(l.get(), "5", "text five");
  int flag;
  EXPECT_STREQ(xkvlist_get_string_ikey(l.get(), 5, &flag), "five");
  EXPECT_STREQ(xkvlist_get_string(l.get(), "5", &flag), "text five");
  XKVPair* p = xkvlist_find_ikey(l.get(), 5, &flag);
  // A pair with an integer key has no text key, so callers of xkvpair_key must expect null or ask
  // for the key kind first.
  EXPECT_EQ(xkvpair_key(p), nullptr);
  EXPECT_EQ(xkvpair_int_key(p), 5);
  EXPECT_EQ(xkvpair_key_kind(p), XKV_KEY_INT);
  EXPECT_EQ(xkvlist_find_next_ikey(l.get(), 5, &flag), nullptr);
  EXPECT_EQ(xkvlist_get_int_ikey(l.get(), 6, &flag), -1);
  EXPECT_EQ(flag, 0);
}

// Appending takes over a loose pair but copies one that already belongs to a list. So a holds p
// itself, while b gets a new pair with the same key, tag and value.
TEST(XKVList, AppendingAnOwnedPairLinksACopy) {
  List a(xkvlist_new()), b(xkvlist_new());
  XKVPair* p = xkvpair_new_string_tagged("k", '|', "v");
  ASSERT_EQ(xkvlist_append_pair(a.get(), p), 1);
  ASSERT_EQ(xkvlist_append_pair(b.get(), p), 1);
  int flag;
  EXPECT_EQ(xkvlist_find(a.get(), "k", &flag), p);
  XKVPair* copy = xkvlist_find(b.get(), "k", &flag);
  EXPECT_NE(copy, p);
  EXPECT_EQ(xkvpair_tag(copy), '|');
  EXPECT_STREQ(xkvpair_string(copy), "v");
  // Even within the same list the pair itself is not moved.
  ASSERT_EQ(xkvlist_append_pair(a.get(), p), 1);
  EXPECT_EQ(xkvlist_count(a.get()), 2);
  // Answer 0 means refused: a pair can be freed by hand only while no list owns it.
  EXPECT_EQ(xkvpair_free(p), 0);  // still owned
}

// Removes the first pair and a middle one while iterating. Once "a" is gone, the next call must
// answer "b"; a cursor moved on by the removal would give "c" and break the expected "abcd".
TEST(XKVList, RemovingTheCurrentPairInsideNextLoopSkipsNothing) {
  List l(parse("(a=1,b=2,c=3,d=4)"));
  std::string seen;
  for (XKVPair* p = xkvlist_next(l.get()); p; p = xkvlist_next(l.get())) {
    seen += xkvpair_key(p);
    if (strcmp(xkvpair_key(p), "a") == 0 || strcmp(xkvpair_key(p), "c") == 0) xkvlist_remove_pair(l.get(), p);
  }
  EXPECT_EQ(seen, "abcd");
  EXPECT_EQ(text_of(l.get()), "(\"b\"=2,\"d\"=4)");
  // After the end answered none, iteration starts over.
  EXPECT_STREQ(xkvpair_key(xkvlist_next(l.get())), "b");
}

TEST(XKVList, InsertReplaceAndSetKeepPositions) {
  List l(parse("(a=1,c=3)"));
  int flag;
  XKVPair* a = xkvlist_find(l.get(), "a", &flag);
  XKVPair* c = xkvlist_find(l.get(), "c", &flag);
  EXPECT_EQ(xkvlist_insert_after(l.get(), xkvpair_new_int("b", 2), a), 1);
  // A null anchor stands for an end of the list: insert_before then puts the pair first, and
  // insert_after puts it last.
  EXPECT_EQ(xkvlist_insert_before(l.get(), xkvpair_new_int("z", 0), nullptr), 1);
  EXPECT_EQ(xkvlist_insert_after(l.get(), xkvpair_new_int("e", 5), nullptr), 1);
  EXPECT_EQ(xkvlist_insert_before(l.get(), xkvpair_new_int("d", 4), xkvlist_find(l.get(), "e", &flag)), 1);
  EXPECT_EQ(text_of(l.get()), "(\"z\"=0,\"a\"=1,\"b\"=2,\"c\"=3,\"d\"=4,\"e\"=5)");
  // The new pair takes the place of the old one and may bring another key and type, so "C" stands
  // where "c" was. The pointer c is not used after this.
  EXPECT_EQ(xkvlist_replace_pair(l.get(), c, xkvpair_new_string("C", "x")), 1);
  // Setting changes the value in place, here from int to text. It does not add a missing key, for
  // which it answers 0.
  EXPECT_EQ(xkvlist_set_string(l.get(), "a", "one"), 1);
  EXPECT_EQ(xkvlist_set_int(l.get(), "missing", 1), 0);
  EXPECT_EQ(xkvlist_set_int(l.get(), "e", 50), 1);
  EXPECT_EQ(text_of(l.get()), "(\"z\"=0,\"a\"=\"one\",\"b\"=2,\"C\"=\"x\",\"d\"=4,\"e\"=50)");

  // An anchor from another list is refused with -1, and the refused pair remains the caller's.
  // That is why loose can go through several failing calls and still be freed at the end with
  // answer 1.
  List other(parse("(q=1)"));
  XKVPair* foreign = xkvlist_find(other.get(), "q", &flag);
  XKVPair* loose = xkvpair_new_int("n", 1);
  EXPECT_EQ(xkvlist_insert_after(l.get(), loose, foreign), -1);
  EXPECT_EQ(xkvlist_insert_before(l.get(), loose, foreign), -1);
  EXPECT_EQ(xkvlist_replace_pair(l.get(), foreign, loose), -1);
  // Null as the old pair gives 0, nothing to replace, rather than the -1 for a foreign pair.
  EXPECT_EQ(xkvlist_replace_pair(l.get(), nullptr, loose), 0);
  EXPECT_EQ(xkvlist_remove_pair(l.get(), foreign), 0);
  EXPECT_EQ(xkvlist_remove_pair(nullptr, foreign), 0);
  EXPECT_EQ(xkvpair_free(loose), 1);
  EXPECT_EQ(xkvlist_count(other.get()), 1);
}

// 0 is a match, 1 means the key starts with the pattern but goes on, and -1 means it does not. A
// blank ends the compared part of the key, so "a b" matches "a". A backquote in the pattern names
// another ending character: with "a`." the key "a.b" matches and "a b" gives 1.
TEST(XKVList, KeyMatchPatterns) {
  struct {
    const char* key;
    const char* pattern;
    int result;
  } const cases[] = {
      {"a", "a", 0},      {"a b", "a", 0},   {"ab", "a", 1},     {"b", "a", -1},  {"", "a", -1},
      {"a", "a`.", 0},    {"a.b", "a`.", 0}, {"a b", "a`.", 1},  {"ab", "a`.", 1}, {"a", "", 1},
      {nullptr, "a", -1}, {"a", nullptr, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(xkvlist_key_match(c.key, c.pattern), c.result)
        << (c.key ? c.key : "(null)") << " / " << (c.pattern ? c.pattern : "(null)");

  List l(parse("(ab=0,\"a.x\"=1,\"a y\"=2,\"a.z\"=3)"));
  int flag;
  // "ab" and "a y" only begin with the pattern, so they are passed over; "a.x" is the first match
  // and "a.z" the next.
  EXPECT_EQ(xkvpair_int(xkvlist_find_pattern(l.get(), "a`.", &flag)), 1);
  EXPECT_EQ(xkvpair_int(xkvlist_find_next_pattern(l.get(), "a`.", &flag)), 3);
  EXPECT_EQ(xkvpair_int(xkvlist_find_pattern(l.get(), "a", &flag)), 2);
}

// The values 0x000 to 0x300 select the operation, 0x800000 carries it into nested lists, and 0x20
// treats source keys as patterns. In the pattern row the source key "a" matches "a b" but not
// "ab", and the replaced pair takes over the key "a" along with the value 9.
TEST(XKVList, Merge) {
  struct {
    const char* name;
    const char* target;
    const char* source;
    int flags;
    const char* result;
  } const cases[] = {
      {"replace or append", "(a=1,b=2)", "(b=20,c=30)", 0x000, "(\"a\"=1,\"b\"=20,\"c\"=30)"},
      {"replace only", "(a=1,b=2)", "(b=20,c=30)", 0x100, "(\"a\"=1,\"b\"=20)"},
      {"append all", "(a=1,b=2)", "(b=20,c=30)", 0x200, "(\"a\"=1,\"b\"=2,\"b\"=20,\"c\"=30)"},
      {"remove first of each key", "(a=1,b=2,a=3)", "(a=0,x=0)", 0x300, "(\"b\"=2,\"a\"=3)"},
      {"remove replaces nested whole without deep", "(n=(x=1,y=2),k=1)", "(n=(x=0))", 0x300, "(\"k\"=1)"},
      {"deep remove reduces nested lists", "(n=(x=1,y=(p=1,q=2)),k=1)", "(n=(y=(q=0)))", 0x300 | 0x800000,
       "(\"n\"=(\"x\"=1,\"y\"=(\"p\"=1)),\"k\"=1)"},
      {"deep replace merges nested lists", "(n=(x=1))", "(n=(y=2))", 0x800000, "(\"n\"=(\"x\"=1,\"y\"=2))"},
      {"pattern keys", "(\"a b\"=1,ab=2)", "(a=9)", 0x100 | 0x20, "(\"a\"=9,\"ab\"=2)"},
      {"integer keys by equality", "(1=1,2=2)", "(2=20,3=30)", 0x000, "(1=1,2=20,3=30)"},
      {"unknown operation changes nothing", "(a=1)", "(a=2,b=3)", 0x400, "(\"a\"=1)"},
  };
  for (const auto& c : cases) {
    List t(parse(c.target)), s(parse(c.source));
    std::string source_before = text_of(s.get());
    // The answer is 1 even where nothing changed, as with the unknown operation 0x400.
    EXPECT_EQ(xkvlist_merge(t.get(), s.get(), c.flags), 1) << c.name;
    EXPECT_EQ(text_of(t.get()), c.result) << c.name;
    // The source has to print the same afterwards, so its pairs are not moved into the target.
    EXPECT_EQ(text_of(s.get()), source_before) << c.name;
  }
  List t(parse("(a=1)"));
  EXPECT_EQ(xkvlist_merge(t.get(), nullptr, 0), 0);
  EXPECT_EQ(xkvlist_merge(nullptr, t.get(), 0), -1);
  // Merging a list into itself must stop at the pairs it started with: (a=1) ends with two pairs
  // instead of growing without end.
  EXPECT_EQ(xkvlist_merge(t.get(), t.get(), 0x200), 1);
  EXPECT_EQ(text_of(t.get()), "(\"a\"=1,\"a\"=1)");
}

TEST(XKVList, CopyIsDeep) {
  List l(parse("(a=\"x\",n=(b=[2]0102,w=L\"\\0100z\"),d=1.5,q=0x0000000000000007,e)"));
  List c(xkvlist_copy(l.get()));
  EXPECT_EQ(text_of(c.get()), text_of(l.get()));
  int flag;
  // Changes the nested list of the copy only. If both lists shared it, the two texts would change
  // together and still be equal.
  xkvlist_set_int(xkvlist_get_list(c.get(), "n", &flag), "b", 1);
  EXPECT_NE(text_of(c.get()), text_of(l.get()));
  EXPECT_EQ(xkvlist_copy(nullptr), nullptr);
}

TEST(XKVList, EmptinessClearAndMissingArguments) {
  EXPECT_EQ(xkvlist_is_empty(nullptr), 1);
  List l(xkvlist_new());
  EXPECT_EQ(xkvlist_is_empty(l.get()), 1);
  xkvlist_add_empty(l.get(), nullptr);  // NULL key: the empty text key
  EXPECT_EQ(xkvlist_is_empty(l.get()), 0);
  int flag;
  EXPECT_STREQ(xkvpair_key(xkvlist_find(l.get(), "", &flag)), "");
  EXPECT_EQ(xkvlist_clear(l.get()), 1);
  EXPECT_EQ(xkvlist_count(l.get()), 0);
  EXPECT_EQ(xkvlist_next(l.get()), nullptr);
  EXPECT_EQ(xkvlist_clear(nullptr), 0);
  EXPECT_EQ(xkvlist_count(nullptr), -1);
  EXPECT_EQ(xkvlist_add_int(nullptr, "a", 1), -1);
  EXPECT_EQ(xkvlist_rewind(nullptr), -1);
  // Freeing a null list answers 1, while freeing a null pair, below, answers 0.
  EXPECT_EQ(xkvlist_free(nullptr), 1);
  // A list inside itself would form a cycle, so the call is refused.
  EXPECT_EQ(xkvlist_add_list_ref(l.get(), "self", l.get()), -1);
  // Null data is refused when the length is positive.
  EXPECT_EQ(xkvlist_add_binary(l.get(), "b", nullptr, 3), -1);
  EXPECT_EQ(xkvpair_free(nullptr), 0);

  // Accessors on no pair.
  EXPECT_EQ(xkvpair_type(nullptr), -1);
  EXPECT_EQ(xkvpair_string(nullptr), nullptr);
  EXPECT_EQ(xkvpair_int(nullptr), 0);
  EXPECT_EQ(xkvpair_length(nullptr), -1);
  EXPECT_EQ(xkvpair_data(nullptr), nullptr);
}

TEST(XKVList, StringAndUnicodeDefaults) {
  List l(xkvlist_new());
  xkvlist_add_string(l.get(), "s", nullptr);
  xkvlist_add_unicode(l.get(), "u", nullptr);
  // A negative length is accepted and kept: reading gives null data and the same -2.
  xkvlist_add_binary(l.get(), "b", "x", -2);
  int flag, length;
  EXPECT_STREQ(xkvlist_get_string(l.get(), "s", &flag), "");
  EXPECT_EQ(std::u16string(xkvlist_get_unicode(l.get(), "u", &flag)), u"");
  EXPECT_EQ(xkvlist_get_binary(l.get(), "b", &length, &flag), nullptr);
  EXPECT_EQ(length, -2);
}
