/*
 * Checks which traces reach the log under which flags, how errors are counted, and the shape of a
 * byte dump. Output is read back through the captured log sink.
 */
#include "api/conn_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "conn_test_support.h"

using conn_support::FakeInstance;
using conn_support::LogCapture;

namespace {
// The instance is built before the capture, so whatever its start-up logs is not in the text
// compared.
struct TraceTest : conn_support::OptionsTest {
  FakeInstance instance;
  LogCapture log;
};
}  // namespace

TEST_F(TraceTest, GuardedTracesFollowTheFlags) {
  conn_trace_if(CONN_TF_TRACE, "trace %d\n", 1);
  EXPECT_EQ(log.text(), "");  // only errors are on by default
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
  conn_trace_if(CONN_TF_TRACE, "trace %d\n", 2);
  conn_trace_stamped("stamped\n");
  EXPECT_EQ(log.text(), "trace 2\nstamped\n");
}

TEST_F(TraceTest, ErrorReportCountsBeforeItPrints) {
  conn_error_report("unit", 42, "Invalid argument '%s' == null\n", "x");
  EXPECT_EQ(log.text(), "error: unit:42 Invalid argument 'x' == null\n");
  EXPECT_EQ(instance.errors(), 1);
  // The call replaces the whole flag set, so leaving out CONN_TF_ERROR switches errors off.
  conn_set_trace_flags(CONN_TF_TRACE);
  conn_error_report("unit", 43, "again\n");
  EXPECT_EQ(instance.errors(), 1);  // counted only while the error flag is on
}

TEST_F(TraceTest, DumpPrintsLabelCountAndAtMost32Bytes) {
  unsigned char bytes[40];
  for (int i = 0; i < 40; ++i) bytes[i] = static_cast<unsigned char>('A' + i % 26);
  conn_trace_dump("data", bytes, 40);
  std::string t = log.text();
  // The label line gives the full length, 40, although only 32 bytes are printed.
  EXPECT_EQ(t.rfind("data 40\n", 0), 0u) << t;
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 3);  // the label and two lines of 16
}
