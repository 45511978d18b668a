// The frame's rows under Xvfb: the looks of the connection and call slots as plain rules
// and as the window shows them, the separator and the frame's growth, call slots driven by
// session events posted from another thread as the core posts them, and screenshots of
// the looks.
#include "ZavoSlots.h"

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/tooltip.h>

#include <string>
#include <thread>
#include <vector>

#include "ZavoAppState.h"
#include "ZavoEvents.h"
#include "ZavoFocusButton.h"
#include "ZavoFrame.h"
#include "gui_test_env.h"

namespace {

using gui_test::setting;

// Checks the rule without a window. Only the trying state depends on the code: zero or less is a
// first attempt in navy, while a positive code is a failed attempt being retried, in maroon. The
// codes -1, 0 and 1 pin that boundary.
TEST(ZavoSlotRules, ConnectionLooks) {
  const wxColour grey(128, 128, 128), black(0, 0, 0), green(0, 128, 0), navy(0, 0, 128), maroon(128, 0, 0);
  struct Case {
    int state, code;
    wxColour name, status;
    ZavoImage icon;
  } const cases[] = {
      {KS_CONNECTION_NONE, 0, grey, grey, ZAVO_IMG_BLANK_ICON},
      {KS_CONNECTION_DISABLED, 0, grey, grey, ZAVO_IMG_BLANK_ICON},
      {KS_CONNECTION_SHUTDOWN, 0, grey, grey, ZAVO_IMG_BLANK_ICON},
      {KS_CONNECTION_STANDALONE, 0, black, green, ZAVO_IMG_READY_ICON},
      {KS_CONNECTION_READY, 200, black, green, ZAVO_IMG_READY_ICON},
      {KS_CONNECTION_TRYING, 0, black, navy, ZAVO_IMG_TRYING_ICON},
      {KS_CONNECTION_TRYING, -1, black, navy, ZAVO_IMG_TRYING_ICON},
      {KS_CONNECTION_TRYING, 408, black, maroon, ZAVO_IMG_RETRYING_ICON},
      {KS_CONNECTION_TRYING, 1, black, maroon, ZAVO_IMG_RETRYING_ICON},
      {KS_CONNECTION_FAILED, 403, black, maroon, ZAVO_IMG_FAILED_ICON},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("state " + std::to_string(c.state) + " code " + std::to_string(c.code));
    const ZavoConnSlotLook look = zavo_conn_slot_look(c.state, c.code);
    EXPECT_EQ(look.name_colour, c.name);
    EXPECT_EQ(look.status_colour, c.status);
    EXPECT_EQ(look.icon, c.icon);
  }
  // The code goes in front of the text for a failure such as 403, but not for 200 or 0. Without a
  // text the label stays empty even when there is a failure code, as 408 shows.
  EXPECT_EQ(zavo_conn_status_label(403, "Forbidden"), "403 Forbidden");
  EXPECT_EQ(zavo_conn_status_label(200, "OK"), "OK");
  EXPECT_EQ(zavo_conn_status_label(0, "connecting..."), "connecting...");
  EXPECT_EQ(zavo_conn_status_label(408, nullptr), "");
}

// The look is worked out from the state number alone. States 0 and 3 empty the slot, 1, 2, 4, 5,
// 11 and 12 fill it, and 6, 8, 10 and 13 leave it as it was.
TEST(ZavoSlotRules, CallLooks) {
  struct Case {
    int state;
    ZavoCallSlotKind kind;
    ZavoImage image;
    const char* line_tip;
    const char* hang_tip;
    // 1 raises the voice quality alarm, 0 clears it and -1 leaves it as it is. Hold and connect
    // carry -1, so changing between them does not lose a raised alarm; the end of a call carries
    // 0.
    int alarm;
  } const cases[] = {
      {0, ZAVO_SLOT_IDLE, ZAVO_IMG_IDLE_HANDSET, nullptr, nullptr, 0},
      {1, ZAVO_SLOT_BUSY, ZAVO_IMG_INCOMING, "incoming call\nclick to answer", "decline", -1},
      {2, ZAVO_SLOT_BUSY, ZAVO_IMG_CONNECTED, "call connected", "hangup", -1},
      {3, ZAVO_SLOT_IDLE, ZAVO_IMG_IDLE_HANDSET, nullptr, nullptr, 0},
      {4, ZAVO_SLOT_BUSY, ZAVO_IMG_OUTGOING, "outgoing call", "cancel", -1},
      {5, ZAVO_SLOT_BUSY, ZAVO_IMG_HELD, "call on hold\nclick to resume", "hangup", -1},
      {6, ZAVO_SLOT_UNCHANGED, ZAVO_IMG_IDLE_HANDSET, nullptr, nullptr, -1},
      {8, ZAVO_SLOT_UNCHANGED, ZAVO_IMG_IDLE_HANDSET, nullptr, nullptr, -1},
      {10, ZAVO_SLOT_UNCHANGED, ZAVO_IMG_IDLE_HANDSET, nullptr, nullptr, -1},
      {11, ZAVO_SLOT_BUSY, ZAVO_IMG_CONNECTED, "call connected", "hangup", 1},
      {12, ZAVO_SLOT_BUSY, ZAVO_IMG_CONNECTED, "call connected", "hangup", 0},
      {13, ZAVO_SLOT_UNCHANGED, ZAVO_IMG_IDLE_HANDSET, nullptr, nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("state " + std::to_string(c.state));
    const ZavoCallSlotLook look = zavo_call_slot_look(c.state);
    EXPECT_EQ(look.kind, c.kind);
    EXPECT_EQ(look.alarm, c.alarm);
    // The image and the tips are compared for busy looks only; in the idle and unchanged rows
    // those columns just fill the table.
    if (c.kind != ZAVO_SLOT_BUSY) continue;
    EXPECT_EQ(look.line_image, c.image);
    EXPECT_STREQ(look.line_tip, c.line_tip);
    EXPECT_STREQ(look.hang_tip, c.hang_tip);
  }
}

TEST(ZavoSlotRules, KeypadMappingAndConnectivityState) {
  // The typed key is an int because character codes can exceed a char, as 0x20ac does. A sent
  // value of 0 means that the key gives no tone. Small letters a to d are sent as capitals, so 'b'
  // gives 'B', while 'e' is past the range and gives 0.
  struct Key {
    int typed;
    char sent;
  } const keys[] = {{'0', '0'}, {'9', '9'}, {'A', 'A'}, {'D', 'D'}, {'b', 'B'}, {'d', 'D'}, {'e', 0},  {'E', 0},
                    {'*', '*'}, {'-', '*'}, {'.', '*'}, {'+', '#'}, {'=', '#'}, {'#', '#'}, {'x', 0},  {' ', 0},
                    {0xe9, 0},  {0x20ac, 0}, {0, 0}};
  for (const Key& k : keys) EXPECT_EQ(zavo_dtmf_key(k.typed), k.sent) << "typed " << k.typed;
  // Three counts of connections and the state they add up to. Usable ones alone give 5, usable
  // with unusable 3, unusable alone 4, inactive alone 2 and no connections 0. Inactive ones matter
  // only when the other two counts are zero: 1, 1, 3 gives 3 just as 1, 1, 0 does.
  struct State {
    int usable, unusable, inactive, state;
  } const states[] = {{2, 0, 0, 5}, {2, 0, 1, 5}, {1, 1, 0, 3}, {1, 1, 3, 3}, {0, 2, 0, 4},
                      {0, 1, 1, 4}, {0, 0, 3, 2}, {0, 0, 0, 0}};
  for (const State& s : states)
    EXPECT_EQ(zavo_connectivity_state(s.usable, s.unusable, s.inactive), s.state)
        << s.usable << "," << s.unusable << "," << s.inactive;
}

// Counts the lines between the connection rows and checks the size and direction of each on the
// way. These checks are EXPECT because googletest allows its fatal assertions only in functions
// that return void.
int separators(ZavoFrame* f) {
  int n = 0;
  for (wxSizerItem* item : f->m_status_sizer->GetChildren()) {
    // A sizer item may be a spacer or a nested sizer, which has no window; those and windows of
    // other kinds are passed over.
    wxStaticLine* line = item->GetWindow() ? dynamic_cast<wxStaticLine*>(item->GetWindow()) : nullptr;
    if (!line) continue;
    ++n;
    EXPECT_EQ(line->GetSize(), wxSize(360, 2));
    EXPECT_TRUE(line->HasFlag(wxLI_HORIZONTAL));
  }
  return n;
}

// Puts the frame at a fixed place and waits up to three seconds for it to appear. The measuring
// comes last so that it is taken from a frame already on the screen, and before any rows are
// added.
void show(ZavoFrame* f) {
  f->Move(20, 20);
  f->Show();
  gui_test::pump_until([&] { return f->IsShownOnScreen(); }, 3000);
  f->MeasureFrameExtra();
}

// Covers the separator between two rows, the two labels set separately, and then one row taken
// through the looks.
TEST(ZavoConnSlots, SeparatorsLooksAndLabels) {
  gui_test::TestFrame t;
  ZavoFrame* f = t.frame;
  show(f);
  ZavoConnSlot* first = f->AddConnSlot(nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(separators(f), 0);
  ZavoConnSlot* second = f->AddConnSlot(nullptr);
  // The line arrives with the second row, so it stands between rows and never belongs to a lone
  // one.
  EXPECT_EQ(separators(f), 1);
  EXPECT_EQ(f->m_conn_slot_count, 2);
  EXPECT_EQ(f->m_conn_slots[1], second);
  EXPECT_EQ(first->m_user->GetFont().GetPointSize(), 18);
  EXPECT_TRUE(first->m_user->GetFont().GetWeight() == wxFONTWEIGHT_BOLD);

  f->SetConnSlotLabels(first, "5001", "127.0.0.1:5060");
  EXPECT_EQ(first->m_user->GetLabel(), "5001");
  EXPECT_EQ(first->m_server->GetLabel(), "127.0.0.1:5060");
  // An absent text leaves its label.
  f->SetConnSlotLabels(first, nullptr, "ctrl");
  EXPECT_EQ(first->m_user->GetLabel(), "5001");
  EXPECT_EQ(first->m_server->GetLabel(), "ctrl");
  f->SetConnSlotLabels(first, "5009", nullptr);
  EXPECT_EQ(first->m_user->GetLabel(), "5009");
  EXPECT_EQ(first->m_server->GetLabel(), "ctrl");

  const wxColour grey(128, 128, 128), black(0, 0, 0), green(0, 128, 0), navy(0, 0, 128), maroon(128, 0, 0);
  // The cases run one after another on the same row, so each also shows that nothing of the look
  // before it stays behind. The last one has no text and must empty the label that "inactive"
  // left.
  struct Case {
    int state, code;
    const char* text;
    const char* label;
    wxColour name, status;
    ZavoImage icon;
  } const cases[] = {
      {4, 403, "Forbidden", "403 Forbidden", black, maroon, ZAVO_IMG_FAILED_ICON},
      {5, 200, "OK", "OK", black, green, ZAVO_IMG_READY_ICON},
      {3, 0, "connecting...", "connecting...", black, navy, ZAVO_IMG_TRYING_ICON},
      {3, 408, "Request Timeout", "408 Request Timeout", black, maroon, ZAVO_IMG_RETRYING_ICON},
      {0, 0, "none", "none", grey, grey, ZAVO_IMG_BLANK_ICON},
      {2, 0, "disabled", "disabled", grey, grey, ZAVO_IMG_BLANK_ICON},
      {6, 0, "inactive", "inactive", grey, grey, ZAVO_IMG_BLANK_ICON},
      {5, 200, nullptr, "", black, green, ZAVO_IMG_READY_ICON},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    f->UpdateConnSlot(first, c.state, c.code, c.text);
    EXPECT_EQ(first->m_status->GetLabel(), c.label);
    EXPECT_EQ(first->m_status->GetForegroundColour(), c.status);
    EXPECT_EQ(first->m_user->GetForegroundColour(), c.name);
    EXPECT_EQ(first->m_server->GetForegroundColour(), c.name);
    EXPECT_EQ(first->m_shown_icon, c.icon);
    // The icon stays shown in the grey looks too: they use the transparent blank image instead of
    // hiding the control.
    EXPECT_TRUE(first->m_icon->IsShown());
    EXPECT_TRUE(first->m_icon->GetBitmap().IsOk());
  }
}

TEST(ZavoConnSlots, OneConnectionHasNoSeparator) {
  gui_test::TestFrame t;
  ASSERT_NE(t.frame->AddConnSlot(nullptr), nullptr);
  EXPECT_EQ(separators(t.frame), 0);
}

// The tabs here leave out the status page, so there is no panel to hold a row. AddConnSlot then
// returns null and the count stays 0, which a caller has to expect.
TEST(ZavoConnSlots, NoStatusPanelNoRow) {
  gui_test::TestFrame t(setting("gui_tabs", "calls=basic"));
  EXPECT_EQ(t.frame->AddConnSlot(nullptr), nullptr);
  EXPECT_EQ(t.frame->m_conn_slot_count, 0);
}

TEST(ZavoConnSlots, RowsGrowTheFrameWhichNeverShrinks) {
  // The status page alone: no taller page to make room.
  gui_test::TestFrame t(setting("gui_tabs", "status"));
  ZavoFrame* f = t.frame;
  show(f);
  // The height is the mark each new row must exceed and moves up with it; the width is only a
  // lower limit taken before the first row.
  int height = f->GetSize().y;
  const int width = f->GetSize().x;
  for (int n = 0; n < 6; ++n) {
    ZavoConnSlot* slot = f->AddConnSlot(nullptr);
    ASSERT_NE(slot, nullptr);
    f->SetConnSlotLabels(slot, ("500" + std::to_string(n)).c_str(), "127.0.0.1:5060");
    f->UpdateConnSlot(slot, 5, 200, "OK");
    // Lets the pending layout and size events run before the sizes are read.
    gui_test::pump(30);
    EXPECT_GT(f->GetSize().y, height) << "row " << n;
    EXPECT_GE(f->GetSize().x, width);
    // The minimum follows the size after each row, which is what keeps the frame from being made
    // smaller afterwards.
    EXPECT_EQ(f->GetMinSize(), f->GetSize());
    height = f->GetSize().y;
    // The page shows the new row (the notebook's own estimate may leave a pixel of border).
    EXPECT_LE(f->m_status_sizer->GetMinSize().y, f->m_status_panel->GetSize().y + 1) << "row " << n;
  }
  const wxSize grown = f->GetSize();
  // Asks for less than the frame has grown to; the request must not take effect in either
  // direction.
  f->SetSize(wxSize(200, 100));
  gui_test::pump(30);
  EXPECT_GE(f->GetSize().x, grown.x);
  EXPECT_GE(f->GetSize().y, grown.y);
}

// Shows one row for each icon, then looks in the saved picture for the failed row's colour, so
// that what is tested is the painted screen and not just the control's property.
TEST(ZavoConnSlots, ScreenshotOfTheFiveLooks) {
  gui_test::TestFrame t;
  ZavoFrame* f = t.frame;
  show(f);
  struct Row {
    const char* user;
    int state, code;
    const char* text;
  } const rows[] = {{"5001", 5, 200, "OK"},
                    {"5002", 3, 0, "connecting..."},
                    {"5003", 3, 408, "Request Timeout"},
                    {"5004", 4, 403, "Forbidden"},
                    {"5005", 6, 0, "inactive"}};
  for (const Row& r : rows) {
    ZavoConnSlot* slot = f->AddConnSlot(nullptr);
    f->SetConnSlotLabels(slot, r.user, "127.0.0.1:5060");
    f->UpdateConnSlot(slot, r.state, r.code, r.text);
  }
  // Gives the rows time to be painted; a picture taken at once could miss them.
  gui_test::pump(300);
  ASSERT_TRUE(gui_test::screenshot("status-rows-five-looks"));
  // The failed row's text is maroon somewhere on the screen at its label.
  ZavoConnSlot* failed = f->m_conn_slots[3];
  // The picture is searched in screen coordinates, so the label's rectangle has to be in them as
  // well.
  const wxRect r = failed->m_status->GetScreenRect();
  // One pixel of exactly 800000, which is the maroon 128, 0, 0, is enough: smoothed letter edges
  // blend with the background, so not every text pixel has the pure colour. Both loops stop at the
  // first hit.
  bool maroon = false;
  for (int x = r.x; x < r.x + r.width && !maroon; ++x)
    for (int y = r.y; y < r.y + r.height && !maroon; ++y)
      maroon = gui_test::screenshot_pixel("status-rows-five-looks", x, y) == "800000";
  EXPECT_TRUE(maroon);
}

using gui_test::post_session;

// What an empty slot shows: a disabled line button without a tip, no hang-up button, no text and
// no alarm. The call id is left to the caller, since this looks at the display only.
void expect_idle(ZavoCallSlot* slot) {
  EXPECT_FALSE(slot->m_line_button->IsEnabled());
  EXPECT_FALSE(slot->m_hang_button->IsShown());
  EXPECT_EQ(slot->m_line_button->GetToolTip(), nullptr);
  EXPECT_EQ(slot->m_status->GetLabel(), "");
  EXPECT_EQ(slot->m_line_image, ZAVO_IMG_IDLE_HANDSET);
  EXPECT_FALSE(slot->m_vq_alarm);
}

// One call, id 7, goes through the busy states on the first line, with a picture of each, and is
// then ended in two ways.
TEST(ZavoCallSlots, StatesFromPostedEvents) {
  gui_test::LogCapture log;
  gui_test::TestFrame t(setting("gui_tabs", "status,calls"));
  ZavoFrame* f = t.frame;
  show(f);
  // Brings the calls page to the front so that the pictures show the slot. ChangeSelection sends
  // no page-change events, unlike SetSelection.
  f->m_notebook->ChangeSelection(f->m_calls_page);
  ZavoCallSlot* slot = f->m_call_slots[0];
  ASSERT_NE(slot, nullptr);
  expect_idle(slot);
  struct Case {
    int state;
    ZavoImage image;
    const char* line_tip;
    const char* hang_tip;
    const char* shot;
  } const cases[] = {
      {1, ZAVO_IMG_INCOMING, "incoming call\nclick to answer", "decline", "call-slot-1-alerting"},
      {2, ZAVO_IMG_CONNECTED, "call connected", "hangup", "call-slot-2-connected"},
      {4, ZAVO_IMG_OUTGOING, "outgoing call", "cancel", "call-slot-4-in-progress"},
      {5, ZAVO_IMG_HELD, "call on hold\nclick to resume", "hangup", "call-slot-5-held"},
      {11, ZAVO_IMG_CONNECTED, "call connected", "hangup", "call-slot-11-vq-alarm-raised"},
      {12, ZAVO_IMG_CONNECTED, "call connected", "hangup", "call-slot-12-vq-alarm-cleared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    // The checks below follow without pumping, so they rely on the event having been handled by
    // the time post_session returns.
    post_session(7, c.state, "sip:2002@127.0.0.1");
    EXPECT_EQ(slot->m_call_id, 7);
    EXPECT_EQ(slot->m_line_image, c.image);
    EXPECT_TRUE(slot->m_line_button->IsEnabled());
    EXPECT_TRUE(slot->m_hang_button->IsShown());
    EXPECT_EQ(gui_test::tool_tip(slot->m_line_button), c.line_tip);
    EXPECT_EQ(gui_test::tool_tip(slot->m_hang_button), c.hang_tip);
    EXPECT_EQ(slot->m_status->GetLabel(), "sip:2002@127.0.0.1");
    // States 6 to 10 change nothing.
    for (int quiet = 6; quiet <= 10; ++quiet) post_session(7, quiet, "other");
    EXPECT_EQ(slot->m_line_image, c.image);
    EXPECT_EQ(slot->m_status->GetLabel(), "sip:2002@127.0.0.1");
    EXPECT_EQ(gui_test::tool_tip(slot->m_line_button), c.line_tip);
    gui_test::pump(200);
    EXPECT_TRUE(gui_test::screenshot(c.shot));
  }
  EXPECT_TRUE(log.Has("ZavoFrame::OnSessionEvent(id=7,connected,remote=sip:2002@127.0.0.1)", KS_LOG_INFO));
  EXPECT_TRUE(log.Has("  has-video=false,local-hold=false,play-ring=", KS_LOG_DEBUG));
  // Disconnected and unknown both return the slot to idle and free it.
  for (int end : {3, 0}) {
    // Makes the slot busy again so that the ending has something to undo; a null remote party
    // gives an empty status text.
    post_session(7, 2, nullptr);
    EXPECT_EQ(slot->m_status->GetLabel(), "");
    // The ending carries a text on purpose: an idle slot must not show it.
    post_session(7, end, "x");
    expect_idle(slot);
    if (end == 3) {
      EXPECT_EQ(slot->m_call_id, -1);
    }
    // Runs after both endings, after state 3 on a slot whose id is already -1, so the second round
    // begins with an unbound slot.
    f->ReleaseCallSlot(slot);
  }
  gui_test::pump(200);
  EXPECT_TRUE(gui_test::screenshot("call-slot-idle"));
}

// With two lines, calls 11 and 12 take the first and second in order of arrival. Call 13 finds
// none free and gets a slot only through a later event, once call 11 has ended.
TEST(ZavoCallSlots, LinesAreBoundInOrderAndKept) {
  gui_test::TestFrame t(setting("gui_tabs", "calls") + setting("gui_call_lines", "2"));
  ZavoFrame* f = t.frame;
  ZavoCallSlot* s0 = f->m_call_slots[0];
  ZavoCallSlot* s1 = f->m_call_slots[1];
  post_session(11, 1, "first");
  post_session(12, 1, "second");
  post_session(13, 1, "third");
  EXPECT_EQ(s0->m_call_id, 11);
  EXPECT_EQ(s1->m_call_id, 12);
  // An event for a call without a line is harmless: it takes no slot from another call and leaves
  // none bound to 13.
  EXPECT_EQ(f->FindCallSlot(13), nullptr);
  post_session(11, 3, nullptr);
  EXPECT_EQ(s0->m_call_id, -1);
  // The third call's next event binds the freed line.
  post_session(13, 2, "third");
  EXPECT_EQ(s0->m_call_id, 13);
  EXPECT_EQ(s0->m_status->GetLabel(), "third");
  // A bound call keeps its line though a lower one freed meanwhile.
  post_session(13, 3, nullptr);
  post_session(12, 2, "second");
  // The first line is free at this point, yet the event for call 12 goes to the second: the search
  // for the call's own slot has to come before the search for a free one.
  EXPECT_EQ(s0->m_call_id, -1);
  EXPECT_EQ(s1->m_call_id, 12);
  EXPECT_EQ(s1->m_line_image, ZAVO_IMG_CONNECTED);
}

// Follows the alarm through a call: 11 raises it, hold (5) leaves it up, and 12 clears it. Raised
// again, it goes with the end of the call.
TEST(ZavoCallSlots, TheVoiceQualityAlarmHoldsUntilCleared) {
  gui_test::TestFrame t(setting("gui_tabs", "calls"));
  ZavoFrame* f = t.frame;
  EXPECT_FALSE(f->IsVoiceQualityDegraded(21));
  post_session(21, 2, "r");
  EXPECT_FALSE(f->IsVoiceQualityDegraded(21));
  post_session(21, 11, "r");
  EXPECT_TRUE(f->IsVoiceQualityDegraded(21));
  // A call that has no slot counts as not degraded, even while another call's alarm is up.
  EXPECT_FALSE(f->IsVoiceQualityDegraded(22));
  post_session(21, 5, "r");
  EXPECT_TRUE(f->IsVoiceQualityDegraded(21));
  EXPECT_EQ(f->m_call_slots[0]->m_line_image, ZAVO_IMG_HELD);
  post_session(21, 12, "r");
  EXPECT_FALSE(f->IsVoiceQualityDegraded(21));
  post_session(21, 11, "r");
  post_session(21, 3, nullptr);
  EXPECT_FALSE(f->IsVoiceQualityDegraded(21));
}

// The last argument of post_session is the ring request: 1 starts the tone, 0 stops it and -1
// leaves it alone. The log lines are counted, so a repeated start or stop would show.
TEST(ZavoCallSlots, PlayRingStartsAndStopsTheRingTone) {
  gui_test::LogCapture log;
  gui_test::TestFrame t(setting("gui_tabs", "calls"));
  post_session(31, 1, "r", -1);
  EXPECT_FALSE(log.Has("start_ringtone"));
  EXPECT_FALSE(log.Has("stop_ringtone"));
  post_session(31, 1, "r", 1);
  EXPECT_EQ(log.Count("start_ringtone"), 1);
  // Answering does not stop the tone by itself; only the request 0 in the next event does.
  post_session(31, 2, "r", -1);
  EXPECT_FALSE(log.Has("stop_ringtone"));
  post_session(31, 2, "r", 0);
  EXPECT_EQ(log.Count("stop_ringtone"), 1);
  // Not ringing: nothing to stop.
  post_session(31, 3, nullptr, 0);
  EXPECT_EQ(log.Count("stop_ringtone"), 1);
  EXPECT_EQ(log.Count("start_ringtone"), 1);
}

// A connected call would be a reason to enable these buttons, but without a core they stay off and
// the mute state reads -1.
TEST(ZavoCallSlots, WithoutACoreTheMuteAndKeypadButtonsStayDisabled) {
  gui_test::TestFrame t(setting("gui_tabs", "calls=simple"));
  ZavoFrame* f = t.frame;
  post_session(41, 2, "r");
  EXPECT_FALSE(f->m_mute_button->IsEnabled());
  EXPECT_FALSE(f->m_keypad_button->IsEnabled());
  EXPECT_EQ(f->GetMuteState(), -1);
  // Line and hang buttons of a slot without a connection do nothing and log nothing.
  gui_test::LogCapture log;
  // The events are sent straight to the frame with the first line's ids, so the handlers run
  // whatever state the buttons themselves are in.
  wxCommandEvent line(wxEVT_BUTTON, ZAVO_ID_LINE_FIRST);
  f->ProcessWindowEvent(line);
  wxCommandEvent hang(wxEVT_BUTTON, ZAVO_ID_HANG_FIRST);
  f->ProcessWindowEvent(hang);
  EXPECT_FALSE(log.Has("USER_COMMAND"));
}

}  // namespace
