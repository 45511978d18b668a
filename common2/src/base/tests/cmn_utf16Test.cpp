/*
 * Checks conversion between UTF-16 and UTF-8 in both directions, including malformed input and
 * short buffers. Two helpers first ask for the needed size and then convert into a buffer of
 * exactly that size plus a terminator, so each table case also tests that the measuring and
 * converting functions agree. Malformed input does not stop a conversion but turns into U+FFFD.
 */
#include "cmn_utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string to_utf8(const std::u16string& s) {
  // The filler is not zero, so the terminator checked below must have been written by the
  // converter.
  std::string out(cmn_utf16_to_utf8_size(s.data(), s.size()) + 1, '\xAA');
  size_t n = cmn_utf16_to_utf8(&out[0], out.size(), s.data(), s.size());
  EXPECT_EQ(n + 1, out.size());
  EXPECT_EQ(out[n], '\0');
  out.resize(n);
  return out;
}

std::u16string to_utf16(const std::string& s) {
  std::u16string out(cmn_utf8_to_utf16_size(s.data(), s.size()) + 1, u'\xAAAA');
  size_t n = cmn_utf8_to_utf16(&out[0], out.size(), s.data(), s.size());
  EXPECT_EQ(n + 1, out.size());
  EXPECT_EQ(out[n], 0);
  out.resize(n);
  return out;
}

TEST(CmnUtf16, Utf16ToUtf8) {
  struct Case {
    const char* what;
    std::u16string in;
    std::string out;
  };
  // A surrogate without its partner becomes U+FFFD and the text after it is kept: D800 D800 DC00
  // gives one replacement and then U+10000. The embedded zero survives because the length is
  // passed explicitly.
  const Case cases[] = {
      {"ascii", u"az", "az"},
      {"two-byte", u"\u00e9z", "\xC3\xA9z"},
      {"three-byte", u"\u20ac", "\xE2\x82\xAC"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone high at end", std::u16string(1, u'\xD83D'), "\xEF\xBF\xBD"},
      {"lone high before text", std::u16string{u'\xD83D', u'a'}, "\xEF\xBF\xBD" "a"},
      {"lone low", std::u16string{u'a', u'\xDE00'}, "a\xEF\xBF\xBD"},
      {"two highs", std::u16string{u'\xD800', u'\xD800', u'\xDC00'}, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"embedded zero", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {"highest", std::u16string{u'\xDBFF', u'\xDFFF'}, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_utf8(c.in), c.out) << c.what;
}

TEST(CmnUtf16, Utf8ToUtf16) {
  struct Case {
    const char* what;
    std::string in;
    std::u16string out;
  };
  // The number of replacements matters. A valid beginning that is cut short counts once, so E2 82
  // before "z" gives one U+FFFD and the "z" stays. Bytes that cannot begin or continue a valid
  // sequence count singly: ED A0 80 gives three.
  const Case cases[] = {
      {"ascii", "az", u"az"},
      {"two-byte", "\xC3\xA9z", u"\u00e9z"},
      {"pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"lone continuation", "\x80z", u"\uFFFDz"},
      {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut short then ascii", "\xE2\x82z", u"\uFFFDz"},
      {"cut short at end", "\xF0\x9F\x98", u"\uFFFD"},
      {"invalid lead", "\xFFz", u"\uFFFDz"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_utf16(c.in), c.out) << c.what;
}

TEST(CmnUtf16, BoundedOutputKeepsWholeCharacters) {
  char out[4];
  // "a" then a 3-byte character: only "a" fits with the NUL in 4 bytes.
  EXPECT_EQ(cmn_utf16_to_utf8(out, sizeof out, u"a\u20acb", CMN_UTF_TO_NUL), 1u);
  EXPECT_STREQ(out, "a");
  char16_t wide[3];
  // A pair is never split: "a" then the pair needs 4 units with the zero.
  EXPECT_EQ(cmn_utf8_to_utf16(wide, 3, "a\xF0\x9F\x98\x80", CMN_UTF_TO_NUL), 1u);
  EXPECT_EQ(wide[1], 0);
  // Capacity 0 returns 0. A null source also returns 0, whatever length is given, but still leaves
  // a terminated, empty output.
  EXPECT_EQ(cmn_utf16_to_utf8(out, 0, u"a", CMN_UTF_TO_NUL), 0u);
  EXPECT_EQ(cmn_utf16_to_utf8(out, sizeof out, nullptr, 3), 0u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(cmn_utf16_len(nullptr), 0u);
}

TEST(CmnUtf16, RoundTripOfEveryBmpCharacterAndPairs) {
  std::u16string all;
  // Lone surrogates are left out because they would come back as U+FFFD. The lowest and highest
  // characters that need a pair are added after the loop.
  for (uint32_t u = 1; u < 0x10000; ++u)
    if (u < 0xD800 || u > 0xDFFF) all.push_back(static_cast<char16_t>(u));
  all += u"\U00010000\U0010FFFF";
  EXPECT_EQ(to_utf16(to_utf8(all)), all);
}

}  // namespace
