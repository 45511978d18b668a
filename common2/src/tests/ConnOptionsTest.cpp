/*
 * Runs the option reader on made-up command lines and environments, then checks the stored
 * options, the exact log text and the calls that reach a fake resolver. The options are
 * process-wide and successive reads build on each other, so cases that need a fresh start call
 * options_reset first, while others read twice on purpose to see which values persist. The fixture
 * clears the environment around each test and puts the memory pool mode back.
 */
#include "ConnOptions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cmn_pool.h"
#include "conn_test_support.h"
#include "conn_trace.h"
#include "kdns_fake.h"

using conn_support::LogCapture;

namespace {

// Variables cleared before and after each test, since one left set in the developer's shell would
// change the expected results. A new option variable used by a test belongs here too.
const char* const kEnvironment[] = {
    "KCTI_CONN_TF_ERROR",     "KCTI_CONN_TF_TRACE",       "KCTI_CONN_TF_DEBUG",     "KCTI_CONN_TF_ALL",
    "KCTI_CONN_DEBUG_OPEN",   "KCTI_CONN_DEBUG_SELECT",   "KCTI_CONN_DEBUG_TIMERS", "KCTI_CONN_DEBUG_WRITE",
    "KCTI_CONN_DEBUG_SECURITY", "KCTI_CONN_DEBUG_API",    "KCTI_CONN_DEBUG_DNS",    "KCTI_CONN_DEBUG_ALL",
    "KCTI_CONN_REUSEADDR",    "KCTI_MAX_FILES",           "KCTI_CONN_IPV6_ON",      "KCTI_ENABLE_MEMORY_POOL",
    "KCTI_CONN_SEND_TIMEOUT", "KCTI_CONN_REBIND_DELAY",   "KCTI_PENDING_WRITES",    "KCTI_ENABLE_ASYNC_DNS",
    "KCTI_DNS_SERVER",        "KCTI_CONN_REQ_THROTTLE_LIMIT",
};

struct OptionsTest : conn_support::OptionsTest {
  LogCapture log;
  int pools_mode = 0;
  void SetUp() override {
    conn_support::OptionsTest::SetUp();
    for (const char* e : kEnvironment) unsetenv(e);
    kdns_fake::reset();
    // Remembered because the memory pool switch can change the mode for the whole process;
    // TearDown restores it.
    pools_mode = cmn_pools_mode();
  }
  void TearDown() override {
    for (const char* e : kEnvironment) unsetenv(e);
    cmn_pools_enable(pools_mode);
    conn_support::OptionsTest::TearDown();
  }
  // Takes the arguments by value because argv points into these strings: the pointers are writable
  // and last only for this call. The program name goes in first, so the switches start at index 1.
  void read(std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    conn_read_command_line_options(static_cast<int>(argv.size()), argv.data());
  }
  const conn_options_t& o() { return *conn_get_options(); }
};

// The full printout with default values; the %s is a place for the word that says where the
// configuration came from. A changed default or a new option must be entered here in print order.
const char kDefaultConfiguration[] =
    "Connection library configured %s\n"
    "\tconn-debug-open: 0\n\tconn-debug-select: 0\n\tconn-debug-timers: 0\n\tconn-debug-write: 0\n"
    "\tconn-debug-security: 0\n\tconn-debug-api: 0\n\tconn-debug-dns: 0\n\tconn-debug-all: 0\n"
    "\tconn-trace-flags: 1000\n\tsend-timeout: 60\n\tenable-async-dns: 0\n\trebind-delay: -1\n"
    "\tpending-writes: 16\n\tenable-ipv6: 0\n\tconn-reuse: 0\n\tconn-max-files: 4096\n"
    "\tenable-memory-pool: -2\n\textended_timers_processing_enabled: 0\n\tbreak_timers_processing_loop: 0\n"
    "\twarning_timers_processing_timeout_msec: 300\n\tconn-timers-maximum-processing-timeout: 1000\n";

// Swaps the two characters of %s for the word; an empty word leaves the space before the line
// break.
std::string with_word(const char* word) {
  std::string s = kDefaultConfiguration;
  return s.replace(s.find("%s"), 2, word);
}

}  // namespace

TEST_F(OptionsTest, PrintsTheConfigurationInOrder) {
  conn_print_configuration("");
  EXPECT_EQ(log.text(), with_word(""));
}

TEST_F(OptionsTest, DebugOpenValues) {
  struct Case {
    const char* value;
    int expected;
  };
  // Truth words and "+1" become level 2, a plain 3 is kept, and "yes" is not recognised and gives
  // 0.
  const Case cases[] = {{"true", 2}, {"+1", 2}, {"T", 2}, {"3", 3}, {"0", 0}, {"yes", 0}};
  for (const Case& c : cases) {
    // Without the reset, a trace bit set by an earlier case would still be there for the "0" case.
    conn_test::options_reset();
    read({"-conn-debug-open", c.value});
    EXPECT_EQ(o().debug_open, c.expected) << c.value;
    EXPECT_EQ((o().trace_flags & CONN_TF_OPEN) != 0, c.expected != 0) << c.value;
    EXPECT_EQ(o().saved_debug_open, c.expected) << c.value;
  }
}

TEST_F(OptionsTest, AnyDebugSwitchPrintsFromEnvironment) {
  read({"-conn-debug-timers", "1"});
  std::string expected = with_word("from environment");
  // 20 is the length of the text being replaced, "conn-debug-timers: 0".
  expected.replace(expected.find("conn-debug-timers: 0"), 20, "conn-debug-timers: 1");
  EXPECT_EQ(log.text(), expected);
  log.clear();
  conn_test::options_reset();
  read({"-conn-debug-dns", "3"});  // the DNS switch alone prints nothing
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(kdns_fake::calls().trace_level, 3);
}

TEST_F(OptionsTest, ValueMessages) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each pair is one switch and the exact line it logs. Out-of-range values are reported as
  // ignored, while a reuse value of 5 is reported as 0.
  const Case cases[] = {
      {{"-conn-reuse", "5"}, "common: option conn-reuse set to the value '0'\n"},
      {{"-conn-reuse", "1"}, "common: option conn-reuse set to the value '1'\n"},
      {{"-enable-memory-pool", "abc"}, "common: option enable-memory-poll is set to the value '0'\n"},
      {{"-conn-send-timeout", "59"}, "common: send-timeout ignored, value '59' is out of range <60-1800>\n"},
      {{"-conn-send-timeout", "1799"}, "common: option send-timeout is set to the value '1799'\n"},
      {{"-conn-max-files", "0"}, "common: conn-max-files ignored, value '0' is not positive \n"},
      {{"-conn-max-files", "100"}, "common: option conn-max-files set to the value '100'\n"},
      {{"-penging-writes", "1025"}, "common: pending-writes ignored, value '1025' is out of range <1-1024>\n"},
      {{"-conn-rebind-delay", "601"}, "common: rebind-delay ignored, value '601' is out of range <0-600>\n"},
      {{"-conn-rebind-delay", "0"}, "common: option rebind-delay is set to the value '0'\n"},
      {{"-conn-rebind-delay", "none"}, ""},  // reads as 0 without beginning with '0'
      {{"-conn-max-file", "5"}, ""},         // no such switch
  };
  for (const Case& c : cases) {
    conn_test::options_reset();
    // Cleared after the reset, so that only what the read itself logs is compared.
    log.clear();
    read(c.args);
    EXPECT_EQ(log.text(), c.message) << c.args[0] << " " << c.args[1];
  }
}

TEST_F(OptionsTest, StoredValues) {
  read({"-conn-reuse", "5", "-enable-memory-pool", "abc", "-conn-send-timeout", "59", "-conn-max-files", "77",
        "-penging-writes", "64", "-conn-rebind-delay", "30", "-enable-async-dns", "0"});
  EXPECT_EQ(o().reuse, 0);
  // The log reports 0 for this text, yet the stored mode keeps its default of -2.
  EXPECT_EQ(o().memory_pool, -2);  // "abc" is not applied
  EXPECT_EQ(conn_get_send_timeout(), 60);
  EXPECT_EQ(conn_get_max_files(), 77);
  EXPECT_EQ(conn_get_pending_writes(), 64);
  EXPECT_EQ(conn_get_rebind_delay(), 30);
  EXPECT_EQ(o().async_dns, 0);
  // There is no reset before this second read, so it shows which values can be replaced: the delay
  // stays at 30 but the pool mode moves from -2 to 0.
  read({"-conn-rebind-delay", "40", "-enable-memory-pool", "0"});
  EXPECT_EQ(conn_get_rebind_delay(), 30);  // only while unset
  EXPECT_EQ(o().memory_pool, 0);           // a text beginning with '0' is applied
}

TEST_F(OptionsTest, LastSwitchFallsBackToTheEnvironment) {
  setenv("KCTI_CONN_SEND_TIMEOUT", "120", 1);
  // The switch is the last argument and has no value after it, so the variable's 120 is used.
  read({"-conn-send-timeout"});
  EXPECT_EQ(conn_get_send_timeout(), 120);
  setenv("KCTI_PENDING_WRITES", "8", 1);
  read({"-penging-writes", "32"});  // the command line comes first
  EXPECT_EQ(conn_get_pending_writes(), 32);
  // With no switch given, the variable is applied again and replaces the 32 stored by the previous
  // read.
  read({});
  EXPECT_EQ(conn_get_pending_writes(), 8);
}

TEST_F(OptionsTest, TraceFlagsAndDebugAll) {
  read({"-conn-tf-trace", "1", "-conn-tf-debug", "0"});
  // 0x3000 is 0x1000 with 0x2000 added by the trace switch; 0x4000 stays clear because debug was
  // given as 0.
  EXPECT_EQ(o().trace_flags, 0x3000);
  conn_test::options_reset();
  setenv("KCTI_CONN_TF_ALL", "1", 1);
  read({});
  EXPECT_EQ(o().trace_flags, 0x7000);
  // Must be unset before the next read, which would otherwise pick up the variable again.
  unsetenv("KCTI_CONN_TF_ALL");
  conn_test::options_reset();
  read({"-conn-debug-all", "1"});
  // Everything on, with the open, write and select bits that the switches add.
  EXPECT_EQ(static_cast<uint32_t>(o().trace_flags), 0x80807000u | CONN_TF_OPEN | CONN_TF_WRITE | CONN_TF_SELECT);
  EXPECT_EQ(o().debug_api, 1);
  EXPECT_EQ(o().debug_dns, 1);
  EXPECT_EQ(o().saved_debug_all, 1);
  EXPECT_EQ(o().saved_trace_flags, o().trace_flags);
  conn_test::options_reset();
  // Debug-all given as 0 does not undo the write level set beside it.
  read({"-conn-debug-write", "2", "-conn-debug-all", "0"});
  EXPECT_EQ(o().debug_all, 0);
  EXPECT_EQ(o().debug_write, 2);
  EXPECT_EQ(o().trace_flags, CONN_TF_ERROR | CONN_TF_WRITE);
}

TEST_F(OptionsTest, ResolverAndIpv6Switches) {
  read({"-dns-server", "192.0.2.53", "-conn-debug-dns", "2"});
  EXPECT_EQ(kdns_fake::calls().server, "192.0.2.53");
  EXPECT_EQ(kdns_fake::calls().trace_level, 2);
  kdns_fake::reset();
  read({"-dns-server", ""});
  // An empty server name must not reach the resolver at all, since its setter takes a text that is
  // no address as a request to restore the system's configuration.
  EXPECT_EQ(kdns_fake::calls().server_calls, 0);
  log.clear();
  read({"-conn-ipv6-on", "1"});
  EXPECT_NE(log.text().find("common: option enable-ipv6 is set to the value '1'\n"), std::string::npos);
  // Whether IPv6 can be enabled depends on the host, so the test only demands that the state and
  // the log agree: enabled without FAILED, or disabled with it.
  EXPECT_EQ(conn_ipv6_enabled() != 0, log.text().find("FAILED") == std::string::npos);
}

TEST_F(OptionsTest, TimerSwitches) {
  read({"-conn-timers-warning-processing-timeout", "-5", "-conn-timers-maximum-processing-timeout", "2000",
        "-conn-timers-break-processing-loop", "1"});
  // The negative warning time is ignored and the default of 300 stays.
  EXPECT_EQ(o().timers_warning_ms, 300);
  EXPECT_EQ(o().timers_maximum_ms, 2000);
  EXPECT_EQ(o().timers_break_loop, 1);
  EXPECT_EQ(o().timers_extended, 0);
}

TEST_F(OptionsTest, SettersAndGetters) {
  // The setter accepts a wider range than the switch, which stops at 1800: 86399 is stored and
  // 86400 is refused.
  conn_set_send_timeout(86399);
  EXPECT_EQ(conn_get_send_timeout(), 86399);
  conn_set_send_timeout(86400);
  EXPECT_EQ(conn_get_send_timeout(), 86399);
  // An unset delay is held as -1 but read as 10.
  EXPECT_EQ(conn_get_rebind_delay(), 10);  // unset
  conn_set_rebind_delay(601);
  // The log was not cleared before, so this also shows that the refused 86400 was dropped without
  // a message.
  EXPECT_EQ(log.text(), "common: rebind-delay ignored, value '601' is out of range <0-600>\n");
  conn_set_rebind_delay(600);
  EXPECT_EQ(conn_get_rebind_delay(), 600);
  EXPECT_EQ(conn_set_tunable(3, 25), 0);
  EXPECT_EQ(conn_get_background_budget(), 25);
  EXPECT_EQ(conn_set_tunable(1, 5), 0);
  EXPECT_EQ(conn_set_tunable(4, 5), -1);
  // A zero throttle is replaced by 100, while 7 is kept as given.
  conn_set_request_throttle_default(0);
  EXPECT_EQ(o().throttle_default, 100);
  conn_set_request_throttle_default(7);
  EXPECT_EQ(o().throttle_default, 7);
  EXPECT_EQ(conn_socket_rejected(3), 0);
  EXPECT_EQ(conn_add_option_hook(nullptr), -1);
  EXPECT_EQ(conn_hide_sensitive_data(), 0);
  EXPECT_EQ(conn_register_builtin_protocols(), 0);
}
