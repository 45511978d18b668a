// The real softphone program as the tests start it: a copy in a scratch folder of the
// test's own (so the working folder and the default configuration files are the test's),
// a runtime folder of its own under /tmp (short, for the instance sockets), the test
// program's Xvfb display, and every process under timeout. Requests go through curl.
#pragma once
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gui_test_env.h"
#include "testsupport/peer_port.h"
#include "testsupport/peer_process.h"

namespace prog_test {

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

inline bool wait_for(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

inline std::string setting(const std::string& name, const std::string& value) {
  return "<setting name=\"" + name + "\" value=\"" + value + "\"/>";
}

// A configuration file: connector mode when port > 0. The log goes to log_file.
struct ConfigText {
  int port = 0;
  int auto_restart = 1;
  std::string log_file;
  int reg_timeout = 0;
  std::string session = setting("auto_answer", "1");
  std::string media;
  std::string endpoint;

  std::string Text() const {
    std::string connector = port > 0 ? "<section name=\"connector\">" + setting("port", std::to_string(port)) +
                                           setting("auto_restart", std::to_string(auto_restart)) + "</section>"
                                     : "";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<SipEndpoint xmlns=\"urn:softphone:sip-endpoint:configuration\">\n"
           "  <Container name=\"Basic\">\n"
           "    <Connectivity user=\"none\" server=\"127.0.0.1:9\" protocol=\"UDP\"/>\n"
           "  </Container>\n"
           "  <Container name=\"Korvane\"><settings>\n"
           "    <domain name=\"policy\">" +
           connector + "<section name=\"session\">" + session + "</section><section name=\"device\">" +
           setting("use_headset", "0") + "</section><section name=\"endpoint\">" + setting("public_address", "127.0.0.1") +
           endpoint + "</section></domain>\n" +
           "    <domain name=\"proxies\"><section name=\"proxy0\">" + setting("reg_timeout", std::to_string(reg_timeout)) +
           "</section></domain>\n"
           "    <domain name=\"system\"><section name=\"diagnostics\">" +
           setting("log_level", "4") + (log_file.empty() ? "" : setting("log_file", log_file)) +
           "</section><section name=\"media\">" + media + "</section></domain>\n" +
           "  </settings></Container>\n"
           "</SipEndpoint>\n";
  }
};

// The program's folder and runtime folder.
class Scratch {
 public:
  explicit Scratch(const std::string& name) {
    dir_ = std::string(TEST_BINARY_DIR) + "/prog_" + std::to_string(getpid()) + "_" + name;
    sp_test::command_output("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "/logs' && { cp -l '" SOFTPHONE_PROGRAM "' '" +
                            dir_ + "/softphone' 2>/dev/null || cp '" SOFTPHONE_PROGRAM "' '" + dir_ + "/softphone'; }");
    char pattern[] = "/tmp/spx_XXXXXX";
    if (mkdtemp(pattern)) run_ = pattern;
  }
  // The folder stays after a failure, for its logs.
  ~Scratch() {
    if (!run_.empty()) sp_test::command_output("rm -rf '" + run_ + "'");
    if (!::testing::Test::HasFailure()) sp_test::command_output("rm -rf '" + dir_ + "'");
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& Run() const { return run_; }
  std::string Program() const { return dir_ + "/softphone"; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The default log folder's files, or a folder of the test's.
  std::string Log(const std::string& folder = "logs") const {
    std::string all;
    const std::string at = Path(folder);
    if (DIR* d = opendir(at.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') all += read_file(at + "/" + e->d_name);
      closedir(d);
    }
    return all;
  }
  bool LogHas(const std::string& part, const std::string& folder = "logs") const {
    return Log(folder).find(part) != std::string::npos;
  }
  bool WaitLog(const std::string& part, int ms, const std::string& folder = "logs") const {
    return wait_for([&] { return LogHas(part, folder); }, ms);
  }
  // The instance's shared section: the published frame handle's bytes, then the flag.
  std::string Section() const { return read_file(run_ + "/softphone/instance.section"); }

 private:
  std::string dir_;
  std::string run_;
};

// One start of the program; its standard output and error go to a file.
class Softphone {
 public:
  Softphone(const Scratch& scratch, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    static int serial = 0;
    output_ = scratch.Path("out-" + std::to_string(++serial) + ".txt");
    std::vector<std::string> argv{"env",
                                  "DISPLAY=" + gui_test::display(),
                                  "NO_AT_BRIDGE=1",
                                  "GDK_BACKEND=x11",
                                  "XDG_RUNTIME_DIR=" + scratch.Run(),
                                  "LSAN_OPTIONS=suppressions=" TEST_SOURCE_DIR "/softphone.lsan.supp:print_suppressions=0"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(scratch.Program());
    argv.insert(argv.end(), args.begin(), args.end());
    sp_test::PeerOptions o;
    o.limit = 90;
    o.output = output_;
    o.nullInput = true;
    o.folder = "/";
    o.stopSignal = SIGTERM;
    o.stopGraceMs = 5000;
    process_.Start(argv, o);
  }
  bool Running() { return process_.Running(); }
  // The exit status, or -1 while it still runs after ms.
  int WaitExit(int ms) { return process_.WaitExit(ms); }
  int Stop() { return process_.Stop(); }
  std::string Output() const { return read_file(output_); }

 private:
  std::string output_;
  sp_test::PeerProcess process_;
};

// "<status> <body>" of one request; status 000 when nothing answered.
inline std::string http(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  std::string command = "curl -s --max-time 10 -w ' %{http_code}' -X " + method;
  if (method == "POST") command += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
  command += " 'http://127.0.0.1:" + std::to_string(port) + path + "'";
  const std::string out = sp_test::command_output("timeout 15 " + command + " 2>/dev/null");
  const size_t cut = out.rfind(' ');
  if (cut == std::string::npos) return out;
  return out.substr(cut + 1) + " " + out.substr(0, cut);
}

inline bool wait_ping(int port, int ms) {
  return wait_for([&] { return http(port, "GET", "/Ping") == "200 {\"PingResult\":[]}"; }, ms);
}

// The processes whose command line holds text (pgrep -f), excluding none.
inline std::vector<int> pids_of(const std::string& text) {
  std::vector<int> pids;
  std::istringstream in(sp_test::command_output("pgrep -f '^" + text + "'"));
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// A sipp registrar answering every REGISTER with 200.
inline std::string registrar_scenario() {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
         "<scenario name=\"reg_uas\">\n"
         "  <label id=\"1\"/>\n"
         "  <recv request=\"REGISTER\"/>\n"
         "  <send next=\"1\"><![CDATA[\n\n"
         "      SIP/2.0 200 OK\n"
         "      [last_Via:]\n"
         "      [last_From:]\n"
         "      [last_To:];tag=reg[call_number]\n"
         "      [last_Call-ID:]\n"
         "      [last_CSeq:]\n"
         "      [last_Contact:]\n"
         "      Content-Length: 0\n\n"
         "  ]]></send>\n"
         "</scenario>\n";
}

}  // namespace prog_test
