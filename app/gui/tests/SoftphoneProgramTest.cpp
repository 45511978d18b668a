// The real program, started from its command line as a user starts it (program_fixture.h).
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "ZavoAppState.h"
#include "platform/voice/tests/voe_tone_helper.h"
#include "program_fixture.h"
#include "testsupport/pulse_daemon.h"

using namespace prog_test;

namespace sm_tone {

// The first channel of a 16-bit WAV file and its rate.
std::vector<int16_t> read_wav(const std::string& path, int* rate) {
  const std::string bytes = read_file(path);
  std::vector<int16_t> samples;
  *rate = 0;
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) return samples;
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
                                 static_cast<uint8_t>(bytes[at + 2]) << 16 | static_cast<uint8_t>(bytes[at + 3]) << 24);
  };
  int channels = 1;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = u32(at + 4);
    if (bytes.compare(at, 4, "fmt ") == 0 && at + 24 <= bytes.size()) {
      channels = static_cast<uint8_t>(bytes[at + 10]);
      *rate = static_cast<int>(u32(at + 12));
    } else if (bytes.compare(at, 4, "data") == 0) {
      // parec leaves the size open while it records.
      const size_t end = size == 0 || size == 0xFFFFFFFFu ? bytes.size() : std::min(bytes.size(), at + 8 + size);
      for (size_t i = at + 8; channels > 0 && i + 2 * channels <= end; i += 2 * channels) {
        int16_t v;
        memcpy(&v, &bytes[i], 2);
        samples.push_back(v);
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return samples;
}

// The tone stands out: 100 times stronger than a neighbour 200 Hz away, after the first
// half second.
bool HasTone(const std::string& path, double hz) {
  int rate = 0;
  std::vector<int16_t> s = read_wav(path, &rate);
  if (rate <= 0 || s.size() < static_cast<size_t>(rate)) return false;
  s.erase(s.begin(), s.begin() + rate / 2);
  return goertzel_power(s, rate, hz) > 100 * goertzel_power(s, rate, hz + 200);
}

}  // namespace sm_tone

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

// GUI mode: the close box (pressed as a window manager presses it) hides the frame and the
// program runs on; a second start shows the frame again.
TEST(SoftphoneProgram, GuiModeSecondStartShowsTheHiddenFrameAgain) {
  const std::string x = "DISPLAY=" + gui_test::display() + " timeout 10 ";
  const std::string search = x + "xdotool search --onlyvisible --name 'Korvane Softphone'";
  auto visible = [&] { return !sp_test::command_output(search).empty(); };
  Scratch s("guireopen");
  Softphone first(s, {});
  ASSERT_TRUE(wait_for(visible, 15000)) << first.Output();
  const std::string window = sp_test::command_output(search);
  sp_test::command_output("DISPLAY=" + gui_test::display() + " timeout 10 python3 '" + std::string(TEST_SOURCE_DIR) +
                          "/x_close_window.py' " + window.substr(0, window.find('\n')));
  ASSERT_TRUE(wait_for([&] { return !visible(); }, 5000));
  EXPECT_TRUE(first.Running());
  Softphone second(s, {});
  EXPECT_EQ(0, second.WaitExit(10000)) << second.Output();
  EXPECT_TRUE(s.WaitLog("ZAVO_MSG_REOPEN_FRAME -- ReOpenFrame", 5000));
  EXPECT_TRUE(wait_for(visible, 5000));
  EXPECT_TRUE(first.Running());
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
  // The HTTP port taken by another listener.
  Scratch taken("taken");
  const int port = sp_test::free_loopback_port_pair();
  sp_test::PeerOptions o;
  o.limit = 60;
  o.nullInput = true;
  sp_test::PeerProcess holder({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "-"}, o);
  ASSERT_TRUE(wait_for([&] { return sp_test::loopback_port_taken(port, false); }, 5000));
  write_file(taken.Path("connector.config"), connector_config(taken, port));
  Softphone taken_program(taken, {"connector.config"});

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
  // The icon's window is a child of the panel's socket: "panel", then a socket, then ours.
  auto icon_in_panel = [&] {
    const std::string tree = sp_test::command_output(x + "xwininfo -root -tree");
    const size_t panel = tree.find("\"panel\"");
    return panel != std::string::npos && tree.find("\"softphone\": (\"softphone\"", panel) != std::string::npos;
  };
  const int port = sp_test::free_loopback_port_pair();
  write_file(s.Path("connector.config"), connector_config(s, port));
  Softphone program(s, {s.Path("connector.config")});
  ASSERT_TRUE(wait_ping(port, 20000)) << program.Output();
  EXPECT_TRUE(wait_for(icon_in_panel, 10000)) << sp_test::command_output(x + "xwininfo -root -tree");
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
  // Right-clicks the icon, waits for the menu, keeps a screenshot of it.
  auto open_menu = [&](const std::string& shot) {
    const int before = top_level_windows();
    sp_test::command_output(x + "xdotool mousemove 17 16 click 3");
    const bool opened = wait_for([&] { return top_level_windows() > before; }, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sp_test::command_output(x + "import -window root '" + gui_test::artifacts_folder() + "/" + shot + "'");
    return opened;
  };
  ASSERT_TRUE(open_menu("tray-connector-menu.png"));
  sp_test::command_output(x + "xdotool mousemove_relative 40 16 click 1");
  EXPECT_EQ(0, program.WaitExit(10000)) << program.Output();
  EXPECT_TRUE(s.LogHas("USER_COMMAND OnQuit"));
  EXPECT_EQ("000 ", http(port, "GET", "/Ping"));

  // GUI mode: the window shows, the menu's last item "E&xit" quits with 0 as well.
  Scratch gui("trayergui");
  Softphone window(gui, {});
  EXPECT_TRUE(gui.WaitLog("CoInitialize(MTA):Ok", 15000));
  EXPECT_TRUE(wait_for(
      [&] {
        return !sp_test::command_output(x + "xdotool search --onlyvisible --name 'Korvane Softphone'").empty();
      },
      10000));
  EXPECT_TRUE(wait_for(icon_in_panel, 10000));
  // Without a window manager the frame opens at the top left, over the panel.
  sp_test::command_output(x + "xdotool search --onlyvisible --name 'Korvane Softphone' windowmove 300 300");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Closed with its close box, a click on the tray icon shows it again.
  const std::string search = x + "xdotool search --onlyvisible --name 'Korvane Softphone'";
  const std::string frame = sp_test::command_output(search);
  sp_test::command_output(x + "python3 '" + std::string(TEST_SOURCE_DIR) + "/x_close_window.py' " +
                          frame.substr(0, frame.find('\n')));
  EXPECT_TRUE(wait_for([&] { return sp_test::command_output(search).empty(); }, 5000));
  sp_test::command_output(x + "xdotool mousemove 17 16 click 1");
  EXPECT_TRUE(gui.WaitLog("ZAVO_MSG_REOPEN_FRAME -- ReOpenFrame", 5000));
  EXPECT_TRUE(wait_for([&] { return !sp_test::command_output(search).empty(); }, 5000));
  sp_test::command_output(search + " windowmove 300 300");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(open_menu("tray-gui-menu.png"));
  sp_test::command_output(x + "xdotool key Up Return");
  EXPECT_EQ(0, window.WaitExit(10000)) << window.Output();
  EXPECT_TRUE(gui.LogHas("USER_COMMAND OnQuit"));
}

// A real call through the real program in connector mode: the DN registered without a
// REGISTER, baresip calls it, the program answers by itself, the tones cross both ways
// through the test's sound server, the call is listed and released with a BYE.
TEST(SoftphoneProgram, ConnectorModeAnswersARealCall) {
  sp_test::PulseDaemon pulse;
  ASSERT_TRUE(pulse.Start());
  ASSERT_GE(pulse.Load("module-null-sink sink_name=spk"), 0);
  ASSERT_GE(pulse.Load("module-sine-source source_name=mic frequency=700"), 0);
  pulse.Run("set-default-sink spk");
  pulse.Run("set-default-source mic");

  Scratch s("call");
  // baresip dials; its TLS listener takes the next port, so both must be free.
  int far_port = 0;
  do {
    far_port = sp_test::free_loopback_port_pair();
  } while (sp_test::loopback_port_taken(far_port + 1, false));
  const std::string far = s.Path("baresip");
  sp_test::command_output("mkdir -p '" + far + "/dump'");
  write_file(far + "/config", "poll_method epoll\nsip_listen 127.0.0.1:" + std::to_string(far_port) +
                                  "\nnet_interface 127.0.0.1\naudio_player aubridge,nil\naudio_alert aubridge,nil\n"
                                  "audio_source ausine,1000\nausrc_srate 48000\nausrc_channels 2\nsnd_path " +
                                  far + "/dump\nmodule_path /usr/lib/baresip/modules\n"
                                  "module stdio.so\nmodule g711.so\nmodule account.so\nmodule menu.so\n"
                                  "module ausine.so\nmodule aubridge.so\nmodule sndfile.so\n");
  write_file(far + "/accounts", "<sip:5002@127.0.0.1>;regint=0\n");
  sp_test::PeerOptions o;
  o.pipes = true;
  o.limit = 90;
  o.stopSignal = SIGTERM;
  o.stopGraceMs = 2000;
  sp_test::PeerProcess baresip({"baresip", "-f", far, "-s"}, o);
  ASSERT_TRUE(baresip.WaitForOutput("baresip is ready.", 10000));

  const int port = sp_test::free_loopback_port_pair();
  const int sip = sp_test::free_loopback_port_pair();
  ConfigText c;
  c.port = port;
  c.log_file = s.Path("logs/endpoint.log");
  c.endpoint = setting("sip_port_min", std::to_string(sip)) + setting("sip_port_max", std::to_string(sip + 5));
  write_file(s.Path("connector.config"), c.Text());
  Softphone program(s, {s.Path("connector.config")}, {"PULSE_SERVER=" + pulse.Server()});
  ASSERT_TRUE(wait_ping(port, 20000)) << program.Output();
  ASSERT_EQ("200 {\"RegisterDnResult\":true}",
            http(port, "POST", "/RegisterDn",
                 "{\"addresses\":[\"127.0.0.1:" + std::to_string(far_port) + "\"],\"users\":[\"5001\"]}"));
  ASSERT_TRUE(s.WaitLog("KsConnector::StartChannel(restart: true)", 10000));
  ASSERT_TRUE(wait_for([&] { return sp_test::loopback_port_taken(sip, true); }, 10000));

  baresip.Send("/dial sip:5001@127.0.0.1:" + std::to_string(sip) + "\n");
  ASSERT_TRUE(baresip.WaitForOutput("Call established", 15000)) << baresip.Output();
  // The program's session counts the call; baresip sends no call UUID header, so the list
  // is empty (a listed UUID is the connector tests' case, with sipp).
  EXPECT_TRUE(s.WaitLog("SessionEventHandler()", 5000));
  EXPECT_EQ("200 {\"UUIDs\":[]}", http(port, "GET", "/GetActiveCallUUIDs"));
  // What the program plays: baresip's 1000 Hz on the sink.
  const std::string played = s.Path("played.wav");
  bool heard_far = false;
  for (int i = 0; i < 3 && !heard_far; ++i) {
    sp_test::command_output("PULSE_SERVER=" + pulse.Server() + " timeout 3.5 parec -d spk.monitor --file-format=wav '" +
                            played + "' >/dev/null 2>&1");
    heard_far = sm_tone::HasTone(played, 1000);
  }
  EXPECT_TRUE(heard_far);

  // An empty list releases every call.
  EXPECT_EQ("200 {}", http(port, "POST", "/ReleaseActiveCallsUUIDs", "{\"UUIDS\":[]}"));
  EXPECT_TRUE(baresip.WaitForOutput("terminated", 10000)) << baresip.Output();
  // What baresip heard: the source's 700 Hz.
  const std::string heard = sp_test::command_output("ls '" + far + "/dump/' | grep -- '-dec.wav$' | head -1 | tr -d '\\n'");
  ASSERT_FALSE(heard.empty());
  baresip.Send("/quit\n");
  baresip.Wait(5000);
  EXPECT_TRUE(sm_tone::HasTone(far + "/dump/" + heard, 700));
  program.Stop();
}
