/*
 * Checks the statistics counters by difference: a test reads a value, makes the counting call and
 * expects the exact growth. The counters are shared by the whole process, so a baseline is taken
 * first instead of assuming zero. The small readers copy a full table and pick one entry, while
 * the histogram test also pins the clock so that elapsed times are exact.
 */
#include "util/ksip_stats.h"

#include <gtest/gtest.h>
#include <string.h>

#include "message/CKSIPWMessage.h"
#include "platform/os/plat_clock.h"

namespace {
// The getter fills a whole table, so the array needs KSIP_STATS_OBJECT_KINDS entries; kind indexes
// it unchecked and must be below that.
uint64_t object(int kind) {
  uint64_t o[KSIP_STATS_OBJECT_KINDS];
  ksip_stats_get_objects(o);
  return o[kind];
}
uint64_t status_record(int record, int kind) {
  TKSIPStatsMessage s[KSIP_STATS_STATUS_RECORDS];
  ksip_stats_get_statuses(s);
  return s[record].count[kind];
}
uint64_t method_record(int record, int kind) {
  TKSIPStatsMessage s[KSIP_STATS_METHOD_RECORDS];
  ksip_stats_get_methods(s);
  return s[record].count[kind];
}
}  // namespace

TEST(KsipStats, StatusAndMethodRecords) {
  // Codes without a record of their own share record 0: 499, 0 and 412 land there, while 404 has
  // record 18.
  struct {
    int code;
    int record;
  } cases[] = {{100, 1}, {404, 18}, {606, 55}, {499, 0}, {0, 0}, {412, 0}};
  for (const auto& c : cases) {
    uint64_t before = status_record(c.record, KSIP_STATS_RECEIVED);
    ksip_stats_status(c.code, KSIP_STATS_RECEIVED);
    EXPECT_EQ(status_record(c.record, KSIP_STATS_RECEIVED), before + 1) << c.code;
  }
  // Ids 0 and 16 both count in record 0, hence one baseline and a growth of 2.
  uint64_t ext = method_record(0, KSIP_STATS_SENT);
  ksip_stats_method(0, KSIP_STATS_SENT);
  ksip_stats_method(16, KSIP_STATS_SENT);
  EXPECT_EQ(method_record(0, KSIP_STATS_SENT), ext + 2);
  uint64_t gen = method_record(6, KSIP_STATS_GENERATED);
  ksip_stats_method(6, 5);  // unknown kind counts nothing
  ksip_stats_method(6, KSIP_STATS_GENERATED);
  EXPECT_EQ(method_record(6, KSIP_STATS_GENERATED), gen + 1);

  char text[] = "SIP/2.0 404 Not Found\r\nVia: SIP/2.0/UDP h\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n"
                "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\n\r\n";
  CKSIPWMessage message;
  ASSERT_EQ(message.Parse(text, static_cast<int>(strlen(text))), 1);
  // A parsed response is counted by the status in its start line, so this 404 reaches the same
  // record 18 as the direct call.
  uint64_t received = status_record(18, KSIP_STATS_RECEIVED);
  ksip_stats_message(&message, KSIP_STATS_RECEIVED);
  EXPECT_EQ(status_record(18, KSIP_STATS_RECEIVED), received + 1);
}

TEST(KsipStats, ObjectsAndErrors) {
  uint64_t deleted = object(KSIP_STATS_MESSAGES_DELETED);
  // This kind counts calls: the amount 500 is ignored and the value grows by 1.
  ksip_stats_update(3, 500);
  EXPECT_EQ(object(KSIP_STATS_MESSAGES_DELETED), deleted + 1);
  uint64_t sent = object(KSIP_STATS_DATA_SENT);
  ksip_stats_update(10, 500);
  EXPECT_EQ(object(KSIP_STATS_DATA_SENT), sent + 500);
  // Kind 10 adds the amount with its sign, so 500 and then -1 leave sent + 499.
  ksip_stats_update(10, -1);
  EXPECT_EQ(object(KSIP_STATS_DATA_SENT), sent + 499);
  ksip_stats_update(21, 1);
  ksip_stats_update(-1, 1);

  uint32_t errors[KSIP_STATS_ERROR_COUNTERS];
  ksip_stats_get_errors(errors);
  // Error codes start at 1 and use the slot below: 33 is in errors[32], 1 in errors[0]. Codes 0
  // and 34 must leave both slots alone.
  uint32_t e33 = errors[32], e1 = errors[0];
  ksip_stats_error(33);
  ksip_stats_error(1);
  ksip_stats_error(0);
  ksip_stats_error(34);
  ksip_stats_get_errors(errors);
  EXPECT_EQ(errors[32], e33 + 1);
  EXPECT_EQ(errors[0], e1 + 1);

  uint64_t timers[KSIP_STATS_TIMER_KINDS];
  ksip_stats_get_timers(timers);
  uint64_t t16 = timers[16];
  ksip_stats_timer(16);
  ksip_stats_timer(17);
  ksip_stats_get_timers(timers);
  EXPECT_EQ(timers[16], t16 + 1);
}

TEST(KsipStats, ResponseTimeHistogram) {
  // Lower bounds are inclusive: 19 ms is kind 12, 20 ms is kind 13. A negative time falls in the
  // first bucket, and the last one has no upper limit.
  struct {
    int64_t elapsed;
    int kind;
  } cases[] = {{-5, 12}, {0, 12}, {19, 12}, {20, 13}, {49, 13}, {50, 14}, {199, 15}, {200, 16},
               {999, 17}, {1000, 18}, {9999, 19}, {10000, 20}, {86400000, 20}};
  // Nothing advances the fake clock inside the loop, so subtracting elapsed from it gives exactly
  // that response time.
  plat::fake_clock_set(1700000000000, 500000);
  for (const auto& c : cases) {
    uint64_t before = object(c.kind);
    ksip_stats_response_time(ksip_stats_clock_ms() - c.elapsed);
    EXPECT_EQ(object(c.kind), before + 1) << c.elapsed << " ms in " << ksip_stats_object_name(c.kind);
  }
  // Measured against the clock: a response 20 ms after its request.
  int64_t start = ksip_stats_clock_ms();
  plat::fake_clock_advance(20);
  uint64_t before = object(13);
  ksip_stats_response_time(start);
  EXPECT_EQ(object(13), before + 1);
  plat::fake_clock_clear();
}

TEST(KsipStats, Names) {
  EXPECT_STREQ(ksip_stats_object_name(13), "Response time 20 to 50 ms");
  EXPECT_STREQ(ksip_stats_object_name(20), "Response time more than 10 sec");
  EXPECT_STREQ(ksip_stats_object_name(21), "Unknown");
  EXPECT_STREQ(ksip_stats_message_kind_name(2), "Received");
  EXPECT_STREQ(ksip_stats_message_kind_name(5), "Unknown");
  EXPECT_STREQ(ksip_stats_timer_name(8), "491 timer resend");
  EXPECT_STREQ(ksip_stats_timer_name(17), "Unknown");
  EXPECT_STREQ(ksip_stats_pool_name(9), "Hdr infos");
  EXPECT_STREQ(ksip_stats_pool_name(4), "248 bytes");
  EXPECT_STREQ(ksip_stats_pool_name(-1), "Unknown");
}
