/*
 * Tests how library options take their values from command-line switches, environment variables
 * and configuration lists, and what is logged on the way. One fixture clears the environment and
 * feeds switches through read(); a second builds on it and feeds section and option texts through
 * configure(). Both paths change the same global options, so values carry over from call to call
 * within a test until conn_test::options_reset(), and several tests depend on that. Results are
 * checked in the options structure, through getters, in the calls recorded by the fake resolver
 * and in exact log text.
 */
#include "options/ConnOptions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "framing/ConnProtocol.h"
#include "api/ConnStatus.h"
#include "common2/src/base/TKVListPrintFilter.h"
#include "ports/PortFactory.h"
#include "common2/src/base/cmn_pool.h"
#include "api/ConnLibEntry.h"
#include "conn_test_support.h"
#include "api/conn_trace.h"
#include "kdns_fake.h"
#include "common2/src/base/xkvlist.h"

using conn_support::LogCapture;

namespace {

// These are unset before and after each test, so settings of the calling shell cannot alter the
// expected defaults. A variable newly consulted by the option reader belongs here too, or results
// will depend on the machine.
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
  // The pool mode is held outside the options structure, so it is saved before each test and put
  // back afterwards; one test switches it to 1.
  int pools_mode = 0;
  void SetUp() override {
    conn_support::OptionsTest::SetUp();
    for (const char* e : kEnvironment) unsetenv(e);
    kdns_fake::reset();
    pools_mode = cmn_pools_mode();
  }
  // Clears the variables again because tests call setenv themselves and the process environment
  // would carry the values into later tests. The base fixture is torn down last, mirroring SetUp.
  void TearDown() override {
    for (const char* e : kEnvironment) unsetenv(e);
    cmn_pools_enable(pools_mode);
    conn_support::OptionsTest::TearDown();
  }
  // Takes the arguments by value because it prepends a program name and hands out writable
  // pointers into the strings. The pointers are collected only after the insertion, which may move
  // the strings. For example, {"-conn-reuse", "1"} becomes an argc of 3. No null pointer closes
  // argv, so argc alone marks its end.
  void read(std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    conn_read_command_line_options(static_cast<int>(argv.size()), argv.data());
  }
  const conn_options_t& o() { return *conn_get_options(); }
};

// The text of an untouched configuration; %s is filled in by with_word. Trace flags print in
// hexadecimal, so 1000 is 0x1000. The rebind delay prints its stored unset value -1, although its
// getter answers 10 in that state.
const char kDefaultConfiguration[] =
    "Connection library configured %s\n"
    "\tconn-debug-open: 0\n\tconn-debug-select: 0\n\tconn-debug-timers: 0\n\tconn-debug-write: 0\n"
    "\tconn-debug-security: 0\n\tconn-debug-api: 0\n\tconn-debug-dns: 0\n\tconn-debug-all: 0\n"
    "\tconn-trace-flags: 1000\n\tsend-timeout: 60\n\tenable-async-dns: 0\n\trebind-delay: -1\n"
    "\tpending-writes: 16\n\tenable-ipv6: 0\n\tconn-reuse: 0\n\tconn-max-files: 4096\n"
    "\tenable-memory-pool: -2\n\textended_timers_processing_enabled: 0\n\tbreak_timers_processing_loop: 0\n"
    "\twarning_timers_processing_timeout_msec: 300\n\tconn-timers-maximum-processing-timeout: 1000\n";

std::string with_word(const char* word) {
  std::string s = kDefaultConfiguration;
  return s.replace(s.find("%s"), 2, word);
}

}  // namespace

TEST_F(OptionsTest, PrintsTheConfigurationInOrder) {
  conn_print_configuration("");
  EXPECT_EQ(log.text(), with_word(""));
}

// On the command line "true", "T" and "+1" all turn into level 2, plain numbers such as 3 are
// kept, and "yes" counts as 0. The configuration reader, tested further down, does accept "yes".
TEST_F(OptionsTest, DebugOpenValues) {
  struct Case {
    const char* value;
    int expected;
  };
  const Case cases[] = {{"true", 2}, {"+1", 2}, {"T", 2}, {"3", 3}, {"0", 0}, {"yes", 0}};
  for (const Case& c : cases) {
    // Without the reset, the trace bit set by the value "3" could still be on when "0" is checked.
    conn_test::options_reset();
    read({"-conn-debug-open", c.value});
    EXPECT_EQ(o().debug_open, c.expected) << c.value;
    EXPECT_EQ((o().trace_flags & CONN_TF_OPEN) != 0, c.expected != 0) << c.value;
    // The saved copy is what a later configuration reading falls back to when the option is
    // absent.
    EXPECT_EQ(o().saved_debug_open, c.expected) << c.value;
  }
}

TEST_F(OptionsTest, AnyDebugSwitchPrintsFromEnvironment) {
  read({"-conn-debug-timers", "1"});
  std::string expected = with_word("from environment");
  // The 20 characters replaced are exactly "conn-debug-timers: 0", so the rest of the text must
  // match the defaults.
  expected.replace(expected.find("conn-debug-timers: 0"), 20, "conn-debug-timers: 1");
  EXPECT_EQ(log.text(), expected);
  log.clear();
  conn_test::options_reset();
  read({"-conn-debug-dns", "3"});  // the DNS switch alone prints nothing
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(kdns_fake::calls().trace_level, 3);
}

// Pins the message for accepted, adjusted and refused values. A message does not prove that the
// value was stored: "abc" for the memory pool logs '0', yet the next test finds -2 still in place.
// Switch and message spellings, -penging-writes and enable-memory-poll among them, are compared
// exactly, so both sides must change together.
TEST_F(OptionsTest, ValueMessages) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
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
    // The rebind delay is taken only while unset. Without this reset the "none" case would stay
    // silent merely because the "0" case had already set the delay.
    conn_test::options_reset();
    log.clear();
    read(c.args);
    EXPECT_EQ(log.text(), c.message) << c.args[0] << " " << c.args[1];
  }
}

TEST_F(OptionsTest, StoredValues) {
  read({"-conn-reuse", "5", "-enable-memory-pool", "abc", "-conn-send-timeout", "59", "-conn-max-files", "77",
        "-penging-writes", "64", "-conn-rebind-delay", "30", "-enable-async-dns", "0"});
  EXPECT_EQ(o().reuse, 0);
  EXPECT_EQ(o().memory_pool, -2);  // "abc" is not applied
  EXPECT_EQ(conn_get_send_timeout(), 60);
  EXPECT_EQ(conn_get_max_files(), 77);
  EXPECT_EQ(conn_get_pending_writes(), 64);
  EXPECT_EQ(conn_get_rebind_delay(), 30);
  EXPECT_EQ(o().async_dns, 0);
  // There is no reset before this second reading, so it shows which options accept a new value and
  // which hold on to the first.
  read({"-conn-rebind-delay", "40", "-enable-memory-pool", "0"});
  EXPECT_EQ(conn_get_rebind_delay(), 30);  // only while unset
  EXPECT_EQ(o().memory_pool, 0);           // a text beginning with '0' is applied
}

TEST_F(OptionsTest, LastSwitchFallsBackToTheEnvironment) {
  setenv("KCTI_CONN_SEND_TIMEOUT", "120", 1);
  // The switch is the last argument and has no value after it, so the variable supplies 120.
  read({"-conn-send-timeout"});
  EXPECT_EQ(conn_get_send_timeout(), 120);
  setenv("KCTI_PENDING_WRITES", "8", 1);
  read({"-penging-writes", "32"});  // the command line comes first
  EXPECT_EQ(conn_get_pending_writes(), 32);
  // With no switch given, the environment's 8 replaces the 32 from the previous reading. Unlike
  // the rebind delay, this option is not locked by an earlier value.
  read({});
  EXPECT_EQ(conn_get_pending_writes(), 8);
}

TEST_F(OptionsTest, TraceFlagsAndDebugAll) {
  // The default 0x1000 stays and the trace switch adds 0x2000; the debug switch with "0" adds
  // nothing, giving 0x3000.
  read({"-conn-tf-trace", "1", "-conn-tf-debug", "0"});
  EXPECT_EQ(o().trace_flags, 0x3000);
  conn_test::options_reset();
  setenv("KCTI_CONN_TF_ALL", "1", 1);
  read({});
  EXPECT_EQ(o().trace_flags, 0x7000);
  // Has to go before the next readings, which would otherwise pick up all the trace bits again.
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
  // Turning the overall switch off on the command line does not undo a single switch: write level
  // 2 and its trace bit both survive.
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
  // An empty server text is not passed on, so the resolver sees no server call at all.
  read({"-dns-server", ""});
  EXPECT_EQ(kdns_fake::calls().server_calls, 0);
  log.clear();
  read({"-conn-ipv6-on", "1"});
  EXPECT_NE(log.text().find("common: option enable-ipv6 is set to the value '1'\n"), std::string::npos);
  // Enabling IPv6 may fail on the host, so the test demands only that the state and the FAILED
  // message agree.
  EXPECT_EQ(conn_ipv6_enabled() != 0, log.text().find("FAILED") == std::string::npos);
}

TEST_F(OptionsTest, TimerSwitches) {
  read({"-conn-timers-warning-processing-timeout", "-5", "-conn-timers-maximum-processing-timeout", "2000",
        "-conn-timers-break-processing-loop", "1"});
  EXPECT_EQ(o().timers_warning_ms, 300);
  EXPECT_EQ(o().timers_maximum_ms, 2000);
  EXPECT_EQ(o().timers_break_loop, 1);
  EXPECT_EQ(o().timers_extended, 0);
}

TEST_F(OptionsTest, SettersAndGetters) {
  // The setter accepts up to 86399 seconds, far more than the 1799 allowed through switches and
  // configuration. A refused value leaves the previous one in place.
  conn_set_send_timeout(86399);
  EXPECT_EQ(conn_get_send_timeout(), 86399);
  conn_set_send_timeout(86400);
  EXPECT_EQ(conn_get_send_timeout(), 86399);
  EXPECT_EQ(conn_get_rebind_delay(), 10);  // unset
  conn_set_rebind_delay(601);
  EXPECT_EQ(log.text(), "common: rebind-delay ignored, value '601' is out of range <0-600>\n");
  conn_set_rebind_delay(600);
  EXPECT_EQ(conn_get_rebind_delay(), 600);
  // Tunable 3 is the one read back as the background budget; number 4 is refused with -1.
  EXPECT_EQ(conn_set_tunable(3, 25), 0);
  EXPECT_EQ(conn_get_background_budget(), 25);
  EXPECT_EQ(conn_set_tunable(1, 5), 0);
  EXPECT_EQ(conn_set_tunable(4, 5), -1);
  conn_set_request_throttle_default(0);
  EXPECT_EQ(o().throttle_default, 100);
  conn_set_request_throttle_default(7);
  EXPECT_EQ(o().throttle_default, 7);
  EXPECT_EQ(conn_socket_rejected(3), 0);
  EXPECT_EQ(conn_add_option_hook(nullptr), -1);
  EXPECT_EQ(conn_hide_sensitive_data(), 0);
  EXPECT_EQ(conn_register_builtin_protocols(), 0);
}

// The start-up registration gives the stack assembly its framing classes.
TEST_F(OptionsTest, BuiltinProtocolsReachTheStackAssembly) {
  struct Case {
    int id;
    const char* name;
  };
  // Ids 0 and 3 lead to the same class, and id 5, checked after the loop, has none and gives
  // CONN_ERR_PROTOCOL.
  const Case cases[] = {{0, "simple"}, {3, "simple"}, {4, "addp"}, {6, "ext"}, {9, "setup"}};
  ConnProtocol* proto = nullptr;
  protocol table = {};
  EXPECT_EQ(conn_register_builtin_protocols(), 0);
  for (const Case& c : cases) {
    ASSERT_EQ(CreateProtoById(nullptr, c.id, &proto, &table), CONN_SUCCESS) << c.id;
    EXPECT_STREQ(proto->GetName(), c.name);
    // Each object is destroyed before the next round, because the next creation overwrites the
    // only pointer to it.
    proto->Destroy();
  }
  EXPECT_EQ(CreateProtoById(nullptr, 5, &proto, &table), CONN_ERR_PROTOCOL);
  // Registers null for the four classes, so the registrations made here do not outlast the test.
  for (int c : {PORT_CLASS_SIMPLE_PROTOCOL, PORT_CLASS_ADDP_PROTOCOL, PORT_CLASS_EXTERNAL_PROTOCOL,
                PORT_CLASS_SETUP_PROTOCOL})
    RegisterPortClass(c, nullptr);
}

TEST_F(OptionsTest, MaximumMessageSize) {
  EXPECT_EQ(conn_get_max_message_size(), 16u * 1024u * 1024u);
  EXPECT_EQ(conn_set_max_message_size(0), -1);
  EXPECT_EQ(conn_get_max_message_size(), 16u * 1024u * 1024u) << "a refused size leaves the bound";
  EXPECT_EQ(conn_set_max_message_size(100), 0);
  EXPECT_EQ(conn_get_max_message_size(), 100u);
  // The size bound is part of the state that a reset restores, so the default of 16 MiB comes back
  // after being lowered to 100.
  conn_test::options_reset();
  EXPECT_EQ(conn_get_max_message_size(), 16u * 1024u * 1024u);
}

// ---- Configuration reader ----

namespace {

// {section: {option: value}} from "section/option=value" texts.
XKVList* config_of(std::initializer_list<const char*> items) {
  XKVList* config = xkvlist_new();
  for (const char* item : items) {
    std::string s = item;
    size_t slash = s.find('/'), eq = s.find('=');
    std::string section = s.substr(0, slash), option = s.substr(slash + 1, eq - slash - 1), value = s.substr(eq + 1);
    int flag = 0;
    // A flag of 1 means the section already exists and is reused, so two "log/..." items end up in
    // one list. A new section is linked to its parent before it has entries; this works because
    // the parent refers to the same list, which is also why only the parent is freed.
    XKVList* sec = xkvlist_get_list(config, section.c_str(), &flag);
    if (flag != 1) {
      sec = xkvlist_new();
      xkvlist_add_list_ref(config, section.c_str(), sec);
    }
    xkvlist_add_string(sec, option.c_str(), value.c_str());
  }
  return config;
}

struct ConfigureTest : OptionsTest {
  conn_support::FakeInstance instance;
  // The list is freed as soon as the call returns, so whatever the tests check afterwards must not
  // point into it.
  void configure(std::initializer_list<const char*> items) {
    XKVList* c = config_of(items);
    conn_configure_options("app", c, 0, 0);
    xkvlist_free(c);
  }
};

}  // namespace

TEST_F(ConfigureTest, SendTimeoutRange) {
  // The printed upper bound is itself excluded: 1800 is refused and the default 60 stays, while
  // 1799 is accepted.
  configure({"common/send-timeout=1800"});
  EXPECT_EQ(log.text(), "common: send-timeout ignored, value '1800' is out of range <60-1800>\n");
  EXPECT_EQ(conn_get_send_timeout(), 60);
  log.clear();
  configure({"common/send-timeout=1799"});
  EXPECT_EQ(log.text(), "common: option send-timeout is set to the value '1799'\n");
  EXPECT_EQ(conn_get_send_timeout(), 1799);
}

TEST_F(ConfigureTest, RebindDelayFromTheCommandLineStays) {
  // The command line sets the delay first, so the configured 30 is skipped without a message.
  // After the reset the delay is unset and 30 is taken.
  read({"-conn-rebind-delay", "20"});
  log.clear();
  configure({"common/rebind-delay=30"});
  EXPECT_EQ(conn_get_rebind_delay(), 20);
  EXPECT_EQ(log.text(), "");
  conn_test::options_reset();
  configure({"common/rebind-delay=30"});
  configure({"common/rebind-delay=40"});  // once set, not read again
  EXPECT_EQ(conn_get_rebind_delay(), 30);
}

TEST_F(ConfigureTest, DebugAll) {
  // Configured "off" strips the trace bits down to 0x1000, including the one from the timer
  // switch, though the switch itself still reads 1. On the command line, by contrast, a 0 leaves
  // single trace bits alone.
  configure({"log/x-conn-debug-timers=1", "log/x-conn-debug-all=off"});
  EXPECT_EQ(o().trace_flags, 0x1000);
  EXPECT_EQ(o().debug_timers, 1);  // the switches stay as read
  EXPECT_EQ(o().debug_all, 0);
  configure({"log/x-conn-debug-all=1"});
  // 0x80807000 has its top bit set, so the flags are compared as unsigned values.
  EXPECT_EQ(static_cast<uint32_t>(o().trace_flags), 0x80807000u | CONN_TF_OPEN | CONN_TF_WRITE | CONN_TF_SELECT);
  EXPECT_EQ(o().debug_select, 1);
  EXPECT_EQ(o().debug_all, 1);
  // Without the options everything returns to the command-line values.
  configure({});
  EXPECT_EQ(o().trace_flags, 0x1000);
  EXPECT_EQ(o().debug_select, 0);
  EXPECT_EQ(o().debug_all, 0);
  // Makes write level 1 the command-line value. A configured 0 overrides it for one reading; the
  // next one omits the option, so 1 and its trace bit return. The -1 for the overall switch
  // neither turns everything on nor strips bits.
  read({"-conn-debug-write", "1"});
  configure({"log/x-conn-debug-write=0"});
  EXPECT_EQ(o().trace_flags, 0x1000);
  configure({"log/x-conn-debug-all=-1"});
  EXPECT_EQ(o().debug_write, 1);
  EXPECT_EQ(o().trace_flags, 0x1000 | CONN_TF_WRITE);
}

// Yes and no words are matched in any letter case. Other text is read as a leading number, so
// "12ab" gives 12 and "abc" gives 0. No reset is needed between cases, as each reading overwrites
// the value.
TEST_F(ConfigureTest, OptionValues) {
  struct Case {
    const char* value;
    int number;
  };
  const Case cases[] = {{"yes", 1}, {"On", 1},  {"y", 1},     {"1", 1},  {"TRUE", 1}, {"off", 0}, {"n", 0},
                        {"No", 0},  {"false", 0}, {"0", 0}, {"7", 7},  {"-3", -3},  {"abc", 0}, {"12ab", 12}};
  for (const Case& c : cases) {
    // The string needs a name of its own because configure receives only a pointer into it.
    std::string item = std::string("log/x-conn-debug-dns=") + c.value;
    configure({item.c_str()});
    EXPECT_EQ(o().debug_dns, c.number) << c.value;
    EXPECT_EQ(kdns_fake::calls().trace_level, c.number) << c.value;
  }
}

TEST_F(ConfigureTest, OnlySectionListsAndTextOptionsCount) {
  XKVList* c = xkvlist_new();
  xkvlist_add_string(c, "common", "send-timeout=120");  // a section that is not a list
  XKVList* log_section = xkvlist_new();
  xkvlist_add_int(log_section, "x-conn-debug-dns", 3);  // an option that is not text
  xkvlist_add_list_ref(c, "log", log_section);
  // Entries of the wrong type are skipped and the defaults stay. The call also has to cope with a
  // null application name.
  conn_configure_options(nullptr, c, 0, 0);
  xkvlist_free(c);
  EXPECT_EQ(conn_get_send_timeout(), 60);
  EXPECT_EQ(o().debug_dns, 0);
}

namespace {
// Hooks are plain functions without a context argument, so they record their calls in a global,
// which the test clears first.
std::vector<std::string> g_hook_calls;
void hook_a(const char* name, XKVList* config, int a, int b) {
  g_hook_calls.push_back(std::string("a:") + name + ":" + std::to_string(xkvlist_count(config)) + ":" +
                         std::to_string(a) + ":" + std::to_string(b));
}
void hook_b(const char* name, XKVList*, int a, int) { g_hook_calls.push_back(std::string("b:") + name + ":" + std::to_string(a)); }
}  // namespace

TEST_F(ConfigureTest, HooksRunMostRecentFirst) {
  g_hook_calls.clear();
  ASSERT_EQ(conn_add_option_hook(&hook_a), 0);
  ASSERT_EQ(conn_add_option_hook(&hook_b), 0);
  XKVList* c = config_of({"common/x=1"});
  conn_configure_options("KSept", c, 11, 22);
  xkvlist_free(c);
  // Hook a was added first but runs last. Its entry "a:KSept:1:11:22" shows that it received the
  // configuration, with its one section, and both numbers unchanged.
  EXPECT_EQ(g_hook_calls, (std::vector<std::string>{"b:KSept:11", "a:KSept:1:11:22"}));
}

TEST_F(ConfigureTest, ResolverSettings) {
  configure({"common/dns-server=192.0.2.53", "log/x-conn-debug-dns=2"});
  EXPECT_EQ(kdns_fake::calls().server, "192.0.2.53");
  EXPECT_EQ(kdns_fake::calls().trace_level, 2);
  // Restarts the call counts, so the checks below measure the second reading alone.
  kdns_fake::reset();
  configure({"common/dns-server="});
  EXPECT_EQ(kdns_fake::calls().server_calls, 0);
  EXPECT_EQ(kdns_fake::calls().trace_level_calls, 1);  // set on every read
}

TEST_F(ConfigureTest, TimerOptions) {
  configure({"common/conn-timers-warning-processing-timeout=-5", "common/conn-timers-maximum-processing-timeout=-1",
             "common/conn-timers-break-processing-loop=yes"});
  EXPECT_EQ(log.text(),
            "common: 'conn-timers-warning-processing-timeout' option ignored, as its new value '-5' is negative.\n"
            "common: 'conn-timers-maximum-processing-timeout' option ignored, as its new value '-1' is negative.\n");
  EXPECT_EQ(o().timers_warning_ms, 300);
  EXPECT_EQ(o().timers_maximum_ms, 1000);
  EXPECT_EQ(o().timers_break_loop, 1);
  // This second reading omits the break-loop option, to show that an earlier "yes" outlives it.
  configure({"common/conn-timers-warning-processing-timeout=50"});
  EXPECT_EQ(o().timers_warning_ms, 50);
  EXPECT_EQ(o().timers_break_loop, 1);  // booleans keep their value when absent
}

TEST_F(ConfigureTest, CommonOptionMessages) {
  configure({"common/enable-memory-pool=1", "common/conn-request-throttle-limit=250", "common/pending-writes=0",
             "common/enable-async-dns=1"});
  // The throttle message ends without a line break, so the next message follows directly in the
  // expected text.
  EXPECT_EQ(log.text(),
            "common: option enable-memory-poll is set to the value '1'\n"
            "setting conn-request-throttle-limit to 250"
            "common: pending-writes ignored, value '0' is out of range <1-1024>\n"
            "common: option enable-async-dns is set to the value 1\n");
  EXPECT_EQ(o().memory_pool, 1);
  EXPECT_EQ(cmn_pools_mode(), 1);
  EXPECT_EQ(o().throttle_limit, 250);
  EXPECT_EQ(o().async_dns, 1);
  log.clear();
  // The mere presence of the variable blocks the configured value here: the limit stays at the
  // earlier 250, becoming neither 5 nor 300.
  setenv("KCTI_CONN_REQ_THROTTLE_LIMIT", "5", 1);
  configure({"common/conn-request-throttle-limit=300"});
  EXPECT_EQ(o().throttle_limit, 250);  // the environment wins
  EXPECT_EQ(log.text(), "");
}

TEST_F(ConfigureTest, PrintFilterAndSensitiveData) {
  configure({"log-filter/hide-orklib-sensitive-data=1", "log-filter-data/password=hide"});
  const TKVListPrintFilter* print_filter = ConnGetTKVListPrintFilter();
  ASSERT_NE(print_filter, nullptr) << "the instance keeps the configured filter";
  const KVListFilterStorage* filter = print_filter->Storage();
  ASSERT_NE(filter, nullptr);
  ASSERT_NE(filter->FindText("password"), nullptr);
  EXPECT_EQ(filter->FindText("password")->type, KVFILTER_HIDE);
  EXPECT_EQ(conn_hide_sensitive_data(), 1);
  configure({"log-filter/hide-orklib-sensitive-data=0"});
  EXPECT_EQ(conn_hide_sensitive_data(), 1);  // only the first reading counts
  // Fetched again because the second reading installed another filter, so the earlier pointer must
  // not be used any more.
  print_filter = ConnGetTKVListPrintFilter();
  ASSERT_NE(print_filter, nullptr);
  ASSERT_NE(print_filter->Storage(), nullptr);
  EXPECT_EQ(print_filter->Storage()->FindText("password"), nullptr) << "replaced by a filter without data";
}

TEST_F(ConfigureTest, Ipv6AndConfigurationPrint) {
  configure({"common/enable-ipv6=0"});
  EXPECT_EQ(log.text(), "common: option enable-ipv6 is set to the value '0'\n");
  EXPECT_EQ(conn_ipv6_enabled(), 0);
  log.clear();
  configure({"common/enable-ipv6=1", "log/x-conn-debug-api=1"});
  std::string t = log.text();
  // Searching backwards from position 0 can match only at the start, so this checks that the text
  // begins with the message.
  EXPECT_EQ(t.rfind("common: option enable-ipv6 is set to the value '1'\n", 0), 0u) << t;
  EXPECT_EQ(conn_ipv6_enabled() != 0, t.find("common: FAILED to enable IPv6\n") == std::string::npos);
  // A configuration reading prints with an empty word after "configured", where a command-line
  // reading prints "from environment". The API debug switch is what triggers the printout here.
  EXPECT_NE(t.find("Connection library configured \n\tconn-debug-open: 0\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\tconn-debug-api: 1\n"), std::string::npos) << t;
}
