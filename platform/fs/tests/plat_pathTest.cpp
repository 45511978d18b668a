/*
 * Checks the lexical folding against a table of paths, then the remote classification by type
 * number and through real paths. The real-path checks expect the temporary folder and the root to
 * be on local file systems.
 */
#include "platform/fs/plat_path.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

namespace {

TEST(PlatPath, AbsolutePathsAreFoldedLexically) {
  char cwd[PATH_MAX];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  const std::string here = cwd;
  struct Case {
    const char* what;
    const char* path;
    std::string expected;
  };
  // Expected values for relative paths are built from the current folder, with special handling
  // where it is "/" or directly below it, since plain joining would give "//logs/a" or an empty
  // parent.
  const Case cases[] = {
      {"absolute kept", "/var/log/x", "/var/log/x"},
      {"dots and doubled slashes folded", "/var//./log/../tmp/", "/var/tmp"},
      {"above the root stays at the root", "/../..", "/"},
      {"relative against the current folder", "logs/a", here == "/" ? "/logs/a" : here + "/logs/a"},
      {"parent of the current folder", "..", here.substr(0, here.rfind('/')).empty() ? "/" : here.substr(0, here.rfind('/'))},
  };
  for (const Case& c : cases) {
    char out[PATH_MAX];
    ASSERT_TRUE(plat::path_absolute(c.path, out, sizeof out)) << c.what;
    EXPECT_EQ(c.expected, out) << c.what;
  }
  // "/var/log" needs 9 bytes with its NUL, so 4 are too few and the call fails instead of cutting
  // the path.
  char small[4];
  EXPECT_FALSE(plat::path_absolute("/var/log", small, sizeof small));
  EXPECT_FALSE(plat::path_absolute(nullptr, small, sizeof small));
}

TEST(PlatPath, NetworkFileSystemsAreRemoteFuseIsLocal) {
  struct Case {
    long type;
    bool remote;
  };
  // The last three types are absent from the table of remote types and so count as local.
  const Case cases[] = {{0x6969, true},           {0x517B, true},       {long(0xFF534D42), true},
                        {long(0xFE534D42), true}, {0x73757245, true},   {0x5346414F, true},
                        {0x01021997, true},       {0x00C36400, true},   {0x65735546, false},
                        {0xEF53, false},          {0x01021994, false}};
  for (const Case& c : cases) EXPECT_EQ(c.remote, plat::fs_type_is_remote(c.type)) << std::hex << c.type;
  // A file that does not exist yet is judged by its folder.
  const std::string missing = std::string(::testing::TempDir()) + "no/such/folder/file";
  // None of the folders under the temporary one need exist; the check climbs until statfs answers.
  EXPECT_FALSE(plat::path_is_remote(missing.c_str()));
  EXPECT_FALSE(plat::path_is_remote("/"));
}

}  // namespace
