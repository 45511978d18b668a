/*
 * Checks the syslog layer end to end by reading back the datagrams it sends. SetUp opens a fake
 * socket and points the layer at it, each test then opens handles, reports and compares the
 * received lines, and TearDown returns the layer to the system log. The redirection is shared by
 * the whole process, so a test that left it set would affect the next one.
 */
#include "platform/syslog/plat_syslog.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "testsupport/fake_syslog_socket.h"

namespace {

// A datagram socket of the test's own that the layer reports to.
class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops here when the socket cannot be opened, before the layer is pointed at its path.
    ASSERT_NO_FATAL_FAILURE(m_socket.Open("plat_syslog"));
    plat::syslog_set_test_socket(m_socket.Path().c_str());
  }
  void TearDown() override { plat::syslog_set_test_socket(nullptr); }
  std::string Receive() { return m_socket.Receive(); }
  bool Pending() { return m_socket.Pending(); }
  sp_test::FakeSyslogSocket m_socket;
};

// The priority is the facility plus the level: LOG_USER is 8, so LOG_ERR (3) gives <11> and
// LOG_INFO (6) gives <14>. The event id lies above 2^31 and would come out negative if it were
// printed as a signed number.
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

// 300 bytes go in and the first 256 come out, as 512 hex digits, while the report itself still
// succeeds.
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
  // The refused reports must not have left a line on the socket either.
  EXPECT_FALSE(Pending());
  // Conversions in the text are characters, not a format.
  EXPECT_EQ(0, plat::syslog_report(b, false, 7, "%s %n %d", nullptr, 0));
  EXPECT_EQ("<14>[7] %s %n %d", Receive());
  plat::syslog_close(b);
}

// Opening a handle succeeds without a reachable socket; the failure shows in the report.
TEST_F(SyslogTest, MissingSocketFailsTheReport) {
  plat::syslog_set_test_socket((m_socket.Folder() + "/absent.sock").c_str());
  const int h = plat::syslog_open("phone");
  ASSERT_GE(h, 0);
  EXPECT_EQ(-1, plat::syslog_report(h, true, 1, "x", nullptr, 0));
  plat::syslog_close(h);
}

}  // namespace
