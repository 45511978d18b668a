/*
 * Compares the real clocks with the system's time, then walks the fake ones through a series of
 * moves. Those steps build on each other, so their order matters: 1000 and 50 advanced by 250 give
 * 1250 and 300.
 */
#include "plat_clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

namespace {

class PlatClock : public ::testing::Test {
 protected:
  // The hook is process-wide; left on, it would freeze the clocks for later tests.
  void TearDown() override { plat::fake_clock_clear(); }
};

TEST_F(PlatClock, RealClocks) {
  EXPECT_FALSE(plat::fake_clock_active());
  int64_t wall = plat::wall_ms();
  // time() drops the fraction of a second, so the two differ by up to 1000 ms even on an idle
  // machine.
  EXPECT_LT(std::llabs(wall - static_cast<int64_t>(time(nullptr)) * 1000), 5000);
  int64_t a = plat::mono_ms();
  int64_t b = plat::mono_ms();
  EXPECT_LE(a, b);
}

TEST_F(PlatClock, FakeClockMovesOnlyWhenTold) {
  struct Step {
    const char* what;
    void (*act)();
    int64_t wall, mono;
  };
  static const Step steps[] = {
      {"set", [] { plat::fake_clock_set(1000, 50); }, 1000, 50},
      {"advance both", [] { plat::fake_clock_advance(250); }, 1250, 300},
      {"back", [] { plat::fake_clock_advance(-50); }, 1200, 250},
      {"wall jumps, ticks stay", [] { plat::fake_clock_set_wall(99); }, 99, 250},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_TRUE(plat::fake_clock_active()) << s.what;
    EXPECT_EQ(plat::wall_ms(), s.wall) << s.what;
    EXPECT_EQ(plat::mono_ms(), s.mono) << s.what;
  }
  plat::fake_clock_clear();
  EXPECT_FALSE(plat::fake_clock_active());
  EXPECT_GT(plat::wall_ms(), 1000000000000LL);
}

}  // namespace
