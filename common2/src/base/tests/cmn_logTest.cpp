/*
 * Checks the log sink through three observable outputs: what reaches stderr, what reaches a
 * callback, and what each call returns. The fixture pins the clock and the UTC setting before a
 * test and restores both afterwards, along with the sink itself, because all three are shared by
 * the whole process. Tests of the default sink capture stderr; the others register a Capture and
 * compare what capture_cb stored in it. The hex dump tests join the captured pieces again, since
 * one dump line arrives as many separate sink calls.
 */
#include "cmn_log.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/os/plat_clock.h"
#include "timestr.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Records every call the sink makes to the callback.
struct Capture {
  // The three vectors grow together, so index i describes the same call in each of them.
  std::vector<int> levels;
  std::vector<std::string> formats;
  std::vector<std::string> texts;
  std::string all() const {
    std::string s;
    for (const auto& t : texts) s += t;
    return s;
  }
};
// Returns 42, which no text length here equals, so a test can tell that the callback's own result
// was handed back. Text beyond 255 characters would be cut by the buffer.
int capture_cb(void* context, int level, const char* format, va_list args) {
  Capture* c = static_cast<Capture*>(context);
  char buf[256];
  vsnprintf(buf, sizeof(buf), format, args);
  c->levels.push_back(level);
  c->formats.push_back(format);
  c->texts.push_back(buf);
  return 42;
}

class CmnLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2024-03-01 10:09:59.123 UTC
    plat::fake_clock_set(1709287799123LL, 0);
    // The result is kept and passed back in TearDown, so the setting does not leak into other
    // tests.
    utc_ = timestr_set_utc(1);
  }
  void TearDown() override {
    cmn_test::log_reset();
    plat::fake_clock_clear();
    timestr_set_utc(utc_);
  }
  int utc_ = 0;
};

TEST_F(CmnLog, DefaultSinkPrefixesStampAndLevel) {
  struct Case {
    const char* what;
    int level;
    const char* prefix_end;  // after the stamp; null: no prefix at all
  };
  static const Case cases[] = {
      {"level 3", 3, " [3] "},
      {"negative level", -2, " [-2] "},
      {"level 0: text alone", 0, nullptr},
  };
  for (const Case& c : cases) {
    CaptureStderr();
    // "x=7" is three characters, so the expected result of 3 leaves the prefix out of the count.
    int r = cmn_log(c.level, "x=%d", 7);
    std::string out = GetCapturedStderr();
    if (c.prefix_end) {
      // The stamp carries the date unless an earlier line of this thread had this hour.
      std::string tail = std::string("10:09:59.1230") + c.prefix_end + "x=7";
      EXPECT_TRUE(out == "@03/01/24 " + tail || out == "@" + tail) << c.what << ": " << out;
    } else {
      EXPECT_EQ(out, "x=7") << c.what;
    }
    EXPECT_EQ(r, 3) << c.what << ": the text's own write";
  }
}

TEST_F(CmnLog, CallbackGetsTheCallUnformatted) {
  Capture cap;
  ASSERT_EQ(cmn_set_log_callback(&cap, capture_cb), 0);
  CaptureStderr();
  EXPECT_EQ(cmn_log(5, "n=%d %s", 12, "ab"), 42);
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_EQ(cap.levels.size(), 1u);
  EXPECT_EQ(cap.levels[0], 5);
  EXPECT_EQ(cap.formats[0], "n=%d %s");
  EXPECT_EQ(cap.texts[0], "n=12 ab");
}

TEST_F(CmnLog, NullCallbackSilencesUntilOneIsSet) {
  int ctx = 0;
  // A null callback differs from having none set: the default sink would write to stderr, while
  // this drops the text and returns 0, even with a context given.
  ASSERT_EQ(cmn_set_log_callback(&ctx, nullptr), 0);
  CaptureStderr();
  EXPECT_EQ(cmn_log(3, "gone"), 0);
  EXPECT_EQ(cmn_fprintf(nullptr, "gone"), 0);
  EXPECT_EQ(GetCapturedStderr(), "");

  Capture cap;
  cmn_set_log_callback(&cap, capture_cb);
  cmn_log(1, "back");
  EXPECT_EQ(cap.all(), "back");
}

TEST_F(CmnLog, FprintfWritesToTheStreamOrTheSink) {
  Capture cap;
  cmn_set_log_callback(&cap, capture_cb);
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  // With a real stream the result is the character count of "v1", and the callback is not called.
  // With a null stream the same call goes to the sink at level 0 and returns the callback's 42.
  EXPECT_EQ(cmn_fprintf(f, "v%d", 1), 2);
  rewind(f);
  char buf[8] = {0};
  ASSERT_NE(fgets(buf, sizeof(buf), f), nullptr);
  EXPECT_STREQ(buf, "v1");
  fclose(f);
  EXPECT_TRUE(cap.texts.empty());

  EXPECT_EQ(cmn_fprintf(nullptr, "v%d", 2), 42);
  ASSERT_EQ(cap.levels.size(), 1u);
  EXPECT_EQ(cap.levels[0], 0);
  EXPECT_EQ(cap.texts[0], "v2");
}

TEST_F(CmnLog, HexDumpLines) {
  unsigned char forty[40];
  for (int i = 0; i < 40; ++i) forty[i] = static_cast<unsigned char>('@' + i);
  const unsigned char five[5] = {0x41, 0x42, 0x0A, 0xE9, 0x7F};
  // A dump line has 16 columns of three characters. Five bytes fill 15 of the 48, which leaves 33
  // blanks before the text.
  const std::string blanks33(33, ' ');
  struct Case {
    const char* what;
    const unsigned char* bytes;
    int count;
    std::string expected;
    // Each column is one call even when blank, then one per text character and one for the
    // newline: five bytes give 16 + 5 + 1 = 22.
    size_t pieces;  // separate sink calls
  };
  const Case cases[] = {
      {"five bytes", five, 5, "41 42 0A E9 7F " + blanks33 + "AB.\xE9\x7F\n", 16 + 5 + 1},
      {"forty bytes stop at 32",
       forty,
       40,
       "40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F @ABCDEFGHIJKLMNO\n"
       "50 51 52 53 54 55 56 57 58 59 5A 5B 5C 5D 5E 5F PQRSTUVWXYZ[\\]^_\n",
       2 * (16 + 16 + 1)},
      {"seventeen bytes: a second short line",
       forty,
       17,
       "40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F @ABCDEFGHIJKLMNO\n"
       "50 " + std::string(45, ' ') + "P\n",
       (16 + 16 + 1) + (16 + 1 + 1)},
      {"no bytes", five, 0, "", 0},
      {"null bytes", nullptr, 5, "", 0},
  };
  for (const Case& c : cases) {
    Capture cap;
    cmn_set_log_callback(&cap, capture_cb);
    cmn_log_hexdump(c.bytes, c.count);
    EXPECT_EQ(cap.all(), c.expected) << c.what;
    EXPECT_EQ(cap.texts.size(), c.pieces) << c.what;
    for (int level : cap.levels) EXPECT_EQ(level, 0) << c.what;
  }
}

TEST_F(CmnLog, HexLineOfOtherWidths) {
  struct Case {
    const char* what;
    const char* bytes;
    int length, width;
    std::string expected;
  };
  const Case cases[] = {
      {"narrow and short", "\x01z", 2, 4, "01 7A       .z\n"},
      {"length beyond width", "abcdef", 6, 3, "61 62 63 abc\n"},
      {"null bytes: blanks", nullptr, 3, 2, "      \n"},
  };
  for (const Case& c : cases) {
    Capture cap;
    cmn_set_log_callback(&cap, capture_cb);
    // The width sets the padding: two bytes at width 4 leave two blank columns, six spaces. Bytes
    // past the width are dropped, and null bytes still produce a blank line.
    cmn_log_hexline(c.bytes, c.length, c.width);
    EXPECT_EQ(cap.all(), c.expected) << c.what;
  }
}

TEST_F(CmnLog, HexDumpWithoutCallbackHasNoPrefix) {
  CaptureStderr();
  cmn_log_hexdump("\x00\x10", 2);
  // Two bytes leave 14 blank columns, 14 * 3 = 42 spaces. The pieces go out at level 0, so no
  // stamp breaks up the line.
  EXPECT_EQ(GetCapturedStderr(), "00 10 " + std::string(42, ' ') + "..\n");
}

}  // namespace
