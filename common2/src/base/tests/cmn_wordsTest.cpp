/*
 * Checks splitting text into words, printing them and comparing version texts. A split yields a
 * count and an allocated array closed by an entry equal to CMN_WORDS_END, and cmn_free_words
 * releases the array and sets the caller's pointer to null.
 */
#include "cmn_words.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Finds the end by the closing entry and not by the count, so the caller can check the two against
// each other.
std::vector<std::string> split(const char* text, char sep, int* count) {
  char** words = nullptr;
  *count = cmn_split_words(text, &words, sep);
  std::vector<std::string> out;
  if (!words) return out;
  int i = 0;
  for (; strcmp(words[i], CMN_WORDS_END) != 0; ++i) out.push_back(words[i]);
  cmn_free_words(&words);
  EXPECT_EQ(words, nullptr);
  return out;
}

TEST(CmnWords, Split) {
  struct Case {
    const char* text;
    char sep;
    std::vector<std::string> want;
  };
  // Each separator adds one word, and empty words are kept: "a,,b," has three separators and gives
  // four words, and an empty text gives one empty word.
  const Case kCases[] = {
      {"a,,b,", ',', {"a", "", "b", ""}},
      {"", ',', {""}},
      {",", ',', {"", ""}},
      {"8.5.1", '.', {"8", "5", "1"}},
      {"no separator", ',', {"no separator"}},
  };
  for (const Case& c : kCases) {
    int count = 0;
    EXPECT_EQ(split(c.text, c.sep, &count), c.want) << "'" << c.text << "'";
    EXPECT_EQ(count, static_cast<int>(c.want.size()));
  }
  EXPECT_EQ(strlen(CMN_WORDS_END), 15u);
}

TEST(CmnWords, NullArguments) {
  char** words = reinterpret_cast<char**>(&words);  // must be replaced
  // A null text gives 0 words and a null array, whereas a null output pointer is an error, -1.
  EXPECT_EQ(cmn_split_words(nullptr, &words, ','), 0);
  EXPECT_EQ(words, nullptr);
  EXPECT_EQ(cmn_split_words("a", nullptr, ','), -1);
  cmn_free_words(&words);
  cmn_free_words(nullptr);
}

TEST(CmnWords, Print) {
  char** words = nullptr;
  cmn_split_words("x,,y", &words, ',');
  testing::internal::CaptureStdout();
  cmn_print_words("title", words);
  // A null title prints no title line, so the body appears twice under one title.
  cmn_print_words(nullptr, words);
  std::string out = testing::internal::GetCapturedStdout();
  cmn_free_words(&words);
  const char* body = "word 1 = 'x'\nword 2 = ''\nword 3 = 'y'\n";
  EXPECT_EQ(out, std::string("title\n") + body + body);
}

TEST(CmnWords, VersionCompare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Digits compare as characters, not as numbers: "1.10" comes before "1.9" because '1' is less
  // than '9', and "2" comes after "10". A version that only adds parts ranks higher, and null
  // ranks below any text.
  static const Case kCases[] = {
      {"8.5.1", "8.5", 1},  {"8.5", "8.5", 0},   {nullptr, "1", -1}, {"1", nullptr, 1},
      {nullptr, nullptr, 0}, {"1.10", "1.9", -1}, {"8.5", "8.5.0", -1}, {"2", "10", 1},
      {"1..2", "1.0.2", -1}, {"", "", 0},         {"", "1", -1},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(cmn_version_compare(c.a, c.b), c.want)
        << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
}

}  // namespace
