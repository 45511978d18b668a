// The frame over GUI mode's real core, started by its first idle event: the configured
// connections and their rows, the connectivity menu, registration events for deactivated
// connections, hiding and re-opening with the tab it selects, and connector mode's
// handling.
#include <gtest/gtest.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/stattext.h>

#include <string>
#include <vector>

#include "ZavoAppState.h"
#include "ZavoConnection.h"
#include "ZavoEvents.h"
#include "ZavoFrame.h"
#include "ZavoSlots.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/signalling/KSeptAcctSIP.h"
#include "gui_app_fixture.h"

namespace {

using gui_test::connectivity_set;
using gui_test::GuiApp;
using gui_test::setting;

// Runs the event loop while it polls, so that posted events are handled meanwhile. It waits for
// exactly this state and gives false after ms milliseconds. The connection must not be null.
bool wait_state(KsConnection* c, int state, int ms = 5000) {
  return gui_test::pump_until([&] { return c->GetState() == state; }, ms);
}

// Accepts a null connection and one without a row, so it can be used in polling conditions and
// failure messages without a check before it.
std::string status_text(ZavoConnection* c) {
  return c && c->Slot() ? c->Slot()->m_status->GetLabel().ToStdString() : "(no row)";
}

// The event is processed at once and not queued, so the handler has finished on return. Callers
// can check activation flags straight away, but label changes that arrive as posted events still
// need pumping.
void menu_command(ZavoFrame* f, int id) {
  wxCommandEvent e(wxEVT_MENU, id);
  f->ProcessWindowEvent(e);
}

TEST(ZavoFrameStart, FirstIdleOpensTheConfiguredConnections) {
  GuiApp app("", connectivity_set("7001", "127.0.0.1:9") + connectivity_set("", "127.0.0.1:9") +
                     connectivity_set("7002", "127.0.0.1:9"));
  // The set without a user is skipped.
  ASSERT_EQ(ZavoConnection::Delegated().size(), 2u);
  // The skipped set leaves no gap: user 7002, third in the configuration, is connection 1 and
  // takes row 1.
  EXPECT_EQ(app.frame->m_conn_slot_count, 2);
  EXPECT_EQ(zavo_app().connection_kind, u"(SIP)");
  for (size_t n = 0; n < 2; ++n) {
    ZavoConnection* c = app.Connection(n);
    ASSERT_TRUE(wait_state(c, KS_CONNECTION_STANDALONE)) << n << " state " << c->GetState() << " " << status_text(c);
    EXPECT_EQ(c->Slot(), app.frame->m_conn_slots[n]);
  }
  // The label is changed by an event that is handled separately from the account's state, so it
  // can still say "connecting..." after GetState has moved on and needs its own wait.
  EXPECT_TRUE(gui_test::pump_until([&] { return status_text(app.Connection(1)) != "connecting..."; }, 3000));
  EXPECT_EQ(app.Connection(0)->Slot()->m_user->GetLabel(), "7001");
  EXPECT_EQ(app.Connection(0)->Slot()->m_server->GetLabel(), "127.0.0.1:9");
  // Standalone connections count as usable: the overall state is ready although neither connection
  // has reached KS_CONNECTION_READY itself.
  EXPECT_EQ(app.frame->GetConnectivityState(), KS_CONNECTION_READY);
  // Later idle events do nothing more.
  gui_test::pump(100);
  EXPECT_EQ(ZavoConnection::Delegated().size(), 2u);
  // One line per connection. A third would mean that a later idle event had started the core
  // again.
  EXPECT_EQ(app.log->Count("ZavoConn:Open(user="), 2);
}

TEST(ZavoFrameStart, TheKindLabelAndAControlledSet) {
  GuiApp app("", connectivity_set("7011", "127.0.0.1:9", "sip") + connectivity_set("7012", "127.0.0.1:9", "HTTPS") +
                     connectivity_set("7013", "", "UDP", "127.0.0.1:9"));
  // One HTTPS set is enough for the WebRTC label, even between sets of other kinds.
  EXPECT_EQ(zavo_app().connection_kind, u"(WebRTC)");
  ASSERT_EQ(ZavoConnection::Delegated().size(), 3u);
  EXPECT_TRUE(app.log->Has("ZavoConn:Delegate(DN=7013,ctrl=127.0.0.1:9)", KS_LOG_INFO));
  ZavoConnection* controlled = app.Connection(2);
  // The third set has a control address in place of a server. Its row says "delegating..." and
  // shows "ctrl" as the server, and its activation flag is -1, neither active (1) nor deactivated
  // (0).
  EXPECT_TRUE(gui_test::pump_until([&] { return status_text(controlled) == "delegating..."; }, 3000));
  EXPECT_EQ(controlled->Slot()->m_server->GetLabel(), "ctrl");
  EXPECT_EQ(controlled->ActivationFlag(), -1);
  // The gateway set opens a gateway account, whose sign-in to the discard port fails.
  EXPECT_TRUE(gui_test::pump_until(
      [&] { return status_text(app.Connection(1)).find("Connection failure") != std::string::npos; }, 5000))
      << status_text(app.Connection(1));
}

TEST(ZavoFrameStart, ATwentyFirstConnectionWorksWithoutARow) {
  std::string sets;
  // Gives users 7100 to 7120, one more than the frame has rows for.
  for (int n = 0; n < 21; ++n) sets += connectivity_set(std::to_string(7100 + n), "127.0.0.1:9");
  GuiApp app(setting("gui_tabs", "status"), sets);
  ASSERT_EQ(ZavoConnection::Delegated().size(), 21u);
  EXPECT_EQ(app.frame->m_conn_slot_count, 20);
  ZavoConnection* last = app.Connection(20);
  // Rows 0 to 19 are taken, so connection 20 has a null slot. Code that goes from a connection to
  // its row must allow for that; the account registers all the same.
  EXPECT_EQ(last->Slot(), nullptr);
  EXPECT_TRUE(wait_state(last, KS_CONNECTION_STANDALONE));
  EXPECT_EQ(app.log->Count("AddConnSlot: no row for connection", KS_LOG_WARN), 1);
  wxMenu menu;
  app.frame->BuildConnectivityMenu(&menu);
  // The menu has ids for 20 connections, so the last one has no item of its own. It can still be
  // reached through the all-items.
  wxMenu* sub = menu.FindItem(ZAVO_ID_CONNECTIVITY)->GetSubMenu();
  // 20 items, a separator and the two all-items.
  EXPECT_EQ(sub->GetMenuItemCount(), 23u);
  gui_test::pump(200);
  EXPECT_TRUE(gui_test::screenshot("status-twenty-rows"));
}

// Every set makes an account in this build; a core that refuses one (as it does when its
// account table is full) is stood in for by a factory that makes none for user 7203.
KSeptAccount* refuse_7203(int id, int app_id, const ks_account_settings* settings) {
  // The null checks come first because a std::string must not be built from a null pointer.
  if (settings && settings->user && std::string(settings->user) == "7203") return nullptr;
  return KSeptAccount::Populate(new KSeptAcctSIP(id), app_id, settings);
}

// Sets the factory for the lifetime of the object. The destructor puts the default back even when
// an ASSERT leaves the test early, so later tests get ordinary accounts.
struct RefusingFactory {
  RefusingFactory() { KSeptAccount::SetFactory(&refuse_7203); }
  ~RefusingFactory() { KSeptAccount::SetFactory(nullptr); }
};

TEST(ZavoFrameMenu, ThreeConnectionsOneOfEachKind) {
  // Must stand before app: the connections are opened while GuiApp is built, and objects are
  // destroyed in reverse order, so the factory stays in place until the app is gone.
  RefusingFactory refusing;
  GuiApp app("", connectivity_set("7201", "127.0.0.1:9") + connectivity_set("7202", "127.0.0.1:9") +
                     connectivity_set("7203", "127.0.0.1:9"));
  ZavoFrame* f = app.frame;
  ASSERT_TRUE(wait_state(app.Connection(0), KS_CONNECTION_STANDALONE));
  ASSERT_TRUE(wait_state(app.Connection(1), KS_CONNECTION_STANDALONE));
  // The second is deactivated through its item.
  menu_command(f, ZAVO_ID_CONN_SLOT_FIRST + 1);
  EXPECT_TRUE(app.log->Has("USER_COMMAND OnConnMenuItem: 'Connectivity->Slot 2'", KS_LOG_INFO));
  EXPECT_EQ(app.Connection(1)->ActivationFlag(), 0);
  // The refused account keeps -1: it is neither active nor deactivated, and the menu commands
  // below must leave it that way.
  EXPECT_EQ(app.Connection(2)->ActivationFlag(), -1);
  EXPECT_TRUE(gui_test::pump_until([&] { return status_text(app.Connection(1)) == "inactive"; }, 3000));
  gui_test::pump(200);
  EXPECT_EQ(status_text(app.Connection(2)), "config error");

  wxMenu menu;
  f->BuildConnectivityMenu(&menu);
  wxMenuItem* top = menu.FindItem(ZAVO_ID_CONNECTIVITY);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->GetItemLabel(), "&Connectivity");
  EXPECT_TRUE(top->IsEnabled());
  wxMenu* sub = top->GetSubMenu();
  ASSERT_NE(sub, nullptr);
  // Three connections, one separator and the two all-items.
  ASSERT_EQ(sub->GetMenuItemCount(), 6u);
  // The connections' items carry what the core gives as their user.
  const std::string users[3] = {app.Connection(0)->GetUser().GetString(), app.Connection(1)->GetUser().GetString(),
                                app.Connection(2)->GetUser().GetString()};
  // Tests only the beginning of the text, so anything that follows the user is allowed.
  EXPECT_EQ(users[2].rfind("7203", 0), 0u);
  // The three connections differ in two ways: the working one is checked and enabled, the
  // deactivated one unchecked but enabled, and the one with the config error unchecked and greyed.
  // The all-items are plain commands without a check mark.
  struct Item {
    int id;
    std::string label;
    bool check, checked, enabled;
  } const items[] = {{6004, users[0], true, true, true},    {6005, users[1], true, false, true},
                     {6006, users[2], true, false, false},  {6002, "&Activate all", false, false, true},
                     {6003, "&Deactivate all", false, false, true}};
  for (const Item& i : items) {
    SCOPED_TRACE(i.label);
    wxMenuItem* m = sub->FindItem(i.id);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetItemLabel().ToStdString(), i.label);
    EXPECT_EQ(m->IsCheckable(), i.check);
    // The checked state has a meaning only for checkable items, so the two all-items are left out
    // here.
    if (i.check) {
      EXPECT_EQ(m->IsChecked(), i.checked);
    }
    EXPECT_EQ(m->IsEnabled(), i.enabled);
  }
  EXPECT_TRUE(sub->FindItemByPosition(3)->IsSeparator());
  // One working connection is enough for ready, even beside a deactivated and a failed one.
  EXPECT_EQ(f->GetConnectivityState(), KS_CONNECTION_READY);

  // Activate all reconnects only the deactivated one.
  const int connects = app.log->Count("ZavoConn:Connect(");
  menu_command(f, ZAVO_ID_ACTIVATE_ALL);
  EXPECT_TRUE(app.log->Has("USER_COMMAND OnConnMenuItem: 'Connectivity->Activate all'", KS_LOG_INFO));
  EXPECT_EQ(app.log->Count("ZavoConn:Connect("), connects + 1);
  EXPECT_EQ(app.Connection(1)->ActivationFlag(), 1);
  EXPECT_EQ(app.Connection(2)->ActivationFlag(), -1);
  EXPECT_TRUE(wait_state(app.Connection(1), KS_CONNECTION_STANDALONE));

  // Deactivate all: both working ones go inactive.
  menu_command(f, ZAVO_ID_DEACTIVATE_ALL);
  EXPECT_TRUE(app.log->Has("USER_COMMAND OnConnMenuItem: 'Connectivity->Deactivate all'", KS_LOG_INFO));
  EXPECT_EQ(app.Connection(0)->ActivationFlag(), 0);
  EXPECT_EQ(app.Connection(1)->ActivationFlag(), 0);
  // With nothing active left the state is disabled; the connection with the config error does not
  // change that.
  EXPECT_EQ(f->GetConnectivityState(), KS_CONNECTION_DISABLED);
  // A menu shows the states at the moment it was built, so the new states need a new one.
  wxMenu after;
  f->BuildConnectivityMenu(&after);
  wxMenu* sub2 = after.FindItem(ZAVO_ID_CONNECTIVITY)->GetSubMenu();
  EXPECT_TRUE(sub2->FindItem(ZAVO_ID_ACTIVATE_ALL)->IsEnabled());
  // With no active connection there is nothing to deactivate, so only the other all-item stays
  // enabled.
  EXPECT_FALSE(sub2->FindItem(ZAVO_ID_DEACTIVATE_ALL)->IsEnabled());
}

TEST(ZavoFrameMenu, OneConnectionAndNone) {
  {
    GuiApp app("", connectivity_set("7301", "127.0.0.1:9"));
    wxMenu menu;
    app.frame->BuildConnectivityMenu(&menu);
    wxMenu* sub = menu.FindItem(ZAVO_ID_CONNECTIVITY)->GetSubMenu();
    // With a single connection the separator and the all-items are left out, as its own item does
    // the same.
    ASSERT_EQ(sub->GetMenuItemCount(), 1u);
    EXPECT_EQ(sub->FindItemByPosition(0)->GetId(), ZAVO_ID_CONN_SLOT_FIRST);
    EXPECT_TRUE(menu.IsEnabled(ZAVO_ID_CONNECTIVITY));
  }
  // Built only after the block above has ended, so that two apps never share the global state.
  GuiApp app("", "");
  wxMenu menu;
  app.frame->BuildConnectivityMenu(&menu);
  // Without connections the entry stays in the menu but is greyed, with an empty submenu.
  ASSERT_NE(menu.FindItem(ZAVO_ID_CONNECTIVITY), nullptr);
  EXPECT_FALSE(menu.IsEnabled(ZAVO_ID_CONNECTIVITY));
  EXPECT_EQ(menu.FindItem(ZAVO_ID_CONNECTIVITY)->GetSubMenu()->GetMenuItemCount(), 0u);
  EXPECT_EQ(app.frame->GetConnectivityState(), KS_CONNECTION_NONE);
}

// Posts an event as the core would send it for this connection and pumps, so that the row has been
// updated on return. The code is 200 for a ready state and 0 otherwise. With local set, the event
// counts as the connection's own and not as the core's.
void post_registration(ZavoConnection* c, int operation, int state, const char* text, bool local = false) {
  ks_connection_event e = {};
  e.operation = operation;
  e.code = state == KS_CONNECTION_READY ? 200 : 0;
  e.account_id = c->GetAccountId();
  e.text = text;
  e.state = state;
  ZavoConnEvent event(c->Slot(), e);
  if (local) event.SetLocal();
  zavo_post_to_frame(event);
  gui_test::pump(50);
}

TEST(ZavoFrameEvents, RegistrationOfADeactivatedConnectionClosesItAgain) {
  GuiApp app("", connectivity_set("7401", "127.0.0.1:9"));
  ZavoConnection* c = app.Connection(0);
  ASSERT_TRUE(wait_state(c, KS_CONNECTION_STANDALONE));
  // Read before Deactivate, so that the late event carries the id the account had while it was
  // active.
  const int account = c->GetAccountId();
  c->Deactivate();
  EXPECT_TRUE(gui_test::pump_until([&] { return status_text(c) == "inactive"; }, 3000));
  // A registration outcome the core sent before it saw the deactivation.
  ks_connection_event e = {};
  e.operation = KS_OP_REGISTER;
  e.code = 200;
  e.account_id = account;
  e.text = "OK";
  e.state = KS_CONNECTION_READY;
  zavo_post_to_frame(ZavoConnEvent(c->Slot(), e));
  gui_test::pump(100);
  // The late success is logged but does not reach the row, and the flag stays 0: the user's
  // deactivation outranks what the core reports afterwards.
  EXPECT_EQ(status_text(c), "inactive");
  EXPECT_TRUE(app.log->Has("ZavoFrame::OnConnectionEvent(" + std::to_string(account) + ",register:200,OK,ready)",
                           KS_LOG_INFO));
  EXPECT_EQ(c->ActivationFlag(), 0);
}

TEST(ZavoFrameEvents, UnregisterShowsInactiveAndALateConnectingIsNotShownOverANewerState) {
  GuiApp app("", connectivity_set("7501", "127.0.0.1:9"));
  ZavoConnection* c = app.Connection(0);
  ASSERT_TRUE(wait_state(c, KS_CONNECTION_STANDALONE));
  post_registration(c, KS_OP_REGISTER, KS_CONNECTION_STANDALONE, "standalone");
  EXPECT_EQ(status_text(c), "standalone");
  // The connection's own "connecting..." handled after the account's newer state.
  post_registration(c, KS_OP_REGISTER, KS_CONNECTION_TRYING, "connecting...", true);
  EXPECT_EQ(status_text(c), "standalone");
  // The core's own trying state is shown.
  post_registration(c, KS_OP_REGISTER, KS_CONNECTION_TRYING, "retrying");
  EXPECT_EQ(status_text(c), "retrying");
  // An unregistration sets its own text and the blank icon. Neither the event's text nor its ready
  // state is used.
  post_registration(c, KS_OP_UNREGISTER, KS_CONNECTION_READY, "ignored");
  EXPECT_EQ(status_text(c), "inactive");
  EXPECT_EQ(c->Slot()->m_shown_icon, ZAVO_IMG_BLANK_ICON);
  // Other operations leave the row.
  post_registration(c, KS_OP_SUBSCRIBE, KS_CONNECTION_READY, "sub");
  EXPECT_EQ(status_text(c), "inactive");
}

TEST(ZavoFrameWindow, CloseAndIconizeHideReOpenShows) {
  GuiApp app("", connectivity_set("7601", "127.0.0.1:9"));
  ZavoFrame* f = app.frame;
  ASSERT_TRUE(f->IsShown());
  // The close request is vetoed: the window only hides.
  EXPECT_FALSE(f->Close());
  gui_test::pump(50);
  EXPECT_FALSE(f->IsShown());
  EXPECT_EQ(zavo_app().frame.load(), f);
  f->ReOpenFrame();
  gui_test::pump(50);
  EXPECT_TRUE(f->IsShown());
  EXPECT_TRUE(app.log->Has("ZAVO_MSG_REOPEN_FRAME -- ReOpenFrame", KS_LOG_INFO));
  // Without a window manager GTK reports no iconisation: the event the toolkit sends.
  wxIconizeEvent iconize(f->GetId(), true);
  iconize.SetEventObject(f);
  f->ProcessWindowEvent(iconize);
  gui_test::pump(50);
  EXPECT_FALSE(f->IsShown());
  f->ReOpenFrame();
  gui_test::pump(50);
  EXPECT_TRUE(f->IsShown());
  // The window system sees it again by its title.
  f->Hide();
  gui_test::pump(100);
  // Asks the X server and not the toolkit, so it does not depend on IsShown. The timeout keeps a
  // hanging tool from blocking the test.
  const std::string search = "DISPLAY=" + gui_test::display() +
                             " timeout 10 xdotool search --onlyvisible --name 'Korvane Softphone' 2>/dev/null";
  EXPECT_EQ(sp_test::command_output(search), "");
  f->ReOpenFrame();
  gui_test::pump(200);
  // The same search now finds the window, which shows that the empty result above came from hiding
  // and not from a search that never matches.
  EXPECT_NE(sp_test::command_output(search), "");
}

// The rows fix the order of precedence: a missing headset, then a bound call, then an unusable
// connection. The first two rows each combine two causes to show which one wins.
TEST(ZavoFrameWindow, ReOpenSelectsTheRelevantTab) {
  struct Case {
    const char* what;
    bool headset_missing;
    bool call_bound;
    bool deactivate;
    ZavoTab expected;  // or the page it had (devices)
  } const cases[] = {
      {"a required headset is missing, also during a call", true, true, false, ZAVO_TAB_DEVICES},
      {"a call is bound", false, true, true, ZAVO_TAB_CALLS},
      {"the connections are not all usable", false, false, true, ZAVO_TAB_STATUS},
      {"otherwise the page stays", false, false, false, ZAVO_TAB_DEVICES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> device;
    if (c.headset_missing)
      device.push_back({"policy/device", setting("use_headset", "1") + setting("headset_name", "No Such Headset")});
    GuiApp app("", connectivity_set("7701", "127.0.0.1:9"), setting("reg_timeout", "0"), device);
    ZavoFrame* f = app.frame;
    ASSERT_TRUE(wait_state(app.Connection(0), KS_CONNECTION_STANDALONE));
    if (c.deactivate) app.Connection(0)->Deactivate();
    if (c.call_bound) {
      // Asking for an id that no slot holds binds a free slot to it, which is enough here to count
      // as a call; no session is needed.
      ASSERT_NE(f->FindCallSlot(55), nullptr);
    }
    // Every case starts on the devices page, so a result of calls or status must come from
    // ReOpenFrame. In the first row the page stays although a call is bound, which would otherwise
    // have selected calls.
    f->m_notebook->ChangeSelection(f->m_devices_page);
    f->Hide();
    f->ReOpenFrame();
    const int expected = c.expected == ZAVO_TAB_DEVICES ? f->m_devices_page
                         : c.expected == ZAVO_TAB_CALLS ? f->m_calls_page
                                                        : f->m_status_page;
    EXPECT_EQ(f->m_notebook->GetSelection(), expected);
    EXPECT_TRUE(f->IsShown());
  }
}

// Connector mode: the frame stays hidden, its slots have no connection, and connection
// events only recompute the kind label.
TEST(ZavoFrameConnector, ReOpenOnlyLogsButtonsDoNothingAndTheKindLabel) {
  struct Case {
    const char* sets;
    const char16_t* kind;
  } const cases[] = {
      {"<Connectivity user=\"1\" protocol=\"UDP\"/><Connectivity user=\"2\" protocol=\"HTTPS\"/>", u"(WebRTC)"},
      {"<Connectivity user=\"1\" protocol=\"TCP\"/>", u"(SIP)"},
      {"", u"(SIP)"},
  };
  // Made before the frame, so that the log covers the whole test.
  gui_test::LogCapture log;
  gui_test::TestFrame t;
  ZavoFrame* f = t.frame;
  ZavoAppState& app = zavo_app();
  app.connector_mode = true;
  // The frame's own configuration is put back before each replacement is deleted, so the global
  // pointer never refers to a freed one.
  KsEpConfig* keep = app.config;
  for (const auto& c : cases) {
    KsEpConfig* config = gui_test::make_config(gui_test::config_text({}, c.sets));
    app.config = config;
    // Cleared so that the label checked below must come from this event and not from the row
    // before, which matters as the last two rows expect the same text.
    app.connection_kind.clear();
    ks_connection_event e = {};
    e.state = KS_CONNECTION_READY;
    zavo_post_to_frame(ZavoConnEvent(nullptr, e));
    // The event is only queued so far and its handler reads the current configuration, so it must
    // run before the old one is put back.
    gui_test::pump(50);
    EXPECT_EQ(app.connection_kind, c.kind);
    app.config = keep;
    delete config;
  }
  // The connection handler's log line is missing, so in this mode it returns before the part that
  // updates rows.
  EXPECT_FALSE(log.Has("ZavoFrame::OnConnectionEvent("));
  f->ReOpenFrame();
  gui_test::pump(50);
  EXPECT_TRUE(log.Has("ZAVO_MSG_REOPEN_FRAME -- ReOpenFrame", KS_LOG_INFO));
  EXPECT_FALSE(f->IsShown());
  // A call of the connector binds a slot without a connection: its buttons do nothing.
  gui_test::post_session(3, KS_SESSION_ALERTING);
  ASSERT_EQ(f->m_call_slots[0]->m_call_id, 3);
  EXPECT_EQ(f->m_call_slots[0]->m_connection, nullptr);
  // Drops the earlier lines, so that a USER_COMMAND found below can only come from the clicks.
  log.Clear();
  for (int id : {ZAVO_ID_LINE_FIRST, ZAVO_ID_HANG_FIRST}) {
    wxCommandEvent click(wxEVT_BUTTON, id);
    f->ProcessWindowEvent(click);
  }
  EXPECT_FALSE(log.Has("USER_COMMAND"));
  // The application state is global and outlives this test, so the mode is switched back for the
  // next one.
  app.connector_mode = false;
}

}  // namespace
