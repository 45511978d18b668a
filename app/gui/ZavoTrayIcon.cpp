/*
 * Turns the state of the core and the frame into a tray image and tooltip, and passes clicks and
 * menu choices on to the frame. A refresh collects its inputs from the shared application state,
 * lets a function without side effects choose the look, then records that look and sets the icon.
 * The handlers load the frame pointer anew on every call; while it is null, they leave the choice
 * without effect.
 */
#include "ZavoTrayIcon.h"

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/notifmsg.h>
#include <wx/strconv.h>

#include "ZavoAppState.h"
#include "ZavoFrame.h"
#include "app/httpapi/KsConnector.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/core/KsLogger.h"
#include "endpoint/core/KsXML.h"

#include "ZavoTrayImages.inc"

namespace {

// Indexed by ZavoTrayImage, so the order must follow that enum: ZAVO_TRAY_HEADSET is 3 and picks
// the fourth entry.
const char* const* const kImages[] = {
    zavo_tray_normal_xpm, zavo_tray_muted_xpm,   zavo_tray_voice_quality_xpm,
    zavo_tray_headset_xpm, zavo_tray_waiting_xpm, zavo_tray_error_xpm,
};

// Kept for the test hook and for logging changes only; it never decides what is shown.
ZavoTrayLook g_last_look;

wxString wide(const std::u16string& text) {
  // The converter works on bytes in native order, so the length is given in bytes: 5 code units
  // make 10.
  return wxString(reinterpret_cast<const char*>(text.data()), wxMBConvUTF16(), text.size() * sizeof(char16_t));
}

}  // namespace

ZavoTrayLook zavo_tray_look(const ZavoTrayInputs& in) {
  ZavoTrayLook look;
  const std::u16string base = in.product + u" " + in.kind;
  // One ready connection is enough (state 3). The order of the tests below is the priority: in
  // state 5 with a required headset not in use and a muted microphone, the headset image wins.
  if (in.state == 3 || in.state == 5) {
    // Any status other than 1 counts as an issue, including the default of -1 for a status not yet
    // read.
    if (in.headset_required && in.headset_status != 1) {
      look.image = ZAVO_TRAY_HEADSET;
      look.tooltip = base + u" - Headset issue";
    } else if (in.muted) {
      look.image = ZAVO_TRAY_MUTED;
      look.tooltip = base + u" - Microphone is muted";
    } else if (in.voice_quality_degraded) {
      look.image = ZAVO_TRAY_VOICE_QUALITY;
      look.tooltip = base + u" - Voice quality is degraded";
    } else {
      look.image = ZAVO_TRAY_NORMAL;
      look.tooltip = base;
    }
  } else if (in.connector_mode) {
    // The connection state no longer matters here: a failed aggregate (4) with a running channel
    // still shows the waiting image. The connection kind is left out of both tooltips.
    const bool waiting = in.channel_state == KS_CHANNEL_RUNNING;
    look.image = waiting ? ZAVO_TRAY_WAITING : ZAVO_TRAY_ERROR;
    look.tooltip = in.product + (waiting ? u" - Waiting for agent login" : u" - Connector error");
  } else {
    look.image = ZAVO_TRAY_ERROR;
    look.tooltip = base + u" - Registration error";
  }
  return look;
}

ZavoTrayLook zavo_tray_last_look() { return g_last_look; }

wxBEGIN_EVENT_TABLE(ZavoTrayIcon, wxTaskBarIcon)
  // GTK's tray reports no double click: a click is a left-down.
  EVT_TASKBAR_LEFT_DOWN(ZavoTrayIcon::OnLeftDown)
  EVT_MENU(ZAVO_ID_OPEN, ZavoTrayIcon::OnOpen)
  EVT_MENU(ZAVO_ID_MUTE, ZavoTrayIcon::OnMute)
  EVT_MENU(ZAVO_ID_QUIT, ZavoTrayIcon::OnExit)
  EVT_MENU_RANGE(ZAVO_ID_ACTIVATE_ALL, ZAVO_ID_CONN_SLOT_LAST, ZavoTrayIcon::OnConnMenuItem)
wxEND_EVENT_TABLE()

ZavoTrayIcon::ZavoTrayIcon() { Apply(ZAVO_TRAY_NORMAL, ZAVO_PRODUCT_NAME); }

ZavoTrayInputs ZavoTrayIcon::CurrentInputs() {
  ZavoAppState& app = zavo_app();
  ZavoTrayInputs in;
  in.connector_mode = app.connector_mode;
  in.product = ZAVO_PRODUCT_NAME;
  in.kind = app.connection_kind;
  ZavoFrame* frame = app.frame.load();
  KsEndpointCore* core = app.core;
  if (in.connector_mode) {
    // The cast relies on connector mode being set only when the core is a KsConnector. Without a
    // core the defaults remain, and the look becomes the connector error.
    KsConnector* connector = static_cast<KsConnector*>(core);
    if (connector) {
      in.state = connector->GetConnectionsState();
      in.channel_state = connector->GetChannelState();
      in.headset_required = connector->IsHeadsetRequired();
      in.muted = connector->IsMicrophoneMuted();
    }
  } else {
    in.state = frame ? frame->GetConnectivityState() : 0;
    KsXML* device = app.config ? app.config->Section("policy", "device") : nullptr;
    in.headset_required = KsXML::GetInt(device, "use_headset", 0) != 0;
    in.muted = frame && frame->GetMuteState() == 1;
  }
  // These two inputs matter only in the ready states, so the core and the frame are not asked
  // otherwise. The state must be filled in before this test.
  if (core && (in.state == 3 || in.state == 5)) {
    if (in.headset_required) in.headset_status = core->GetHeadsetStatus();
    in.voice_quality_degraded = frame && frame->IsVoiceQualityDegraded(core->GetActiveCall());
  }
  return in;
}

void ZavoTrayIcon::Refresh() {
  const ZavoTrayLook look = zavo_tray_look(CurrentInputs());
  Apply(look.image, look.tooltip);
}

void ZavoTrayIcon::Apply(ZavoTrayImage image, const std::u16string& tooltip) {
  // Static, so the warning appears once per process rather than at every refresh; the icon is
  // still set below.
  static bool told = false;
  if (!told && !wxTaskBarIcon::IsAvailable()) {
    told = true;
    ks_log(KS_LOG_WARN, "tray:not-available");
  }
  // Must run before the last look is overwritten, or no change would ever be seen. Repeated
  // refreshes with the same result log nothing.
  if (g_last_look.tooltip != tooltip || g_last_look.image != image)
    ks_log(KS_LOG_DEBUG, "tray:image=%d,tooltip='%s'", static_cast<int>(image), wide(tooltip).utf8_string().c_str());
  g_last_look.image = image;
  g_last_look.tooltip = tooltip;
  wxIcon icon;
  icon.CopyFromBitmap(wxBitmap(kImages[image]));
  SetIcon(icon, wide(tooltip));
}

// A positive time is rounded up to whole seconds, so 1500 ms gives 2 and 1 ms gives 1 rather than
// 0. Zero or less leaves the duration to the toolkit.
void ZavoTrayIcon::ShowBalloon(const wxString& title, const wxString& text, int ms, bool warning) {
  wxNotificationMessage notice(title, text);
  notice.SetFlags(warning ? wxICON_WARNING : wxICON_INFORMATION);
  // The toolkit counts whole seconds.
  notice.Show(ms > 0 ? (ms + 999) / 1000 : wxNotificationMessage::Timeout_Auto);
}

// The toolkit calls this each time the menu opens and deletes the menu afterwards, so it is built
// anew with the current mute state. In connector mode it holds only the exit item.
wxMenu* ZavoTrayIcon::CreatePopupMenu() {
  wxMenu* menu = new wxMenu;
  ZavoAppState& app = zavo_app();
  ZavoFrame* frame = app.frame.load();
  if (!app.connector_mode) {
    menu->Append(ZAVO_ID_OPEN, "&Open");
    if (frame) frame->BuildConnectivityMenu(menu);
    // -1 means there is nothing to mute, which is also assumed without a frame: the item then
    // reads "Mute" and is disabled.
    const int mute = frame ? frame->GetMuteState() : -1;
    menu->Append(ZAVO_ID_MUTE, mute == 1 ? "Un&Mute" : "&Mute");
    menu->Enable(ZAVO_ID_MUTE, mute != -1);
    menu->AppendSeparator();
  }
  menu->Append(ZAVO_ID_QUIT, "E&xit");
  return menu;
}

void ZavoTrayIcon::ReOpen() {
  ks_log(KS_LOG_INFO, "USER_COMMAND -- ReOpenFrame");
  if (ZavoFrame* frame = zavo_app().frame.load()) frame->ReOpenFrame();
}

void ZavoTrayIcon::OnLeftDown(wxTaskBarIconEvent&) { ReOpen(); }
void ZavoTrayIcon::OnOpen(wxCommandEvent&) { ReOpen(); }

void ZavoTrayIcon::OnMute(wxCommandEvent& event) {
  if (ZavoFrame* frame = zavo_app().frame.load()) frame->OnMuteOnOff(event);
}

void ZavoTrayIcon::OnExit(wxCommandEvent& event) {
  if (ZavoFrame* frame = zavo_app().frame.load()) frame->OnQuit(event);
}

// One handler serves the whole id range; the event goes on unchanged so that the frame can tell
// the items apart by its id.
void ZavoTrayIcon::OnConnMenuItem(wxCommandEvent& event) {
  if (ZavoFrame* frame = zavo_app().frame.load()) frame->OnConnMenuItem(event);
}
