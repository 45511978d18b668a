// The real program, started from its command line as a user starts it (program_fixture.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZavoAppState.h"
#include "program_fixture.h"

using namespace prog_test;

namespace {

std::string connector_config(const Scratch& s, int port, int auto_restart = 1, int reg_timeout = 0) {
  ConfigText c;
  c.port = port;
  c.auto_restart = auto_restart;
  c.reg_timeout = reg_timeout;
  c.log_file = s.Path("logs/endpoint.log");
  return c.Text();
}

}  // namespace

// Connector mode from its command line: hidden frame, the HTTP channel up after the first
// idle, the banner; without a tray host the icon is only logged as unavailable. A second
// start asks the first to re-open and ends only once the first has handled it.
TEST(SoftphoneProgram, ConnectorModeStartsHiddenAndASecondStartReopensTheFirst) {
  ASSERT_FALSE(gui_test::display().empty());
  Scratch s("connector");
  const int port = sp_test::free_loopback_port_pair();
  write_file(s.Path("connector.config"), connector_config(s, port));
  Softphone first(s, {s.Path("connector.config")});
  ASSERT_TRUE(wait_ping(port, 20000)) << first.Output() << s.Log();
  EXPECT_EQ("", sp_test::command_output("DISPLAY=" + gui_test::display() +
                                        " timeout 10 xdotool search --onlyvisible --name 'Korvane Softphone'"));
  const std::string log = s.Log();
  EXPECT_NE(std::string::npos, log.find(std::string("Korvane Softphone ") + zavo_product_version()));
  EXPECT_NE(std::string::npos, log.find("CoInitialize(MTA):Ok"));
  EXPECT_EQ(1, count_of(log, "tray:not-available"));
  EXPECT_TRUE(s.WaitLog("tooltip='Korvane Softphone - Waiting for agent login'", 5000));

  Softphone second(s, {s.Path("connector.config")});
  EXPECT_EQ(0, second.WaitExit(10000));
  EXPECT_NE(std::string::npos, second.Output().find("softphone: another instance is running"));
  // The first wrote its line before answering, and the second waits for that answer.
  EXPECT_TRUE(s.LogHas("reopen-request(pid="));
  EXPECT_TRUE(first.Running());

  // No clean path of the program, but no hang either.
  EXPECT_GE(first.Stop(), 0);
}

// A second start while the first is still inside its start-up (no frame, nothing
// published) ends with 0 and sends nothing.
TEST(SoftphoneProgram, SecondStartDuringStartUpSendsNothing) {
  Scratch s("early");
  const int port = sp_test::free_loopback_port_pair();
  write_file(s.Path("connector.config"), connector_config(s, port));
  Softphone first(s, {s.Path("connector.config")}, {"SOFTPHONE_TEST_INIT_DELAY_MS=4000"});
  ASSERT_TRUE(wait_for([&] { return s.Section().size() == 5; }, 5000));
  Softphone second(s, {s.Path("connector.config")});
  EXPECT_EQ(0, second.WaitExit(3000));
  EXPECT_NE(std::string::npos, second.Output().find("another instance is running"));
  ASSERT_TRUE(wait_ping(port, 20000)) << first.Output();
  EXPECT_FALSE(s.LogHas("reopen-request"));
  first.Stop();
}

// A DN registration restarts the core once and the account registers; the dispose that
// follows arms the exit timer, whose expiry then does what auto_restart says.
TEST(SoftphoneProgram, DisposeAfterARegistrationFollowsAutoRestart) {
  for (int auto_restart : {0, 1, 2}) {
    SCOPED_TRACE("auto_restart " + std::to_string(auto_restart));
    Scratch s("dispose" + std::to_string(auto_restart));
    const int port = sp_test::free_loopback_port_pair();
    const int sip = sp_test::free_loopback_port_pair();
    write_file(s.Path("connector.config"), connector_config(s, port, auto_restart, 60));
    write_file(s.Path("reg.xml"), registrar_scenario());
    sp_test::PeerOptions o;
    o.limit = 40;
    o.nullInput = true;
    o.output = s.Path("sipp.txt");
    sp_test::PeerProcess registrar({"sipp", "-sf", s.Path("reg.xml"), "-i", "127.0.0.1", "-p", std::to_string(sip), "-m",
                                    "2", "-nostdin"},
                                   o);
    Softphone program(s, {s.Path("connector.config")});
    ASSERT_TRUE(wait_ping(port, 20000)) << program.Output();
    EXPECT_EQ("200 {\"RegisterDnResult\":true}",
              http(port, "POST", "/RegisterDn",
                   "{\"addresses\":[\"127.0.0.1:" + std::to_string(sip) + "\"],\"users\":[\"5001\"]}"));
    EXPECT_TRUE(wait_for([&] { return http(port, "GET", "/GetIsEndpointActive") == "200 {\"get_IsEndpointActiveResult\":true}"; },
                         15000))
        << s.Log().substr(0, 4000);
    EXPECT_EQ(1, count_of(s.Log(), "ZavoFrame::OnRestartDova() -- Restarting SIP Endpoint Core"));
    EXPECT_NE(std::string::npos, s.Log().find("REGISTER sip:127.0.0.1:" + std::to_string(sip)));

    EXPECT_EQ("200 {}", http(port, "POST", "/Dispose"));
    if (auto_restart == 0) {
      EXPECT_TRUE(s.WaitLog("ExitApplicationEventHandler()", 5000));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_TRUE(program.Running());
      EXPECT_EQ("200 {\"PingResult\":[]}", http(port, "GET", "/Ping"));
      program.Stop();
    } else if (auto_restart == 1) {
      EXPECT_EQ(0, program.WaitExit(10000)) << program.Output();
      std::vector<int> relaunched;
      EXPECT_TRUE(wait_for([&] { return (relaunched = pids_of(s.Program())).size() == 1; }, 10000));
      ASSERT_EQ(1u, relaunched.size());
      const std::string cmdline = read_file("/proc/" + std::to_string(relaunched[0]) + "/cmdline");
      EXPECT_EQ(s.Program() + '\0' + s.Path("connector.config") + '\0' + "/n" + '\0', cmdline);
      EXPECT_TRUE(wait_ping(port, 20000));
      // The relaunched instance cleared the publish flag and holds the lock: a normal start
      // ends at once, and nothing reaches the relaunched one.
      const std::string section = s.Section();
      ASSERT_EQ(5u, section.size());
      EXPECT_EQ(0, section[4]);
      Softphone later(s, {s.Path("connector.config")});
      EXPECT_EQ(0, later.WaitExit(5000));
      EXPECT_NE(std::string::npos, later.Output().find("another instance is running"));
      EXPECT_FALSE(s.LogHas("reopen-request"));
      for (int pid : relaunched) kill(pid, SIGTERM);
      EXPECT_TRUE(wait_for([&] { return pids_of(s.Program()).empty(); }, 10000));
    } else {
      EXPECT_EQ(0, program.WaitExit(10000)) << program.Output();
      EXPECT_TRUE(pids_of(s.Program()).empty());
      EXPECT_EQ("000 ", http(port, "GET", "/Ping"));
    }
  }
}

// Files that cannot serve as the configuration: a clear line on standard error and in the
// log, and the program runs in GUI mode with an empty configuration. A log folder that
// cannot be made, and an HTTP port another listener holds, leave the program running too.
// All start at once, each in its own folder.
TEST(SoftphoneProgram, BadInputIsToldAndTheProgramRuns) {
  struct Case {
    const char* name;
    const char* argument;  // as named on the command line
    std::function<void(const Scratch&)> make;
    const char* reason;
  };
  ConfigText valid;
  const std::string text = valid.Text();
  const std::vector<Case> cases = {
      {"missing", "absent.config", [](const Scratch&) {}, "No such file or directory"},
      {"folder", "folder.config", [](const Scratch& s) { mkdir(s.Path("folder.config").c_str(), 0755); }, "Is a directory"},
      {"dangling", "link.config",
       [](const Scratch& s) { (void)symlink(s.Path("gone.config").c_str(), s.Path("link.config").c_str()); },
       "No such file or directory"},
      {"cut", "cut.config", [&](const Scratch& s) { write_file(s.Path("cut.config"), text.substr(0, text.size() / 2)); },
       "valid <SipEndpoint> tag not found"},
      {"root", "root.config",
       [&](const Scratch& s) {
         std::string wrong = text;
         for (size_t at; (at = wrong.find("SipEndpoint")) != std::string::npos;) wrong.replace(at, 11, "SoftEndpoint");
         write_file(s.Path("root.config"), wrong);
       },
       "valid <SipEndpoint> tag not found"},
  };
  std::vector<std::unique_ptr<Scratch>> scratches;
  std::vector<std::unique_ptr<Softphone>> programs;
  for (const Case& c : cases) {
    scratches.emplace_back(new Scratch(c.name));
    c.make(*scratches.back());
    programs.emplace_back(new Softphone(*scratches.back(), {c.argument}));
  }
  // The log folder under a regular file cannot be made.
  Scratch nolog("nolog");
  write_file(nolog.Path("blocker"), "x");
  ConfigText unlogged;
  unlogged.log_file = nolog.Path("blocker/sub/endpoint.log");
  write_file(nolog.Path("Softphone.config"), unlogged.Text());
  Softphone unlogged_program(nolog, {});
  // The HTTP port taken by another listener, and the connection library told not to bind
  // again later (by default it retries every 10 s, and the channel counts as started).
  Scratch taken("taken");
  const int port = sp_test::free_loopback_port_pair();
  sp_test::PeerOptions o;
  o.limit = 60;
  o.nullInput = true;
  sp_test::PeerProcess holder({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "-"}, o);
  ASSERT_TRUE(wait_for([&] { return sp_test::loopback_port_taken(port, false); }, 5000));
  write_file(taken.Path("connector.config"), connector_config(taken, port));
  Softphone taken_program(taken, {"connector.config"}, {"KCTI_CONN_REBIND_DELAY=0"});

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string line = std::string("softphone: configuration '") + cases[i].argument + "' not used (" +
                             cases[i].reason + "): empty configuration, GUI mode";
    EXPECT_TRUE(wait_for([&] { return programs[i]->Output().find(line) != std::string::npos; }, 15000))
        << programs[i]->Output();
    // The empty configuration logs to the default file of the program's folder.
    EXPECT_TRUE(scratches[i]->WaitLog(line.substr(11), 15000, "logs"));
    EXPECT_TRUE(scratches[i]->WaitLog("CoInitialize(MTA):Ok", 15000, "logs"));
    EXPECT_FALSE(scratches[i]->LogHas("KsConnector", "logs"));
  }
  EXPECT_TRUE(wait_for([&] { return unlogged_program.Output().find("not written") != std::string::npos; }, 15000));
  EXPECT_NE(std::string::npos, unlogged_program.Output().find("log file '" + unlogged.log_file + "' (Not a directory) not written"))
      << unlogged_program.Output();
  EXPECT_TRUE(taken.WaitLog("tooltip='Korvane Softphone - Connector error'", 20000)) << taken.Log().substr(0, 3000);
  // Five windows of GUI mode (the connector's stays hidden).
  EXPECT_TRUE(wait_for(
      [&] {
        return count_of(sp_test::command_output("DISPLAY=" + gui_test::display() +
                                                " timeout 10 xdotool search --onlyvisible --name 'Korvane Softphone'"),
                        "\n") == 6;
      },
      15000));
  for (auto& p : programs) EXPECT_TRUE(p->Running());
  EXPECT_TRUE(unlogged_program.Running());
  EXPECT_TRUE(taken_program.Running());
  EXPECT_TRUE(taken.LogHas("KsHTTPChannel:TCP failed (port=" + std::to_string(port) + ")"));
}

// Which file the program reads, as its log folder shows (each file logs to a folder of its
// own): a named file after switches, the default files in the program's folder, none. The
// "/n" start clears the publish flag and still holds the lock.
TEST(SoftphoneProgram, ArgumentsChooseTheConfiguration) {
  auto config_logging_to = [](const Scratch& s, const std::string& folder) {
    ConfigText c;
    c.log_file = s.Path(folder + "/endpoint.log");
    return c.Text();
  };
  Scratch named("named"), sip_only("siponly"), both("both"), none("none"), relaunch("slashn");
  write_file(named.Path("my.config"), config_logging_to(named, "my"));
  write_file(sip_only.Path("SipEndpoint.config"), config_logging_to(sip_only, "sip"));
  write_file(both.Path("SipEndpoint.config"), config_logging_to(both, "sip"));
  write_file(both.Path("Softphone.config"), config_logging_to(both, "soft"));
  write_file(relaunch.Path("config.xml"), config_logging_to(relaunch, "xml"));
  Softphone p1(named, {"-debug", "/?", "/n", "my.config"});
  Softphone p2(sip_only, {});
  Softphone p3(both, {});
  Softphone p4(none, {});
  Softphone p5(relaunch, {"/n", "config.xml"});
  EXPECT_TRUE(named.WaitLog("CoInitialize(MTA):Ok", 20000, "my"));
  EXPECT_TRUE(sip_only.WaitLog("CoInitialize(MTA):Ok", 20000, "sip"));
  EXPECT_TRUE(both.WaitLog("CoInitialize(MTA):Ok", 20000, "soft"));
  EXPECT_FALSE(both.LogHas("CoInitialize", "sip"));
  // No file: the empty configuration's default log, GUI mode.
  EXPECT_TRUE(none.WaitLog("CoInitialize(MTA):Ok", 20000, "logs"));
  EXPECT_FALSE(none.LogHas("KsConnector", "logs"));
  EXPECT_EQ("", p4.Output());
  EXPECT_TRUE(relaunch.WaitLog("CoInitialize(MTA):Ok", 20000, "xml"));
  const std::string section = relaunch.Section();
  ASSERT_EQ(5u, section.size());
  EXPECT_EQ(0, section[4]);
  Softphone later(relaunch, {"config.xml"});
  EXPECT_EQ(0, later.WaitExit(5000));
  EXPECT_NE(std::string::npos, later.Output().find("another instance is running"));
  for (Softphone* p : {&p1, &p2, &p3, &p4, &p5}) EXPECT_TRUE(p->Running());
}

// With trayer as the tray host the icon embeds and shows; a click reaches its left-down
// binding and "E&xit" from the right-click menu quits with 0.
TEST(SoftphoneProgram, TrayIconEmbedsUnderTrayerAndItsMenuQuits) {
  const std::string x = "DISPLAY=" + gui_test::display() + " timeout 10 ";
  Scratch s("trayer");
  sp_test::PeerOptions o;
  o.limit = 60;
  o.nullInput = true;
  o.output = s.Path("trayer.txt");
  sp_test::PeerProcess trayer({"env", "DISPLAY=" + gui_test::display(), "trayer", "--edge", "top", "--align", "left",
                               "--widthtype", "pixel", "--width", "120", "--heighttype", "pixel", "--height", "32"},
                              o);
  ASSERT_TRUE(wait_for([&] { return sp_test::command_output(x + "xwininfo -root -tree").find("\"panel\"") != std::string::npos; },
                       10000));
  const int port = sp_test::free_loopback_port_pair();
  write_file(s.Path("connector.config"), connector_config(s, port));
  Softphone program(s, {s.Path("connector.config")});
  ASSERT_TRUE(wait_ping(port, 20000)) << program.Output();
  // The icon's window is a child of the panel's socket: "panel", then a socket, then ours.
  std::string tree;
  EXPECT_TRUE(wait_for(
      [&] {
        tree = sp_test::command_output(x + "xwininfo -root -tree");
        const size_t panel = tree.find("\"panel\"");
        return panel != std::string::npos && tree.find("\"softphone\": (\"softphone\"", panel) != std::string::npos;
      },
      10000))
      << tree;
  EXPECT_FALSE(s.LogHas("tray:not-available"));
  EXPECT_TRUE(s.WaitLog("tooltip='Korvane Softphone - Waiting for agent login'", 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sp_test::command_output(x + "import -window root '" + gui_test::artifacts_folder() + "/tray-connector-mode.png'");

  // The panel sits at the top left; its first icon at (1, 1), 32 pixels wide.
  sp_test::command_output(x + "xdotool mousemove 17 16 click 1");
  EXPECT_TRUE(s.WaitLog("USER_COMMAND -- ReOpenFrame", 5000));
  // The menu opens beside the pointer as one more top-level window of ours; its one item
  // is "E&xit".
  auto top_level_windows = [&] {
    return count_of(sp_test::command_output(x + "xwininfo -root -children"), "(\"softphone\" \"Softphone\")");
  };
  const int before = top_level_windows();
  sp_test::command_output(x + "xdotool mousemove 17 16 click 3");
  ASSERT_TRUE(wait_for([&] { return top_level_windows() > before; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sp_test::command_output(x + "import -window root '" + gui_test::artifacts_folder() + "/tray-connector-menu.png'");
  sp_test::command_output(x + "xdotool mousemove_relative 40 16 click 1");
  EXPECT_EQ(0, program.WaitExit(10000)) << program.Output();
  EXPECT_TRUE(s.LogHas("USER_COMMAND OnQuit"));
  EXPECT_EQ("000 ", http(port, "GET", "/Ping"));
}
