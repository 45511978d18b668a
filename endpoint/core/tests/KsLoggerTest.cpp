/*
 * Checks the logger from the settings it derives to the lines it finally writes. Most tests turn a
 * small XML configuration, or a settings record, into a KsLogger, print through one of its entry
 * points and then inspect the output in one of three places: log files in a temporary folder, a
 * line callback, or an overridden Forward for the limited channel. Where files are read back, the
 * logger is destroyed first so that they are closed and complete. Installed loggers and the fake
 * clock are shared by the whole process, so the fixture resets both after each test.
 */
#include "core/KsLogger.h"

#include <dirent.h>
#include <stdarg.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
// GCC 12 reports its own regex automaton at -O1; not our code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common2/src/base/cmn_log.h"
#include "core/KSeptTraceCallback.h"
#include "core/KsEpConfig.h"
#include "core/ks_time.h"
#include "platform/os/plat_clock.h"

namespace {

// Time with milliseconds, a padded number and one of five tags, which stand for levels 0 to 4 in
// that order. The tag is the pattern's only capture group, so a pattern that appends to this one
// starts counting its own groups at 2.
const char kLineForm[] = "^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\| *\\d+\\|(\\*\\*\\*|ERR|Wrn|-i-|dbg) ";

// A fresh folder per test, removed afterwards.
class Folder {
 public:
  Folder() {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // literal.
    char pattern[] = "/tmp/kslogger.XXXXXX";
    if (mkdtemp(pattern)) m_path = pattern;
  }
  ~Folder() {
    // The path is empty when the folder could not be made, and then nothing is removed. The
    // recursive form is needed because tests create folders inside.
    if (!m_path.empty()) system(("rm -rf '" + m_path + "'").c_str());
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// Puts the settings into the diagnostics section of the system domain. The text may also hold a
// nested section, which is how a channel of its own is described.
std::string Diagnostics(const std::string& settings) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SipEndpoint xmlns=\"") + KS_XML_NAMESPACE +
         "\">\n<Container name=\"Korvane\"><settings><domain name=\"system\"><section name=\"diagnostics\">\n" +
         settings + "</section></domain></settings></Container>\n</SipEndpoint>\n";
}

std::string Setting(const char* name, const std::string& value) {
  return std::string("<setting name=\"") + name + "\" value=\"" + value + "\"/>\n";
}

// Parses on construction and reports a failure with EXPECT, since the ASSERT macros return from
// the function and cannot be used in a constructor.
struct Config {
  explicit Config(const std::string& settings) : config(nullptr, "Phone", "1.0") {
    const std::string text = Diagnostics(settings);
    EXPECT_EQ(KS_CONFIG_OK, config.Parse(text.data(), static_cast<int>(text.size())));
  }
  KsEpConfig config;
};

// The log files under a folder (the log library names them "<name>.<stamp>.log").
std::vector<std::string> LogFiles(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = opendir(folder.c_str());
  // A folder that does not exist gives the same empty list as a folder without log files.
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Requires more than the four characters of the extension, so a file named just ".log" does
    // not count.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) out.push_back(folder + "/" + name);
  }
  closedir(d);
  return out;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The lines of the folder's log files that hold the marker.
std::vector<std::string> Marked(const std::string& folder, const std::string& marker) {
  // Within one file the lines keep their written order, but the order of files follows the
  // directory. A test that indexes the result should therefore log to a single file.
  std::vector<std::string> out;
  for (const std::string& f : LogFiles(folder))
    for (const std::string& l : Lines(f))
      if (l.find(marker) != std::string::npos) out.push_back(l);
  return out;
}

// The common library's log call without the compiler's format check, which does not
// know the "%.3T" stamp.
int CommonLog(int id, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = cmn_vlog(id, format, args);
  va_end(args);
  return r;
}

// Captures what the logger writes, through its line callback.
struct Capture {
  // Static so that it can be passed as a plain function pointer, with the Capture as its context.
  // The text is copied into a string, so it does not matter what happens to the caller's buffer
  // afterwards.
  static void Take(void* context, int level, const char* text) {
    Capture* c = static_cast<Capture*>(context);
    std::lock_guard<std::mutex> hold(c->lock);
    c->lines.push_back({level, text});
  }
  struct Line {
    int level;
    std::string text;
  };
  std::mutex lock;
  std::vector<Line> lines;
};

class KsLoggerTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the test early, so a failing test does not pass its log state
  // or its clock on to the next one.
  void TearDown() override {
    cmn_test::log_reset();
    plat::fake_clock_clear();
  }
};

TEST_F(KsLoggerTest, FileLinesCarryTimeThreadAndTag) {
  Folder folder;
  Config c(Setting("log_file", folder.path() + "/app.log") + Setting("log_level", "4"));
  // On the heap because the test needs the logger gone before the end of the function, both to
  // close the file and to see what ks_log does afterwards.
  KsLogger* logger = new KsLogger(&c.config);
  ASSERT_NE(0, logger->Handle());
  logger->Install();
  for (int level = 0; level <= 4; ++level) ks_log(level, "mark level %d\n", level);
  ks_log(5, "mark raw\n");  // above the level: not written
  ks_log_raw(2, "mark raw text   \r\n");
  logger->Print(1, "mark %s", "printed");
  delete logger;
  EXPECT_EQ(0, ks_log(3, "mark after\n")) << "nothing is installed any more";

  const std::vector<std::string> lines = Marked(folder.path(), "mark");
  // Five lines from the loop, one raw and one from Print. The level 5 line and the one after
  // deletion are not among them. The indexes below rely on this order.
  ASSERT_EQ(7u, lines.size());
  const std::regex form(kLineForm);
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_search(l, form)) << l;
  EXPECT_NE(std::string::npos, lines[0].find("|*** mark level 0"));
  EXPECT_NE(std::string::npos, lines[4].find("|dbg mark level 4"));
  EXPECT_EQ(std::string::npos, lines[5].find("raw text ")) << "trailing white space goes";
  EXPECT_NE(std::string::npos, lines[5].find("|Wrn mark raw text"));
  EXPECT_NE(std::string::npos, lines[6].find("|ERR mark printed"));
}

TEST_F(KsLoggerTest, LevelsAndSwitches) {
  struct Case {
    std::string settings;
    int highest;  // highest level written; -1 none
  };
  // Level 9 is cut to 5, while a negative or missing level gives the default of 3. Turning logging
  // off wins over the level and gives -1.
  const Case kCases[] = {
      {Setting("log_level", "9"), 5},
      {Setting("log_level", "-2"), 3},
      {Setting("log_level", "2"), 2},
      {"", 3},
      {Setting("log_level", "4") + Setting("enable_logging", "0"), -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.settings);
    Folder folder;
    Config config(Setting("log_file", folder.path() + "/f") + c.settings);
    std::unique_ptr<KsLogger> logger(new KsLogger(&config.config));
    EXPECT_EQ(c.highest, logger->Level());
    for (int level = 0; level <= 5; ++level) logger->Print(level, "mark %d", level);
    logger.reset();  // closes the files before they are read
    const std::vector<std::string> lines = Marked(folder.path(), "mark");
    // Levels start at 0, so a highest level of 2 means three lines, and -1 means none.
    EXPECT_EQ(static_cast<size_t>(c.highest + 1), lines.size());
    if (c.highest < 0) {
      EXPECT_TRUE(LogFiles(folder.path()).empty()) << "no file at all";
    }
  }
}

TEST_F(KsLoggerTest, FileListAndFolders) {
  Folder folder;
  char here[4096];
  ASSERT_TRUE(getcwd(here, sizeof here));
  // The first file name in the list is relative, so the working folder has to be the temporary one
  // while the logger opens its files.
  ASSERT_EQ(0, chdir(folder.path().c_str()));
  {
    // One setting names two files, neither of whose folders exists yet. A single Print must create
    // both and reach both.
    Config c(Setting("log_file", "logs/a.log," + folder.path() + "/x/b"));
    KsLogger logger(&c.config);
    logger.Print(3, "mark both");
  }
  // Back to the old working folder before the temporary one is removed; later tests run in the
  // same process.
  ASSERT_EQ(0, chdir(here));
  // The stamp is eight, six and three digits. A name given as "a.log" loses its extension first,
  // otherwise the file would be called "a.log.<stamp>.log" and not match.
  const std::regex stamped("/(a|b)\\.\\d{8}_\\d{6}_\\d{3}\\.log$");
  const std::vector<std::string> a = LogFiles(folder.path() + "/logs");
  const std::vector<std::string> b = LogFiles(folder.path() + "/x");
  ASSERT_EQ(1u, a.size());
  ASSERT_EQ(1u, b.size());
  EXPECT_TRUE(std::regex_search(a[0], stamped)) << a[0] << ": the library got \"logs/a\"";
  EXPECT_TRUE(std::regex_search(b[0], stamped)) << b[0];
  EXPECT_EQ(1u, Marked(folder.path() + "/logs", "mark both").size());
  EXPECT_EQ(1u, Marked(folder.path() + "/x", "mark both").size());
  struct stat st;
  ASSERT_EQ(0, stat((folder.path() + "/x").c_str(), &st));
  // The mask leaves only the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(0750u, st.st_mode & 0777u);
}

TEST_F(KsLoggerTest, SettingsFromTheConfiguration) {
  struct Case {
    std::string settings;
    const char* segment;
    const char* expire;
    const char* files;
    int enabled;
    int level;
    int limited;
    int bandwidth;
  };
  // A bare segmentation number gets " MB" added, and a value with a unit stays as it is. The name
  // log_segment wins over log_segmentation. With logger_type "net", values come from that section
  // first and then from diagnostics: expiry 3 beats 9, while the file "f" is taken from outside.
  // The file output is on only when the channel's own section names a file. A limited level of -1
  // means there is no such channel.
  const Case kCases[] = {
      {Setting("log_segmentation", "20"), "20 MB", "", "", 1, 3, -1, 56},
      {Setting("log_segmentation", "20 KB"), "20 KB", "", "", 1, 3, -1, 56},
      {Setting("log_segmentation", "3 hr"), "3 hr", "", "", 1, 3, -1, 56},
      {Setting("log_segment", "5 MB") + Setting("log_segmentation", "20"), "5 MB", "", "", 1, 3, -1, 56},
      {Setting("log_expiration", "7") + Setting("log_file", "f"), "", "7", "f", 1, 3, -1, 56},
      // A channel of its own: the diagnostics level limits the channel.
      {Setting("logger_type", "net") + Setting("log_level", "4") + Setting("log_file", "f") +
           "<section name=\"net\">" + Setting("bandwidth", "10") + Setting("log_level", "1") + "</section>",
       "", "", "f", 0, 1, 4, 10},
      {Setting("logger_type", "net") + "<section name=\"net\">" + Setting("log_file", "n.log") +
           Setting("log_expire", "3") + "</section>" + Setting("log_expire", "9"),
       "", "3", "n.log", 1, 3, 3, 56},
      {Setting("logger_type", "other") + Setting("log_file", "f"), "", "", "f", 1, 3, -1, 56},  // no such section
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.settings);
    Config config(c.settings);
    const ks_logger_settings s = KsLogger::SettingsFrom(&config.config);
    // The texts are compared while config is still alive, as the record holds plain character
    // pointers.
    EXPECT_STREQ(c.segment, s.segment);
    EXPECT_STREQ(c.expire, s.expire);
    EXPECT_STREQ(c.files, s.files);
    EXPECT_EQ(c.enabled, s.enabled);
    EXPECT_EQ(c.level, s.level);
    EXPECT_EQ(c.limited, s.limited_level);
    EXPECT_EQ(c.bandwidth, s.bandwidth);
  }
  // The segment reaches the log library as it says in its own option line.
  Folder folder;
  Config config(Setting("log_file", folder.path() + "/s") + Setting("log_segmentation", "20"));
  { KsLogger logger(&config.config); }
  // The logger above lives in its own braces, so its file is closed before it is searched.
  EXPECT_EQ(1u, Marked(folder.path(), "Option 'segment' has been set to the value '20 MB'").size());
}

TEST_F(KsLoggerTest, CommonLibrarySink) {
  Folder folder;
  Config c(Setting("log_file", folder.path() + "/sink") + Setting("x-conn-debug", "1"));
  KsLogger logger(&c.config);
  Capture capture;
  logger.SetLineCallback(&capture, Capture::Take);
  // Without Install the common library's output does not reach this logger, so this line is
  // missing from the count below.
  cmn_log(0, "dropped before install\n");
  logger.Install();
  // A stamp at the start of the format is dropped, together with the line break before it, because
  // the logger puts its own time in front. The next call has the stamp at the end, where it
  // belongs to the message and is kept.
  CommonLog(0, "\n%.3T: SIPconn[%d,%s] exception for %s:%d\n", 4, "tcp", "10.0.0.1", 5060);
  CommonLog(7, "UDP[%d] port %d closed at %.3T\n", 3, 5060);
  // Text without a line end is held back until the rest arrives, so the two calls give one line
  // with one prefix.
  cmn_log(0, "first half, ");
  cmn_log(0, "%s\n", "second half");
  for (int id : {8103, 53050, 53052, 53051, 1}) cmn_log(id, "id %d\n", id);
  // Neither this trace line nor the empty line after it is logged.
  cmn_log(0, "._connection trace\n");
  cmn_log(0, "\n");
  // Two formatted lines, one joined from halves and five from the id loop make eight.
  ASSERT_EQ(8u, capture.lines.size());
  const std::regex form(kLineForm);
  for (const auto& l : capture.lines) EXPECT_TRUE(std::regex_search(l.text, form)) << l.text;
  EXPECT_EQ(3, capture.lines[0].level);
  EXPECT_NE(std::string::npos, capture.lines[0].text.find("|-i- SIPconn[4,tcp] exception for 10.0.0.1:5060"))
      << capture.lines[0].text;
  EXPECT_EQ(1, capture.lines[1].level);
  EXPECT_TRUE(std::regex_search(capture.lines[1].text,
                                std::regex("\\|ERR UDP\\[3\\] port 5060 closed at (\\d\\d/\\d\\d/\\d\\d )?"
                                           "\\d\\d:\\d\\d:\\d\\d\\.\\d+$")))
      << capture.lines[1].text;
  EXPECT_NE(std::string::npos, capture.lines[2].text.find("|-i- first half, second half"));
  // The level follows from the id: the first three ids of the loop count as information, and 53051
  // and 1 as errors. Their lines start at index 3, behind the three checked above.
  const int levels[] = {3, 3, 3, 1, 1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(levels[i], capture.lines[3 + i].level) << capture.lines[3 + i].text;
}

// VPrint without the compiler's format check, which knows neither UTF-16 "%S" nor "I64".
void Common(KsLogger& logger, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logger.VPrint(level, format, args);
  va_end(args);
}

TEST_F(KsLoggerTest, FormatsOfTheCommonString) {
  Folder folder;
  KsLogger logger(nullptr);
  // A null configuration gives the defaults, level 3 among them, so the lines printed at level 3
  // below pass.
  ks_logger_settings s = KsLogger::SettingsFrom(nullptr);
  s.files = (folder.path() + "/formats").c_str();
  logger.Configure(s, "formats");
  Capture capture;
  logger.SetLineCallback(&capture, Capture::Take);
  // Long enough to show that a line is not cut at some fixed buffer: with the words around it the
  // body has 5009 characters.
  const std::string longer(5000, 'L');
  // The arguments are UTF-16 strings, while wchar_t has four bytes on Linux. The C library's own
  // "%ls" would read them wrongly, so the logger has to format them itself.
  Common(logger, 3, "wide %S and %ls, %C", u"text", u"more", static_cast<int>(u'x'));
  Common(logger, 3, "big %I64d", static_cast<long long>(1) << 40);
  // Width 5 pads "3.14" with one blank, which is why the expected text has two blanks after
  // "plain".
  Common(logger, 3, "plain %5.2f|%-4s|%03d|%lu|%%|%c", 3.14159, "ab", 7, 99ul, 'z');
  Common(logger, 3, "long %s end", longer.c_str());
  ASSERT_EQ(4u, capture.lines.size());
  // Cuts off time, thread and tag. It looks for the information tag, so it works only for lines
  // printed at level 3.
  auto body = [&](size_t i) { return capture.lines[i].text.substr(capture.lines[i].text.find("-i- ") + 4); };
  EXPECT_EQ("wide text and more, x", body(0));
  EXPECT_EQ("big 1099511627776", body(1));
  EXPECT_EQ("plain  3.14|ab  |007|99|%|z", body(2));
  EXPECT_EQ("long " + longer + " end", body(3));

  // A raw line: the prefix over its first characters, or in front when not shorter.
  capture.lines.clear();
  // Five prefix characters cover "12345" of the eight, leaving ">>>>>678". The three characters of
  // "abc" are too few to cover, so the prefix goes in front and nothing is lost.
  logger.WriteRaw(">>>>>", 9, "12345678", 8);
  logger.WriteRaw("<<<<<", 9, "abc", 3);
  ASSERT_EQ(2u, capture.lines.size());
  EXPECT_EQ(">>>>>678", capture.lines[0].text);
  EXPECT_EQ("<<<<<abc", capture.lines[1].text);
}

// A logger whose limited channel is recorded.
class Recorder : public KsLogger {
 public:
  // The settings are applied in the constructor body, after the base has been built without a
  // configuration.
  explicit Recorder(int limited_level) : KsLogger(nullptr) {
    ks_logger_settings s = SettingsFrom(nullptr);
    s.enabled = 0;  // no file: only the limited channel
    s.limited_level = limited_level;
    Configure(s, "recorder");
  }
  // Takes the place of the real channel. The text is copied by its given length, so no terminator
  // is needed.
  void Forward(int level, const char* text, int length) override {
    forwarded.push_back({level, std::string(text, static_cast<size_t>(length))});
  }
  // Counts lines, not occurrences: a line that holds the part twice adds one.
  int Count(const char* part) const {
    int n = 0;
    for (const auto& f : forwarded) n += f.text.find(part) != std::string::npos;
    return n;
  }
  std::vector<Capture::Line> forwarded;
};

TEST_F(KsLoggerTest, LimiterDropsInformationAndSaysSo) {
  // The clock has to stand still during the loop below. If real time passed, the backlog would
  // drain meanwhile and more lines would get through than the upper bound allows.
  plat::fake_clock_set(plat::wall_ms(), ks_time_ms64() + 100000);
  Recorder r(4);
  const std::string filler(100, 'i');
  // About 510 lines of about 130 bytes pass 64 KiB.
  for (int i = 0; i < 1000; ++i) r.Print(3, "info %d %s", i, filler.c_str());
  EXPECT_EQ(1, r.Count(".....skip(-i-,")) << "said once";
  const int passed = r.Count("info ");
  // A range and not an exact number, because the length of a line varies with its counter and
  // prefix.
  EXPECT_GT(passed, 500);
  EXPECT_LT(passed, 600);
  // The notice is the last thing forwarded, since the information lines after it are dropped. It
  // goes out at level 2, which still passes while level 3 is held back.
  const Capture::Line& skip = r.forwarded.back();
  EXPECT_EQ(2, skip.level);
  EXPECT_TRUE(std::regex_search(skip.text, std::regex("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\| *\\d+\\| \\.\\.\\.\\.\\.skip\\(-i-,(\\d+)\\)\\.\\.\\.\\.\\.$")))
      << skip.text;
  r.Print(2, "warning passes");
  EXPECT_EQ(1, r.Count("warning passes"));

  // 7168 bytes a second drain; information resumes below 16 KiB.
  plat::fake_clock_advance(6000);
  // 65536 bytes less 6 times 7168 leaves 22528, still above 16384. One second later 15360 are
  // left, so the next information line passes. The rate matches the default bandwidth of 56: 56 *
  // 1024 / 8 = 7168.
  r.Print(3, "info after 6 s");
  EXPECT_EQ(0, r.Count("info after 6 s"));
  plat::fake_clock_advance(1000);
  r.Print(3, "info after 7 s");
  EXPECT_EQ(1, r.Count("info after 7 s"));
}

TEST_F(KsLoggerTest, LimiterStopsDebugFirst) {
  plat::fake_clock_set(plat::wall_ms(), ks_time_ms64() + 100000);
  Recorder r(4);
  const std::string filler(100, 'd');
  for (int i = 0; i < 500; ++i) r.Print(4, "debug %d %s", i, filler.c_str());
  EXPECT_EQ(1, r.Count(".....skip(dbg,"));
  const int passed = r.Count("debug ");
  // At about 130 bytes a line, 250 lines are about 32 KB, roughly half of what information lines
  // may fill before they are stopped.
  EXPECT_GT(passed, 250);
  EXPECT_LT(passed, 300);
  r.Print(3, "info still passes");
  EXPECT_EQ(1, r.Count("info still passes"));
  r.Print(4, "debug stays off");
  EXPECT_EQ(0, r.Count("debug stays off"));
  // A minute drains 430080 bytes, far more than the backlog can hold here, so debug lines resume.
  plat::fake_clock_advance(60000);
  r.Print(4, "debug back");
  EXPECT_EQ(1, r.Count("debug back"));

  // With a limited level of 3 a debug line is not offered to the channel at all, so not even a
  // skip notice appears.
  Recorder info_only(3);
  info_only.Print(4, "not for the channel");
  EXPECT_TRUE(info_only.forwarded.empty());
}

TEST_F(KsLoggerTest, TraceCallback) {
  Folder folder;
  KsLogger logger(nullptr);
  ks_logger_settings s = KsLogger::SettingsFrom(nullptr);
  s.level = 4;
  s.files = (folder.path() + "/trace").c_str();
  logger.Configure(s, "trace");
  Capture capture;
  logger.SetLineCallback(&capture, Capture::Take);
  // Warning and info are left out of the filter on purpose; the last two rows of the table expect
  // them to be dropped.
  KSeptTraceCallback trace(&logger, KS_TRACE_ERROR | KS_TRACE_API_CALL | KS_TRACE_CRITICAL | KS_TRACE_MODULE_CALL |
                                        KS_TRACE_DEBUG);
  // 34 characters of header, 13 kept, then the text from 60 on.
  const std::string header = "(voe_base_impl.cc:123): VoE 0x1 A ";
  const std::string kept = "KEPT-13-CHARS";
  // Fills up to position 60: 60 - 34 - 13 gives 13 underscores, none of which may appear in the
  // logged line.
  const std::string skipped = std::string(60 - header.size() - kept.size(), '_');
  const std::string longer = header + kept + skipped + "the message";
  struct Case {
    int level;
    std::string text;
    int log_level;       // -1: dropped
    std::string logged;  // after "(webrtc) "
  };
  // Long texts are shortened and get a four-character tag, which for a module call is the number
  // 0020. A text of exactly 60 characters is still passed on whole and without a tag. An error is
  // logged at level 3 like an API call; only critical goes to level 1 and debug to level 4.
  const Case kCases[] = {
      {KS_TRACE_ERROR, longer, 3, "err KEPT-13-CHARSthe message"},
      {KS_TRACE_API_CALL, longer, 3, "API KEPT-13-CHARSthe message"},
      {KS_TRACE_MODULE_CALL, longer, 3, "0020KEPT-13-CHARSthe message"},
      {KS_TRACE_CRITICAL, longer, 1, "*** KEPT-13-CHARSthe message"},
      {KS_TRACE_DEBUG, longer, 4, "dbg KEPT-13-CHARSthe message"},
      {KS_TRACE_ERROR, "short text of sixty characters or fewer stays whole", 3,
       "short text of sixty characters or fewer stays whole"},
      {KS_TRACE_ERROR, std::string(60, 'x'), 3, std::string(60, 'x')},
      {KS_TRACE_WARNING, "outside the filter", -1, ""},
      {KS_TRACE_INFO, "outside the filter", -1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    capture.lines.clear();
    trace.Print(c.level, c.text.c_str(), static_cast<int>(c.text.size()));
    if (c.log_level < 0) {
      EXPECT_TRUE(capture.lines.empty());
      continue;
    }
    ASSERT_EQ(1u, capture.lines.size());
    EXPECT_EQ(c.log_level, capture.lines[0].level);
    const std::string& t = capture.lines[0].text;
    const size_t at = t.find("(webrtc) ");
    ASSERT_NE(std::string::npos, at) << t;
    // Nine is the length of "(webrtc) ".
    EXPECT_EQ(c.logged, t.substr(at + 9));
  }
  // The tail is at most 256 characters.
  capture.lines.clear();
  const std::string huge = longer + std::string(1000, 'z');
  // A length of -1 asks for the text to be measured up to its terminator.
  trace.Print(KS_TRACE_ERROR, huge.c_str(), -1);
  ASSERT_EQ(1u, capture.lines.size());
  const std::string& t = capture.lines[0].text;
  // Tag, kept characters and tail add up to 273, although the text passed in is more than a
  // thousand characters long.
  EXPECT_EQ(4 + 13 + 256u, t.size() - (t.find("(webrtc) ") + 9));
}

TEST_F(KsLoggerTest, EightThreadsLeaveWholeLines) {
  Folder folder;
  Config c(Setting("log_file", folder.path() + "/mt"));
  KsLogger* logger = new KsLogger(&c.config);
  logger->Install();
  const int kThreads = 8;
  const int kLines = 400;
  const std::string tail(150, '=');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &tail] {
      for (int i = 0; i < kLines; ++i) ks_log(3, "mark thread %d line %d %s end\n", t, i, tail.c_str());
    });
  // The threads log through the installed logger, so they must be finished before it is deleted.
  for (std::thread& t : threads) t.join();
  delete logger;
  const std::vector<std::string> lines = Marked(folder.path(), "mark");
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
  // Anchored at both ends, so a line with another one mixed into it or with its end missing does
  // not match.
  const std::regex whole(std::string(kLineForm) + "mark thread (\\d) line (\\d+) =+ end$");
  std::vector<int> seen(kThreads * kLines, 0);
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, whole)) << l;
    EXPECT_EQ(std::string::npos, l.find("mark", l.find("mark") + 1)) << "one line each: " << l;
    // Counts what follows the blank before the first "=": 150 signs and the four characters of "
    // end". A lost or doubled piece of the tail would change the sum.
    EXPECT_EQ(150u + 4, l.size() - l.find(" =") - 1) << l;
    seen[static_cast<size_t>(std::stoi(m[2].str()) * kLines + std::stoi(m[3].str()))]++;
  }
  // Together with the total of 3200 this shows that no line was lost and none was written twice.
  for (int n : seen) EXPECT_EQ(1, n);
}

TEST(KsMakeLogDir, Paths) {
  Folder folder;
  const std::string base = folder.path();
  {
    // The inner braces close the file, so it exists on disk before the cases run into it.
    std::ofstream f(base + "/plain.txt");
    f << "x";
  }
  struct Case {
    std::string path;
    int result;
    std::string made;  // a folder that must exist afterwards; empty: none
  };
  // The part after the last separator is taken as the file name and is not created. A backslash
  // also counts as that last separator, but an earlier one stays part of the name, so the "w" row
  // makes a single folder called "w\v" and not two nested ones.
  const Case kCases[] = {
      {"file.log", 0, ""},
      {"/x", 0, ""},           // the separator is the first character
      {"a/b", 0, ""},          // ... or the second
      {base + "/p/q/r/file.log", 0, base + "/p/q/r"},
      {base + "/p/q/file.log", 0, base + "/p/q"},  // exists already
      {base + "/w\\v\\file", 0, base + "/w\\v"},
      {base + "/plain.txt/sub/file", -1, ""},  // a file in the way
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.result, ks_make_log_dir(c.path.c_str()));
    if (!c.made.empty()) {
      struct stat st;
      ASSERT_EQ(0, stat(c.made.c_str(), &st));
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // Checked for the innermost folder only, both when it was just made and when an earlier row
      // had made it.
      EXPECT_EQ(0750u, st.st_mode & 0777u);
    }
  }
  // No path means nothing to create, which counts as success.
  EXPECT_EQ(0, ks_make_log_dir(nullptr));
}

}  // namespace
