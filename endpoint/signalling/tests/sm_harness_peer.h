// Test support of the account tests against real peers: the endpoint harness (the core
// with SIP accounts, from a configuration file, verbs on stdin and events on stdout), a
// kamailio registrar with digest, and the scratch folder of a test.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sm_stack_fixture.h"
#include "testsupport/peer_process.h"

namespace sm_peer {

inline std::string Scratch(const std::string& name) {
  const std::string dir = "/tmp/sm_account_tests/" + name + "-" + std::to_string(getpid());
  sp_test::command_output("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  return dir;
}

inline std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& v : values)
    for (size_t at; (at = text.find(v.first)) != std::string::npos;) text.replace(at, v.first.size(), v.second);
  return text;
}

// What the harness's configuration holds: one connection per user, one proxy section.
struct EndpointConfig {
  std::string server;
  std::vector<std::string> users = {"1001"};
  std::string protocol = "UDP";
  std::string proxy;  // settings of proxy0, written as they are
  int sip_port_min = 0;
  int sip_port_max = 0;
  std::string endpoint;  // further endpoint settings
  std::string session;   // session settings (policy/session)
  std::string domains;   // further domains, written as they are
  std::string system;    // further sections of the system domain
  std::string diagnostics;  // further settings of system/diagnostics
  std::string public_address = "127.0.0.1";
  int log_level = 4;
  std::vector<std::string> launcher;  // the harness runs through it (prlimit and its options)
  std::string Text(const std::string& log) const {
    std::string sets;
    for (const auto& u : users)
      sets += "<Connectivity user=\"" + u + "\" server=\"" + server + "\" protocol=\"" + protocol + "\"/>";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<SipEndpoint xmlns=\"urn:softphone:sip-endpoint:configuration\">\n"
           "<Container name=\"Basic\">" + sets + "</Container>\n"
           "<Container name=\"Korvane\"><settings>\n"
           "<domain name=\"policy\"><section name=\"endpoint\">"
           "<setting name=\"public_address\" value=\"" + public_address + "\"/>"
           "<setting name=\"sip_port_min\" value=\"" + std::to_string(sip_port_min) + "\"/>"
           "<setting name=\"sip_port_max\" value=\"" + std::to_string(sip_port_max) + "\"/>" + endpoint +
           "</section><section name=\"session\">" + session + "</section></domain>\n"
           "<domain name=\"proxies\"><section name=\"proxy0\">" + proxy + "</section></domain>\n" + domains +
           "<domain name=\"system\"><section name=\"diagnostics\"><setting name=\"log_level\" value=\"" + std::to_string(log_level) + "\"/>"
           "<setting name=\"log_file\" value=\"" + log + "\"/>" + diagnostics + "</section>" + system + "</domain>\n"
           "</settings></Container>\n</SipEndpoint>\n";
  }
};

inline std::string Setting(const std::string& name, const std::string& value) {
  return "<setting name=\"" + name + "\" value=\"" + value + "\"/>";
}

// The harness's log (the logger names its files by their start time). The log library
// writes its lines into a mapped ".snapshot.log" first and moves them on to the file in
// blocks: while the snapshot is there the file ends with the last block moved (maybe in
// the middle of a line) and the snapshot holds the file's lines again and the newer ones.
// The file up to its last whole line, then what the snapshot has after that line.
inline std::string HarnessLog(const std::string& dir) {
  const std::string names = sp_test::command_output("ls -1 '" + dir + "'/endpoint*.log 2>/dev/null");
  std::string file, snapshot;
  for (size_t at = 0, end; at < names.size(); at = end + 1) {
    end = names.find('\n', at);
    if (end == std::string::npos) end = names.size();
    const std::string path = names.substr(at, end - at);
    const bool staged = path.find(".snapshot.log") != std::string::npos;
    if (!path.empty()) (staged ? snapshot : file) += sm_test::ReadFile(path);
  }
  for (std::string* text : {&file, &snapshot}) text->erase(std::remove(text->begin(), text->end(), '\0'), text->end());
  if (snapshot.empty()) return file;
  file.resize(file.rfind('\n') == std::string::npos ? 0 : file.rfind('\n') + 1);
  // The file's last line that starts with a time stamp ("12:34:56.789|").
  for (size_t end = file.size(); end > 0;) {
    const size_t begin = end >= 2 && file.rfind('\n', end - 2) != std::string::npos ? file.rfind('\n', end - 2) + 1 : 0;
    const std::string line = file.substr(begin, end - begin);
    if (line.size() > 13 && line[2] == ':' && line[5] == ':' && line[12] == '|') {
      const size_t at = snapshot.find(line);
      return at == std::string::npos ? file + snapshot : file + snapshot.substr(at + line.size());
    }
    end = begin;
  }
  return snapshot;
}

// While it lives, harnesses started take the stand-in media leg (silence, no engine) for
// their calls: tests that read the stand-in's counters or drive its simulated gathering.
struct StandInMedia {
  StandInMedia() { setenv("KS_HARNESS_STANDIN_MEDIA", "1", 1); }
  ~StandInMedia() { unsetenv("KS_HARNESS_STANDIN_MEDIA"); }
  StandInMedia(const StandInMedia&) = delete;
  StandInMedia& operator=(const StandInMedia&) = delete;
};

// The harness with SIP accounts under timeout, verbs on its stdin.
class Harness {
 public:
  Harness(const std::string& dir, const EndpointConfig& config, int limit = 90) : m_dir(dir) {
    std::ofstream(dir + "/endpoint.config") << config.Text(dir + "/endpoint.log");
    sp_test::PeerOptions o;
    o.pipes = true;
    o.limit = limit;
    o.stopSignal = SIGTERM;
    o.stopGraceMs = 2000;
    std::vector<std::string> argv = config.launcher;
    for (const std::string& a : {std::string(KS_ENDPOINT_HARNESS), std::string("-sip"), dir + "/endpoint.config"})
      argv.push_back(a);
    m_process.Start(argv, o);
  }
  ~Harness() {
    if (m_process.Running()) {
      m_process.Send("quit\n");
      m_process.Wait(10000);
    }
  }
  void Send(const std::string& verb) { m_process.Send(verb + "\n"); }
  bool WaitFor(const std::string& text, int ms = 15000) { return m_process.WaitForOutput(text, ms); }
  // How often the text appears in the output so far.
  int Count(const std::string& text) {
    const std::string out = m_process.Output();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  std::string Output() { return m_process.Output(); }
  // Sends quit and waits for the harness to end; its output.
  std::string Quit() {
    Send("quit");
    WaitFor("stopped", 20000);
    m_process.Wait(10000);
    return m_process.Output();
  }
  // The endpoint's log: the logger names its file after the start time.
  std::string Log() { return HarnessLog(m_dir); }

 private:
  std::string m_dir;
  sp_test::PeerProcess m_process;
};

// Where kamailio listens: loopback on a free port, or an address and port of a network
// namespace that the prefix (an nsenter command) enters.
struct KamailioPlace {
  std::string address = "127.0.0.1";
  int port = 0;
  std::string prefix;
};

// kamailio as registrar with digest (one fixed password), in the foreground.
class Kamailio {
 public:
  Kamailio(const std::string& dir, const std::string& password, const KamailioPlace& place = KamailioPlace())
      : m_dir(dir) {
    port = place.port > 0 ? place.port : sm_test::free_port();
    // The control socket's path must stay short, whatever the build folder's depth.
    ctl = m_sockets.Path("ctl.sock");
    const std::string cfg = dir + "/kamailio.cfg";
    std::ofstream(cfg) << Fill(sm_test::ReadFile(std::string(TEST_SOURCE_DIR) + "/kamailio/account_registrar.cfg"),
                               {{"@ADDR@", place.address},
                                {"@PORT@", std::to_string(port)},
                                {"@CTL@", ctl},
                                {"@PASSWORD@", password}});
    // exec: timeout(1) moves to a process group of its own, which the group kill at Stop
    // reaches only when timeout is the started process itself (nsenter execs as well).
    m_process.Start(sp_test::shell("exec " + place.prefix + "timeout 120 kamailio -f '" + cfg + "' -DD -E -Y '" +
                                   dir + "' -P '" + dir + "/kamailio.pid' > '" + dir + "/kamailio.log' 2>&1"));
    const bool loopback = place.prefix.empty();
    for (int i = 0; i < 500; ++i) {
      struct stat st;
      // Elsewhere than here the control socket's answer shows the listeners are up.
      if (stat(ctl.c_str(), &st) == 0 &&
          (loopback ? sp_test::loopback_port_taken(port, true) : Command("core.uptime").find("uptime") != std::string::npos)) {
        ready = true;
        break;
      }
      usleep(20000);
    }
  }
  ~Kamailio() { m_process.Stop(); }
  // ul.lookup of a user (numbers are sent as text).
  std::string Lookup(const std::string& user) { return Command("ul.lookup location 's:" + user + "'"); }
  std::string Command(const std::string& command) {
    return sp_test::command_output("timeout 10 kamcmd -s 'unix:" + ctl + "' " + command + " 2>&1");
  }
  std::string Log() { return sm_test::ReadFile(m_dir + "/kamailio.log"); }

  int port = 0;
  std::string ctl;
  bool ready = false;

 private:
  std::string m_dir;
  sp_test::ShortSocketFolder m_sockets{"kam"};  // outlives the process
  sp_test::PeerProcess m_process;
};

}  // namespace sm_peer
