#include "instance/conn_timer_clock.h"

#include <gtest/gtest.h>

#include "platform/os/plat_clock.h"

namespace {

TEST(ConnTimerClock, FollowsWallClockSteps) {
  plat::fake_clock_set(1700000000000, 1);
  conn_timer_clock_ms();  // the step from the real clock to the fake one
  conn_timer_clock_jump();
  struct Row {
    const char* name;
    int64_t step;
    int64_t counted;
    int64_t jump;
  } rows[] = {
      {"forward", 250, 250, 0},
      {"no step", 0, 0, 0},
      {"largest step counted", 599999, 599999, 0},
      {"ten minutes is a clock change", 600000, 0, 600000},
      {"back one hour", -3600000, 0, -3600000},
      {"back one millisecond", -1, 0, -1},
  };
  for (const Row& row : rows) {
    int64_t before = conn_timer_clock_ms();
    plat::fake_clock_set_wall(plat::wall_ms() + row.step);
    EXPECT_EQ(conn_timer_clock_ms() - before, row.counted) << row.name;
    EXPECT_EQ(conn_timer_clock_jump(), row.jump) << row.name;
    EXPECT_EQ(conn_timer_clock_jump(), 0) << row.name << ": read once";
  }
  // After a change the counter goes on from the new wall time.
  int64_t before = conn_timer_clock_ms();
  plat::fake_clock_advance(40);
  EXPECT_EQ(conn_timer_clock_ms() - before, 40);
  plat::fake_clock_clear();
}

}  // namespace
