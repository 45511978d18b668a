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
