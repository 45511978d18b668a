// The frame's handlers of user actions and core events: hiding and re-opening, mute, the
// connectivity menu, connection and call events, the call-line buttons, dialling and the
// keypad. GUI thread; the core's threads reach them only through posted events. Every user
// action leaves a "USER_COMMAND" line.
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <string>

#include "ZavoAppState.h"
#include "ZavoConnection.h"
#include "ZavoEvents.h"
#include "ZavoFocusButton.h"
#include "ZavoFrame.h"
#include "ZavoImages.h"
#include "ZavoRingtone.h"
#include "ZavoSlots.h"
#include "ZavoTrayIcon.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/core/KsLogger.h"
#include "endpoint/core/ks_names.h"

namespace {

// Whether the frame started the ring tone and has not stopped it since.
bool g_ringing = false;

// The app's own refresh hook wins over the tray icon; with neither set, this does nothing, so
// handlers call it without checking.
void refresh_tray() {
  ZavoAppState& app = zavo_app();
  if (app.refresh_tray)
    app.refresh_tray();
  else if (app.tray_icon)
    app.tray_icon->Refresh();
}

KsEndpointCore* core() { return zavo_app().core; }

// Gives -1 when there is no core. OnSessionEvent treats -1 as no call, while the keypad and DTMF
// paths need an id of 1 or more.
int active_call() {
  KsEndpointCore* c = core();
  return c ? c->GetActiveCall() : -1;
}

KsConnection* default_connection() {
  ZavoEndpoint* e = zavo_app().endpoint;
  return e ? e->DefaultConnection() : nullptr;
}

// Passing a null pointer to a %s format is undefined, so the log calls put their optional texts
// through this.
const char* text_or_null(const char* text) { return text ? text : "(null)"; }

const char* const kDegradedTitle = "Voice quality degraded";
const char* const kDegradedText =
    "The voice audio quality is lower than expected. If the situation persists, contact your administrator.";
const char* const kRestoredTitle = "Voice quality restored";
const char* const kRestoredText = "The voice audio has been restored to the expected quality.";

}  // namespace

// Digits and A to D pass unchanged and a to d are raised to capitals: 'b' - 'a' + 'A' gives 'B'.
// The two punctuation groups fold into '*' and '#', so '.' gives '*' and '=' gives '#'. Other
// input gives 0, which on_keycode_entered takes as nothing to send.
char zavo_dtmf_key(int c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'D')) return static_cast<char>(c);
  if (c >= 'a' && c <= 'd') return static_cast<char>(c - 'a' + 'A');
  if (c == '*' || c == '-' || c == '.') return '*';
  if (c == '+' || c == '=' || c == '#') return '#';
  return 0;
}

// Usable connections are looked at first, then unusable, then inactive. Counts of (2,0,1) give
// ready, (2,1,0) trying, (0,1,3) failed, (0,0,1) disabled and (0,0,0) none. Inactive slots
// therefore do not spoil a ready state.
int zavo_connectivity_state(int usable, int unusable, int inactive) {
  if (usable > 0) return unusable == 0 ? KS_CONNECTION_READY : KS_CONNECTION_TRYING;
  if (unusable > 0) return KS_CONNECTION_FAILED;
  return inactive > 0 ? KS_CONNECTION_DISABLED : KS_CONNECTION_NONE;
}

// Hiding and re-opening.

void ZavoFrame::OnClose(wxCloseEvent& event) {
  // The window is hidden rather than destroyed. Veto is called only when the event allows it,
  // since the toolkit forbids vetoing a forced close.
  Hide();
  if (event.CanVeto()) event.Veto();
}

void ZavoFrame::OnIconize(wxIconizeEvent&) { Hide(); }

void ZavoFrame::ReOpenFrame() {
  ks_log(KS_LOG_INFO, "ZAVO_MSG_REOPEN_FRAME -- ReOpenFrame");
  // In connector mode the request is logged but the frame stays as it is.
  if (zavo_app().connector_mode) return;
  if (IsIconized()) Iconize(false);
  Show();
  Raise();
  SelectRelevantTab();
}

// The first match wins: the devices page when the headset status is 0, the calls page when a line
// is bound to a call, then the status page when connectivity is not ready. If none applies the tab
// stays where it was. A page index below 0 means the page is not there. ChangeSelection, unlike
// SetSelection, sends no page-changed event, so OnPageChanged does not run.
void ZavoFrame::SelectRelevantTab() {
  KsEndpointCore* c = core();
  if (m_devices_page >= 0 && c && c->GetHeadsetStatus() == 0) {
    m_notebook->ChangeSelection(m_devices_page);
    return;
  }
  if (m_calls_page >= 0) {
    for (int n = 0; n < m_call_line_count; ++n) {
      if (m_call_slots[n] && m_call_slots[n]->m_call_id >= 0) {
        m_notebook->ChangeSelection(m_calls_page);
        return;
      }
    }
  }
  if (m_status_page >= 0 && GetConnectivityState() != KS_CONNECTION_READY) m_notebook->ChangeSelection(m_status_page);
}

// The two commands the frame's window procedure logs: they come from its own menu and
// button only (the tray calls the handlers directly, 6050 is posted).
void ZavoFrame::OnFrameCommand(wxCommandEvent& event) {
  // Logged before the handler runs, because OnQuit releases the core and the logger can go with
  // it.
  MSWWindowProc(ZAVO_WM_COMMAND, static_cast<uintptr_t>(event.GetId()), 0);
  if (event.GetId() == ZAVO_ID_QUIT)
    OnQuit(event);
  else
    OnMuteOnOff(event);
}

// Mute.

void ZavoFrame::OnMuteOnOff(wxCommandEvent&) {
  ks_log(KS_LOG_INFO, "USER_COMMAND -- OnMuteOnOff");
  // The new state is the opposite of the frame's own m_muted, not of a fresh query to the core.
  // The tray is refreshed even if the core refuses the change.
  SetMute(!m_muted);
  refresh_tray();
}

// The indicator follows the core: it changes only after the core has accepted the new state, so a
// refusal or a missing core leaves the button and m_muted as they were.
void ZavoFrame::SetMute(bool mute) {
  KsEndpointCore* c = core();
  if (c && c->SetMute(mute ? 1 : 0, -1) == KS_SUCCESS) SetMuteIndicator(mute ? 1 : 0);
}

// Only 1 counts as muted. OnSessionEvent passes the core's GetMute result straight in, and 0 or a
// negative result shows the plain microphone.
void ZavoFrame::SetMuteIndicator(int state) {
  m_muted = state == 1;
  m_mute_button->SetBitmapLabel(zavo_bitmap(m_muted ? ZAVO_IMG_MUTED_MICROPHONE : ZAVO_IMG_MICROPHONE));
}

// Gives 1 for muted, 0 for unmuted with the button enabled and -1 when the button is disabled, as
// OnSessionEvent leaves it without an active call.
int ZavoFrame::GetMuteState() {
  if (m_muted) return 1;
  return m_mute_button->IsEnabled() ? 0 : -1;
}

// The connectivity menu.

void ZavoFrame::OnMenuButton(wxCommandEvent&) {
  wxMenu menu;
  BuildConnectivityMenu(&menu);
  menu.Append(ZAVO_ID_QUIT, "E&xit", "");
  // PopupMenu returns once the menu has been dismissed, so the menu can live on the stack.
  PopupMenu(&menu);
}

// The submenu is built afresh from the connection slots at each call, and slot n gets the id
// ZAVO_ID_CONN_SLOT_FIRST + n, which OnConnMenuItem maps back. A negative activation flag, or a
// slot without a connection, greys the item; 0 leaves it unchecked and a positive flag checks it.
// Flags of 1, 0 and -1 give active = 1 and inactive = 1, so both bulk items are enabled.
void ZavoFrame::BuildConnectivityMenu(wxMenu* menu) {
  if (!menu) return;
  wxMenu* sub = new wxMenu;
  int active = 0;
  int inactive = 0;
  for (int n = 0; n < m_conn_slot_count; ++n) {
    ZavoConnection* c = m_conn_slots[n]->m_connection;
    const int id = ZAVO_ID_CONN_SLOT_FIRST + n;
    sub->AppendCheckItem(id, wxString::FromUTF8(c ? c->GetUser().GetString() : ""), "");
    const int flag = c ? c->ActivationFlag() : -1;
    if (flag < 0) {
      sub->Enable(id, false);
    } else if (flag == 0) {
      sub->Check(id, false);
      ++inactive;
    } else {
      sub->Check(id, true);
      ++active;
    }
  }
  // With a single slot the bulk items would only repeat its own item, so they need two or more.
  if (m_conn_slot_count >= 2) {
    sub->AppendSeparator();
    sub->Append(ZAVO_ID_ACTIVATE_ALL, "&Activate all");
    sub->Enable(ZAVO_ID_ACTIVATE_ALL, inactive > 0);
    sub->Append(ZAVO_ID_DEACTIVATE_ALL, "&Deactivate all");
    sub->Enable(ZAVO_ID_DEACTIVATE_ALL, active > 0);
  }
  // The parent menu owns the submenu from here on and deletes it with itself. Without slots the
  // entry is still added, but greyed.
  menu->Append(ZAVO_ID_CONNECTIVITY, "&Connectivity", sub);
  menu->Enable(ZAVO_ID_CONNECTIVITY, m_conn_slot_count > 0);
}

void ZavoFrame::OnConnMenuItem(wxCommandEvent& event) {
  const int id = event.GetId();
  if (id == ZAVO_ID_ACTIVATE_ALL)
    ks_log(KS_LOG_INFO, "USER_COMMAND OnConnMenuItem: 'Connectivity->Activate all'");
  else if (id == ZAVO_ID_DEACTIVATE_ALL)
    ks_log(KS_LOG_INFO, "USER_COMMAND OnConnMenuItem: 'Connectivity->Deactivate all'");
  else
    ks_log(KS_LOG_INFO, "USER_COMMAND OnConnMenuItem: 'Connectivity->Slot %d'", id - ZAVO_ID_DEACTIVATE_ALL);
  // Bulk commands act only on slots whose flag shows a change is needed, so an active connection
  // is not reconnected by "Activate all". A single slot's item toggles: a flag of 0 or less
  // reconnects, a positive one deactivates. The flag is read now, not when the menu was built.
  for (int n = 0; n < m_conn_slot_count; ++n) {
    ZavoConnection* c = m_conn_slots[n]->m_connection;
    if (!c) continue;
    const int flag = c->ActivationFlag();
    if (id == ZAVO_ID_ACTIVATE_ALL) {
      if (flag == 0) c->Reconnect();
    } else if (id == ZAVO_ID_DEACTIVATE_ALL) {
      if (flag > 0) c->Deactivate();
    } else if (id == ZAVO_ID_CONN_SLOT_FIRST + n) {
      if (flag <= 0)
        c->Reconnect();
      else
        c->Deactivate();
    }
  }
  refresh_tray();
}

// A positive slot status counts as usable, 0 as unusable, and a negative one or a slot without a
// connection as inactive; zavo_connectivity_state turns the three counts into one state.
int ZavoFrame::GetConnectivityState() {
  int usable = 0, unusable = 0, inactive = 0;
  for (int n = 0; n < m_conn_slot_count; ++n) {
    ZavoConnection* c = m_conn_slots[n]->m_connection;
    const int status = c ? c->GetSlotStatus() : -1;
    if (status > 0)
      ++usable;
    else if (status == 0)
      ++unusable;
    else
      ++inactive;
  }
  return zavo_connectivity_state(usable, unusable, inactive);
}

// Core events.

void ZavoFrame::OnConnectionEvent(ZavoConnEvent& event) {
  ZavoAppState& app = zavo_app();
  const ks_connection_event& e = event.Record();
  // Connector mode has no rows to update: the event only serves to work out the connection kind
  // again for the tray.
  if (app.connector_mode) {
    std::u16string kind = u"(SIP)";
    KsEpConfig* config = app.config;
    for (KsXML* set = config ? config->GetConnectivitySet(nullptr) : nullptr; set;
         set = config->GetConnectivitySet(set)) {
      // One gateway set is enough for "(WebRTC)", since later sets never put "(SIP)" back. Without
      // a configuration or any set the kind stays "(SIP)".
      if (zavo_set_is_gateway(set)) kind = u"(WebRTC)";
    }
    app.connection_kind = kind;
    refresh_tray();
    return;
  }
  ks_log(KS_LOG_INFO, "ZavoFrame::OnConnectionEvent(%d,%s:%d,%s,%s)", e.account_id, ks_account_op_name(e.operation),
         e.code, text_or_null(e.text), ks_connection_state_name(e.state));
  ZavoEndpoint* endpoint = app.endpoint;
  if (e.operation == KS_OP_REGISTER) {
    ZavoConnection* c = endpoint ? static_cast<ZavoConnection*>(endpoint->FindConnection(e.account_id)) : nullptr;
    // A deactivated connection has let its account go: its row still names it.
    if (!c && event.Slot()) c = event.Slot()->m_connection;
    if (c && c->ActivationFlag() == 0) {
      // The user deactivated it meanwhile: it stays closed and its row "inactive".
      c->disconnect(1);
    } else if (event.Slot()) {
      // A "connecting..." of our own that a newer state of the core has overtaken is
      // not shown over it.
      const int now = c ? c->GetState() : KS_CONNECTION_NONE;
      // With the core already at ready, a local "trying" event is stale and dropped. It is still
      // shown while the connection's state is trying or none, and events that are not local are
      // never stale.
      const bool stale = event.Local() && e.state == KS_CONNECTION_TRYING && now != KS_CONNECTION_TRYING &&
                         now != KS_CONNECTION_NONE;
      if (!stale) UpdateConnSlot(event.Slot(), e.state, e.code, e.text);
    }
  } else if (e.operation == KS_OP_UNREGISTER && event.Slot()) {
    // The event's own code and text are ignored: code 0 makes the label plain "inactive", without
    // a number in front.
    UpdateConnSlot(event.Slot(), KS_CONNECTION_SHUTDOWN, 0, "inactive");
  }
  if (endpoint) endpoint->SetDefaultConnection(-1);
  refresh_tray();
}

void ZavoFrame::OnConnectorEvent(ZavoConnectorEvent&) { refresh_tray(); }

// The event drives the ring tone and the call's row, but the mute and keypad buttons follow the
// core's active call, which may be another one. The row is updated before the active call is asked
// for, and the tray is refreshed last, when the frame's mute state and rows are current.
void ZavoFrame::OnSessionEvent(ZavoSessionEvent& event) {
  const ks_session_event& e = event.Record();
  const ks_call_flags* flags = e.flags;
  // Missing flags become -1, which is neither 0 nor 1, so such an event leaves the ring tone as it
  // is.
  const int has_video = flags ? flags->has_video : -1;
  const int local_hold = flags ? flags->local_hold : -1;
  const int play_ring = flags ? flags->play_ring : -1;
  ks_log(KS_LOG_INFO, "ZavoFrame::OnSessionEvent(id=%d,%s,remote=%s)", e.call_id, ks_session_state_name(e.state),
         text_or_null(e.remote_party));
  ks_log(KS_LOG_DEBUG, "  has-video=%s,local-hold=%s,play-ring=%s", ks_bool_name(has_video), ks_bool_name(local_hold),
         ks_bool_name(play_ring));

  // Each event with play_ring 1 calls start_ringtone again, which also restarts its time-out. The
  // stop is called only after a start from here, so repeated 0 values do not stop or log again.
  if (play_ring == 1) {
    start_ringtone();
    g_ringing = true;
  } else if (play_ring == 0 && g_ringing) {
    stop_ringtone();
    g_ringing = false;
  }

  // FindCallSlot binds a free line to a call it does not know yet. It gives null when every line
  // is taken; the call then has no row, but the buttons, balloon and tray below are still handled.
  if (ZavoCallSlot* slot = FindCallSlot(e.call_id)) {
    slot->m_connection = event.Connection();
    if (e.state == KS_SESSION_DISCONNECTED)
      ReleaseCallSlot(slot);
    else
      SetCallSlotState(slot, e.state, e.remote_party);
  }

  const int active = active_call();
  if (active == -1) {
    m_mute_button->Disable();
    // Only the frame's own flag and image are reset here; the core is not told to unmute.
    m_muted = false;
    m_mute_button->SetBitmapLabel(zavo_bitmap(ZAVO_IMG_MICROPHONE));
  } else {
    m_mute_button->Enable();
    // The core is asked only about a positive call id, and the indicator is redrawn only if its
    // answer differs from m_muted.
    if (active > 0 && core()) {
      const int muted = core()->GetMute(active);
      if ((muted == 1) != m_muted) SetMuteIndicator(muted);
    }
  }

  if (m_keypad_button) {
    if (active < 1) {
      m_keypad_button->Disable();
    } else {
      m_keypad_button->Enable();
      // SetFocus on a button that already has the focus brings no new focus event, so the keypad
      // is then shown by a direct call.
      if (FindFocus() == m_keypad_button)
        m_keypad_button->ShowKeypad();
      else
        m_keypad_button->SetFocus();
    }
  }

  ZavoTrayIcon* tray = zavo_app().tray_icon;
  if (tray && e.state == KS_SESSION_VQ_ALARM_RAISED)
    tray->ShowBalloon(kDegradedTitle, kDegradedText, 15000, true);
  else if (tray && e.state == KS_SESSION_VQ_ALARM_CLEARED)
    tray->ShowBalloon(kRestoredTitle, kRestoredText, 15000, false);
  refresh_tray();
}

// Call-line buttons.

namespace {

// The bound slot with a connection that button id names, or none; for a slot, logs the
// user's click with the call's state, which it gives.
ZavoCallSlot* clicked_slot(ZavoFrame* frame, int id, int first, const char* handler, int* state) {
  const int n = id - first;
  if (n < 0 || n >= frame->m_call_line_count) return nullptr;
  ZavoCallSlot* slot = frame->m_call_slots[n];
  if (!slot || slot->m_call_id < 0 || !slot->m_connection) return nullptr;
  *state = slot->m_connection->GetCallState(slot->m_call_id);
  ks_log(KS_LOG_INFO, "USER_COMMAND %s(%d,id=%d,st=%s)", handler, n, slot->m_call_id, ks_session_state_name(*state));
  return slot;
}

}  // namespace

// One button serves several states: it answers a ringing call, moves the focus to the keypad
// button for a connected one and resumes a held one. In other states, such as an outgoing call in
// progress, the click is logged and nothing more happens.
void ZavoFrame::LineButtonClicked(wxCommandEvent& event) {
  int st = 0;
  ZavoCallSlot* slot = clicked_slot(this, event.GetId(), ZAVO_ID_LINE_FIRST, "LineButtonClicked", &st);
  if (!slot) return;
  const int id = slot->m_call_id;
  if (st == KS_SESSION_ALERTING || st == KS_SESSION_RINGING)
    slot->m_connection->answer(id, nullptr);
  else if (st == KS_SESSION_CONNECTED && m_keypad_button)
    m_keypad_button->SetFocus();
  else if (st == KS_SESSION_HELD)
    slot->m_connection->retrieve(id);
}

// The same request declines, cancels or ends the call, whatever its state. The row is not cleared
// here: OnSessionEvent releases it when the disconnected event arrives.
void ZavoFrame::HangButtonClicked(wxCommandEvent& event) {
  int st = 0;
  ZavoCallSlot* slot = clicked_slot(this, event.GetId(), ZAVO_ID_HANG_FIRST, "HangButtonClicked", &st);
  if (slot) slot->m_connection->hangup(slot->m_call_id);
}

// Dialling.

void ZavoFrame::DialButtonClicked(wxCommandEvent&) {
  KsConnection* c = default_connection();
  if (!c || !m_destination) return;
  // The text is converted to UTF-8 whatever the locale, so a non-ASCII destination is kept. An
  // empty field returns before the log line and leaves the dial row open.
  const std::string to = m_destination->GetValue().ToStdString(wxConvUTF8);
  if (to.empty()) return;
  ks_log(KS_LOG_INFO, "USER_COMMAND DialButtonClicked(to=%s)", to.c_str());
  const int r = c->dial(to.c_str(), nullptr, nullptr);
  // A refused destination (a line end, no account) leaves a trace; the field keeps it.
  if (r != KS_SUCCESS) ks_log(KS_LOG_WARN, "DialButtonClicked: refused (%s)", ks_result_name(r));
  CollapseDialRow();
}

// Swaps the "make call" row for the dial row, the reverse of CollapseDialRow. The layout is redone
// before the field gets the focus, and the call button becomes the default item, the one Enter
// activates.
void ZavoFrame::OnMakeCallButton(wxCommandEvent&) {
  if (!m_calls_sizer) return;
  m_calls_sizer->Hide(m_make_call_row);
  m_calls_sizer->Show(m_dial_row);
  m_calls_panel->Layout();
  m_destination->SetFocus();
  if (wxTopLevelWindow* top = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(m_calls_panel)))
    top->SetDefaultItem(m_call_button);
  m_call_button->SetDefault();
}

// Does nothing unless the basic calls option is set and the dial row is showing, so
// DialButtonClicked and OnPageChanged may call it at any time. Without the IsShown test, each page
// change would also pull the focus to the keypad button.
void ZavoFrame::CollapseDialRow() {
  if (s_call_tab_option != ZAVO_CALLS_BASIC || !m_calls_sizer || !m_calls_sizer->IsShown(m_dial_row)) return;
  m_calls_sizer->Hide(m_dial_row);
  m_calls_sizer->Show(m_make_call_row);
  m_calls_panel->Layout();
  if (m_keypad_button) m_keypad_button->SetFocus();
}

void ZavoFrame::OnPageChanged(wxBookCtrlEvent& event) {
  CollapseDialRow();
  // Skip lets the toolkit go on with its own handling of the page change.
  event.Skip();
}

void ZavoFrame::OnDefaultConnectionChosen(wxCommandEvent& event) {
  ZavoEndpoint* endpoint = zavo_app().endpoint;
  if (!endpoint || !m_default_connection) return;
  const int item = event.GetSelection();
  // A cleared selection arrives as -1 and is ignored. The connection's id comes from the item's
  // client data, not from its position in the list.
  if (item < 0 || item >= static_cast<int>(m_default_connection->GetCount())) return;
  auto* data = dynamic_cast<ZavoIntClientData*>(m_default_connection->GetClientObject(item));
  if (data) endpoint->SetDefaultConnection(data->Value());
}

// The keypad.

void ZavoFrame::on_keycode_entered(int c) {
  const int active = active_call();
  // Only codes 32 to 126 are logged as characters; others show as '?', which keeps control
  // characters out of the log.
  ks_log(KS_LOG_DEBUG, "USER_COMMAND on_keycode_entered(%c),active:%d", c > 31 && c < 127 ? c : '?', active);
  if (active < 1 || !default_connection()) return;
  const char key = zavo_dtmf_key(c);
  if (key) SendDtmf(active, key);
}

void ZavoFrame::SendDtmf(int call_id, char c) {
  KsConnection* connection = default_connection();
  // send_dtmf takes a string, so the single key is given a terminating zero.
  const char text[2] = {c, '\0'};
  if (connection) connection->send_dtmf(call_id, text);
}
