// The devices tab and the headset policy: the two choosers kept in step with the
// endpoint's device lists, the device mask, the rescan after device-initialisation
// failures, and the frame's window messages (device-change notices, the re-open request,
// the two logged commands). GUI thread; the main loop's device-change sink only hands its
// notices over with CallAfter.
#include <sys/time.h>
#include <wx/button.h>
#include <wx/combobox.h>

#include <string>

#include "ZavoAppState.h"
#include "ZavoConnection.h"
#include "ZavoFrame.h"
#include "ZavoKeyboard.h"
#include "ZavoTrayIcon.h"
#include "common2/src/base/cmn_utf16.h"
#include "endpoint/core/KSeptNotificationClient.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/core/KsLogger.h"

namespace {

KsEndpointCore* device_core() { return zavo_app().core; }

int config_int(const char* path, int fallback) {
  KsEpConfig* cfg = zavo_app().config;
  return cfg ? cfg->GetIntByPath(path, fallback) : fallback;
}

int64_t wall_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec);
}

const char kNoDevices[] = "no devices found";

}  // namespace

int64_t (*ZavoFrame::s_clock)() = wall_seconds;

// Main-loop thread: the notice is copied and handled on the GUI thread, where the
// keyboard state is read.
void ZavoDeviceChangeSink::OnDeviceChange(uint32_t code, const char* path) {
  const std::string copy = path ? path : "";
  const bool has_path = path != nullptr;
  ZavoFrame* frame = m_frame;
  frame->CallAfter([frame, code, copy, has_path] { frame->OnDeviceChangeNotice(code, has_path ? &copy : nullptr); });
}

void ZavoFrame::InstallDeviceChangeSink() {
  m_device_sink.m_frame = this;
  KSeptNotificationClient::Instance().SetDeviceChangeSink(&m_device_sink);
}

void ZavoFrame::RemoveDeviceChangeSink() {
  // Returns once a call in flight has ended: no CallAfter to this frame follows.
  KSeptNotificationClient::Instance().SetDeviceChangeSink(nullptr);
}

void ZavoFrame::OnDeviceChangeNotice(uint32_t code, const std::string* path) {
  if (!path) {
    MSWWindowProc(ZAVO_WM_DEVICECHANGE, code, 0);
    return;
  }
  std::u16string wide(cmn_utf8_to_utf16_size(path->c_str(), path->size()), u'\0');
  cmn_utf8_to_utf16(&wide[0], wide.size() + 1, path->c_str(), path->size());
  MSWWindowProc(ZAVO_WM_DEVICECHANGE, code, reinterpret_cast<intptr_t>(wide.c_str()));
}

long ZavoFrame::MSWWindowProc(unsigned message, uintptr_t w, intptr_t l) {
  if (message == ZAVO_WM_DEVICECHANGE) {
    if (IsShiftDown() && config_int("system.debug.block_wm_devicechange", 1) != 0) {
      ks_log(KS_LOG_WARN, "WM_DEVICECHANGE was blocked");
    } else if (KsEndpointCore* c = device_core()) {
      c->on_WM_DEVICECHANGE(w, l);
    }
  } else if (message == ZAVO_MSG_REOPEN_FRAME) {
    ReOpenFrame();
  } else if (message == ZAVO_WM_COMMAND) {
    if (w == ZAVO_ID_QUIT)
      ks_log(KS_LOG_INFO, "USER_COMMAND issued from user: 'Exit'");
    else if (w == ZAVO_ID_MUTE)
      ks_log(KS_LOG_INFO, "USER_COMMAND issued from user: 'Mute'");
  }
  // No toolkit window procedure behind it on this platform.
  return 0;
}

void ZavoFrame::OnDeviceListChanged(wxCommandEvent&) {
  ks_log(KS_LOG_INFO, "ZavoFrame::OnDeviceListChanged");
  ApplyHeadsetPolicy();
}

void ZavoFrame::ApplyHeadsetPolicy() {
  const int use_headset = config_int("policy.device.use_headset", 0);
  const int reject = config_int("policy.session.reject_session_when_headset_na", 0);
  KsEndpointCore* c = device_core();
  const int status = c ? c->GetHeadsetStatus() : -1;
  if (use_headset != 0 && status != 1) ks_log(KS_LOG_WARN, "Headset not available (reject-session=%d)", reject);
  if (m_audio_input) RefreshDeviceLists(m_audio_input, 1);
  if (m_audio_output) RefreshDeviceLists(m_audio_output, 2);
  if (c) c->RestartFailedAudio(s_device_mask);
  ZavoAppState& app = zavo_app();
  if (app.refresh_tray)
    app.refresh_tray();
  else if (app.tray_icon)
    app.tray_icon->Refresh();
  if (m_call_button) m_call_button->Enable(status == 1 || use_headset == 0);
}

void ZavoFrame::RefreshDeviceLists(wxComboBox* chooser, int kind) {
  KsEndpointCore* c = device_core();
  const int count = c ? c->GetDeviceCount(kind) : 0;
  int position = scan_device_list(chooser, kind);
  if (position == -1 && count > 0) {
    int id = -1;
    if (c->GetDeviceInfo(kind, 0, nullptr, &id) == 0) c->SetDevice(id, 0);
    position = scan_device_list(chooser, kind);
  }
  if (position == -1)
    s_device_mask &= ~kind;
  else
    s_device_mask |= kind;
  if (count == 0) {
    chooser->Clear();
    chooser->Append(kNoDevices);
    chooser->SetSelection(0);
    chooser->Disable();
  } else {
    chooser->Enable();
    chooser->SetSelection(position < 0 ? wxNOT_FOUND : position);
  }
}

int ZavoFrame::scan_device_list(wxComboBox* chooser, int kind) {
  KsEndpointCore* c = device_core();
  const int count = c ? c->GetDeviceCount(kind) : 0;
  const int current = c ? c->GetCurrentDevice(kind) : -2;
  chooser->Clear();
  int position = -1;
  for (int i = 0; i < count; ++i) {
    CKSString name;
    int id = -1;
    if (c->GetDeviceInfo(kind, i, &name, &id) != 0) continue;
    const wxString shown = wxString::FromUTF8(name.GetString());
    ks_log(KS_LOG_DEBUG, "scan_device_list(pos=%d,id:%d,name:%s,wx_name:%s)", i, id, name.GetString(),
           shown.utf8_str().data());
    chooser->Append(shown, new ZavoIntClientData(id));
    // Items are appended in order, so a skipped device shifts the rest: the chooser's
    // own index is what a selection needs.
    if (id == current) position = static_cast<int>(chooser->GetCount()) - 1;
  }
  ks_log(KS_LOG_DEBUG, "scan_device_list(N=%d,act:%d,pos:%d)", count, current, position);
  return position;
}

void ZavoFrame::OnDeviceChosen(wxComboBox* chooser) {
  KsEndpointCore* c = device_core();
  const int item = chooser ? chooser->GetSelection() : wxNOT_FOUND;
  if (!c || item == wxNOT_FOUND) return;
  if (auto* data = dynamic_cast<ZavoIntClientData*>(chooser->GetClientObject(item))) c->SetDevice(data->Value(), 0);
}

void ZavoFrame::OnAudioInputChosen(wxCommandEvent&) { OnDeviceChosen(m_audio_input); }
void ZavoFrame::OnAudioOutputChosen(wxCommandEvent&) { OnDeviceChosen(m_audio_output); }

void ZavoFrame::OnDeviceInitFailed(wxCommandEvent&) {
  ks_log(KS_LOG_INFO, "ZavoFrame::OnDeviceInitFailed");
  const int64_t now = s_clock();
  // One rescan per burst of failures: each failure moves the reference time.
  if (m_last_device_failure == 0 || now - m_last_device_failure > 2) {
    if (KsEndpointCore* c = device_core()) c->on_WM_DEVICECHANGE(7, 0);
  }
  m_last_device_failure = now;
}
