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
  const std::string path = std::string(::testing::TempDir()) + "os-release-" + std::to_string(getpid());
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  fputs("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", f);
  fclose(f);
  char text[512];
  ASSERT_TRUE(plat::host_os_release_text(text, sizeof text, path.c_str()));
  EXPECT_EQ(std::string("Debian GNU/Linux 12 (bookworm) (") + u.release + " " + u.machine + ")", text);
  unlink(path.c_str());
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
      EXPECT_EQ(std::string(text).substr(0, 5), small);
    }
  }
  unlink(path.c_str());
}

}  // namespace
