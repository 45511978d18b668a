/*
 * Tests the two packed byte forms of the list: exact bytes, conversion to and from linked pairs,
 * size limits, damaged input and deep nesting. A packed list keeps its bytes until a call needs
 * its pairs; it is then unpacked in place and its mode turns to linked, or, if the bytes do not
 * read, it stays packed and the calls answer their failure values. The helpers turn lists into
 * bytes and hex text, so tests compare bytes directly or compare text_of before and after a round
 * trip. Checks of mode, capacity or buffer must come before calls such as xkvlist_count or
 * text_of, which unpack.
 */
#include "xkvlist_pack.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "xkvlist_random.h"
#include "xkvlist_text.h"
#include "testsupport/xkvlist_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

using xkv_test::List;
using xkv_test::parse;
using xkv_test::text_of;

// Asks for the size, packs into a block of that size and cuts it to what was written, since the
// second form may need less than announced. A refused list gives an empty vector, which cannot be
// confused with a form because even an empty list takes 3 or 4 bytes.
Bytes packed_bytes(XKVList* list, unsigned int mode) {
  int n = xkvlist_packed_size(list, mode);
  if (n < 0) return {};
  Bytes b(static_cast<size_t>(n));
  int written = xkvlist_pack_into(list, mode, b.data(), n);
  b.resize(written < 0 ? 0 : static_cast<size_t>(written));
  return b;
}

// Meant for a packed list: takes the used part of its buffer, not the whole capacity, and does not
// unpack it.
Bytes used_bytes(const XKVList* list) { return Bytes(list->buffer, list->buffer + list->used); }

std::string hex(const Bytes& b) {
  std::string s;
  // Two digits, a blank and the NUL fill these four bytes exactly.
  char t[4];
  for (unsigned char c : b) {
    snprintf(t, sizeof t, "%02X ", c);
    s += t;
  }
  // Drops the last blank so that the result equals the literals in the tests.
  if (!s.empty()) s.pop_back();
  return s;
}

const unsigned int kForm1 = XKVLIST_MODE_FORM1;
const unsigned int kForm2 = XKVLIST_MODE_FORM2;

}  // namespace

// The first form starts with a 2-byte total and a 2-byte pair count; a pair is a type byte, key
// length, key, value length and value. For (ab="xyz") that is 4 + 1 + 2 + 2 + 2 + 3 = 14, hence
// 0E. The second form stands between C5 60 and ED, writes its lengths as variable-length integers,
// and ends key and text with a NUL that the length leaves out.
TEST(XKVListPack, ExactBytesOfSmallLists) {
  List empty(xkvlist_new());
  EXPECT_EQ(hex(packed_bytes(empty.get(), kForm1)), "00 04 00 00");
  EXPECT_EQ(hex(packed_bytes(empty.get(), kForm2)), "C5 60 ED");
  List ab(parse("(ab=\"xyz\")"));
  EXPECT_EQ(hex(packed_bytes(ab.get(), kForm1)), "00 0E 00 01 00 00 02 61 62 00 03 78 79 7A");
  EXPECT_EQ(hex(packed_bytes(ab.get(), kForm2)), "C5 60 00 82 61 62 00 83 78 79 7A 00 ED");
  // Shared with the TKVList binary form: an integer pair a = 1.
  List a(parse("(a=1)"));
  // The integer takes four bytes, highest first, under type byte 01.
  EXPECT_EQ(hex(packed_bytes(a.get(), kForm1)), "00 0E 00 01 01 00 01 61 00 04 00 00 00 01");

  List small(xkvlist_new_ex(kForm1, 3));
  // The capacity asked for is not taken as it is: 3 gives 6, and below, -1 gives 1024.
  EXPECT_EQ(small->capacity, 6);
  EXPECT_EQ(hex(used_bytes(small.get())), "00 04 00 00");
  List dflt(xkvlist_new_ex(0x200000, -1));
  EXPECT_EQ(dflt->mode, kForm2);
  EXPECT_EQ(dflt->capacity, 1024);
  EXPECT_EQ(hex(used_bytes(dflt.get())), "C5 60 ED");
  // Counting needs the pairs, so this call unpacks the list. The mode, capacity and bytes had to
  // be checked before it.
  EXPECT_EQ(xkvlist_count(dflt.get()), 0);
  EXPECT_EQ(dflt->mode, XKVLIST_MODE_LINKED);
}

// Seven bits go into a byte, highest group first, and 0x80 marks the last byte: 300 is 2 * 128 +
// 44, so 02 and then 2C with the mark, AC. A first byte of FF announces a negative number whose
// magnitude follows, so -1 is FF 81. For that reason 127 cannot be the single byte FF and gets a
// leading 00.
TEST(XKVListPack, VariableLengthIntegers) {
  struct {
    int value;
    const char* bytes;
  } const cases[] = {
      {0, "80"},          {126, "FE"},          {127, "00 FF"},
      {300, "02 AC"},     {0x3FFF, "7F FF"},    {16384, "01 00 80"},
      {-1, "FF 81"},      {0x10000000, "01 00 00 00 80"},
      {INT_MAX, "07 7F 7F 7F FF"},              {INT_MIN, "FF 08 00 00 00 80"},
  };
  for (const auto& c : cases) {
    // The longest encoding in the table, INT_MIN, takes six bytes.
    unsigned char b[8];
    int n = xkvlist_write_varint(b, c.value);
    EXPECT_EQ(n, xkvlist_varint_size(c.value)) << c.value;
    EXPECT_EQ(hex(Bytes(b, b + n)), c.bytes) << c.value;
    const unsigned char* pos = b;
    int v = 0;
    EXPECT_EQ(xkvlist_read_varint(&pos, b + n, &v), 0);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(pos, b + n);
    // Cut short by a byte, the same bytes do not read.
    pos = b;
    // With the end moved one byte forward, the reader does not get to the byte that carries the
    // end mark and must fail instead of reading on.
    EXPECT_EQ(xkvlist_read_varint(&pos, b + n - 1, &v), -1) << c.value;
  }
  // In a five-byte number the first byte counts 2^28, so 0x10 there makes 2^32 and 0x08 makes
  // 2^31. The latter fits an int only behind the FF sign.
  struct {
    Bytes bytes;
    int result, value;
  } const reads[] = {
      {{0x00, 0x00, 0x85}, 0, 5},                // leading zero bytes add nothing
      {{0xFF, 0x00, 0x81}, 0, -1},
      {{0x10, 0x00, 0x00, 0x00, 0x80}, -1, 0},   // beyond 32 bits
      {{0x08, 0x00, 0x00, 0x00, 0x80}, -1, 0},   // 2^31 is only negative
      {{0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F}, -1, 0},
      {{0xFF}, -1, 0},
  };
  for (const auto& r : reads) {
    const unsigned char* pos = r.bytes.data();
    int v = 0;
    EXPECT_EQ(xkvlist_read_varint(&pos, r.bytes.data() + r.bytes.size(), &v), r.result) << hex(r.bytes);
    if (r.result == 0) {
      EXPECT_EQ(v, r.value);
    }
  }
}

TEST(XKVListPack, SecondFormKeepsIntegersAlsoNested) {
  List l(xkvlist_new());
  // Values at the edges of the encoding: 127 needs the leading 00, 16384 is the first to take
  // three bytes, and INT_MIN is the longest.
  const int values[] = {127, 16384, 0x10000000, INT_MIN, -1, 0};
  for (int v : values) xkvlist_add_int(l.get(), "v", v);
  // Copied before "n" is added, so the nested list holds the same six integers and then gets one
  // more with a negative integer key.
  XKVList* nested = xkvlist_copy(l.get());
  xkvlist_append_pair(nested, xkvpair_new_int_ikey(INT_MIN, 0x10000000));
  xkvlist_add_list_ref(l.get(), "n", nested);
  std::string before = text_of(l.get());

  // A generous buffer makes the nested length field wider than its value.
  Bytes big(4096);
  int n = xkvlist_pack_into(l.get(), kForm2, big.data(), static_cast<int>(big.size()));
  ASSERT_GT(n, 0);
  big.resize(static_cast<size_t>(n));
  std::string form = hex(big);
  EXPECT_NE(form.find("01 00 00 00 80"), std::string::npos);  // 0x10000000 in five bytes
  // 6E is the key, the first 00 its NUL and the second 00 a leading zero of the length. Leading
  // zeros add nothing when read, so the padded field still gives the right length.
  EXPECT_NE(form.find("6E 00 00 "), std::string::npos) << form;  // key "n", then a padded length
  List back(xkvlist_from_packed(big.data(), n, kForm2));
  EXPECT_EQ(text_of(back.get()), before);

  // Packs the list in place. The buffer stays part of the list and is not freed here, and the
  // text_of below turns the list back into pairs.
  unsigned char* buffer = xkvlist_pack(l.get(), kForm2, &n);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(l->mode, kForm2);
  EXPECT_LE(n, l->capacity);
  EXPECT_EQ(text_of(l.get()), before);
}

TEST(XKVListPack, FirstFormRules) {
  // A total field that differs from the used length: the list stays as it was.
  const unsigned char bad_total[] = {0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x02, 0x61, 0x62, 0x00, 0x03, 0x78, 0x79, 0x7A};
  List l(xkvlist_from_packed(bad_total, sizeof bad_total, kForm1));
  // Kept to show further down that none of the failed calls replaced the buffer.
  unsigned char* buffer = l->buffer;
  int flag;
  EXPECT_EQ(xkvlist_count(l.get()), -1);
  EXPECT_EQ(xkvlist_get_string(l.get(), "ab", &flag), nullptr);
  EXPECT_EQ(flag, -1);
  EXPECT_EQ(xkvlist_add_int(l.get(), "x", 1), -1);
  EXPECT_EQ(xkvlist_rewind(l.get()), -1);
  EXPECT_EQ(xkvlist_next(l.get()), nullptr);
  EXPECT_EQ(xkvlist_delete(l.get(), "ab"), -1);
  EXPECT_EQ(xkvlist_set_int(l.get(), "ab", 1), -1);
  // The flag is -1 and not 0, so a list that cannot be read is told apart from one without the
  // key.
  EXPECT_EQ(xkvlist_find(l.get(), "ab", &flag), nullptr);
  EXPECT_EQ(flag, -1);
  List target(xkvlist_new());
  EXPECT_EQ(xkvlist_merge(target.get(), l.get(), 0), -1);
  EXPECT_EQ(xkvlist_merge(l.get(), target.get(), 0), -1);
  EXPECT_EQ(text_of(l.get()), "**Corrupted**");
  EXPECT_EQ(xkvlist_text_size(l.get()), -1);
  int length;
  // The list is already in the form asked for, so it hands out its own buffer, although the pairs
  // cannot be read.
  EXPECT_EQ(xkvlist_pack(l.get(), kForm1, &length), buffer);
  EXPECT_EQ(length, 14);
  EXPECT_EQ(l->mode, kForm1);
  EXPECT_EQ(hex(used_bytes(l.get())), hex(Bytes(bad_total, bad_total + sizeof bad_total)));
  // Making linked pairs would need the bytes to read, so there is no copy.
  EXPECT_EQ(xkvlist_copy_as(l.get(), 0), nullptr);
  // The next access tries again: once the field is right, the list reads.
  l->buffer[1] = 0x0E;
  EXPECT_STREQ(xkvlist_get_string(l.get(), "ab", &flag), "xyz");
  EXPECT_EQ(l->mode, XKVLIST_MODE_LINKED);

  // A last pair with an empty key and an empty text: five bytes.
  const unsigned char five[] = {0x00, 0x09, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  List e(xkvlist_from_packed(five, sizeof five, kForm1));
  EXPECT_EQ(text_of(e.get()), "(\"\"=\"\")");

  // Form 1 of 70000 bytes: total 0, and it reads back.
  List large(xkvlist_new());
  // Long enough to push the total beyond 65535. The 2-byte total cannot hold that and is written
  // as 0, and the value length grows to four bytes, marked by 0x80 in the type byte.
  std::string blob(69980, 'q');
  xkvlist_add_string(large.get(), "big", blob.c_str());
  xkvlist_add_unicode(large.get(), "w", u"\u00e9\u4e2d\\\"");
  Bytes form = packed_bytes(large.get(), kForm1);
  ASSERT_GT(form.size(), 65535u);
  EXPECT_EQ(form[0], 0);
  EXPECT_EQ(form[1], 0);
  EXPECT_EQ(form[3], 2);
  EXPECT_EQ(form[4], 0x80);  // four-byte value length
  List large_back(xkvlist_from_packed(form.data(), static_cast<int>(form.size()), kForm1));
  EXPECT_EQ(text_of(large_back.get()), text_of(large.get()));
}

// The rows hold an integer key, a tag, a pair without a value, a 64-bit integer, a double and,
// last, such a pair inside a nested list. The refusal has to come before any change: length is set
// to 0, and mode and text stay as they were.
TEST(XKVListPack, FirstFormRefusesWhatItCannotHoldBeforeChangingAnything) {
  const char* lists[] = {
      "(a=1,5=2)", "(\"a\"@3=1)", "(a=1,e)", "(q=0x0000000000000001)", "(d=1.5)", "(n=(x=1,y))",
  };
  for (const char* text : lists) {
    List l(parse(text));
    std::string before = text_of(l.get());
    // Starts at 7 so that the 0 written on refusal can be seen.
    int length = 7;
    EXPECT_EQ(xkvlist_pack(l.get(), kForm1, &length), nullptr) << text;
    EXPECT_EQ(length, 0);
    EXPECT_EQ(l->mode, XKVLIST_MODE_LINKED) << text;
    EXPECT_EQ(text_of(l.get()), before) << text;
    EXPECT_EQ(xkvlist_packed_size(l.get(), kForm1), -1) << text;
    EXPECT_EQ(xkvlist_copy_as(l.get(), kForm1), nullptr) << text;
    unsigned char buffer[256];
    EXPECT_EQ(xkvlist_pack_into(l.get(), kForm1, buffer, sizeof buffer), -1) << text;
    // The second form holds all of these.
    EXPECT_NE(xkvlist_pack(l.get(), kForm2, &length), nullptr) << text;
    // The list is packed at this point; reading its text unpacks it and must give the same pairs.
    EXPECT_EQ(text_of(l.get()), before) << text;
  }

  // Beyond the 16-bit limits the first form would read back differently.
  List long_key(xkvlist_new());
  // One more than a 16-bit length can express; the pair count below meets the same limit.
  std::string key(65536, 'k');
  xkvlist_add_int(long_key.get(), key.c_str(), 1);
  EXPECT_EQ(xkvlist_packed_size(long_key.get(), kForm1), -1);
  List many(xkvlist_new());
  for (int i = 0; i < 65536; ++i) xkvlist_add_int(many.get(), "", i);
  EXPECT_EQ(xkvlist_packed_size(many.get(), kForm1), -1);
  // With one pair less the count is 65535, the largest that fits, and the list can be packed
  // again.
  xkvlist_remove_pair(many.get(), many->last);
  EXPECT_GT(xkvlist_packed_size(many.get(), kForm1), 0);

  // Neither 0 nor 0x300000 names a packed form, so nothing is packed.
  EXPECT_EQ(xkvlist_pack(long_key.get(), 0, nullptr), nullptr);
  EXPECT_EQ(xkvlist_pack(long_key.get(), 0x300000, nullptr), nullptr);
  // A null list is sized like an empty one: 4 bytes in the first form and 3 in the second.
  EXPECT_EQ(xkvlist_packed_size(nullptr, kForm1), 4);
  EXPECT_EQ(xkvlist_packed_size(nullptr, kForm2), 3);
  EXPECT_EQ(xkvlist_packed_size(nullptr, 0), -1);
}

// Every row has to be rejected whether the bytes are read at once or on first use. In the row
// "negative length", for instance, FF 81 reads as -1 where the length of a binary value belongs.
TEST(XKVListPack, MalformedFormsDoNotRead) {
  struct {
    const char* name;
    unsigned int mode;
    Bytes bytes;
  } const cases[] = {
      {"short header", kForm1, {0x00, 0x03, 0x00}},
      {"integer of 3 bytes", kForm1, {0x00, 0x0D, 0x00, 0x01, 0x01, 0x00, 0x01, 0x61, 0x00, 0x03, 0x00, 0x00, 0x00}},
      {"key kind bits", kForm1, {0x00, 0x09, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00}},
      {"unknown code", kForm1, {0x00, 0x09, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00}},
      {"key past the end", kForm1, {0x00, 0x09, 0x00, 0x01, 0x00, 0x00, 0x09, 0x00, 0x00}},
      {"value past the end", kForm1, {0x00, 0x09, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x01}},
      {"huge 4-byte length", kForm1, {0x00, 0x0B, 0x00, 0x01, 0x82, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"fewer pairs than counted", kForm1, {0x00, 0x04, 0x00, 0x01}},
      {"bytes after the pairs", kForm1, {0x00, 0x05, 0x00, 0x00, 0x00}},
      {"no magic", kForm2, {0xC5, 0x61, 0xED}},
      {"type above 7", kForm2, {0xC5, 0x60, 0x08, 0x80, 0x00, 0xED}},
      {"key kind 2", kForm2, {0xC5, 0x60, 0x24, 0x80, 0xED}},
      {"key without NUL", kForm2, {0xC5, 0x60, 0x04, 0x81, 0x61, 0x62, 0xED}},
      {"text without NUL", kForm2, {0xC5, 0x60, 0x00, 0x80, 0x00, 0x81, 0x61, 0x62}},
      {"tag byte missing", kForm2, {0xC5, 0x60, 0x84}},
      {"int64 cut short", kForm2, {0xC5, 0x60, 0x06, 0x80, 0x00, 0x01, 0x02}},
      {"varint cut short", kForm2, {0xC5, 0x60, 0x11, 0x00}},
      {"negative length", kForm2, {0xC5, 0x60, 0x02, 0x80, 0x00, 0xFF, 0x81, 0x00, 0xED}},
  };
  for (const auto& c : cases) {
    Bytes exact = c.bytes;  // exactly sized, so a read past it shows under ASan
    EXPECT_EQ(xkvlist_from_packed(exact.data(), static_cast<int>(exact.size()), c.mode | XKVLIST_MODE_PARSE),
              nullptr)
        << c.name;
    // Without the parse flag the list is created whatever the bytes hold; the failure appears only
    // when counting tries to unpack them, and the bytes must survive that attempt.
    List l(xkvlist_from_packed(exact.data(), static_cast<int>(exact.size()), c.mode));
    EXPECT_EQ(xkvlist_count(l.get()), -1) << c.name;
    EXPECT_EQ(hex(used_bytes(l.get())), hex(c.bytes)) << c.name;
  }
}

// The list ends at ED or at the end of the bytes, so the two 99 after ED are ignored. In the last
// row 91 is type 1 with 0x10 for an integer key and 0x80 for a tag; 07 is the tag, 85 the key 5
// and 83 the value 3.
TEST(XKVListPack, SecondFormEndByteIsOptionalAndEndsTheList) {
  struct {
    Bytes bytes;
    const char* text;
  } const cases[] = {
      {{0xC5, 0x60}, "()"},
      {{0xC5, 0x60, 0x04, 0x81, 0x61, 0x00}, "(\"a\")"},
      {{0xC5, 0x60, 0x04, 0x81, 0x61, 0x00, 0xED, 0x99, 0x99}, "(\"a\")"},
      {{0xC5, 0x60, 0x91, 0x07, 0x85, 0x83, 0xED}, "(5@7=3)"},
  };
  for (const auto& c : cases) {
    List l(xkvlist_from_packed(c.bytes.data(), static_cast<int>(c.bytes.size()), kForm2 | XKVLIST_MODE_PARSE));
    ASSERT_NE(l, nullptr) << hex(c.bytes);
    EXPECT_EQ(text_of(l.get()), c.text);
  }
}

TEST(XKVListPack, ConversionsKeepThePairs) {
  // Uses only types that the first form can hold, as otherwise the steps through it would be
  // refused.
  List l(parse("(a=\"x\",b=-7,c=[3]0A0B0C,n=(d=L\"\\00e9\\4E2D\",e=(f=1)))"));
  std::string text = text_of(l.get());
  struct {
    unsigned int from, to;
  } const steps[] = {
      {0, kForm1}, {kForm1, kForm2}, {kForm2, kForm1}, {kForm1, 0x100000}, {0, kForm2}, {kForm2, 0},
  };
  for (const auto& s : steps) {
    // A from of 0 starts with a linked copy, any other value with a packed one, so l itself is not
    // used up by the steps.
    List source(s.from ? xkvlist_copy_as(l.get(), s.from) : xkvlist_copy(l.get()));
    ASSERT_NE(source, nullptr);
    if (s.from) {
      EXPECT_EQ(source->mode, s.from);
    }
    List copy(xkvlist_copy_as(source.get(), s.to));
    ASSERT_NE(copy, nullptr) << std::hex << s.from << "->" << s.to;
    // The wanted mode goes through the check first because 0 comes out as 0x100000. It is compared
    // before text_of, which would unpack the copy and change its mode.
    EXPECT_EQ(copy->mode, static_cast<unsigned int>(xkvlist_check_mode(s.to)));
    EXPECT_EQ(text_of(copy.get()), text);
    EXPECT_EQ(text_of(source.get()), text);
  }
  // Same packed mode: a byte copy with the same capacity.
  List packed(xkvlist_copy_as(l.get(), kForm2));
  List twin(xkvlist_copy(packed.get()));
  EXPECT_EQ(twin->capacity, packed->capacity);
  EXPECT_EQ(used_bytes(twin.get()), used_bytes(packed.get()));
  // In place between the forms.
  int n;
  ASSERT_NE(xkvlist_pack(packed.get(), kForm1, &n), nullptr);
  EXPECT_EQ(packed->mode, kForm1);
  // Holds with equality because the size of the first form is exact, not an upper bound.
  EXPECT_EQ(xkvlist_packed_size(packed.get(), kForm1), n);
  EXPECT_EQ(text_of(packed.get()), text);
  // A buffer one byte short is refused.
  Bytes exact = packed_bytes(l.get(), kForm1);
  Bytes room(exact.size() - 1);
  EXPECT_EQ(xkvlist_pack_into(l.get(), kForm1, room.data(), static_cast<int>(room.size())), -1);
  Bytes exact2 = packed_bytes(l.get(), kForm2);
  Bytes room2(exact2.size() - 1);
  EXPECT_EQ(xkvlist_pack_into(l.get(), kForm2, room2.data(), static_cast<int>(room2.size())), -1);
}

TEST(XKVListPack, PackedListsEmptinessAndClearing) {
  List l(xkvlist_new_ex(kForm1, -1));
  // Emptiness here is not about the number of pairs: a new packed list counts as filled because
  // its buffer has the four header bytes. Clearing removes them too.
  EXPECT_EQ(xkvlist_is_empty(l.get()), 0);  // holds the empty form
  EXPECT_EQ(xkvlist_clear(l.get()), 1);
  EXPECT_EQ(xkvlist_is_empty(l.get()), 1);
  EXPECT_EQ(xkvlist_count(l.get()), 0);
  // Null with length 0 stands for the empty form, whereas null with length 3 is refused further
  // down.
  List p(xkvlist_from_packed(nullptr, 0, kForm2));
  EXPECT_EQ(hex(used_bytes(p.get())), "C5 60 ED");
  int flag;
  // Continued searches do not unpack.
  EXPECT_EQ(xkvlist_find_next(p.get(), "a", &flag), nullptr);
  // -1 says that the list was not searched, as opposed to 0 for a key that is absent.
  EXPECT_EQ(flag, -1);
  EXPECT_EQ(p->mode, kForm2);
  XKVPair* loose = xkvpair_new_int("a", 1);
  // Inserting into a list that is still packed is refused, so the pair remains the caller's and is
  // freed by hand.
  EXPECT_EQ(xkvlist_insert_after(p.get(), loose, nullptr), -1);
  xkvpair_free(loose);
  EXPECT_EQ(xkvlist_from_packed(nullptr, 3, kForm2), nullptr);
  EXPECT_EQ(xkvlist_from_packed("x", 1, 0), nullptr);
  // Parsing at once keeps nothing of the caller's bytes.
  Bytes form = {0xC5, 0x60, 0x00, 0x81, 0x6B, 0x00, 0x81, 0x76, 0x00, 0xED};
  // 0x200000 is accepted for the second form, as the mode check turns it into that.
  List parsed(xkvlist_from_packed(form.data(), static_cast<int>(form.size()), 0x200000 | XKVLIST_MODE_PARSE));
  form.assign(form.size(), 0);
  EXPECT_EQ(text_of(parsed.get()), "(\"k\"=\"v\")");
}

TEST(XKVListPack, SeededRandomListsRoundTrip) {
  // A fixed seed gives the same lists on every run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 300; ++i) {
    bool first = i % 2 == 0;
    unsigned int mode = first ? kForm1 : kForm2;
    // In the rounds for the first form the list must hold only what that form can carry, or the
    // size below would be -1.
    List l(xkv_test::random_list(rng, 3, first));
    std::string text = text_of(l.get());
    int bound = xkvlist_packed_size(l.get(), mode);
    ASSERT_GT(bound, 0) << text;
    Bytes b(static_cast<size_t>(bound));
    int n = xkvlist_pack_into(l.get(), mode, b.data(), bound);
    ASSERT_GT(n, 0) << text;
    EXPECT_LE(n, bound);
    if (first) {
      EXPECT_EQ(n, bound);  // the first form's size is exact
    }
    b.resize(static_cast<size_t>(n));
    List back(xkvlist_from_packed(b.data(), n, mode | XKVLIST_MODE_PARSE));
    ASSERT_NE(back, nullptr) << text;
    EXPECT_EQ(text_of(back.get()), text);
    int length;
    ASSERT_NE(xkvlist_pack(l.get(), mode, &length), nullptr) << text;
    EXPECT_EQ(length, n);
    // Packing in place must give the same bytes as packing into a foreign buffer. This has to be
    // compared before text_of unpacks the list.
    EXPECT_EQ(used_bytes(l.get()), b);
    EXPECT_EQ(text_of(l.get()), text);
  }
}

// Mutated forms must neither crash nor read past their bytes; a failed read leaves the
// list packed with its bytes.
TEST(XKVListPack, SeededMutationsNeverReadPastTheBuffer) {
  std::mt19937 rng(77);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> kind(0, 2);
  int failures = 0, successes = 0;
  for (int round = 0; round < 120; ++round) {
    bool first = round % 2 == 0;
    unsigned int mode = first ? kForm1 : kForm2;
    List source(xkv_test::random_list(rng, 3, first));
    Bytes valid = packed_bytes(source.get(), mode);
    ASSERT_FALSE(valid.empty());
    for (int m = 0; m < 25; ++m) {
      Bytes b = valid;
      std::uniform_int_distribution<size_t> at(0, b.size() - 1);
      switch (kind(rng)) {
        case 0:  // truncation
          // The new length is at most one less than the old one, so at least one byte is cut off,
          // and the result may be empty.
          b.resize(at(rng));
          break;
        case 1: {  // a raised length byte
          size_t i = at(rng);
          // Adds 1 to 8 and wraps at 256, so the byte changes every time. The position is random
          // and need not be a length.
          b[i] = static_cast<unsigned char>(b[i] + 1 + byte(rng) % 8);
          break;
        }
        default:
          for (int k = 0; k < 3; ++k) b[at(rng)] = static_cast<unsigned char>(byte(rng));
          break;
      }
      // Exactly sized heap copies: ASan reports any byte read beyond them.
      unsigned char* exact = static_cast<unsigned char*>(malloc(b.size() ? b.size() : 1));
      if (!b.empty()) memcpy(exact, b.data(), b.size());
      int len = static_cast<int>(b.size());
      XKVList* parsed = xkvlist_from_packed(exact, len, mode | XKVLIST_MODE_PARSE);
      // Either result is allowed, because a changed text byte, for example, still reads. The
      // counters make sure at the end that both results came up.
      if (parsed) {
        ++successes;
        free(xkvlist_to_text(parsed));  // reaches every nested list
        xkvlist_free(parsed);
      } else {
        ++failures;
      }
      // The same bytes without the parse flag. If counting fails, mode, length and bytes must be
      // as they were given.
      XKVList* lazy = xkvlist_from_packed(exact, len, mode);
      if (xkvlist_count(lazy) < 0) {
        EXPECT_EQ(lazy->mode, mode);
        EXPECT_EQ(lazy->used, len);
        EXPECT_EQ(memcmp(lazy->buffer, exact, b.size()), 0);
        EXPECT_EQ(xkvlist_count(lazy), -1);  // tried again, same answer
      }
      // Also run on lists that did not read, as printing has to cope with them; the text belongs
      // to the caller.
      free(xkvlist_to_text(lazy));
      xkvlist_free(lazy);
      free(exact);
    }
  }
  EXPECT_GT(failures, 0);
  EXPECT_GT(successes, 0);
}

namespace {

// Lists each nested in the one before, the innermost empty, in either form: the
// heads of all levels, the innermost list, then the tails, in one pass.
Bytes deep_form(unsigned int mode, int levels) {
  const bool first = mode == XKVLIST_MODE_FORM1;
  Bytes innermost = first ? Bytes{0x00, 0x04, 0x00, 0x00} : Bytes{0xC5, 0x60, 0xED};
  std::vector<size_t> inner(static_cast<size_t>(levels) + 1);  // size of the list at each depth
  std::vector<Bytes> heads(static_cast<size_t>(levels));
  inner[static_cast<size_t>(levels)] = innermost.size();
  // Goes from the inside out, because a head contains the size of the list within it.
  for (int i = levels - 1; i >= 0; --i) {
    size_t n = inner[static_cast<size_t>(i) + 1];
    Bytes& h = heads[static_cast<size_t>(i)];
    if (first) {
      bool wide = n > 65535;
      // Header of 4, type byte and key length of 3, the value length field, then the nested bytes.
      // Around the innermost list that is 4 + 3 + 2 + 4 = 13.
      size_t total = 4 + 3 + (wide ? 4 : 2) + n;
      // A total beyond 16 bits is written as 0, and the value length then takes four bytes, marked
      // by 0x80 in the type byte.
      h = {static_cast<unsigned char>(total > 65535 ? 0 : total >> 8),
           static_cast<unsigned char>(total > 65535 ? 0 : total), 0x00, 0x01,
           static_cast<unsigned char>(0x03 | (wide ? 0x80 : 0)), 0x00, 0x00};
      if (wide) {
        h.push_back(static_cast<unsigned char>(n >> 24));
        h.push_back(static_cast<unsigned char>(n >> 16));
      }
      h.push_back(static_cast<unsigned char>(n >> 8));
      h.push_back(static_cast<unsigned char>(n));
    } else {
      h = {0xC5, 0x60, 0x03, 0x80, 0x00};  // a nested list under the empty key
      // Six bytes hold the longest encoding.
      unsigned char field[6];
      int k = xkvlist_write_varint(field, static_cast<int>(n));
      h.insert(h.end(), field, field + k);
    }
    // The extra 1 in the second form is its end byte. Around the innermost list that makes 6 + 3 +
    // 1 = 10.
    inner[static_cast<size_t>(i)] = h.size() + n + (first ? 0 : 1);
  }
  Bytes b;
  b.reserve(inner[0]);
  for (const Bytes& h : heads) b.insert(b.end(), h.begin(), h.end());
  b.insert(b.end(), innermost.begin(), innermost.end());
  // The tails of all levels are just end bytes, one per level; the first form has none.
  if (!first) b.insert(b.end(), static_cast<size_t>(levels), 0xED);
  return b;
}

// Walks down in a loop, so depth costs no stack. Counting must come before first is read, since it
// unpacks the list, and its -1 for unreadable bytes ends the walk.
int nesting(XKVList* l) {
  int levels = 0;
  while (l && xkvlist_count(l) == 1 && xkvpair_type(l->first) == XKV_LIST) {
    l = l->first->value.list;
    ++levels;
  }
  return levels;
}

}  // namespace

// Nesting is bounded as in the text form: deeper values become empty lists, and a
// nested list is read once, without a copy of its bytes per level.
TEST(XKVListPack, DeepNestingIsBoundedAndReadOnce) {
  for (unsigned int mode : {XKVLIST_MODE_FORM1, XKVLIST_MODE_FORM2}) {
    SCOPED_TRACE(mode);
    // Far more levels than the bound checked below, so most of them must be cut off.
    Bytes blob = deep_form(mode, 20000);
    List lazy(xkvlist_from_packed(blob.data(), static_cast<int>(blob.size()), mode));
    ASSERT_EQ(xkvlist_count(lazy.get()), 1);
    int levels = nesting(lazy.get());
    EXPECT_GE(levels, 200);
    EXPECT_LE(levels, 201);
    std::string text = text_of(lazy.get());  // overflowed the stack before
    // The nine characters show the first three levels, each opened under an empty key.
    EXPECT_EQ(text.substr(0, 9), "(\"\"=(\"\"=(");
    List parsed(xkvlist_from_packed(blob.data(), static_cast<int>(blob.size()), mode | XKVLIST_MODE_PARSE));
    ASSERT_NE(parsed.get(), nullptr);
    // Reading at once and reading on demand have to cut at the same depth.
    EXPECT_EQ(nesting(parsed.get()), levels);
    // Within the bound nothing changes: 150 levels read back whole, and write back the same.
    Bytes shallow = deep_form(mode, 150);
    List some(xkvlist_from_packed(shallow.data(), static_cast<int>(shallow.size()), mode));
    EXPECT_EQ(nesting(some.get()), 150);
    Bytes again = packed_bytes(some.get(), mode);
    if (mode == XKVLIST_MODE_FORM1) {
      EXPECT_EQ(again, shallow);  // the second form pads its lengths
    }
    // The second form cannot be compared byte by byte, so it is read again and its depth compared.
    List reread(xkvlist_from_packed(again.data(), static_cast<int>(again.size()), mode));
    EXPECT_EQ(nesting(reread.get()), 150);
  }
}

// A nested list that does not read leaves its parent readable and reports itself
// corrupt when it is used, as before.
TEST(XKVListPack, CorruptNestedListIsReportedWhereUsed) {
  // 03 80 00 opens a nested list under the empty key and 83 gives it three bytes, C5 61 ED. The 61
  // should be 60 for a valid start, so only the inner list fails to read.
  Bytes bad = {0xC5, 0x60, 0x03, 0x80, 0x00, 0x83, 0xC5, 0x61, 0xED, 0xED};
  List l(xkvlist_from_packed(bad.data(), static_cast<int>(bad.size()), XKVLIST_MODE_FORM2));
  ASSERT_EQ(xkvlist_count(l.get()), 1);
  EXPECT_EQ(xkvlist_count(l->first->value.list), -1);
  // The mark replaces the whole text, not just the nested part, so readable pairs around a corrupt
  // list are not printed either.
  EXPECT_EQ(text_of(l.get()), "**Corrupted**");
}
