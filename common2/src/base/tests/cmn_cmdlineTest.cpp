#include "cmn_cmdline.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A null host or app means the output is not checked, and the port is not checked when want is 3,
// because a refusal over the port value promises nothing about the outputs.
struct CmdCase {
  const char* name;
  std::vector<const char*> args;
  int want;
  const char* host;
  int port;
  const char* app;
};

// The number of arguments selects the form: eight for service mode, seven for normal operation,
// two for version. Options must stand in fixed places but match in any case, except that the short
// version option is a capital V alone.
TEST(CmnCmdline, Parse) {
  const CmdCase kCases[] = {
      {"service mode", {"prog", "/s", "-HOST", "h", "-port", "5000", "-app", "a"}, 2, "h", 5000, "a"},
      {"normal", {"prog", "-host", "db", "-Port", "80", "-APP", "log"}, 0, "db", 80, "log"},
      {"port 0 refused", {"prog", "/s", "-HOST", "h", "-port", "0", "-app", "a"}, 3, nullptr, 0, nullptr},
      {"port not a number", {"prog", "-host", "h", "-port", "x", "-app", "a"}, 3, nullptr, 0, nullptr},
      {"eight without /S", {"prog", "/x", "-host", "h", "-port", "1", "-app", "a"}, 3, "", 0, ""},
      {"options out of order", {"prog", "-port", "1", "-host", "h", "-app", "a"}, 3, "", 0, ""},
      {"version", {"prog", "-VERSION"}, 1, "", 0, ""},
      {"short version", {"prog", "-V"}, 1, "", 0, ""},
      {"lower-case -v is not version", {"prog", "-v"}, 3, "", 0, ""},
      {"other count", {"prog", "-host", "h"}, 3, "", 0, ""},
      {"no arguments", {"prog"}, 3, "", 0, ""},
  };
  for (const CmdCase& c : kCases) {
    std::vector<char*> argv;
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    // As in main, the list ends with a null that the count leaves out.
    argv.push_back(nullptr);
    // Junk start values show that the outputs are cleared even when no host or application is
    // given.
    char host[CMN_CMDLINE_TEXT_SIZE] = "junk", app[CMN_CMDLINE_TEXT_SIZE] = "junk";
    int port = -7;
    EXPECT_EQ(cmn_parse_cmdline(static_cast<int>(c.args.size()), argv.data(), host, &port, app), c.want)
        << c.name;
    if (c.host) {
      EXPECT_STREQ(host, c.host) << c.name;
    }
    if (c.app) {
      EXPECT_STREQ(app, c.app) << c.name;
    }
    if (c.want != 3) {
      EXPECT_EQ(port, c.port) << c.name;
    }
  }
}

TEST(CmnCmdline, LongTextsCut) {
  std::string longhost(400, 'h');
  const char* args[] = {"p", "-host", longhost.c_str(), "-port", "7", "-app", "a", nullptr};
  char host[CMN_CMDLINE_TEXT_SIZE], app[CMN_CMDLINE_TEXT_SIZE];
  int port = 0;
  EXPECT_EQ(cmn_parse_cmdline(7, const_cast<char**>(args), host, &port, app), 0);
  // 400 characters are cut to 255, which leaves room for the terminator.
  EXPECT_EQ(std::string(host), std::string(255, 'h'));
  EXPECT_EQ(cmn_parse_cmdline(7, nullptr, host, &port, app), 3);
}

TEST(CmnCmdline, CopyrightAndBanner) {
  char buf[100];
  EXPECT_EQ(cmn_copyright_text(buf, sizeof buf, "2024"), buf);
  EXPECT_STREQ(buf, "Copyright (C) 2011-2024 Softphone Developers");
  // The text has 44 characters: 19 of lead, 4 of year, a space and 20 of company. The required
  // size is 19 + 4 + 20 + 5 = 48, so 47 is refused although the text and its terminator take only
  // 45.
  size_t need = strlen(buf) + 5 - 1;  // lead + year + company + 5
  EXPECT_EQ(cmn_copyright_text(buf, static_cast<int>(need) - 1, "2024"), nullptr);
  EXPECT_EQ(cmn_copyright_text(buf, static_cast<int>(need), "2024"), buf);
  EXPECT_EQ(cmn_copyright_text(nullptr, 100, "2024"), nullptr);

  testing::internal::CaptureStdout();
  cmn_print_banner("phone", "1.2", "2024");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nphone - Ver. 1.2\nCopyright (C) 2011-2024 Softphone Developers\n\n");
}

std::string run_and_capture(void (*fn)(), const char* file) {
  // EXPECT_EXIT runs the block in a child process and looks only at its stderr, hence the
  // redirection of stdout. If that fails, abort ends the child without code 255 and the test
  // fails.
  EXPECT_EXIT(
      {
        if (!freopen(file, "w", stdout)) abort();
        fn();
      },
      ::testing::ExitedWithCode(255), "");
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  unlink(file);
  return s.str();
}

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(CmnCmdlineDeathTest, UsageAndVersionExit) {
  std::string file = std::string(TEST_BINARY_DIR) + "/cmdline_usage.txt";
  EXPECT_EQ(run_and_capture([] { cmn_cmdline_usage("srv"); }, file.c_str()),
            "USAGE: \n"
            "  (1) get version:\n"
            "    srv -version\n"
            "  (2) normal operation:\n"
            "    srv -host <host> -port <port> -app <application>\n"
            "  (3) Windows NT service mode:\n"
            "    -service srv -host <host> -port <port> -app <application>\n"
            "\n");
  EXPECT_EQ(run_and_capture([] { cmn_print_version_exit("9.1"); }, file.c_str()), "Version 9.1\n");
}

}  // namespace
