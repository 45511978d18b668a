// Test support: a started connection library on the test's thread, the captured common
// log, a loopback UDP/TCP peer socket and the pump that runs the library's polling.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common2/src/base/cmn_log.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/api/conn_connection.h"

namespace sm_test {

// Every line of the common log, with the sink's time stamp left as "T".
class LogCapture {
 public:
  LogCapture() { cmn_set_log_callback(this, &LogCapture::Callback); }
  ~LogCapture() { cmn_set_log_callback(nullptr, nullptr); }
  std::string Text() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_text;
  }
  bool Has(const std::string& part) { return Text().find(part) != std::string::npos; }
  int Count(const std::string& part) {
    std::string t = Text();
    int n = 0;
    for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + 1)) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_text.clear();
  }

 private:
  static int Callback(void* context, int, const char* format, va_list args) {
    auto* self = static_cast<LogCapture*>(context);
    std::string f = format ? format : "";
    for (size_t at = f.find("%.3T"); at != std::string::npos; at = f.find("%.3T")) f.replace(at, 4, "T");
    char buffer[16384];
    vsnprintf(buffer, sizeof buffer, f.c_str(), args);
    std::lock_guard<std::mutex> hold(self->m_lock);
    self->m_text += buffer;
    return 0;
  }
  std::mutex m_lock;
  std::string m_text;
};

struct Library {
  Library() {
    CONN_STARTUP_INFO info = {};
    info.provider = CONN_PROVIDER_SELECT;
    ConnLib* lib = nullptr;
    status = ConnStartup(&info, nullptr, &lib);
  }
  ~Library() {
    if (status == 0) {
      ConnShutDown();
      ConnCleanup();
    }
  }
  // Polls until done() or the time is up; done() at the end.
  static bool Pump(const std::function<bool()>& done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      int count = 0;
      ConnPollQueue(0, 0, &count);
      conn_wait(nullptr, 10, CONN_MAIN_LOOP_FLAGS);
    }
    return true;
  }
  int status = -1;
};

// A file's whole text, empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int bound_socket(int type, int* port) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(*port));
  socklen_t n = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

// A port free for UDP and TCP on loopback at the time of the call.
inline int free_port() {
  for (int tries = 0; tries < 50; ++tries) {
    int port = 0;
    int u = bound_socket(SOCK_DGRAM, &port);
    if (u < 0) continue;
    int t = bound_socket(SOCK_STREAM, &port);
    close(u);
    if (t >= 0) {
      close(t);
      return port;
    }
  }
  return 0;
}

// A UDP peer on loopback that sends requests and reads what comes back.
class UdpPeer {
 public:
  UdpPeer() { m_fd = bound_socket(SOCK_DGRAM, &port); }
  ~UdpPeer() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Send(const std::string& text, int to_port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(to_port));
    return sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(text.size());
  }
  // One datagram, or empty; the library is polled meanwhile. from_port gets the sender's port.
  std::string Receive(int ms = 3000, int* from_port = nullptr) {
    std::string got;
    Library::Pump([&] {
      pollfd p = {m_fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return false;
      char buffer[65536];
      sockaddr_in from = {};
      socklen_t n = sizeof from;
      ssize_t r = recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (r <= 0) return false;
      if (from_port) *from_port = ntohs(from.sin_port);
      got.assign(buffer, static_cast<size_t>(r));
      return true;
    }, ms);
    return got;
  }
  int port = 0;

 private:
  int m_fd = -1;
};

// A request from the peer at 127.0.0.1:from_port.
inline std::string Request(const std::string& method, int from_port, int n, const std::string& to_tag = "",
                           const std::string& extra = "", const std::string& transport = "UDP") {
  std::string port = std::to_string(from_port);
  return method + " sip:stack@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/" + transport + " 127.0.0.1:" + port + ";branch=z9hG4bKsm" + std::to_string(n) + "\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:peer@127.0.0.1:" + port + ">;tag=peer-" + std::to_string(n) + "\r\n"
         "To: <sip:stack@127.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n"
         "Call-ID: sm-" + std::to_string(n) + "@127.0.0.1\r\n"
         "CSeq: 1 " + method + "\r\n" + extra +
         "Content-Length: 0\r\n\r\n";
}

}  // namespace sm_test
