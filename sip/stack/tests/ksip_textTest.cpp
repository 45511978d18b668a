#include "message/ksip_text.h"

#include <gtest/gtest.h>
#include <string.h>

TEST(KsipText, FoldingAndComparison) {
  EXPECT_EQ(ksip_tolower('A'), 'a');
  EXPECT_EQ(ksip_tolower('Z'), 'z');
  EXPECT_EQ(ksip_tolower('['), '[');
  EXPECT_EQ(ksip_tolower(0xC4), 0xC4);
  EXPECT_EQ(ksip_strnicmp("Content-Length", "content-lengthX", 14), 0);
  EXPECT_NE(ksip_strnicmp("Via", "Vib", 3), 0);
  EXPECT_EQ(ksip_strnicmp("abc", "xyz", 0), 0);
}

TEST(KsipText, FindEndQuote) {
  struct {
    const char* text;
    int at;  // -1 for none
  } cases[] = {
      {"\"abc", 0},          // a quote first is returned at once
      {"abc\"", 3},
      {"a\\\\\"b", 3},       // two backslashes: the quote ends the string
      {"a\\\"b\"c", 4},      // one backslash: skipped, the next quote counts
      {"a\\\\\\\"b\"", 6},   // three backslashes: escaped
      {"no quote", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    const char* q = ksip_find_end_quote(c.text);
    EXPECT_EQ(q ? static_cast<int>(q - c.text) : -1, c.at) << c.text;
  }
  EXPECT_EQ(ksip_find_end_quote(nullptr), nullptr);
  // Bounded form: the quote past the length is not seen.
  EXPECT_EQ(ksip_find_end_quote_n("ab\"", 2), nullptr);
  // A quoted-pair escapes any octet, NUL included, but no line end; a bare NUL is no
  // quoted text.
  struct {
    std::string text;
    int at;
  } bounded[] = {
      {std::string("a\\\0b\"", 5), 4},
      {std::string("a\0b\"", 4), -1},
      {"a\\\r\n b\"", -1},
      {"a\r\n b\"", 5},  // a fold is white space inside the string
      {"\xC3\xA9t\xC3\xA9\"", 5},
      {"ab\\", -1},
  };
  for (const auto& c : bounded) {
    const char* q = ksip_find_end_quote_n(c.text.data(), static_cast<int>(c.text.size()));
    EXPECT_EQ(q ? static_cast<int>(q - c.text.data()) : -1, c.at) << c.text;
  }
}

TEST(KsipText, ParamCodesAndFlagBits) {
  struct {
    const char* name;
    int code;
  } cases[] = {
      {"lr", 64},    {"LR", 1},        {"transport", 512}, {"tag", 2},     {"ttl", 4},
      {"maddr", 8},  {"received", 16}, {"branch", 32},     {"user", 128},  {"method", 256},
      {"l", 1},      {"transports", 1}, {"Branch", 1},     {"foo", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ksip_param_code(c.name, static_cast<int>(strlen(c.name))), c.code) << c.name;
  EXPECT_EQ(ksip_param_code("transport", 3), 1);
  EXPECT_EQ(ksip_flag_bit(0), 1);
  EXPECT_EQ(ksip_flag_bit(14), 16384);
  EXPECT_EQ(ksip_flag_bit(15), 1);
  EXPECT_EQ(ksip_flag_bit(-1), 1);
  EXPECT_STREQ(ksip_get_version(), "8.5.000.00");
}
