/*
 * Drives the handle-based logging calls and checks their results, the text they produce and how
 * they refuse bad input. Most tests create a log whose messages go to the capture output "cap-a"
 * and then read the journal that this output fills. The fixture clears the journal before each
 * test and again after creation, so a test sees only what it wrote itself. The later tests need no
 * log: they cover command-line options, the building of message-server parameter lists and, where
 * a probe program is configured, dates after 2038.
 */
#include "log_api.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "log_capture.h"
#include "log_diagnostics.h"
#include "log_handle_table.h"
#include "log_msgsrv_params.h"

namespace {

using log_capture::journal;
using log_capture::with_id;
using Options = std::vector<std::pair<const char*, const char*>>;

// An application whose "log" section holds the options.
struct App {
  // Adds the pairs in the given order. The section is released as soon as the options hold it, and
  // the options live until the destructor, so an App must outlast any call that is given its app.
  explicit App(const Options& log, int type = 0) {
    options = kvlist_new();
    TKVList* section = kvlist_new();
    for (const auto& o : log) kvlist_add_string(section, o.first, o.second);
    kvlist_add_list(options, "log", section);
    kvlist_free(section);
    app = TLogApplication{1, "phone", type, nullptr, options, nullptr};
  }
  ~App() { kvlist_free(options); }
  TKVList* options;
  TLogApplication app;
};

class LogApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture::register_factories();
    journal().clear();
  }
  void TearDown() override {
    if (m_handle) log_close(m_handle);
  }
  // The App and its options are gone when this returns, so the log has to work without them
  // afterwards. Clearing the journal drops whatever creation itself wrote.
  int Create(const Options& log) {
    App a(log);
    EXPECT_EQ(0, log_create(&m_handle, &a.app, nullptr));
    journal().clear();
    return m_handle;
  }
  // The Printf lines and record texts that reached "cap-a", in order.
  static std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& e : journal())
      if (e.output == "cap-a" && e.id != -2) out.push_back(e.text);
    return out;
  }
  int m_handle = 0;
};

const Options kAll = {{"verbose", "all"}, {"all", "cap-a"}};

TEST_F(LogApiTest, CreatePrintClose) {
  const int h = Create(kAll);
  ASSERT_NE(0, h);
  EXPECT_GT(log_printf(h, "line %d of %s\n", 1, "text"), -1);
  EXPECT_EQ(std::vector<std::string>{"line 1 of text\n"}, Lines());
  EXPECT_EQ(0, log_close(h));
  // Tells TearDown that there is nothing left to close; the line below shows that a second close
  // is refused with 11.
  m_handle = 0;
  EXPECT_EQ(11, log_close(h));
}

TEST_F(LogApiTest, CreateRefusesNullOutPointerAndApplication) {
  App a(kAll);
  EXPECT_EQ(29, log_create(nullptr, &a.app, nullptr));
  int h = 0;
  EXPECT_EQ(29, log_create(&h, nullptr, nullptr));
  // A refused creation leaves the caller's handle as it was.
  EXPECT_EQ(0, h);
}

// Each call is tried with a handle just closed, with 0, with -1 and with a number never handed
// out. Calls that answer a status give 11; the others give their own neutral value, which is 0, -1
// or null, so a caller cannot test for 11 everywhere.
TEST_F(LogApiTest, ClosedAndStaleHandlesAreRefused) {
  const int h = Create(kAll);
  ASSERT_EQ(0, log_close(h));
  m_handle = 0;
  char buffer[32] = "x";
  App a(kAll);
  for (const int bad : {h, 0, -1, 0x7FFF0001}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(11, log_close(bad));
    EXPECT_EQ(11, log_configure(bad, &a.app, nullptr));
    EXPECT_EQ(11, log_configure_ex(bad, &a.app, nullptr, nullptr));
    EXPECT_EQ(11, log_printf(bad, "x"));
    EXPECT_EQ(11, log_write_raw(bad, "x", 1));
    EXPECT_EQ(11, log_write_attrs_fmt(bad, 4100, 0, nullptr, 0));
    EXPECT_EQ(11, log_flush(bad));
    EXPECT_EQ(11, log_register_messages(bad, nullptr, 0));
    EXPECT_EQ(11, log_get_load_status(bad, 0));
    EXPECT_EQ(11, log_set_property(bad, "a", "b"));
    EXPECT_EQ(0, log_write_safe(bad, 4100));
    EXPECT_EQ(0, log_format_stamp(bad, 0, buffer, sizeof buffer));
    EXPECT_EQ(0, log_reset_outputs(bad));
    EXPECT_EQ(0u, log_get_verbose_mask(bad));
    EXPECT_EQ(0, log_bookmark(bad, "mark"));
    EXPECT_EQ(-1, log_enable(bad, 1));
    EXPECT_EQ(nullptr, log_format_message(bad, 4100, buffer, int(sizeof buffer)));
    EXPECT_EQ(nullptr, log_get_message_file(bad));
    log_set_host_name(bad, "ignored");
  }
  // This call stands outside the loop because handle 0 is valid for it: there it sets the default
  // title.
  EXPECT_EQ(11, log_set_app_name(h, "title"));
  // Neither log_format_stamp nor log_format_message touched the caller's buffer.
  EXPECT_STREQ("x", buffer);
}

// log_enable answers the state before the call, not the new one, and writes a message only when
// the state changes. Switching off a running log therefore gives 1 and message 4116; switching it
// off again gives 0 and no message.
TEST_F(LogApiTest, EnableSuspendsAndResumes) {
  const int h = Create(kAll);
  struct Step {
    int on;
    int result;
    int message;  // written by the step, 0 for none
  } const steps[] = {
      {1, 1, 0},     // running already: nothing
      {0, 1, 4116},  // suspended
      {0, 0, 0},     // suspended already
      {1, 0, 4117},  // resumed
  };
  for (const Step& s : steps) {
    journal().clear();
    EXPECT_EQ(s.result, log_enable(h, s.on));
    ASSERT_EQ(s.message ? 1u : 0u, journal().size()) << s.on << " " << s.result;
    if (s.message) {
      EXPECT_EQ(s.message, journal()[0].id);
      EXPECT_EQ(s.message == 4116 ? "Logging service suspended" : "Logging service resumed",
                journal()[0].text);
    }
  }
  // The steps end with the log running, so it is suspended again here, and the 4116 this writes is
  // cleared before the check.
  log_enable(h, 0);
  journal().clear();
  log_printf(h, "while suspended\n");
  log_write_safe(h, 4100);
  EXPECT_TRUE(journal().empty());
}

// Standard error's descriptor at a temporary file for the test's span.
class StderrCapture {
 public:
  // Flushing first sends text already buffered to the real standard error. The file is unlinked at
  // once and lives on through its descriptor, so nothing stays behind in /tmp even if the test
  // dies. The saved copy of descriptor 2 is what the destructor puts back.
  StderrCapture() {
    fflush(stderr);
    char path[] = "/tmp/log_api_err_XXXXXX";
    m_file = mkstemp(path);
    unlink(path);
    m_saved = dup(2);
    dup2(m_file, 2);
  }
  ~StderrCapture() {
    // Flushed before the switch back, or captured text still in the buffer would come out on the
    // real standard error.
    fflush(stderr);
    dup2(m_saved, 2);
    close(m_saved);
    close(m_file);
  }
  std::string Text() const {
    fflush(stderr);
    char buffer[4096];
    // Descriptor 2 shares its file offset with m_file; pread leaves that offset alone, so later
    // output still goes to the end. At most the first 4096 bytes are returned.
    const ssize_t n = pread(m_file, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : "";
  }

 private:
  int m_file, m_saved;
};

TEST_F(LogApiTest, SetProperty) {
  const int h = Create(kAll);
  // The guard is held while log_set_property runs on the same handle, so the two must work
  // together on one thread. It is released at the end of the test body, before TearDown closes the
  // log.
  TLogHandleGuard guard(h);
  TLogServer* s = guard.server();
  ASSERT_NE(nullptr, s);
  log_set_diagnostics(1);
  // The cases run in order on one log: the first sets the flag, the second clears it, and the
  // refused values leave it at 0. The header property's name matches in any case, while the error
  // text repeats the caller's spelling. A name with no special meaning, such as "site", is simply
  // stored.
  struct Case {
    const char* name;
    const char* value;
    int result;
    int flag;  // the debug-header flag afterwards
    const char* printed;
  } const cases[] = {
      {"DEBUG_MESSAGE_HEADER", "1", 0, 1, ""},
      {"debug_message_header", "0", 0, 0, ""},
      {"Debug_Message_Header", "2", 29, 0, "Invalid property 'Debug_Message_Header' value - '2'\n"},
      {"debug_message_header", "yes", 29, 0, "Invalid property 'debug_message_header' value - 'yes'\n"},
      {nullptr, "1", 29, 0, "Invalid '(null)' property name\n"},
      {"site", nullptr, 29, 0, "Invalid '(null)' property 'site' value\n"},
      {"site", "Berlin", 0, 0, ""},
  };
  for (const Case& c : cases) {
    StderrCapture err;
    EXPECT_EQ(c.result, log_set_property(h, c.name, c.value)) << (c.name ? c.name : "null");
    EXPECT_EQ(c.flag, s->m_debug_header) << (c.name ? c.name : "null");
    EXPECT_EQ(c.printed, err.Text());
  }
  log_set_diagnostics(0);
  EXPECT_STREQ("Berlin", kvlist_get_string(s->m_properties, "site", nullptr));
}

TEST_F(LogApiTest, FormatStamp) {
  // UTC keeps the expected texts independent of the machine's time zone.
  const int h = Create({{"verbose", "all"}, {"all", "cap-a"}, {"time-format", "time"},
                        {"time-convert", "utc"}});
  // The size counts the terminating null, and the result does not. 3661 seconds are 1 h, 1 min and
  // 1 s, giving 8 characters; with size 6 only "23:59" and the null fit, so the result is 5; size
  // 1 leaves an empty string.
  struct Case {
    int64_t seconds;
    int size;
    int result;
    const char* text;
  } const cases[] = {
      {3661, 10, 8, "01:01:01"},
      {3661, 10, 8, "01:01:01"},  // the same second again
      {86399, 9, 8, "23:59:59"},
      {86399, 6, 5, "23:59"},
      {86399, 1, 0, ""},
  };
  for (const Case& c : cases) {
    char buffer[16];
    // With no null byte left in the buffer, the comparison below passes only if the call wrote the
    // terminator itself.
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(c.result, log_format_stamp(h, c.seconds, buffer, c.size)) << c.seconds;
    EXPECT_STREQ(c.text, buffer) << c.seconds;
  }
  EXPECT_EQ(0, log_format_stamp(h, 0, nullptr, 10));
  char one[4] = "abc";
  // With size 0 there is no room even for the null, so the buffer stays unchanged.
  EXPECT_EQ(0, log_format_stamp(h, 0, one, 0));
  EXPECT_STREQ("abc", one);
}

TEST_F(LogApiTest, QueriesAndNames) {
  const int h = Create(kAll);
  EXPECT_STREQ("8.5.100.35 MT", log_lib_version());
  EXPECT_EQ(31u, log_get_verbose_mask(h));
  EXPECT_EQ(9, log_get_load_status(h, 1));  // no message file
  // Index 1 is accepted above, while 2 and -1 are out of range and give 29.
  EXPECT_EQ(29, log_get_load_status(h, 2));
  EXPECT_EQ(29, log_get_load_status(h, -1));
  EXPECT_STREQ("", log_get_message_file(h));

  TLogHandleGuard guard(h);
  TLogServer* s = guard.server();
  const std::string long_name(300, 'h');
  log_set_host_name(h, long_name.c_str());
  // A name of 300 characters is cut to 256, and a null name becomes an empty one.
  EXPECT_EQ(long_name.substr(0, 256), s->m_host_name);
  log_set_host_name(h, nullptr);
  EXPECT_STREQ("", s->m_host_name);

  // Handle 0 sets the default title, which a log uses until it has a title of its own. Clearing
  // the default with null leaves the log's own title in place.
  EXPECT_EQ(0, log_set_app_name(0, "Default title"));
  EXPECT_STREQ("Default title", log_app_name(nullptr));
  EXPECT_STREQ("Default title", log_app_name(s));
  EXPECT_EQ(0, log_set_app_name(h, "Own title"));
  EXPECT_STREQ("Own title", log_app_name(s));
  EXPECT_EQ(0, log_set_app_name(0, nullptr));
  EXPECT_EQ(nullptr, log_app_name(nullptr));
  EXPECT_STREQ("Own title", log_app_name(s));
}

TEST_F(LogApiTest, WritingPaths) {
  const int h = Create(kAll);
  EXPECT_EQ(0, log_write_safe(h, 4116));
  EXPECT_EQ(0, log_write_attrs_fmt(h, 4113, 3, "abc", 9, "cap-x"));
  char buffer[64] = "";
  EXPECT_EQ(buffer, log_format_message(h, 4113, buffer, int(sizeof buffer), "cap-y"));
  EXPECT_STREQ("The Log Output of type 'cap-y' has been closed and deleted", buffer);
  EXPECT_EQ(nullptr, log_format_message(h, 4113, nullptr, 10, "cap-y"));
  EXPECT_EQ(1, log_bookmark(h, "here"));  // the outputs' print results add up to 0
  const auto ids = journal();
  // Five calls were made but only three reach the output: log_format_message fills the caller's
  // buffer and writes nothing to the log.
  ASSERT_EQ(3u, ids.size());
  EXPECT_EQ(4116, ids[0].id);
  EXPECT_EQ("The Log Output of type 'cap-x' has been closed and deleted", ids[1].text);
  EXPECT_EQ("Log bookmark here\n", ids[2].text);
  EXPECT_EQ(0, log_reset_outputs(h));
  EXPECT_EQ(0, log_flush(h));
}

// Only arguments that start with "-log-" and have a value after them are taken, with that prefix
// removed; "-x" and "log-verbose" are passed over. A repeated name is kept twice in order instead
// of being replaced.
TEST(LogParseOptionsTest, Arguments) {
  struct Case {
    const char* what;
    std::vector<const char*> args;
    int result;
    const char* section;  // the "log" section as text, or null for none
  } const cases[] = {
      {"two pairs", {"phone", "-log-verbose", "all", "-log-segment", "10MB"}, 0,
       R"(("verbose"="all","segment"="10MB"))"},
      {"a pair twice in order", {"phone", "-log-verbose", "all", "-x", "-log-verbose", "trace"}, 0,
       R"(("verbose"="all","verbose"="trace"))"},
      {"trailing name without value", {"phone", "-log-verbose"}, 0, nullptr},
      {"other arguments only", {"phone", "-v", "log-verbose", "all"}, 0, nullptr},
      {"no arguments", {}, 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLogApplication app{1, "phone", 0, nullptr, nullptr, nullptr};
    std::vector<char*> argv;
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    // The array ends in a null pointer as main's argv does, and the count passed on leaves it out.
    argv.push_back(nullptr);
    EXPECT_EQ(c.result, log_parse_options(int(c.args.size()), argv.data(), &app));
    TKVList* section = app.options ? kvlist_get_list(app.options, "log", nullptr) : nullptr;
    if (c.section) {
      ASSERT_NE(nullptr, section);
      char* text = kvlist_to_text(section);
      EXPECT_STREQ(c.section, text);
      free(text);
      // A second call on an application that already has its options is refused with 29.
      EXPECT_EQ(29, log_parse_options(int(c.args.size()), argv.data(), &app));
    } else {
      EXPECT_EQ(nullptr, section);
    }
    if (app.options) kvlist_free(app.options);
  }
}

TEST(LogParseOptionsTest, NamesTheApplicationAfterTheProgram) {
  TLogApplication app{1, nullptr, 0, nullptr, nullptr, nullptr};
  char program[] = "/usr/bin/phone";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(0, log_parse_options(1, argv, &app));
  // A null name is filled from argv[0] with its directories kept. The name is heap memory that the
  // caller frees, as is done below; the options list exists even though it is empty.
  EXPECT_STREQ("/usr/bin/phone", app.name);
  ASSERT_NE(nullptr, app.options);
  EXPECT_EQ(nullptr, app.options->first);
  free(const_cast<char*>(app.name));
  kvlist_free(app.options);
}

// Uses up the list: it is freed here, so each result can be passed in directly and must not be
// used afterwards.
std::string Text(TKVList* list) {
  if (!list) return "null";
  char* t = kvlist_to_text(list);
  std::string s = t ? t : "";
  free(t);
  log_free_params(list);
  return s;
}

TEST(LogMsgsrvParamsTest, Lists) {
  // No list is made when both servers carry dbid 5, nor below when the primary host is null. A
  // null backup host just leaves the backup section out.
  EXPECT_EQ("null", Text(log_msgsrv_params("a", 1, 5, "A", "b", 2, 5, "B")));
  EXPECT_EQ("null", Text(log_msgsrv_params(nullptr, 1, 5, "A", "b", 2, 6, "B")));
  EXPECT_EQ(R"(("primary"=("host"="a","port"=1,"dbid"=5,"name"="A")))",
            Text(log_msgsrv_params("a", 1, 5, "A", nullptr, 0, 0, nullptr)));
  EXPECT_EQ(R"(("primary"=("host"="a","port"=1,"dbid"=5),"backup"=("host"="b","port"=2,"dbid"=6)))",
            Text(log_msgsrv_params_short("a", 1, 5, "b", 2, 6)));
  log_free_params(nullptr);
}

// Settings come out under other names, in a fixed order and partly converted: the port text "5060"
// becomes a number and the transport list becomes the text "tls=1". For the backup, a missing port
// or reconnect value turns into 0 and missing transport into an empty text, but a missing name is
// left out.
TEST(LogMsgsrvParamsTest, FromServerSettings) {
  XKVList* primary = xkvlist_new();
  xkvlist_add_string(primary, "host", "a");
  xkvlist_add_string(primary, "name", "A");
  xkvlist_add_string(primary, "port", "5060");
  xkvlist_add_int(primary, "server_dbid", 5);
  xkvlist_add_int(primary, "reconnect_timeout", 10);
  xkvlist_add_int(primary, "reconnect_attempt", 3);
  XKVList* transport = xkvlist_new();
  xkvlist_add_string(transport, "tls", "1");
  xkvlist_add_list(primary, "transport", transport);
  XKVList* backup = xkvlist_new();
  xkvlist_add_string(backup, "host", "b");
  xkvlist_add_int(backup, "server_dbid", 6);
  EXPECT_EQ(
      R"(("primary"=("host"="a","port"=5060,"dbid"=5,"name"="A","transportParams"="tls=1",)"
      R"("reconnectAttempts"=3,"reconnectTimeout"=10),"backup"=("host"="b","port"=0,"dbid"=6,)"
      R"("transportParams"="","reconnectAttempts"=0,"reconnectTimeout"=0)))",
      Text(log_msgsrv_params_from_kvlist(primary, backup)));
  // A backup alone is not enough; without a primary there is no list.
  EXPECT_EQ("null", Text(log_msgsrv_params_from_kvlist(nullptr, backup)));
  // Adding transport to primary did not hand it over, so the test still frees it separately.
  xkvlist_free(transport);
  xkvlist_free(primary);
  xkvlist_free(backup);
}

// The record carries host number 7. Null comes back for the host with that number, for host 8 and
// for a null application alike.
TEST(LogMsgsrvParamsTest, FromConfigurationFindsNoPortEntry) {
  const TLogAppRecord records[] = {{5, "srv", 7, {10, 3}}};
  const TLogAppRecordList list{1, records};
  TLogApplication app{1, "phone", 0, &list, nullptr, nullptr};
  const TLogHostObject host{7, "hostA"};
  const TLogHostObject other{8, "hostB"};
  EXPECT_EQ("null", Text(log_msgsrv_params_from_config(&app, &records[0], &host, nullptr, nullptr)));
  EXPECT_EQ("null", Text(log_msgsrv_params_from_config(&app, &records[0], &other, nullptr, nullptr)));
  EXPECT_EQ("null", Text(log_msgsrv_params_from_config(nullptr, &records[0], &host, nullptr, nullptr)));
}

#ifdef LOG_TIME_PROBE
// Stamps, the banner's times and line headers past 2038-01-19 (32-bit time_t ends there).
TEST(LogTimeTest, StampsAfter2038UnderAFakedClock) {
  // Without the faketime tool the test is skipped, not failed.
  if (system("command -v faketime >/dev/null 2>&1") != 0) GTEST_SKIP() << "faketime not installed";
  const std::string command =
      "ASAN_OPTIONS=verify_asan_link_order=0 timeout 60 faketime '2038-01-20 12:00:00' " +
      std::string(LOG_TIME_PROBE) + " 2>&1";
  // The command joins standard error to the pipe, so one string holds both streams, and its
  // timeout of 60 seconds keeps a stuck probe from blocking the run.
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(0, pclose(pipe)) << out;
  // The match stops after the minutes because the faked clock keeps running while the probe works.
  EXPECT_NE(std::string::npos, out.find("UTC time:         2038-01-20T12:00:")) << out;
  EXPECT_NE(std::string::npos, out.find("stamp: 2038-01-20T12:00:")) << out;
  int headers = 0;
  size_t at = 0;
  // For each header mark, goes back to the start of its line, or to the start of the output on the
  // first line, and compares the 11 characters of "2038-01-20T" there. Moving on by one character
  // keeps the same mark from being found again.
  while ((at = out.find("KCTI-00-", at)) != std::string::npos) {
    const size_t line = out.rfind('\n', at);
    const size_t start = line == std::string::npos ? 0 : line + 1;
    EXPECT_EQ(0u, out.compare(start, 11, "2038-01-20T")) << out.substr(start, at - start);
    ++headers;
    ++at;
  }
  EXPECT_GE(headers, 3);
}
#endif

}  // namespace
