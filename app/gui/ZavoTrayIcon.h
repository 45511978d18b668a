// The tray icon: the program's face in connector mode (the frame stays hidden) and a status
// light with a short menu in GUI mode. It keeps no state: each refresh recomputes image and
// tooltip from the core and the frame. It also shows the frame's balloon notices. GUI thread
// only; made and deleted by the application object.
#pragma once
#include <wx/taskbar.h>

#include <string>

class wxMenu;

// The six images.
enum ZavoTrayImage {
  ZAVO_TRAY_NORMAL,
  ZAVO_TRAY_MUTED,
  ZAVO_TRAY_VOICE_QUALITY,
  ZAVO_TRAY_HEADSET,
  ZAVO_TRAY_WAITING,
  ZAVO_TRAY_ERROR,
};

// What a refresh reads. The state is the connections' aggregate: 5 ready, 3 some ready and
// some failed, 4 failed, 2 all inactive, 0 none.
struct ZavoTrayInputs {
  bool connector_mode = false;
  int state = 0;
  bool headset_required = false;  // GUI mode: use_headset not 0; connector mode: its own rule
  int headset_status = -1;        // the core's: 1 the headset is in use
  bool muted = false;
  bool voice_quality_degraded = false;
  int channel_state = 0;          // connector mode: 3 the HTTP channel runs
  std::u16string product;
  std::u16string kind;            // "(SIP)", "(WebRTC)" or empty
};

struct ZavoTrayLook {
  ZavoTrayImage image = ZAVO_TRAY_NORMAL;
  std::u16string tooltip;
};

// The refresh's decision.
ZavoTrayLook zavo_tray_look(const ZavoTrayInputs& in);

class ZavoTrayIcon : public wxTaskBarIcon {
 public:
  // Shows the normal image with the product name.
  ZavoTrayIcon();

  void Refresh();
  // A desktop notice: title, text, milliseconds shown, warning icon or information icon.
  void ShowBalloon(const wxString& title, const wxString& text, int ms, bool warning);

  // The inputs a refresh reads now.
  static ZavoTrayInputs CurrentInputs();

 protected:
  wxMenu* CreatePopupMenu() override;

 private:
  // Sets image and tooltip; logs once that no tray shows it.
  void Apply(ZavoTrayImage image, const std::u16string& tooltip);
  void OnLeftDown(wxTaskBarIconEvent& event);
  void OnOpen(wxCommandEvent& event);
  void OnMute(wxCommandEvent& event);
  void OnExit(wxCommandEvent& event);
  void OnConnMenuItem(wxCommandEvent& event);
  void ReOpen();

  wxDECLARE_EVENT_TABLE();
};

// Test hook: the image and tooltip last set on the icon.
ZavoTrayLook zavo_tray_last_look();
