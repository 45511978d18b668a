/*
 * Checks how ConnGetErrorText turns an exception event into one line of text, and how it reports
 * arguments it refuses. The fixture prepares a valid event whose data points to its own error
 * record, so a test can change that record and format the same event again. Refusals answer 1014,
 * with the log entry and the instance's error count depending on the trace flags.
 */
#include "instance/ConnEvent.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "api/ConnStatus.h"
#include "conn_test_support.h"

using conn_support::FakeInstance;
using conn_support::LogCapture;

namespace {
struct Fixture : conn_support::OptionsTest {
  CONN_EVENT event{};
  PORT_ERROR_INFO info{};
  // 400 is the smallest size the call accepts, so 399 serves as the failing size below.
  char msg[400];
  void SetUp() override {
    OptionsTest::SetUp();
    info.status = 1008;
    info.os_error = 10054;
    event.event = CONN_EVENT_EXCEPTION;
    event.data = &info;
    event.size = sizeof(info);
  }
};
}  // namespace

TEST_F(Fixture, FormatsExceptionWithoutAddress) {
  int status = 0, os_error = 0;
  ASSERT_EQ(ConnGetErrorText(&event, msg, sizeof(msg), &status, &os_error), 0);
  // The blank before the line end stays when there is no address; with one, the address follows
  // it.
  EXPECT_STREQ(msg, "connlib exception - send (1008) os err - econnreset(10054) \n");
  EXPECT_EQ(status, 1008);
  EXPECT_EQ(os_error, 10054);
}

TEST_F(Fixture, FormatsExceptionWithAddress) {
  CONN_ADDRESS a;
  ASSERT_EQ(ConnInitHostPortAddress(&a, "sip.example.com", 5060), 0);
  info.address = &a;
  info.os_error = 4711;
  // The two results for status and system error are optional, and null simply leaves them out.
  ASSERT_EQ(ConnGetErrorText(&event, msg, sizeof(msg), nullptr, nullptr), 0);
  EXPECT_STREQ(msg, "connlib exception - send (1008) os err - unknown(4711) sip.example.com[5060]\n");
}

TEST_F(Fixture, RefusesBadArgumentsWithCountedReports) {
  FakeInstance instance;
  LogCapture log;
  CONN_EVENT wrong_kind = event;
  wrong_kind.event = 3;
  CONN_EVENT no_data = event;
  no_data.data = nullptr;
  CONN_EVENT short_data = event;
  short_data.size = 12 - 1;
  struct Case {
    const CONN_EVENT* event;
    char* msg;
    int size;
    const char* text;
  };
  // Each row breaks one argument and keeps the rest valid, so the logged text shows which check
  // fired.
  const Case cases[] = {
      {&event, nullptr, 400, "Invalid argument 'msg' == null\n"},
      {&event, msg, 399, "Invalid argument 'size >= CONN_MIN_ERROR_STRING' value\n"},
      {nullptr, msg, 400, "Invalid argument 'event' == null\n"},
      {&wrong_kind, msg, 400, "Invalid argument 'event->event==CONN_EVENT_EXCEPTION' value\n"},
      {&no_data, msg, 400, "Invalid argument 'event->data' == null\n"},
      {&short_data, msg, 400, "Invalid argument 'event->size == sizeof( PORT_ERROR_INFO)' value\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(ConnGetErrorText(c.event, c.msg, c.size, nullptr, nullptr), 1014) << c.text;
    EXPECT_TRUE(conn_support::glob(log.text(), std::string("error: ConnEvent:* ") + c.text)) << log.text();
    // One refusal adds exactly one to the count, which runs on over the rows while the log is
    // cleared for each.
    EXPECT_EQ(instance.errors(), ++n);
  }
}

TEST_F(Fixture, ErrorsAreNeitherTracedNorCountedWithoutTheErrorFlag) {
  FakeInstance instance;
  LogCapture log;
  conn_set_trace_flags(0);
  // The bad size is still refused; clearing the flags silences just the report and the count.
  EXPECT_EQ(ConnGetErrorText(&event, msg, 399, nullptr, nullptr), 1014);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(instance.errors(), 0);
}
