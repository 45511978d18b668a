/*
 * Builds the main window: it turns two settings into a tab layout and a number of call lines,
 * creates the pages in layout order and routes control, menu and posted events to their handlers
 * through one table. The constructor fixes the call-tab option and the line count first, because
 * the calls page reads both while it is built. The page builders leave their widgets in members,
 * so those of a page that was not asked for stay null and its index stays -1. The device-change
 * sink is installed last and removed first.
 */
#include "ZavoFrame.h"

#include <string.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "ZavoAppState.h"
#include "ZavoConnection.h"
#include "ZavoEvents.h"
#include "ZavoFocusButton.h"
#include "ZavoImages.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"
#include "endpoint/core/KsEpConfig.h"
#include "platform/single_instance/plat_single_instance.h"

// These are process-wide, so a later frame finds the values an earlier one left; of the four, the
// constructor body assigns only the call-tab option.
int ZavoFrame::s_call_tab_option = ZAVO_CALLS_NONE;
bool ZavoFrame::s_idle_work_done = false;
bool ZavoFrame::s_restart_requested = false;
int ZavoFrame::s_device_mask = 0;

// clang-format off
wxBEGIN_EVENT_TABLE(ZavoFrame, wxFrame)
  EVT_IDLE(ZavoFrame::OnIdle)
  EVT_ICONIZE(ZavoFrame::OnIconize)
  EVT_CLOSE(ZavoFrame::OnClose)
  EVT_MENU(ZAVO_ID_QUIT, ZavoFrame::OnFrameCommand)
  EVT_BUTTON(ZAVO_ID_MENU_BUTTON, ZavoFrame::OnMenuButton)
  EVT_BUTTON(ZAVO_ID_MUTE, ZavoFrame::OnFrameCommand)
  EVT_ZAVO_CONNECTION(ZavoFrame::OnConnectionEvent)
  EVT_ZAVO_SESSION(ZavoFrame::OnSessionEvent)
  EVT_ZAVO_CONNECTOR(ZavoFrame::OnConnectorEvent)
  EVT_MENU_RANGE(ZAVO_ID_ACTIVATE_ALL, ZAVO_ID_CONN_SLOT_LAST, ZavoFrame::OnConnMenuItem)
  EVT_COMMAND_RANGE(ZAVO_ID_LINE_FIRST, ZAVO_ID_LINE_LAST, wxEVT_BUTTON, ZavoFrame::LineButtonClicked)
  EVT_COMMAND_RANGE(ZAVO_ID_HANG_FIRST, ZAVO_ID_HANG_LAST, wxEVT_BUTTON, ZavoFrame::HangButtonClicked)
  EVT_COMBOBOX(ZAVO_ID_DEFAULT_CONNECTION, ZavoFrame::OnDefaultConnectionChosen)
  EVT_BUTTON(ZAVO_ID_MAKE_CALL, ZavoFrame::OnMakeCallButton)
  EVT_BUTTON(ZAVO_ID_CALL, ZavoFrame::DialButtonClicked)
  EVT_MENU(ZAVO_CMD_DEVICE_LIST_CHANGED, ZavoFrame::OnDeviceListChanged)
  EVT_MENU(ZAVO_CMD_DEVICE_INIT_FAILED, ZavoFrame::OnDeviceInitFailed)
  EVT_COMBOBOX(ZAVO_ID_AUDIO_INPUT, ZavoFrame::OnAudioInputChosen)
  EVT_COMBOBOX(ZAVO_ID_AUDIO_OUTPUT, ZavoFrame::OnAudioOutputChosen)
  EVT_MENU(ZAVO_CMD_QUIT, ZavoFrame::OnQuit)
  EVT_MENU(ZAVO_CMD_RESTART_CORE, ZavoFrame::OnRestartDova)
  EVT_NOTEBOOK_PAGE_CHANGED(ZAVO_ID_NOTEBOOK, ZavoFrame::OnPageChanged)
wxEND_EVENT_TABLE()
// clang-format on

namespace {

// Goes through the same parser as a configured text, so its order is the page order too.
const char kDefaultTabs[] = "status,calls,devices";
const wxColour kFrameBackground(240, 240, 240);
const wxColour kVersionColour(128, 128, 128);
const int kPanelStyle = wxTAB_TRAVERSAL | wxNO_BORDER;

// False for a null text, so a calls entry without a string value leaves the option at none.
bool begins_with(const char* text, const char* prefix) {
  return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

bool has_tab(const ZavoTabLayout& layout, ZavoTab tab) {
  for (ZavoTab t : layout.tabs)
    if (t == tab) return true;
  return false;
}

// Can be null; the constructor then uses 3 call lines and the default tabs.
KsEpConfig* config() { return zavo_app().config; }

}  // namespace

// Entries are taken in list order and matched by prefix, and the first entry for a tab wins. A
// calls entry with the value "basic" followed by a status entry gives the pages calls, status and
// the basic option.
ZavoTabLayout zavo_tab_layout(const char* gui_tabs) {
  ZavoTabLayout layout;
  XKVList* list = xkvlist_from_text(gui_tabs && *gui_tabs ? gui_tabs : kDefaultTabs);
  if (list) {
    xkvlist_rewind(list);
    while (XKVPair* pair = xkvlist_next(list)) {
      // Only text keys can name a tab; entries with another kind of key are passed over.
      if (xkvpair_key_kind(pair) != XKV_KEY_TEXT) continue;
      const char* key = xkvpair_key(pair);
      if (begins_with(key, "stat") && !has_tab(layout, ZAVO_TAB_STATUS)) {
        layout.tabs.push_back(ZAVO_TAB_STATUS);
      } else if (begins_with(key, "call") && !has_tab(layout, ZAVO_TAB_CALLS)) {
        // The value is read as a string only when the entry holds one. A second calls entry never
        // gets here, so its value cannot change the option.
        const char* value = xkvpair_type(pair) == XKV_STRING ? xkvpair_string(pair) : nullptr;
        if (begins_with(value, "basic"))
          layout.call_option = ZAVO_CALLS_BASIC;
        else if (begins_with(value, "simpl"))
          layout.call_option = ZAVO_CALLS_SIMPLE;
        layout.tabs.push_back(ZAVO_TAB_CALLS);
      } else if (begins_with(key, "dev") && !has_tab(layout, ZAVO_TAB_DEVICES)) {
        layout.tabs.push_back(ZAVO_TAB_DEVICES);
      }
    }
    // The layout holds only enum values, so nothing in it points into the list once that is freed.
    xkvlist_free(list);
  }
  // Also reached when no list came back, so the notebook gets at least one page in every case.
  if (layout.tabs.empty()) layout.tabs.push_back(ZAVO_TAB_STATUS);
  return layout;
}

// The upper limit guards m_call_slots, which has 7 entries: 0 gives 1, 5 stays 5 and 9 gives 7.
int zavo_call_lines(int configured) {
  if (configured < 1) return 1;
  if (configured > ZAVO_MAX_CALL_SLOTS) return ZAVO_MAX_CALL_SLOTS;
  return configured;
}

// The style has no resize border and no maximize box, so the user cannot drag the window to
// another size; it takes its size from its contents.
ZavoFrame::ZavoFrame()
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(ZAVO_PRODUCT_NAME_UTF8), wxDefaultPosition, wxDefaultSize,
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
  SetBackgroundColour(kFrameBackground);
  // Comes before the children are created, since a new child window inherits its parent's font.
  SetFont(zavo_frame_font());
  SetIcon(zavo_program_icon());

  m_version_text = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(zavo_product_version()));
  m_version_text->SetForegroundColour(kVersionColour);
  m_menu_button = new wxBitmapButton(this, ZAVO_ID_MENU_BUTTON, zavo_bitmap(ZAVO_IMG_MENU), wxDefaultPosition,
                                     wxDefaultSize, wxBU_AUTODRAW);
  m_mute_button = new wxBitmapButton(this, ZAVO_ID_MUTE, zavo_bitmap(ZAVO_IMG_MICROPHONE), wxDefaultPosition,
                                     wxDefaultSize, wxBU_AUTODRAW);
  // Starts greyed out; the constructor does not look at the mute state.
  m_mute_button->Disable();
  m_top_row = new wxBoxSizer(wxHORIZONTAL);
  m_top_row->Add(m_version_text, 0, wxALL, 2);
  // Takes the spare width, which keeps the version text left and the buttons right. It counts as
  // an item of the row, which matters for the keypad's insert position.
  m_top_row->AddStretchSpacer(1);
  m_top_row->Add(m_mute_button, 0, 0, 0);
  m_top_row->Add(m_menu_button, 0, 0, 0);

  m_notebook = new wxNotebook(this, ZAVO_ID_NOTEBOOK, wxDefaultPosition, wxDefaultSize, wxBK_TOP);

  KsEpConfig* cfg = config();
  m_call_line_count = zavo_call_lines(cfg ? cfg->GetIntByPath("policy.endpoint.gui_call_lines", 3) : 3);
  const ZavoTabLayout layout = zavo_tab_layout(cfg ? cfg->GetValueByPath("policy.endpoint.gui_tabs") : nullptr);
  // Must precede the loop: CreateCallsPanel reads it to choose which dial row to hide.
  s_call_tab_option = layout.call_option;
  for (ZavoTab tab : layout.tabs) {
    // The count before AddPage is the index the new page gets. For the layout calls, status the
    // calls page is 0, the status page 1 and the devices page stays -1.
    const int index = static_cast<int>(m_notebook->GetPageCount());
    if (tab == ZAVO_TAB_STATUS) {
      m_notebook->AddPage(CreateStatusPanel(m_notebook), "status", false);
      m_status_page = index;
    } else if (tab == ZAVO_TAB_CALLS) {
      m_notebook->AddPage(CreateCallsPanel(m_notebook), "calls", false);
      m_calls_page = index;
      if (s_call_tab_option != ZAVO_CALLS_NONE) {
        m_keypad_button = new ZavoFocusButton(this, ZAVO_ID_KEYPAD, zavo_bitmap(ZAVO_IMG_IDLE_HANDSET));
        // The row holds version text 0, spacer 1, mute 2 and menu 3, so index 3 puts the keypad
        // between mute and menu. An item added ahead of the menu button would shift this number.
        m_top_row->Insert(3, m_keypad_button, 0, 0, 0);
      }
    } else {
      m_notebook->AddPage(CreateDevicesPanel(m_notebook), "devices", false);
      m_devices_page = index;
    }
  }

  wxBoxSizer* main = new wxBoxSizer(wxVERTICAL);
  main->Add(m_top_row, 0, wxEXPAND, 0);
  main->Add(m_notebook, 0, wxEXPAND | wxALL, 2);
  // Fits the frame to its contents, so the pages must be in the notebook by now.
  SetSizerAndFit(main);

  // The frame's "window handle" for a second instance is the process id.
  if (plat::section_flag() == 1) plat::section_publish(static_cast<uint32_t>(wxGetProcessId()));
  InstallDeviceChangeSink();
}

// The child windows are still alive in this body, as the base class destroys them afterwards; the
// chooser pointer compared below is therefore still valid.
ZavoFrame::~ZavoFrame() {
  RemoveDeviceChangeSink();
  ZavoAppState& app = zavo_app();
  zavo_forget_frame(this);
  // The endpoint must not fill a chooser that goes with this window.
  if (app.endpoint && app.endpoint->Chooser() == m_default_connection) app.endpoint->ForgetChooser();
}

wxPanel* ZavoFrame::CreateStatusPanel(wxWindow* parent) {
  m_status_panel = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, kPanelStyle);
  m_status_panel->SetBackgroundColour(*wxWHITE);
  m_status_sizer = new wxBoxSizer(wxVERTICAL);
  // The sizer has no rows yet; the minimum keeps the page 364 wide even while it is empty.
  m_status_sizer->SetMinSize(364, 0);
  m_status_panel->SetSizer(m_status_sizer);
  return m_status_panel;
}

wxPanel* ZavoFrame::CreateCallsPanel(wxWindow* parent) {
  m_calls_panel = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, kPanelStyle);
  m_calls_panel->SetBackgroundColour(*wxWHITE);
  m_calls_sizer = new wxBoxSizer(wxVERTICAL);
  m_calls_panel->SetSizer(m_calls_sizer);
  m_calls_sizer->AddSpacer(10);
  // Entries from the line count on stay null: with 3 lines, 0 to 2 are filled here and 3 to 6 are
  // not, so a walk over the whole array must test each.
  for (int n = 0; n < m_call_line_count; ++n) m_call_slots[n] = AddCallSlot(n);
  // Pushes the dial rows to the bottom edge when the page is taller than its contents.
  m_calls_sizer->AddStretchSpacer(1);

  m_dial_row = new wxBoxSizer(wxHORIZONTAL);
  m_default_connection = new wxComboBox(m_calls_panel, ZAVO_ID_DEFAULT_CONNECTION, wxEmptyString, wxDefaultPosition,
                                        wxDefaultSize, 0, nullptr, wxCB_READONLY);
  m_destination = new wxTextCtrl(m_calls_panel, wxID_ANY, wxEmptyString);
  m_destination->SetMinSize(wxSize(80, -1));
  // The toolkit's default width: an exact fit measured before the page is shown cut the label.
  m_call_button = new wxButton(m_calls_panel, ZAVO_ID_CALL, "Call");
  m_dial_row->Add(m_default_connection, 1, wxEXPAND);
  m_dial_row->Add(m_destination, 0, wxEXPAND);
  m_dial_row->Add(m_call_button, 0, wxEXPAND);
  m_calls_sizer->Add(m_dial_row, 0, wxEXPAND | wxALL, 2);

  m_make_call_row = new wxBoxSizer(wxHORIZONTAL);
  m_make_call_row->AddStretchSpacer(1);
  m_make_call_row->Add(new wxButton(m_calls_panel, ZAVO_ID_MAKE_CALL, "MakeCall", wxDefaultPosition, wxDefaultSize,
                                    wxBU_EXACTFIT),
                       0, wxEXPAND);
  // Both dial rows are built whatever the option is; exactly one of them is hidden at the end.
  m_calls_sizer->Add(m_make_call_row, 0, wxEXPAND | wxALL, 2);

  ZavoAppState& app = zavo_app();
  // In connector mode, or without an endpoint, the chooser is left empty here.
  if (!app.connector_mode && app.endpoint) app.endpoint->FillConnectionChoice(m_default_connection);
  // Hidden rows keep their place: the basic option swaps them when dialling.
  if (s_call_tab_option == ZAVO_CALLS_BASIC)
    m_calls_sizer->Hide(m_dial_row);
  else
    m_calls_sizer->Hide(m_make_call_row);
  return m_calls_panel;
}

wxPanel* ZavoFrame::CreateDevicesPanel(wxWindow* parent) {
  wxPanel* panel = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, kPanelStyle);
  panel->SetBackgroundColour(*wxWHITE);
  wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
  panel->SetSizer(sizer);
  sizer->AddSpacer(6);
  sizer->Add(new wxStaticText(panel, wxID_ANY, "Audio Input Device"), 0, wxLEFT, 6);
  // Both device choosers are created without entries, and this method adds none.
  m_audio_input = new wxComboBox(panel, ZAVO_ID_AUDIO_INPUT, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                 nullptr, wxCB_READONLY);
  sizer->Add(m_audio_input, 0, wxEXPAND);
  sizer->AddSpacer(12);
  sizer->Add(new wxStaticText(panel, wxID_ANY, "Audio Output Device"), 0, wxLEFT, 6);
  m_audio_output = new wxComboBox(panel, ZAVO_ID_AUDIO_OUTPUT, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                  nullptr, wxCB_READONLY);
  sizer->Add(m_audio_output, 0, wxEXPAND);
  sizer->AddSpacer(12);
  return panel;
}
