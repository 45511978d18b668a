// The runtime folder: where it is, that it is made private, and every folder it refuses.
#include "plat_runtime_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// Gives each test a folder of its own under /tmp. The tests change the environment and the umask,
// which belong to the whole process, so both are dealt with again in TearDown.
class RuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/sp_runtime_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    base = pattern;
    old_umask = umask(0);  // the folder is private whatever the umask lets through
  }
  void TearDown() override {
    umask(old_umask);
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("TMPDIR");
    (void)!system(("rm -rf '" + base + "'").c_str());
  }
  std::string base;
  mode_t old_umask = 0;
};

TEST_F(RuntimeFolder, MadePrivateUnderTheRuntimeDirElseInTheTemporaryFolder) {
  setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
  std::string reason = "untouched";
  EXPECT_EQ(base + "/softphone", plat::runtime_folder(&reason));
  // The reason is written on failure only; a success leaves the caller's string alone.
  EXPECT_EQ("untouched", reason);
  struct stat st;
  ASSERT_EQ(0, lstat((base + "/softphone").c_str(), &st));
  // The mask removes the file type but keeps the set-id and sticky bits, so the mode must be
  // exactly 0700.
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ(base + "/softphone", plat::runtime_folder()) << "an existing good folder is taken again";
  // Unset or empty: softphone-<uid> in TMPDIR.
  for (const char* runtime : {static_cast<const char*>(nullptr), ""}) {
    // A null entry removes the variable and "" sets it empty; both must lead to TMPDIR. The second
    // round meets the folder made by the first.
    if (runtime) setenv("XDG_RUNTIME_DIR", runtime, 1);
    else unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", base.c_str(), 1);
    const std::string expected = base + "/softphone-" + std::to_string(getuid());
    EXPECT_EQ(expected, plat::runtime_folder());
    ASSERT_EQ(0, lstat(expected.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
  }
}

TEST_F(RuntimeFolder, UnsafeFoldersGiveNothingAndTheReason) {
  struct Case {
    const char* what;
    int kind;  // 0: the runtime dir a file, 1: another owner, 2: mode 0755, 3: a symlink, 4: a file
    const char* reason;
  } const cases[] = {
      {"runtime dir is a regular file", 0, "cannot make "},
      {"folder of another owner", 1, "belongs to uid 65534"},
      {"folder of mode 0755", 2, "is open to group or others"},
      {"symlink to a good folder", 3, "is not a folder"},
      {"a regular file at the name", 4, "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)!system(("rm -rf '" + base + "'/*").c_str());
    const std::string folder = base + "/softphone";
    setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    if (c.kind == 0) {
      // The temporary stream closes at the end of the statement. With a file as parent, mkdir
      // fails with ENOTDIR rather than EEXIST, so the first check gives the reason.
      std::ofstream(base + "/file") << "x";
      setenv("XDG_RUNTIME_DIR", (base + "/file").c_str(), 1);
    } else if (c.kind == 3) {
      ASSERT_EQ(0, mkdir((base + "/good").c_str(), 0700));
      // The target itself would pass; it is the link that gets refused.
      ASSERT_EQ(0, symlink((base + "/good").c_str(), folder.c_str()));
    } else if (c.kind == 4) {
      // mkdir answers EEXIST for a file as well, so this case reaches the folder check.
      std::ofstream(folder) << "x";
    } else {
      ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
      // Only root can give a folder away; otherwise the case is skipped and the next round clears
      // what it left.
      if (c.kind == 1 && (getuid() != 0 || chown(folder.c_str(), 65534, 65534) != 0)) continue;  // root only
      if (c.kind == 2) {
        // 0755 & 077 is 055, which is not zero, so the folder counts as open.
        ASSERT_EQ(0, chmod(folder.c_str(), 0755));
      }
    }
    std::string reason;
    EXPECT_EQ("", plat::runtime_folder(&reason));
    // Position 0 makes this a check of the prefix.
    EXPECT_EQ(0u, reason.find("unsafe runtime folder: ")) << reason;
    EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
    // The default reason is null, which the failure path must not write through.
    EXPECT_EQ("", plat::runtime_folder()) << "no reason asked for";
  }
}

}  // namespace
