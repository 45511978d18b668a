#include "platform/fs/plat_file.h"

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
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  EXPECT_EQ(-1, plat::file_create_private(path.c_str()));

  // A planted link must not redirect the file.
  ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
  EXPECT_EQ(-1, plat::file_create_private(link.c_str()));
  EXPECT_EQ(-1, plat::file_open_read(link.c_str()));

  fd = plat::file_open_read(path.c_str());
  ASSERT_GE(fd, 0);
  char buffer[8] = {};
  EXPECT_EQ(3, plat::file_read_full(fd, buffer, sizeof buffer));
  EXPECT_STREQ("abc", buffer);
  plat::file_close(fd);
  EXPECT_EQ(0, plat::file_remove(link.c_str()));
  EXPECT_EQ(0, plat::file_remove(path.c_str()));
  EXPECT_FALSE(plat::file_exists(path.c_str()));
  EXPECT_EQ(-1, plat::file_remove(path.c_str()));
}

}  // namespace
