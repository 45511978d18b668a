/*
 * Checks the clock texts that conn_time_text builds from seconds, microseconds and a format
 * letter. The fixture switches to UTC and clears the kept text first, so results depend neither on
 * the machine's zone nor on an earlier test.
 */
#include "api/conn_time_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common2/src/base/timestr.h"

namespace {
struct TimeTextTest : ::testing::Test {
  int utc = 0;
  void SetUp() override {
    // The call returns the previous setting, which TearDown puts back.
    utc = timestr_set_utc(1);
    conn_time_text_clear();
  }
  void TearDown() override { timestr_set_utc(utc); }
};
}  // namespace

TEST_F(TimeTextTest, Formats) {
  // 2023-11-14 22:13:20 UTC
  struct Case {
    int64_t seconds;
    int32_t us;
    char letter;
    const char* text;
  };
  // Microseconds are cut to four digits, not rounded: 999999 gives .9999 and the second does not
  // move on.
  const Case cases[] = {
      {1700000000, 123456, 'S', "22:13:20.1234"},
      {1700000000, 123456, 'L', "11/14/23 22:13:20.1234"},  // same second, other letter
      {1700000000, 0, 'S', "22:13:20.0000"},
      {1700000001, 999999, 'S', "22:13:21.9999"},
      {1700000001, 5000, 'X', "error format"},
      {1700000001, 5000, 's', "error format"},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(conn_time_text(c.seconds, c.us, c.letter)), c.text) << c.letter;
}

TEST_F(TimeTextTest, NowAndClear) {
  std::string s = conn_time_text_now('S');
  EXPECT_EQ(s.size(), 13u);
  EXPECT_EQ(s[2], ':');
  EXPECT_EQ(s[8], '.');
  conn_time_text_clear();
  EXPECT_EQ(std::string(conn_time_text(0, 0, 'L')), "01/01/70 00:00:00.0000");
}
