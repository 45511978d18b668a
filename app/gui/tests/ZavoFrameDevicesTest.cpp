// The devices tab and the headset policy over the device list of the core (the sound
// server's lists are the test's own), the rescan rule of device failures on an injected
// clock, and the frame's window messages: udev notices replayed through the device watch,
// Shift held with xdotool, the re-open request and the two logged commands.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/notebook.h>

#include <string>
#include <vector>

#include "ZavoAppState.h"
#include "ZavoConnection.h"
#include "ZavoFrame.h"
#include "ZavoKeyboard.h"
#include "endpoint/core/KSeptNotificationClient.h"
#include "gui_app_fixture.h"
#include "platform/devnotify/plat_devnotify.h"

namespace {

using gui_test::GuiApp;
using gui_test::setting;

// The first idle work's 6049 has been handled.
bool first_list(GuiApp& app) {
  // The log line stands for the handled message and stays in the capture, so later calls return at
  // once unless the log was cleared.
  return gui_test::pump_until([&] { return app.log->Has("ZavoFrame::OnDeviceListChanged"); }, 3000);
}

// The sound server tells of a changed card, as it does when a device comes or goes; the
// core rescans and the frame has handled the 6049 that follows.
bool rescan(GuiApp& app) {
  // Waits for the start-up list first; otherwise its message could be taken for the answer to the
  // card event.
  if (!first_list(app)) return false;
  const int before = app.log->Count("ZavoFrame::OnDeviceListChanged");
  app.Audio().Emit(plat::kAudioEventCard, plat::kAudioEventChange, 1, "");
  // Compares with the count from before the event, since the same line is already in the log from
  // start-up.
  return gui_test::pump_until([&] { return app.log->Count("ZavoFrame::OnDeviceListChanged") > before; }, 5000);
}

std::vector<std::string> items(wxComboBox* chooser) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < chooser->GetCount(); ++i) out.push_back(chooser->GetString(i).utf8_str().data());
  return out;
}

// Gives the device id kept with an item, or -1 when the item has no client data of this type.
int item_id(wxComboBox* chooser, int item) {
  auto* data = dynamic_cast<ZavoIntClientData*>(chooser->GetClientObject(item));
  return data ? data->Value() : -1;
}

// Selecting from code sends no event, so one is built with the item's index and sent to the
// chooser. As a command event it travels up to the frame if the chooser has no handler for it.
void choose(ZavoFrame* f, wxComboBox* chooser, int item) {
  chooser->SetSelection(item);
  wxCommandEvent e(wxEVT_COMBOBOX, chooser->GetId());
  e.SetInt(item);
  e.SetEventObject(chooser);
  chooser->ProcessWindowEvent(e);
  (void)f;
}

TEST(ZavoFrameDevices, TheChoosersFollowTheListsAChoiceAndAnUnpluggedDevice) {
  GuiApp app("", "");
  ZavoFrame* f = app.frame;
  ASSERT_TRUE(f->m_audio_input && f->m_audio_output);
  // The last argument names the default device. With mic_b as default, item 1 has to be selected.
  app.Audio().Set(plat::kAudioInput, {{"mic_a", "Mic A", "Card A", 3}, {"mic_b", "Mic B", "Card B", 4}}, "mic_b");
  app.Audio().Set(plat::kAudioOutput, {{"spk_e", "Sortie \xc3\xa9t\xc3\xa9", "Card C", 5}}, "spk_e");
  ASSERT_TRUE(rescan(app));
  EXPECT_EQ((std::vector<std::string>{"Mic A", "Mic B"}), items(f->m_audio_input));
  EXPECT_EQ(1, f->m_audio_input->GetSelection());
  EXPECT_EQ(std::string("Sortie \xc3\xa9t\xc3\xa9"), items(f->m_audio_output).at(0));
  EXPECT_EQ(0, f->m_audio_output->GetSelection());
  // Bit 1 stands for an input device and bit 2 for an output device, so 3 means both. Without a
  // speaker the mask falls to 1 further down.
  EXPECT_EQ(3, ZavoFrame::s_device_mask);
  EXPECT_TRUE(app.log->Has("scan_device_list(N=2,act:", 4));
  EXPECT_TRUE(app.log->Has("wx_name:Sortie \xc3\xa9t\xc3\xa9)", 4));
  f->m_notebook->ChangeSelection(f->m_devices_page);
  gui_test::pump(300);
  EXPECT_TRUE(gui_test::screenshot("devices_tab"));

  // A user's choice reaches the core.
  const int mic_a = item_id(f->m_audio_input, 0);
  choose(f, f->m_audio_input, 0);
  // The argument 1 asks for the input device. The id is compared, as positions change with the
  // next list.
  EXPECT_EQ(mic_a, app.Endpoint()->GetCurrentDevice(1));

  // The current microphone goes while no default exists: the first remaining one is taken.
  app.Audio().Set(plat::kAudioInput, {{"mic_b", "Mic B", "Card B", 4}, {"mic_c", "Mic C", "Card D", 6}}, "");
  ASSERT_TRUE(rescan(app));
  EXPECT_EQ((std::vector<std::string>{"Mic B", "Mic C"}), items(f->m_audio_input));
  EXPECT_EQ(0, f->m_audio_input->GetSelection());
  // The core has to use the same device as the chooser shows; a moved selection alone isn't
  // enough.
  EXPECT_EQ(item_id(f->m_audio_input, 0), app.Endpoint()->GetCurrentDevice(1));

  // No speaker at all: the chooser says so, disabled, and the output bit is clear.
  app.Audio().Set(plat::kAudioOutput, {}, "");
  ASSERT_TRUE(rescan(app));
  EXPECT_EQ((std::vector<std::string>{"no devices found"}), items(f->m_audio_output));
  // The message is itself item 0 and selected, so an empty list can't be recognised by the
  // selection. The log line gives -1 for both the active device and its position.
  EXPECT_EQ(0, f->m_audio_output->GetSelection());
  EXPECT_FALSE(f->m_audio_output->IsEnabled());
  EXPECT_EQ(1, ZavoFrame::s_device_mask);
  EXPECT_TRUE(app.log->Has("scan_device_list(N=0,act:-1,pos:-1)", 4));
  gui_test::pump(200);
  EXPECT_TRUE(gui_test::screenshot("devices_tab_no_speaker"));
}

TEST(ZavoFrameDevices, TheHeadsetPolicyGatesTheCallButton) {
  struct Case {
    const char* name;
    int use_headset;
    const char* tabs;
    bool enabled_before;
    int warnings;
  };
  const Case cases[] = {
      {"headset required, devices tab", 1, "", false, 1},
      {"headset not required", 0, "", true, 0},
      {"headset required, no devices tab", 1, "status,calls", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mask is static and outlives the frame. Without this, a value from the test or case
    // before could spoil the check at the end of the loop.
    ZavoFrame::s_device_mask = 0;
    GuiApp app(setting("gui_tabs", c.tabs), "", setting("reg_timeout", "0"),
               {{"policy/device", setting("use_headset", std::to_string(c.use_headset)) +
                                      setting("headset_name", "USB")}});
    ZavoFrame* f = app.frame;
    ASSERT_TRUE(first_list(app));
    ASSERT_TRUE(f->m_call_button);
    // The first list has no headset, so the button is enabled only where the policy doesn't ask
    // for one.
    EXPECT_EQ(c.enabled_before, f->m_call_button->IsEnabled());
    EXPECT_EQ(c.warnings, app.log->Count("Headset not available (reject-session=0)", 2));
    // A sink and a source of one product form a set.
    app.Audio().Set(plat::kAudioInput, {{"mic0", "Test Microphone", "Test Card", 1}, {"usb_in", "Headset Mic", "USB Headset", 7}},
                    "mic0");
    // The policy's headset_name is "USB", and both lists have one device on the card "USB
    // Headset". The default devices stay on the other card, so the headset counts without being
    // the default.
    app.Audio().Set(plat::kAudioOutput, {{"spk0", "Test Speaker", "Test Card", 2}, {"usb_out", "Headset", "USB Headset", 8}},
                    "spk0");
    ASSERT_TRUE(rescan(app));
    EXPECT_TRUE(f->m_call_button->IsEnabled());
    // The total is unchanged, so the list with the headset brought no further warning.
    EXPECT_EQ(c.warnings, app.log->Count("Headset not available (reject-session=0)", 2));
    // Without a devices tab there are no choosers, and the mask must stay as it was set above.
    if (!f->m_audio_input) {
      EXPECT_EQ(0, ZavoFrame::s_device_mask);
    }
  }
}

// The frame's clock is a plain function pointer, so the time it reports has to be a global.
int64_t g_now = 0;
int64_t test_clock() { return g_now; }

TEST(ZavoFrameDevices, FailuresInABurstRescanOnce) {
  GuiApp app("", "");
  ZavoFrame* f = app.frame;
  // The clock is static and shared by later frames, so it is saved here and put back after the
  // loop.
  int64_t (*saved)() = ZavoFrame::s_clock;
  ZavoFrame::s_clock = test_clock;
  f->m_last_device_failure = 0;
  app.log->Clear();
  // Seconds after a start at 100 (0 would read as "no failure before").
  for (int64_t t : {100, 101, 102, 106}) {
    g_now = t;
    wxCommandEvent e(wxEVT_MENU, ZAVO_CMD_DEVICE_INIT_FAILED);
    f->ProcessWindowEvent(e);
  }
  ZavoFrame::s_clock = saved;
  EXPECT_EQ(4, app.log->Count("ZavoFrame::OnDeviceInitFailed", 3));
  // Four failures are logged but only two rescans: the one at 100 starts a burst that takes in 101
  // and 102, and 106 counts as new.
  EXPECT_EQ(2, app.log->Count("on_WM_DEVICECHANGE(7,0)"));
  EXPECT_EQ(106, f->m_last_device_failure);
}

bool xdotool_shift(const char* action) { return gui_test::xdotool(std::string(action) + " Shift_L"); }

// Puts an injected event source in place of the real device watch. It is set before a test creates
// its GuiApp and removed after that is destroyed, and as a member it outlives the application.
class WindowMessages : public ::testing::Test {
 protected:
  void SetUp() override { KSeptNotificationClient::InjectWatchSource(&watch); }
  void TearDown() override {
    // Shift is held on the X display, not in this process. Releasing it here keeps a test that
    // stopped early from affecting the next one.
    xdotool_shift("keyup");
    KSeptNotificationClient::InjectWatchSource(nullptr);
  }
  // Pushes one udev event and waits for the lines of its two messages.
  void Push(GuiApp& app, const char* action, const char* path, const char* wait_for, int count) {
    ASSERT_TRUE(watch.Push(action, "usb", path));
    ASSERT_TRUE(gui_test::pump_until([&] { return app.log->Count(wait_for) >= count; }, 5000)) << wait_for;
  }
  plat::DevNotifyInjected watch;
};

TEST_F(WindowMessages, UdevNoticesReachTheListUnlessShiftIsHeld) {
  GuiApp app("", "");
  // An event pushed before the watch is registered could find no receiver.
  ASSERT_TRUE(gui_test::pump_until([] { return KSeptNotificationClient::Instance().WatchRegistered(); }, 3000));
  // One udev event gives two messages. The wait is for the j:7 line and the 8000 lines are checked
  // without waiting, so the test relies on 8000 being handled first.
  Push(app, "add", "/devices/usb1/1-1", "KSept1pcc(j:7,", 1);
  EXPECT_TRUE(app.log->Has("on_WM_DEVICECHANGE(8000,"));
  EXPECT_TRUE(app.log->Has("on_WM_DEVICECHANGE(7,0)"));
  EXPECT_TRUE(app.log->Has("KSept1pcc(j:8000,/devices/usb1/1-1)"));

  ASSERT_TRUE(xdotool_shift("keydown"));
  // xdotool acts through the X server, so the key may not count as held at once.
  ASSERT_TRUE(gui_test::pump_until([] { return IsShiftDown(); }, 2000));
  const int notices = app.log->Count("KSept1pcc(");
  // Two lines, because each of the event's two messages is blocked separately.
  Push(app, "remove", "/devices/usb1/1-1", "WM_DEVICECHANGE was blocked", 2);
  EXPECT_EQ(2, app.log->Count("WM_DEVICECHANGE was blocked", 2));
  // Gives a message that slipped through time to be logged before the counts are compared.
  gui_test::pump(200);
  EXPECT_EQ(notices, app.log->Count("KSept1pcc("));
  ASSERT_TRUE(xdotool_shift("keyup"));
}

TEST_F(WindowMessages, WithTheBlockOffShiftDoesNotDrop) {
  GuiApp app("", "", setting("reg_timeout", "0"), {{"system/debug", setting("block_wm_devicechange", "0")}});
  ASSERT_TRUE(gui_test::pump_until([] { return KSeptNotificationClient::Instance().WatchRegistered(); }, 3000));
  ASSERT_TRUE(xdotool_shift("keydown"));
  ASSERT_TRUE(gui_test::pump_until([] { return IsShiftDown(); }, 2000));
  // Shift is held as in the test before; the setting alone makes both messages arrive.
  Push(app, "add", "/devices/usb1/1-2", "KSept1pcc(j:7,", 1);
  EXPECT_TRUE(app.log->Has("KSept1pcc(j:8000,/devices/usb1/1-2)"));
  EXPECT_FALSE(app.log->Has("WM_DEVICECHANGE was blocked"));
  ASSERT_TRUE(xdotool_shift("keyup"));
}

TEST(ZavoFrameWindowMessages, ReOpenAndTheLoggedCommands) {
  GuiApp app("", "");
  ZavoFrame* f = app.frame;
  f->Hide();
  gui_test::pump(100);
  f->MSWWindowProc(ZAVO_MSG_REOPEN_FRAME, 0, 0);
  EXPECT_TRUE(gui_test::pump_until([&] { return f->IsShownOnScreen(); }, 3000));

  // The mute button: clicked where it is on the screen.
  f->m_mute_button->Enable();
  // The button was enabled by hand, since it is disabled without a call. The pump lets that take
  // effect before the click.
  gui_test::pump(100);
  ASSERT_TRUE(gui_test::click(f->m_mute_button));
  EXPECT_TRUE(gui_test::pump_until([&] { return app.log->Has("USER_COMMAND issued from user: 'Mute'", 3); }, 2000));

}

TEST(ZavoFrameWindowMessages, OnlyTheFramesOwnMenuLogsTheExitCommand) {
  struct Case {
    const char* name;
    int id;
    bool direct;  // the tray's item calls the handler itself
    bool logged;
  };
  const Case cases[] = {
      {"the frame's menu item E&xit", ZAVO_ID_QUIT, false, true},
      {"the tray's item Exit", ZAVO_ID_QUIT, true, false},
      {"a posted 6050", ZAVO_CMD_QUIT, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gui_test::LogCapture log;
    // Built without GuiApp, because each case ends with the frame destroying itself.
    KsEpConfig* config = gui_test::make_config(gui_test::config_text({}));
    zavo_app().config = config;
    ZavoFrame* f = new ZavoFrame;
    zavo_app().frame = f;
    wxCommandEvent e(wxEVT_MENU, c.id);
    // The direct call bypasses the frame's event handling, so a line written there and not in
    // OnQuit must be missing.
    if (c.direct)
      f->OnQuit(e);
    else
      f->ProcessWindowEvent(e);
    // wxWidgets deletes a closed frame later, from the event loop, so the frame pointer becomes
    // null only after pumping.
    gui_test::pump(30);
    EXPECT_EQ(nullptr, zavo_app().frame.load());
    // The shared pointer is cleared before the object is deleted, so it never points at a freed
    // configuration.
    zavo_app().config = nullptr;
    delete config;
    const auto lines = log.Lines();
    int exit_at = -1, quit_at = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].second.find("USER_COMMAND issued from user: 'Exit'") != std::string::npos)
        exit_at = static_cast<int>(i);
      if (lines[i].second.find("USER_COMMAND OnQuit") != std::string::npos) quit_at = static_cast<int>(i);
    }
    EXPECT_EQ(c.logged, exit_at >= 0);
    // Where no exit line is expected exit_at is -1, so this demands that OnQuit was logged at all.
    // In the menu case it also demands that the exit line came first.
    EXPECT_GT(quit_at, exit_at);
  }
}

}  // namespace
