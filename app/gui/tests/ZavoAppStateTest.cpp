/*
 * Checks the fixed product texts and the start values of the application state, and that the test
 * display can show a frame.
 */
#include "ZavoAppState.h"

#include <gtest/gtest.h>
#include <wx/frame.h>

#include <string>

#include "gui_test_env.h"

TEST(ZavoAppState, ProductTextsAndStartValues) {
  EXPECT_EQ(std::u16string(ZAVO_PRODUCT_NAME), u"Korvane Softphone");
  EXPECT_STREQ(ZAVO_PRODUCT_NAME_UTF8, "Korvane Softphone");
  EXPECT_STREQ(ZAVO_APPLICATION_NAME, "Korvane-Softphone");
  EXPECT_STRNE(zavo_product_version(), "");
  ZavoAppState& app = zavo_app();
  // State is shared through one object, so both calls must give the same address.
  EXPECT_EQ(&app, &zavo_app());
  EXPECT_FALSE(app.connector_mode);
  EXPECT_EQ(app.frame.load(), nullptr);
  EXPECT_EQ(app.auto_restart, 1);
  EXPECT_FALSE(app.relaunch_requested);
}

// The program's own display and toolkit: a frame shows on it.
TEST(GuiTestEnvironment, FrameShowsOnTheProgramsDisplay) {
  ASSERT_FALSE(gui_test::display().empty());
  wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "probe");
  frame->Show();
  EXPECT_TRUE(gui_test::pump_until([&] { return frame->IsShownOnScreen(); }, 3000));
  // Destroy only queues a top-level window for deletion; the short pump lets the event loop carry
  // it out.
  frame->Destroy();
  gui_test::pump(20);
}
