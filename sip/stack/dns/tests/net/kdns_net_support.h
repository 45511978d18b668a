// Support for the resolver tests against real DNS servers on loopback port 53: the
// servers (dnsmasq on 127.0.0.2, two crafted python3-dnslib servers on 127.0.0.3 and
// 127.0.0.5) started once per test program and always stopped, the connection
// library's polling, the crafted servers' query logs, and dig as the outside oracle.
#pragma once
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/api/conn_connection.h"
#include "platform/os/plat_clock.h"
#include "testsupport/peer_process.h"

namespace kdns_net {

constexpr const char* kDnsmasq = "127.0.0.2";
constexpr const char* kCrafted = "127.0.0.3";
constexpr const char* kCrafted2 = "127.0.0.5";

inline std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string scratch(const std::string& name) {
  return std::string(TEST_BINARY_DIR) + "/kdns_net_" + std::to_string(getpid()) + "_" + name;
}

// Output of a shell command (bounded by timeout inside the command).
inline std::string run(const std::string& command) { return sp_test::command_output(command); }

// How the servers (and the capture) run from the shared launcher: they die with the
// test program, whatever ends it, their output goes to a file, and Stop asks with
// SIGTERM (1 s) before it kills.
inline sp_test::PeerOptions server_options(const std::string& output) {
  sp_test::PeerOptions o;
  o.output = output;
  o.dieWithParent = true;
  o.stopSignal = SIGTERM;
  o.stopGraceMs = 1000;
  return o;
}

// Runs the connection library's polling until done() or the time is up. With the fake
// clock on the library's own waits would not pass, so the wait is left to usleep.
inline bool pump(const std::function<bool()>& done, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    int count = 0;
    if (plat::fake_clock_active()) {
      ConnPollQueue(0, 0, &count);
      usleep(1000);
    } else {
      ConnPollQueue(CONN_MAIN_LOOP_FLAGS, 10, &count);  // with the library's timers
    }
  }
  return true;
}
inline void pump_for(int ms) {
  pump([] { return false; }, ms);
}

// One line of a crafted server's query log.
struct LoggedQuery {
  std::string transport;
  std::string qname;
  long id = -1, flags = -1, qd = -1, an = -1, ns = -1, ar = -1, qtype = -1, qclass = -1;
  bool edns = false;
};

// The value after "key": in a flat JSON line (numbers and texts without escapes).
inline std::string json_value(const std::string& line, const char* key) {
  std::string pattern = std::string("\"") + key + "\": ";
  size_t at = line.find(pattern);
  if (at == std::string::npos) return "";
  at += pattern.size();
  if (at < line.size() && line[at] == '"') {
    size_t end = line.find('"', at + 1);
    return end == std::string::npos ? "" : line.substr(at + 1, end - at - 1);
  }
  size_t end = line.find_first_of(",}", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}
inline long json_number(const std::string& line, const char* key) {
  std::string v = json_value(line, key);
  return v.empty() ? -1 : strtol(v.c_str(), nullptr, 10);
}

inline std::vector<LoggedQuery> queries(const std::string& log) {
  std::vector<LoggedQuery> out;
  std::istringstream in(read_file(log));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    LoggedQuery q;
    q.transport = json_value(line, "t");
    q.qname = json_value(line, "qname");
    q.id = json_number(line, "id");
    q.flags = json_number(line, "flags");
    q.qd = json_number(line, "qd");
    q.an = json_number(line, "an");
    q.ns = json_number(line, "ns");
    q.ar = json_number(line, "ar");
    q.qtype = json_number(line, "qtype");
    q.qclass = json_number(line, "qclass");
    q.edns = line.find("\"edns\": true") != std::string::npos;
    out.push_back(q);
  }
  return out;
}

// Queries of a log whose name begins with prefix.
inline std::vector<LoggedQuery> queries_for(const std::string& log, const std::string& prefix) {
  std::vector<LoggedQuery> out;
  for (const LoggedQuery& q : queries(log))
    if (q.qname.compare(0, prefix.size(), prefix) == 0) out.push_back(q);
  return out;
}

// What dig prints for a question, one answer per line (the oracle of the dnsmasq tests).
inline std::string dig_short(const std::string& args) {
  return run("timeout 10 dig @" + std::string(kDnsmasq) + " +short +tries=1 +time=2 " + args + " 2>&1");
}
inline std::string dig_status(const std::string& args) {
  std::string out = run("timeout 10 dig @" + std::string(kDnsmasq) + " +tries=1 +time=2 " + args + " 2>&1");
  size_t at = out.find("status: ");
  if (at == std::string::npos) return out;
  at += 8;
  return out.substr(at, out.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", at) - at);
}

// The servers of one test program.
class Servers {
 public:
  // Empty when every server answers, else what went wrong.
  std::string Start() {
    crafted_log = scratch("crafted.log");
    crafted2_log = scratch("crafted2.log");
    std::vector<std::string> dnsmasq = {"dnsmasq",       "--no-daemon",      "--conf-file=/dev/null",
                                        "--no-resolv",   "--no-hosts",       "--bind-interfaces",
                                        "--listen-address=127.0.0.2", "--port=53"};
    std::istringstream args(read_file(std::string(TEST_SOURCE_DIR) + "/kdns_dnsmasq.args"));
    for (std::string line; std::getline(args, line);)
      if (!line.empty() && line[0] == '-') dnsmasq.push_back(line);
    if (!dnsmasq_.Start(dnsmasq, server_options(scratch("dnsmasq.out")))) return "cannot start dnsmasq";
    std::string script = std::string(TEST_SOURCE_DIR) + "/kdns_crafted_server.py";
    if (!crafted_.Start({"/usr/bin/python3", script, "--address", kCrafted, "--port", "53", "--spoof-address",
                         "127.0.0.4", "--spoof-port", "5353", "--log", crafted_log, "--lifetime", "600"},
                        server_options(scratch("crafted.out"))))
      return "cannot start the crafted server";
    if (!crafted2_.Start({"/usr/bin/python3", script, "--address", kCrafted2, "--port", "53", "--spoof-address",
                          "127.0.0.6", "--spoof-port", "5354", "--log", crafted2_log, "--lifetime", "600"},
                         server_options(scratch("crafted2.out"))))
      return "cannot start the second crafted server";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      bool crafted = read_file(scratch("crafted.out")).find("ready") != std::string::npos &&
                     read_file(scratch("crafted2.out")).find("ready") != std::string::npos;
      if (crafted && dig_short("alpha.test A") == "10.1.0.1\n") return "";
      if (!dnsmasq_.Running() || !crafted_.Running() || !crafted2_.Running()) break;
      usleep(100000);
    }
    return "servers not ready: " + read_file(scratch("dnsmasq.out")) + read_file(scratch("crafted.out")) +
           read_file(scratch("crafted2.out"));
  }
  void Stop() {
    dnsmasq_.Stop();
    crafted_.Stop();
    crafted2_.Stop();
    for (const char* f : {"dnsmasq.out", "crafted.out", "crafted2.out", "crafted.log", "crafted2.log"})
      unlink(scratch(f).c_str());
  }
  std::string crafted_log;
  std::string crafted2_log;

 private:
  sp_test::PeerProcess dnsmasq_;
  sp_test::PeerProcess crafted_;
  sp_test::PeerProcess crafted2_;
};

}  // namespace kdns_net
