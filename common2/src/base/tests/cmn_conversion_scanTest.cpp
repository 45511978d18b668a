/*
 * Checks the scanner for the parts of a printf-style conversion that stand between the percent
 * sign and the conversion letter. Flags, width, precision and length are read by separate
 * functions that share one text pointer; each moves it past what it took, so they must be called
 * in that order. Numbers are held to a limit given by the caller, and length modifiers are taken
 * only when the caller accepts them.
 */
#include "cmn_conversion_scan.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <string>

namespace {

// What one scan of "flags width .precision length" gives, and where it stops.
struct Scanned {
  // The start values are those of a conversion that names nothing; precision -1 means none given,
  // which differs from 0.
  CmnFormatFlags flags{};
  int width = 0;
  int precision = -1;
  CmnFormatLength length = CMN_LEN_NONE;
  std::string rest;
};

Scanned scan(const char* text, int limit, unsigned lengths, int star = 0) {
  Scanned s;
  const char* p = text;
  // Stands in for the argument list and gives the same number on each call, so a case uses a star
  // for the width or for the precision, not both.
  auto next_int = [star]() { return star; };
  cmn_format_flags(p, s.flags);
  s.width = cmn_format_width(p, limit, s.flags, next_int);
  s.precision = cmn_format_precision(p, limit, next_int);
  s.length = cmn_format_length(p, lengths);
  // Whatever the four steps left unread, normally from the conversion letter on.
  s.rest = p;
  return s;
}

const unsigned kAll = CMN_LEN_H | CMN_LEN_HH | CMN_LEN_L | CMN_LEN_LL | CMN_LEN_BIG_L | CMN_LEN_I64 | CMN_LEN_I32;

// In "12.3f" the width step takes 12, the precision step takes the dot and 3, and "f" is left. A
// star width of -7 becomes left-justified with width 7; INT_MIN has no positive counterpart in an
// int, so it becomes the limit. A negative star precision counts as none given.
TEST(CmnConversionScan, FlagsWidthAndPrecision) {
  struct Case {
    const char* what;
    const char* text;
    int limit;
    int star;
    bool left, plus, blank, alt, zero;
    int width, precision;
    const char* rest;
  } const cases[] = {
      {"nothing", "d", INT_MAX, 0, false, false, false, false, false, 0, -1, "d"},
      {"every flag, repeated", "-+ #0-x", INT_MAX, 0, true, true, true, true, true, 0, -1, "x"},
      {"width and precision", "12.3f", INT_MAX, 0, false, false, false, false, false, 12, 3, "f"},
      {"a lone dot is precision 0", ".s", INT_MAX, 0, false, false, false, false, false, 0, 0, "s"},
      {"digits saturate at the limit", "99999999999.99999999999d", INT_MAX, 0, false, false, false, false, false,
       INT_MAX, INT_MAX, "d"},
      {"a smaller limit", "20000000.20000000d", 1 << 24, 0, false, false, false, false, false, 1 << 24, 1 << 24, "d"},
      {"star width", "*d", INT_MAX, 7, false, false, false, false, false, 7, -1, "d"},
      {"negative star width is left-justified", "*d", INT_MAX, -7, true, false, false, false, false, 7, -1, "d"},
      {"the most negative star width", "*d", INT_MAX, INT_MIN, true, false, false, false, false, INT_MAX, -1, "d"},
      {"star width above the limit", "*d", 100, 1000, false, false, false, false, false, 100, -1, "d"},
      {"negative star precision is none", ".*s", INT_MAX, -1, false, false, false, false, false, 0, -1, "s"},
      {"star precision above the limit", ".*s", 100, 1000, false, false, false, false, false, 0, 100, "s"},
  };
  for (const Case& c : cases) {
    // No lengths are accepted here, so the rest starts right after the precision.
    const Scanned s = scan(c.text, c.limit, 0, c.star);
    EXPECT_EQ(s.flags.left, c.left) << c.what;
    EXPECT_EQ(s.flags.plus, c.plus) << c.what;
    EXPECT_EQ(s.flags.blank, c.blank) << c.what;
    EXPECT_EQ(s.flags.alt, c.alt) << c.what;
    EXPECT_EQ(s.flags.zero, c.zero) << c.what;
    EXPECT_EQ(s.width, c.width) << c.what;
    EXPECT_EQ(s.precision, c.precision) << c.what;
    EXPECT_EQ(s.rest, c.rest) << c.what;
  }
}

// Two-letter forms are tried before one-letter ones, or "hhd" would read as h. When hh is not
// accepted, one h is taken and "hd" remains. A modifier that is not accepted at all leaves the
// pointer where it was.
TEST(CmnConversionScan, LengthsAreTakenOnlyWhenAccepted) {
  struct Case {
    const char* what;
    const char* text;
    unsigned accepted;
    CmnFormatLength length;
    const char* rest;
  } const cases[] = {
      {"hh before h", "hhd", kAll, CMN_LEN_HH, "d"},
      {"h alone", "hd", kAll, CMN_LEN_H, "d"},
      {"ll before l", "llu", kAll, CMN_LEN_LL, "u"},
      {"L", "Lf", kAll, CMN_LEN_BIG_L, "f"},
      {"I64", "I64d", kAll, CMN_LEN_I64, "d"},
      {"I32", "I32d", kAll, CMN_LEN_I32, "d"},
      {"I alone is no length", "Id", kAll, CMN_LEN_NONE, "Id"},
      {"hh not accepted: h, then the second h", "hhd", CMN_LEN_H | CMN_LEN_L, CMN_LEN_H, "hd"},
      {"ll not accepted: l, then the second l", "lld", CMN_LEN_H | CMN_LEN_L, CMN_LEN_L, "ld"},
      {"I64 not accepted", "I64d", CMN_LEN_H | CMN_LEN_L, CMN_LEN_NONE, "I64d"},
      {"nothing accepted", "ld", 0, CMN_LEN_NONE, "ld"},
      {"no length", "d", kAll, CMN_LEN_NONE, "d"},
  };
  for (const Case& c : cases) {
    // A fresh pointer for each case, because the call moves it.
    const char* p = c.text;
    EXPECT_EQ(cmn_format_length(p, c.accepted), c.length) << c.what;
    EXPECT_STREQ(p, c.rest) << c.what;
  }
}

}  // namespace
