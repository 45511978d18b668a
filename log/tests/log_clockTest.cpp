/*
 * Sets a fake wall clock and checks that both time calls split its milliseconds into the same
 * seconds and microseconds.
 */
#include "log_clock.h"

#include <gtest/gtest.h>

#include "platform/os/plat_clock.h"

namespace {

// Seconds round down so that microseconds stay positive: -1500 ms is -2 s plus 500000 us.
TEST(LogClock, WholeMillisecondsAndAll64Bits) {
  struct Case {
    const char* what;
    int64_t wall_ms;
    int64_t seconds;
    int32_t microseconds;
  } cases[] = {
      {"ordinary", 1555077787042LL, 1555077787, 42000},
      {"past 2038", (int64_t(1) << 32) * 1000 + 5 * 1000 + 999, (int64_t(1) << 32) + 5, 999000},
      {"before 1970", -1500, -2, 500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::fake_clock_set(c.wall_ms, 0);
    int64_t s = 0;
    int32_t us = 0;
    EXPECT_EQ(log_clock_now(&s, &us), 0);
    EXPECT_EQ(s, c.seconds);
    EXPECT_EQ(us, c.microseconds);
    // Zeroed so the second call cannot pass on old results.
    s = 0;
    us = 0;
    log_time_of_day(&s, &us);
    EXPECT_EQ(s, c.seconds);
    EXPECT_EQ(us, c.microseconds);
  }
  plat::fake_clock_clear();
}

}  // namespace
