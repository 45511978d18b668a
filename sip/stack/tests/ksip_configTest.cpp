/*
 * Tests lookups by section and key in an option list parsed from text, and the trace switch and
 * level taken from its log section. The trace settings outlive each call, so the second test sets
 * a known state before it checks the announcement and switches tracing off at the end.
 */
#include "util/ksip_config.h"

#include <gtest/gtest.h>

#include "ksip_test_sink.h"
#include "util/ksip_trace.h"

TEST(KsipConfig, Lookups) {
  TKVList* options = kvlist_from_text("(log=(verbose=Debug,x-ksipstack-trace-level=\"4\",n=5),sip=(port=\"5070\"),flat=\"x\")");
  ASSERT_NE(options, nullptr);
  // Section and key are found whatever their case.
  EXPECT_STREQ(ksip_config_get(options, "SIP", "Port"), "5070");
  EXPECT_EQ(ksip_config_get(options, "sip", "none"), nullptr);
  EXPECT_EQ(ksip_config_get(options, "flat", "x"), nullptr);   // section is no list
  EXPECT_EQ(ksip_config_get(options, "log", "n"), nullptr);    // key is no text
  EXPECT_EQ(ksip_config_get(nullptr, "sip", "port"), nullptr);
  EXPECT_EQ(ksip_config_get_int(options, "sip", "port", 1), 5070);
  // The last argument is what a missing key yields.
  EXPECT_EQ(ksip_config_get_int(options, "sip", "none", 17), 17);
  EXPECT_EQ(ksip_log_option_int(options, "x-ksipstack-trace-level", 0), 4);
  EXPECT_EQ(ksip_log_verbose_enabled(options), 1);
  kvlist_free(options);
}

TEST(KsipConfig, UpdateTraceLevel) {
  struct {
    const char* text;
    int on;
    int level;
  } cases[] = {
      {"(log=(verbose=all))", 1, 1},
      {"(log=(verbose=\"DEBUG\",x-ksipstack-trace-level=\"5\"))", 1, 5},
      {"(log=(verbose=standard))", 0, 0},
      {"(other=(a=b))", 0, 0},
  };
  for (const auto& c : cases) {
    TKVList* options = kvlist_from_text(c.text);
    ksip_update_trace_level(nullptr, options);
    EXPECT_EQ(ksip_trace_enabled(), c.on) << c.text;
    EXPECT_EQ(ksip_get_trace_level(), c.level) << c.text;
    kvlist_free(options);
  }
  // A change is announced under the settings in force before it.
  KsipTestSink sink;
  // The last case above left tracing off, so it is switched on for the announcement to reach the
  // sink.
  ksip_set_trace_level(1, 1);
  TKVList* options = kvlist_from_text("(log=(verbose=all,x-ksipstack-trace-level=\"3\"))");
  ksip_update_trace_level(nullptr, options);
  EXPECT_EQ(sink.Text(), "ksip: KSIP debug level changed to 3\n");
  kvlist_free(options);
  ksip_set_trace_level(0, 0);
}
