/*
 * Runs the private-file calls and the log-file calls against real files in the temporary folder,
 * then the injected faults. Names carry a tag and the process id, and each test unlinks its names
 * first because creation refuses an existing one.
 */
#include "platform/fs/plat_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

std::string temp_name(const char* tag) {
  return std::string(::testing::TempDir()) + "plat_file_" + tag + "_" + std::to_string(getpid());
}

TEST(PlatFile, PrivateCreateRefusesExistingFilesAndLinks) {
  const std::string path = temp_name("a");
  const std::string link = temp_name("link");
  unlink(path.c_str());
  unlink(link.c_str());
  int fd = plat::file_create_private(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, plat::file_write_all(fd, "abc", 3));
  plat::file_close(fd);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The mode passed to open is narrowed by the umask, which can take bits away but never add group
  // or other access.
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  EXPECT_EQ(-1, plat::file_create_private(path.c_str()));

  // A planted link must not redirect the file.
  ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
  EXPECT_EQ(-1, plat::file_create_private(link.c_str()));
  // Reading through the link fails because of O_NOFOLLOW, although its target exists and is
  // readable.
  EXPECT_EQ(-1, plat::file_open_read(link.c_str()));

  fd = plat::file_open_read(path.c_str());
  ASSERT_GE(fd, 0);
  char buffer[8] = {};
  // The buffer is larger than the file, so the read stops at end of file with 3; the zeroed rest
  // terminates the string for the next check.
  EXPECT_EQ(3, plat::file_read_full(fd, buffer, sizeof buffer));
  EXPECT_STREQ("abc", buffer);
  plat::file_close(fd);
  // unlink removes the link and not its target, which is why the file can still be removed
  // afterwards.
  EXPECT_EQ(0, plat::file_remove(link.c_str()));
  EXPECT_EQ(0, plat::file_remove(path.c_str()));
  EXPECT_FALSE(plat::file_exists(path.c_str()));
  EXPECT_EQ(-1, plat::file_remove(path.c_str()));
}

}  // namespace

namespace {

TEST(PlatFile, LogFilesAreNewPrivateAndNeverThroughALink) {
  const std::string path = temp_name("log");
  const std::string link = temp_name("loglink");
  unlink(path.c_str());
  unlink(link.c_str());
  const int fd = plat::file_create_log(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, plat::file_write_log(fd, "abc", 3));
  EXPECT_EQ(0, plat::file_close_log(fd));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  EXPECT_EQ(3, st.st_size);
  EXPECT_EQ(-EEXIST, plat::file_create_log(path.c_str()));
  ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
  // O_CREAT with O_EXCL reports a link as an existing name, hence EEXIST and not the link error.
  EXPECT_EQ(-EEXIST, plat::file_create_log(link.c_str()));
  EXPECT_EQ(0, plat::file_unlink(link.c_str()));
  EXPECT_EQ(0, plat::file_unlink(path.c_str()));
  EXPECT_EQ(ENOENT, plat::file_unlink(path.c_str()));
}

TEST(PlatFile, FaultSeamFailsTheNextCallsOfOneKind) {
  const std::string path = temp_name("fault");
  unlink(path.c_str());
  plat::fs_test::set_fault(plat::fs_test::kFaultOpen, ENOSPC, 1);
  EXPECT_EQ(-ENOSPC, plat::file_create_log(path.c_str()));
  // The injected failure came before open, so no file was left behind and the next create
  // succeeds.
  EXPECT_FALSE(plat::file_exists(path.c_str()));
  const int fd = plat::file_create_log(path.c_str());
  ASSERT_GE(fd, 0);
  // A count of -1 keeps failing, as the two writes show.
  plat::fs_test::set_fault(plat::fs_test::kFaultWrite, EIO, -1);
  EXPECT_EQ(EIO, plat::file_write_log(fd, "x", 1));
  EXPECT_EQ(EIO, plat::file_write_log(fd, "x", 1));
  plat::fs_test::set_fault(plat::fs_test::kFaultRemove, EBUSY, 2);
  EXPECT_EQ(EBUSY, plat::file_unlink(path.c_str()));
  // Drops both the endless write fault and the one removal failure still unused from the count of
  // 2.
  plat::fs_test::clear_faults();
  EXPECT_EQ(0, plat::file_write_log(fd, "x", 1));
  plat::file_close_log(fd);
  EXPECT_EQ(0, plat::file_unlink(path.c_str()));
}

}  // namespace
