// The GUI's connections and endpoint: over the real core with sipp registrars (open,
// configuration errors, deactivation and reconnection, the default connection), and the
// plain rules (slot status, device events, commands without a frame).
#include "ZavoConnection.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/combobox.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ZavoAppState.h"
#include "ZavoEvents.h"
#include "ZavoFrame.h"
#include "endpoint/core/KSeptDevList.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/core/KsXML.h"
#include "endpoint/media/KSeptVoiceEngine.h"
#include "gui_test_env.h"
#include "platform/audio_devices/plat_audio_devices.h"
#include "testsupport/peer_port.h"
#include "testsupport/peer_process.h"

namespace {

// A file that is missing or can't be opened gives an empty string, so callers can poll for output
// before sipp has written any.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A sipp registrar on a free loopback port with one of this folder's scenarios.
class SippRegistrar {
 public:
  // Passes registers to sipp as -m, the number of calls after which it quits, so a test asks for
  // at least as many as it will cause. The constructor returns once the port is in use, which lets
  // the core register without racing sipp's start.
  SippRegistrar(const std::string& scenario, int registers) {
    // The process id in the name keeps test programs that run at the same time out of each other's
    // files.
    const std::string dir = std::string(TEST_BINARY_DIR) + "/gui_sipp_" + std::to_string(getpid());
    (void)system(("mkdir -p '" + dir + "'").c_str());
    // Another process can take the free port before sipp binds it, so up to three ports are tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = sp_test::free_loopback_port_pair();
      // The trace is named after the port, so a retry on another port doesn't read the failed
      // attempt's messages.
      m_messages = dir + "/" + std::to_string(port) + ".msg";
      const std::string out = dir + "/" + std::to_string(port) + ".out";
      // The timeout command ends sipp after 40 seconds even if the test dies before its destructor
      // runs.
      m_process.Start(sp_test::shell("timeout 40 sipp -sf '" + std::string(TEST_SOURCE_DIR) + "/" + scenario +
                                     "' -i 127.0.0.1 -p " + std::to_string(port) + " -m " +
                                     std::to_string(registers) + " -nostdin -trace_msg -message_file '" +
                                     m_messages + "' > '" + out + "' 2>&1"));
      // Polls for at most 250 × 20 ms = 5 seconds, and stops early when the port is bound or sipp
      // has exited.
      for (int i = 0; i < 250 && !sp_test::loopback_port_taken(port, true) && m_process.Running(); ++i) usleep(20000);
      // Only a sipp that exited because its port was taken is worth another try; any other exit
      // would just repeat.
      if (m_process.Running() || !sp_test::port_was_taken(read_file(out))) return;
    }
  }
  ~SippRegistrar() { m_process.Stop(); }
  // Counts request lines in sipp's message trace. The search text includes "sip:", so a "CSeq: 1
  // REGISTER" header isn't counted. An unregistration is a REGISTER too and counts. The trace is
  // read afresh at each call, so the result can be polled.
  int Registers() {
    const std::string m = read_file(m_messages);
    int n = 0;
    for (size_t at = m.find("REGISTER sip:"); at != std::string::npos; at = m.find("REGISTER sip:", at + 1)) ++n;
    return n;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

  int port = 0;

 private:
  std::string m_messages;
  sp_test::PeerProcess m_process;
};

std::string connectivity(const std::string& user, const std::string& server, const char* protocol = "UDP") {
  std::string set = "<Connectivity user=\"" + user + "\"";
  if (!server.empty()) set += " server=\"" + server + "\"";
  return set + " protocol=\"" + protocol + "\"/>";
}

// GUI mode's core, started, with a frame whose chooser it was handed; the connections it
// made are deleted with it.
class GuiCore {
 public:
  // The order matters: the devices are injected first, then the global pointers and the frame are
  // set up, and the core starts last. reg_timeout goes to both proxies; 60 keeps refreshes out of
  // a short test, while 2 brings them on quickly.
  GuiCore(const std::string& sets, int reg_timeout) {
    m_audio.Set(plat::kAudioInput, {{"mic0", "Test Microphone", "Test Card", 1}}, "mic0");
    m_audio.Set(plat::kAudioOutput, {{"spk0", "Test Speaker", "Test Card", 2}}, "spk0");
    KSeptDevices::InjectAudioSource(&m_audio);
    ksept_voice_use_real_engine(false);
    // The core gets a range of ten ports, from sip to sip + 9, rather than depending on a single
    // one.
    const int sip = sp_test::free_loopback_port_pair();
    const std::string timeout = gui_test::setting("reg_timeout", std::to_string(reg_timeout));
    config = gui_test::make_config(gui_test::config_text(
        {{"policy/endpoint", gui_test::setting("public_address", "127.0.0.1") +
                                 gui_test::setting("sip_port_min", std::to_string(sip)) +
                                 gui_test::setting("sip_port_max", std::to_string(sip + 9))},
         {"proxies/proxy0", timeout},
         {"proxies/proxy1", timeout},
         {"system/diagnostics", gui_test::setting("log_level", "4")}},
        sets));
    log = new gui_test::LogCapture;
    endpoint = new ZavoEndpoint;
    zavo_app().endpoint = endpoint;
    zavo_app().core = endpoint;
    m_frame.reset(new gui_test::TestFrame);
    // Bound before Initialize and Start so that the first connection events are recorded too. The
    // text is copied, and a null one becomes "(none)" because a std::string can't be built from a
    // null pointer.
    m_frame->frame->Bind(ZAVO_EVT_CONNECTION, [this](ZavoConnEvent& e) {
      events.push_back({e.Record().account_id, e.Record().state, e.Record().text ? e.Record().text : "(none)"});
    });
    // From here the core owns log and config, so the raw pointers kept in this class are valid
    // only until Shutdown.
    endpoint->Initialize(log, config);
    endpoint->Start();
  }
  ~GuiCore() {
    // The frame goes first because its handler captures this object and writes to events.
    m_frame.reset();
    // The core deletes its logger and configuration.
    endpoint->Shutdown();
    // The connections are deleted only after Shutdown has stopped the core, and while the endpoint
    // object still exists.
    for (ZavoConnection* c : connections) delete c;
    zavo_app().endpoint = nullptr;
    zavo_app().core = nullptr;
    delete endpoint;
    // m_audio is destroyed after this body ends, so the global pointer to it is withdrawn here.
    KSeptDevices::InjectAudioSource(nullptr);
  }

  // Opens the configured set at position (0-based) in a new connection.
  ZavoConnection* Open(int position, int* result = nullptr) {
    // The cast is unchecked; it relies on the endpoint's CreateConnection making a ZavoConnection,
    // which the last test in this file checks.
    ZavoConnection* c = static_cast<ZavoConnection*>(endpoint->CreateConnection());
    connections.push_back(c);
    KsXML* proxy = nullptr;
    // The call also fills in proxy, the proxy that belongs to the set, and open needs both.
    KsXML* set = config->GetConnectivitySetAt(position, &proxy);
    const int r = c->open(set, proxy);
    if (result) *result = r;
    return c;
  }
  // Pumps GUI events while it waits, so posted connection events are recorded meanwhile. It
  // returns false if the state isn't reached within ms.
  bool WaitState(KsConnection* c, int state, int ms = 10000) {
    return gui_test::pump_until([&] { return c->GetState() == state; }, ms);
  }
  wxComboBox* Chooser() { return m_frame->frame->m_default_connection; }

  // Holds its own copy of the record's fields, so it can be examined after the wx event is gone.
  struct Event {
    int account;
    int state;
    std::string text;
  };
  std::vector<Event> events;
  std::vector<ZavoConnection*> connections;
  KsEpConfig* config;
  gui_test::LogCapture* log;
  ZavoEndpoint* endpoint;

 private:
  plat::FakeAudioDevices m_audio;
  std::unique_ptr<gui_test::TestFrame> m_frame;
};

TEST(ZavoConnectionCore, OpenConnectsAndPostsConnecting) {
  SippRegistrar registrar("reg_uas.xml", 2);
  GuiCore core(connectivity("5001", registrar.Address()), 60);
  int r = -1;
  ZavoConnection* c = core.Open(0, &r);
  EXPECT_EQ(r, KS_SUCCESS);
  EXPECT_TRUE(core.log->Has("ZavoConn:Open(user=5001,server=" + registrar.Address() + ")", KS_LOG_INFO));
  EXPECT_TRUE(core.log->Has("ZavoConn:Connect(server=" + registrar.Address() + ",protocol=UDP)", KS_LOG_INFO));
  EXPECT_EQ(c->ActivationFlag(), 1);
  EXPECT_EQ(c->Server(), registrar.Address());
  EXPECT_EQ(c->Protocol(), "UDP");
  // The account is started before its "connecting..." is posted, so on a loaded machine
  // the account's own state may come first (the frame shows the newer one).
  auto connecting = [&]() -> const GuiCore::Event* {
    // The pointer refers into core.events and goes stale when another event is added, so callers
    // search again after pumping rather than keep it.
    for (const auto& e : core.events)
      if (e.text == "connecting...") return &e;
    return nullptr;
  };
  ASSERT_TRUE(gui_test::pump_until([&] { return connecting() != nullptr; }, 3000));
  EXPECT_EQ(connecting()->state, KS_CONNECTION_TRYING);
  EXPECT_EQ(connecting()->account, c->GetAccountId());
  // The core's own events follow through the same path.
  ASSERT_TRUE(core.WaitState(c, KS_CONNECTION_READY));
  // The posted "connecting..." may arrive after it (see above): any READY event counts.
  EXPECT_TRUE(gui_test::pump_until(
      [&] {
        for (const auto& e : core.events)
          if (e.state == KS_CONNECTION_READY) return true;
        return false;
      },
      10000));
  // With a timeout of 60 no refresh falls within the test, so exactly the first REGISTER is
  // expected.
  EXPECT_EQ(registrar.Registers(), 1);
  EXPECT_EQ(c->GetSlotStatus(), 1);

  // Connected already: the base answers 1, the row shows "connecting..." and the flag stays.
  core.events.clear();
  EXPECT_EQ(c->connect_configured(registrar.Address().c_str(), "UDP"), KS_ALREADY_INITIALIZED);
  ASSERT_TRUE(gui_test::pump_until([&] { return connecting() != nullptr; }, 3000));
  EXPECT_EQ(connecting()->state, KS_CONNECTION_TRYING);
  EXPECT_EQ(c->ActivationFlag(), 1);
}

// A gateway (https) set makes a gateway account: the connection opens, and the sign-in to
// a closed port is reported as a connection failure.
TEST(ZavoConnectionCore, AGatewaySetOpensAGatewayAccount) {
  GuiCore core(connectivity("5002", "127.0.0.1:9", "https"), 60);
  // Starts as a failure, so the success below must have come from open.
  int r = KS_FAILURE;
  ZavoConnection* c = core.Open(0, &r);
  // Success here means only that the connection was opened; the failed sign-in arrives later as an
  // event.
  EXPECT_EQ(r, KS_SUCCESS);
  EXPECT_TRUE(core.log->Has("ZavoConn:Connect(server=127.0.0.1:9,protocol=https)", KS_LOG_INFO));
  std::string texts;
  ASSERT_TRUE(gui_test::pump_until(
      [&] {
        // Rebuilt at each poll, so a timeout prints every text received so far.
        texts.clear();
        for (const auto& e : core.events) texts += e.text + "|";
        return texts.find("Connection failure") != std::string::npos;
      },
      5000))
      << texts;
  EXPECT_NE(c->Account(), nullptr);
}

// Before the core runs there is no main loop to connect an account.
TEST(ZavoConnectionCore, WithoutARunningCoreConnectingFails) {
  // The endpoint is constructed but neither initialized nor started, which is the condition under
  // test.
  ZavoEndpoint endpoint;
  gui_test::TestFrame t;
  std::vector<int> states;
  t.frame->Bind(ZAVO_EVT_CONNECTION, [&](ZavoConnEvent& e) { states.push_back(e.Record().state); });
  ZavoConnection c;
  EXPECT_EQ(c.connect_configured("127.0.0.1:9", "UDP"), KS_FAILURE);
  // A failed connect leaves -1, while Deactivate leaves 0; zavo_slot_status gives -1 for both.
  EXPECT_EQ(c.ActivationFlag(), -1);
  ASSERT_TRUE(gui_test::pump_until([&] { return !states.empty(); }, 3000));
  EXPECT_EQ(states[0], KS_CONNECTION_FAILED);
}

// The registrar's count tracks the steps: 1 after signing on, 2 after the unregistration and 3
// after reconnecting.
TEST(ZavoConnectionCore, DeactivateThenReconnect) {
  SippRegistrar registrar("reg_uas.xml", 4);
  GuiCore core(connectivity("5003", registrar.Address()), 60);
  ZavoConnection* c = core.Open(0);
  ASSERT_TRUE(core.WaitState(c, KS_CONNECTION_READY));
  c->Deactivate();
  EXPECT_EQ(c->ActivationFlag(), 0);
  EXPECT_EQ(c->GetSlotStatus(), -1);
  // The account unregisters and goes.
  ASSERT_TRUE(gui_test::pump_until([&] { return registrar.Registers() == 2 && c->Account() == nullptr; }, 10000));
  // Reconnect is tried only after the wait above has seen the old account go. Clearing the events
  // makes sure the "connecting..." found below is a new one.
  core.events.clear();
  // Takes no arguments: the connection reuses the server and protocol it was opened with.
  EXPECT_EQ(c->Reconnect(), KS_SUCCESS);
  EXPECT_EQ(c->ActivationFlag(), 1);
  // The account may register again before the connection's own "connecting..." is posted
  // (the base connect starts it first), so both are looked for, not their order.
  auto has = [&](const char* text) {
    for (const auto& e : core.events)
      if (e.text == text) return true;
    return false;
  };
  EXPECT_TRUE(gui_test::pump_until([&] { return has("connecting..."); }, 3000));
  ASSERT_TRUE(core.WaitState(c, KS_CONNECTION_READY));
  EXPECT_EQ(registrar.Registers(), 3);
  EXPECT_EQ(c->GetSlotStatus(), 1);
}

TEST(ZavoConnectionCore, OneUsableConnectionIsTheDefaultInADisabledChooser) {
  SippRegistrar registrar("reg_uas.xml", 2);
  GuiCore core(connectivity("5004", registrar.Address()), 60);
  ZavoConnection* c = core.Open(0);
  ASSERT_TRUE(core.WaitState(c, KS_CONNECTION_READY));
  EXPECT_EQ(core.endpoint->Chooser(), core.Chooser());
  // -1 leaves the choice to the endpoint; an account id, as in the next test, asks for that
  // connection.
  core.endpoint->SetDefaultConnection(-1);
  EXPECT_EQ(core.endpoint->DefaultConnection(), c);
  EXPECT_EQ(core.Chooser()->GetCount(), 1u);
  EXPECT_EQ(core.Chooser()->GetSelection(), 0);
  // With one entry there is nothing to choose, so the box is disabled; with two it is enabled.
  EXPECT_FALSE(core.Chooser()->IsEnabled());
  EXPECT_EQ(core.Chooser()->GetString(0).ToStdString(), c->GetUser().GetString());
  // Each entry carries its account id as client data, so a selection can be traced to its
  // connection without parsing the label.
  auto* data = static_cast<ZavoIntClientData*>(core.Chooser()->GetClientObject(0));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Value(), c->GetAccountId());
  EXPECT_EQ(core.log->Count("DefaultZavoConn=" + std::to_string(c->GetAccountId()) + "," +
                                c->GetUser().GetString(),
                            KS_LOG_INFO),
            1);
  // The same default again logs nothing.
  core.endpoint->SetDefaultConnection(-1);
  // Counts by the prefix alone, so a line for any account would raise it above 1.
  EXPECT_EQ(core.log->Count("DefaultZavoConn=", KS_LOG_INFO), 1);
  EXPECT_EQ(core.endpoint->FindConnection(c->GetAccountId()), c);
  // Only one account exists here, so an id 100 higher matches none and the lookup gives null.
  EXPECT_EQ(core.endpoint->FindConnection(c->GetAccountId() + 100), nullptr);
}

TEST(ZavoConnectionCore, TheDefaultThatTurnsUnusableMakesWayForTheNext) {
  SippRegistrar failing("reg_403_refresh.xml", 4);
  SippRegistrar good("reg_uas.xml", 8);
  // Refreshes every second.
  GuiCore core(connectivity("5005", failing.Address()) + connectivity("5006", good.Address()), 2);
  // Positions follow the order of the joined sets: 0 is user 5005 on the failing registrar, 1 is
  // user 5006 on the good one.
  ZavoConnection* first = core.Open(0);
  ZavoConnection* second = core.Open(1);
  ASSERT_TRUE(core.WaitState(first, KS_CONNECTION_READY));
  ASSERT_TRUE(core.WaitState(second, KS_CONNECTION_READY));
  core.endpoint->SetDefaultConnection(-1);
  EXPECT_EQ(core.endpoint->DefaultConnection(), first);
  EXPECT_EQ(core.Chooser()->GetCount(), 2u);
  EXPECT_TRUE(core.Chooser()->IsEnabled());
  // The user's choice by account id.
  core.endpoint->SetDefaultConnection(second->GetAccountId());
  EXPECT_EQ(core.endpoint->DefaultConnection(), second);
  // The failing connection is made the default again, so that losing it forces a change.
  core.endpoint->SetDefaultConnection(first->GetAccountId());
  ASSERT_EQ(core.endpoint->DefaultConnection(), first);

  // The first registration succeeds and a later refresh is refused, so the connection is usable at
  // first and then turns unusable.
  ASSERT_TRUE(gui_test::pump_until([&] { return !ZavoEndpoint::IsUsable(first); }, 10000));
  core.endpoint->SetDefaultConnection(-1);
  EXPECT_EQ(core.endpoint->DefaultConnection(), second);
  // The unusable connection has left the list, which is why one entry remains and the box is
  // disabled again.
  EXPECT_EQ(core.Chooser()->GetCount(), 1u);
  EXPECT_FALSE(core.Chooser()->IsEnabled());
  EXPECT_TRUE(core.log->Has("DefaultZavoConn=" + std::to_string(second->GetAccountId()), KS_LOG_INFO));
  // The default passed straight to the second connection, without a moment when there was none.
  EXPECT_FALSE(core.log->Has("no DefaultZavoConn"));
}

TEST(ZavoConnectionCore, WithoutAUsableConnectionThereIsNoDefault) {
  SippRegistrar failing("reg_403_refresh.xml", 4);
  GuiCore core(connectivity("5007", failing.Address()), 2);
  ZavoConnection* c = core.Open(0);
  ASSERT_TRUE(core.WaitState(c, KS_CONNECTION_READY));
  core.endpoint->SetDefaultConnection(-1);
  ASSERT_EQ(core.endpoint->DefaultConnection(), c);
  // The only connection becomes unusable at a refresh, so the next call has no candidate left.
  ASSERT_TRUE(gui_test::pump_until([&] { return !ZavoEndpoint::IsUsable(c); }, 10000));
  core.endpoint->SetDefaultConnection(-1);
  EXPECT_EQ(core.endpoint->DefaultConnection(), nullptr);
  EXPECT_EQ(core.Chooser()->GetCount(), 0u);
  EXPECT_EQ(core.log->Count("no DefaultZavoConn", KS_LOG_WARN), 1);
}

// The flag is judged before the state: unless it is 1 the status is -1, even for READY. With flag
// 1, DISABLED still gives -1, READY and STANDALONE give 1, and the other states listed give 0.
TEST(ZavoConnectionRules, SlotStatusOverFlagAndState) {
  struct Case {
    int flag, state, status;
  } const cases[] = {
      {-1, KS_CONNECTION_READY, -1},      {0, KS_CONNECTION_READY, -1},        {1, KS_CONNECTION_DISABLED, -1},
      {1, KS_CONNECTION_READY, 1},        {1, KS_CONNECTION_STANDALONE, 1},    {1, KS_CONNECTION_TRYING, 0},
      {1, KS_CONNECTION_FAILED, 0},       {1, KS_CONNECTION_NONE, 0},          {1, KS_CONNECTION_SHUTDOWN, 0},
      {0, KS_CONNECTION_DISABLED, -1},    {-1, KS_CONNECTION_FAILED, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zavo_slot_status(c.flag, c.state), c.status) << "flag " << c.flag << " state " << c.state;
}

TEST(ZavoEndpointRules, DeviceEventsBecomeFrameCommands) {
  gui_test::LogCapture log;
  ZavoEndpoint endpoint;
  // Without a frame nothing is posted (and nothing is kept for later).
  ZavoEndpoint::PostCommand(ZAVO_CMD_QUIT);
  // The same action posts a command once a frame exists, so an empty list after pumping shows that
  // this early event was dropped, not queued.
  ks_device_event early = {KS_DEVICE_LIST_CHANGED, 3};
  endpoint.on_device_event(&early);
  gui_test::TestFrame t;
  std::vector<int> commands;
  // Bound without an id, so it records every menu command that reaches the frame. It doesn't call
  // Skip, so handlers bound earlier don't act on them.
  t.frame->Bind(wxEVT_MENU, [&](wxCommandEvent& e) { commands.push_back(e.GetId()); });
  gui_test::pump(30);
  EXPECT_TRUE(commands.empty());

  // The expected line shows the bitmask in hexadecimal without a prefix, so 0x1a appears as "1a".
  // An empty posted list means the event is only logged.
  struct Case {
    int action, bitmask;
    std::vector<int> posted;
    const char* line;
  } const cases[] = {
      {KS_DEVICE_LIST_CHANGED, 3, {ZAVO_CMD_DEVICE_LIST_CHANGED}, "on_device_event(action=0,bitmask=3)"},
      {KS_DEVICE_LOCAL_VIDEO_STARTED, 0, {}, "on_device_event(action=1,bitmask=0)"},
      {KS_DEVICE_INIT_FAILED, 0x1a, {ZAVO_CMD_DEVICE_INIT_FAILED}, "on_device_event(action=2,bitmask=1a)"},
      {KS_DEVICE_LOCAL_AUDIO_STARTED, 1, {}, "on_device_event(action=3,bitmask=1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Both records are emptied for each case, so the exact comparison and the count of 1 cover
    // this event alone.
    commands.clear();
    log.Clear();
    ks_device_event e = {c.action, c.bitmask};
    endpoint.on_device_event(&e);
    // Commands are posted, not run inside on_device_event, so the loop must turn before they can
    // be compared.
    gui_test::pump(30);
    EXPECT_EQ(commands, c.posted);
    EXPECT_EQ(log.Count(c.line, KS_LOG_DEBUG), 1);
  }
  // The caller owns the new connection. No core is running here, so making one doesn't depend on
  // Initialize or Start.
  std::unique_ptr<KsConnection> made(endpoint.CreateConnection());
  EXPECT_TRUE(dynamic_cast<ZavoConnection*>(made.get()) != nullptr);
}

}  // namespace
