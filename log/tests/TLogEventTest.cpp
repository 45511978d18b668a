/*
 * Checks when a TLogEvent lets a waiter through: Wait answers 0 for a signalled event, and -1
 * after a timeout or without a created event.
 */
#include "TLogEvent.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(TLogEvent, ResetModesAndTimeouts) {
  struct Case {
    const char* what;
    bool initially;
    bool manual;
    int first;   // answer of Wait(0) right after Create
    int second;  // answer of a second Wait(0)
  } cases[] = {
      {"automatic, not signalled", false, false, -1, -1},
      {"automatic, signalled: one wait takes it", true, false, 0, -1},
      {"manual, signalled: stays set", true, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLogEvent e;
    ASSERT_EQ(e.Create(c.initially, c.manual), 0);
    EXPECT_EQ(e.Wait(0), c.first);
    EXPECT_EQ(e.Wait(0), c.second);
    // For the manual row this clears a signal that is still set; the wait after it must time out.
    EXPECT_EQ(e.Reset(), 0);
    EXPECT_EQ(e.Wait(5), -1);
    e.Close();
  }
}

TEST(TLogEvent, SetFromAnotherThreadWakesAWaiter) {
  TLogEvent e;
  ASSERT_EQ(e.Create(false, false), 0);
  // Set may come before or after Wait starts; the signal stays until a wait takes it.
  std::thread setter([&e] { e.Set(); });
  EXPECT_EQ(e.Wait(LOG_WAIT_INFINITE), 0);
  setter.join();
}

TEST(TLogEvent, WithoutAnEvent) {
  TLogEvent e;
  EXPECT_EQ(e.Wait(0), -1);
  EXPECT_EQ(e.Set(), -1);
  EXPECT_EQ(e.Reset(), -1);
}

}  // namespace
