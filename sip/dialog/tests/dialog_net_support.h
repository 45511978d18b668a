// Test support of the dialog runs against real peers: a whole stack on the connection
// library (CL2 UDP and TCP listeners on loopback, CL2 transports, the library's own
// timers under the timer adapter), with the dialog manager and the dialog tests'
// transaction factory, and one outside program run under `timeout`.
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "sip/stack/cl2/CKCL2SIPListener.h"
#include "dialog_test_support.h"
#include "sip/stack/tests/cl2_net_support.h"
#include "testsupport/peer_port.h"
#include "testsupport/peer_process.h"

namespace dialog_test {

// A file of this test run in the build folder.
inline std::string scratch_path(const std::string& name) {
  return std::string(TEST_BINARY_DIR) + "/dlg_" + std::to_string(getpid()) + "_" + name;
}

inline std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The output of a shell command (bounded in time).
inline std::string run(const std::string& command) {
  return sp_test::command_output("timeout 10 " + command + " 2>&1");
}

// Waits (bounded) until the peer itself holds its port (not another program that took
// it first); false when it ended first.
inline bool wait_for_port(sp_test::PeerProcess& peer, int port, bool udp, int ms = 10000) {
  return sp_test::wait_for_peer_port(peer, port, udp, ms);
}

// A capture of a loopback port (SIP decoded on it) into file for up to seconds, until
// stopped; *ready says whether it has shown a packet yet (it starts some time after it
// says so, so datagrams probe the port until one shows).
inline std::unique_ptr<sp_test::PeerProcess> start_port_capture(const std::string& file, int port, int seconds,
                                                               bool* ready) {
  sp_test::PeerOptions o;
  o.limit = seconds + 20;
  o.output = file + ".log";
  o.nullInput = true;
  o.stopSignal = SIGINT;
  o.stopGraceMs = 5000;
  const std::string p = std::to_string(port);
  auto capture = std::make_unique<sp_test::PeerProcess>(
      std::vector<std::string>{"tshark", "-i", "lo", "-a", "duration:" + std::to_string(seconds), "-f", "port " + p,
                               "-d", "udp.port==" + p + ",sip", "-d", "tcp.port==" + p + ",sip", "-l", "-P", "-w", file},
      o);
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 400 && read_text(file + ".log").find(" UDP ") == std::string::npos; ++i) {
    sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    usleep(50000);
  }
  close(probe);
  *ready = read_text(file + ".log").find(" UDP ") != std::string::npos;
  return capture;
}

class NetDialogStack {
 public:
  NetDialogStack()
      : messages(&buffers),
        transports(&messages, &factory, &buffers),
        errors(&messages),
        manager(&messages, &transports, &transaction_factory, nullptr),
        dialogs(nullptr, &manager),
        udp(&transports, "127.0.0.1", 0, 1, 0),
        tcp(&transports, "127.0.0.1", 0, 0, 0) {
    signal(SIGPIPE, SIG_IGN);
    // The library's timers, as the endpoint runs them.
    ksip_set_lib_timers(nullptr);
    ksip_stack_test::WireManager(manager, wheel, non_matched, transaction_factory, invite_tu, errors, messages);
    transaction_factory.dialogs = &dialogs;
    udp.SetAddress("127.0.0.1");
    tcp.SetAddress("127.0.0.1");
    ready = lib.status == 0 && udp.Open() > 0 && tcp.Open() > 0;
    if (ready) factory.SetUdpListener(udp.GetListenSocket());
  }
  ~NetDialogStack() {
    dialogs.Stop();
    udp.Close();
    tcp.Close();
  }
  // Runs the library's polling, with its timers (flag 0x80), until done() holds or the
  // time is up.
  bool Pump(const std::function<bool()>& done, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      int count = 0;
      ConnPollQueue(0x80, 20, &count);
    }
    return true;
  }
  int UdpPort() const { return udp.GetPort(); }
  int TcpPort() const { return tcp.GetPort(); }
  // The listener port of a transport type (1 UDP, 2 TCP).
  int Port(int type) const { return type == 1 ? UdpPort() : TcpPort(); }

  connlib_test::Started lib;
  CKSIPBufferManager buffers;
  CKSIPWMessageFactory messages;
  cl2_test::Factory factory;
  KSIPTransportManager transports;
  DialogTransactionFactory transaction_factory;
  CKSIPErrorTU errors;
  ksip_stack_test::InviteTU invite_tu;
  ksip_stack_test::NonMatched non_matched;
  ktime_wheel_cmnlib wheel;
  CKSIPTransactionManager manager;
  CKSIPDialogManager dialogs;
  CKCL2SIPListener udp;
  CKCL2SIPListener tcp;
  bool ready = false;
};

}  // namespace dialog_test
