// The program's one window: a fixed-size frame with a top row of image buttons (version
// text, mute, keypad, menu) and a notebook of up to three tabs (status, calls, devices).
// It exists in both modes; in connector mode it stays hidden and is only the target of
// posted commands and events. GUI thread only: other threads post to it (ZavoEvents.h,
// ZavoEndpoint::PostCommand).
//
// Where it lives: construction, panels, ids and the event table in ZavoFrame.cpp; the
// life cycle (quit, core restart, first idle) in ZavoFrameLife.cpp; the rows
// (ZavoConnSlot, ZavoCallSlot) in ZavoSlots.cpp; the remaining handlers in
// ZavoFrameHandlers.cpp.
#pragma once
#include <stdint.h>
#include <wx/frame.h>

#include <string>
#include <vector>

#include "endpoint/core/IKsDeviceChangeSink.h"

class wxBitmapButton;
class wxBookCtrlEvent;
class wxBoxSizer;
class wxButton;
class wxComboBox;
class wxMenu;
class wxNotebook;
class wxPanel;
class wxStaticText;
class wxTextCtrl;
class ZavoCallSlot;
class ZavoConnEvent;
class ZavoConnSlot;
class ZavoConnection;
class ZavoConnectorEvent;
class ZavoFocusButton;
class ZavoSessionEvent;

// Ids of the frame's controls, menu items and posted commands.
enum {
  ZAVO_ID_QUIT = 5006,  // the toolkit's exit id: "E&xit" of the frame's and the tray's menus
  ZAVO_ID_MENU_BUTTON = 6000,
  ZAVO_ID_CONNECTIVITY = 6001,
  ZAVO_ID_ACTIVATE_ALL = 6002,
  ZAVO_ID_DEACTIVATE_ALL = 6003,
  ZAVO_ID_CONN_SLOT_FIRST = 6004,  // slot n: 6004 + n
  ZAVO_ID_CONN_SLOT_LAST = 6023,
  ZAVO_ID_OPEN = 6024,
  ZAVO_ID_MUTE = 6025,
  ZAVO_ID_LINE_FIRST = 6026,  // line button of call slot n: 6026 + n
  ZAVO_ID_LINE_LAST = 6032,
  ZAVO_ID_HANG_FIRST = 6033,  // hang button of call slot n: 6033 + n
  ZAVO_ID_HANG_LAST = 6039,
  ZAVO_ID_CALL = 6040,
  ZAVO_ID_MAKE_CALL = 6041,
  ZAVO_ID_NOTEBOOK = 6042,
  ZAVO_ID_KEYPAD = 6043,
  ZAVO_ID_DEFAULT_CONNECTION = 6044,
  ZAVO_ID_AUDIO_INPUT = 6045,
  ZAVO_ID_AUDIO_OUTPUT = 6046,
  ZAVO_CMD_DEVICE_INIT_FAILED = 6048,
  ZAVO_CMD_DEVICE_LIST_CHANGED = 6049,
  ZAVO_CMD_QUIT = 6050,
  ZAVO_CMD_RESTART_CORE = 6051,
};

// The window messages the frame's MSWWindowProc takes: the device-change notice, the
// re-open request of a second instance and the command of a menu item or button.
enum : unsigned { ZAVO_WM_DEVICECHANGE = 0x219, ZAVO_MSG_REOPEN_FRAME = 0x50F, ZAVO_WM_COMMAND = 0x111 };

class ZavoFrame;

// The frame's receiver of the device manager's notices. Called on the main-loop thread; it
// hands code and path to the GUI thread. Owned by the frame, installed in both modes.
class ZavoDeviceChangeSink : public IKsDeviceChangeSink {
 public:
  void OnDeviceChange(uint32_t code, const char* path) override;
  ZavoFrame* m_frame = nullptr;
};

enum { ZAVO_MAX_CONN_SLOTS = 20, ZAVO_MAX_CALL_SLOTS = 7 };

// Call-tab options (the value of the calls entry of gui_tabs).
enum { ZAVO_CALLS_NONE = 0, ZAVO_CALLS_BASIC = 1, ZAVO_CALLS_SIMPLE = 2 };
enum ZavoTab { ZAVO_TAB_STATUS, ZAVO_TAB_CALLS, ZAVO_TAB_DEVICES };

// What gui_tabs asks for: the tabs in page order and the call-tab option.
struct ZavoTabLayout {
  std::vector<ZavoTab> tabs;
  int call_option = ZAVO_CALLS_NONE;
};
// gui_tabs absent (null) or empty gives status, calls, devices; a text naming no tab gives
// the status tab alone. Prefixes are compared case-sensitively.
ZavoTabLayout zavo_tab_layout(const char* gui_tabs);
// gui_call_lines as read (the integer lookup's default when absent or not a number),
// clamped to 1..7.
int zavo_call_lines(int configured);
// The DTMF character a key typed on the keypad sends, 0 for none.
char zavo_dtmf_key(int c);
// The aggregate of the connection slots' statuses: 5 some usable and none unusable, 3 some
// of both, 4 only unusable ones, 2 all inactive, 0 no slot.
int zavo_connectivity_state(int usable, int unusable, int inactive);

class ZavoFrame : public wxFrame {
 public:
  ZavoFrame();
  ~ZavoFrame() override;

  // Construction: each builds one page as a child of the notebook and returns it.
  wxPanel* CreateStatusPanel(wxWindow* parent);
  wxPanel* CreateCallsPanel(wxWindow* parent);
  wxPanel* CreateDevicesPanel(wxWindow* parent);

  // Rows.
  ZavoConnSlot* AddConnSlot(ZavoConnection* connection);  // none without a status panel
  void SetConnSlotLabels(ZavoConnSlot* slot, const char* user, const char* server);
  void UpdateConnSlot(ZavoConnSlot* slot, int state, int code, const char* text);
  ZavoCallSlot* AddCallSlot(int n);
  // The frame's size beyond its status page (or calls page): what a grown page adds to.
  void MeasureFrameExtra();
  ZavoCallSlot* FindCallSlot(int call_id);
  void ReleaseCallSlot(ZavoCallSlot* slot);
  void SetCallSlotState(ZavoCallSlot* slot, int state, const char* remote);
  bool IsVoiceQualityDegraded(int call_id);

  // Operations other parts of the program call.
  void BuildConnectivityMenu(wxMenu* menu);
  int GetConnectivityState();  // 5, 3, 4, 2 or 0 over the connection slots
  int GetMuteState();          // 1 muted, 0 not muted, -1 no usable mute control
  void SetMute(bool mute);
  void SetMuteIndicator(int state);
  void SelectRelevantTab();
  void CollapseDialRow();
  void on_keycode_entered(int c);
  void SendDtmf(int call_id, char c);
  void ReOpenFrame();
  void ApplyHeadsetPolicy();
  void RefreshDeviceLists(wxComboBox* chooser, int kind);
  int scan_device_list(wxComboBox* chooser, int kind);
  void OnDeviceChosen(wxComboBox* chooser);
  // The frame's window procedure: device-change notices (code, UTF-16 name or 0), the
  // re-open request and the logged commands; answers 0.
  long MSWWindowProc(unsigned message, uintptr_t w, intptr_t l);
  // GUI thread: a notice of the device-change sink (path null for "nodes changed").
  void OnDeviceChangeNotice(uint32_t code, const std::string* path);

  // Handlers of the event table, in its order.
  void OnIdle(wxIdleEvent& event);
  void OnIconize(wxIconizeEvent& event);
  void OnClose(wxCloseEvent& event);
  void OnQuit(wxCommandEvent& event);
  void OnMenuButton(wxCommandEvent& event);
  void OnMuteOnOff(wxCommandEvent& event);
  // The frame's own menu item Exit and mute button: a command line, then the handler.
  void OnFrameCommand(wxCommandEvent& event);
  void OnConnectionEvent(ZavoConnEvent& event);
  void OnSessionEvent(ZavoSessionEvent& event);
  void OnConnectorEvent(ZavoConnectorEvent& event);
  void OnConnMenuItem(wxCommandEvent& event);
  void LineButtonClicked(wxCommandEvent& event);
  void HangButtonClicked(wxCommandEvent& event);
  void OnDefaultConnectionChosen(wxCommandEvent& event);
  void OnMakeCallButton(wxCommandEvent& event);
  void DialButtonClicked(wxCommandEvent& event);
  void OnDeviceListChanged(wxCommandEvent& event);
  void OnDeviceInitFailed(wxCommandEvent& event);
  void OnAudioInputChosen(wxCommandEvent& event);
  void OnAudioOutputChosen(wxCommandEvent& event);
  void OnRestartDova(wxCommandEvent& event);
  void OnPageChanged(wxBookCtrlEvent& event);

  // Fields, read by the rows, the tray icon and the tests.
  wxBitmapButton* m_menu_button = nullptr;
  wxBitmapButton* m_mute_button = nullptr;
  bool m_muted = false;
  wxNotebook* m_notebook = nullptr;
  int m_status_page = -1;
  int m_calls_page = -1;
  int m_devices_page = -1;
  wxBoxSizer* m_status_sizer = nullptr;
  int m_conn_slot_count = 0;
  wxPanel* m_status_panel = nullptr;
  int m_frame_extra_width = 0;
  int m_frame_extra_height = 0;
  ZavoConnSlot* m_conn_slots[ZAVO_MAX_CONN_SLOTS] = {};
  wxBoxSizer* m_calls_sizer = nullptr;
  int m_call_line_count = 3;
  wxPanel* m_calls_panel = nullptr;
  ZavoCallSlot* m_call_slots[ZAVO_MAX_CALL_SLOTS] = {};
  wxComboBox* m_default_connection = nullptr;
  wxTextCtrl* m_destination = nullptr;
  ZavoFocusButton* m_keypad_button = nullptr;
  wxButton* m_call_button = nullptr;
  wxBoxSizer* m_dial_row = nullptr;
  wxBoxSizer* m_make_call_row = nullptr;
  int64_t m_last_device_failure = 0;
  wxComboBox* m_audio_input = nullptr;
  wxComboBox* m_audio_output = nullptr;
  // Not in the table, kept for the layout: the version text and the top row.
  wxStaticText* m_version_text = nullptr;
  wxBoxSizer* m_top_row = nullptr;

  // Module state of the frame (process-wide, GUI thread only).
  static int s_call_tab_option;      // ZAVO_CALLS_*
  static bool s_idle_work_done;      // the first-idle work has run; a core restart clears it
  static bool s_restart_requested;   // set by OnRestartDova
  static int s_device_mask;          // 1 input, 2 output: the chooser shows the current device
  static int64_t (*s_clock)();       // seconds for the device-failure rule; tests replace it

 private:
  void InstallDeviceChangeSink();
  void RemoveDeviceChangeSink();
  ZavoDeviceChangeSink m_device_sink;
  // Lays the status page out, fits it and grows the frame to it.
  void FitStatusPage();

  wxDECLARE_EVENT_TABLE();
};
