// Test support of the call tests against real peers: the endpoint harness with one
// account on its own SIP port that does not register, its session events by call, and
// its log.
#pragma once
#include <ctype.h>
#include <stdlib.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "sm_harness_peer.h"

namespace sm_peer {

inline int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The harness with one account on a fixed SIP port of its own, not registering; server
// is the account's SIP server (sipp as UAS, or only an address for incoming calls).
struct CallEndpoint {
  CallEndpoint(const std::string& dir, const std::string& server, const std::string& session,
               const std::string& endpoint = "", const std::string& system = "", const std::string& proxy = "",
               const std::vector<std::string>& launcher = {})
      : dir(dir) {
    EndpointConfig c;
    c.server = server;
    c.launcher = launcher;
    sip_port = sm_test::free_port();
    c.sip_port_min = sip_port;
    c.sip_port_max = sip_port;
    c.proxy = Setting("reg_timeout", "0") + proxy;
    // The test's own settings first: the first of two equal names is the one read.
    c.session = session + Setting("dtmf_method", "rfc2833");
    c.endpoint = endpoint;
    c.system = system;
    c.domains = "<domain name=\"codecs\"><section name=\"enabled\">" + Setting("audio", "pcmu,pcma,telephone-event") +
                "</section></domain>\n";
    harness.reset(new Harness(dir, c));
    ready = harness->WaitFor("event 0 200", 20000);
  }
  ~CallEndpoint() {
    if (harness) harness->Quit();
  }
  // The id of the n-th call that raised the event (session lines "session <id> <event> ").
  int CallId(int event, int n = 0) {
    const std::string out = harness->Output();
    const std::string tail = " " + std::to_string(event) + " ";
    int i = 0;
    for (size_t at = out.find("session "); at != std::string::npos; at = out.find("session ", at + 1)) {
      const size_t digits = at + 8;
      size_t end = digits;
      while (end < out.size() && isdigit(static_cast<unsigned char>(out[end]))) ++end;
      if (end == digits || out.compare(end, tail.size(), tail) != 0) continue;
      if (i++ == n) return std::stoi(out.substr(digits, end - digits));
    }
    return -1;
  }
  bool WaitEvent(int event, int n = 0, int ms = 15000) {
    for (int waited = 0; waited < ms; waited += 50) {
      if (CallId(event, n) >= 0) return true;
      usleep(50000);
    }
    return false;
  }
  // The account id the main loop's N command names.
  int AccountId() {
    const std::string log = Log();
    const size_t at = log.find("):connection-event");
    const size_t open = at == std::string::npos ? at : log.rfind("KSeptAccount(", at);
    return open == std::string::npos ? -1 : atoi(log.c_str() + open + 13);
  }
  // The log files of the run (the logger names them by their start time).
  std::string Log() { return HarnessLog(dir); }
  bool WaitLog(const std::string& text, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 50) {
      if (Log().find(text) != std::string::npos) return true;
      usleep(50000);
    }
    return false;
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(sip_port); }
  std::string dir;
  std::unique_ptr<Harness> harness;
  int sip_port = 0;
  bool ready = false;
};

inline std::string CallSettings(std::initializer_list<std::pair<const char*, const char*>> values) {
  std::string s;
  for (const auto& v : values) s += Setting(v.first, v.second);
  return s;
}

// A sipp scenario of this folder under an outer timeout (sipp's own does not end a run
// that gets no answer). As UAC it calls target from source; as UAS it listens.
struct SippScenario {
  SippScenario(const std::string& dir, const std::string& scenario, const std::map<std::string, std::string>& fills,
               const std::string& target = "", const std::string& source = "127.0.0.1", int calls = 1,
               const std::string& tag = "") {
    port = sm_test::free_port();
    const std::string name = scenario + tag;
    log = dir + "/sipp-" + name + ".log";
    messages = dir + "/sipp-" + name + ".msg";
    const std::string file = dir + "/" + name + ".xml";
    std::ofstream(file) << sm_peer::Fill(sm_test::ReadFile(std::string(TEST_SOURCE_DIR) + "/sipp/" + scenario + ".xml"),
                                         fills);
    process.Start(sp_test::shell("timeout 40 sipp -sf '" + file + "' " + target + " -i " + source + " -p " +
                                 std::to_string(port) + " -m " + std::to_string(calls) +
                                 " -timeout 30 -nostdin -trace_logs -log_file '" + log +
                                 "' -trace_msg -message_file '" + messages + "' > '" + dir + "/sipp-" + name +
                                 ".out' 2>&1"));
    if (target.empty())
      for (int i = 0; i < 250 && !sp_test::loopback_port_taken(port, true); ++i) usleep(20000);
  }
  int Finish(int ms = 35000) {
    process.Wait(ms);
    return process.Status();
  }
  std::string Messages() { return sm_test::ReadFile(messages); }
  std::string Why() { return sm_test::ReadFile(log) + sm_test::ReadFile(messages); }
  int port = 0;
  std::string log;
  std::string messages;
  sp_test::PeerProcess process;
};

}  // namespace sm_peer
