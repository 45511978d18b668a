// The main frame under Xvfb: the tabs that gui_tabs gives (as a plain rule and as the
// window shows them), the frame's look, its event table, and screenshots of three layouts.
#include "ZavoFrame.h"

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <sys/stat.h>
#include <unistd.h>
#include <wx/utils.h>

#include <string>
#include <vector>

#include "ZavoAppState.h"
#include "ZavoEvents.h"
#include "ZavoFocusButton.h"
#include "endpoint/core/KsEpConfig.h"
#include "gui_test_env.h"
#include "platform/single_instance/plat_single_instance.h"

namespace {

// A null value gives an empty configuration text, so the setting is absent altogether, while ""
// still calls setting() and gives a gui_tabs entry with an empty value. The first two rows of
// kLayouts need this difference.
std::string tabs_setting(const char* value) { return value ? gui_test::setting("gui_tabs", value) : ""; }

// Each row serves two tests. The rule test reads only gui_tabs, pages and option; the window test
// also reads keypad and dial_row_shown. A changed row must therefore hold for zavo_tab_layout
// alone and for a frame built from the same setting.
struct LayoutCase {
  const char* what;
  const char* gui_tabs;  // null: absent
  // The order counts: a title's position in this vector is also the notebook index expected in the
  // frame's page field.
  std::vector<std::string> pages;
  int option;
  bool keypad;
  // Not read for rows without a calls tab, so its value has no effect there.
  bool dial_row_shown;  // with a calls tab
};

// The rows fix how an entry is matched. "statistics" shares only "stat" with "status" and still
// gives the status tab, and "device" gives the devices tab, so whole words are not required.
// "Status" and "foo" match nothing, and a list without any match falls back to the status tab
// alone. "calls=full" gives a calls tab, but its unknown value leaves the option at
// ZAVO_CALLS_NONE.
const LayoutCase kLayouts[] = {
    {"absent", nullptr, {"status", "calls", "devices"}, ZAVO_CALLS_NONE, false, true},
    {"empty", "", {"status", "calls", "devices"}, ZAVO_CALLS_NONE, false, true},
    {"calls=basic", "calls=basic", {"calls"}, ZAVO_CALLS_BASIC, true, false},
    {"devices,calls=simple,status", "devices,calls=simple,status", {"devices", "calls", "status"}, ZAVO_CALLS_SIMPLE,
     true, true},
    {"a repeated tab and an unknown entry", "status,status,foo", {"status"}, ZAVO_CALLS_NONE, false, true},
    {"no known entry", "foo", {"status"}, ZAVO_CALLS_NONE, false, true},
    {"the prefix is case-sensitive", "Status", {"status"}, ZAVO_CALLS_NONE, false, true},
    {"only the prefix counts", "statistics,device", {"status", "devices"}, ZAVO_CALLS_NONE, false, true},
    {"calls first, another value", "calls=full,status", {"calls", "status"}, ZAVO_CALLS_NONE, false, true},
};

std::vector<std::string> titles_of(const ZavoTabLayout& layout) {
  // Indexed by the ZavoTab value, so the order here must follow the enumeration: status 0, calls
  // 1, devices 2. A further tab needs its name added here, otherwise the lookup below would read
  // past the array.
  static const char* const names[] = {"status", "calls", "devices"};
  std::vector<std::string> titles;
  for (ZavoTab t : layout.tabs) titles.push_back(names[t]);
  return titles;
}

TEST(ZavoFrameLayout, TabsFromTheSettingAsARule) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.what);
    // The raw setting goes in without a frame or a configuration, so null reaches the function
    // itself as the absent case.
    const ZavoTabLayout layout = zavo_tab_layout(c.gui_tabs);
    EXPECT_EQ(titles_of(layout), c.pages);
    EXPECT_EQ(layout.call_option, c.option);
  }
}

TEST(ZavoFrameLayout, TabsKeypadAndDialRowsInTheWindow) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.what);
    gui_test::TestFrame t(tabs_setting(c.gui_tabs));
    ZavoFrame* f = t.frame;
    EXPECT_EQ(t.PageTitles(), c.pages);
    // The option is a static member and outlives each row's frame. The rows that expect
    // ZAVO_CALLS_NONE after the basic and simple ones thus also show that a new frame sets it
    // back.
    EXPECT_EQ(ZavoFrame::s_call_tab_option, c.option);
    for (size_t i = 0; i < c.pages.size(); ++i) {
      // Picks the frame's page field that belongs to the title. For "devices,calls=simple,status"
      // the loop expects m_devices_page 0, m_calls_page 1 and m_status_page 2.
      const int* index = c.pages[i] == "status" ? &f->m_status_page : c.pages[i] == "calls" ? &f->m_calls_page
                                                                                             : &f->m_devices_page;
      EXPECT_EQ(*index, static_cast<int>(i)) << c.pages[i];
    }
    EXPECT_EQ(f->m_keypad_button != nullptr, c.keypad);
    wxSizerItemList& top = f->m_top_row->GetChildren();
    if (c.keypad) {
      // An assertion and not an expectation, because the lookups by position below need five
      // items. The keypad button is the one extra item, put between mute and menu; without it the
      // row has four.
      ASSERT_EQ(top.size(), 5u);
      // The size_t type selects the overload of GetItem that takes a position, as opposed to those
      // that take a window or a sizer.
      EXPECT_EQ(f->m_top_row->GetItem(size_t{2})->GetWindow(), f->m_mute_button);
      EXPECT_EQ(f->m_top_row->GetItem(size_t{3})->GetWindow(), f->m_keypad_button);
      EXPECT_EQ(f->m_top_row->GetItem(size_t{4})->GetWindow(), f->m_menu_button);
      EXPECT_EQ(f->m_keypad_button->GetId(), ZAVO_ID_KEYPAD);
    } else {
      EXPECT_EQ(top.size(), 4u);
    }
    // A negative page index means that the tab was not made. Its panel and rows are then null, so
    // the sizer may be asked only in the first branch.
    if (f->m_calls_page >= 0) {
      EXPECT_EQ(f->m_calls_sizer->IsShown(f->m_dial_row), c.dial_row_shown);
      // One of the two rows is shown and the other hidden: "calls=basic" shows the make-call row,
      // the other layouts with a calls tab show the dial row.
      EXPECT_EQ(f->m_calls_sizer->IsShown(f->m_make_call_row), !c.dial_row_shown);
    } else {
      EXPECT_EQ(f->m_calls_panel, nullptr);
      EXPECT_EQ(f->m_dial_row, nullptr);
    }
    // Compares in both directions: the panel must exist with its tab and must be null without it.
    // The devices tab is checked the same way through its input chooser.
    EXPECT_EQ(f->m_status_panel != nullptr, f->m_status_page >= 0);
    EXPECT_EQ(f->m_audio_input != nullptr, f->m_devices_page >= 0);
  }
}

// The range is 1 to 7 and the default is 3: "0" is raised to 1 and "12" lowered to 7. A negative
// setting is not clamped but counts as absent, so "-2" gives 3.
TEST(ZavoFrameLayout, CallLinesAreClamped) {
  struct Case {
    const char* value;  // null: absent
    int lines;
  } const cases[] = {{"0", 1}, {"12", 7}, {nullptr, 3}, {"-2", 3}, {"5", 5}, {"1", 1}, {"7", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "absent");
    gui_test::TestFrame t(c.value ? gui_test::setting("gui_call_lines", c.value) : "");
    EXPECT_EQ(t.frame->m_call_line_count, c.lines);
  }
  // Called directly, the function does clamp a negative number: -5 gives 1, unlike the negative
  // setting above, which gives the default.
  EXPECT_EQ(zavo_call_lines(-5), 1);
  EXPECT_EQ(zavo_call_lines(8), 7);
}

// Looks only at direct children and returns the first static text whose label is exactly equal, or
// null. Other kinds of window fail the cast and are skipped. The parent keeps ownership of the
// result.
wxStaticText* label_in(wxWindow* parent, const char* text) {
  for (wxWindow* w : parent->GetChildren()) {
    wxStaticText* s = dynamic_cast<wxStaticText*>(w);
    if (s && s->GetLabel() == text) return s;
  }
  return nullptr;
}

TEST(ZavoFrameLook, TitleStyleColoursAndControls) {
  // With no setting all three tabs are made, so the page widgets used below without null checks
  // exist.
  gui_test::TestFrame t("");
  ZavoFrame* f = t.frame;
  EXPECT_EQ(f->GetTitle(), "Korvane Softphone");
  // Caption, system menu and close box are wanted; resizing, minimising and maximising are not.
  // The size checks at the end of the test fit this, as the frame cannot be made smaller than its
  // contents.
  const long style = f->GetWindowStyleFlag();
  EXPECT_TRUE(style & wxCAPTION);
  EXPECT_TRUE(style & wxSYSTEM_MENU);
  EXPECT_TRUE(style & wxCLOSE_BOX);
  EXPECT_FALSE(style & wxRESIZE_BORDER);
  EXPECT_FALSE(style & wxMINIMIZE_BOX);
  EXPECT_FALSE(style & wxMAXIMIZE_BOX);
  EXPECT_EQ(f->GetBackgroundColour(), wxColour(240, 240, 240));
  EXPECT_EQ(f->GetFont().GetPointSize(), 8);
  EXPECT_TRUE(f->GetIcon().IsOk());
  EXPECT_EQ(f->m_version_text->GetLabel(), zavo_product_version());
  EXPECT_EQ(f->m_version_text->GetForegroundColour(), wxColour(128, 128, 128));
  EXPECT_EQ(f->m_menu_button->GetId(), ZAVO_ID_MENU_BUTTON);
  EXPECT_EQ(f->m_mute_button->GetId(), ZAVO_ID_MUTE);
  EXPECT_FALSE(f->m_mute_button->IsEnabled());
  EXPECT_EQ(f->m_notebook->GetId(), ZAVO_ID_NOTEBOOK);
  EXPECT_EQ(f->m_status_panel->GetBackgroundColour(), *wxWHITE);
  EXPECT_EQ(f->m_calls_panel->GetBackgroundColour(), *wxWHITE);
  EXPECT_EQ(f->m_status_sizer->GetMinSize(), wxSize(364, 0));
  EXPECT_EQ(f->m_default_connection->GetId(), ZAVO_ID_DEFAULT_CONNECTION);
  EXPECT_TRUE(f->m_default_connection->HasFlag(wxCB_READONLY));
  EXPECT_EQ(f->m_call_button->GetLabel(), "Call");
  EXPECT_EQ(f->m_call_button->GetId(), ZAVO_ID_CALL);
  EXPECT_NE(f->FindWindow(ZAVO_ID_MAKE_CALL), nullptr);
  EXPECT_GE(f->m_destination->GetMinSize().x, 80);
  wxWindow* devices = f->m_notebook->GetPage(f->m_devices_page);
  for (wxComboBox* chooser : {f->m_audio_input, f->m_audio_output}) {
    EXPECT_TRUE(chooser->HasFlag(wxCB_READONLY));
    EXPECT_EQ(chooser->GetCount(), 0u);
    EXPECT_EQ(chooser->GetParent(), devices);
  }
  EXPECT_EQ(f->m_audio_input->GetId(), ZAVO_ID_AUDIO_INPUT);
  EXPECT_EQ(f->m_audio_output->GetId(), ZAVO_ID_AUDIO_OUTPUT);
  EXPECT_NE(label_in(devices, "Audio Input Device"), nullptr);
  EXPECT_NE(label_in(devices, "Audio Output Device"), nullptr);
  // The frame's size follows from its contents.
  EXPECT_EQ(f->GetClientSize(), f->GetSizer()->GetMinSize());
  // This compares whole window sizes, decorations included, while the line above compares the
  // client area with what the sizer needs.
  EXPECT_EQ(f->GetMinSize(), f->GetSize());
}

// One row of a static event table: type, ids and handler.
struct Row {
  wxEventType type;
  int id;
  // wxID_ANY for an entry with a single id; otherwise the inclusive end of a range.
  int last;
  wxEventFunction handler;
};

// The static tables are protected: a derived class reads them.
struct FrameTable : ZavoFrame {
  // No FrameTable is ever created. It declares no table of its own, so the name resolves to the
  // one inherited from ZavoFrame.
  static const wxEventTable* Get() { return &sm_eventTable; }
};
struct KeypadTable : ZavoFocusButton {
  static const wxEventTable* Get() { return &sm_eventTable; }
};

// Walks the table up to its closing entry, which has no handler. A table longer than the expected
// rows stops at the ASSERT before rows is read out of bounds; a shorter one shows in the final
// count. The ASSERT leaves only this function, not the calling test.
void expect_table(const wxEventTable* table, const std::vector<Row>& rows) {
  size_t n = 0;
  for (const wxEventTableEntry* e = table->entries; e->m_fn; ++e, ++n) {
    SCOPED_TRACE("row " + std::to_string(n + 1));
    ASSERT_LT(n, rows.size());
    EXPECT_EQ(e->m_eventType, rows[n].type);
    EXPECT_EQ(e->m_id, rows[n].id);
    EXPECT_EQ(e->m_lastId, rows[n].last);
    EXPECT_TRUE(e->m_fn->GetEvtMethod() == rows[n].handler);
  }
  EXPECT_EQ(n, rows.size());
}

// wxWidgets searches a table from the top, so the order is part of the behaviour. The ids are
// written as numbers so that a renumbering shows up here. The menu range 6002 to 6023 holds the
// two all-items and 20 connections; 6026 to 6032 and 6033 to 6039 hold seven line and seven
// hang-up buttons, matching the maximum of seven call lines.
TEST(ZavoFrameEventTable, RowsInOrder) {
  gui_test::TestFrame t("");
  const int any = wxID_ANY;
  expect_table(FrameTable::Get(),
               {
                   {wxEVT_IDLE, any, any, wxIdleEventHandler(ZavoFrame::OnIdle)},
                   {wxEVT_ICONIZE, any, any, wxIconizeEventHandler(ZavoFrame::OnIconize)},
                   {wxEVT_CLOSE_WINDOW, any, any, wxCloseEventHandler(ZavoFrame::OnClose)},
                   {wxEVT_MENU, 5006, any, wxCommandEventHandler(ZavoFrame::OnFrameCommand)},
                   {wxEVT_BUTTON, 6000, any, wxCommandEventHandler(ZavoFrame::OnMenuButton)},
                   {wxEVT_BUTTON, 6025, any, wxCommandEventHandler(ZavoFrame::OnFrameCommand)},
                   {ZAVO_EVT_CONNECTION, any, any, ZavoConnEventHandler(ZavoFrame::OnConnectionEvent)},
                   {ZAVO_EVT_SESSION, any, any, ZavoSessionEventHandler(ZavoFrame::OnSessionEvent)},
                   {ZAVO_EVT_CONNECTOR, any, any, ZavoConnectorEventHandler(ZavoFrame::OnConnectorEvent)},
                   {wxEVT_MENU, 6002, 6023, wxCommandEventHandler(ZavoFrame::OnConnMenuItem)},
                   {wxEVT_BUTTON, 6026, 6032, wxCommandEventHandler(ZavoFrame::LineButtonClicked)},
                   {wxEVT_BUTTON, 6033, 6039, wxCommandEventHandler(ZavoFrame::HangButtonClicked)},
                   {wxEVT_COMBOBOX, 6044, any, wxCommandEventHandler(ZavoFrame::OnDefaultConnectionChosen)},
                   {wxEVT_BUTTON, 6041, any, wxCommandEventHandler(ZavoFrame::OnMakeCallButton)},
                   {wxEVT_BUTTON, 6040, any, wxCommandEventHandler(ZavoFrame::DialButtonClicked)},
                   {wxEVT_MENU, 6049, any, wxCommandEventHandler(ZavoFrame::OnDeviceListChanged)},
                   {wxEVT_MENU, 6048, any, wxCommandEventHandler(ZavoFrame::OnDeviceInitFailed)},
                   {wxEVT_COMBOBOX, 6045, any, wxCommandEventHandler(ZavoFrame::OnAudioInputChosen)},
                   {wxEVT_COMBOBOX, 6046, any, wxCommandEventHandler(ZavoFrame::OnAudioOutputChosen)},
                   {wxEVT_MENU, 6050, any, wxCommandEventHandler(ZavoFrame::OnQuit)},
                   {wxEVT_MENU, 6051, any, wxCommandEventHandler(ZavoFrame::OnRestartDova)},
                   {wxEVT_NOTEBOOK_PAGE_CHANGED, 6042, any, wxBookCtrlEventHandler(ZavoFrame::OnPageChanged)},
               });
}

TEST(ZavoFrameEventTable, KeypadButtonRows) {
  // A simple or basic calls tab is needed for the keypad button to exist. The table itself is
  // static and the same for every button of the class.
  gui_test::TestFrame t(gui_test::setting("gui_tabs", "calls=simple"));
  ASSERT_NE(t.frame->m_keypad_button, nullptr);
  const int any = wxID_ANY;
  expect_table(KeypadTable::Get(),
               {
                   {wxEVT_CHAR, any, any, wxKeyEventHandler(ZavoFocusButton::OnChar)},
                   {wxEVT_SET_FOCUS, any, any, wxFocusEventHandler(ZavoFocusButton::OnSetFocus)},
                   {wxEVT_KILL_FOCUS, any, any, wxFocusEventHandler(ZavoFocusButton::OnKillFocus)},
               });
}

// The frame publishes its process id for a second instance while the shared flag is 1.
TEST(ZavoFramePublish, ThePidGoesToTheSharedSectionWhileTheFlagIsOne) {
  // The process id in the name keeps test runs at the same time apart. The directory must exist
  // and the variable must be set before section_open.
  const std::string runtime = std::string(TEST_BINARY_DIR) + "/gui_rt_" + std::to_string(getpid());
  mkdir(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  std::string reason;
  ASSERT_TRUE(plat::section_open(&reason)) << reason;
  ASSERT_EQ(plat::section_flag(), 1);
  // Starting from zero, a process id found later can only have come from the frame.
  ASSERT_EQ(plat::section_handle(), 0u);
  {
    // The inner block ends this frame before the flag is cleared, so the second frame is built
    // wholly under the new flag.
    gui_test::TestFrame t;
    EXPECT_EQ(plat::section_handle(), static_cast<uint32_t>(wxGetProcessId()));
  }
  // A relaunched instance cleared the flag: nothing is published any more.
  ASSERT_TRUE(plat::section_publish(0));
  plat::section_clear_flag();
  {
    gui_test::TestFrame t;
    EXPECT_EQ(plat::section_handle(), 0u);
  }
  (void)system(("rm -rf '" + runtime + "'").c_str());
}

// Kept in the build folder's test-artifacts/gui/ for a look.
TEST(ZavoFrameScreenshots, ThreeLayoutsAndTheirCallsPages) {
  struct Shot {
    // Must be unique: the pixel check reads the picture back by this name.
    const char* name;
    const char* gui_tabs;
    bool calls_page;  // the calls tab selected
  } const shots[] = {{"frame-default", nullptr, false},
                     {"frame-default-calls-page", nullptr, true},
                     {"frame-calls-basic", "calls=basic", false},
                     {"frame-devices-calls-simple-status", "devices,calls=simple,status", false},
                     {"frame-devices-calls-simple-status-calls-page", "devices,calls=simple,status", true}};
  for (const Shot& s : shots) {
    SCOPED_TRACE(s.name);
    gui_test::TestFrame t(tabs_setting(s.gui_tabs));
    t.frame->Move(20, 20);
    // ChangeSelection switches the page without sending a page-changed event, so OnPageChanged
    // does not run. A row with calls_page set needs a calls tab, as the index is negative
    // otherwise.
    if (s.calls_page) t.frame->m_notebook->ChangeSelection(t.frame->m_calls_page);
    t.frame->Show();
    ASSERT_TRUE(gui_test::pump_until([&] { return t.frame->IsShownOnScreen(); }, 3000));
    // Being shown does not mean being painted yet, so the loop runs a little longer before the
    // picture is taken.
    gui_test::pump(300);
    ASSERT_TRUE(gui_test::screenshot(s.name));
    // The frame is on the screen: the version text's border shows the frame's background.
    const wxPoint corner = t.frame->ClientToScreen(wxPoint(1, 1));
    // The picture is addressed in screen coordinates, hence the conversion above. The frame's
    // background of 240, 240, 240 is F0F0F0 in hexadecimal.
    EXPECT_EQ(gui_test::screenshot_pixel(s.name, corner.x, corner.y), "F0F0F0");
  }
}

}  // namespace
