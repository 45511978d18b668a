/*
 * Checks the message reader against messages packed by KCMessage and against hand-built bytes. A
 * message is a count byte, a four-byte type and then attributes, each a four-byte id, a tag
 * character and a value, with numbers stored high byte first. Unpacking files the attributes by
 * id, and typed getters then look them up, returning a negative code and reporting text on
 * failure. The Reader subclass gathers those reports in a string, so tests can compare the exact
 * wording and order.
 */
#include "KCIMessage.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KCMessage.h"
#include "msg.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Collects the reports instead of printing them.
class Reader : public KCIMessage {
 public:
  Reader(const void* buffer, int length) : KCIMessage(buffer, length) {}
  Reader(const KCMessage& m) : KCIMessage(m.buffer(), int(m.used())) {}
  std::string reports;

 protected:
  void print_error(va_list args, const char* format) override {
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    reports += line;
  }
};

// The base class reports from its constructor, before a subclass printer exists,
// so readers built on a fault are checked through a second unpack.
std::string reports_of(Reader& r, const void* buffer, int length) {
  // Drops earlier getter reports. The second unpack has to start from an empty state, or each
  // attribute would be reported as a duplicate of itself.
  r.reports.clear();
  r.unpack(buffer, length);
  return r.reports;
}

TEST(KCIMessage, ReadsWhatKCMessageWrote) {
  KCMessage m(77, nullptr, 0);
  m.add_int(1, -5);
  m.add_string(2, "abc");
  m.add_long(3, -2);
  m.add_binary(4, "\x01\x02\x03\x04\x05\x06", 6);
  // Too long for a two-byte length field, so this one is stored in the form with a four-byte
  // length.
  const Bytes big(70000, 0x33);
  m.add_binary(5, big.data(), int(big.size()));
  m.add_string(6, "");

  Reader r(m);
  EXPECT_EQ(r.error_flag(), 0);
  EXPECT_EQ(r.type(), 77);
  int32_t i = 0;
  uint32_t u = 0;
  int64_t l = 0;
  EXPECT_EQ(r.get_int(1, &i), 0);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(r.get_int(1, &u), 0);
  EXPECT_EQ(u, 0xFFFFFFFBu);
  EXPECT_EQ(r.get_long(3, &l), 0);
  EXPECT_EQ(l, -2);

  char text[4];
  EXPECT_EQ(r.get_string(2, text, 4), 3);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(r.get_string(6, text, 1), 0);
  EXPECT_STREQ(text, "");

  const unsigned char* data = nullptr;
  EXPECT_EQ(r.get_binary(4, &data), 6);
  EXPECT_EQ(data[5], 6);
  // The length of this form counts its own two bytes, so 6 bytes of data give 8, and the pointer
  // starts at the length field instead of the data.
  EXPECT_EQ(r.get_bstring(4, &data), 8);
  EXPECT_EQ(data[1], 8);  // at its own length field
  EXPECT_EQ(r.get_binary(5, &data), 70000);
  // The sum is the 5-byte header, the int (4 + 1 + 4), the string (4 + 1 + 2 + 3), the long (4 + 1
  // + 8), the short binary (4 + 1 + 2 + 6) and the 9 bytes of id, tag and length before the large
  // data.
  EXPECT_EQ(data - m.buffer(), 5 + 9 + 10 + 13 + 13 + 9);  // a pointer into the buffer

  unsigned char four[4];
  // Asking for fewer bytes than are present succeeds and copies just the first 4 of 6.
  EXPECT_EQ(r.get_binary_exact(4, four, 4), 0);
  EXPECT_EQ(Bytes(four, four + 4), Bytes({1, 2, 3, 4}));
  EXPECT_EQ(r.get_binary_exact(4, four, 0), 0);
  EXPECT_EQ(r.reports, "");

  char* dup = r.dup_string(2, "none");
  EXPECT_STREQ(dup, "abc");
  free(dup);
  // An attribute of another type yields a copy of the fallback without a report. The caller frees
  // the result either way.
  dup = r.dup_string(1, "none");
  EXPECT_STREQ(dup, "none");
  free(dup);
  EXPECT_EQ(r.dup_string(99, nullptr), nullptr);
  EXPECT_EQ(r.reports, "");
}

TEST(KCIMessage, GetterErrorsAreNumberedAndReported) {
  KCMessage m(1, nullptr, 0);
  m.add_int(1, 5);
  m.add_string(2, "abc");
  m.add_binary(4, "\x01\x02\x03\x04\x05\x06", 6);
  m.add_binary(5, "", 0);
  // With its two length bytes this would make 65536, one more than a two-byte field can hold, so
  // it is stored as MSG_ATTR_BINARY.
  Bytes big(65534, 0);
  m.add_binary(6, big.data(), int(big.size()));
  Reader r(m);
  int32_t i;
  int64_t l;
  int32_t t;
  char text[8];
  unsigned char eight[8];
  const unsigned char* data;
  struct Case {
    const char* what;
    int result;  // the getters run in table order, so their reports add up in that order
    int expected;
    const char* report;
  };
  // The codes are -1 absent, -2 wrong type, -3 bad parameter, -4 buffer too small and -5 too few
  // bytes. A size of 3 is too small for "abc" because the terminator needs a fourth byte. An empty
  // attribute fails the exact read even for 0 bytes, and an absent one is reported twice, by the
  // lookup and by the size check.
  const Case cases[] = {
      {"int null out", r.get_int(1, static_cast<int32_t*>(nullptr)), -3, "invalid get_int param value, attr_id 1\n"},
      {"int absent", r.get_int(9, &i), -1, "attr not found 9\n"},
      {"int on a string", r.get_int(2, &i), -2, "invalid attr 2 type, expected 0, present 1\n"},
      {"long null out", r.get_long(1, nullptr), -3, "invalid get_long param value, attr_id 1\n"},
      {"long on an int", r.get_long(1, &l), -2, "invalid attr 1 type, expected 3, present 0\n"},
      {"string null memory", r.get_string(2, nullptr, 8), -3, "invalid get_string param str or size, attr_id 2\n"},
      {"string size 0", r.get_string(2, text, 0), -3, "invalid get_string param str or size, attr_id 2\n"},
      {"string too long", r.get_string(2, text, 3), -4, "string attr 2 too long, expected 3 present 3\n"},
      {"string on an int", r.get_string(1, text, 8), -2, "invalid attr 1 type, expected 1, present 0\n"},
      {"binary null out", r.get_binary(4, nullptr), -3, "invalid get_binary param data, attr_id 4\n"},
      {"binary on an int", r.get_binary(1, &data), -2, "invalid attr 1 type, expected 2, present 0\n"},
      {"exact more than present", r.get_binary_exact(4, eight, 8), -5,
       "data attr 4 size mismatch, expected 8 present 6\n"},
      {"exact of an empty one", r.get_binary_exact(5, eight, 0), -5,
       "data attr 5 size mismatch, expected 0 present 0\n"},
      {"exact absent", r.get_binary_exact(9, eight, 1), -5,
       "attr not found 9\ndata attr 9 size mismatch, expected 1 present 0\n"},
      {"bstring null out", r.get_bstring(4, nullptr), -3, "invalid get_bstring param data, attr_id 4\n"},
      {"bstring on a binary", r.get_bstring(6, &data), -2, "invalid attr 6 type, expected 2, present 4\n"},
      {"type null out", r.get_attr_type(1, nullptr), -3, "invalid get_attr_type param type, attr_id 1\n"},
      {"type absent", r.get_attr_type(300, &t), -1, "attr not found 300\n"},
  };
  std::string all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, c.expected);
    all += c.report;
  }
  // One comparison of the joined text also catches extra reports and reports in the wrong order.
  EXPECT_EQ(r.reports, all);
  EXPECT_EQ(r.error_flag(), 1);
  EXPECT_EQ(r.get_attr_type(6, &t), 0);
  EXPECT_EQ(t, MSG_ATTR_BINARY);
}

TEST(KCIMessage, DuplicatesKeepTheFirst) {
  KCMessage m(1, nullptr, 0);
  m.add_int(5, 1);
  m.add_int(5, 2);
  m.add_binary(6, "a", 1);
  m.add_binary(6, "b", 1);
  Reader r(m);
  EXPECT_EQ(reports_of(r, m.buffer(), int(m.used())), "Duplicate attribute 5\nDuplicate attribute\n");
  EXPECT_EQ(r.error_flag(), 1);
  int32_t v = 0;
  EXPECT_EQ(r.get_int(5, &v), 0);
  EXPECT_EQ(v, 1);
  const unsigned char* d;
  ASSERT_EQ(r.get_binary(6, &d), 1);
  EXPECT_EQ(d[0], 'a');
}

TEST(KCIMessage, IdsOutsideTheSlotsOverflow) {
  KCMessage m(1, nullptr, 0);
  m.add_int(300, 3);
  m.add_int(400, 4);
  m.add_int(-1, 9);
  m.add_int(300, 33);  // overflow keeps duplicates; lookups find the first
  // Four attributes are in the overflow list already, so these 252 fill it to 256, the last one at
  // id 1251.
  for (int k = 0; k < 252; ++k) m.add_int(1000 + k, k);
  m.add_int(5000, 5);  // the 257th
  Reader r(m);
  EXPECT_EQ(reports_of(r, m.buffer(), int(m.used())), "Can't unpack message, no space\n");
  EXPECT_EQ(r.overflow_count(), 256);
  int32_t v = 0;
  EXPECT_EQ(r.get_int(300, &v), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(r.get_int(400, &v), 0);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(r.get_int(-1, &v), 0);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(r.find_attr(5000), nullptr);
  EXPECT_EQ(r.find_overflow(1251)->value, 251);
}

TEST(KCIMessage, LengthMinusOneFollowsTheCountByte) {
  KCMessage m(1, nullptr, 0);
  m.add_int(1, 1);
  m.add_int(2, 2);
  Bytes wire = Bytes(m.buffer(), m.buffer() + m.used());
  // The count now claims one attribute while two follow. A length of -1 trusts the count; a real
  // length reads on to the end of the bytes.
  wire[0] = 1;
  Reader by_count(wire.data(), -1);
  EXPECT_NE(by_count.find_attr(1), nullptr);
  EXPECT_EQ(by_count.find_attr(2), nullptr);
  Reader to_end(wire.data(), int(wire.size()));
  EXPECT_NE(to_end.find_attr(2), nullptr);
  EXPECT_EQ(to_end.error_flag(), 0);
}

TEST(KCIMessage, FaultsStopReadingAndKeepWhatCameBefore) {
  // Builds one attribute by hand. Only the low byte of the id is set, and the value must bring its
  // own length field if the tag needs one.
  auto attr = [](uint8_t id, char tag, Bytes value) {
    Bytes b(5 + value.size());
    b[3] = id;
    b[4] = uint8_t(tag);
    std::copy(value.begin(), value.end(), b.begin() + 5);
    return b;
  };
  const Bytes head = {2, 0, 0, 0, 1};
  const Bytes first = attr(1, 'i', {0, 0, 0, 7});
  struct Case {
    const char* what;
    Bytes bad;
    std::string report;
  };
  // The bad attribute starts at 5 + 9 = 14, the offset reported when its bytes run out; an unknown
  // tag is noticed after its id and tag, at 19. Lengths with the top bit set read as negative. A
  // 'b' length below 2 cannot even cover its own field.
  const Case cases[] = {
      {"unknown tag", attr(2, 'x', {}), "unpack_message: bad attr_type 0x78 @19\n"},
      {"string length top bit", attr(2, 'S', {0x80, 0, 0, 0}), "unpack_message: bad string_attrib length -2147483648\n"},
      {"binary length top bit", attr(2, 'B', {0xFF, 0xFF, 0xFF, 0xFE}), "unpack_message: bad binary_attrib length -2\n"},
      {"string past the end", attr(2, 's', {0, 9, 'a'}), "unpack_message: bad attr length @14\n"},
      {"binary past the end", attr(2, 'B', {0, 0, 0, 2, 'a'}), "unpack_message: bad attr length @14\n"},
      {"bstring past the end", attr(2, 'b', {0, 4, 'a'}), "unpack_message: bad attr length @14\n"},
      {"bstring below its length field", attr(2, 'b', {0, 1}), "unpack_message: bad attr length @14\n"},
      {"64-bit value cut", attr(2, 'l', {1, 2, 3}), "unpack_message: bad attr length @14\n"},
      {"id cut", {0, 0}, "unpack_message: bad attr length @14\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes wire = head;
    wire.insert(wire.end(), first.begin(), first.end());
    wire.insert(wire.end(), c.bad.begin(), c.bad.end());
    Reader r(nullptr, 0);
    EXPECT_EQ(reports_of(r, wire.data(), int(wire.size())), c.report);
    EXPECT_EQ(r.error_flag(), 1);
    int32_t v = 0;
    EXPECT_EQ(r.get_int(1, &v), 0);
    EXPECT_EQ(v, 7);
    // The fault is returned on each unpack, although the attribute before it stays readable.
    EXPECT_EQ(r.unpack(wire.data(), int(wire.size())), -1);
  }
  Reader empty(nullptr, 0);
  // Four bytes cannot hold the 5-byte header, so nothing is read.
  EXPECT_EQ(reports_of(empty, head.data(), 4), "unpack_message: bad message length 4\n");
  EXPECT_EQ(empty.get_kvlist_packed(1), nullptr);
}

TEST(KCIMessage, PackedListCopyKeepsItsLengthField) {
  const unsigned char form[] = {0x00, 0x0E, 0x00, 0x01, 0x01, 0x00, 0x01, 0x61, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01};
  KCMessage m(1, nullptr, 0);
  // The form begins with its own length, 0x000E = 14. Adding the 12 bytes behind that field makes
  // the writer store 12 + 2 = 14 in front of them, which reproduces the form byte for byte.
  m.add_binary(1, form + 2, sizeof form - 2);  // the bstring block is the form itself
  Reader r(m);
  unsigned char* copy = r.get_kvlist_packed(1);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(copy, form, sizeof form), 0);
  free(copy);
}

}  // namespace
