// A datagram socket of the test's own, in a new temporary folder, that stands in for
// the system log: the test points the system-log layer at Path()
// (plat::syslog_set_test_socket) and reads every report as one datagram. Header only;
// links no project library.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace sp_test {

class FakeSyslogSocket {
 public:
  FakeSyslogSocket() = default;
  FakeSyslogSocket(const FakeSyslogSocket&) = delete;
  FakeSyslogSocket& operator=(const FakeSyslogSocket&) = delete;
  ~FakeSyslogSocket() { Close(); }

  // Makes the folder /tmp/<prefix>_XXXXXX and binds log.sock in it; call it under
  // ASSERT_NO_FATAL_FAILURE.
  void Open(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    ASSERT_NE(nullptr, mkdtemp(dir.data()));
    m_dir = dir.data();
    m_path = m_dir + "/log.sock";
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(m_fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", m_path.c_str());
    ASSERT_EQ(0, bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  }
  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    if (!m_path.empty()) unlink(m_path.c_str());
    if (!m_dir.empty()) rmdir(m_dir.c_str());
    m_path.clear();
    m_dir.clear();
  }

  const std::string& Path() const { return m_path; }
  const std::string& Folder() const { return m_dir; }

  // The next datagram, or "" when none arrives within ms.
  std::string Receive(int ms = 5000) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "";
    char buffer[16384];
    const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : "";
  }
  // Whether a datagram waits now.
  bool Pending() {
    pollfd p{m_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  std::string m_dir;
  std::string m_path;
  int m_fd = -1;
};

}  // namespace sp_test
