// The engine's life cycle: construction and its banner, configuration, start, stop, the
// SIP and RTP port bitmap and ConnLib's start-up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/KSeptDevList.h"
#include "core/KSeptDevTable.h"
#include "ks_endpoint_fixture.h"
#include "platform/audio_devices/plat_audio_devices.h"
#include "signalling/sipconn_glue.h"

using namespace ks_test;

namespace {

// Puts the settings into a document whose sole section is policy/endpoint, the part that the
// address, port and timeout tests vary.
std::string Endpoint_(const std::string& settings) { return Document({{"policy/endpoint", settings}}); }

// Resets the account table and installs the test account factory before a test body runs. Tests
// that reach into an account rely on this: they cast what the connection returns to TestAccount.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ks_account_table_reset(1);
    KSeptAccount::SetFactory(&MakeTestAccount);
  }
  // Removes the factory again, also when a test has replaced it with one of its own, as the one
  // with closing_account does.
  void TearDown() override { KSeptAccount::SetFactory(nullptr); }
};

// Two secrets go in under different keys, a password and a token, and neither may show in the
// logged configuration. The category line also shows the levels of categories that the options
// leave out: ksept=4, pjnt=4 and rtpt=1.
TEST_F(EngineTest, BannerCategoriesAndMaskedDump) {
  Endpoint ep;
  const std::string doc = Document({{"system/diagnostics", Setting("log_options_provider", "(ksip=3,webrtc=(api,dbi))")},
                                    {"proxies/proxy0", Setting("password", "hunter2") + Setting("jwt-token", "abc")},
                                    {"policy/endpoint", Setting("public_address", "127.0.0.1")}});
  ASSERT_EQ(0, ep.Init(doc));
  EXPECT_TRUE(ep.lines.Has("Korvane SIP endpoint Core "));
  EXPECT_TRUE(ep.lines.Has("built with commonlib "));
  EXPECT_TRUE(ep.lines.Has("log:ksept=4,ksip=3,pjnt=4,rtpt=1,webrtc=1813"));
  // Without this flag the test would pass when no configuration line was logged at all, as the
  // checks in the loop would never run.
  bool dumped = false;
  for (const std::string& l : ep.lines.All()) {
    // rfind with position 0 matches only at the start of the line, so a line that merely mentions
    // the word is passed over.
    if (l.rfind("configuration:", 0) != 0) continue;
    dumped = true;
    EXPECT_EQ(std::string::npos, l.find("hunter2"));
    EXPECT_EQ(std::string::npos, l.find("abc"));
    EXPECT_NE(std::string::npos, l.find("*****"));
  }
  EXPECT_TRUE(dumped);
}

// An rtpt level picks three trace intervals. A level out of range falls back to 1, the same as
// when rtpt is absent: "(rtpt=9)" and "(pjnt=9)" both end with 360, 5000 and 9999. In the same way
// pjnt=9 becomes 4.
TEST_F(EngineTest, RtpTraceLevelsAndTheirIntervals) {
  struct Case {
    const char* options;
    const char* line;
    // Expected values of ks_rtp_trace_interval[0] to [2]; 0x7FFFFFFF is the largest 32-bit int.
    int first, second, third;
  };
  const Case cases[] = {
      {"(rtpt=0)", "rtpt=0,", 1000, 0x7FFFFFFF, 0x7FFFFFFF},
      {"(rtpt=3)", "rtpt=3,", 0, 600, 0},
      {"(rtpt=5)", "rtpt=5,", 0, 0, 0},
      {"(rtpt=9)", "rtpt=1,", 360, 5000, 9999},
      {"(pjnt=9)", "pjnt=4,rtpt=1,webrtc=0000", 360, 5000, 9999},
  };
  for (const Case& c : cases) {
    // A new Endpoint for each case starts with no lines, so a match cannot come from the case
    // before.
    Endpoint ep;
    ep.Init(Document({{"system/diagnostics", Setting("log_options_provider", c.options)}}));
    EXPECT_TRUE(ep.lines.Has(c.line)) << c.options;
    EXPECT_EQ(c.first, ks_rtp_trace_interval[0]) << c.options;
    EXPECT_EQ(c.second, ks_rtp_trace_interval[1]) << c.options;
    EXPECT_EQ(c.third, ks_rtp_trace_interval[2]) << c.options;
  }
}

// The list of versions becomes a number whose digits keep the order of preference: "6,4" gives 64
// and "4,6" gives 46. A leading v is accepted, and an empty setting counts as 46.
TEST_F(EngineTest, IpVersionPreference) {
  const std::pair<const char*, int> cases[] = {{"6,4", 64}, {"4", 4}, {"v6", 6}, {"", 46}, {"4,6", 46}};
  for (const auto& c : cases) {
    Endpoint ep;
    ep.Init(Endpoint_(Setting("ip_versions", c.first) + Setting("public_address", "$auto")));
    KSeptBase* base = KSeptBase::Instance();
    ASSERT_NE(nullptr, base);
    // After a successful choice the preference is the family taken; the log keeps the code.
    EXPECT_TRUE(ep.lines.Has(std::string("(") + (*c.first ? c.first : "default") + ":" + std::to_string(c.second) + ")"))
        << c.first;
  }
}

// Zero SIP ports select the default range. The RTP range is narrowed to whole pairs, an even port
// with the odd one above it: 10001..10010 becomes 10002..10009. Inactivity of 2 s is raised to 5
// s, while 0 and 151 both give 150 s. A range whose minimum exceeds its maximum leaves the engine
// in state 4, with the offending numbers still readable.
TEST_F(EngineTest, PortRangesTimeoutsAndInactivity) {
  struct Case {
    std::string settings;
    int state;
    int sip_min, sip_max, rtp_min, rtp_max, inactivity_ms;
    const char* line;
  };
  const Case cases[] = {
      {Setting("sip_port_min", "0") + Setting("sip_port_max", "0"), 0, 5060, 5399, 9000, 9999, 150000,
       "KSept: SIP ports 5060..5399, RTP/RTCP ports 9000..9999"},
      {Setting("sip_port_min", "6000") + Setting("sip_port_max", "5000"), 4, 6000, 5000, 9000, 9999, 150000,
       "SIP port range (6000..5000) is not valid"},
      {Setting("rtp_port_min", "10001") + Setting("rtp_port_max", "10010"), 0, 5060, 5399, 10002, 10009, 150000,
       "RTP/RTCP ports 10002..10009"},
      {Setting("rtp_inactivity_timeout", "2"), 0, 5060, 5399, 9000, 9999, 5000, "RTP inactivity timeout 5 sec"},
      {Setting("rtp_inactivity_timeout", "0"), 0, 5060, 5399, 9000, 9999, 150000, "RTP inactivity timeout 150 sec"},
      {Setting("rtp_inactivity_timeout", "151"), 0, 5060, 5399, 9000, 9999, 150000, "RTP inactivity timeout 150 sec"},
      {Setting("rtp_port_min", "9100") + Setting("rtp_port_max", "9050"), 4, 5060, 5399, 9100, 9049, 150000,
       "RTP port range (9100..9049) is not valid"},
  };
  for (const Case& c : cases) {
    Endpoint ep;
    const int r = ep.Init(Endpoint_(c.settings + Setting("public_address", "127.0.0.1")));
    KSeptBase* base = KSeptBase::Instance();
    // The instance exists even after a refused configuration, which is what lets the invalid cases
    // be checked through the same getters.
    ASSERT_NE(nullptr, base);
    EXPECT_EQ(c.state, base->State()) << c.settings;
    // Init returns 4 for an invalid range and 0 for the others, in step with the state.
    EXPECT_EQ(c.state == 4 ? 4 : 0, r) << c.settings;
    EXPECT_EQ(c.sip_min, base->SipPortMin()) << c.settings;
    EXPECT_EQ(c.sip_max, base->SipPortMax()) << c.settings;
    EXPECT_EQ(c.rtp_min, base->RtpPortMin()) << c.settings;
    EXPECT_EQ(c.rtp_max, base->RtpPortMax()) << c.settings;
    EXPECT_EQ(c.inactivity_ms, base->RtpInactivityMs()) << c.settings;
    EXPECT_TRUE(ep.lines.Has(c.line)) << c.settings;
  }
}

// The timeout lands in globals that outlive an engine, so the three blocks run in a fixed order
// and set the starting value where it matters. A setting of 0 selects the default of 32 s, and
// 40000 is cut to 32000 for both timer F and the INVITE timeout.
TEST_F(EngineTest, TransactionTimeout) {
  ks_sip_timer_f_ms = 0;
  {
    Endpoint ep;
    ep.Init(Endpoint_(Setting("sip_transaction_timeout", "0") + Setting("public_address", "127.0.0.1")));
    EXPECT_TRUE(ep.lines.Has("KSept: default SIP transaction timeout (32sec)"));
  }
  {
    Endpoint ep;
    ep.Init(Endpoint_(Setting("sip_transaction_timeout", "40000") + Setting("public_address", "127.0.0.1")));
    EXPECT_EQ(32000, ks_sip_timer_f_ms);
    EXPECT_EQ(32000, ks_sip_invite_timeout_ms);
    EXPECT_TRUE(ep.lines.Has("KSept: SIP transaction timeout 32000ms"));
  }
  {
    // -1 (absent) keeps what was there; Release lowered timer F to 1965 in between.
    Endpoint ep;
    // Set after the previous engine has gone and before Init. 12000 differs from the 32000 cap and
    // from what Release leaves, so finding it afterwards shows that Init did not write the timer.
    ks_sip_timer_f_ms = 12000;
    ep.Init(Endpoint_(Setting("public_address", "127.0.0.1")));
    EXPECT_EQ(12000, ks_sip_timer_f_ms);
  }
}

// A literal address that no interface has is a configuration failure at once: Init returns 4 and
// the state is 4. The address belongs to a range reserved for documentation, so a test machine
// should not own it. Compare the host name in the next test, which is waited for instead.
TEST_F(EngineTest, PublicAddressThatIsNoLocalInterface) {
  Endpoint ep;
  EXPECT_EQ(4, ep.Init(Endpoint_(Setting("public_address", "192.0.2.77"))));
  EXPECT_EQ(4, KSeptBase::Instance()->State());
  EXPECT_TRUE(ep.lines.Has("Could not resolve public_address='192.0.2.77' into"));
  // In state 4 the check answers 0, unlike the -1 it gives while an address is still awaited.
  EXPECT_EQ(0, KSeptBase::Instance()->CheckLocalAddress());
  ep.lines.Clear();
  EXPECT_EQ(4, ep.Start());
  EXPECT_TRUE(ep.lines.Has("KSept:Start-failed(config-failure)"));
  // The main loop runs all the same.
  EXPECT_TRUE(KSeptBase::Instance()->Started());
  EXPECT_TRUE(ep.lines.WaitFor("KSeptMLC thread started"));
  EXPECT_EQ(4, ep.Start());
  // The second Start fails like the first but must not create another main loop thread.
  EXPECT_EQ(1, ep.lines.Count("KSeptMLC thread started"));
}

// Names under .invalid are reserved never to resolve. Such a name is not an error for Init, which
// returns 0 and leaves state 5, pending. CheckLocalAddress then answers -1, and Start is refused
// as not-configured rather than config-failure.
TEST_F(EngineTest, HostNameWithoutAddressWaits) {
  Endpoint ep;
  EXPECT_EQ(0, ep.Init(Endpoint_(Setting("public_address", "nowhere.invalid"))));
  EXPECT_EQ(5, KSeptBase::Instance()->State());
  EXPECT_TRUE(ep.lines.Has("Could not find interface for public_address='nowhere.invalid'"));
  EXPECT_EQ(-1, KSeptBase::Instance()->CheckLocalAddress());
  EXPECT_EQ(4, ep.Start());
  EXPECT_TRUE(ep.lines.Has("KSept:Start-failed(not-configured)"));
}

// A successful Start moves the state to 1, and a further one returns 4 without disturbing the
// running engine. The fake sound server offers one device per direction, so the default choice has
// a single possible result.
TEST_F(EngineTest, SecondStartIsRefused) {
  // One microphone and one speaker, the sound server's defaults.
  plat::FakeAudioDevices devices;
  devices.Set(plat::kAudioInput, {{"start_mic", "Start Mic", "", 0}}, "start_mic");
  devices.Set(plat::kAudioOutput, {{"start_out", "Start Out", "", 0}}, "start_out");
  KSeptDevices::InjectAudioSource(&devices);
  // Drops what earlier tests left in the device list, so that it is filled from the fake source
  // injected just before.
  KSeptDevList::Instance().Reset();
  Endpoint ep;
  ASSERT_EQ(0, ep.Init(Endpoint_(Setting("public_address", "127.0.0.1"))));
  ASSERT_EQ(0, ep.Start());
  EXPECT_EQ(1, KSeptBase::Instance()->State());
  EXPECT_TRUE(ep.lines.Has("KSept:Start(ok)"));
  EXPECT_EQ(4, ep.Start());
  EXPECT_TRUE(ep.lines.Has("KSept:Start-failed(already-started)"));
  // Start chose the default devices (1000 and 2000 stand for them) and codecs.
  const int mic = KSeptDevTable::ForKind(1)->GetId("start_mic");
  const int out = KSeptDevTable::ForKind(2)->GetId("start_out");
  EXPECT_EQ(mic, ep.GetCurrentDevice(1));
  EXPECT_EQ(out, ep.GetCurrentDevice(2));
  // With no ringer configured, the ring device is the same output as the speaker.
  EXPECT_EQ(out, ep.GetRingDevice());
  // The engine goes first and the source is withdrawn after it, as the fake is a local object that
  // must not be reachable once the test returns.
  ep.Release();
  KSeptDevices::InjectAudioSource(nullptr);
}

// Provider names are matched without regard to case, as "AsyncSelect" and "SELECT" show, and an
// unknown name gives model 5. The second half covers the debug switch, which works by setting
// environment variables.
TEST_F(EngineTest, ConnLibProviderAndDebugSwitch) {
  struct Case {
    const char* provider;
    int model;
  };
  const Case cases[] = {{"AsyncSelect", 4}, {"nonsense", 5}, {"SELECT", 1}, {"epoll", 7}};
  for (const Case& c : cases) {
    Endpoint ep;
    ep.Init(Document({{"system/diagnostics", Setting("x-conn-provider", c.provider)}}));
    EXPECT_EQ(c.model, ks_conn_model()) << c.provider;
    // A provider other than 5 is started through conn_startup_ex, with its line.
    EXPECT_EQ(c.model == 5 ? 0 : 1, ep.lines.Count("conn_startup_ex(0,0,")) << c.provider;
  }
  // Cleared first, so that the values found below can only have been set by Init.
  unsetenv("KCTI_CONN_DEBUG_ALL");
  unsetenv("KCTI_CONN_DEBUG_SECURITY");
  {
    Endpoint ep;
    ep.Init(Document({{"system/diagnostics", Setting("x-conn-debug", "1") + Setting("x-conn-provider", "select")}}));
    EXPECT_STREQ("1", getenv("KCTI_CONN_DEBUG_ALL"));
    EXPECT_STREQ("2", getenv("KCTI_CONN_DEBUG_SECURITY"));
  }
  // A value already in the environment wins: the debug switch fills in a missing variable but
  // leaves this 0 as it is.
  setenv("KCTI_CONN_DEBUG_SECURITY", "0", 1);
  {
    Endpoint ep;
    ep.Init(Document({{"system/diagnostics", Setting("x-conn-debug", "1") + Setting("x-conn-provider", "select")}}));
    EXPECT_STREQ("0", getenv("KCTI_CONN_DEBUG_SECURITY"));
  }
  unsetenv("KCTI_CONN_DEBUG_ALL");
  unsetenv("KCTI_CONN_DEBUG_SECURITY");
  // The model and the variables belong to the process, not to an engine, so both are put back for
  // the tests that follow.
  ks_conn_set_model(0, 0);
}

// The start-up line names the provider from the setting, while the queue line names what really
// runs. They differ in the last case: the environment variable replaces the queue by select, yet
// the start-up line still says 3:queue.
TEST_F(EngineTest, WithoutAProviderTheCompletionPortRunsAndTheSettingOrEnvironmentChooseAnother) {
  struct Case {
    const char* provider;     // x-conn-provider, or none
    const char* environment;  // KCTI_CONN_PROVIDER, or none
    const char* started;      // the start-up line's provider
    const char* queue;        // the queue that runs
  };
  const Case cases[] = {
      {nullptr, nullptr, "3:queue", "iocp"},   {"default", nullptr, "3:queue", "iocp"},
      {"queue", nullptr, "3:queue", "iocp"},   {"select", nullptr, "1:select", "select"},
      {nullptr, "select", "3:queue", "select"},
  };
  // The suite may run with the environment choosing already.
  const char* outside = getenv("KCTI_CONN_PROVIDER");
  // Copied because the pointer from getenv may become invalid once setenv or unsetenv changes the
  // variable.
  const std::string kept = outside ? outside : "";
  for (const Case& c : cases) {
    if (c.environment)
      setenv("KCTI_CONN_PROVIDER", c.environment, 1);
    else
      unsetenv("KCTI_CONN_PROVIDER");
    {
      Endpoint ep;
      const std::string diagnostics = c.provider ? Setting("x-conn-provider", c.provider) : "";
      ep.Init(Document({{"system/diagnostics", diagnostics}}));
      const std::string label = std::string(c.provider ? c.provider : "-") + "/" + (c.environment ? c.environment : "-");
      EXPECT_EQ(1, ep.lines.Count(std::string("conn_startup_ex(0,0,") + c.started + ",0x0)")) << label;
      EXPECT_EQ(1, ep.lines.Count(std::string("ConnLib queue: ") + c.queue)) << label;
    }
    // Runs after the block has destroyed the engine, so the next case does not inherit this one's
    // model.
    ks_conn_set_model(0, 0);
  }
  // A variable that was absent is removed rather than set to an empty text, which a reader could
  // tell apart.
  if (outside)
    setenv("KCTI_CONN_PROVIDER", kept.c_str(), 1);
  else
    unsetenv("KCTI_CONN_PROVIDER");
}

// SIP and RTP ports are marked in one bitmap, so neither side can be handed a port the other
// holds. With argument 1 the allocator prefers 5061; with 0 it yields 5060 and then 5062, skipping
// the taken 5061. When nothing in the range is free it returns -1.
TEST_F(EngineTest, SipPortAllocationSharesTheRtpBitmap) {
  Endpoint ep;
  ASSERT_EQ(0, ep.Init(Endpoint_(Setting("public_address", "127.0.0.1") + Setting("sip_port_min", "5060") +
                                 Setting("sip_port_max", "5063"))));
  KSeptBase* base = KSeptBase::Instance();
  EXPECT_EQ(5061, base->AllocateSIPport(1));
  EXPECT_EQ(5060, base->AllocateSIPport(0));
  EXPECT_EQ(5062, base->AllocateSIPport(0));
  // An RTP leg took 5063 through the same test-and-set.
  EXPECT_TRUE(base->TakePort(5063));
  EXPECT_FALSE(base->TakePort(5063));
  EXPECT_EQ(-1, base->AllocateSIPport(0));
  base->ReleaseRTPport(5062);
  // 5062 is now the only free port, so argument 1 gets it although it prefers 5061: the preference
  // is no requirement.
  EXPECT_EQ(5062, base->AllocateSIPport(1));
  for (int p = 5060; p <= 5063; ++p) base->ReleaseRTPport(p);
}

TEST_F(EngineTest, SipPortOutsideTheRangeTakesTheFirstFree) {
  Endpoint ep;
  ASSERT_EQ(0, ep.Init(Endpoint_(Setting("public_address", "127.0.0.1") + Setting("sip_port_min", "7000") +
                                 Setting("sip_port_max", "7001"))));
  KSeptBase* base = KSeptBase::Instance();
  // 5061 lies outside 7000..7001, so the search falls back to the lowest free port.
  EXPECT_EQ(7000, base->AllocateSIPport(1));
  EXPECT_EQ(7001, base->AllocateSIPport(0));
  EXPECT_EQ(-1, base->AllocateSIPport(0));
  base->ReleaseRTPport(7000);
  base->ReleaseRTPport(7001);
}

// The test account does not delete itself when told to close, so Release cannot see the account
// table empty. It has to give up after a bounded number of waits, 100 here, and still finish the
// main loop.
TEST_F(EngineTest, ReleaseWaitsForAccountsThatNeverClose) {
  Endpoint ep;
  ASSERT_EQ(0, ep.Init(Endpoint_(Setting("public_address", "127.0.0.1"))));
  ASSERT_EQ(0, ep.Start());
  KsConnection c(5);
  ASSERT_EQ(0, c.preconfig("5001", nullptr));
  ASSERT_EQ(0, c.connect("127.0.0.1", "UDP", nullptr));
  TestAccount* account = static_cast<TestAccount*>(c.Account());
  ASSERT_NE(nullptr, account);
  // Drops the lines of Init, Start and connect, leaving only what Release logs for the checks
  // below.
  ep.lines.Clear();
  ep.Release();
  EXPECT_EQ(100, ep.stop_waits);
  const std::vector<std::string> lines = ep.lines.All();
  bool z = false, q = false;
  for (const std::string& l : lines) {
    if (l == "KSept1pcc:Z") z = true;
    if (l == "KSept1pcc:Q") q = z;  // Q comes after Z
  }
  EXPECT_TRUE(z);
  EXPECT_TRUE(q);
  EXPECT_TRUE(ep.lines.Has("main loop completed"));
  // The connection was told to close with skip set, and left the list.
  ASSERT_FALSE(account->closes.empty());
  EXPECT_EQ(1, account->closes.back());
  EXPECT_EQ(nullptr, ep.FindConnection(5, 1));
  // The account still exists (it never closed): the table keeps it until it goes.
  mxAcct.Lock();
  // Nothing else will free this account, so the test does, holding the account lock around the
  // deletion.
  delete account;
  mxAcct.Unlock();
}

// Shutdown and Release differ in what they undo. After Shutdown a new engine starts ConnLib again,
// with one start-up line; after Release alone, initializing the same object logs none, though the
// banner appears again.
TEST_F(EngineTest, ConnLibStartsAgainOnlyAfterShutdown) {
  {
    Endpoint ep;
    ep.Init(Endpoint_(Setting("public_address", "127.0.0.1")));
    ep.Shutdown();
    ep.lines.Clear();
  }
  Endpoint ep;
  ep.Init(Endpoint_(Setting("public_address", "127.0.0.1")));
  EXPECT_EQ(1, ep.lines.Count("conn_startup_ex("));
  ep.Release();
  ep.lines.Clear();
  // Initialize binds new objects; the first logger stays with the object until Shutdown.
  KsEpConfig* config = new KsEpConfig(nullptr, "Phone", "1.0");
  const std::string doc = Endpoint_(Setting("public_address", "127.0.0.1"));
  config->Parse(doc.data(), static_cast<int>(doc.size()));
  KsLogger* logger = new KsLogger(config);
  // The new logger must feed the same collector, or the counts after Initialize would be read from
  // lines that never arrive.
  logger->SetLineCallback(&ep.lines, &LogLines::Collect);
  // The old objects are fetched before Initialize replaces them, and deleted only after it has
  // returned.
  KsLogger* old_logger = ep.GetLogger();
  KsEpConfig* old_config = ep.GetConfig();
  ep.Initialize(logger, config);
  EXPECT_EQ(0, ep.lines.Count("conn_startup_ex("));
  EXPECT_TRUE(ep.lines.Has("Korvane SIP endpoint Core"));
  delete old_logger;
  delete old_config;
}

// Constructing a second engine beside a live one does not take over the instance pointer. Its
// Start returns -1, distinct from the 4 used for configuration and state failures.
TEST_F(EngineTest, SecondEngineStaysInert) {
  Endpoint ep;
  ASSERT_EQ(0, ep.Init(Endpoint_(Setting("public_address", "127.0.0.1"))));
  KSeptBase* first = KSeptBase::Instance();
  KSeptBase second(ep.GetLogger(), ep.GetConfig());
  EXPECT_EQ(first, KSeptBase::Instance());
  ep.lines.Clear();
  EXPECT_EQ(-1, second.Start());
  EXPECT_TRUE(ep.lines.Has("KSept:Start-failed(wrong-inst)"));
}

// The engine over our own voice engine, on the dummy device (no sound server needed): its
// layer lines, and the speaker and microphone controls answering -1 while no device of the
// kind is selected.
TEST_F(EngineTest, OwnVoiceEngineOnTheDummyLayer) {
  // A sound server without devices: none to select on the dummy layer.
  plat::FakeAudioDevices devices;
  KSeptDevices::InjectAudioSource(&devices);
  KSeptDevList::Instance().Reset();
  Endpoint ep;
  ksept_voice_use_real_engine(true);
  setenv("KCTI_AUDIO_LAYER", "5", 1);
  // The result is kept and checked only after the variable is removed: a failing ASSERT returns
  // from the test at once and would leave the dummy layer set for later tests.
  const int init = ep.Init(Endpoint_(Setting("public_address", "127.0.0.1")));
  unsetenv("KCTI_AUDIO_LAYER");
  ASSERT_EQ(0, init);
  EXPECT_TRUE(ep.lines.Has("VoE:Init(5:dummy)"));
  EXPECT_TRUE(ep.lines.Has("AudioLayer=5:dummy"));
  KSeptVoiceEngine* voice = KSeptBase::GetVoiceEngine();
  ASSERT_NE(nullptr, voice);
  ASSERT_NE(nullptr, voice->Device());
  // Negative ids confirm that no speaker or microphone is selected, the condition for the -1
  // answers below.
  ASSERT_LT(KSeptBase::Instance()->GetDevice(2), 0);
  ASSERT_LT(KSeptBase::Instance()->GetDevice(1), 0);
  const struct {
    const char* what;
    int result;
  } answers[] = {
      {"SetSpeakerVolume", voice->SetSpeakerVolume(100)}, {"GetSpeakerVolume", voice->GetSpeakerVolume()},
      {"SetSpeakerMute", voice->SetSpeakerMute(1)},       {"GetSpeakerMute", voice->GetSpeakerMute()},
      {"SetMicVolume", voice->SetMicVolume(100)},         {"GetMicVolume", voice->GetMicVolume()},
      {"SetMicrophoneMute", voice->SetMicrophoneMute(-1)}, {"GetMicrophoneMute", voice->GetMicrophoneMute()},
  };
  for (const auto& a : answers) EXPECT_EQ(-1, a.result) << a.what;
  // The volume call is turned down before it reaches the point where it would log.
  EXPECT_FALSE(ep.lines.Has("VoE:SetSpeakerVolume("));
  ep.Shutdown();
  KSeptDevices::InjectAudioSource(nullptr);
}

}  // namespace

namespace {

// A factory for accounts that delete themselves on close, the opposite of the default test account
// that ReleaseWaitsForAccountsThatNeverClose depends on.
KSeptAccount* closing_account(int id, int app_id, const ks_account_settings* s) {
  TestAccount* a = new TestAccount(id, app_id, s);
  a->delete_on_close = true;
  return a;
}

// Start is never called here, so connect fails with 4. The account made on the way must be gone
// again, from the connection and from the table, while the user name given to preconfig survives
// for another attempt.
TEST_F(EngineTest, ConnectWithoutAMainLoopLeavesNoAccount) {
  KSeptAccount::SetFactory(&closing_account);
  Endpoint ep;
  ASSERT_EQ(0, ep.Init(Endpoint_(Setting("public_address", "127.0.0.1"))));
  KsConnection c(6);
  c.preconfig("5001", nullptr);
  EXPECT_EQ(4, c.connect("127.0.0.1", "UDP", nullptr));
  EXPECT_EQ(nullptr, c.Account());
  EXPECT_EQ(0, ks_account_count());
  EXPECT_STREQ("5001", c.GetUser().GetString());
}

}  // namespace

namespace {

// A long line loses a prefix of fixed width, 29 characters here: 13 for the time and 16 more,
// which takes the first letter of "some". It is then marked "(pjnat)". The second line, 26
// characters in all, is too short for that and loses just the time; "tiny" passes unchanged. Level
// 4 gets through because ksept=3 does not lower pjnt, which stays at 4.
TEST_F(EngineTest, IceLibraryLogLines) {
  Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document({{"system/diagnostics", Setting("log_options_provider", "(ksept=3)")}})));
  ep.lines.Clear();
  ks_pjnath_log(4, "00:00:00.000 icstr0x1234567 some long text of the ICE library", -1);
  ks_pjnath_log(2, "12:00:00.000 short warning", -1);
  ks_pjnath_log(1, "tiny", -1);
  const std::vector<std::string> lines = ep.lines.All();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("(pjnat) ome long text of the ICE library", lines[0]);
  EXPECT_EQ("short warning", lines[1]);
  EXPECT_EQ("tiny", lines[2]);
}

}  // namespace
