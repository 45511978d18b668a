/*
 * Checks which log messages end up as datagrams on a fake syslog socket, and their exact text. The
 * fixture points the platform layer at its own socket before a log is created, Create builds a log
 * that writes to syslog, and Receive reads back what was sent. One test does without a log handle
 * and drives output objects directly through ApplyEntry, WriteRecord and Close. Absence is checked
 * with a wait of 100 ms, arrival with up to 5000.
 */
#include "TLogSysLogOutput.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "TLogRecord.h"
#include "TLogServer.h"
#include "log_api.h"
#include "platform/syslog/plat_syslog.h"
#include "testsupport/fake_syslog_socket.h"

namespace {

// The system-log layer reports to a datagram socket of the test's own.
class SysLogOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(m_socket.Open("log_syslog"));
    plat::syslog_set_test_socket(m_socket.Path().c_str());
  }
  void TearDown() override {
    // The log is closed while the socket path is still set, so anything sent on closing stays
    // within the test.
    if (m_handle) log_close(m_handle);
    plat::syslog_set_test_socket(nullptr);
  }
  // The next line, or "" when none arrives within the wait.
  std::string Receive(int ms = 5000) { return m_socket.Receive(ms); }
  // A failed creation only records an error here, as EXPECT_EQ does not stop the test, so callers
  // assert a non-zero handle before going on.
  int Create(int app_type, const char* host = nullptr) {
    TKVList* options = kvlist_new();
    TKVList* section = kvlist_new();
    kvlist_add_string(section, "verbose", "all");
    kvlist_add_string(section, "all", "syslog");
    if (host) kvlist_add_string(section, "event-log-host", host);
    kvlist_add_list(options, "log", section);
    kvlist_free(section);
    TLogApplication app{1, "phone", app_type, nullptr, options, nullptr};
    EXPECT_EQ(0, log_create(&m_handle, &app, nullptr));
    kvlist_free(options);
    return m_handle;
  }
  sp_test::FakeSyslogSocket m_socket;
  int m_handle = 0;
};

TEST_F(SysLogOutputTest, OnlyAlarmsOfARegisteredSourceAreReported) {
  const int h = Create(43);
  ASSERT_NE(0, h);
  EXPECT_EQ(16u, log_get_verbose_mask(h));
  log_printf(h, "debug text\n");
  log_write_safe(h, 4117);  // a trace message
  log_write_safe(h, 4115, "Line down", "no carrier");
  // The number in brackets is 3221225472 (0xC0000000) plus the message id, here 4115. The leading
  // 11 is the syslog priority: facility 1 times 8 plus severity 3.
  EXPECT_EQ("<11>[3221229587] Line down, alarm condition(no carrier)", Receive());
  EXPECT_EQ("", Receive(100));
}

TEST_F(SysLogOutputTest, WithoutARegisteredSourceNothingIsReported) {
  const int h = Create(0);
  ASSERT_NE(0, h);
  log_write_safe(h, 4115, "Line down", "no carrier");
  EXPECT_EQ("", Receive(100));
}

TEST_F(SysLogOutputTest, ApplyEntryOpensOnlyThisComputersLog) {
  TLogServer server;
  snprintf(server.m_host_name, sizeof server.m_host_name, "%s", "phonehost");
  snprintf(server.m_app_name, sizeof server.m_app_name, "%s", "phone");
  server.m_event_source_registered = 1;
  TLogOutputEntry entry{};
  snprintf(entry.name, sizeof entry.name, "%s", "syslog");
  entry.mask = 31;
  struct Case {
    const char* event_log_host;
    int result;
  } const cases[] = {
      {"", 0},                  // the server's own host name
      {"localhost", 0},
      {"LOCALHOST", 0},
      {"PhoneHost", 0},
      {"far.example.com", 15},  // another computer: no remote open
  };
  for (const Case& c : cases) {
    snprintf(server.m_event_log_host, sizeof server.m_event_log_host, "%s", c.event_log_host);
    TLogSysLogOutput output(&server, &entry);
    EXPECT_EQ(c.result, output.ApplyEntry(&entry)) << c.event_log_host;
    // The entry's mask of 31 is narrowed to 16 even when the open is refused with 15.
    EXPECT_EQ(16u, output.m_mask) << c.event_log_host;
    TLogRecord* r = static_cast<TLogRecord*>(calloc(1, sizeof(TLogRecord)));
    r->level = LOG_LEVEL_STANDARD;
    r->message_id = 12;
    snprintf(r->text, sizeof r->text, "%s", "standard text");
    const unsigned char data[] = {0xDE, 0xAD};
    // The record only borrows this stack array, so free(r) below releases the record alone.
    r->data = const_cast<unsigned char*>(data);
    r->data_length = 2;
    EXPECT_EQ(c.result ? 1 : 0, output.WriteRecord(*r)) << c.event_log_host;
    free(r);
    EXPECT_EQ(c.result ? "" : "<11>[3221225484] standard text DEAD", Receive(c.result ? 100 : 5000))
        << c.event_log_host;
    EXPECT_EQ(0, output.Close());
    EXPECT_EQ(-1, output.m_handle);
  }
  TLogSysLogOutput output(&server, &entry);
  // A null entry is refused with 28 before the mask is narrowed, so it still holds the entry's 31.
  EXPECT_EQ(28, output.ApplyEntry(nullptr));
  EXPECT_EQ(31u, output.m_mask);
}

TEST_F(SysLogOutputTest, RemoteEventLogHostLeavesTheServerRunning) {
  const int h = Create(43, "far.example.com");
  ASSERT_NE(0, h);
  log_write_safe(h, 4115, "a", "b");
  EXPECT_EQ("", Receive(100));
}

}  // namespace
