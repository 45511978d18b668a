// Stand-ins until the frame's library lands (ZavoStandIn.h says which).
#include "ZavoStandIn.h"

#include <wx/app.h>
#include <wx/utils.h>

#include "ZavoAppState.h"
#include "ZavoFrame.h"
#include "endpoint/core/KsLogger.h"
#include "platform/single_instance/plat_single_instance.h"

int ZavoFrame::s_call_tab_option = ZAVO_CALLS_NONE;
bool ZavoFrame::s_idle_work_done = false;
bool ZavoFrame::s_restart_requested = false;
int ZavoFrame::s_device_mask = 0;

wxBEGIN_EVENT_TABLE(ZavoFrame, wxFrame)
  EVT_IDLE(ZavoFrame::OnIdle)
  EVT_MENU(ZAVO_ID_QUIT, ZavoFrame::OnQuit)
  EVT_MENU(ZAVO_CMD_QUIT, ZavoFrame::OnQuit)
  EVT_MENU(ZAVO_CMD_RESTART_CORE, ZavoFrame::OnRestartDova)
wxEND_EVENT_TABLE()

ZavoFrame::ZavoFrame()
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(ZAVO_PRODUCT_NAME_UTF8), wxDefaultPosition, wxSize(380, 200),
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
  // A relaunch clears this flag in main before the toolkit starts, so its frame does not publish
  // the process id; only a flag of exactly 1 does.
  if (plat::section_flag() == 1) plat::section_publish(static_cast<uint32_t>(wxGetProcessId()));
}

ZavoFrame::~ZavoFrame() {
  // The exchange needs a variable to compare with. It clears the shared pointer only while that
  // still names this frame, so a frame published in the meantime stays in place.
  ZavoFrame* self = this;
  zavo_app().frame.compare_exchange_strong(self, nullptr);
}

void ZavoFrame::ReOpenFrame() {}
void ZavoFrame::BuildConnectivityMenu(wxMenu*) {}
// 0 is outside the tray's two ready states, 3 and 5, so in GUI mode the tray shows the
// registration error.
int ZavoFrame::GetConnectivityState() { return 0; }
// With -1 the tray menu shows its mute item disabled.
int ZavoFrame::GetMuteState() { return -1; }
bool ZavoFrame::IsVoiceQualityDegraded(int) { return false; }
void ZavoFrame::OnMuteOnOff(wxCommandEvent&) {}
void ZavoFrame::OnConnMenuItem(wxCommandEvent&) {}

KsEndpointCore* zavo_new_gui_endpoint() { return new KsEndpointCore(); }

namespace {
void post_command(int id) {
  ZavoFrame* frame = zavo_app().frame.load();
  if (!frame) return;
  // The queue takes ownership of the event, which therefore must come from the heap. The handler
  // runs later from the event loop, not inside the caller; without a frame the command is dropped.
  wxCommandEvent* event = new wxCommandEvent(wxEVT_MENU, id);
  wxQueueEvent(frame->GetEventHandler(), event);
}
}  // namespace

void ExitApplicationEventHandler(int* code, int) {
  ks_log(KS_LOG_DEBUG, "ExitApplicationEventHandler()");
  if (!code) return;
  ZavoAppState& app = zavo_app();
  if (*code == KS_EXIT_QUIT) {
    if (app.auto_restart != 0) {
      // Set before the quit command is posted, so the request is already in place when the quit is
      // handled. Other nonzero values quit without it.
      if (app.auto_restart == 1) app.relaunch_requested = true;
      post_command(ZAVO_CMD_QUIT);
    } else if (wxTheApp) {
      // Deferred to the event loop, so the callback is looked up when the refresh runs, not when
      // the core reports.
      wxTheApp->CallAfter([] {
        if (zavo_app().refresh_tray) zavo_app().refresh_tray();
      });
    }
  } else if (*code == KS_EXIT_RESTART_CORE) {
    post_command(ZAVO_CMD_RESTART_CORE);
  }
}

void ConnectionEventHandler(ks_connection_event*, int) { ks_log(KS_LOG_DEBUG, "ConnectionEventHandler()"); }
void SessionEventHandler(ks_session_event*, int) { ks_log(KS_LOG_DEBUG, "SessionEventHandler()"); }
void ConnectorEventHandler(ks_connector_event*, int) { ks_log(KS_LOG_DEBUG, "ConnectorEventHandler()"); }
