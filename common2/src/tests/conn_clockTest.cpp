#include "conn_clock.h"

#include <gtest/gtest.h>

#include "platform/os/plat_clock.h"

TEST(ConnClock, WallAndMonotonicClocks) {
  plat::fake_clock_set(1700000000123, 5000);
  int64_t out = 0;
  EXPECT_EQ(conn_wall_clock_ms(&out), 1700000000123);
  EXPECT_EQ(out, 1700000000123);
  int64_t t0 = conn_monotonic_ms();
  plat::fake_clock_advance(250);
  EXPECT_EQ(conn_monotonic_ms() - t0, 250);
  plat::fake_clock_set_wall(1);  // a wall-clock jump leaves the ticks alone
  EXPECT_EQ(conn_monotonic_ms() - t0, 250);
  plat::fake_clock_clear();
  EXPECT_GT(conn_wall_clock_start_ms(), 1600000000000);
  EXPECT_GE(conn_monotonic_ms(), 0);  // counted from the process start
}
