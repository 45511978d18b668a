// Support for the CL2 tests over real sockets: a connection-library instance on the
// test's thread with a stack's transport manager, the pump that runs its polling, and
// the TLS material. Outside tools start from the shared launcher
// (testsupport/peer_process.h).
#pragma once
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "message/CKSIPBufferManager.h"
#include "message/CKSIPWMessageFactory.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "transport/KSIPTransportManager.h"
#include "cl2_test_doubles.h"
#include "common2/src/conn/tests/connlib_test_support.h"
#include "common2/src/conn/tests/fd_test_support.h"
#include "testsupport/peer_process.h"

namespace cl2_test {

inline std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string scratch(const char* name) {
  return std::string(TEST_BINARY_DIR) + "/cl2_" + std::to_string(getpid()) + "_" + name;
}

// The CA and certificates (made once per build folder, shared by test processes).
inline std::string tls_file(const char* name) {
  static std::string dir;
  if (dir.empty()) {
    std::string d = std::string(TEST_BINARY_DIR) + "/cl2_tls";
    std::string cmd = "mkdir -p '" + d + "' && cd '" + d + "' && (flock 9; [ -f done ] || sh '" + TEST_SOURCE_DIR +
                      "/cl2_tls_material.sh' >/dev/null 2>&1) 9>lock";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot make the test certificates";
    dir = d;
  }
  return dir + "/" + name;
}

// A started connection library with one stack's transports on it.
class NetStack {
 public:
  NetStack() : messages(&buffers), manager(&messages, &factory, &buffers), handler(&messages) {
    signal(SIGPIPE, SIG_IGN);
    manager.SetMessageHandler(&handler);
  }
  ~NetStack() { manager.SetMessageHandler(nullptr); }
  // Runs the polling until the condition holds or the time is up.
  bool Pump(const std::function<bool()>& done, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      int count = 0;
      ConnPollQueue(0, 20, &count);
    }
    return true;
  }
  void PumpFor(int ms) {
    Pump([] { return false; }, ms);
  }

  connlib_test::Started lib;
  CKSIPBufferManager buffers;
  CKSIPWMessageFactory messages;
  Factory factory;
  KSIPTransportManager manager;
  Handler handler;
};

inline std::string options_request(const char* transport, int localPort, int n) {
  std::string branch = "z9hG4bKcl2" + std::to_string(n);
  return std::string("OPTIONS sip:cl2@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/") + transport + " 127.0.0.1:" +
         std::to_string(localPort) + ";branch=" + branch +
         "\r\nMax-Forwards: 70\r\nFrom: <sip:t@127.0.0.1>;tag=" + std::to_string(n) +
         "\r\nTo: <sip:cl2@127.0.0.1>\r\nCall-ID: cl2-" + std::to_string(n) +
         "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace cl2_test
