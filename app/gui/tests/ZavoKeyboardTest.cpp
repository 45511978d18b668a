// The Shift key as the X server's key map has it, pressed and let go by xdotool.
#include "ZavoKeyboard.h"

#include <gtest/gtest.h>

#include "gui_test_env.h"
#include "testsupport/peer_process.h"

namespace {

bool xdotool(const char* action) {
  sp_test::PeerOptions options;
  options.limit = 10;
  options.nullInput = true;
  sp_test::PeerProcess p({"xdotool", action, "Shift_L"}, options);
  return p.WaitExit(10000) == 0;
}

TEST(ZavoKeyboard, ShiftDownFollowsTheKeyMap) {
  ASSERT_FALSE(gui_test::display().empty());
  EXPECT_FALSE(IsShiftDown());
  ASSERT_TRUE(xdotool("keydown"));
  EXPECT_TRUE(gui_test::pump_until([] { return IsShiftDown(); }, 2000));
  ASSERT_TRUE(xdotool("keyup"));
  EXPECT_TRUE(gui_test::pump_until([] { return !IsShiftDown(); }, 2000));
}

}  // namespace
