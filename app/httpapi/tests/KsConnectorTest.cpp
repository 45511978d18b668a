// The connector with the real core and HTTP channel, driven through curl: the services'
// answers against transcripts, DN registration against sipp registrars, the ping and
// exit timers, options and the secrets that must stay out of the log.
#include "KsConnector.h"

#include <gtest/gtest.h>

#include <regex>

#include "common2/src/base/xkvlist_string.h"
#include "connector_harness.h"
#include "endpoint/core/KsConnection.h"
#include "endpoint/core/KsXML.h"

namespace {

using conn_test::Connector;
using conn_test::LogStore;
using conn_test::Registrar;
using conn_test::Setting;
using conn_test::Setup;

[[maybe_unused]] std::string Quoted(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ",\"" : "\"") + items[i] + "\"";
  return s + "]";
}

TEST(KsConnectorServices, EveryServiceBeforeRegistration) {
  Connector c;
  ASSERT_EQ(0, c.StartStatus()) << LogStore::Get().Text();
  EXPECT_EQ(KS_CHANNEL_RUNNING, c->GetChannelState());
  const std::string t = Connector::Section("services.txt", "before registration");
  EXPECT_EQ(t, c.Replay(t));
  // A ping without connections arms nothing.
  EXPECT_EQ(0u, c.PingTimer());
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

}  // namespace
