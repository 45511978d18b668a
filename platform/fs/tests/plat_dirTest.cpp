/*
 * Lists a folder made for the test twice through one listing, with a rewind between, and checks
 * the refusals for a missing folder and a null listing.
 */
#include "platform/fs/plat_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

TEST(PlatDir, ListsEntriesWithoutDotsAndStartsOver) {
  const std::string folder = std::string(::testing::TempDir()) + "plat_dir_" + std::to_string(getpid());
  // The process id keeps parallel runs apart, but ids recur, and a leftover folder would make
  // mkdir fail.
  std::filesystem::remove_all(folder);
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  for (const char* name : {"a.log", "b", ".hidden"}) std::ofstream(folder + "/" + name) << "x";
  ASSERT_EQ(0, mkdir((folder + "/sub").c_str(), 0700));

  plat::DirListing* l = plat::dir_open(folder.c_str());
  ASSERT_TRUE(l);
  // Sets, because readdir promises no order.
  std::set<std::string> first, second;
  while (const char* n = plat::dir_next(l)) first.insert(n);
  plat::dir_rewind(l);
  while (const char* n = plat::dir_next(l)) second.insert(n);
  plat::dir_close(l);
  // Hidden names and subfolders count as entries; only "." and ".." are dropped.
  const std::set<std::string> expected = {"a.log", "b", ".hidden", "sub"};
  EXPECT_EQ(expected, first);
  EXPECT_EQ(expected, second);

  EXPECT_EQ(nullptr, plat::dir_open((folder + "/missing").c_str()));
  EXPECT_EQ(nullptr, plat::dir_next(nullptr));
  std::filesystem::remove_all(folder);
}

}  // namespace
