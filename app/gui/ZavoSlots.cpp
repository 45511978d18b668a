/*
 * Builds and updates the rows of the status and calls tabs. Plain functions map a connection or
 * call state to colours, images and tips, and the frame's methods apply that look to a row's
 * controls. A connection row is added once, then relabelled and recoloured, and the page is fitted
 * again after each change. Call rows are reused: a line with m_call_id below 0 is free,
 * FindCallSlot binds it to a call and ReleaseCallSlot frees it again.
 */
#include "ZavoSlots.h"

#include <stdio.h>

#include <algorithm>
#include <wx/bmpbuttn.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "ZavoConnection.h"
#include "ZavoFrame.h"
#include "endpoint/core/KsLogger.h"
#include "endpoint/core/ks_events.h"

namespace {

const wxColour kGrey(128, 128, 128);
const wxColour kBlack(0, 0, 0);
const wxColour kGreen(0, 128, 0);
const wxColour kNavy(0, 0, 128);
const wxColour kMaroon(128, 0, 0);

struct CallLookRow {
  int state;
  ZavoImage image;
  const char* line_tip;
  const char* hang_tip;
  // 1 raises the row's voice-quality alarm, 0 clears it and -1 leaves it as it is.
  int alarm;
};
// A state without an entry here, other than unknown and disconnected, leaves the row unchanged, so
// a new session state that should show needs its own entry.
const CallLookRow kCallLooks[] = {
    {KS_SESSION_ALERTING, ZAVO_IMG_INCOMING, "incoming call\nclick to answer", "decline", -1},
    {KS_SESSION_CONNECTED, ZAVO_IMG_CONNECTED, "call connected", "hangup", -1},
    {KS_SESSION_IN_PROGRESS, ZAVO_IMG_OUTGOING, "outgoing call", "cancel", -1},
    {KS_SESSION_HELD, ZAVO_IMG_HELD, "call on hold\nclick to resume", "hangup", -1},
    {KS_SESSION_VQ_ALARM_RAISED, ZAVO_IMG_CONNECTED, "call connected", "hangup", 1},
    {KS_SESSION_VQ_ALARM_CLEARED, ZAVO_IMG_CONNECTED, "call connected", "hangup", 0},
};

}  // namespace

ZavoConnSlotLook zavo_conn_slot_look(int state, int code) {
  switch (state) {
    case KS_CONNECTION_STANDALONE:
    case KS_CONNECTION_READY:
      return {kBlack, kGreen, ZAVO_IMG_READY_ICON};
    case KS_CONNECTION_TRYING:
      // A trying state without a positive code is a first attempt; with one it is a retry after a
      // failure. So trying with code 0 is navy, and with 503 it is maroon with the retrying icon.
      return code < 1 ? ZavoConnSlotLook{kBlack, kNavy, ZAVO_IMG_TRYING_ICON}
                      : ZavoConnSlotLook{kBlack, kMaroon, ZAVO_IMG_RETRYING_ICON};
    case KS_CONNECTION_FAILED:
      return {kBlack, kMaroon, ZAVO_IMG_FAILED_ICON};
    default:  // none, disabled, shutdown
      return {kGrey, kGrey, ZAVO_IMG_BLANK_ICON};
  }
}

// Codes up to 200 show the text alone; higher ones go in front of it, so 403 and "Forbidden" give
// "403 Forbidden". A null text gives an empty label even with a code.
std::string zavo_conn_status_label(int code, const char* text) {
  if (!text) return std::string();
  if (code <= 200) return text;
  char number[16];
  snprintf(number, sizeof(number), "%d ", code);
  return number + std::string(text);
}

// Unknown and disconnected give the idle look, which also clears the alarm. A state that is not in
// the table gives ZAVO_SLOT_UNCHANGED, on which SetCallSlotState returns without touching the row.
ZavoCallSlotLook zavo_call_slot_look(int state) {
  if (state == KS_SESSION_UNKNOWN || state == KS_SESSION_DISCONNECTED)
    return {ZAVO_SLOT_IDLE, ZAVO_IMG_IDLE_HANDSET, nullptr, nullptr, 0};
  for (const CallLookRow& row : kCallLooks)
    if (row.state == state) return {ZAVO_SLOT_BUSY, row.image, row.line_tip, row.hang_tip, row.alarm};
  return {ZAVO_SLOT_UNCHANGED, ZAVO_IMG_IDLE_HANDSET, nullptr, nullptr, -1};
}

ZavoConnSlot::ZavoConnSlot(wxWindow* window, ZavoConnection* connection)
    : wxBoxSizer(wxHORIZONTAL), m_window(window), m_connection(connection) {
  // The controls are children of the window, which destroys them; the sizer only places them, so
  // the destructor has nothing to delete.
  m_user = new wxStaticText(window, wxID_ANY, wxEmptyString);
  m_server = new wxStaticText(window, wxID_ANY, wxEmptyString);
  m_status = new wxStaticText(window, wxID_ANY, wxEmptyString);
  m_icon = new wxStaticBitmap(window, wxID_ANY, wxNullBitmap, wxDefaultPosition, wxSize(32, 32));
  m_user->SetFont(zavo_slot_font());
  wxBoxSizer* inner = new wxBoxSizer(wxVERTICAL);
  inner->Add(m_server, 0, wxLEFT | wxRIGHT | wxBOTTOM, 3);
  inner->Add(m_status, 0, wxALIGN_RIGHT | wxLEFT, 12);
  Add(m_user, 0, wxTOP | wxBOTTOM | wxLEFT, 6);
  Add(inner, 1, wxTOP | wxBOTTOM | wxRIGHT, 6);
  Add(m_icon, 0, wxALIGN_CENTER | wxALL, 6);
}

ZavoConnSlot::~ZavoConnSlot() = default;

ZavoCallSlot::ZavoCallSlot(wxWindow* window, int n) : wxBoxSizer(wxHORIZONTAL), m_window(window) {
  // The line number is added to the first id of each button range, which is how clicked_slot finds
  // the row again.
  m_line_button = new wxBitmapButton(window, ZAVO_ID_LINE_FIRST + n, zavo_bitmap(ZAVO_IMG_IDLE_HANDSET),
                                     wxDefaultPosition, wxDefaultSize, wxBU_AUTODRAW);
  m_hang_button = new wxBitmapButton(window, ZAVO_ID_HANG_FIRST + n, zavo_bitmap(ZAVO_IMG_HANGUP), wxDefaultPosition,
                                     wxDefaultSize, wxBU_AUTODRAW);
  m_status = new wxStaticText(window, wxID_ANY, wxEmptyString);
  m_status->SetFont(zavo_slot_font());
  Add(m_line_button, 0, wxRIGHT, 3);
  Add(m_status, 1, wxEXPAND | wxTOP, 3);
  // The hidden hang button keeps its place, so the row does not move when it shows.
  Add(m_hang_button, 0, wxRIGHT | wxRESERVE_SPACE_EVEN_IF_HIDDEN, 5);
  m_line_button->Disable();
  m_hang_button->Hide();
}

ZavoCallSlot::~ZavoCallSlot() = default;

// Gives null without a status tab or when the rows are full, so callers must accept a connection
// without a row. UpdateConnSlot and SetConnSlotLabels ignore a null slot.
ZavoConnSlot* ZavoFrame::AddConnSlot(ZavoConnection* connection) {
  if (!m_status_panel || !m_status_sizer) return nullptr;
  if (m_conn_slot_count >= ZAVO_MAX_CONN_SLOTS) {
    // The status tab and the connectivity menu have room for 20; the connection works
    // without a row.
    static bool logged = false;
    if (!logged)
      ks_log(KS_LOG_WARN, "AddConnSlot: no row for connection %d (20 rows)", connection ? connection->Id() : -1);
    logged = true;
    return nullptr;
  }
  ZavoConnSlot* slot = new ZavoConnSlot(m_status_panel, connection);
  // The separator goes above every row but the first, so three rows have two lines. The count is
  // raised only after this test.
  if (m_conn_slot_count > 0)
    m_status_sizer->Add(new wxStaticLine(m_status_panel, wxID_ANY, wxDefaultPosition, wxSize(360, 2), wxLI_HORIZONTAL),
                        0, 0, 0);
  m_status_sizer->Add(slot, 0, wxEXPAND, 0);
  m_conn_slots[m_conn_slot_count++] = slot;
  FitStatusPage();
  return slot;
}

void ZavoFrame::FitStatusPage() {
  m_status_sizer->Layout();
  m_status_sizer->Fit(m_status_panel);
  // The frame grows to show the whole page and never shrinks.
  const wxSize panel = m_status_panel->GetSize();
  const wxSize current = GetSize();
  // Each side is the larger of the present size and the page plus the frame's extra. A frame 400
  // wide with a page of 390 and an extra of 30 grows to 420; with a page of 300 it stays at 400.
  const wxSize grown(std::max(current.x, panel.x + m_frame_extra_width),
                     std::max(current.y, panel.y + m_frame_extra_height));
  // The notebook caches its best size, which must be dropped for the page's new size to count.
  m_notebook->InvalidateBestSize();
  SetSize(grown);
  SetMinSize(grown);
  Layout();
}

// A null text leaves that label as it is, while an empty one clears it.
void ZavoFrame::SetConnSlotLabels(ZavoConnSlot* slot, const char* user, const char* server) {
  if (!slot) return;
  if (user) slot->m_user->SetLabel(wxString::FromUTF8(user));
  if (server) slot->m_server->SetLabel(wxString::FromUTF8(server));
  slot->Layout();
  // The row was sized before its texts: a longer or taller one makes room for itself.
  // GTK measures a new label in its font only once the control has been styled, after
  // the pending events: so the page is fitted again then.
  if (m_status_panel) {
    FitStatusPage();
    CallAfter(&ZavoFrame::FitStatusPage);
  }
}

// The colours and icon depend on both state and code, and the label is built from code and text.
// The page is fitted again because a longer status text can widen the row.
void ZavoFrame::UpdateConnSlot(ZavoConnSlot* slot, int state, int code, const char* text) {
  if (!slot) return;
  const ZavoConnSlotLook look = zavo_conn_slot_look(state, code);
  slot->m_icon->Hide();
  slot->m_status->SetForegroundColour(look.status_colour);
  slot->m_status->SetLabel(wxString::FromUTF8(zavo_conn_status_label(code, text)));
  slot->m_user->SetForegroundColour(look.name_colour);
  slot->m_server->SetForegroundColour(look.name_colour);
  slot->m_icon->SetBitmap(zavo_bitmap(look.icon));
  slot->m_shown_icon = look.icon;
  slot->m_icon->Show();
  slot->Layout();
  if (m_status_panel) FitStatusPage();
}

ZavoCallSlot* ZavoFrame::AddCallSlot(int n) {
  if (!m_calls_panel || !m_calls_sizer) return nullptr;
  ZavoCallSlot* slot = new ZavoCallSlot(m_calls_panel, n);
  // Row n goes to sizer position n + 1, behind the item at the front, so rows must be added in
  // rising order from 0.
  m_calls_sizer->Insert(n + 1, slot, 0, wxEXPAND | wxALL, 2);
  m_calls_sizer->Layout();
  m_calls_sizer->Fit(m_calls_panel);
  return slot;
}

ZavoCallSlot* ZavoFrame::FindCallSlot(int call_id) {
  for (int n = 0; n < m_call_line_count; ++n)
    if (m_call_slots[n] && m_call_slots[n]->m_call_id == call_id) return m_call_slots[n];
  for (int n = 0; n < m_call_line_count; ++n) {
    if (m_call_slots[n] && m_call_slots[n]->m_call_id < 0) {
      m_call_slots[n]->m_call_id = call_id;
      return m_call_slots[n];
    }
  }
  return nullptr;
}

// The idle look empties the row and clears its alarm; the id of -1 then marks it free for
// FindCallSlot. m_connection keeps its old value, so the id must be tested before it is used.
void ZavoFrame::ReleaseCallSlot(ZavoCallSlot* slot) {
  if (!slot) return;
  SetCallSlotState(slot, KS_SESSION_UNKNOWN, "");
  slot->m_call_id = -1;
}

void ZavoFrame::SetCallSlotState(ZavoCallSlot* slot, int state, const char* remote) {
  if (!slot) return;
  const ZavoCallSlotLook look = zavo_call_slot_look(state);
  // The remote party's text is left alone too, not just the images.
  if (look.kind == ZAVO_SLOT_UNCHANGED) return;
  slot->m_line_button->SetBitmapLabel(zavo_bitmap(look.line_image));
  slot->m_line_image = look.line_image;
  if (look.kind == ZAVO_SLOT_IDLE) {
    slot->m_line_button->Disable();
    // Set before it is removed, so that a tip being shown goes too.
    slot->m_line_button->SetToolTip(" ");
    slot->m_line_button->UnsetToolTip();
    slot->m_status->SetLabel(wxEmptyString);
    slot->m_hang_button->Hide();
    slot->m_vq_alarm = false;
  } else {
    slot->m_line_button->Enable();
    slot->m_line_button->SetToolTip(look.line_tip);
    slot->m_hang_button->Show();
    slot->m_hang_button->SetToolTip(look.hang_tip);
    slot->m_status->SetLabel(remote ? wxString::FromUTF8(remote) : wxString());
    // Being held or resumed has the value -1 in the table, so an alarm raised earlier stays until
    // it is cleared or the row goes idle.
    if (look.alarm >= 0) slot->m_vq_alarm = look.alarm == 1;
  }
  slot->Layout();
}

// A call without a row counts as not degraded. Unlike FindCallSlot, this lookup never binds a
// line.
bool ZavoFrame::IsVoiceQualityDegraded(int call_id) {
  for (int n = 0; n < m_call_line_count; ++n)
    if (m_call_slots[n] && m_call_slots[n]->m_call_id == call_id) return m_call_slots[n]->m_vq_alarm;
  return false;
}
