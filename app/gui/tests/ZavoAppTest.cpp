/*
 * Tests the steps that lead from a command line to a configuration and a log file: telling
 * switches from the named file, falling back to default files in a folder, expanding log_file and
 * reporting log paths that cannot be used. The argument rules are checked as plain functions over
 * a table, while the other tests need a scratch folder or a parsed configuration lent to the
 * shared application state for one call.
 */
#include "ZavoApp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ZavoAppState.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/core/KsLogger.h"
#include "endpoint/core/KsXML.h"
#include "program_fixture.h"

namespace {

// Puts a program path in front, as in argv. It must not be taken for the configuration: the row
// without arguments expects an empty name.
std::vector<std::string> words(std::initializer_list<const char*> list) {
  std::vector<std::string> v{"/opt/sp/softphone"};
  v.insert(v.end(), list.begin(), list.end());
  return v;
}

}  // namespace

// Which arguments are switches, which one names the configuration, and whether the
// single-instance check is skipped.
TEST(ZavoApp, CommandLineRules) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
    const char* config;
    bool skips_lock;
  };
  // The two results are independent: "/nx" is too long for a switch and so names the
  // configuration, yet it starts with "/n" and skips the lock. "/n" counts at the start of an
  // argument or after a blank, which "x/n" does not meet.
  const Row rows[] = {
      {"switches first", words({"-debug", "/?", "/n", "my.config"}), "my.config", true},
      {"three characters after a slash are a path", words({"/ab"}), "/ab", false},
      {"x/n is no switch", words({"x/n"}), "x/n", false},
      {"/n then the file", words({"/n", "config.xml"}), "config.xml", true},
      {"/nx counts", words({"/nx"}), "/nx", true},
      {"/n after a blank inside an argument", words({"my /n.config"}), "my /n.config", true},
      {"only switches", words({"-a", "/b"}), "", false},
      {"none", words({}), "", false},
      {"the first other argument wins", words({"a.config", "b.config"}), "a.config", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.config, zavo_named_config(r.args));
    EXPECT_EQ(r.skips_lock, zavo_has_reopen_switch(r.args));
  }
  // A leading dash is enough, even alone; a slash needs exactly one character after it.
  EXPECT_TRUE(zavo_is_switch("-"));
  EXPECT_TRUE(zavo_is_switch("/x"));
  EXPECT_FALSE(zavo_is_switch("/"));
  EXPECT_FALSE(zavo_is_switch("a-b"));

  // The file name stays one argument despite its blank, and an empty name adds no argument at all.
  // The closing "/n" makes the new process skip the single-instance check.
  EXPECT_EQ((std::vector<std::string>{"/p/softphone", "my cfg.config", "/n"}),
            zavo_relaunch_arguments("/p/softphone", "my cfg.config"));
  EXPECT_EQ((std::vector<std::string>{"/p/softphone", "/n"}), zavo_relaunch_arguments("/p/softphone", ""));
}

TEST(ZavoApp, DefaultConfigurationChoice) {
  prog_test::Scratch s("defaults");
  const std::string folder = s.Dir() + "/";
  EXPECT_EQ("", zavo_default_config(folder));
  prog_test::write_file(s.Path("SipEndpoint.config"), "x");
  EXPECT_EQ("SipEndpoint.config", zavo_default_config(folder));
  prog_test::write_file(s.Path("Softphone.config"), "x");
  // With both files present this name wins; the result is the bare name, without the folder.
  EXPECT_EQ("Softphone.config", zavo_default_config(folder));
  // A folder of that name is no file.
  unlink(s.Path("Softphone.config").c_str());
  mkdir(s.Path("Softphone.config").c_str(), 0755);
  EXPECT_EQ("SipEndpoint.config", zavo_default_config(folder));
}

// log_file with its environment references expanded, read back as the logger reads it.
TEST(ZavoApp, ExpandLogFileSetting) {
  struct Row {
    const char* what;
    const char* diagnostics;  // the section's settings; null: no section
    bool has_setting;
    const char* expected;
  };
  // In the first row the value splits at its commas into "a.log", an empty item and
  // "${TMPDIR}/b.log"; with TMPDIR set below, the last becomes "/tmp/h59x/b.log" and the two
  // remaining items are joined again.
  const Row rows[] = {
      {"items expanded, the empty one dropped", "<setting name=\"log_file\" value=\"a.log,,${TMPDIR}/b.log\"/>", true,
       "a.log,/tmp/h59x/b.log"},
      {"$NAME form", "<setting name=\"log_file\" value=\"$TMPDIR/c.log\"/>", true, "/tmp/h59x/c.log"},
      {"blanks inside items stay", "<setting name=\"log_file\" value=\"my logs/d.log\"/>", true, "my logs/d.log"},
      {"absent in an existing section becomes empty", "<setting name=\"log_level\" value=\"3\"/>", true, ""},
      {"no section, nothing added", nullptr, false, ""},
  };
  setenv("TMPDIR", "/tmp/h59x", 1);
  ZavoAppState& app = zavo_app();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SipEndpoint xmlns=\"urn:softphone:sip-endpoint:configuration\">\n"
        "<Container name=\"Korvane\"><settings><domain name=\"system\">";
    if (r.diagnostics) text += std::string("<section name=\"diagnostics\">") + r.diagnostics + "</section>";
    text += "<section name=\"media\"></section></domain></settings></Container>\n</SipEndpoint>\n";
    KsEpConfig config(nullptr, ZAVO_APPLICATION_NAME, zavo_product_version());
    ASSERT_EQ(KS_CONFIG_OK, config.Parse(text.data(), static_cast<int>(text.size())));
    // The shared state only borrows this local object, so the pointer is cleared right after the
    // call, before the object ends with the loop pass.
    app.config = &config;
    ExpandLogFileSetting();
    app.config = nullptr;
    KsXML* diagnostics = config.Section("system", "diagnostics");
    EXPECT_EQ(r.has_setting, diagnostics != nullptr);
    // Without the section this passes null and expects null back; an existing section without the
    // setting must give an empty string instead.
    const char* value = KsXML::GetValue(diagnostics, "log_file");
    EXPECT_EQ(r.has_setting, value != nullptr);
    if (r.has_setting) {
      EXPECT_STREQ(r.expected, value);
      EXPECT_EQ(r.expected, std::string(KsLogger::SettingsFrom(&config).files.GetString()));
    }
  }
  unsetenv("TMPDIR");
}

TEST(ZavoApp, LogFileProblems) {
  prog_test::Scratch s("logproblems");
  prog_test::write_file(s.Path("plain"), "x");
  EXPECT_EQ("", zavo_log_file_problem(s.Path("logs/a.log")));
  EXPECT_EQ("'" + s.Path("plain/b.log") + "' (Not a directory)", zavo_log_file_problem(s.Path("plain/b.log")));
  // In a comma-separated list the usable first item is passed over and the failing one is named
  // with its system error text.
  EXPECT_EQ("'" + s.Path("none/c.log") + "' (No such file or directory)",
            zavo_log_file_problem(s.Path("logs/a.log") + "," + s.Path("none/c.log")));
}
