/*
 * Checks percent-escaping in both directions, through the pointer-and-length, string and span
 * forms. Two helpers wrap the calls in std::string so that tables and the final round trip can
 * compare whole values.
 */
#include "message/ksip_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// The result is taken by its length, so output running on past a zero byte would be noticed.
std::string unescape(const std::string& s) {
  CKSString out;
  ksip_unescape(s.data(), static_cast<int>(s.size()), out);
  return std::string(out.GetString(), static_cast<size_t>(out.GetLength()));
}
std::string escape(const std::string& s) {
  CKSString out;
  ksip_escape(s.data(), static_cast<int>(s.size()), out);
  return std::string(out.GetString(), static_cast<size_t>(out.GetLength()));
}
}  // namespace

TEST(KsipEscape, Unescape) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a%3bb", "a;b"},   {"a%3Bb", "a;b"},     {"%40%3A", "@:"},     {"%zzq", "%zzq"},  // not hex: kept
      {"ab%4", "ab"},     {"ab%", "ab"},         // too short: ends the output
      {"%4gz", "\x04z"},  // one digit suffices, both characters are skipped
      {"% 4x", "\x04x"},  // leading white space skipped
      {std::string("a\0b", 3), "a"},
      {"%25", "%"},       {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape(c.in), c.out) << c.in;
  // Starts with old text, so that a null input has to clear the output.
  CKSString out("old");
  ksip_unescape(nullptr, 4, out);
  EXPECT_TRUE(out.IsEmpty());
  // Input and output are the same object: the result must not depend on reading text already
  // overwritten.
  CKSString self("x%41y");
  ksip_unescape(self, self);
  EXPECT_STREQ(self.GetString(), "xAy");
  char text[] = "to%2Dtag";
  // 8 is the length of the text without its terminator.
  ksip_unescape_span(TKSpan(text, 8), out);
  EXPECT_STREQ(out.GetString(), "to-tag");
}

TEST(KsipEscape, Escape) {
  EXPECT_EQ(escape("user@host:5060"), "user%40host%3A5060");
  // A space is not escaped, unlike CR, LF and the listed punctuation.
  EXPECT_EQ(escape("a b"), "a b");
  EXPECT_EQ(escape("\r\n$%&+,/:;=?@"), "%0D%0A%24%25%26%2B%2C%2F%3A%3B%3D%3F%40");
  EXPECT_EQ(escape("\xC3\xA9-_~"), "\xC3\xA9-_~");
  EXPECT_EQ(escape(std::string("a\0;", 3)), "a");
  CKSString out;
  ksip_escape_string(CKSString("x;y"), out);
  EXPECT_STREQ(out.GetString(), "x%3By");
  // Round trip.
  std::string all;
  // Starts at 1 because a zero byte ends both conversions. A '%' survives the round trip since it
  // is escaped itself, as "%25".
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(unescape(escape(all)), all);
}
