// Ring tones and the ringing policy with calls (over our own voice engine, against a
// PulseAudio daemon of the test's own with two null sinks as speaker and ringer), audio processing from the session
// settings, and the device failure handling with media legs: the 600 ms retry after a leg
// was added, and error bits stopping the legs whose audio runs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "core/KSeptDevList.h"
#include "core/KSeptDevTable.h"
#include "core/KSeptNotificationClient.h"
#include "ks_endpoint_fixture.h"
#include "media/KSeptVoiceEngine.h"
#include "platform/audio_devices/plat_audio_devices.h"
#include "platform/voice/webrtc_voice.h"
#include "testsupport/pulse_daemon.h"

using namespace ks_test;

namespace {

int ring_out_id(const char* key) { return KSeptDevTable::ForKind(2)->GetId(key); }

// The server's name of the output the engine plays on.
std::string playout_name() {
  webrtc::VoEHardware* hw = KSeptBase::Instance() ? KSeptBase::Instance()->VoiceHardware() : nullptr;
  char name[128], guid[128];
  const int index = ks_applied_playout_index();
  if (!hw || index < 0 || hw->GetPlayoutDeviceName(index, name, guid) != 0) return "";
  return guid;
}

// One session event of the call as its account would deliver it; answers play-ring.
int session_event(KSeptSIPconn* call, int state) {
  ks_call_flags flags{0, 0, -1};
  ks_session_event e{1, 1, call ? call->CallId() : -1, "", "", state, &flags};
  KSeptBase::Instance()->OnSessionEvent(&e, call);
  return flags.play_ring;
}

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sp_test::PulseDaemon::Available() || system("command -v sox >/dev/null") != 0)
      GTEST_SKIP() << "pulseaudio or sox missing";
    ASSERT_TRUE(daemon.Start(120));
    ksept_voice_use_real_engine(true);
    ASSERT_GE(daemon.LoadNullSink("r_speaker", "Speaker", "Desk Speaker"), 0);
    ASSERT_GE(daemon.LoadNullSink("r_ringer", "Ringer", "Loud Ringer"), 0);
    ASSERT_GE(daemon.LoadNullSink("r_other", "Other", "Other Speaker"), 0);
    ASSERT_GE(daemon.LoadSineSource("r_mic", "Mic"), 0);
    ring = daemon.Folder() + "/ring.wav";
    back = daemon.Folder() + "/back.wav";
    ASSERT_EQ(0, system(("timeout 20 sox -n -r 8000 -c 1 -b 16 " + ring + " synth 0.5 sine 600").c_str()));
    ASSERT_EQ(0, system(("timeout 20 sox -n -r 8000 -c 1 -b 16 " + back + " synth 0.5 sine 425").c_str()));
    KSeptDevList::Instance().Reset();
    KSeptSIPconn::InitCallTable();
  }
  void TearDown() override {
    for (TestCall* c : calls) {
      mxCall.Lock();
      delete c;
      mxCall.Unlock();
    }
    ep.Release();
    // The next tests find no camera or rescan of ours.
    KSeptDevList::Instance().Reset();
    daemon.Stop();
  }
  int Init(const std::string& session) {
    return ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")},
                             {"policy/session", session},
                             {"policy/device", Setting("audio_out_device", "Desk") +
                                                   Setting("ringer_device", "Ringer")}}));
  }
  TestCall* Call(int id, char state) {
    mxCall.Lock();
    TestCall* c = new TestCall(id, 1, state);
    mxCall.Unlock();
    calls.push_back(c);
    return c;
  }
  // The sinks the daemon's playback streams go to, by sink name.
  std::string Streams() {
    std::string out = daemon.Run("list short sink-inputs");
    std::string sinks = daemon.Run("list short sinks");
    std::string names;
    size_t at = 0;
    while (at < out.size()) {
      const size_t end = out.find('\n', at);
      const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? out.size() : end + 1;
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const std::string sink = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
      const size_t row = sinks.find(sink + "\t");
      if (row == std::string::npos) continue;
      const size_t name = row + sink.size() + 1;
      names += sinks.substr(name, sinks.find('\t', name) - name) + " ";
    }
    return names;
  }
  // The engine opens and closes its stream on threads of its own: the streams once they
  // are as expected, or as they are after 2 s.
  std::string StreamsBecome(const std::string& expected) {
    std::string now = Streams();
    for (int i = 0; i < 40 && now != expected; ++i) {
      usleep(50000);
      now = Streams();
    }
    return now;
  }
  sp_test::PulseDaemon daemon;
  Endpoint ep;
  std::string ring, back;
  std::vector<TestCall*> calls;
};

TEST_F(RingTest, PolicyFiveRingsOnTheRingerAndAnsweringMovesPlayoutBack) {
  ASSERT_EQ(0, Init(Setting("ringing_enabled", "5") + Setting("ringing_file", ring) +
                    Setting("ringback_file", back)));
  const int speaker = ring_out_id("r_speaker");
  const int ringer = ring_out_id("r_ringer");
  ASSERT_EQ(speaker, ep.GetCurrentDevice(2));
  ASSERT_EQ(ringer, ep.GetRingDevice());
  TestCall* in = Call(31, 'r');
  EXPECT_EQ(1, session_event(in, KS_SESSION_RINGING));
  EXPECT_EQ('R', in->State());
  EXPECT_TRUE(ep.lines.Has("KSeptBase:ringing-policy(5,out:" + std::to_string(speaker) + ",ring:" +
                           std::to_string(ringer) + ")"));
  EXPECT_EQ(1, KSeptBase::Instance()->RingKind());
  EXPECT_EQ("r_ringer", playout_name());
  EXPECT_EQ("r_ringer ", StreamsBecome("r_ringer "));
  EXPECT_EQ(speaker, ep.GetCurrentDevice(2)) << "the speaker to restore";
  // A speaker chosen while it rings waits for the ringing to end.
  const int other = ring_out_id("r_other");
  ASSERT_EQ(0, ep.SetDevice(other, 0));
  EXPECT_EQ(other, ep.GetCurrentDevice(2));
  EXPECT_EQ("r_ringer", playout_name());
  // A later event while the call still rings keeps ringing.
  EXPECT_EQ(1, session_event(in, KS_SESSION_ALERTING));
  in->SetState('C');
  EXPECT_EQ(0, session_event(in, KS_SESSION_CONNECTED));
  EXPECT_TRUE(ep.lines.Has("KSeptBase:stop-ringtone(1)"));
  EXPECT_EQ(0, KSeptBase::Instance()->RingKind());
  EXPECT_EQ("r_other", playout_name());
  EXPECT_EQ(other, ep.GetCurrentDevice(2));
  EXPECT_EQ("", StreamsBecome(""));
}

// The RMS amplitude of 3.5 s of the sink's monitor (parec needs about 2 s to start).
double RecordRms(const sp_test::PulseDaemon& daemon, const std::string& sink, const std::string& file) {
  const std::string rec = "PULSE_SERVER=" + daemon.Server() + " timeout 3.5 parec -d " + sink +
                          ".monitor --file-format=wav " + file + " >/dev/null 2>&1";
  if (system(rec.c_str()) == -1) return -1;
  const std::string stat = sp_test::command_output("timeout 20 sox " + file + " -n stat 2>&1");
  const size_t at = stat.find("RMS     amplitude:");
  return at == std::string::npos ? -1 : atof(stat.c_str() + at + 18);
}

TEST_F(RingTest, TheRingerSinkCarriesTheToneWhileItRingsAndSilenceAfter) {
  ASSERT_EQ(0, Init(Setting("ringing_enabled", "5") + Setting("ringing_file", ring)));
  TestCall* in = Call(35, 'r');
  ASSERT_EQ(1, session_event(in, KS_SESSION_RINGING));
  // parec may start late under load: a recording that caught nothing is taken again.
  double ringing = -1;
  for (int i = 0; i < 3 && ringing < 0.1; ++i)
    ringing = RecordRms(daemon, "r_ringer", daemon.Folder() + "/ringing.wav");
  EXPECT_GT(ringing, 0.1) << "the ring file's energy";
  KSeptBase::Instance()->StopRingtone();
  // A recording without samples has no RMS (NaN): taken again too.
  double after = -1;
  for (int i = 0; i < 3 && !(after >= 0); ++i) after = RecordRms(daemon, "r_ringer", daemon.Folder() + "/after.wav");
  EXPECT_LT(after, 0.001);
  EXPECT_GE(after, 0);
  in->SetState('F');
}

TEST_F(RingTest, PolicyOneRingsInTheFrontEndOnlyAndABusyPhoneNotAtAll) {
  ASSERT_EQ(0, Init(Setting("ringing_enabled", "1") + Setting("ringing_file", ring)));
  TestCall* first = Call(41, 'r');
  EXPECT_EQ(1, session_event(first, KS_SESSION_RINGING));
  EXPECT_FALSE(ep.lines.Has("KSeptBase:start-ringtone"));
  EXPECT_EQ("", Streams());
  first->SetState('C');
  EXPECT_EQ(0, session_event(first, KS_SESSION_CONNECTED));
  TestCall* second = Call(42, 'r');
  EXPECT_EQ(0, session_event(second, KS_SESSION_RINGING)) << "a call is in use";
  EXPECT_EQ(-1, KSeptBase::Instance()->PlayRinger(0));
}

TEST_F(RingTest, RingbackWhileAnOutgoingCallProgressesAndMissingFilesAreSkipped) {
  ASSERT_EQ(0, Init(Setting("ringing_enabled", "2")));
  TestCall* out = Call(51, 'i');
  EXPECT_EQ(0, session_event(out, KS_SESSION_IN_PROGRESS));
  EXPECT_TRUE(ep.lines.Has("KSeptBase:skip-ringtone(no ringback_file configured)"));
  TestCall* in = Call(52, 'r');
  out->SetState('F');
  EXPECT_EQ(1, session_event(in, KS_SESSION_RINGING));
  EXPECT_TRUE(ep.lines.Has("KSeptBase:skip-ringtone(no ringing_file configured)"));
  EXPECT_EQ(0, KSeptBase::Instance()->RingKind());
  in->SetState('F');
  ep.Release();
  ep.lines.Clear();
  ASSERT_EQ(0, Init(Setting("ringback_enabled", "2") + Setting("ringback_file", back)));
  TestCall* again = Call(53, 'i');
  EXPECT_EQ(0, session_event(again, KS_SESSION_UNKNOWN)) << "an outgoing call in progress";
  EXPECT_TRUE(ep.lines.Has("KSeptBase:start-ringtone(ringback,tout:0)"));
  EXPECT_EQ(2, KSeptBase::Instance()->RingKind());
  EXPECT_EQ("r_speaker ", StreamsBecome("r_speaker "));
  again->SetState('C');
  EXPECT_EQ(0, session_event(again, KS_SESSION_CONNECTED));
  EXPECT_EQ(0, KSeptBase::Instance()->RingKind());
  EXPECT_EQ("", StreamsBecome(""));
}

TEST_F(RingTest, ARingerStartedOffTheLoopStopsAtItsTimeout) {
  ASSERT_EQ(0, Init(Setting("ringing_enabled", "5") + Setting("ringing_file", ring)));
  ASSERT_EQ(0, ep.Start());
  ASSERT_TRUE(ep.lines.WaitFor("KSeptMLC thread started"));
  ASSERT_EQ(0, KSeptBase::Instance()->PlayRinger(300));
  EXPECT_EQ(1, KSeptBase::Instance()->RingKind());
  EXPECT_TRUE(ep.lines.WaitFor("KSept1pcc(W:100+300)"));
  ASSERT_TRUE(ep.lines.WaitFor("KSeptBase:stop-ringtone(1)"));
  EXPECT_EQ(0, KSeptBase::Instance()->RingKind());
  // The loop restores the speaker just after the line.
  for (int i = 0; i < 400 && playout_name() != "r_speaker"; ++i) usleep(5000);
  EXPECT_EQ("r_speaker", playout_name()) << "the speaker back after the ringer";
  EXPECT_EQ("", StreamsBecome(""));
}

// ---- audio processing and failures, with a fake sound server ---------------------------

class AudioLegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KSeptDevList::Instance().Reset();
    server.Set(plat::kAudioInput, {{"a_mic", "Mic", "Desk", 0}}, "a_mic");
    server.Set(plat::kAudioOutput, {{"a_spk", "Speaker", "Desk", 0}}, "a_spk");
    KSeptDevices::InjectAudioSource(&server);
  }
  void TearDown() override {
    ep.Release();
    // The next tests find no camera or rescan of ours.
    KSeptDevList::Instance().Reset();
    KSeptDevices::InjectAudioSource(nullptr);
    ksept_voe_set_defer(nullptr);
  }
  int Init(const std::string& session = "") {
    return ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")},
                             {"policy/session", session}}));
  }
  plat::FakeAudioDevices server;
  Endpoint ep;
};

TEST_F(AudioLegTest, ProcessingSettingsReachTheEngineAndAreReadBack) {
  // Switched off, the engine keeps (and reports) its mode.
  struct Case {
    std::string settings;
    const char* line;
  };
  const Case cases[] = {
      {"", "KSeptBase:AGC(off/1),EC(off/1),NS(off/1)"},
      {Setting("noise_suppression", "8"), "KSeptBase:AGC(off/1),EC(off/1),NS(on/2)"},
      {Setting("agc_mode", "3") + Setting("echo_control", "4") + Setting("noise_suppression", "5"),
       "KSeptBase:AGC(on/3),EC(on/4),NS(on/5)"},
      {Setting("agc_mode", "0") + Setting("noise_suppression", "6"), "KSeptBase:AGC(off/1),EC(off/1),NS(on/6)"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, Init(c.settings));
    KSeptBase::Instance()->SetAudioProcessing();
    EXPECT_TRUE(ep.lines.Has(c.line)) << c.settings;
    ep.Release();
    // The next tests find no camera or rescan of ours.
    KSeptDevList::Instance().Reset();
    ep.lines.Clear();
  }
  // The voice glue sets it when it sets a channel up.
  ASSERT_EQ(0, Init(Setting("noise_suppression", "8")));
  KSeptVoiceLeg leg;
  leg.leg_id = 9;
  int channel = -1;
  ASSERT_EQ(0, KSeptBase::GetVoiceEngine()->SetupChannel(&channel, &leg));
  EXPECT_TRUE(ep.lines.Has("KSeptBase:AGC(off/1),EC(off/1),NS(on/2)"));
  webrtc::VoEAudioProcessing* apm = webrtc::VoEAudioProcessing::GetInterface(KSeptBase::GetVoiceEngine()->Engine());
  bool on = false;
  webrtc::NsModes mode = webrtc::kNsUnchanged;
  ASSERT_EQ(0, apm->GetNsStatus(on, mode));
  EXPECT_TRUE(on);
  EXPECT_EQ(webrtc::kNsConference, mode);
  apm->Release();
  ksept_voe_set_defer([](int, void (*callback)(void*), void* data) { callback(data); });
  KSeptBase::GetVoiceEngine()->StopAudio(channel, 1);
}

TEST_F(AudioLegTest, AFailureAfterANewLegIsRetried600msLaterOnceOnly) {
  ASSERT_EQ(0, Init());
  ASSERT_EQ(0, ep.Start());
  ASSERT_TRUE(ep.lines.WaitFor("KSeptMLC thread started"));
  KSeptBase* b = KSeptBase::Instance();
  // A failure before any leg: reported, not retried.
  ks_device_local_audio_started(0, 2, 0);
  ASSERT_TRUE(ep.lines.WaitFor("ks_device_init_failed(bitmask=2)"));
  KSeptVoiceLeg leg;
  leg.channel = 77;  // bound to no engine channel: its start is aborted, and logged
  b->AddRTPconn(&leg);
  const int64_t t0 = ks_time_ms64();
  ks_device_local_audio_started(0, 1, 0);
  ASSERT_TRUE(ep.lines.WaitFor("restart-failed-audio(failed:3,retrying:3)"));
  EXPECT_GE(ks_time_ms64() - t0, 550);
  ASSERT_TRUE(ep.lines.WaitFor("VoE:start-audio(ch:77)-aborted"));
  EXPECT_EQ(0u, b->FailedAudio());
  // The leg-added flag went with the retry.
  ks_device_local_audio_started(0, 1, 0);
  for (int i = 0; i < 400 && ep.lines.Count("ks_device_init_failed(bitmask=1)") < 2; ++i) usleep(5000);
  ASSERT_EQ(2, ep.lines.Count("ks_device_init_failed(bitmask=1)"));
  usleep(800 * 1000);
  EXPECT_EQ(1, ep.lines.Count("restart-failed-audio("));
  {
    std::lock_guard<std::mutex> lock(ep.device_lock);
    int failures = 0;
    for (size_t i = 0; i < ep.device_events.size(); ++i) failures += ep.device_events[i] == KS_DEVICE_INIT_FAILED;
    EXPECT_EQ(3, failures);
  }
  b->RemoveRTPconn(&leg);
}

TEST_F(AudioLegTest, TheFrontEndsRetryOfFailedAudioRunsOnTheLoopForTheFailedKindsOnly) {
  // Without an engine nothing is posted.
  EXPECT_NE(0, ep.RestartFailedAudio(3));
  ASSERT_EQ(0, Init());
  ASSERT_EQ(0, ep.Start());
  ASSERT_TRUE(ep.lines.WaitFor("KSeptMLC thread started"));
  // The output failed before any leg: reported, not retried by the engine itself.
  ks_device_local_audio_started(0, 2, 0);
  ASSERT_TRUE(ep.lines.WaitFor("ks_device_init_failed(bitmask=2)"));
  // The input's retry misses the failed bit; the posts run in order, so the second's line
  // shows that the first has run.
  EXPECT_EQ(0, ep.RestartFailedAudio(1));
  EXPECT_EQ(0, ep.RestartFailedAudio(3));
  ASSERT_TRUE(ep.lines.WaitFor("restart-failed-audio(failed:2,retrying:3)"));
  EXPECT_EQ(1, ep.lines.Count("restart-failed-audio("));
  EXPECT_EQ(0u, KSeptBase::Instance()->FailedAudio());
}

TEST_F(AudioLegTest, ADeviceWhoseEngineIndexMovedIsSelectedAgain) {
  server.Set(plat::kAudioInput, {{"a_mic", "Mic", "Desk", 0}, {"a_usb", "USB Mic", "USB", 0}}, "a_mic");
  ASSERT_EQ(0, Init());
  const int usb = KSeptDevTable::ForKind(1)->GetId("a_usb");
  ASSERT_EQ(0, ep.SetDevice(usb, 0));
  webrtc::NullEngineDevices d;
  webrtc::null_engine_devices(KSeptBase::GetVoiceEngine()->Engine(), &d);
  ASSERT_EQ(1, d.recording);
  const int sets = d.recording_sets;
  // The first input unplugged: the selected one is now the engine's device 0.
  server.Set(plat::kAudioInput, {{"a_usb", "USB Mic", "USB", 0}}, "a_usb");
  KSeptDevice::Scan(0);
  webrtc::null_engine_devices(KSeptBase::GetVoiceEngine()->Engine(), &d);
  EXPECT_EQ(0, d.recording);
  EXPECT_EQ(sets + 1, d.recording_sets);
  EXPECT_EQ(usb, ep.GetCurrentDevice(1));
}

TEST_F(AudioLegTest, ErrorBitsStopTheLegsWhoseAudioRuns) {
  ASSERT_EQ(0, Init());
  KSeptVoiceLeg running, idle;
  running.leg_id = 1;
  idle.channel = 88;
  int channel = -1;
  ASSERT_EQ(0, KSeptBase::GetVoiceEngine()->SetupChannel(&channel, &running));
  for (int i = 0; i < 400 && !ksept_voe_audio_started(channel); ++i) usleep(5000);
  ASSERT_TRUE(ksept_voe_audio_started(channel));
  ASSERT_EQ(0, ep.Start());
  ASSERT_TRUE(ep.lines.WaitFor("KSeptMLC thread started"));
  KSeptBase::Instance()->AddRTPconn(&running);
  KSeptBase::Instance()->AddRTPconn(&idle);
  ks_device_local_audio_started(0, 0, 2);
  ASSERT_TRUE(ep.lines.WaitFor("VoE:audio-stopped(ch:" + std::to_string(channel) + ","));
  EXPECT_TRUE(ep.lines.Has("KSeptBase:stop-audio(ch:" + std::to_string(channel) + ")"));
  EXPECT_FALSE(ep.lines.Has("KSeptBase:stop-audio(ch:88)")) << "its audio never ran";
  EXPECT_FALSE(ksept_voe_audio_started(channel));
  ASSERT_TRUE(ep.lines.WaitFor("ks_device_init_failed(bitmask=2)"));
  KSeptBase::Instance()->RemoveRTPconn(&running);
  KSeptBase::Instance()->RemoveRTPconn(&idle);
  ksept_voe_set_defer([](int, void (*callback)(void*), void* data) { callback(data); });
  KSeptBase::GetVoiceEngine()->StopAudio(channel, 1);
}

}  // namespace
