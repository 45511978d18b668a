/*
 * Starts a log server with file outputs in a scratch folder, writes numbered lines and inspects
 * the files left behind. The usual path is Start, Lines, Stop and then Files with read_all,
 * because closing the server brings the remaining text to disk and removes the snapshot. A fake
 * clock decides file stamps and timeouts, injected faults make opens and writes fail, and the
 * "cap-a" output collects the server's reports about them. Tests that must kill a process or
 * exhaust its descriptors do so in a forked child.
 */
#include "TLogFileOutput.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TLogFormatOutput.h"
#include "TLogServer.h"
#include "log_capture.h"
#include "log_api.h"
#include "log_file_names.h"
#include "log_handle_table.h"
#include "platform/fs/plat_file.h"
#include "platform/mapped_file/plat_mapped_file.h"
#include "platform/os/plat_clock.h"

namespace {

namespace fs = std::filesystem;
using log_capture::journal;
using Options = std::vector<std::pair<std::string, std::string>>;

// A file that cannot be opened gives an empty string, so the caller's text checks fail instead of
// this function.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A started server whose options name file outputs in a scratch folder; "cap-a"
// receives what the server reports about them.
class FileOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture::register_factories();
    journal().clear();
    // Process id and test name keep parallel runs and neighbouring tests out of each other's
    // files.
    m_folder = std::string(::testing::TempDir()) + "fileout_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
    m_base = m_folder + "/ep";
    plat::fake_clock_set(1700000000000LL, 1000000);
    // Names of the fake clock's time, whatever time the tests before used.
    log_test::forget_file_stamps();
  }
  void TearDown() override {
    // The server is closed first, while its folder and the fake clock are still in place. A test
    // that has already called Stop loses nothing by this.
    Stop();
    plat::fs_test::clear_faults();
    plat::fake_clock_clear();
    fs::remove_all(m_folder);
  }
  TLogServer* Start(const Options& log) {
    TKVList* options = kvlist_new();
    TKVList* section = kvlist_new();
    for (const auto& o : log) kvlist_add_string(section, o.first.c_str(), o.second.c_str());
    // The server's settings sit one level down, in a list named "log" inside the application's
    // options.
    kvlist_add_list(options, "log", section);
    kvlist_free(section);
    TLogApplication app{1, "phone", 0, nullptr, options, nullptr};
    m_server = new TLogServer();
    EXPECT_EQ(0, m_server->logInitServer(&app, nullptr, nullptr, nullptr, nullptr));
    kvlist_free(options);
    return m_server;
  }
  void Stop() {
    // The server is closed through its handle, not deleted here. Clearing the pointer makes a
    // second Stop do nothing.
    if (m_server) log_close_handle(m_server->m_handle);
    m_server = nullptr;
  }
  // Finds the output by its name, which is the base path from the options. Null when the server is
  // stopped or has no such output.
  TLogFileOutput* FileOutput() {
    for (TLogOutput* o = m_server ? m_server->Outputs() : nullptr; o; o = o->m_next)
      if (m_base == o->m_name) return static_cast<TLogFileOutput*>(o);
    return nullptr;
  }
  // Files of the folder with that ending, oldest first (the stamps sort by time).
  std::vector<std::string> Files(const char* ending = ".log") {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(m_folder)) {
      const std::string p = e.path().string();
      const std::string tail = ending;
      // A snapshot's name also ends in ".log", so the plain ending has to leave those files out.
      // The length test comes first because the subtraction would wrap for a shorter path.
      if (p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0 &&
          (tail != ".log" || p.find(".snapshot.log") == std::string::npos))
        out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Reports(int id) {
    std::vector<std::string> out;
    for (const auto& e : log_capture::with_id(id))
      if (e.output == "cap-a") out.push_back(e.text);
    return out;
  }
  void Lines(int from, int count) {
    char text[128];
    // Each text is 60 characters long for numbers of up to six digits, which lets the tests
    // estimate how many segments a run fills.
    for (int i = from; i < from + count; ++i) {
      snprintf(text, sizeof text, "line %06d of an endpoint log with some typical length ....", i);
      m_server->WriteMessage(9900, text);
    }
  }
  // Line numbers in file order.
  static std::vector<int> Numbers(const std::string& text) {
    std::vector<int> out;
    for (size_t at = text.find("line "); at != std::string::npos; at = text.find("line ", at + 1))
      out.push_back(atoi(text.c_str() + at + 5));
    return out;
  }
  std::string m_folder, m_base;
  TLogServer* m_server = nullptr;
};

TEST_F(FileOutputTest, SegmentsRollOverWithBannersAndExpire) {
  Start({{"verbose", "all"}, {"all", m_base}, {"segment", "100 Kb"}, {"expire", "3"}});
  ASSERT_TRUE(FileOutput());
  // 8000 texts of 60 characters are 480000 bytes, more than four segments of 102400, so the oldest
  // files must already have expired when three are left.
  Lines(0, 8000);
  Stop();
  EXPECT_TRUE(Files(".snapshot.log").empty());
  const std::vector<std::string> files = Files();
  ASSERT_EQ(3u, files.size());
  // Where the oldest surviving file begins is not fixed, so the first number found is accepted.
  // From there on the count must run without a gap across the file borders.
  int next = -1;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& f = files[i];
    const std::string name = fs::path(f).filename().string();
    // "ep." is 3 characters, a stamp such as 20190412_093015_123 is 19 and ".log" is 4, together
    // 26.
    ASSERT_EQ(26u, name.size()) << name;
    EXPECT_EQ(0u, name.rfind("ep.", 0));
    const std::string text = read_all(f);
    EXPECT_EQ(0u, text.find("Application name: phone\n")) << name;
    EXPECT_NE(std::string::npos, text.find(") " + f + "\n")) << name;
    EXPECT_NE(std::string::npos, text.find("File:             (")) << name;
    // A segment ends once a record has brought it to the limit, so it exceeds 102400 bytes by less
    // than one record. The last file was ended by Stop and may be shorter.
    if (i + 1 < files.size()) {
      EXPECT_GE(text.size(), 102400u);
      EXPECT_LT(text.size(), 102400u + 200u);
    }
    for (int n : Numbers(text)) {
      if (next >= 0) {
        EXPECT_EQ(next, n);
      }
      next = n + 1;
    }
  }
  EXPECT_EQ(8000, next);
}

TEST_F(FileOutputTest, ExpiryOfEarlierRunsAtTheFirstFile) {
  for (const char* stamp : {"20190412_093015_123", "20190413_093015_123", "20190414_093015_123",
                            "20190415_093015_123"})
    std::ofstream(m_base + "." + stamp + ".log") << "old";
  Start({{"verbose", "all"}, {"all", m_base}, {"expire", "3"}});
  const std::vector<std::string> files = Files();
  // Four old files and the new one make five. The new one counts towards the three that are kept,
  // so the files of 12 and 13 April go.
  ASSERT_EQ(3u, files.size());
  EXPECT_EQ(m_base + ".20190414_093015_123.log", files[0]);
  EXPECT_EQ(m_base + ".20190415_093015_123.log", files[1]);
  EXPECT_EQ(FileOutput()->FileName(), files[2]);
}

TEST_F(FileOutputTest, DiskFullAtOpenWaitsForTheRecoveryTimeout) {
  plat::fs_test::set_fault(plat::fs_test::kFaultOpen, ENOSPC, 1);
  Start({{"verbose", "all"}, {"debug", "cap-a," + m_base}, {"recovery-timeout", "5"}});
  TLogFileOutput* o = FileOutput();
  ASSERT_TRUE(o);
  // A full disk does not make the output fail: it stays in the server's list without a descriptor
  // and tries again later.
  EXPECT_EQ(-1, o->m_fd);
  const std::vector<std::string> reports = Reports(2016);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(0u, reports[0].find("Unable to open log file '" + m_base + "."));
  EXPECT_NE(std::string::npos, reports[0].find(".log', error code 28 "));
  Lines(0, 10);
  EXPECT_TRUE(Files().empty());
  // 6000 ms is past the recovery timeout of 5 seconds and the fault covered one open, so this
  // Flush gets a file.
  plat::fake_clock_advance(6000);
  o->Flush();
  ASSERT_EQ(1u, Files().size());
  Lines(10, 5);
  Stop();
  const std::string text = read_all(Files()[0]);
  EXPECT_EQ(0u, text.find("Application name: phone\n"));
  const std::vector<int> numbers = Numbers(text);
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(14, numbers.back());
}

TEST_F(FileOutputTest, TooManyOpenFilesFailsTheFirstOpen) {
  Start({{"verbose", "all"}, {"debug", "cap-a"}});
  plat::fs_test::set_fault(plat::fs_test::kFaultOpen, EMFILE, 1);
  TLogOutputEntry entry{};
  snprintf(entry.name, sizeof entry.name, "%s", m_base.c_str());
  entry.mask = 31;
  TLogFileOutputFactory factory;
  // Starts as a non-null value so that the check below proves that a failed create sets it to
  // null.
  TLogOutput* out = reinterpret_cast<TLogOutput*>(1);
  EXPECT_EQ(16, factory.create(m_server, &entry, &out));
  EXPECT_EQ(nullptr, out);
  const std::vector<std::string> reports = Reports(2016);
  ASSERT_EQ(1u, reports.size());
  EXPECT_NE(std::string::npos, reports[0].find("error code 24 "));
  EXPECT_TRUE(Files().empty());
  // A failed create must not leave its snapshot behind either.
  EXPECT_TRUE(Files(".snapshot.log").empty());
}

TEST_F(FileOutputTest, RealDescriptorLimitInAChild) {
  Start({{"verbose", "all"}, {"debug", "cap-a"}});
  TLogOutputEntry entry{};
  snprintf(entry.name, sizeof entry.name, "%s", m_base.c_str());
  entry.mask = 31;
  // The lowered descriptor limit would hamper the tests that follow, so it is applied in a child.
  // The child leaves through _exit, which skips the fixture's TearDown and the test program's own
  // exit work.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The sanitizer's type checks need a pipe the first time they meet a type; the
    // same failure injected once beforehand lets them meet every type while they can.
    plat::fs_test::set_fault(plat::fs_test::kFaultOpen, EMFILE, 1);
    plat::mapped_file_test::fail_next(EMFILE, 1);
    TLogFileOutputFactory warm;
    TLogOutput* unused = nullptr;
    if (warm.create(m_server, &entry, &unused) != 16) _exit(5);
    // Drops the report of the warm-up failure, which would otherwise satisfy the check for error
    // code 24 below.
    journal().clear();
    // No descriptor above the lowest free one: every open answers EMFILE.
    const int lowest = dup(0);
    if (lowest < 0) _exit(3);
    close(lowest);
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // The limit is one above the highest number allowed. If 0 to 6 are in use, dup gave 7, and a
    // limit of 7 leaves no number for a new descriptor.
    limit.rlim_cur = rlim_t(lowest);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(4);
    TLogFileOutputFactory factory;
    TLogOutput* out = nullptr;
    const int r = factory.create(m_server, &entry, &out);
    bool reported = false;
    for (const auto& e : log_capture::with_id(2016)) reported |= e.text.find("error code 24 ") != std::string::npos;
    // 0 stands for the expected outcome; 1, 3, 4 and 5 tell the parent which step went wrong.
    _exit(r == 16 && !out && reported ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(Files().empty());
}

TEST_F(FileOutputTest, AFailedWriteRollsOverAndWritesTheWindowIntoTheNewFile) {
  Start({{"verbose", "all"}, {"debug", "cap-a," + m_base}});
  TLogFileOutput* o = FileOutput();
  ASSERT_TRUE(o);
  const std::string first = o->FileName();
  Lines(0, 20);
  // Armed after the 20 lines, which are still waiting in the window, so the Flush after the clock
  // step is the write that fails.
  plat::fs_test::set_fault(plat::fs_test::kFaultWrite, EIO, 1);
  plat::fake_clock_advance(3000);
  o->Flush();
  const std::vector<std::string> reports = Reports(2019);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ("Unable to write log file '" + first + "', error code 5 ", reports[0]);
  const std::vector<std::string> files = Files();
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(first, files[0]);
  // Not even the banner reached the first file. The second one starts with its own banner,
  // numbered (2), and holds the 20 lines.
  EXPECT_EQ(0u, fs::file_size(files[0]));
  const std::string text = read_all(files[1]);
  EXPECT_EQ(0u, text.find("Application name: phone\n"));
  EXPECT_NE(std::string::npos, text.find("File:             (2) " + files[1] + "\n"));
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(expected, Numbers(text));
}

TEST_F(FileOutputTest, CloseWithoutAFileAnswers18) {
  Start({{"verbose", "all"}, {"debug", "cap-a"}});
  TLogOutputEntry entry{};
  snprintf(entry.name, sizeof entry.name, "%s", m_base.c_str());
  TLogFileOutput o(m_server, &entry);
  // Constructing the output opens no file, so there is nothing to close until OpenNewFile; after
  // one successful Close the answer is 18 again.
  EXPECT_EQ(18, o.Close());
  EXPECT_EQ(-1, o.HoursOpen());
  EXPECT_EQ(0, o.OpenNewFile());
  EXPECT_EQ(0, o.Close());
  EXPECT_EQ(18, o.Close());
}

TEST_F(FileOutputTest, HourSegmentsCloseAtTheFirstRecordAfterTheHour) {
  Start({{"verbose", "all"}, {"all", m_base}, {"segment", "1 Hr"}});
  Lines(0, 3);
  plat::fake_clock_advance(3600 * 1000 + 1000);
  // The hour is over by one second, but a flush alone does not change files; that takes a record.
  m_server->FlushAll();
  EXPECT_EQ(1u, Files().size());
  Lines(3, 1);
  EXPECT_EQ(2u, Files().size());
  Stop();
  // The record that finds the hour over still goes into the old file, and the new file is opened
  // after it.
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), Numbers(read_all(Files()[0])));
}

TEST_F(FileOutputTest, KeptStartupFileStaysOutOfExpiry) {
  Start({{"verbose", "all"}, {"all", m_base}, {"segment", "100 Kb"}, {"expire", "1"},
         {"keep-startup-file", "yes"}});
  const std::string startup = FileOutput()->FileName();
  // 6000 lines fill more than three segments. With an expiry of 1, the newest file remains and the
  // startup file is kept in addition to it.
  Lines(0, 6000);
  Stop();
  const std::vector<std::string> files = Files();
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(startup, files[0]);
}

TEST_F(FileOutputTest, FormatOutputCountsRecordsAndWritesFields) {
  Start({{"verbose", "all"}, {"debug", "cap-a"}});
  TLogOutputEntry entry{};
  snprintf(entry.name, sizeof entry.name, "%s", m_base.c_str());
  entry.mask = 31;
  TLogFormatOutputFactory factory;
  TLogOutput* out = nullptr;
  ASSERT_EQ(0, factory.create(m_server, &entry, &out));
  TLogFormatOutput* f = static_cast<TLogFormatOutput*>(out);
  TLogRecord r;
  // The zeroed record has an empty header, so in the file its text starts right after the banner's
  // blank line.
  memset(&r, 0, sizeof r);
  strcpy(r.text, "rec");
  f->WriteRecord(r);
  f->WriteField("a");
  f->WriteField("b");
  EXPECT_EQ(1, f->m_record_count);
  EXPECT_EQ(2, f->m_field_count);
  const std::string name = f->FileName();
  EXPECT_EQ(0, f->Close());
  // Close starts the field count afresh.
  EXPECT_EQ(0, f->m_field_count);
  f->Dispose(1);
  const std::string text = read_all(name);
  EXPECT_NE(std::string::npos, text.find("\n\nrec\n|a|b"));
}

TEST_F(FileOutputTest, AKilledProcessLeavesItsLastLinesInTheSnapshot) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Start({{"verbose", "all"}, {"all", m_base}});
    Lines(0, 500);
    // SIGKILL cannot be caught, so neither Stop nor a flush runs in the child. Its last lines
    // survive only if they are already in the snapshot file.
    kill(getpid(), SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGKILL, WTERMSIG(status));
  const std::vector<std::string> snapshots = Files(".snapshot.log");
  ASSERT_EQ(1u, snapshots.size());
  EXPECT_EQ(0u, snapshots[0].rfind(m_base + ".", 0));
  const std::string text = read_all(snapshots[0]);
  // The snapshot has its full size of 128 * 1024 bytes.
  EXPECT_EQ(131072u, text.size());
  EXPECT_NE(std::string::npos, text.find("line 000499 of an endpoint log"));
}

}  // namespace

namespace {

TEST_F(FileOutputTest, StampsBannerAndHeadersFollowTheClockPast2038) {
  // With the zone set to UTC, local and UTC times agree and the expected stamps hold on any
  // machine.
  setenv("TZ", "UTC", 1);
  tzset();
  // Signed 32-bit seconds end at 2147483647, on 19 January 2038; 2147601600 lies more than a day
  // beyond that.
  plat::fake_clock_set(2147601600000LL, 1000000);  // 2038-01-20 12:00:00 UTC
  Start({{"verbose", "all"}, {"all", m_base}, {"time-format", "iso8601"}});
  Lines(0, 1);
  Stop();
  const std::vector<std::string> files = Files();
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(0u, files[0].rfind(m_base + ".20380120_1200", 0)) << files[0];
  const std::string text = read_all(files[0]);
  EXPECT_NE(std::string::npos, text.find("UTC time:         2038-01-20T12:00:00"));
  EXPECT_NE(std::string::npos, text.find("2038-01-20T12:00:00.000 "));
}

TEST_F(FileOutputTest, SnapshotFolderSettingPlacesAndMovesTheSnapshot) {
  const std::string snap = m_folder + "/snap";
  fs::create_directories(snap);
  Start({{"verbose", "all"}, {"debug", "cap-a"}});
  snprintf(m_server->m_snapshot, sizeof m_server->m_snapshot, "%s", snap.c_str());
  TLogOutputEntry entry{};
  snprintf(entry.name, sizeof entry.name, "%s", m_base.c_str());
  entry.mask = 31;
  TLogFileOutput* o = new TLogFileOutput(m_server, &entry);
  // Copied into a string, because ApplyEntry below changes the name in the storage.
  const std::string first = o->m_storage.file_name;
  EXPECT_EQ(0u, first.rfind(snap + "/ep.", 0)) << first;
  EXPECT_TRUE(fs::exists(first));
  // An empty folder setting puts the snapshot beside the log file. Applying the entry again must
  // create it there and remove the old one.
  m_server->m_snapshot[0] = 0;
  o->ApplyEntry(&entry);
  const std::string second = o->m_storage.file_name;
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(0u, second.rfind(m_base + ".", 0)) << second;
  EXPECT_TRUE(fs::exists(second));
  o->Dispose(1);
  EXPECT_FALSE(fs::exists(second));
}

}  // namespace

namespace {

TEST_F(FileOutputTest, UnderFaketimeTheFilesShow2038) {
  // The shell answers non-zero when it finds no such command, and the test is then skipped, not
  // failed.
  if (system("command -v faketime >/dev/null 2>&1") != 0) GTEST_SKIP() << "faketime is not installed";
  // libfaketime is preloaded ahead of the sanitizer runtime, which must not object.
  const std::string command = "TZ=UTC ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 timeout 60 faketime "
                              "'2038-01-20 12:00:00' '" LOG_FILES_HELPER "' '" + m_base + "'";
  // The helper is a separate process, so the fixture's fake clock does not reach it. Its clock
  // starts at the given time and runs on, which is why the checks below stop at the minute.
  ASSERT_EQ(0, system(command.c_str()));
  const std::vector<std::string> files = Files();
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(0u, files[0].rfind(m_base + ".20380120_1200", 0)) << files[0];
  const std::string text = read_all(files[0]);
  EXPECT_NE(std::string::npos, text.find("UTC time:         2038-01-20T12:00"));
  EXPECT_NE(std::string::npos, text.find("2038-01-20T12:00:"));
  EXPECT_NE(std::string::npos, text.find("a line under another clock\n"));
}

}  // namespace

namespace {

// The endpoint's own sequence through the C interface.
TEST_F(FileOutputTest, EndpointSequenceWritesSegmentedFiles) {
  TKVList* options = kvlist_new();
  TKVList* section = kvlist_new();
  kvlist_add_string(section, "all", m_base.c_str());
  kvlist_add_string(section, "segment", "100 Kb");
  kvlist_add_string(section, "expire", "3");
  kvlist_add_string(section, "verbose", "all");
  kvlist_add_list(options, "log", section);
  kvlist_free(section);
  // No TLogServer is kept in the fixture here, so TearDown's Stop has nothing to close and
  // log_close has to do it.
  TLogApplication app{1, "endpoint", 0, nullptr, options, nullptr};
  int handle = 0;
  ASSERT_EQ(0, log_create(&handle, &app, nullptr));
  kvlist_free(options);
  // A line is 63 bytes with its line end, so 3500 make 220500: two segments of 102400 and part of
  // a third. An expiry of 3 keeps them all, and each number must be found.
  const int lines = 3500;
  for (int i = 0; i < lines; ++i)
    log_printf(handle, "line %06d: SIP/2.0 200 OK to sip:5001@10.0.0.1;transport=tcp\n", i);
  char stamp[64];
  EXPECT_GT(log_format_stamp(handle, 1700000000, stamp, sizeof stamp), 0);
  EXPECT_EQ(0, log_close(handle));

  EXPECT_TRUE(Files(".snapshot.log").empty());
  const std::vector<std::string> files = Files();
  ASSERT_EQ(3u, files.size());
  std::vector<int> numbers;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = fs::path(files[i]).filename().string();
    EXPECT_EQ(26u, name.size()) << name;
    const std::string text = read_all(files[i]);
    EXPECT_EQ(0u, text.find("Application name: endpoint\n")) << name;
    EXPECT_NE(std::string::npos, text.find("File:             (" + std::to_string(i + 1) + ") " + files[i] + "\n"));
    if (i + 1 < files.size()) {
      EXPECT_GE(text.size(), 102400u);
      EXPECT_LT(text.size(), 102400u + 100u);
    }
    for (int n : Numbers(text)) numbers.push_back(n);
  }
  ASSERT_EQ(size_t(lines), numbers.size());
  for (int i = 0; i < lines; ++i) ASSERT_EQ(i, numbers[size_t(i)]);
}

}  // namespace

namespace {

TEST_F(FileOutputTest, ALowerExpireSettingPrunesAtOnce) {
  for (const char* stamp : {"20190412_093015_123", "20190413_093015_123", "20190414_093015_123"})
    std::ofstream(m_base + "." + stamp + ".log") << "old";
  Start({{"verbose", "all"}, {"all", m_base}, {"expire", "5"}});
  // Three old files and the new one stay below the limit of 5, so nothing has been removed yet.
  EXPECT_EQ(4u, Files().size());
  TKVList* section = kvlist_new();
  kvlist_add_string(section, "verbose", "all");
  kvlist_add_string(section, "all", m_base.c_str());
  kvlist_add_string(section, "expire", "2");
  // ApplyOptions gets the contents of the "log" section directly, under the server's lock. The
  // output is named again with the same base, so the expiry is the setting that changes.
  m_server->Lock();
  m_server->ApplyOptions(section);
  m_server->Unlock();
  kvlist_free(section);
  const std::vector<std::string> files = Files();
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(m_base + ".20190414_093015_123.log", files[0]);
  // The current file is still the newest one: the lower limit took effect without a change of
  // files.
  EXPECT_EQ(FileOutput()->FileName(), files[1]);
}

}  // namespace

namespace {

TEST_F(FileOutputTest, WriterThreadKeepsLinesInOrderAcrossSegments) {
  // This test runs on the real clock, not the fixture's fixed time.
  plat::fake_clock_clear();
  Start({{"verbose", "all"}, {"all", m_base}, {"segment", "100 Kb"}, {"enable-thread", "yes"}});
  Lines(0, 3000);
  // The files are complete only after Stop, which has to let the writer thread finish its queued
  // lines.
  Stop();
  std::vector<int> numbers;
  for (const std::string& f : Files())
    for (int n : Numbers(read_all(f))) numbers.push_back(n);
  // No expiry is set, so the files together must hold the 3000 lines. Their 180000 bytes of text
  // exceed one segment, hence at least two files.
  ASSERT_EQ(3000u, numbers.size());
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(i, numbers[size_t(i)]);
  EXPECT_GE(Files().size(), 2u);
  EXPECT_TRUE(Files(".snapshot.log").empty());
}

}  // namespace
