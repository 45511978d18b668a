/*
 * Checks the tray icon's look, its menus and its balloons. The look is tested as a table fed to
 * zavo_tray_look, with no icon involved, while the menus come from a real icon as the mode is
 * flipped in the shared zavo_app() state. The balloon tests start a session bus with a
 * notification server and search what dbus-monitor printed, so they judge the calls that really
 * reached the bus. That bus has to be up before the first balloon, which is why it is the first
 * object in both of those tests.
 */
#include "ZavoTrayIcon.h"

#include <gtest/gtest.h>
#include <wx/menu.h>

#include <string>
#include <thread>

#include "ZavoAppState.h"
#include "ZavoEvents.h"
#include "ZavoFrame.h"
#include "gui_test_env.h"
#include "program_fixture.h"

namespace {

// Base of the table's rows: a field not set here keeps its ZavoTrayInputs default, so a row spells
// out only what differs. The expected tooltips rely on the kind being "(SIP)" in GUI mode and
// empty in connector mode.
ZavoTrayInputs inputs(bool connector, int state) {
  ZavoTrayInputs in;
  in.connector_mode = connector;
  in.state = state;
  in.product = u"Korvane Softphone";
  in.kind = connector ? u"" : u"(SIP)";
  return in;
}

// The icon's menu as the toolkit asks for it.
class MenuProbe : public ZavoTrayIcon {
 public:
  // The caller owns the returned menu and must delete it, as the toolkit does with a menu it has
  // shown.
  wxMenu* Menu() { return CreatePopupMenu(); }
};

}  // namespace

// The refresh's decision over mode, connection state, headset, mute, voice quality and the
// connector's channel.
TEST(ZavoTrayIcon, RefreshDecision) {
  struct Row {
    const char* what;
    ZavoTrayInputs in;
    ZavoTrayImage image;
    const char16_t* tooltip;
  };
  // The inputs come in by value, so a row's change stays in that row's copy.
  auto with = [](ZavoTrayInputs in, auto change) {
    change(in);
    return in;
  };
  // Rows with several conditions at once pin the precedence: headset issue, then mute, then voice
  // quality. A tooltip is the product, a blank and the kind, then the reason. With connector
  // mode's empty kind the blank stays, giving "Korvane Softphone " when ready and two blanks
  // before the dash when muted, but the waiting and error texts have a single one.
  const Row rows[] = {
      {"GUI ready", inputs(false, 5), ZAVO_TRAY_NORMAL, u"Korvane Softphone (SIP)"},
      {"GUI some up, some failed: the normal checks", inputs(false, 3), ZAVO_TRAY_NORMAL, u"Korvane Softphone (SIP)"},
      {"GUI all failed", inputs(false, 4), ZAVO_TRAY_ERROR, u"Korvane Softphone (SIP) - Registration error"},
      {"GUI no connection", inputs(false, 0), ZAVO_TRAY_ERROR, u"Korvane Softphone (SIP) - Registration error"},
      {"GUI all inactive", inputs(false, 2), ZAVO_TRAY_ERROR, u"Korvane Softphone (SIP) - Registration error"},
      {"muted", with(inputs(false, 5), [](ZavoTrayInputs& i) { i.muted = true; }), ZAVO_TRAY_MUTED,
       u"Korvane Softphone (SIP) - Microphone is muted"},
      {"degraded", with(inputs(false, 5), [](ZavoTrayInputs& i) { i.voice_quality_degraded = true; }),
       ZAVO_TRAY_VOICE_QUALITY, u"Korvane Softphone (SIP) - Voice quality is degraded"},
      {"muted over degraded",
       with(inputs(false, 5), [](ZavoTrayInputs& i) { i.muted = i.voice_quality_degraded = true; }), ZAVO_TRAY_MUTED,
       u"Korvane Softphone (SIP) - Microphone is muted"},
      {"headset issue over both",
       with(inputs(false, 3),
            [](ZavoTrayInputs& i) {
              i.muted = i.voice_quality_degraded = i.headset_required = true;
              // Status 0 counts as an issue only together with headset_required; the row "headset
              // not required" has the same status and stays normal.
              i.headset_status = 0;
            }),
       ZAVO_TRAY_HEADSET, u"Korvane Softphone (SIP) - Headset issue"},
      {"headset required and in use",
       with(inputs(false, 5),
            [](ZavoTrayInputs& i) {
              i.headset_required = true;
              i.headset_status = 1;
            }),
       ZAVO_TRAY_NORMAL, u"Korvane Softphone (SIP)"},
      {"headset not required", with(inputs(false, 5), [](ZavoTrayInputs& i) { i.headset_status = 0; }),
       ZAVO_TRAY_NORMAL, u"Korvane Softphone (SIP)"},
      {"connector ready ends with a blank", inputs(true, 5), ZAVO_TRAY_NORMAL, u"Korvane Softphone "},
      {"connector waiting for the agent",
       with(inputs(true, 0), [](ZavoTrayInputs& i) { i.channel_state = 3; }), ZAVO_TRAY_WAITING,
       u"Korvane Softphone - Waiting for agent login"},
      {"connector channel failed", with(inputs(true, 0), [](ZavoTrayInputs& i) { i.channel_state = 2; }),
       ZAVO_TRAY_ERROR, u"Korvane Softphone - Connector error"},
      {"connector core failed, DNs down", with(inputs(true, 4), [](ZavoTrayInputs& i) { i.channel_state = 1; }),
       ZAVO_TRAY_ERROR, u"Korvane Softphone - Connector error"},
      {"connector muted", with(inputs(true, 3), [](ZavoTrayInputs& i) { i.muted = true; }), ZAVO_TRAY_MUTED,
       u"Korvane Softphone  - Microphone is muted"},
  };
  for (const Row& r : rows) {
    // Names the row in a failure message, as all rows share the expectations below.
    SCOPED_TRACE(r.what);
    const ZavoTrayLook look = zavo_tray_look(r.in);
    EXPECT_EQ(r.image, look.image);
    EXPECT_EQ(std::u16string(r.tooltip), look.tooltip);
  }
}

// Connector mode's menu holds only "E&xit"; GUI mode's opens the frame, offers the mute
// item (disabled without a call) and ends with a separator and "E&xit".
TEST(ZavoTrayIcon, PopupMenus) {
  ZavoAppState& app = zavo_app();
  MenuProbe icon;
  // The look before this test causes any refresh: the bare product name, with neither a kind nor a
  // trailing blank.
  EXPECT_EQ(ZAVO_TRAY_NORMAL, zavo_tray_last_look().image);
  EXPECT_EQ(std::u16string(u"Korvane Softphone"), zavo_tray_last_look().tooltip);

  // The mode is looked up when a menu is built, so the same icon can give both menus, one after
  // the other.
  app.connector_mode = true;
  wxMenu* menu = icon.Menu();
  // Fatal on a mismatch, because the next lines dereference the item at position 0.
  ASSERT_EQ(1u, menu->GetMenuItemCount());
  EXPECT_EQ(ZAVO_ID_QUIT, menu->FindItemByPosition(0)->GetId());
  EXPECT_EQ("E&xit", menu->FindItemByPosition(0)->GetItemLabel().BeforeFirst('\t'));
  delete menu;

  app.connector_mode = false;
  menu = icon.Menu();
  // Flattening the menu to strings, with "-" for a separator, lets one comparison check content
  // and order. What follows a tab in a label is the accelerator and is cut off.
  std::vector<std::string> labels;
  for (size_t i = 0; i < menu->GetMenuItemCount(); ++i) {
    wxMenuItem* item = menu->FindItemByPosition(i);
    labels.push_back(item->IsSeparator() ? "-" : item->GetItemLabel().BeforeFirst('\t').utf8_string());
  }
  // The frame's Connectivity submenu joins once the frame builds it.
  labels.erase(std::remove(labels.begin(), labels.end(), "&Connectivity"), labels.end());
  EXPECT_EQ((std::vector<std::string>{"&Open", "&Mute", "-", "E&xit"}), labels);
  EXPECT_FALSE(menu->IsEnabled(ZAVO_ID_MUTE));
  EXPECT_TRUE(menu->IsEnabled(ZAVO_ID_OPEN));
  delete menu;
}

// A session bus of the test's own with dunst on the Xvfb display and a bounded
// dbus-monitor of the Notify calls.
class NotificationBus {
 public:
  NotificationBus() : m_scratch("balloon") {
    sp_test::PeerOptions o;
    o.limit = 60;
    o.nullInput = true;
    o.output = m_scratch.Path("bus.txt");
    m_bus.Start({"dbus-daemon", "--session", "--nofork", "--print-address"}, o);
    std::string address;
    // The daemon prints its address as one line, so waiting for the newline avoids taking a
    // half-written address.
    ready = prog_test::wait_for(
        [&] {
          address = prog_test::read_file(m_scratch.Path("bus.txt"));
          return address.find('\n') != std::string::npos;
        },
        10000);
    if (!ready) return;
    address = address.substr(0, address.find('\n'));
    // The programs started below and the balloon code in this process find the test's bus through
    // this variable, so it must be set before any of them connects.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    o.output = m_scratch.Path("dunst.txt");
    m_dunst.Start({"env", "DISPLAY=" + gui_test::display(), "dunst"}, o);
    o.output = m_scratch.Path("monitor.txt");
    o.limit = 20;
    m_monitor.Start({"dbus-monitor", "--session", "interface='org.freedesktop.Notifications',member='Notify'"}, o);
    // From here ready means that a notification server owns its name on the bus, not just that the
    // bus runs.
    ready = prog_test::wait_for(
        [&] {
          return sp_test::command_output("timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                                         "/org/freedesktop/DBus org.freedesktop.DBus.ListNames")
                     .find("org.freedesktop.Notifications") != std::string::npos;
        },
        10000);
    // The name check says nothing about the monitor. The pause gives it time to attach, since a
    // balloon sent earlier would be missing from its output.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Runs before the members are destroyed, so the variable is gone before the daemon it points to
  // stops.
  ~NotificationBus() { unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
  std::string Seen() { return prog_test::read_file(m_scratch.Path("monitor.txt")); }
  // Waits until the monitor has seen count Notify calls.
  bool WaitNotifies(int count) {
    // The expiry is the last argument of a Notify call, so finding it means the title and text
    // were already printed. Balloons with another expiry are not counted.
    return prog_test::wait_for([&] { return prog_test::count_of(Seen(), "int32 15000") >= count; }, 10000);
  }

  bool ready = false;

 private:
  // Declared first and so destroyed last: the folder outlives the processes that write into it.
  prog_test::Scratch m_scratch;
  sp_test::PeerProcess m_bus, m_dunst, m_monitor;
};

// A balloon is one Notify call on the session bus with the title, the text and its expiry.
TEST(ZavoTrayIcon, BalloonIsADesktopNotification) {
  NotificationBus bus;
  ASSERT_TRUE(bus.ready);
  ZavoTrayIcon icon;
  icon.ShowBalloon("Voice quality degraded", "The voice audio quality is lower than expected.", 15000, true);
  EXPECT_TRUE(bus.WaitNotifies(1)) << bus.Seen();
  const std::string seen = bus.Seen();
  EXPECT_EQ(1, prog_test::count_of(seen, "member=Notify"));
  EXPECT_NE(std::string::npos, seen.find("string \"Voice quality degraded\""));
  EXPECT_NE(std::string::npos, seen.find("string \"The voice audio quality is lower than expected.\""));
}

// The frame's voice-quality states become the two balloons.
TEST(ZavoTrayIcon, VoiceQualityStatesOfACallGiveTheirBalloons) {
  NotificationBus bus;
  ASSERT_TRUE(bus.ready);
  gui_test::TestFrame t(gui_test::setting("gui_tabs", "calls"));
  ZavoTrayIcon icon;
  ZavoAppState& app = zavo_app();
  // Has to be set before the session events are posted, as the frame reaches the icon through the
  // application state.
  app.tray_icon = &icon;
  // Three states but two balloons: the connected state sets up the call and shows none.
  for (int state : {KS_SESSION_CONNECTED, KS_SESSION_VQ_ALARM_RAISED, KS_SESSION_VQ_ALARM_CLEARED})
    gui_test::post_session(9, state);
  EXPECT_TRUE(bus.WaitNotifies(2)) << bus.Seen();
  // Cleared ahead of the ASSERT lines, which can leave the test early, so the shared state never
  // keeps a pointer to the local icon.
  app.tray_icon = nullptr;
  const std::string seen = bus.Seen();
  EXPECT_EQ(2, prog_test::count_of(seen, "member=Notify"));
  const size_t degraded = seen.find("string \"Voice quality degraded\"");
  const size_t restored = seen.find("string \"Voice quality restored\"");
  ASSERT_NE(std::string::npos, degraded);
  ASSERT_NE(std::string::npos, restored);
  // The monitor prints calls as they come, so a smaller offset means an earlier balloon.
  EXPECT_LT(degraded, restored);
  EXPECT_NE(std::string::npos, seen.find("string \"The voice audio quality is lower than expected. If the situation "
                                         "persists, contact your administrator.\""));
  EXPECT_NE(std::string::npos,
            seen.find("string \"The voice audio has been restored to the expected quality.\""));
}
