#include "platform/syslog/plat_syslog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

namespace {

// A datagram socket of the test's own that the layer reports to.
class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/plat_syslog_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    m_dir = dir;
    m_path = m_dir + "/log.sock";
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(m_fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", m_path.c_str());
    ASSERT_EQ(0, bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    plat::syslog_set_test_socket(m_path.c_str());
  }
  void TearDown() override {
    plat::syslog_set_test_socket(nullptr);
    if (m_fd >= 0) close(m_fd);
    unlink(m_path.c_str());
    rmdir(m_dir.c_str());
  }
  // The next datagram, or "" when none arrives within 5 s.
  std::string Receive() {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return "";
    char buffer[16384];
    const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : "";
  }
  bool Pending() {
    pollfd p{m_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  std::string m_dir, m_path;
  int m_fd = -1;
};

TEST_F(SyslogTest, LinesCarryPriorityIdTextAndHexData) {
  const int h = plat::syslog_open("phone");
  ASSERT_GE(h, 0);
  const unsigned char data[] = {0x00, 0x1F, 0xA0, 0xFF};
  struct Case {
    const char* what;
    bool error;
    const void* data;
    int length;
    std::string expected;
  } const cases[] = {
      {"error without data", true, nullptr, 0, "<11>[3221229587] alarm text"},
      {"information", false, nullptr, 0, "<14>[3221229587] alarm text"},
      {"data in hex", true, data, 4, "<11>[3221229587] alarm text 001FA0FF"},
      {"empty data", true, data, 0, "<11>[3221229587] alarm text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(0, plat::syslog_report(h, c.error, 3221229587u, "alarm text", c.data, c.length))
        << c.what;
    EXPECT_EQ(c.expected, Receive()) << c.what;
  }
  plat::syslog_close(h);
}

TEST_F(SyslogTest, DataIsCutAt256Bytes) {
  const int h = plat::syslog_open("phone");
  ASSERT_GE(h, 0);
  unsigned char data[300];
  for (int i = 0; i < 300; ++i) data[i] = 0xAB;
  ASSERT_EQ(0, plat::syslog_report(h, true, 1, "t", data, 300));
  const std::string line = Receive();
  std::string expected = "<11>[1] t ";
  for (int i = 0; i < plat::kSyslogDataMax; ++i) expected += "AB";
  EXPECT_EQ(expected, line);
  plat::syslog_close(h);
}

TEST_F(SyslogTest, ClosedOrUnknownHandlesAndFormatTextsInTheText) {
  EXPECT_EQ(-1, plat::syslog_open(nullptr));
  EXPECT_EQ(-1, plat::syslog_open(""));
  EXPECT_EQ(-1, plat::syslog_report(-1, true, 1, "x", nullptr, 0));
  EXPECT_EQ(-1, plat::syslog_report(4096, true, 1, "x", nullptr, 0));
  const int a = plat::syslog_open("one");
  const int b = plat::syslog_open("two");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  plat::syslog_close(a);
  EXPECT_EQ(-1, plat::syslog_report(a, true, 1, "x", nullptr, 0));
  EXPECT_FALSE(Pending());
  // Conversions in the text are characters, not a format.
  EXPECT_EQ(0, plat::syslog_report(b, false, 7, "%s %n %d", nullptr, 0));
  EXPECT_EQ("<14>[7] %s %n %d", Receive());
  plat::syslog_close(b);
}

TEST_F(SyslogTest, MissingSocketFailsTheReport) {
  plat::syslog_set_test_socket((m_dir + "/absent.sock").c_str());
  const int h = plat::syslog_open("phone");
  ASSERT_GE(h, 0);
  EXPECT_EQ(-1, plat::syslog_report(h, true, 1, "x", nullptr, 0));
  plat::syslog_close(h);
}

}  // namespace
