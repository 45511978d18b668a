/*
 * Exercises an ordered key-value list that exists as linked pairs in memory, as packed bytes and
 * as text. Most tests build a list with the adders or a parser, convert or change it, and compare
 * the outcome through describe(), which renders a whole list as one string. Packed forms and texts
 * are heap buffers that the tests release with free, while List owns the lists themselves. Two
 * tests change shared state, the allocation hook and the pool settings, and put it back before
 * they end.
 */
#include "kvlist.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cmn_pool.h"
#include "tmalloc.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Owns a list for the length of a test.
struct List {
  // May be null, because the readers return null for a form they refuse; kvlist_free accepts that
  // and returns -1.
  TKVList* p;
  explicit List(TKVList* l = kvlist_new()) : p(l) {}
  ~List() { kvlist_free(p); }
  // A copy would free the same list a second time.
  List(const List&) = delete;
  List& operator=(const List&) = delete;
};

// Every pair as type:key=value, nested lists in brackets; a value-level fingerprint.
std::string describe(const TKVList* list) {
  // Differs from "{}", so a refused form can be told from a valid empty list.
  if (!list) return "null";
  std::string s = "{";
  for (const TKVPair* p = list->first; p; p = p->next) {
    s += std::to_string(p->type) + ":" + p->key + "=";
    char buf[16];
    switch (p->type) {
      case KVLIST_TEXT:
        // Takes the stored length instead of looking for a terminator, so a wrong length shows up
        // in the result.
        s += std::string(static_cast<const char*>(p->value), static_cast<size_t>(p->length));
        break;
      case KVLIST_INT:
        s += std::to_string(kvpair_int_value(p));
        break;
      case KVLIST_BINARY:
        for (int i = 0; i < p->length; ++i) {
          snprintf(buf, sizeof buf, "%02x", static_cast<const unsigned char*>(p->value)[i]);
          s += buf;
        }
        break;
      case KVLIST_LIST:
        // Recurses once per nesting level, so the depth of the list bounds the stack used here.
        s += describe(static_cast<const TKVList*>(p->value));
        break;
      case KVLIST_UNICODE:
        // The length counts bytes and each UTF-16 unit takes two of them.
        for (int i = 0; i < p->length / 2; ++i) {
          snprintf(buf, sizeof buf, "u%04x", static_cast<const char16_t*>(p->value)[i]);
          s += buf;
        }
        break;
    }
    // The stored length closes each entry: the integer 5 under key a gives "1:a=5/4;". For a
    // nested list it is the size of its packed form, so (e=1) ends in "/14".
    s += "/" + std::to_string(p->length) + ";";
  }
  return s + "}";
}

// Copies the packed form into a vector of its exact size and frees the original, so callers can
// compare bytes and need not release anything.
Bytes pack_bytes(TKVList* list) {
  int n = 0;
  unsigned char* m = static_cast<unsigned char*>(kvlist_pack(list, &n));
  Bytes b(m, m + n);
  free(m);
  return b;
}

// Copies the text and frees the original. A null list gives "NULL" here, unlike the lower-case
// "null" of describe().
std::string text_of(const TKVList* list) {
  char* t = kvlist_to_text(list);
  std::string s(t);
  free(t);
  return s;
}

}  // namespace

// Both written forms of small lists, byte for byte, and the way back from each.
TEST(KvList, BinaryAndTextForms) {
  struct Case {
    const char* name;
    // Fills a list that the loop has created empty, so each row starts from nothing.
    std::function<void(TKVList*)> build;
    Bytes packed;
    const char* text;
    bool text_keeps_type = true;
  };
  // The closing 0 ends the units and is not stored: these two units pack to a value length of 4.
  const char16_t eacute_z[] = {0x00E9, u'z', 0};
  const char16_t specials[] = {u'\\', u'"', u'A', 0};
  // Numbers in the packed form are big-endian: a two-byte total, a two-byte pair count, then for
  // each pair a type byte, a two-byte key length, the key, a two-byte value length and the value.
  // For a=1 that makes 4 + 1 + 2 + 1 + 2 + 4 = 14, or 0x0E. In UTF-16 text a unit up to 0xFF is
  // written as a single byte, except that backslash and quote become four hex digits.
  const Case cases[] = {
      {"empty", [](TKVList*) {}, {0x00, 0x04, 0x00, 0x00}, "()"},
      {"integer", [](TKVList* l) { kvlist_add_int(l, "a", 1); },
       {0x00, 0x0E, 0x00, 0x01, 0x01, 0x00, 0x01, 0x61, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01}, "(\"a\"=1)"},
      {"negative integer", [](TKVList* l) { kvlist_add_int(l, "i", -2); },
       {0x00, 0x0E, 0x00, 0x01, 0x01, 0x00, 0x01, 0x69, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}, "(\"i\"=-2)"},
      {"text", [](TKVList* l) { kvlist_add_string(l, "s", "hi"); },
       {0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x01, 0x73, 0x00, 0x02, 0x68, 0x69}, "(\"s\"=\"hi\")"},
      {"binary", [](TKVList* l) { kvlist_add_binary(l, "b", "\x0a\xff", 2); },
       {0x00, 0x0C, 0x00, 0x01, 0x02, 0x00, 0x01, 0x62, 0x00, 0x02, 0x0A, 0xFF}, "(\"b\"=[2]0AFF)"},
      {"empty binary", [](TKVList* l) { kvlist_add_binary(l, "b", "", 0); },
       {0x00, 0x0A, 0x00, 0x01, 0x02, 0x00, 0x01, 0x62, 0x00, 0x00}, "(\"b\"=[0])"},
      {"utf-16", [&](TKVList* l) { kvlist_add_unicode(l, "u", eacute_z); },
       {0x00, 0x0E, 0x00, 0x01, 0x04, 0x00, 0x01, 0x75, 0x00, 0x04, 0x00, 0xE9, 0x00, 0x7A}, "(\"u\"=L\"\xE9z\")"},
      {"utf-16 backslash and quote", [&](TKVList* l) { kvlist_add_unicode(l, "u", specials); },
       {0x00, 0x10, 0x00, 0x01, 0x04, 0x00, 0x01, 0x75, 0x00, 0x06, 0x00, 0x5C, 0x00, 0x22, 0x00, 0x41},
       "(\"u\"=L\"\\005C\\0022A\")"},
      {"empty utf-16", [](TKVList* l) { kvlist_add_unicode(l, "u", u""); },
       {0x00, 0x0A, 0x00, 0x01, 0x04, 0x00, 0x01, 0x75, 0x00, 0x00}, "(\"u\"=L\"\")"},
      {"nested", [](TKVList* l) {
         List n;
         kvlist_add_int(n.p, "e", 1);
         // The nested list is copied into l, which is why n may be freed when this function
         // returns.
         kvlist_add_list(l, "n", n.p);
       },
       {0x00, 0x18, 0x00, 0x01, 0x03, 0x00, 0x01, 0x6E, 0x00, 0x0E, 0x00, 0x0E, 0x00, 0x01, 0x01, 0x00, 0x01,
        0x65, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01},
       "(\"n\"=(\"e\"=1))"},
      {"escapes and two pairs", [](TKVList* l) {
         // Escapes exist in the text form alone: this key packs as its three plain bytes, and the
         // text puts a backslash before the quote.
         kvlist_add_string(l, "q\"k", "a\\b");
         kvlist_add_int(l, "z", 7);
       },
       {0x00, 0x19, 0x00, 0x02, 0x00, 0x00, 0x03, 'q', '"', 'k', 0x00, 0x03, 'a', '\\', 'b',
        0x01, 0x00, 0x01, 'z', 0x00, 0x04, 0x00, 0x00, 0x00, 0x07},
       "(\"q\\\"k\"=\"a\\\\b\",\"z\"=7)"},
  };
  for (const Case& c : cases) {
    List l;
    c.build(l.p);
    EXPECT_EQ(kvlist_packed_size(l.p), static_cast<int>(c.packed.size())) << c.name;
    Bytes packed = pack_bytes(l.p);
    EXPECT_EQ(packed, c.packed) << c.name;
    std::string text = text_of(l.p);
    EXPECT_EQ(text, c.text) << c.name;
    // For a list with pairs the reported size is one above the written length, and for an empty
    // list it equals it: ("a"=1) has 7 characters and reports 8, while () reports 2.
    EXPECT_EQ(kvlist_text_size(l.p), static_cast<int>(text.size()) + (l.p->first ? 1 : 0)) << c.name;

    // The packed bytes must give back the same types, values and lengths, not just the same text.
    List from_bin(kvlist_unpack(packed.data(), static_cast<int>(packed.size())));
    EXPECT_EQ(describe(from_bin.p), describe(l.p)) << c.name;
    List from_text(kvlist_from_text(text.c_str()));
    if (c.text_keeps_type) {
      EXPECT_EQ(describe(from_text.p), describe(l.p)) << c.name;
    }
  }
  EXPECT_EQ(text_of(nullptr), "NULL");
}

TEST(KvList, LongValueUsesFourByteLength) {
  // Above 65535, the most that a two-byte value length can state.
  std::string big(70000, 'x');
  List l;
  kvlist_add_string(l.p, "t", big.c_str());
  Bytes b = pack_bytes(l.p);
  ASSERT_EQ(b.size(), 4u + 1 + 2 + 1 + 4 + 70000);
  // 70000 is 0x00011170, so the length takes four bytes and the type byte 0 becomes 0x80 to
  // announce them. The total does not fit its two bytes either and is written as 0.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), (Bytes{0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x01, 't', 0x00, 0x01, 0x11, 0x70}));
  // The small form has to state its total in the header, so there is none for this list.
  EXPECT_EQ(kvlist_pack_small(l.p), nullptr);
  // kvlist_unpack gets the size from the caller and can therefore read a form whose header total
  // is 0.
  List back(kvlist_unpack(b.data(), static_cast<int>(b.size())));
  EXPECT_STREQ(kvlist_get_string(back.p, "t", nullptr), big.c_str());
  // The total of 0 is not a length to read by.
  EXPECT_EQ(kvlist_from_packed(b.data()), nullptr);

  // A nested list of that size takes the long field in its parent as well.
  List outer;
  kvlist_add_list(outer.p, "n", l.p);
  // The length of a list pair is the packed size of the nested list, here 70012.
  EXPECT_EQ(outer.p->first->length, static_cast<int>(b.size()));
  Bytes ob = pack_bytes(outer.p);
  // Type 3 for a list with 0x80 added for the four-byte length.
  EXPECT_EQ(ob[4], 0x83);
  List outer_back(kvlist_unpack(ob.data(), static_cast<int>(ob.size())));
  EXPECT_EQ(describe(outer_back.p), describe(outer.p));
}

TEST(KvList, PackIntoAndSmall) {
  List l;
  kvlist_add_int(l.p, "a", 1);
  unsigned char room[14];
  // One byte too few gives 0, and the exact size is enough.
  EXPECT_EQ(kvlist_pack_into(l.p, room, 13), 0);
  EXPECT_EQ(kvlist_pack_into(l.p, room, 14), 14);
  EXPECT_EQ(room[1], 0x0E);
  unsigned char* small = static_cast<unsigned char*>(kvlist_pack_small(l.p));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(memcmp(small, room, 14), 0);
  // Neither this nor kvlist_from_packed is told a size; both go by the total in the first two
  // bytes.
  unsigned char* dup = static_cast<unsigned char*>(kvlist_dup_packed(small));
  EXPECT_EQ(memcmp(dup, room, 14), 0);
  List back(kvlist_from_packed(small));
  EXPECT_EQ(kvlist_get_int(back.p, "a", nullptr), 1);
  // Reading or duplicating a form leaves its ownership with the caller, so both buffers are
  // released here.
  free(small);
  free(dup);
  EXPECT_EQ(kvlist_pack(nullptr, nullptr), nullptr);
  EXPECT_EQ(kvlist_packed_size(nullptr), 0);
}

// Forms from peers: each field must lie inside the given length.
TEST(KvList, UnpackMalformedAndTolerated) {
  struct Case {
    const char* name;
    Bytes form;
    const char* expect;  // describe() of the result, or "null"
  };
  // A form that breaks off inside a pair is refused as a whole, while one that ends between pairs
  // is accepted even if the count promises more. An unknown type or an unreadable nested list
  // costs just its own pair. Most rows state a total of 0, since the length passed in is what
  // bounds the reading. An integer of five bytes 0, 0, 1, 2, 9 reads as 258 from its first four.
  const Case cases[] = {
      {"last value one byte past the end", {0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x01, 's', 0x00, 0x03, 'h', 'i'}, "null"},
      {"key past the end", {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 's'}, "null"},
      {"type byte only", {0x00, 0x00, 0x00, 0x01, 0x00}, "null"},
      {"value length cut", {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 's', 0x00}, "null"},
      {"long length cut", {0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x01, 's', 0x00, 0x00, 0x00}, "null"},
      {"long length past the end", {0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x01, 's', 0xFF, 0xFF, 0xFF, 0xFF, 'x'}, "null"},
      {"integer shorter than 4", {0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 'a', 0x00, 0x03, 0, 0, 1}, "null"},
      {"short header", {0x00, 0x04, 0x00}, "null"},
      {"integer longer than 4 takes the first four", {0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 'a', 0x00, 0x05, 0, 0, 1, 2, 9},
       "{1:a=258/4;}"},
      {"unknown type skipped", {0x00, 0x00, 0x00, 0x02, 0x05, 0x00, 0x01, 'x', 0x00, 0x01, 0x42, 0x01, 0x00, 0x01, 'a', 0x00, 0x04, 0, 0, 0, 3},
       "{1:a=3/4;}"},
      {"bad nested form drops its pair", {0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x01, 'n', 0x00, 0x02, 0x00, 0x02,
                                          0x01, 0x00, 0x01, 'a', 0x00, 0x04, 0, 0, 0, 3},
       "{1:a=3/4;}"},
      {"fewer entries than counted", {0x00, 0x00, 0x00, 0x09, 0x01, 0x00, 0x01, 'a', 0x00, 0x04, 0, 0, 0, 3}, "{1:a=3/4;}"},
      {"bytes after the counted entries", {0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 'a', 0x00, 0x04, 0, 0, 0, 3, 0xEE, 0xEE},
       "{1:a=3/4;}"},
      {"odd utf-16 byte ignored", {0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x01, 'u', 0x00, 0x03, 0x00, 0x41, 0x07}, "{4:u=u0041/2;}"},
      {"empty key", {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 'v'}, "{0:=v/1;}"},
  };
  for (const Case& c : cases) {
    List l(kvlist_unpack(c.form.data(), static_cast<int>(c.form.size())));
    EXPECT_EQ(describe(l.p), c.expect) << c.name;
  }
  EXPECT_EQ(kvlist_unpack(nullptr, 10), nullptr);
  // A total of 3 is less than the four bytes of the header itself, so the functions that go by the
  // total must refuse it.
  unsigned char tiny[] = {0x00, 0x03, 0x00, 0x00};
  EXPECT_EQ(kvlist_from_packed(tiny), nullptr);
  EXPECT_EQ(kvlist_dup_packed(tiny), nullptr);
}

TEST(KvList, DeepNestingIsBounded) {
  // Far deeper than any real list; each level is a list holding one nested pair.
  const int depth = 5000;
  Bytes form;
  // Writes the outermost level first. Each level adds 12 bytes around the next, so level 5000
  // states an inner size of 4 + 12 * 4999 = 59992 and level 1 states 4, the size of the empty list
  // appended after the loop.
  for (int level = depth; level > 0; --level) {
    uint32_t inner = 4 + 12 * static_cast<uint32_t>(level - 1);
    // A header with total 0 and one pair, then type 3 with the 0x80 mark, the key n and the inner
    // size as four bytes, high byte first.
    Bytes prefix = {0x00, 0x00, 0x00, 0x01, 0x83, 0x00, 0x01, 'n', static_cast<unsigned char>(inner >> 24),
                    static_cast<unsigned char>(inner >> 16), static_cast<unsigned char>(inner >> 8),
                    static_cast<unsigned char>(inner)};
    form.insert(form.end(), prefix.begin(), prefix.end());
  }
  form.insert(form.end(), {0x00, 0x04, 0x00, 0x00});
  // Follows the first pair of each list and takes its value for a list without checking the type,
  // which holds for the two inputs of this test. It loops instead of recursing, so a missing depth
  // limit would show as a large number and not exhaust the stack here.
  auto levels = [](const TKVList* p) {
    int n = 0;
    for (; p && p->first; p = static_cast<const TKVList*>(p->first->value)) ++n;
    return n;
  };
  List l(kvlist_unpack(form.data(), static_cast<int>(form.size())));
  ASSERT_NE(l.p, nullptr);
  // The outer levels survive and the deeper ones are cut. The bounds leave the exact limit open,
  // so it can change without touching this test.
  EXPECT_GT(levels(l.p), 10);
  EXPECT_LT(levels(l.p), 100);

  std::string text;
  // The parentheses are left unclosed, which the text parser tolerates.
  for (int i = 0; i < depth; ++i) text += "(a=";
  List t(kvlist_from_text(text.c_str()));
  EXPECT_GT(levels(t.p), 10);
  EXPECT_LT(levels(t.p), 100);
}

TEST(KvList, ParseTextCases) {
  struct Case {
    const char* name;
    const char* text;
    const char* expect;
    int end_offset;  // from the text's start; -1 for its end
  };
  // A bare value is an integer if it is digits with at most one minus in front: -5 is one, while
  // -5a, - and --5 stay text. A binary value is as long as the smaller of its count and the digits
  // present, so [3]A gives the one byte a0 and [1]ABCD gives ab. A number as key stops the parser
  // where it stands: at offset 1 in (1=2), and at offset 4 in (d=(1=2),x=3), where the outer list
  // ends too and x is lost.
  const Case cases[] = {
      {"every type", "(a=5,b='x y',c=[2]0aFF,d=(e=1),f=L'\\00e9z')",
       "{1:a=5/4;0:b=x y/3;2:c=0aff/2;3:d={1:e=1/4;}/14;4:f=u00e9u007a/4;}", -1},
      {"negative number reads back as the integer", "(x=-5)", "{1:x=-5/4;}", -1},
      {"a minus sign that starts no integer", "(x=-5a,y=-,z=--5)", "{0:x=-5a/3;0:y=-/1;0:z=--5/3;}", -1},
      {"number as key ends the list", "(1=2)", "{}", 1},
      {"stated count far above the digits", "(k=[2000000000]AB)", "{2:k=ab/1;}", -1},
      {"missing second digit", "(k=[3]A)", "{2:k=a0/1;}", -1},
      {"more digits than counted", "(k=[1]ABCD)", "{2:k=ab/1;}", -1},
      {"negative count", "(k=[-4]AB)", "{2:k=/0;}", -1},
      {"non-hex letters count as 0", "(k=[2]G1zz)", "{2:k=0100/2;}", -1},
      {"key without value", "(a,b=2)", "{0:a=/0;1:b=2/4;}", -1},
      {"key and = without value", "(a=)", "{0:a=/0;}", -1},
      {"no parentheses", "a=1, b=two", "{1:a=1/4;0:b=two/3;}", -1},
      {"blanks and tabs between pairs", "(a=1 ,\t b=2)", "{1:a=1/4;1:b=2/4;}", -1},
      {"blank inside a bare value", "(a=x y)", "{0:a=x y/3;}", -1},
      {"escapes in bare and quoted text", "(a=x\\,y,\"k\\\"\"='\\'q')", "{0:a=x,y/3;0:k\"='q/2;}", -1},
      {"end just after the closing parenthesis", "(a=1)rest", "{1:a=1/4;}", 5},
      {"bad key inside a nested list ends all", "(d=(1=2),x=3)", "{3:d={}/4;}", 4},
      {"unterminated quote", "(a=\"abc", "{0:a=abc/3;}", -1},
      {"L alone is a key", "(L=1)", "{1:L=1/4;}", -1},
      {"utf-16 high bytes and short escape", "(u=L\"\xC3\\41\\1\")", "{4:u=u00c3u0041u0001/6;}", -1},
      {"parenthesis inside a nested quoted text", "(d=(e=\"a)b\"),f=1)", "{3:d={0:e=a)b/3;}/13;1:f=1/4;}", -1},
      {"large number saturates", "(n=99999999999)", "{1:n=2147483647/4;}", -1},
      {"empty text", "", "{}", 0},
      {"empty list", "()", "{}", 2},
  };
  for (const Case& c : cases) {
    const char* end = nullptr;
    List l(kvlist_parse_text(c.text, &end));
    EXPECT_EQ(describe(l.p), c.expect) << c.name;
    int expect_end = c.end_offset < 0 ? static_cast<int>(strlen(c.text)) : c.end_offset;
    // The end pointer tells a caller how much was used: "(a=1)rest" stops at 5, just behind the
    // parenthesis.
    EXPECT_EQ(end - c.text, expect_end) << c.name;

    // What is written reads back as the same values.
    List again(kvlist_from_text(text_of(l.p).c_str()));
    EXPECT_EQ(describe(again.p), describe(l.p)) << c.name;
  }
  // Null text gives an empty list, whereas null packed bytes give a null one.
  List none(kvlist_from_text(nullptr));
  EXPECT_EQ(describe(none.p), "{}");
}

// Largest single request since the last reset. It is a global because the hook receives a size and
// nothing else.
static size_t g_largest_alloc = 0;
static void* recording_alloc(size_t size) {
  // Keeps the maximum and not the sum, so one oversized request stands out however many small ones
  // there are.
  g_largest_alloc = std::max(g_largest_alloc, size);
  return malloc(size);
}

// The stated count of a text-form binary value is the peer's word: no allocation follows it.
TEST(KvList, BinaryCountDoesNotSizeAllocations) {
  g_largest_alloc = 0;
  // Installed before the list is created and removed right after the parse, so other allocations
  // do not blur the measurement.
  cmn_test::set_raw_alloc(recording_alloc);
  TKVList* l = kvlist_from_text("(k=[2000000000]AB)");
  cmn_test::set_raw_alloc(nullptr);
  // Two digits make one byte, whatever the count says.
  EXPECT_EQ(kvpair_length(kvlist_find(l, "k", nullptr)), 1);
  // A buffer sized by the stated count would be a request of about two billion bytes.
  EXPECT_LT(g_largest_alloc, 64u);
  kvlist_free(l);
}

TEST(KvList, LookupsCompareKeysAsTold) {
  List l;
  kvlist_add_string(l.p, "log-level", "debug");
  kvlist_add_int(l.p, "port", 5060);
  kvlist_add_string(l.p, "port", "text");
  kvlist_add_int(l.p, "port", 7);
  // A value that no lookup reports, so the check below proves that found was written. Lookups set
  // it to 1 for a hit, 0 for a miss and -1 for a null list or key.
  int found = 9;
  // kvlist_find ignores letter case and treats underscore and dash as equal. The typed getters and
  // kvlist_find_any want the exact key, as the checks below show with the same spelling.
  TKVPair* p = kvlist_find(l.p, "Log_Level", &found);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(found, 1);
  EXPECT_STREQ(kvpair_key(p), "log-level");
  EXPECT_EQ(kvlist_get_string(l.p, "Log_Level", &found), nullptr);
  EXPECT_EQ(found, 0);
  EXPECT_STREQ(kvlist_get_string(l.p, "log-level", &found), "debug");
  EXPECT_EQ(kvlist_find_any(l.p, "Log_Level", nullptr), nullptr);

  // Duplicates: the first of the type asked for.
  EXPECT_EQ(kvlist_get_int(l.p, "port", nullptr), 5060);
  EXPECT_STREQ(kvlist_get_string(l.p, "port", nullptr), "text");
  // Type -1 accepts each type, so the first pair named port wins, which is the integer.
  EXPECT_EQ(kvpair_type_of(kvlist_find_typed(l.p, "port", -1, nullptr)), KVLIST_INT);
  EXPECT_EQ(kvlist_get_list(l.p, "port", &found), nullptr);
  EXPECT_EQ(found, 0);

  EXPECT_EQ(kvlist_find(nullptr, "a", &found), nullptr);
  EXPECT_EQ(found, -1);
  // The returned 0 could also be a stored value; found is what tells the two apart.
  EXPECT_EQ(kvlist_get_int(l.p, nullptr, &found), 0);
  EXPECT_EQ(found, -1);
  // The pair accessors accept null, so the result of a failed lookup can be passed straight on.
  EXPECT_EQ(kvpair_type_of(nullptr), -1);
  EXPECT_EQ(kvpair_key(nullptr), nullptr);
  EXPECT_EQ(kvpair_int_value(nullptr), -1);
  EXPECT_EQ(kvpair_value(nullptr), nullptr);
  EXPECT_EQ(kvpair_length(nullptr), 0);
}

TEST(KvList, AddersRefuseBadArguments) {
  List l;
  List n;
  struct Case {
    const char* name;
    int result;
    int expect;
  };
  // The calls run while this table is initialised, from top to bottom, so the order of the
  // accepted rows decides the list compared below. On success kvlist_add_typed returns 0, while
  // kvlist_add_list returns 1. Only the typed adder is seen to take an empty key.
  const Case cases[] = {
      {"string, null list", kvlist_add_string(nullptr, "k", "v"), -1},
      {"string, null key", kvlist_add_string(l.p, nullptr, "v"), -1},
      {"string, empty key", kvlist_add_string(l.p, "", "v"), -1},
      {"string, null text", kvlist_add_string(l.p, "k", nullptr), -1},
      {"int, empty key", kvlist_add_int(l.p, "", 1), -1},
      {"binary, null bytes", kvlist_add_binary(l.p, "k", nullptr, 2), -1},
      {"binary, negative length", kvlist_add_binary(l.p, "k", "ab", -1), -1},
      {"list, null nested", kvlist_add_list(l.p, "k", nullptr), -1},
      {"list ref, itself", kvlist_add_list_ref(l.p, "k", l.p), -1},
      {"unicode, null units", kvlist_add_unicode(l.p, "k", nullptr), -1},
      {"typed, null key", kvlist_add_typed(l.p, nullptr, 0, "v", 1), -1},
      {"typed, type 5", kvlist_add_typed(l.p, "k", 5, "v", 1), -1},
      {"typed, empty key allowed", kvlist_add_typed(l.p, "", KVLIST_TEXT, "vw", 2), 0},
      {"typed, utf-16 length in units", kvlist_add_typed(l.p, "u", KVLIST_UNICODE, u"abc", 2), 0},
      {"typed, integer", kvlist_add_typed(l.p, "i", KVLIST_INT, KVLIST_INT_VALUE(-9), 4), 0},
      {"list, copy", kvlist_add_list(l.p, "n", n.p), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expect) << c.name;
  // None of the refused calls may leave a pair behind. The UTF-16 row passed 2 units of "abc",
  // which are stored as 4 bytes.
  EXPECT_EQ(describe(l.p), "{0:=vw/2;4:u=u0061u0062/4;1:i=-9/4;3:n={}/4;}");
  // A key length is packed in two bytes, so 65535 characters are the limit and 65536 are refused.
  std::string long_key(65536, 'k');
  EXPECT_EQ(kvlist_add_int(l.p, long_key.c_str(), 1), -1);
  long_key.pop_back();
  EXPECT_EQ(kvlist_add_int(l.p, long_key.c_str(), 1), 1);
  // Type 5 is one past the last known type, and no pair is created for it.
  EXPECT_EQ(kvpair_new(l.p, "k", 1, 5, nullptr, 0), nullptr);
  EXPECT_EQ(kvpair_new_list_ref(l.p, "k", 1, nullptr), nullptr);
}

TEST(KvList, DeleteTakeAndIteration) {
  List l;
  for (const char* k : {"a", "b", "a", "c"}) kvlist_add_string(l.p, k, k);
  // Deleting compares keys exactly, so "A" leaves both pairs named a alone.
  EXPECT_EQ(kvlist_delete(l.p, "A"), 0);
  EXPECT_EQ(kvlist_delete(l.p, "zz"), 0);

  // Deleting the pair under the cursor leaves the iteration on the next one.
  kvlist_rewind(l.p);
  EXPECT_STREQ(kvpair_key(kvlist_next(l.p)), "a");
  // The cursor stands on b once the first a has been returned. Deleting b must move it on to the
  // second a, or the next call would read a freed pair.
  EXPECT_EQ(kvlist_delete(l.p, "b"), 1);
  EXPECT_STREQ(kvpair_key(kvlist_next(l.p)), "a");

  // Removes both pairs named a in one call; the result 1 says that something was deleted and is no
  // count.
  EXPECT_EQ(kvlist_delete(l.p, "a"), 1);
  EXPECT_EQ(describe(l.p), "{0:c=c/1;}");
  // With one pair left both ends must point to it, otherwise a later append would link to a freed
  // pair.
  EXPECT_EQ(l.p->first, l.p->last);
  EXPECT_STREQ(kvpair_key(kvlist_next(l.p)), "c");
  EXPECT_EQ(kvlist_next(l.p), nullptr);

  kvlist_add_int(l.p, "d", 4);
  // Takes the pair out of the list without freeing it. The caller owns it from here on and
  // releases it with kvpair_free.
  TKVPair* c = kvlist_take(l.p, "c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(describe(l.p), "{1:d=4/4;}");
  // The pair that moved to the front must not keep a link to the one taken out.
  EXPECT_EQ(l.p->first->previous, nullptr);
  EXPECT_EQ(kvpair_free(c), 1);
  EXPECT_EQ(kvlist_take(l.p, "c"), nullptr);

  EXPECT_EQ(kvlist_clear(l.p), 1);
  // Clearing resets both ends but keeps the list itself, which its owner still frees at the end of
  // the test.
  EXPECT_EQ(l.p->first, nullptr);
  EXPECT_EQ(l.p->last, nullptr);
  EXPECT_EQ(kvlist_rewind(nullptr), -1);
  EXPECT_EQ(kvlist_next(nullptr), nullptr);
  EXPECT_EQ(kvlist_free(nullptr), -1);
  EXPECT_EQ(kvlist_destroy(nullptr), -1);
  EXPECT_EQ(kvlist_destroy(kvlist_new()), 0);
}

TEST(KvList, CopiesAreDeepAndUpdatesReplace) {
  List base(kvlist_from_text("(a=1,b=x,n=(e=1),a=2)"));
  List copy(kvlist_copy(base.p));
  EXPECT_EQ(describe(copy.p), describe(base.p));
  // Changes the nested list of the copy; base would show the new pair if the two shared it.
  kvlist_add_int(kvlist_get_list(copy.p, "n", nullptr), "f", 2);
  EXPECT_EQ(describe(kvlist_get_list(base.p, "n", nullptr)), "{1:e=1/4;}");
  EXPECT_EQ(kvlist_copy(nullptr), nullptr);

  List src(kvlist_from_text("(a=9,c=3,a=8)"));
  List merged(kvlist_copy(base.p));
  // Appending keeps each existing pair and adds those of src behind them in their order,
  // duplicates included.
  EXPECT_EQ(kvlist_append_all(merged.p, src.p), 1);
  EXPECT_EQ(describe(merged.p), "{1:a=1/4;0:b=x/1;3:n={1:e=1/4;}/14;1:a=2/4;1:a=9/4;1:c=3/4;1:a=8/4;}");

  // Updating first drops the pairs whose key occurs in src, here a=1 and a=2, and then adds all of
  // src. Both a=9 and a=8 arrive, so pairs of src do not replace one another.
  EXPECT_EQ(kvlist_update_all(base.p, src.p), 1);
  EXPECT_EQ(describe(base.p), "{0:b=x/1;3:n={1:e=1/4;}/14;1:a=9/4;1:c=3/4;1:a=8/4;}");

  std::string before = describe(base.p);
  // A list given as its own source is refused with 0, since it would change while being walked.
  EXPECT_EQ(kvlist_update_all(base.p, base.p), 0);
  EXPECT_EQ(kvlist_append_all(base.p, base.p), 0);
  EXPECT_EQ(kvlist_append_all(base.p, nullptr), 0);
  EXPECT_EQ(describe(base.p), before);
}

TEST(KvList, MergeAndUpdatePacked) {
  List a(kvlist_from_text("(k=1,x=2)"));
  List b(kvlist_from_text("(k=5)"));
  void* pa = kvlist_pack_small(a.p);
  void* pb = kvlist_pack_small(b.p);
  // The total of 8 is right, but the key length of 9 runs past the end, so the form is refused for
  // its content.
  unsigned char bad[] = {0x00, 0x08, 0x00, 0x01, 0x01, 0x00, 0x09, 'k'};

  struct Case {
    const char* name;
    void* form;
    const char* expect;
  };
  // Each row makes its form while the table is initialised and the loop frees it. Merging keeps
  // both pairs named k, and updating replaces the one from pa. A second form that is null or
  // unreadable counts as nothing to add, but an unreadable first form gives no result.
  const Case cases[] = {
      {"merge", kvlist_merge_packed(pa, pb), "{1:k=1/4;1:x=2/4;1:k=5/4;}"},
      {"update", kvlist_update_packed(pa, pb), "{1:x=2/4;1:k=5/4;}"},
      {"unreadable b gives a copy of a", kvlist_update_packed(pa, bad), "{1:k=1/4;1:x=2/4;}"},
      {"null b gives a copy of a", kvlist_merge_packed(pa, nullptr), "{1:k=1/4;1:x=2/4;}"},
      {"unreadable a gives null", kvlist_merge_packed(bad, pb), "null"},
  };
  for (const Case& c : cases) {
    List l(kvlist_from_packed(c.form));
    EXPECT_EQ(describe(l.p), c.expect) << c.name;
    free(c.form);
  }
  free(pa);
  free(pb);
}

TEST(KvList, PoolLimits) {
  // Looks up by name the pools that the list code uses, so the limits set through
  // kvlist_set_pool_limits can be read here.
  cmn_pool_t* lists = cmn_pool_named("kvlist", sizeof(TKVList));
  cmn_pool_t* pairs = cmn_pool_named("kvpair", sizeof(TKVPair));
  // Expects the default limits, so a test that changes them has to put them back, as this one does
  // at its end.
  EXPECT_EQ(lists->limit, 100);
  EXPECT_EQ(pairs->limit, 500);
  EXPECT_EQ(kvlist_set_pool_limits(7, 9), 1);
  EXPECT_EQ(lists->limit, 7);
  EXPECT_EQ(pairs->limit, 9);
  // One negative limit refuses the call as a whole: the valid 3 beside it must not be applied, and
  // 7 and 9 stay.
  EXPECT_EQ(kvlist_set_pool_limits(-1, 3), -1);
  EXPECT_EQ(kvlist_set_pool_limits(3, -1), -1);
  EXPECT_EQ(lists->limit, 7);
  EXPECT_EQ(pairs->limit, 9);

  // Records recycle through the pools while pooling is on.
  int mode = cmn_pools_mode();
  cmn_pools_enable(1);
  for (int i = 0; i < 20; ++i) {
    // Each round holds two lists and three pairs, which go back at the end of the loop body when
    // List frees them.
    List l(kvlist_from_text("(a=1,b=(c=2))"));
    EXPECT_EQ(kvlist_get_int(kvlist_get_list(l.p, "b", nullptr), "c", nullptr), 2);
  }
  // The free records may not exceed the limits of 7 and 9, and some pairs must be kept, or nothing
  // was recycled.
  EXPECT_LE(lists->free_count, 7);
  EXPECT_LE(pairs->free_count, 9);
  EXPECT_GT(pairs->free_count, 0);
  // Restores the earlier mode and the default limits, so that later tests do not depend on this
  // one.
  cmn_pools_enable(mode);
  kvlist_set_pool_limits(100, 500);
}
