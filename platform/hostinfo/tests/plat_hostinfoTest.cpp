/*
 * Checks the host texts and the release parser against files written on the spot and against uname
 * called by the test itself, so that the expected strings fit the machine that runs it. The
 * os-release cases write a file, pass its path and remove it afterwards; the parser cases are a
 * plain table.
 */
#include "platform/hostinfo/plat_hostinfo.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

namespace {

TEST(PlatHostInfo, OsReleaseLineAndFallbacks) {
  struct utsname u;
  ASSERT_EQ(0, uname(&u));
  // The process id keeps test runs side by side from writing the same file.
  const std::string path = std::string(::testing::TempDir()) + "os-release-" + std::to_string(getpid());
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  fputs("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", f);
  fclose(f);
  char text[512];
  ASSERT_TRUE(plat::host_os_release_text(text, sizeof text, path.c_str()));
  EXPECT_EQ(std::string("Debian GNU/Linux 12 (bookworm) (") + u.release + " " + u.machine + ")", text);
  unlink(path.c_str());
  // The file is gone now: a path that was passed in must fail and not fall back to the system's
  // file.
  EXPECT_FALSE(plat::host_os_release_text(text, sizeof text, path.c_str()));

  ASSERT_TRUE(plat::host_uname_text(text, sizeof text));
  EXPECT_EQ(std::string("Linux ") + u.release + ", " + u.version + ", " + u.machine, text);
  EXPECT_TRUE(plat::host_name(text, sizeof text));
  EXPECT_FALSE(plat::host_name(nullptr, 0));
}

TEST(PlatHostInfo, PrettyNameForms) {
  struct Case {
    const char* file;
    const char* name;  // null: no line
  };
  // Covers single quotes, no quotes before a carriage return, an empty name, an opening quote
  // without a partner, which stays in the name, and a commented line, which does not count as the
  // key.
  static const Case kCases[] = {
      {"PRETTY_NAME='Alpine Linux v3.19'\n", "Alpine Linux v3.19"},
      {"ID=x\nPRETTY_NAME=Plain\r\n", "Plain"},
      {"PRETTY_NAME=\"\"\n", ""},
      {"PRETTY_NAME=\"unbalanced\n", "\"unbalanced"},
      {"NAME=\"Debian\"\n# PRETTY_NAME=\"x\"\n", nullptr},
  };
  struct utsname u;
  ASSERT_EQ(0, uname(&u));
  const std::string path = std::string(::testing::TempDir()) + "os-forms-" + std::to_string(getpid());
  for (const Case& c : kCases) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(c.file, f);
    fclose(f);
    char text[512] = "untouched";
    const bool found = plat::host_os_release_text(text, sizeof text, path.c_str());
    EXPECT_EQ(c.name != nullptr, found) << c.file;
    if (!c.name) continue;
    EXPECT_EQ(std::string(c.name) + " (" + u.release + " " + u.machine + ")", text);
    // A short buffer is cut, never overrun.
    char small[6];
    {
      ASSERT_TRUE(plat::host_os_release_text(small, sizeof small, path.c_str()));
      // Six bytes hold five characters and the zero.
      EXPECT_EQ(std::string(text).substr(0, 5), small);
    }
  }
  unlink(path.c_str());
}

}  // namespace

namespace {

TEST(PlatHostInfo, ReleaseNumbers) {
  struct Case {
    const char* release;
    bool ok;
    int numbers[3];
  };
  static const Case kCases[] = {
      {"6.1.0-18-amd64", true, {6, 1, 0}},
      {"5.10.209", true, {5, 10, 209}},
      {"6.8-rc3", true, {6, 8, 0}},          // a missing third number is 0
      {"4", true, {4, 0, 0}},
      {"3.2.1.7", true, {3, 2, 1}},          // only the first three count
      {"6.1.", true, {6, 1, 0}},             // a trailing dot starts no number
      {"99999999999.1.2", true, {1000000, 1, 2}},  // no overflow on nonsense
      {"", false, {0, 0, 0}},
      {"Linux", false, {0, 0, 0}},
      {nullptr, false, {0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.release ? c.release : "(null)");
    // Starts at -1, so the zeros expected for missing numbers and refused texts must have been
    // written by the parser.
    int n[3] = {-1, -1, -1};
    EXPECT_EQ(c.ok, plat::parse_release_numbers(c.release, n));
    EXPECT_EQ(c.numbers[0], n[0]);
    EXPECT_EQ(c.numbers[1], n[1]);
    EXPECT_EQ(c.numbers[2], n[2]);
  }

  // The running kernel's release goes through both functions, which have to agree on it.
  struct utsname u;
  ASSERT_EQ(0, uname(&u));
  int expected[3];
  plat::parse_release_numbers(u.release, expected);
  int n[3];
  ASSERT_TRUE(plat::host_release_numbers(n));
  EXPECT_EQ(expected[0], n[0]);
  EXPECT_EQ(expected[1], n[1]);
  EXPECT_EQ(expected[2], n[2]);
  EXPECT_GT(n[0], 0) << u.release;
}

}  // namespace
