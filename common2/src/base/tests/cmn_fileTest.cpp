/*
 * Runs the file helpers on real files in a temporary folder: exists, unlink, rename, copy and
 * append. Success is 0, and the negative codes of copy and append tell which stage failed, so
 * callers can depend on them. Contents are read back after the calls to show what was replaced,
 * extended or left alone. The cases rely on Linux features such as /dev/full and /proc/self/fd.
 */
#include "cmn_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Gives every test its own new folder, so fixed names such as "a" and "dst" cannot collide between
// tests or runs.
class CmnFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the chosen name into it.
    char tmpl[] = "/tmp/cmn_file_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath(tmpl, real), nullptr);  // as /proc/self/fd shows it
    dir_ = real;
  }
  void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const char* name) const { return dir_ + "/" + name; }
  static void write(const std::string& p, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the helper under test runs.
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

// Null and empty names are refused in either position, and the file named by the other argument
// keeps its content.
TEST_F(CmnFile, RefusedNames) {
  std::string a = path("a");
  write(a, "x");
  EXPECT_EQ(cmn_file_exists(nullptr), -1);
  EXPECT_EQ(cmn_file_exists(""), -1);
  EXPECT_EQ(cmn_file_copy(nullptr, a.c_str()), -1);
  EXPECT_EQ(cmn_file_copy(a.c_str(), ""), -1);
  EXPECT_EQ(cmn_file_append("", a.c_str()), -1);
  EXPECT_EQ(cmn_file_append(a.c_str(), nullptr), -1);
  EXPECT_EQ(cmn_file_unlink(""), -1);
  EXPECT_EQ(cmn_file_rename(a.c_str(), nullptr), -1);
  EXPECT_EQ(read(a), "x");
}

TEST_F(CmnFile, ExistsUnlinkRename) {
  std::string a = path("a"), b = path("b");
  EXPECT_EQ(cmn_file_exists(a.c_str()), -1);
  write(a, "1");
  EXPECT_EQ(cmn_file_exists(a.c_str()), 0);
  EXPECT_EQ(cmn_file_rename(a.c_str(), b.c_str()), 0);
  EXPECT_EQ(cmn_file_exists(a.c_str()), -1);
  EXPECT_EQ(cmn_file_unlink(b.c_str()), 0);
  EXPECT_EQ(cmn_file_unlink(b.c_str()), -1);
}

TEST_F(CmnFile, CopyReplacesAndAppendAdds) {
  std::string src = path("src"), dst = path("dst");
  std::string big(100000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values, zero included, so a copy that
  // stopped at a zero byte or altered line ends would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write(src, big);
  write(dst, std::string(200000, 'o'));  // longer: must be truncated
  EXPECT_EQ(cmn_file_copy(dst.c_str(), src.c_str()), 0);
  EXPECT_EQ(read(dst), big);
  EXPECT_EQ(cmn_file_append(dst.c_str(), src.c_str()), 0);
  EXPECT_EQ(read(dst), big + big);
  std::string fresh = path("fresh");
  EXPECT_EQ(cmn_file_append(fresh.c_str(), src.c_str()), 0);  // created when missing
  EXPECT_EQ(read(fresh), big);
}

// The codes follow the stages: -1 for opening the source, -2 for opening the destination, -3 for
// reading, -4 for writing. A folder can be opened for reading but not read, which gives -3, and
// /dev/full opens but refuses the data, which gives -4.
TEST_F(CmnFile, FailureCodes) {
  std::string src = path("src"), dst = path("dst");
  write(src, "data");
  write(dst, "old");
  struct Case {
    const char* name;
    std::string destination;
    std::string source;
    int copy;
    int append;
  };
  const Case kCases[] = {
      {"missing source", dst, path("none"), -1, -1},
      {"destination folder missing", path("no/such"), src, -2, -2},
      {"read error (a folder as source)", path("out"), dir_, -3, -3},
      {"write error", "/dev/full", src, -4, -4},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(cmn_file_copy(c.destination.c_str(), c.source.c_str()), c.copy) << c.name;
    EXPECT_EQ(cmn_file_append(c.destination.c_str(), c.source.c_str()), c.append) << c.name;
  }
  // This needs the source to be opened before the destination is truncated.
  EXPECT_EQ(read(dst), "old");  // a failed copy from a missing source keeps the destination
}

// A link as destination is refused like one that cannot be opened, so the file it points to is
// neither truncated nor extended.
TEST_F(CmnFile, SymbolicLinkDestinationRefused) {
  std::string src = path("src"), target = path("target"), link = path("link");
  write(src, "new");
  write(target, "precious");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(cmn_file_copy(link.c_str(), src.c_str()), -2);
  EXPECT_EQ(cmn_file_append(link.c_str(), src.c_str()), -2);
  EXPECT_EQ(read(target), "precious");
}

// Copying a file onto itself must not truncate it before it is read. Appending to itself must stop
// at the original end: 3 bytes become 6, where reading on to the moving end would never finish.
TEST_F(CmnFile, SameFile) {
  std::string a = path("a");
  write(a, "abc");
  EXPECT_EQ(cmn_file_copy(a.c_str(), a.c_str()), 0);
  EXPECT_EQ(read(a), "abc");
  EXPECT_EQ(cmn_file_append(a.c_str(), a.c_str()), 0);  // doubles, then stops
  EXPECT_EQ(read(a), "abcabc");
}

// While the append waits on a FIFO source, both of its descriptors are open: each must
// be close-on-exec so that a program started meanwhile does not inherit them.
TEST_F(CmnFile, DescriptorsAreCloseOnExec) {
  std::string fifo = path("fifo"), dst = path("dst");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int result = 1;
  // Runs in a thread because opening a FIFO for reading waits for a writer, and reading it then
  // waits for data.
  std::thread worker([&] { result = cmn_file_append(dst.c_str(), fifo.c_str()); });
  int wfd = open(fifo.c_str(), O_WRONLY);  // returns once the reader has opened
  ASSERT_GE(wfd, 0);
  int seen = 0;
  // The source opens first and the destination perhaps a moment later, so the check is repeated,
  // but not for ever.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen < 2 && std::chrono::steady_clock::now() < deadline) {
    // Counted afresh on each pass, so one descriptor seen twice cannot pass for two.
    seen = 0;
    for (int fd = 3; fd < 1024; ++fd) {
      char link[64], target[PATH_MAX];
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      ssize_t n = readlink(link, target, sizeof target - 1);
      // The test's own write end points to the same FIFO and was opened without close-on-exec, so
      // it has to be skipped.
      if (n <= 0 || fd == wfd) continue;
      // readlink does not terminate the text, which is why one byte of the buffer was held back.
      target[n] = '\0';
      if (dst != target && fifo != target) continue;
      int flags = fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC)) ++seen;
      else ADD_FAILURE() << "descriptor without close-on-exec: " << target;
    }
    if (seen < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(seen, 2);
  ASSERT_EQ(::write(wfd, "xy", 2), 2);
  // Closing the last write end gives the reader its end of file. Joining before that would wait
  // for ever.
  close(wfd);
  worker.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read(dst), "xy");
}

}  // namespace
