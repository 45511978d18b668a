// The desktop program in the test process as a user meets it: GUI mode's endpoint, a shown
// frame over a configuration of the test's, and the frame's first idle event, which starts
// the core and opens the configured connections. Also a sipp peer of this folder's
// scenarios and xdotool input at a control's place on the screen.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/window.h>

#include <string>
#include <vector>

#include "ZavoAppState.h"
#include "ZavoConnection.h"
#include "ZavoFrame.h"
#include "endpoint/core/KSeptDevList.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/media/KSeptVoiceEngine.h"
#include "gui_test_env.h"
#include "program_fixture.h"
#include "platform/audio_devices/plat_audio_devices.h"
#include "testsupport/peer_port.h"
#include "testsupport/peer_process.h"

namespace gui_test {

inline std::string connectivity_set(const std::string& user, const std::string& server,
                                    const std::string& protocol = "UDP", const std::string& ctrl = "") {
  std::string set = "<Connectivity user=\"" + user + "\"";
  if (!server.empty()) set += " server=\"" + server + "\"";
  if (!ctrl.empty()) set += " ctrl=\"" + ctrl + "\"";
  return set + " protocol=\"" + protocol + "\"/>";
}

// A sipp peer with one of this folder's scenarios (sipp/<name>), one call unless told, traced.
// remote: the address sipp calls (a UAC scenario), empty for a UAS.
class SippPeer {
 public:
  // calls: the -m count (a UAS that takes several calls needs more than one).
  SippPeer(const std::string& scenario, const std::string& remote = "", int calls = 1) {
    const std::string dir = std::string(TEST_BINARY_DIR) + "/gui_sipp_" + std::to_string(getpid());
    (void)system(("mkdir -p '" + dir + "'").c_str());
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = sp_test::free_loopback_port_pair();
      m_messages = dir + "/" + std::to_string(port) + ".msg";
      m_out = dir + "/" + std::to_string(port) + ".out";
      m_process.Start(sp_test::shell("timeout 40 sipp " + remote + " -sf '" + std::string(TEST_SOURCE_DIR) +
                                     "/sipp/" + scenario + "' -i 127.0.0.1 -p " + std::to_string(port) +
                                     " -m " + std::to_string(calls) + " -nostdin -trace_msg -message_file '" + m_messages + "' > '" + m_out +
                                     "' 2>&1"));
      for (int i = 0; i < 250 && !sp_test::loopback_port_taken(port, true) && m_process.Running(); ++i) usleep(20000);
      if (m_process.Running() || !sp_test::port_was_taken(prog_test::read_file(m_out))) return;
    }
  }
  ~SippPeer() { m_process.Stop(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string Messages() const { return prog_test::read_file(m_messages); }
  int Count(const std::string& part) const {
    const std::string m = Messages();
    int n = 0;
    for (size_t at = m.find(part); at != std::string::npos; at = m.find(part, at + 1)) ++n;
    return n;
  }
  bool Running() { return m_process.Running(); }
  // sipp's exit status once it ended (0: the scenario passed), -1 while it runs.
  int Exit(int ms) { return m_process.WaitExit(ms); }
  std::string Output() const { return prog_test::read_file(m_out); }

  int port = 0;

 private:
  std::string m_messages;
  std::string m_out;
  sp_test::PeerProcess m_process;
};

// GUI mode in the process: endpoint, shown frame, first idle done.
class GuiApp {
 public:
  // endpoint: policy/endpoint settings; proxy: proxies/proxy0 and proxy1 settings; more:
  // further sections ({"policy/session", settings}).
  GuiApp(const std::string& endpoint, const std::string& sets, const std::string& proxy = setting("reg_timeout", "0"),
         const std::vector<std::pair<std::string, std::string>>& more = {}, bool real_engine = false) {
    m_audio.Set(plat::kAudioInput, {{"mic0", "Test Microphone", "Test Card", 1}}, "mic0");
    m_audio.Set(plat::kAudioOutput, {{"spk0", "Test Speaker", "Test Card", 2}}, "spk0");
    KSeptDevices::InjectAudioSource(&m_audio);
    ksept_voice_use_real_engine(real_engine);
    sip_port = sp_test::free_loopback_port_pair();
    std::vector<std::pair<std::string, std::string>> sections = {
        {"policy/endpoint", setting("public_address", "127.0.0.1") + setting("sip_port_min", std::to_string(sip_port)) +
                                setting("sip_port_max", std::to_string(sip_port + 29)) + endpoint},
        {"proxies/proxy0", proxy},
        {"proxies/proxy1", proxy},
        {"system/diagnostics", setting("log_level", "4")}};
    sections.insert(sections.end(), more.begin(), more.end());
    config = make_config(config_text(sections, sets));
    log = new LogCapture;
    ZavoAppState& app = zavo_app();
    app.config = config;
    app.logger = log;
    endpoint_ = new ZavoEndpoint;
    app.endpoint = endpoint_;
    app.core = endpoint_;
    frame = new ZavoFrame;
    app.frame = frame;
    frame->Move(20, 20);
    frame->Show();
    pump_until([&] { return frame->IsShownOnScreen(); }, 3000);
    ZavoFrame::s_idle_work_done = false;
    wxWakeUpIdle();
    pump_until([] { return ZavoFrame::s_idle_work_done; }, 3000);
  }
  ~GuiApp() {
    ZavoAppState& app = zavo_app();
    if (app.frame.load() == frame) {
      frame->Destroy();
      pump(20);
    }
    // The core deletes its logger and configuration; a quit of the test has released it.
    const bool released = app.core != endpoint_;
    if (!released) endpoint_->Shutdown();
    ZavoConnection::DeleteDelegated();
    app.endpoint = nullptr;
    app.core = nullptr;
    app.config = nullptr;
    app.logger = nullptr;
    if (!released) delete endpoint_;
    KSeptDevices::InjectAudioSource(nullptr);
    ksept_voice_use_real_engine(false);
    ZavoFrame::s_idle_work_done = true;
  }
  ZavoConnection* Connection(size_t n) const {
    const auto& made = ZavoConnection::Delegated();
    return n < made.size() ? made[n] : nullptr;
  }
  ZavoEndpoint* Endpoint() const { return endpoint_; }
  // The sound server the device list reads (the test's own lists).
  plat::FakeAudioDevices& Audio() { return m_audio; }

  ZavoFrame* frame;
  KsEpConfig* config;
  LogCapture* log;
  int sip_port = 0;

 private:
  ZavoEndpoint* endpoint_;
  plat::FakeAudioDevices m_audio;
};

// xdotool on the test's display; true when it ran.
inline bool xdotool(const std::string& args) {
  return system(("DISPLAY=" + display() + " timeout 10 xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// A click in the middle of a control (GTK's controls are no X windows: the click goes to
// the screen place), with time for the toolkit to see it.
inline bool click(wxWindow* w) {
  const wxRect r = w->GetScreenRect();
  const bool ok = xdotool("mousemove " + std::to_string(r.x + r.width / 2) + " " + std::to_string(r.y + r.height / 2) +
                          " sleep 0.1 click 1");
  pump(150);
  return ok;
}

// Moves the pointer onto a control (without a window manager the keyboard follows it) and
// types the text.
inline bool type_on(wxWindow* w, const std::string& text) {
  const wxRect r = w->GetScreenRect();
  const bool ok = xdotool("mousemove " + std::to_string(r.x + r.width / 2) + " " + std::to_string(r.y + r.height / 2) +
                          " sleep 0.1 type --delay 80 '" + text + "'");
  pump(150);
  return ok;
}

}  // namespace gui_test
