/*
 * Checks the CRC test of catalogue files against CRC lines made by a separate script. One fixture
 * directory serves the whole suite; a file from it is edited in memory and written back raw, so
 * its CRC line no longer fits once a byte that counts has changed.
 */
#include "lms_crc.h"

#include <stdlib.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "lms_fixture.h"

namespace {

const char kBody[] =
    "LMS|7.0|common|7.1.000|*\n"
    "1000=2000|STANDARD|MSG_X|Started %s\n"
    "1001|TRACE|MSG_Y|Value %d|AUDIT\n";

// Starts at offset 9, past the eight hex digits and the line end of the CRC line. Resuming after
// the inserted text keeps the change from LF to CR LF from matching its own new LF forever.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from, 9); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class LmsCrc : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new LmsFixtureDir;
    ASSERT_TRUE(dir_->Write({{"a.lms", kBody, false}, {"lower.lms", kBody, true}, {"empty.lms", "", false}}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static LmsFixtureDir* dir_;
};

LmsFixtureDir* LmsCrc::dir_ = nullptr;

// Edits after the CRC line keep or break the check; the line itself stays as made.
TEST_F(LmsCrc, LineEndsDoNotCountOtherBytesDo) {
  const LmsFixtureDir& dir = *dir_;
  const std::string made = LmsFixtureDir::Read(dir.Path("a.lms"));
  ASSERT_EQ(made.size(), 9 + sizeof kBody - 1);
  // In the edits below, offset 40 lies inside the second body line, so line ends are ignored even
  // in mid-line; offset 20 turns an m of "common" into M.
  struct Case {
    const char* what;
    std::function<std::string(std::string)> edit;
    int check;
  } cases[] = {
      {"as made", [](std::string s) { return s; }, 1},
      {"LF to CR LF", [](std::string s) { return Replace(s, "\n", "\r\n"); }, 1},
      {"LF to CR", [](std::string s) { return Replace(s, "\n", "\r"); }, 1},
      {"line ends removed", [](std::string s) { return Replace(s, "\n", ""); }, 1},
      {"blank lines added", [](std::string s) { return s.insert(40, "\n\r\n\r") + "\n\n"; }, 1},
      {"one byte changed", [](std::string s) { s[20] ^= 0x20; return s; }, 0},
      {"one byte added", [](std::string s) { return s + " "; }, 0},
      {"CRC line changed", [](std::string s) { s[0] = s[0] == '0' ? '1' : '0'; return s; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path() + "/edited.lms";
    ASSERT_TRUE(LmsFixtureDir::Raw(path, c.edit(made)));
    EXPECT_EQ(lms_check_crc(path.c_str()), c.check);
  }
  // The result is 64 bits wide, so the failure value -1 cannot be mistaken for a CRC.
  const int64_t crc = lms_file_crc32((dir.path() + "/a.lms").c_str(), LMS_CRC_SKIP);
  EXPECT_EQ(crc, int64_t(strtoul(made.substr(0, 8).c_str(), nullptr, 16)));
}

TEST_F(LmsCrc, LowerCaseDigitsAndFailures) {
  const LmsFixtureDir& dir = *dir_;
  EXPECT_EQ(lms_check_crc(dir.Path("lower.lms").c_str()), 1);
  const std::string missing = dir.path() + "/missing.lms";
  EXPECT_EQ(lms_file_crc32(missing.c_str(), LMS_CRC_SKIP), -1);
  EXPECT_EQ(lms_check_crc(missing.c_str()), 0);
  // Nothing after the CRC line leaves the register untouched.
  const std::string empty = dir.Path("empty.lms");
  EXPECT_EQ(lms_file_crc32(empty.c_str(), LMS_CRC_SKIP), -1);
  // The CRC line was made for this empty body, yet the check fails because no CRC is computed.
  EXPECT_EQ(lms_check_crc(empty.c_str()), 0);
  EXPECT_EQ(lms_file_crc32(nullptr, 0), -1);
}

}  // namespace
