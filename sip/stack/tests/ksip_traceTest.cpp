/*
 * Sends trace calls through the real level filter into a capturing sink and compares the text. The
 * switch and level are global, so each test sets them first and turns tracing off at the end.
 */
#include "util/ksip_trace.h"

#include <gtest/gtest.h>

#include "ksip_test_sink.h"

TEST(KsipTrace, LevelsFilter) {
  KsipTestSink sink;
  // The first argument is the switch: with 0, even level 5 lets nothing through.
  ksip_set_trace_level(0, 5);
  ksip_trace1("ksip:off\n");
  ksip_trace(1, "ksip:off\n");
  EXPECT_EQ(sink.Text(), "");

  ksip_set_trace_level(1, 3);
  EXPECT_EQ(ksip_trace_enabled(), 1);
  EXPECT_EQ(ksip_get_trace_level(), 3);
  ksip_trace1("ksip:1 %d\n", 1);
  ksip_trace3("ksip:3 %s\n", "x");
  ksip_trace4("ksip:4\n");
  ksip_trace5("ksip:5\n");
  ksip_trace(3, "ksip:t3\n");
  ksip_trace(4, "ksip:t4\n");
  EXPECT_EQ(sink.Text(), "ksip:1 1\nksip:3 x\nksip:t3\n");
  ksip_set_trace_level(0, 0);
}

TEST(KsipTrace, UnconditionalPrintsAndTimeStamp) {
  KsipTestSink sink;
  ksip_set_trace_level(0, 0);
  ksip_print("ksip:always %d\n", 7);
  ksip_print_level(2, 99);
  EXPECT_EQ(sink.Text(), "ksip:always 7\n");
  sink.ClearText();
  ksip_set_trace_level(1, 4);
  ksip_trace4("ksip:TW-TIMER[%d]:SET@%.3T\n", 3);
  EXPECT_EQ(sink.Text().find("%.3T"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(sink.Text().rfind("ksip:TW-TIMER[3]:SET@", 0), 0u);
  ksip_set_trace_level(0, 0);
}
