/*
 * Checks that a timer handler behaves alike on its two sources: library timers (mode 1), driven
 * here by a fake clock, and a shared wheel (mode 0), ticked by hand. The test handler records each
 * firing before it runs an optional body, so a body can tell from the record which firing it is
 * in. Timer sources are declared before the handlers that use them, because a handler's destructor
 * still cancels its timers there.
 */
#include "transaction/ktime_wheel_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "ksip_fake_timers.h"
#include "ksip_test_sink.h"
#include "util/ksip_trace.h"
#include "transaction/ktime_wheel.h"

namespace {

class Handler : public ktime_wheel_handler {
 public:
  void OnTimer(int id, int argument) override {
    fired.push_back({id, argument});
    if (body) body(id, argument);
  }
  std::vector<std::pair<int, int>> fired;
  std::function<void(int, int)> body;
};

TEST(ktime_wheel_handler, LibraryTimersFireOnceEachAndCancel) {
  KsipFakeTimers timers;
  Handler h;
  EXPECT_EQ(h.GetMode(), 1);
  int killed = h.SetTimer(200, 1);
  ASSERT_GT(killed, 0);
  h.KillTimer(killed);
  h.KillTimer(killed);  // not running any more: nothing
  h.KillTimer(12345);
  int a = h.SetTimer(300, 4);
  int b = h.SetTimer(300, 4);
  ASSERT_GT(a, 0);
  ASSERT_NE(a, b);
  // More than three times the delay passes, so a repeating timer would show up as extra firings.
  timers.Advance(1000);
  EXPECT_EQ(h.fired, (std::vector<std::pair<int, int>>{{a, 4}, {b, 4}}));
  EXPECT_EQ(timers.Live(), 0u);
  EXPECT_EQ(h.TimerCount(), 0);
}

TEST(ktime_wheel_handler, OnTimerMayRestartAndKillTheFiredId) {
  KsipFakeTimers timers;
  Handler h;
  int restarted = 0;
  h.body = [&](int id, int argument) {
    h.KillTimer(id);  // already gone: nothing
    // The firing is already recorded when the body runs: size 1 restarts the timer, size 2 does
    // not, so the chain ends after two firings.
    if (h.fired.size() == 1) restarted = h.SetTimer(100, argument);
  };
  int first = h.SetTimer(100, 9);
  timers.Advance(100);
  ASSERT_GT(restarted, 0);
  timers.Advance(100);
  EXPECT_EQ(h.fired, (std::vector<std::pair<int, int>>{{first, 9}, {restarted, 9}}));
}

TEST(ktime_wheel_handler, DestructionCancelsEveryTimer) {
  KsipFakeTimers timers;
  {
    Handler h;
    for (int i = 0; i < 3; ++i) ASSERT_GT(h.SetTimer(1000 + i, i), 0);
    EXPECT_EQ(timers.Live(), 3u);
  }
  EXPECT_EQ(timers.Live(), 0u);
}

TEST(ktime_wheel_handler, RefusedTimerTracesAndReturnsMinusOne) {
  KsipFakeTimers timers;
  KsipTestSink sink;
  ksip_set_trace_level(1, 1);
  Handler h;
  timers.refuse = true;
  EXPECT_EQ(h.SetTimer(100, 1), -1);
  char expected[64];
  snprintf(expected, sizeof(expected), "ksip:TIMER[%p]:ERROR-Cannot create timer\n", static_cast<void*>(&h));
  // Comparing the whole text also proves that the refusal traces one line and no more.
  EXPECT_EQ(sink.Text(), expected);
  ksip_set_trace_level(0, 0);
  // No timer source installed at all: refused the same way.
  ksip_set_lib_timers(nullptr);
  // Clearing the source may still leave one to connect to, so the refusal is checked only when
  // none is found.
  if (!ksip_conn_lib_timers()) {
    EXPECT_EQ(h.SetTimer(100, 1), -1);
  }
  ksip_set_lib_timers(&timers);
}

TEST(ktime_wheel_handler, WheelModeFollowsTheSourceOption) {
  KsipFakeTimers timers;
  Handler h;
  h.SetWheel(nullptr);
  EXPECT_EQ(h.GetMode(), 1);
  ktime_wheel lib_source;
  lib_source.SetOptions(KTIME_WHEEL_USE_LIB_TIMERS);
  h.SetWheel(&lib_source);
  EXPECT_EQ(h.GetMode(), 1);
  EXPECT_GT(h.SetTimer(100, 1), 0);  // still a library timer
  EXPECT_EQ(timers.Live(), 1u);

  ktime_wheel wheel;
  ASSERT_EQ(wheel.Init(1000, 100, 2), 1);
  Handler w;
  w.SetWheel(&wheel);
  // A wheel without the library option switches the mode; the null wheel and the one with the
  // option left it at 1.
  EXPECT_EQ(w.GetMode(), 0);
  int id = w.SetTimer(200, 5);
  EXPECT_EQ(id, 1);
  // Refusal gives 0 in wheel mode, where library mode gives -1; callers that test for a positive
  // id cover both.
  EXPECT_EQ(w.SetTimer(5000, 5), 0);  // above the maximum
  int killed = w.SetTimer(100, 6);
  w.KillTimer(killed);
  // The 200 ms entry sits in slot 3 and fires on tick 4. The killed 100 ms entry would have fired
  // on tick 3.
  for (int i = 0; i < 4; ++i) wheel.Tick();  // 200 ms: the fourth tick
  EXPECT_EQ(w.fired, (std::vector<std::pair<int, int>>{{1, 5}}));
  // A wheel handler without a source sets nothing.
  Handler none;
  none.SetWheel(&wheel);
  none.SetWheel(nullptr);
  // Taking the wheel away does not return the handler to library timers.
  EXPECT_EQ(none.GetMode(), 0);
  EXPECT_EQ(none.SetTimer(100, 1), 0);
  // Destroying a handler takes its wheel entries out.
  {
    Handler gone;
    gone.SetWheel(&wheel);
    ASSERT_GT(gone.SetTimer(100, 1), 0);
  }
  // Eleven ticks visit each of the 11 slots once, so an entry left anywhere would be counted.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(wheel.Tick(), 0);
}

}  // namespace
