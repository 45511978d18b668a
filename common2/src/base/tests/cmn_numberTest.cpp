/*
 * Exercises conversions between numbers and text, hex encoding and the offset-style hex dump. Most
 * checks are tables of input and exact output, with the edges of the integer types among them. The
 * dump writes to a stream, so a helper catches it in memory and hands back both the text and the
 * returned count. Refused input is checked separately, because the functions differ in whether
 * they leave the output alone or empty it.
 */
#include "cmn_number.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

namespace {

TEST(CmnNumber, IntegerToText) {
  struct Case {
    const char* name;
    long value;
    int base;
    const char* want;
  };
  static const Case kCases[] = {
      {"negative decimal keeps its sign", -5, 10, "-5"},
      {"negative hex is the 32-bit pattern", -1, 16, "ffffffff"},
      {"zero", 0, 10, "0"},
      {"binary", 5, 2, "101"},
      {"lower-case hex digits", 0xBEEF, 16, "beef"},
      {"most negative int", INT_MIN, 10, "-2147483648"},
      {"most positive int", INT_MAX, 10, "2147483647"},
  };
  for (const Case& c : kCases) {
    // 80 bytes hold the longest case, 64 binary digits, with room for a sign and the terminator.
    char buf[80];
    EXPECT_EQ(cmn_itoa(static_cast<int>(c.value), buf, c.base), buf);
    EXPECT_STREQ(buf, c.want) << c.name;
  }
}

TEST(CmnNumber, WideAndUnsignedToText) {
  char buf[80];
  EXPECT_STREQ(cmn_ltoa(LONG_MIN, buf, 10), "-9223372036854775808");
  EXPECT_STREQ(cmn_ltoa(-1, buf, 16), "ffffffffffffffff");
  EXPECT_STREQ(cmn_ultoa(ULONG_MAX, buf, 2), std::string(64, '1').c_str());
  EXPECT_STREQ(cmn_ultoa(255, buf, 8), "377");
  // The value is negated modulo 2^64 and a minus sign put in front, so 5 becomes 2^64 - 5. A
  // caller with a negative number passes its unsigned pattern, and the negation then yields the
  // magnitude.
  cmn_utoa_base(5, buf, 10, 1);  // the flag negates the value given
  EXPECT_STREQ(buf, "-18446744073709551611");
}

TEST(CmnNumber, BadBaseLeavesBuffer) {
  // Bases outside 2 to 16 write nothing, not even a terminator, so the old content stays.
  for (int base : {17, 1, 0, -2}) {
    char buf[8] = "same";
    cmn_utoa_base(10, buf, base, 0);
    EXPECT_STREQ(buf, "same") << base;
    cmn_itoa(10, buf, base);
    EXPECT_STREQ(buf, "same") << base;
  }
  cmn_utoa_base(10, nullptr, 10, 0);
}

TEST(CmnNumber, TextToInteger) {
  struct Case {
    const char* text;
    int base;
    int64_t want;
  };
  static const Case kCases[] = {
      {"  -1a", 16, -26},
      {"12x5", 10, 12},
      {"19", 8, 17},  // digits are taken at their value whatever the base
      {"+5", 10, 0},  // no plus sign
      {"ff", 10, 0},
      {"FFg", 16, 255},
      {"", 10, 0},
      {"\t\n 42", 10, 42},
      {"9223372036854775807", 10, INT64_MAX},
      {"18446744073709551617", 10, 1},  // wraps
      {"-9223372036854775808", 10, INT64_MIN},
  };
  for (const Case& c : kCases) {
    // Parsing stops at the first character that is not a digit, so "12x5" gives 12. In base 8 "19"
    // is 1 * 8 + 9 = 17, and 2^64 + 1 wraps to 1.
    EXPECT_EQ(cmn_strtoll(c.text, c.base), c.want) << "'" << c.text << "'";
    EXPECT_EQ(cmn_strtoi64(c.text, c.base), c.want) << "'" << c.text << "'";
  }
  EXPECT_EQ(cmn_strtoll(nullptr, 10), 0);
  EXPECT_EQ(cmn_strtoul(nullptr, 16), 0u);
  EXPECT_EQ(cmn_strtoul("", 16), 0u);
  EXPECT_EQ(cmn_strtoul("1A2b3C4d", 16), 0x1A2B3C4Du);
}

TEST(CmnNumber, HexEncode) {
  const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
  char out[8] = "untouch";
  // The result counts the bytes encoded, not the characters written: 2 bytes give 4 digits and a
  // terminator.
  EXPECT_EQ(cmn_hex_encode(bytes, 2, out), 2);
  EXPECT_STREQ(out, "00AB");
  EXPECT_EQ(cmn_hex_encode(bytes, 0, out), 0);
  EXPECT_STREQ(out, "");
  strcpy(out, "untouch");
  // Refused input still empties the output, so a stale text is not mistaken for a result.
  EXPECT_EQ(cmn_hex_encode(nullptr, 2, out), 0);
  EXPECT_EQ(cmn_hex_encode(bytes, -3, out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(cmn_hex_encode(bytes, 2, nullptr), 0);
}

std::string dump(const void* bytes, int length, int* result) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  *result = cmn_hexdump_text(f, bytes, length);
  // The stream must be closed before text and size are read, since closing brings both up to date.
  // The buffer then belongs to the caller, hence the free.
  fclose(f);
  std::string s(text, size);
  free(text);
  return s;
}

TEST(CmnNumber, HexDumpLines) {
  unsigned char bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>('A' + i);
  bytes[1] = 0x01;  // not printable
  int result = 0;
  std::string text = dump(bytes, 20, &result);
  std::string want =
      "00000000   41 01 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   A.CDEFGHIJKLMNOP\n"
      "00000010   51 52 53 54 ";
  // The 12 missing bytes of the last line appear as "00 " in the hex part but as blanks in the
  // text part. Both lines are therefore 78 characters long, and the result is 156.
  for (int i = 0; i < 12; ++i) want += "00 ";
  want += "  QRST" + std::string(12, ' ') + "\n";
  EXPECT_EQ(text, want);
  EXPECT_EQ(result, static_cast<int>(want.size()));
}

TEST(CmnNumber, HexDumpRefusals) {
  int result = 0;
  unsigned char b = 0;
  dump(&b, 0, &result);
  EXPECT_EQ(result, -1);
  dump(nullptr, 4, &result);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(cmn_hexdump_text(nullptr, &b, 1), -1);
  unsigned char sixteen[16] = {};
  // A length that is an exact multiple of 16 must not add an empty second line.
  std::string one = dump(sixteen, 16, &result);
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 1);
}

}  // namespace
