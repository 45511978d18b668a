// The frame's part of the program's life cycle: the first-idle start of the core, quitting
// (with the relaunch) and the core restart of connector mode. GUI thread.
#include <wx/app.h>
#include <wx/panel.h>

#include "ZavoApp.h"
#include "ZavoAppState.h"
#include "ZavoConnection.h"
#include "ZavoFrame.h"
#include "ZavoTrayIcon.h"
#include "app/httpapi/KsConnector.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/core/KsLogger.h"
#include "platform/single_instance/plat_single_instance.h"

void zavo_release_core() {
  ZavoAppState& app = zavo_app();
  KsEndpointCore* core = app.core;
  if (!core) return;
  app.core = nullptr;
  app.endpoint = nullptr;
  // Shutting down deletes the logger and the configuration the core was bound to.
  const bool took_logger = core->GetLogger() == app.logger;
  const bool took_config = core->GetConfig() == app.config;
  if (app.connector_mode)
    static_cast<KsConnector*>(core)->StopChannel();
  else
    core->Shutdown();
  delete core;
  if (took_logger) app.logger = nullptr;
  if (took_config) app.config = nullptr;
}

void ZavoFrame::OnIdle(wxIdleEvent&) {
  if (s_idle_work_done) return;
  s_idle_work_done = true;
  ZavoAppState& app = zavo_app();
  if (!app.connector_mode) {
    MeasureFrameExtra();
    if (KsEndpointCore* core = app.core) {
      core->Initialize(app.logger, app.config);
      core->Start();
      // The device manager's monitor stands for the device-change window messages.
      core->RegisterDeviceNotifications(this);
    }
    ZavoEndpoint::PostCommand(ZAVO_CMD_DEVICE_LIST_CHANGED);
    ZavoConnection::Delegate();
    if (app.tray_icon) app.tray_icon->Refresh();
    return;
  }
  KsConnector* connector = static_cast<KsConnector*>(app.core);
  if (!connector) return;
  app.connection_kind.clear();
  if (s_restart_requested && connector->IsLoggingChanged()) {
    // The core forgets a logger that goes; the new one reads the expanded setting.
    delete app.logger;
    ExpandLogFileSetting();
    app.logger = new KsLogger(app.config);
  }
  connector->StartChannel(s_restart_requested, app.logger);
  s_restart_requested = false;
  if (app.tray_icon) app.tray_icon->Refresh();
}

void ZavoFrame::MeasureFrameExtra() {
  wxWindow* page = m_status_panel ? static_cast<wxWindow*>(m_status_panel) : m_calls_panel;
  const wxSize frame = GetSize();
  const wxSize inner = page ? page->GetSize() : wxSize(0, 0);
  m_frame_extra_width = frame.x - inner.x;
  m_frame_extra_height = frame.y - inner.y;
}

void ZavoFrame::OnQuit(wxCommandEvent&) {
  ZavoAppState& app = zavo_app();
  ks_log(KS_LOG_INFO, "USER_COMMAND OnQuit");
  const bool relaunch = app.connector_mode && app.relaunch_requested;
  // The HTTP port and the accounts are let go before the new program starts.
  zavo_release_core();
  if (relaunch) plat::relaunch(zavo_relaunch_arguments(app.program_path, app.config_path));
  app.frame = nullptr;
  Destroy();
  if (wxTheApp) wxTheApp->ExitMainLoop();
}

void ZavoFrame::OnRestartDova(wxCommandEvent&) {
  ks_log(KS_LOG_DEBUG, "ZavoFrame::OnRestartDova() -- Restarting SIP Endpoint Core");
  ZavoAppState& app = zavo_app();
  if (!app.connector_mode || !app.core) return;
  static_cast<KsConnector*>(app.core)->StopCore();
  s_idle_work_done = false;
  s_restart_requested = true;
  // The next idle event starts the core again.
  wxWakeUpIdle();
}
