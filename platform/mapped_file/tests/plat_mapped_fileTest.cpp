/*
 * Runs creation and closing against real files in the test directory, checking content, mode,
 * size, lock, refusal of taken names and removal. The tests unlink their names first, because a
 * file left by an earlier run would turn the expected result into EEXIST.
 */
#include "platform/mapped_file/plat_mapped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// The process id keeps test runs that overlap from using each other's files.
std::string temp_name(const char* tag) {
  return std::string(::testing::TempDir()) + "plat_mapped_" + tag + "_" + std::to_string(getpid());
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PlatMappedFile, WritesReachTheFileWhichIsPrivateAndLocked) {
  const std::string path = temp_name("a");
  unlink(path.c_str());
  plat::MappedFile m;
  ASSERT_EQ(0, plat::mapped_file_create(path.c_str(), 8192, &m));
  memcpy(m.base, "hello", 5);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  EXPECT_EQ(8192, st.st_size);
  // Read while still mapped: a MAP_SHARED write is visible to ordinary reads without msync.
  EXPECT_EQ(0, read_all(path).compare(0, 5, "hello"));
  // Another open description cannot take the lock: the file is not shared.
  const int other = open(path.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  EXPECT_NE(0, flock(other, LOCK_EX | LOCK_NB));
  close(other);
  plat::mapped_file_close(&m, nullptr);
  EXPECT_EQ(nullptr, m.base);
  EXPECT_EQ(0, access(path.c_str(), F_OK));
  plat::MappedFile again;
  EXPECT_EQ(EEXIST, plat::mapped_file_create(path.c_str(), 8192, &again));
  ASSERT_EQ(0, unlink(path.c_str()));
}

TEST(PlatMappedFile, RefusesLinksAndRemovesOnRequestOrFailure) {
  const std::string path = temp_name("b");
  const std::string target = temp_name("target");
  unlink(path.c_str());
  unlink(target.c_str());
  ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
  plat::MappedFile m;
  EXPECT_EQ(EEXIST, plat::mapped_file_create(path.c_str(), 4096, &m));
  // The link dangles, so a create that followed it would have made the target.
  EXPECT_NE(0, access(target.c_str(), F_OK));
  unlink(path.c_str());

  ASSERT_EQ(0, plat::mapped_file_create(path.c_str(), 4096, &m));
  plat::mapped_file_close(&m, path.c_str());
  EXPECT_NE(0, access(path.c_str(), F_OK));

  // The planned failure is taken before open, so this covers the error's way out and the absence
  // of a file, not the undoing of later steps.
  plat::mapped_file_test::fail_next(ENOSPC, 1);
  EXPECT_EQ(ENOSPC, plat::mapped_file_create(path.c_str(), 4096, &m));
  EXPECT_EQ(-1, m.fd);
  EXPECT_NE(0, access(path.c_str(), F_OK));
  EXPECT_EQ(EINVAL, plat::mapped_file_create(path.c_str(), 0, &m));
}

}  // namespace
