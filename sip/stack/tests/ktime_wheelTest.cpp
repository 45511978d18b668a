/*
 * Pins down the timer wheel's arithmetic by counting ticks: an entry goes at least one slot ahead,
 * and a tick fires the slot it is leaving. Callbacks write their value to one shared vector, which
 * must be cleared before each count. The last test lets a fake clock drive the ticks instead of
 * calling Tick by hand.
 */
#include "transaction/ktime_wheel.h"

#include <gtest/gtest.h>

#include <vector>

#include "ksip_fake_timers.h"
#include "transaction/ktime_wheel_cmnlib.h"

namespace {

std::vector<intptr_t> g_fired;
void record(intptr_t value) { g_fired.push_back(value); }

// The tick (1-based) at which the entry fires, or 0 within limit ticks.
int fires_at(ktime_wheel& wheel, int limit) {
  // Values left by an earlier run would make the first tick look like a hit.
  g_fired.clear();
  for (int tick = 1; tick <= limit; ++tick) {
    wheel.Tick();
    if (!g_fired.empty()) return tick;
  }
  return 0;
}

// With 100 ms slots the offset is ms / 100 + 1, held to the last slot: 500 gives 6, 999 gives 10,
// and 1000 would give 11 but stays at 10. Slot n fires on tick n + 1, because the first tick
// handles slot 0.
TEST(ktime_wheel, SlotsAndFiringTicks) {
  struct {
    int ms;
    int slot;
    int tick;
  } cases[] = {
      {0, 1, 2},
      {99, 1, 2},
      {500, 6, 7},
      {999, 10, 11},
      {1000, 10, 11},
  };
  for (const auto& c : cases) {
    ktime_wheel wheel;
    ASSERT_EQ(wheel.Init(1000, 100, 4), 1);
    EXPECT_EQ(wheel.GetSlotCount(), 11);
    ktime_wheel_entry* e = wheel.AddEntry(c.ms, nullptr, record, c.ms);
    ASSERT_NE(e, nullptr) << c.ms;
    EXPECT_EQ(e->slot, c.slot) << c.ms;
    EXPECT_EQ(fires_at(wheel, 20), c.tick) << c.ms;
    // fires_at stops at the firing tick, so the vector holds just what that tick delivered.
    EXPECT_EQ(g_fired, std::vector<intptr_t>{c.ms});
  }
  ktime_wheel wheel;
  wheel.Init(1000, 100, 4);
  EXPECT_EQ(wheel.AddEntry(1100, nullptr, record, 0), nullptr);
  EXPECT_EQ(wheel.AddEntry(-1, nullptr, record, 0), nullptr);
}

TEST(ktime_wheel, WrapsOneSlotShortAndGrows) {
  ktime_wheel wheel;
  ASSERT_EQ(wheel.Init(1000, 100, 2), 1);
  EXPECT_EQ(wheel.Init(50, 10, 1), 1);  // slots exist: unchanged
  EXPECT_EQ(wheel.GetSlotCount(), 11);
  for (int i = 0; i < 5; ++i) wheel.Tick();
  ktime_wheel_entry* e = wheel.AddEntry(1000, nullptr, record, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->slot, 4);  // (5 + 10) mod 11: never the slot about to fire
  // From slot 5 the ticks visit 5 to 10 and then 0 to 4, so slot 4 comes eleventh and the wheel is
  // back at 5.
  EXPECT_EQ(fires_at(wheel, 20), 11);
  for (int i = 0; i < 5; ++i) ASSERT_NE(wheel.AddEntry(100, nullptr, record, i), nullptr);
  EXPECT_EQ(wheel.GetEntriesAllocated(), 6);
  EXPECT_GT(wheel.MemoryUsage(), 0);
  g_fired.clear();
  // From slot 5 a 100 ms entry lands in slot 7, so the ticks for 5 and 6 fire nothing and the
  // third fires all five.
  EXPECT_EQ(wheel.Tick() + wheel.Tick(), 0);
  EXPECT_EQ(wheel.Tick(), 5);
  EXPECT_EQ(g_fired.size(), 5u);
}

TEST(ktime_wheel, RefusalsWithoutSlots) {
  ktime_wheel wheel;
  EXPECT_EQ(wheel.AddEntry(10, nullptr, record, 0), nullptr);
  EXPECT_EQ(wheel.RemoveEntry(nullptr), 0);
  EXPECT_EQ(wheel.Tick(), 0);
  EXPECT_EQ(wheel.MemoryUsage(), 0);
  EXPECT_EQ(wheel.Init(1000, 0, 1), 0);
  ktime_wheel_cmnlib lib;
  EXPECT_EQ(lib.Start(), 0);
  EXPECT_EQ(lib.Stop(), 0);
}

TEST(ktime_wheel, RemovedEntryDoesNotFire) {
  ktime_wheel wheel;
  wheel.Init(1000, 100, 1);
  // Both entries share slot 2, so taking one out must leave the other linked.
  ktime_wheel_entry* e = wheel.AddEntry(100, nullptr, record, 1);
  wheel.AddEntry(100, nullptr, record, 2);
  EXPECT_EQ(wheel.RemoveEntry(e), 1);
  g_fired.clear();
  for (int i = 0; i < 3; ++i) wheel.Tick();
  EXPECT_EQ(g_fired, std::vector<intptr_t>{2});
}

TEST(ktime_wheel_cmnlib, TicksPeriodicallyUntilStopped) {
  KsipFakeTimers timers;
  {
    ktime_wheel_cmnlib wheel;
    ASSERT_EQ(wheel.Init(1000, 100, 4), 1);
    ASSERT_EQ(wheel.Start(), 1);
    // A second Start reports success but must not add a second tick source.
    EXPECT_EQ(wheel.Start(), 1);
    ASSERT_EQ(timers.Live(), 1u);
    EXPECT_STREQ(timers.Timers().begin()->second.name, "ksiplib");
    EXPECT_EQ(timers.Timers().begin()->second.timeout, 100);
    wheel.AddEntry(500, nullptr, record, 3);
    g_fired.clear();
    // Six ticks handle slots 0 to 5; the entry waits in slot 6 for the seventh.
    timers.Advance(600);
    EXPECT_TRUE(g_fired.empty());
    timers.Advance(100);
    EXPECT_EQ(g_fired, std::vector<intptr_t>{3});
    EXPECT_EQ(wheel.GetCurrentSlot(), 7);
    EXPECT_EQ(wheel.Stop(), 1);
    EXPECT_EQ(timers.Live(), 0u);
    timers.Advance(1000);
    EXPECT_EQ(wheel.GetCurrentSlot(), 7);
    // Started again so that the destructor has a running tick to cancel.
    wheel.Start();
  }
  EXPECT_EQ(timers.Live(), 0u);  // the destructor cancels the tick
}

}  // namespace
