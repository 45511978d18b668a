/*
 * Checks the time stamps used in log file names and the unique names built from them, with a fake
 * clock that stands still. Stamps depend on the last one handed out in the process, not on the
 * clock alone, so the fixture clears that memory and fixes the time zone before each test. Unique
 * names take stamp after stamp until one is free on disk.
 */
#include "log_file_names.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>
#include <string>

#include "platform/os/plat_clock.h"

namespace {

// 2038-01-20 12:00:00.100 UTC: past the 32-bit time_t limit.
const int64_t k2038 = 2147601600100LL;

class FileNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library need not notice the changed TZ before this call.
    tzset();
    // A later stamp remembered from another test would otherwise push this test's stamps past its
    // fake time.
    log_test::forget_file_stamps();
  }
  void TearDown() override { plat::fake_clock_clear(); }
};

// "YYYYMMDD_hhmmss_mmm.log".
bool stamp_shaped(const std::string& s) {
  // A 'd' stands for a digit; other characters must match themselves.
  static const char kShape[] = "dddddddd_dddddd_ddd.log";
  if (s.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (kShape[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i]) return false;
  return true;
}

std::string stamp(int64_t seconds_back = 0, const char* suffix = ".log") {
  char buffer[64];
  const int n = log_file_time_name(buffer, sizeof buffer, seconds_back, suffix);
  EXPECT_EQ(int(strlen(buffer)), n);
  return buffer;
}

TEST_F(FileNamesTest, StampsAreLocalTimeAndStrictlyIncreasing) {
  plat::fake_clock_set(k2038, 0);
  // The third stamp goes back 86400 seconds, one day, and has no suffix, which leaves the 19
  // characters of the bare stamp.
  const std::string a = stamp(), b = stamp(), c = stamp(86400, "");
  EXPECT_TRUE(stamp_shaped(a)) << a;
  EXPECT_EQ(0u, a.rfind("20380120_1200", 0)) << a;
  // Asked within one millisecond, stamps still come 1 ms apart.
  const int ma = atoi(a.substr(16, 3).c_str()), mb = atoi(b.substr(16, 3).c_str());
  EXPECT_EQ(ma + 1, mb);
  EXPECT_EQ(a.substr(0, 15), b.substr(0, 15));
  EXPECT_EQ(0u, c.rfind("20380119_1200", 0)) << c;
  EXPECT_EQ(19u, c.size());
}

TEST_F(FileNamesTest, UniqueNamesSkipExistingFilesAndCutThePath) {
  plat::fake_clock_set(k2038 + 3600000, 0);
  const std::string path = std::string(::testing::TempDir()) + "names_" + std::to_string(getpid());
  // The clock stands still: the next stamp is this one plus 1 ms, and that name is taken.
  const std::string now = stamp(0, "");
  const int ms = atoi(now.substr(16, 3).c_str());
  // Leaves room for ms + 1 and ms + 2 within the same second, so the first 16 characters can be
  // reused for the expected names.
  ASSERT_LT(ms, 990);
  char next[8];
  snprintf(next, sizeof next, "%03d", ms + 1);
  const std::string taken = path + "." + now.substr(0, 16) + next + ".log";
  std::ofstream(taken) << "x";
  char buffer[256];
  ASSERT_TRUE(log_unique_file_name(buffer, sizeof buffer, path.c_str(), ".log"));
  snprintf(next, sizeof next, "%03d", ms + 2);
  EXPECT_EQ(path + "." + now.substr(0, 16) + next + ".log", buffer);
  unlink(taken.c_str());

  // 40 bytes: the path keeps 15 characters so that ".", the stamp and ".log" fit.
  char small[40];
  ASSERT_TRUE(log_unique_file_name(small, sizeof small, "/a/very/long/folder/name/base", ".log"));
  // 15 path characters, the dot, 19 for the stamp and 4 for ".log" make 39, plus the NUL.
  EXPECT_EQ(39u, strlen(small));
  EXPECT_EQ(0, strncmp(small, "/a/very/long/fo.2038", 20)) << small;
  // Dot, stamp, ".log" and NUL already fill 25 bytes, leaving no room for any of the path.
  char tiny[25];
  EXPECT_EQ(nullptr, log_unique_file_name(tiny, sizeof tiny, "/a", ".log"));
  EXPECT_EQ(nullptr, log_unique_file_name(buffer, sizeof buffer, nullptr, ".log"));
}

TEST_F(FileNamesTest, LocalFoldersAreNotRemote) {
  EXPECT_EQ(0, log_path_is_remote(::testing::TempDir().c_str()));
  EXPECT_EQ(0, log_path_is_remote("relative/file.log"));
  EXPECT_EQ(0, log_path_is_remote(nullptr));
}

}  // namespace

namespace {

TEST_F(FileNamesTest, ThreadsNeverShareAStamp) {
  plat::fake_clock_set(k2038 + 7200000, 0);
  std::vector<std::string> a, b;
  auto take = [](std::vector<std::string>* out) {
    for (int i = 0; i < 500; ++i) out->push_back(stamp(0, ""));
  };
  std::thread ta(take, &a), tb(take, &b);
  ta.join();
  tb.join();
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // A stamp handed out twice would shrink the set below 1000. The clock stands still, so every
  // step forward comes from the shared last stamp.
  EXPECT_EQ(1000u, all.size());
}

}  // namespace
