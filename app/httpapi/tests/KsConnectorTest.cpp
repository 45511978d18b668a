// The connector with the real core and HTTP channel, driven through curl: the services'
// answers against transcripts, DN registration against sipp registrars, the ping and
// exit timers, options and the secrets that must stay out of the log.
#include "KsConnector.h"

#include <gtest/gtest.h>


#include "common2/src/base/xkvlist_string.h"
#include "connector_harness.h"
#include "endpoint/core/KsConnection.h"
#include "endpoint/core/KsXML.h"

namespace {

using conn_test::Caller;
using conn_test::Connector;
using conn_test::LogStore;
using conn_test::Registrar;
using conn_test::Setting;
using conn_test::ConnectorSetup;

std::string Quoted(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ",\"" : "\"") + items[i] + "\"";
  return s + "]";
}

std::string RegisterBody(const std::vector<std::string>& addresses, const std::vector<std::string>& users) {
  return "{\"addresses\":" + Quoted(addresses) + ",\"users\":" + Quoted(users) + "}";
}

std::string Address(const Registrar& r) { return "127.0.0.1:" + std::to_string(r.port); }

// The member's value is a double written with six decimals ("%f").
bool FixedSix(const std::string& json, const std::string& key) {
  const std::string head = "{\"Key\":\"" + key + "\",\"Value\":";
  size_t at = json.find(head);
  if (at == std::string::npos) return false;
  at += head.size();
  size_t digits = 0;
  while (at < json.size() && isdigit(static_cast<unsigned char>(json[at]))) ++at, ++digits;
  if (!digits || at >= json.size() || json[at] != '.') return false;
  size_t decimals = 0;
  for (++at; at < json.size() && isdigit(static_cast<unsigned char>(json[at])); ++at) ++decimals;
  return decimals == 6 && at < json.size() && json[at] == '}';
}

// A configuration value read on the main loop.
std::string ConfigValue(Connector& c, const std::string& path) {
  std::string v;
  c.OnLoop([&] { v = c.Config()->GetValueByPath(path.c_str()); });
  return v;
}

// Log lines holding any of the texts.
std::string LinesWith(const std::vector<std::string>& secrets) {
  std::istringstream in(LogStore::Get().Text());
  std::string out;
  for (std::string line; std::getline(in, line);)
    for (const std::string& s : secrets)
      if (line.find(s) != std::string::npos) out += line + "\n";
  return out;
}

TEST(KsConnectorServices, EveryServiceBeforeRegistration) {
  Connector c;
  ASSERT_EQ(0, c.StartStatus()) << LogStore::Get().Text();
  EXPECT_EQ(KS_CHANNEL_RUNNING, c->GetChannelState());
  // A ping without connections arms nothing.
  EXPECT_EQ("200 {\"PingResult\":[]}", c.Request("GET", "/Ping"));
  EXPECT_EQ(0u, c.PingTimer());
  const std::string t = Connector::Section("services.txt", "before registration");
  EXPECT_EQ(t, c.Replay(t));
  const std::vector<int> events = c.ConnectorEvents();
  ASSERT_LE(2u, events.size());
  EXPECT_EQ(1, events[0]) << "initialised";
  EXPECT_EQ(2, events[1]) << "channel started";
  EXPECT_EQ(3, events.back()) << "mute and speaker services";
  EXPECT_EQ(std::vector<int>{}, c.Exits());
}

TEST(KsConnectorServices, VolumesInPercent) {
  Connector c;
  ASSERT_EQ(0, c.StartStatus());
  EXPECT_EQ("200 {}", c.Request("POST", "/SetSpeakerVolume", "{\"value\":50}"));
  int volume = -2;
  c.OnLoop([&] { volume = c->KsEndpointCore::GetSpeakerVolume(0); });
  EXPECT_EQ(127, volume);
  c.OnLoop([&] { c->KsEndpointCore::SetSpeakerVolume(127, 0); });
  EXPECT_EQ("200 {\"get_SpeakerVolumeResult\":49}", c.Request("GET", "/GetSpeakerVolume"));
  EXPECT_EQ("200 {}", c.Request("POST", "/SetMicrophoneVolume", "{\"value\":100}"));
  c.OnLoop([&] { volume = c->GetMicVolume(0); });
  EXPECT_EQ(255, volume);
  EXPECT_EQ("200 {\"get_MicrophoneVolumeResult\":100}", c.Request("GET", "/GetMicrophoneVolume"));
  EXPECT_TRUE(LogStore::Get().Has("Setting speaker volume is compeleted with result:"));
}

TEST(KsConnectorServices, SessionParametersAndLogin) {
  Connector c;
  ASSERT_EQ(0, c.StartStatus());
  const std::string t = Connector::Section("services.txt", "session and login");
  EXPECT_EQ(t, c.Replay(t));
  std::string token = "unset";
  c.OnLoop([&] { token = c->LoginToken().GetString(); });
  // The last Login of the transcript had no bearer token.
  EXPECT_EQ("", token);
  EXPECT_EQ("200 {}", c.Request("GET", "/Login", "", "Authorization: Bearer  tok "));
  c.OnLoop([&] { token = c->LoginToken().GetString(); });
  EXPECT_EQ("tok", token);
  EXPECT_FALSE(LogStore::Get().Has("tok\n")) << "the header is masked";
  EXPECT_TRUE(LogStore::Get().Has("HTTP SERVICE: /Login -- authHeader = *****"));
}

TEST(KsConnectorServices, OperationRecords) {
  Connector c;
  ASSERT_EQ(0, c.StartStatus());
  const std::string t = Connector::Section("services.txt", "operations");
  EXPECT_EQ(t, c.Replay(t));
  EXPECT_TRUE(LogStore::Get().Has("Stream() -- Ignoring Operation Paint: it is unknown operation"));
  EXPECT_TRUE(LogStore::Get().Has("Stream() -- Operation WindowsOptions: No Parameters Error"));
  EXPECT_TRUE(LogStore::Get().Has("Result() -- Operation ChangeTheme Not Implemented"));
}

// Two DNs at two registrars: the restart writes them into the Connectivity sets with the
// login token in the proxy section, both register, and a second registration while ready
// is refused.
TEST(KsConnectorRegistration, TwoRegistrarsRegisterAfterRestart) {
  const std::string dir = conn_test::Scratch("two-registrars");
  Registrar r1(dir, "r1"), r2(dir, "r2");
  ASSERT_TRUE(r1.process.Running() && r2.process.Running());
  ConnectorSetup setup;
  setup.proxy0 += Setting("password", "pw-secret-771");
  Connector c(setup);
  ASSERT_EQ(0, c.StartStatus());
  EXPECT_EQ("200 {}", c.Request("GET", "/Login", "", "Authorization: Bearer  jwt-abc-123 "));
  EXPECT_EQ("200 {}", c.Request("POST", "/SetSIPEndpointParameters",
                                "{\"value\":{\"username\":\"agent\",\"SipEndpointTransportProtocol\":\"UDP\"}}"));
  EXPECT_EQ("200 {\"RegisterDnResult\":true}",
            c.Request("POST", "/RegisterDn", RegisterBody({Address(r1), Address(r2)}, {"3001", "3002"})));
  EXPECT_EQ(std::vector<int>{KS_EXIT_RESTART_CORE}, c.Exits());
  EXPECT_EQ(1, c.Restarts());
  EXPECT_EQ("3001", ConfigValue(c, "user.0"));
  EXPECT_EQ(Address(r1), ConfigValue(c, "server.0"));
  EXPECT_EQ("3002", ConfigValue(c, "user.1"));
  EXPECT_EQ(Address(r2), ConfigValue(c, "server.1"));
  EXPECT_EQ("UDP", ConfigValue(c, "protocol.0"));
  EXPECT_EQ("jwt-abc-123", ConfigValue(c, "proxies.proxy0.jwt-token"));
  ASSERT_TRUE(c.Until([&] { return r1.Registers() >= 1 && r2.Registers() >= 1; }, 15000))
      << r1.Messages() << r2.Messages() << LogStore::Get().Text();
  EXPECT_NE(std::string::npos, r1.Messages().find("sip:3001@")) << r1.Messages();
  EXPECT_NE(std::string::npos, r2.Messages().find("sip:3002@")) << r2.Messages();
  ASSERT_TRUE(c.Until([&] { return c.Request("GET", "/GetIsEndpointActive") == "200 {\"get_IsEndpointActiveResult\":true}"; }, 10000));
  EXPECT_TRUE(c.HasConnectionState(KS_CONNECTION_READY));
  EXPECT_EQ("200 {\"get_DnSIPResult\":\"3001\"}", c.Request("GET", "/GetDnSIP"));
  EXPECT_EQ("200 {\"get_ServerSIPResult\":\"" + Address(r1) + "\"}", c.Request("GET", "/GetServerSIP"));
  EXPECT_EQ(5, c->GetConnectionsState());
  EXPECT_EQ("200 {\"RegisterDnResult\":false}",
            c.Request("POST", "/RegisterDn", RegisterBody({Address(r1)}, {"3009"})));
  EXPECT_EQ(1, c.Restarts());
  // The dump of the configuration hides the token and the password.
  EXPECT_EQ("200 {}", c.Request("POST", "/SetOptions", "{\"value\":{}}"));
  EXPECT_TRUE(LogStore::Get().Has("jwt-token = \"*****\"")) << LogStore::Get().Text();
  EXPECT_TRUE(LogStore::Get().Has("proxy 'jwt-token' = *****"));
  EXPECT_EQ("", LinesWith({"jwt-abc-123", "pw-secret-771"}));
}

// A pair without a Connectivity set is logged and skipped; the others register.
TEST(KsConnectorRegistration, PairWithoutConnectivitySet) {
  const std::string dir = conn_test::Scratch("third-pair");
  Registrar r(dir, "r");
  Connector c;
  ASSERT_EQ(0, c.StartStatus());
  EXPECT_EQ("200 {\"RegisterDnResult\":true}",
            c.Request("POST", "/RegisterDn", RegisterBody({Address(r), Address(r), Address(r)}, {"4001", "4002", "4003"})));
  ASSERT_TRUE(c.Until([&] { return r.Registers() >= 2; }, 15000)) << r.Messages();
  EXPECT_TRUE(LogStore::Get().Has("Configuration file error -- No connection found for connection 2", KS_LOG_ERROR));
  EXPECT_FALSE(LogStore::Get().Has("No connection found for connection 1"));
  c.Run(300);
  EXPECT_EQ(std::string::npos, r.Messages().find("sip:4003@"));
}

// A new registration while the previous DNs are not ready unregisters them and restarts
// with the new list; no quit follows, which would lose the list.
TEST(KsConnectorRegistration, NewRegistrationWhileNotReady) {
  const std::string dir = conn_test::Scratch("not-ready");
  Registrar r(dir, "r");
  Connector c;
  ASSERT_EQ(0, c.StartStatus());
  // Nobody answers at the discard port: the DN stays not ready.
  EXPECT_EQ("200 {\"RegisterDnResult\":true}", c.Request("POST", "/RegisterDn", RegisterBody({"127.0.0.1:9"}, {"5001"})));
  EXPECT_EQ(1, c.Restarts());
  EXPECT_EQ("200 {\"RegisterDnResult\":true}", c.Request("POST", "/RegisterDn", RegisterBody({Address(r)}, {"5002"})));
  ASSERT_TRUE(c.Until([&] { return r.Registers() >= 1; }, 15000)) << r.Messages();
  c.Run(800);
  EXPECT_EQ((std::vector<int>{KS_EXIT_RESTART_CORE, KS_EXIT_RESTART_CORE}), c.Exits());
  EXPECT_EQ(2, c.Restarts());
  EXPECT_EQ("5002", ConfigValue(c, "user.0"));
  EXPECT_EQ(0u, c.ExitTimer());
}

// With use_headset 0, no devices and EnforceHeadsetUsage "true", the restart waits for
// devices and enables no connection; the device event that brings both enables them.
TEST(KsConnectorRegistration, WaitsForDevices) {
  const std::string dir = conn_test::Scratch("headset");
  Registrar r(dir, "r");
  ConnectorSetup setup;
  setup.devices = false;
  setup.device = Setting("use_headset", "0");
  Connector c(setup);
  ASSERT_EQ(0, c.StartStatus());
  EXPECT_FALSE(c->IsHeadsetRequired());
  EXPECT_EQ("200 {}", c.Request("POST", "/SetSIPEndpointParameters", "{\"value\":{\"EnforceHeadsetUsage\":\"true\"}}"));
  EXPECT_EQ("200 {\"RegisterDnResult\":true}", c.Request("POST", "/RegisterDn", RegisterBody({Address(r)}, {"7001"})));
  EXPECT_EQ(1, c.Restarts());
  const std::string waiting = c.Request("GET", "/GetSIPEndpointParameters");
  EXPECT_NE(std::string::npos, waiting.find("{\"Key\":\"Status\",\"Value\":\"WaitingHeadset\"}")) << waiting;
  c.Run(600);
  EXPECT_EQ(0, r.Registers());
  bool enabled = true, wait = false;
  c.OnLoop([&] {
    enabled = c->ConnectionsEnabled();
    wait = c->WaitingForHeadset();
  });
  EXPECT_FALSE(enabled);
  EXPECT_TRUE(wait);
  EXPECT_EQ(0u, c.PingTimer());
  // The sound server reports both devices; the core rescans and tells the connector.
  c.Audio().Set(plat::kAudioInput, {{"mic0", "Test Microphone", "Test Card", 1}}, "mic0");
  c.Audio().Set(plat::kAudioOutput, {{"spk0", "Test Speaker", "Test Card", 2}}, "spk0");
  c.Audio().Emit(plat::kAudioEventSource, plat::kAudioEventNew, 1, "mic0");
  c.Audio().Emit(plat::kAudioEventSink, plat::kAudioEventNew, 2, "spk0");
  ASSERT_TRUE(c.Until([&] { return r.Registers() >= 1; }, 10000)) << LogStore::Get().Text();
  EXPECT_NE(0u, c.PingTimer());
  const std::string ready = c.Request("GET", "/GetSIPEndpointParameters");
  EXPECT_NE(std::string::npos, ready.find("{\"Key\":\"Status\",\"Value\":\"Initialized\"}")) << ready;
}

// A headset that goes away is reported once by the next ping.
TEST(KsConnectorRegistration, HeadsetLossReportedByPing) {
  const std::string dir = conn_test::Scratch("headset-loss");
  Registrar r(dir, "r");
  ConnectorSetup setup;
  setup.device = Setting("use_headset", "1") + Setting("headset_name", "Test Card");
  Connector c(setup);
  ASSERT_EQ(0, c.StartStatus());
  EXPECT_TRUE(c->IsHeadsetRequired());
  EXPECT_EQ("200 {\"get_IsHeadsetAvailableResult\":true}", c.Request("GET", "/GetIsHeadsetAvailable"));
  EXPECT_EQ("200 {\"RegisterDnResult\":true}", c.Request("POST", "/RegisterDn", RegisterBody({Address(r)}, {"7101"})));
  ASSERT_TRUE(c.Until([&] { return r.Registers() >= 1; }, 15000)) << LogStore::Get().Text();
  EXPECT_EQ("200 {\"PingResult\":[]}", c.Request("GET", "/Ping"));
  const size_t events = c.ConnectorEvents().size();
  c.Audio().Set(plat::kAudioInput, {}, "");
  c.Audio().Set(plat::kAudioOutput, {}, "");
  c.Audio().Emit(plat::kAudioEventSource, plat::kAudioEventRemove, 1, "mic0");
  c.Audio().Emit(plat::kAudioEventSink, plat::kAudioEventRemove, 2, "spk0");
  ASSERT_TRUE(c.Until([&] { return LogStore::Get().Has("on_device_event() -- HeadsetStatus changed."); }, 10000))
      << LogStore::Get().Text();
  EXPECT_LT(events, c.ConnectorEvents().size());
  EXPECT_EQ(3, c.ConnectorEvents().back());
  EXPECT_EQ("200 {\"PingResult\":[{\"Key\":\"HeadsetStatus\",\"Value\":false}]}", c.Request("GET", "/Ping"));
  EXPECT_EQ("200 {\"PingResult\":[]}", c.Request("GET", "/Ping"));
  EXPECT_EQ("200 {\"get_IsHeadsetAvailableResult\":false}", c.Request("GET", "/GetIsHeadsetAvailable"));
}

// Pairing of the registration's two texts.
TEST(KsConnectorRegistration, Pairing) {
  struct Case {
    const char* addresses;
    const char* users;
    const char* pairs;  // null: refused
  } cases[] = {
      {"[\"a:1\",\"b:2\"]", "[\"10\",\"20\"]", "a:1=10,b:2=20"},
      {"[\"a:1\",\"b:2\",\"c:3\"]", "[\"10\",\"20\"]", "a:1=10,b:2=20"},
      {"[\"a:1\"]", "[\"10\",\"20\"]", "a:1=10"},
      {"[\"a:1\"]", "[\"\"]", nullptr},
      {"[\"\"]", "[\"10\"]", nullptr},
      {"[\"a:1\"]", "[\"10]", nullptr},
      {"[]", "[]", nullptr},
      {"", "[\"10\"]", nullptr},
      {"[\"a:1\"]", "", nullptr},
  };
  for (const Case& k : cases) {
    XKVList* l = KsConnector::RegisterDnConnections(k.addresses, k.users);
    if (!k.pairs) {
      EXPECT_EQ(nullptr, l) << k.addresses << " / " << k.users;
      if (l) xkvlist_free(l);
      continue;
    }
    ASSERT_NE(nullptr, l) << k.addresses << " / " << k.users;
    std::string got;
    for (XKVPair* p = l->first; p; p = p->next)
      got += std::string(got.empty() ? "" : ",") + xkvpair_key(p) + "=" + xkvpair_string(p);
    EXPECT_EQ(k.pairs, got);
    xkvlist_free(l);
  }
}

// The connection table's aggregate state and the session table's matching.
TEST(KsConnectorTables, AggregateStateAndSessions) {
  struct Case {
    std::vector<int> states;
    int aggregate;
  } cases[] = {
      {{}, 0},           {{5}, 5},       {{1, 5}, 5},    {{5, 3}, 3}, {{4}, 4},
      {{2, 2}, 2},       {{2, 5}, 5},    {{0, 6}, 4},    {{2, 4}, 4}, {{1, 2, 6}, 3},
  };
  for (const Case& k : cases) EXPECT_EQ(k.aggregate, KsConnectionMgr::AggregateState(k.states)) << k.states.size();
  KsSessionMgr s;
  ks_call_flags flags{1, 0, -1};
  ks_session_event e{3, 1000, 7, "cid", "bob", KS_SESSION_ALERTING, &flags};
  s.UpdateSession(&e);
  EXPECT_EQ(1, s.GetCount());
  e.state = KS_SESSION_VQ_ALARM_RAISED;
  s.UpdateSession(&e);
  EXPECT_TRUE(s.HasVQAlarm(7));
  e.state = KS_SESSION_VQ_ALARM_CLEARED;
  s.UpdateSession(&e);
  EXPECT_FALSE(s.HasVQAlarm(7));
  // Another connection's call of the same id is another entry.
  ks_session_event other = e;
  other.connection_id = 1001;
  other.call_id = 8;
  other.state = KS_SESSION_CONNECTED;
  s.UpdateSession(&other);
  EXPECT_EQ(2, s.GetCount());
  EXPECT_EQ(8, s.GetCallIdAt(0)) << "newest first";
  EXPECT_EQ(-1, s.GetCallIdAt(2));
  // A disconnection of an unknown call adds nothing; of a known one removes it.
  ks_session_event gone = e;
  gone.call_id = 9;
  gone.state = KS_SESSION_DISCONNECTED;
  s.UpdateSession(&gone);
  EXPECT_EQ(2, s.GetCount());
  e.state = KS_SESSION_DISCONNECTED;
  s.UpdateSession(&e);
  EXPECT_EQ(1, s.GetCount());
  EXPECT_EQ(1, s.GetActiveCount());
}

// Ping period 300: the timer fires 3 s after the last ping. A client that never used the
// options services only loses its session id; one that did is unregistered (REGISTER
// with expiry 0) and half a second later the front end is asked to exit.
TEST(KsConnectorTimers, PingExpiry) {
  const std::string dir = conn_test::Scratch("ping-expiry");
  Registrar r(dir, "r");
  Connector c;
  ASSERT_EQ(0, c.StartStatus());
  EXPECT_EQ("200 {}", c.Request("POST", "/SetPingPeriod", "{\"value\":300}"));
  EXPECT_EQ("200 {\"RegisterDnResult\":true}", c.Request("POST", "/RegisterDn", RegisterBody({Address(r)}, {"6001"})));
  ASSERT_TRUE(c.Until([&] { return c.HasConnectionState(KS_CONNECTION_READY); }, 15000)) << r.Messages();
  const char* kExpired = "Ping timer for client connection expires.";
  LogStore::Get().Clear();
  EXPECT_EQ("200 {\"PingResult\":[]}", c.Request("GET", "/Ping"));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Until([&] { return LogStore::Get().Has(kExpired); }, 6000));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(waited, 2.7);
  EXPECT_LT(waited, 4.5);
  EXPECT_TRUE(LogStore::Get().Has("KsHTTPChannel:ResetSessionID()"));
  EXPECT_EQ("200 {\"get_IsEndpointActiveResult\":true}", c.Request("GET", "/GetIsEndpointActive"));
  EXPECT_EQ(std::vector<int>{KS_EXIT_RESTART_CORE}, c.Exits());
  EXPECT_EQ(0u, c.PingTimer()) << "nothing re-arms it";

  // The options services make the client one that the expiry unregisters.
  EXPECT_EQ("200 {\"get_OptionsResult\":[]}", c.Request("GET", "/GetOptions"));
  EXPECT_EQ("200 {\"PingResult\":[]}", c.Request("GET", "/Ping"));
  LogStore::Get().Clear();
  ASSERT_TRUE(c.Until([&] { return LogStore::Get().Has(kExpired); }, 6000));
  const auto expired = std::chrono::steady_clock::now();
  EXPECT_TRUE(LogStore::Get().Has("There is no active SIP call for the SIP Endpoint. So, close the SIP Endpoint."));
  ASSERT_TRUE(c.Until([&] { return c.Exits().size() == 2; }, 3000));
  waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - expired).count();
  EXPECT_GT(waited, 0.4);
  EXPECT_EQ((std::vector<int>{KS_EXIT_RESTART_CORE, KS_EXIT_QUIT}), c.Exits());
  ASSERT_TRUE(c.Until([&] {
    const std::string m = r.Messages();
    return m.find("Expires: 0") != std::string::npos || m.find("expires=0") != std::string::npos;
  }, 5000)) << r.Messages();
  EXPECT_EQ("200 {\"get_IsEndpointActiveResult\":false}", c.Request("GET", "/GetIsEndpointActive"));
  EXPECT_EQ("200 {\"get_DnSIPResult\":\"\"}", c.Request("GET", "/GetDnSIP"));
}

// Period 0 leaves no timer after the next ping; Dispose before any registration answers
// {}, arms no exit timer and resets the session id 100 ms later.
TEST(KsConnectorTimers, PeriodZeroAndEarlyDispose) {
  const std::string dir = conn_test::Scratch("period-zero");
  Registrar r(dir, "r");
  Connector c;
  ASSERT_EQ(0, c.StartStatus());
  LogStore::Get().Clear();
  EXPECT_EQ("200 {}", c.Request("POST", "/Dispose"));
  EXPECT_EQ(0u, c.ExitTimer());
  ASSERT_TRUE(c.Until([&] { return LogStore::Get().Has("KsHTTPChannel:ResetSessionID()"); }, 2000));
  c.Run(700);
  EXPECT_EQ(std::vector<int>{}, c.Exits());

  EXPECT_EQ("200 {\"RegisterDnResult\":true}", c.Request("POST", "/RegisterDn", RegisterBody({Address(r)}, {"6101"})));
  EXPECT_NE(0u, c.PingTimer());
  EXPECT_EQ("200 {}", c.Request("POST", "/SetPingPeriod", "{\"value\":0}"));
  EXPECT_EQ("200 {\"PingResult\":[]}", c.Request("GET", "/Ping"));
  EXPECT_EQ(0u, c.PingTimer());
}

// Options change the configuration in memory; logging settings raise the flag that makes
// the next restart build a new logger.
TEST(KsConnectorOptions, UpdatesAndLoggingFlag) {
  Connector c;
  ASSERT_EQ(0, c.StartStatus());
  EXPECT_EQ("200 {}", c.Request("POST", "/SetOptions", "{\"value\":{\"system.diagnostics.log_level\":\"4\"}}"));
  EXPECT_TRUE(c->IsLoggingChanged());
  EXPECT_EQ("4", ConfigValue(c, "system.diagnostics.log_level"));
  // The same level as a number: stored as its text, no change.
  EXPECT_EQ("200 {}", c.Request("POST", "/SetOptions", "{\"value\":{\"system.diagnostics.log_level\":4}}"));
  EXPECT_FALSE(c->IsLoggingChanged());
  EXPECT_EQ("4", ConfigValue(c, "system.diagnostics.log_level"));
  EXPECT_EQ("200 {\"get_OptionsResult\":[{\"Key\":\"system.diagnostics.log_level\",\"Value\":4}]}",
            c.Request("GET", "/GetOptions"));
  // Doubled backslashes of a log file become single; spaces go before the comparison.
  LogStore::Get().Clear();
  EXPECT_EQ("200 {}", c.Request("POST", "/SetOptions",
                                "{\"value\":{\"system.diagnostics.log_file\":\"C:\\\\\\\\logs\\\\\\\\my phone.log\"}}"));
  EXPECT_TRUE(c->IsLoggingChanged());
  EXPECT_TRUE(LogStore::Get().Has("UpdateOptions() -- log_file new value: C:\\\\logs\\\\myphone.log"))
      << LogStore::Get().Text();
  EXPECT_TRUE(LogStore::Get().Has("UpdateOptions() -- log_file new value: C:\\logs\\myphone.log"));
  EXPECT_EQ("C:\\logs\\myphone.log", ConfigValue(c, "system.diagnostics.log_file"));
  // Skipped keys, a failing one, and the count of the rest.
  LogStore::Get().Clear();
  EXPECT_EQ("200 {}", c.Request("POST", "/SetOptions",
                                "{\"value\":{\"nodot\":\"1\",\".policy.endpoint.a\":\"2\",\"other.endpoint.a\":\"3\","
                                "\"policy.endpoint\":\"4\",\"policy.endpoint.ring_volume\":\"5\",\"codecs.audio.x\":\"6\"}}"));
  EXPECT_TRUE(LogStore::Get().Has("Failed to update option: policy.endpoint=4 -- status: 4", KS_LOG_ERROR))
      << LogStore::Get().Text();
  EXPECT_TRUE(LogStore::Get().Has("Configuration() -- 2 options udpated:"));
  EXPECT_EQ("5", ConfigValue(c, "policy.endpoint.ring_volume"));
  EXPECT_EQ("", ConfigValue(c, "other.endpoint.a"));
  EXPECT_FALSE(c->IsLoggingChanged());
  // The restart that a registration asks for builds a new logger only after a change.
  EXPECT_EQ("200 {\"RegisterDnResult\":true}", c.Request("POST", "/RegisterDn", "{\"addresses\":[\"127.0.0.1:9\"],\"users\":[\"1\"]}"));
  EXPECT_EQ(1, c.Restarts());
  EXPECT_EQ(0, c.NewLoggers());
  EXPECT_EQ("200 {}", c.Request("POST", "/SetOptions", "{\"value\":{\"system.diagnostics.log_level\":\"2\"}}"));
  EXPECT_TRUE(c->IsLoggingChanged());
  EXPECT_EQ("200 {\"UnregisterDnResult\":true}", c.Request("POST", "/UnregisterDn"));
  EXPECT_EQ("200 {\"RegisterDnResult\":true}", c.Request("POST", "/RegisterDn", "{\"addresses\":[\"127.0.0.1:9\"],\"users\":[\"2\"]}"));
  EXPECT_EQ(2, c.Restarts());
  EXPECT_EQ(1, c.NewLoggers());
  EXPECT_EQ("200 {\"get_VersionNumberResult\":\"7.1.2\"}", c.Request("GET", "/GetVersionNumber"));
}

// A channel that cannot listen (port -1: no listener) leaves the channel state 2 and
// reports the failure; the channel start event comes all the same.
TEST(KsConnectorLifeCycle, ChannelFailure) {
  ConnectorSetup setup;
  setup.http_port = -1;
  Connector c(setup);
  EXPECT_EQ(KS_FAILURE, c.StartStatus());
  EXPECT_EQ(KS_CHANNEL_FAILED, c->GetChannelState());
  EXPECT_EQ((std::vector<int>{1, 2}), c.ConnectorEvents());
}

// No secret sent through the options or the login reaches a log line.
TEST(KsConnectorOptions, SecretsStayOutOfTheLog) {
  Connector c;
  ASSERT_EQ(0, c.StartStatus());
  EXPECT_EQ("200 {}", c.Request("GET", "/Login", "", "Authorization: Bearer  tok-1f2e3d "));
  EXPECT_EQ("200 {}", c.Request("POST", "/SetOptions",
                                "{\"value\":{\"proxies.proxy0.password\":\"pw-9a8b\",\"policy.endpoint.api_key\":\"key-7c6d\","
                                "\"policy.endpoint.client_secret\":\"sec-5e4f\",\"policy.endpoint.auth_token\":\"tkn-3a2b\","
                                "\"proxies.proxy0.turn-pswd\":\"ps-1c0d\",\"policy.api_key\":\"key-fail-1\","
                                "\"policy.client_secret\":\"sec-fail-2\"}}"));
  EXPECT_EQ("pw-9a8b", ConfigValue(c, "proxies.proxy0.password"));
  EXPECT_TRUE(LogStore::Get().Has("Failed to update option: policy.api_key=***** -- status: 4"));
  EXPECT_TRUE(LogStore::Get().Has("Configuration() -- 5 options udpated:"));
  EXPECT_EQ("", LinesWith({"tok-1f2e3d", "pw-9a8b", "key-7c6d", "sec-5e4f", "tkn-3a2b", "ps-1c0d", "key-fail-1",
                           "sec-fail-2"}));
}

// A call from the DN's server, auto-answered, carries its UUID: the operation records and
// the UUID list name it, the microphone mutes with it and the next ping says so once, the
// ping expiry waits for it, and releasing every call ends it with a BYE.
TEST(KsConnectorCalls, UuidsMuteAndRelease) {
  const std::string dir = conn_test::Scratch("calls");
  Registrar r(dir, "r");
  ConnectorSetup setup;
  setup.session = Setting("auto_answer", "1");
  // The lowest threshold switches the alarm on, yet no real leg's figure falls below it:
  // a loaded machine's jitter must not raise the alarm before the test does.
  setup.endpoint = Setting("vq_alarm_threshold", "1.0");
  Connector c(setup);
  ASSERT_EQ(0, c.StartStatus());
  EXPECT_EQ("200 {}", c.Request("POST", "/SetPingPeriod", "{\"value\":300}"));
  EXPECT_EQ("200 {\"MuteMicrophoneResult\":false}", c.Request("POST", "/MuteMicrophone"));
  EXPECT_EQ("200 {\"RegisterDnResult\":true}", c.Request("POST", "/RegisterDn", RegisterBody({Address(r)}, {"8001"})));
  ASSERT_TRUE(c.Until([&] { return c.HasConnectionState(KS_CONNECTION_READY); }, 15000)) << r.Messages();
  EXPECT_EQ("200 {\"get_OptionsResult\":[]}", c.Request("GET", "/GetOptions"));
  EXPECT_EQ("200 {\"PingResult\":[]}", c.Request("GET", "/Ping"));
  Caller call(dir, c.SipPort(), "8001", "b7e1-42aa-uuid");
  ASSERT_TRUE(c.Until([&] {
    for (auto& e : c.SessionEvents())
      if (e.second == KS_SESSION_CONNECTED) return true;
    return false;
  }, 15000)) << call.Messages() << LogStore::Get().Text();
  EXPECT_EQ("200 {\"get_NbActiveCallsResult\":1}", c.Request("GET", "/GetNbActiveCalls"));
  const std::string t = Connector::Section("services.txt", "one call");
  EXPECT_EQ(t, c.Replay(t));
  // A session event while the microphone is not muted drops a pending mute report.
  EXPECT_EQ("200 {\"MuteMicrophoneResult\":true}", c.Request("POST", "/MuteMicrophone"));
  EXPECT_EQ("200 {\"UnmuteMicrophoneResult\":true}", c.Request("POST", "/UnmuteMicrophone"));
  c.OnLoop([&] {
    int id = -1;
    for (auto& e : c.SessionEvents()) id = e.first;
    if (KsConnection* conn = c->FindConnection(id, 2)) {
      ks_session_event again{conn->GetAccountId(), conn->Id(), id, nullptr, nullptr, KS_SESSION_CONNECTED, nullptr};
      c->on_session_event(&again);
    }
  });
  EXPECT_EQ("200 {\"PingResult\":[]}", c.Request("GET", "/Ping"));
  // The expiry while the call lasts only re-arms the timer.
  LogStore::Get().Clear();
  ASSERT_TRUE(c.Until([&] { return LogStore::Get().Has("Ping timer for client connection expires."); }, 6000));
  EXPECT_TRUE(LogStore::Get().Has("There are 1 active calls on SIP Endpoint."));
  EXPECT_NE(0u, c.PingTimer());
  EXPECT_EQ(std::vector<int>{KS_EXIT_RESTART_CORE}, c.Exits());
  // Voice quality with the alarm switched on: the figures as "%f"
  // doubles, and the alarm's change once.
  const std::string params = c.Request("GET", "/GetSIPEndpointParameters");
  EXPECT_TRUE(FixedSix(params, "Local_Inter_MOS")) << params;
  EXPECT_TRUE(FixedSix(params, "Local_MOS")) << params;
  EXPECT_NE(std::string::npos, params.find("{\"Key\":\"Rtt_Ms\",\"Value\":")) << params;
  EXPECT_EQ(std::string::npos, params.find("VQ_Alarm_On"));
  int call_id = -1;
  for (auto& e : c.SessionEvents()) call_id = e.first;
  c.OnLoop([&] {
    ks_session_event alarm{-1, -1, call_id, nullptr, nullptr, KS_SESSION_VQ_ALARM_RAISED, nullptr};
    // The media leg's alarm comes as a session event of the call's own connection.
    if (KsConnection* conn = c->FindConnection(call_id, 2)) {
      alarm.account_id = conn->GetAccountId();
      alarm.connection_id = conn->Id();
      c->on_session_event(&alarm);
    }
  });
  EXPECT_NE(std::string::npos, c.Request("GET", "/GetSIPEndpointParameters").find("{\"Key\":\"VQ_Alarm_On\",\"Value\":true}"));
  EXPECT_EQ(std::string::npos, c.Request("GET", "/GetSIPEndpointParameters").find("VQ_Alarm_On"));
  EXPECT_EQ("200 {}", c.Request("POST", "/ReleaseActiveCallsUUIDs", "{\"UUIDS\":[]}"));
  ASSERT_TRUE(c.Until([&] { return !call.process.Running(); }, 10000)) << call.Messages();
  EXPECT_EQ(0, call.process.Status()) << call.Messages();
  EXPECT_NE(std::string::npos, call.Messages().find("BYE sip:"));
  ASSERT_TRUE(c.Until([&] { return c.Request("GET", "/GetNbActiveCalls") == "200 {\"get_NbActiveCallsResult\":0}"; }, 5000));
  // With the call gone the next expiry unregisters and the exit follows.
  ASSERT_TRUE(c.Until([&] { return c.Exits().size() == 2; }, 8000)) << LogStore::Get().Text();
  EXPECT_EQ((std::vector<int>{KS_EXIT_RESTART_CORE, KS_EXIT_QUIT}), c.Exits());
}

}  // namespace
