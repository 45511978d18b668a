// The voice engine glue over our own engine on the dummy layer: the audio layer setting,
// initialisation, the persistent channel, channel set-up with codecs, VAD and receive
// AGC, the start thread, stop, release with the temporary channel and the deferred
// delete, packet routing and device errors.
#include "media/KSeptVoiceEngine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "core/tests/ks_endpoint_fixture.h"
#include "media/DummyAudio.h"
#include "media/KSeptCodec.h"
#include "media/ksept_codecs.h"
#include "signalling/KSeptSIPconn.h"
#include "media_test_log.h"
#include "platform/voice/voe_pulse_device.h"
#include "testsupport/pulse_daemon.h"

namespace {

using ks_test::Document;
using ks_test::LogLines;

TEST(VoiceGlue, AudioLayerSetting) {
  struct Case {
    int value, layer;
    bool keepalive;
    int bits;
  };
  // The value splits into thousands for the bits, 500 for the keepalive and a remainder for the
  // layer: 2507 is 2 * 1000 + 500 + 7, so bits 2, keepalive on and remainder 7, which maps to
  // layer 5. The remainders 3, 4 and 99 come out as layer 0.
  const Case cases[] = {{2, 2, false, 0},  {502, 2, true, 0}, {3005, 5, false, 3}, {3, 0, false, 0},
                        {7, 5, false, 0},  {1002, 2, false, 1}, {0, 0, false, 0},  {1, 1, false, 0},
                        {4, 0, false, 0},  {2507, 5, true, 2},  {99, 0, false, 0}};
  for (const Case& c : cases) {
    const ksept_audio_layer d = ksept_audio_layer_decode(c.value);
    EXPECT_EQ(c.layer, d.layer) << c.value;
    EXPECT_EQ(c.keepalive, d.keepalive) << c.value;
    EXPECT_EQ(c.bits, d.perchan_bits) << c.value;
  }
  EXPECT_STREQ("core", ksept_audio_layer_name(2));
  EXPECT_STREQ("dummy", ksept_audio_layer_name(5));
  EXPECT_STREQ("default", ksept_audio_layer_name(0));
  EXPECT_STREQ("unsupported", ksept_audio_layer_name(9));
}

// Packets a leg's transport was handed.
class CountingTransport : public webrtc::Transport {
 public:
  // Reporting the full length tells the sender that the packet went out whole, so the engine sees
  // no transport error.
  int SendPacket(int, const void*, size_t len) override {
    ++rtp;
    return static_cast<int>(len);
  }
  int SendRTCPPacket(int, const void*, size_t len) override {
    ++rtcp;
    return static_cast<int>(len);
  }
  // Atomic because the engine sends while the test thread polls the count.
  std::atomic<int> rtp{0};
  std::atomic<int> rtcp{0};
};

// Holds the latest report plus a running count. The start thread can write it while the test
// reads, so every access goes through m. A value of -1 means that nothing was reported since
// SetUp.
struct Report {
  std::mutex m;
  int started = -1, failed = -1, error = -1, calls = 0;
};
Report g_report;
// The hook takes a plain function pointer, which leaves no room for a fixture pointer; that is why
// the result lands in a global. A new report overwrites the three values, and only calls
// accumulates.
void record_report(int started, int failed, int error) {
  std::lock_guard<std::mutex> lock(g_report.m);
  g_report.started = started;
  g_report.failed = failed;
  g_report.error = error;
  ++g_report.calls;
}

// The deferred delete on a thread of its own (no main loop in these tests).
void defer_on_thread(int ms, void (*callback)(void*), void* data) {
  // The lambda copies its arguments because this function returns before the sleep is over.
  // Nothing joins the thread, so the callback can run after the test has moved on.
  std::thread([=] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    callback(data);
  }).detach();
}

// The deferred deletes, kept for the test to fire when it likes.
struct Deferred {
  int ms;
  void (*callback)(void*);
  void* data;
};
std::mutex g_deferred_lock;
std::vector<Deferred> g_deferred;
void defer_kept(int ms, void (*callback)(void*), void* data) {
  std::lock_guard<std::mutex> lock(g_deferred_lock);
  g_deferred.push_back(Deferred{ms, callback, data});
}
// The swap empties the list under the lock, so an entry is handed out once. Callers run the
// callbacks after the lock is released, which lets a callback defer again without blocking on it.
std::vector<Deferred> take_deferred() {
  std::lock_guard<std::mutex> lock(g_deferred_lock);
  std::vector<Deferred> out;
  out.swap(g_deferred);
  return out;
}

// The start thread waits until a stop marked its leg (at most 2 s).
void gate_until_stopping(int channel) {
  // 1000 rounds of 2 ms make up the 2 s. The bound turns a stop that never comes into a failed
  // check instead of a hung start thread.
  for (int i = 0; i < 1000 && ksept_voe_audio_state(channel) != KSEPT_AUDIO_STOPPING; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Threads of this process with the name.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  // -1 differs from every real count, so an unreadable /proc fails a check for 0 threads rather
  // than passing it.
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A thread may exit between the directory read and this open; getline then fails and the
    // thread is not counted.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  closedir(d);
  return n;
}

// Runs the glue with its process-wide hooks pointed at this file's recorders: reports go to
// g_report, deferred deletes to a thread or to g_deferred. A test that needs another hook sets it
// after SetUp and before the call that triggers it, and TearDown clears them for the next test.
class VoiceGlueDummy : public ::testing::Test {
 protected:
  void SetUp() override {
    ks_test::StartTestLog(config, logger, lines);
    ksept_voice_use_real_engine(true);
    ksept_voe_set_audio_report(&record_report);
    ksept_voe_set_defer(&defer_on_thread);
    {
      std::lock_guard<std::mutex> lock(g_report.m);
      // g_report outlives a single test, so without this reset an earlier test's count could
      // satisfy WaitReport at once.
      g_report.started = g_report.failed = g_report.error = -1;
      g_report.calls = 0;
    }
  }
  void TearDown() override {
    // The engine goes first, while the hooks and the logger its shutdown may use are still in
    // place.
    voice.reset();
    ksept_voe_set_audio_report(nullptr);
    ksept_voe_set_defer(nullptr);
    ksept_voe_set_start_gate(nullptr);
    // Kept deletes that a test did not take still get their callback, here with the engine already
    // gone. The hook is cleared beforehand, so no new entry is expected meanwhile.
    for (const Deferred& d : take_deferred()) d.callback(d.data);
    unsetenv("KCTI_AUDIO_LAYER");
    logger.reset();
  }
  // Sets the variable before the engine is built, then initialises and builds the codecs. The
  // reset constructs the new engine before it destroys an old one, so a test that starts twice
  // empties voice first to keep the two from overlapping. A failed ASSERT leaves only this helper;
  // the calling test runs on.
  void Start(const char* layer) {
    setenv("KCTI_AUDIO_LAYER", layer, 1);
    voice.reset(new KSeptVoiceEngine());
    ASSERT_EQ(0, voice->Init());
    ksept_engine_codecs_build();
  }
  int ReportCalls() {
    std::lock_guard<std::mutex> lock(g_report.m);
    return g_report.calls;
  }
  // Polls for up to 300 * 10 ms = 3 s until at least that many reports arrived since SetUp. The
  // lock is taken per poll, not across the sleep, or the reporting thread could not get in.
  bool WaitReport(int calls) {
    for (int i = 0; i < 300 && ReportCalls() < calls; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ReportCalls() >= calls;
  }
  std::unique_ptr<KsEpConfig> config;
  std::unique_ptr<KsLogger> logger;
  LogLines lines;
  std::unique_ptr<KSeptVoiceEngine> voice;
};

TEST_F(VoiceGlueDummy, InitLogsTheLayerAndThePersistentChannelRunsItsStates) {
  Start("3005");
  EXPECT_TRUE(lines.Has("VoE:Init(3005:dummy)"));
  EXPECT_TRUE(lines.Has("AudioLayer=5:dummy"));
  EXPECT_EQ(5, voice->AudioLayer());
  // 3005 is 3 * 1000 + 5, and the state starts out equal to those bits, 3. Opening moves it to 5,
  // and Terminate to 6.
  EXPECT_EQ(3, voice->PerchanState());
  ksept_perchan_open(voice.get());
  EXPECT_TRUE(lines.Has("PerchanOpen(trying,dev=3000)"));
  EXPECT_TRUE(lines.Has("perchan-playout-started(ch="));
  EXPECT_TRUE(lines.Has("perchan-recording-started(rc:0)"));
  EXPECT_EQ(5, voice->PerchanState());
  // A second open in state 5 takes the ready path instead of the trying one, so callers may repeat
  // the call.
  ksept_perchan_open(voice.get());
  EXPECT_TRUE(lines.Has("PerchanOpen(ready,dev=3000)"));
  EXPECT_TRUE(voice->Device()->Playing());
  voice->Terminate();
  EXPECT_EQ(6, voice->PerchanState());
}

// Without a layer named anywhere the engine probes the sound server: none answering gives
// the dummy device, announced before the layer line; a named layer, or a server that
// answers, keeps the sound server's device.
TEST_F(VoiceGlueDummy, UnnamedLayerFallsBackToTheDummyDeviceOnlyWithoutASoundServer) {
  if (!sp_test::PulseDaemon::Available()) GTEST_SKIP() << "pulseaudio or pactl missing";
  // getenv's pointer may go stale once setenv runs, so the text is copied now. Later, saved is
  // used only to tell an unset variable from an empty one.
  const char* saved = getenv("PULSE_SERVER");
  const std::string kept = saved ? saved : "";
  char folder[] = "/tmp/voe_noserver_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  // The folder is new and nothing creates this socket in it, so a connection attempt has to fail.
  const std::string nowhere = std::string("unix:") + folder + "/native";
  sp_test::PulseDaemon daemon;
  ASSERT_TRUE(daemon.Start(60));
  const struct {
    const char* name;
    const char* layer;  // KCTI_AUDIO_LAYER, null: unset
    bool server;        // PULSE_SERVER names the test daemon, else a socket where nothing listens
    int chosen;  // the layer the engine took
    int active;  // what its device answers
    bool fallback;
  } cases[] = {
      {"nothing named, no server", nullptr, false, 5, 5, true},
      {"an empty variable names nothing", "", false, 5, 5, true},
      {"layer 0 named, no server", "0", false, 0, 0, false},
      {"layer 2 named, no server", "2", false, 2, 0, false},
      {"nothing named, a server", nullptr, true, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log gathers lines across the cases; without clearing it, the count of fallback lines
    // would include those of earlier cases.
    lines.Clear();
    setenv("PULSE_SERVER", c.server ? daemon.Server().c_str() : nowhere.c_str(), 1);
    // Checks the case's own premise first, so that a daemon problem is not mistaken for a wrong
    // choice of layer.
    EXPECT_EQ(c.server, plat::sound_server_reachable());
    if (c.layer)
      setenv("KCTI_AUDIO_LAYER", c.layer, 1);
    else
      unsetenv("KCTI_AUDIO_LAYER");
    voice.reset(new KSeptVoiceEngine());
    ASSERT_EQ(0, voice->Init());
    EXPECT_EQ(c.fallback ? 1 : 0, lines.Count("VoE:no-sound-server(fallback:dummy)"));
    // The logged layer is the device's answer and can differ from the chosen one: with layer 2
    // named and no server, AudioLayer() gives 2 while the line reads AudioLayer=0:default.
    const std::string active = "AudioLayer=" + std::to_string(c.active) + ":" + (c.active == 5 ? "dummy" : "default");
    EXPECT_TRUE(lines.Has(active)) << active;
    EXPECT_EQ(c.chosen, voice->AudioLayer());
    if (c.fallback) {
      const std::vector<std::string> all = lines.All();
      // The list's size stands for not found, and the first match wins. If the fallback line were
      // missing, its index would be the size, which is not below the layer's, so the check fails.
      size_t fallback = all.size(), layer = all.size();
      for (size_t i = 0; i < all.size(); ++i) {
        if (fallback == all.size() && all[i].find("no-sound-server") != std::string::npos) fallback = i;
        if (layer == all.size() && all[i].find("AudioLayer=") != std::string::npos) layer = i;
      }
      EXPECT_LT(fallback, layer) << "the fallback line comes first";
    }
    // Ends this engine before the next case changes PULSE_SERVER and builds another.
    voice.reset();
  }
  // The environment is shared by the whole process; a variable that was unset has to be unset
  // again, not left as an empty string.
  if (saved)
    setenv("PULSE_SERVER", kept.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
  sp_test::command_output(std::string("rm -rf '") + folder + "'");
}

TEST_F(VoiceGlueDummy, NoPersistentChannelWithoutTheBits) {
  Start("7");
  EXPECT_TRUE(lines.Has("VoE:Init(7:dummy)"));
  // 7 has no thousands, so the bits are 0 and the state stays 0. The open then returns before it
  // logs even an attempt.
  EXPECT_EQ(0, voice->PerchanState());
  ksept_perchan_open(voice.get());
  EXPECT_FALSE(lines.Has("PerchanOpen("));
}

TEST_F(VoiceGlueDummy, ChannelSetUpStartsSendsAndIsReleased) {
  Start("5");
  std::unique_ptr<KSeptCodec> opus(KSeptSIPconn::CreateCodec(7));
  ASSERT_NE(nullptr, opus->AudioRecv());
  opus->Configure(111, 111, nullptr);
  // The leg points at this transport and at the codec, while the engine lives on until TearDown,
  // after this body's locals are gone. The channel therefore has to be released before the body
  // ends.
  CountingTransport wire;
  KSeptVoiceLeg leg;
  leg.leg_id = 74;
  leg.call_id = 7;
  leg.codec = opus.get();
  leg.te_payload_type = 101;
  leg.local_ssrc = 0x1234;
  leg.transport = &wire;
  int channel = -1;
  // Setting up the channel also launches the start thread, which is why a report arrives below
  // without a call to StartAudioAsync.
  ASSERT_EQ(0, voice->SetupChannel(&channel, &leg));
  ASSERT_GE(channel, 0);
  EXPECT_EQ(channel, leg.channel);
  EXPECT_TRUE(lines.Has("KSeptRTPconn(74):audio-codec-in=opus/48000(pt=111)"));
  EXPECT_TRUE(lines.Has("KSeptRTPconn(74):audio-codec-in=CN(pt="));
  EXPECT_TRUE(lines.Has("KSeptRTPconn(74):audio-codec-out=opus/48000(pt=111)"));
  EXPECT_TRUE(lines.Has("KSeptRTPconn(74):VAD(off/0),DTX(on),ok"));
  EXPECT_FALSE(lines.Has("RxAGC"));
  ASSERT_TRUE(WaitReport(1));
  {
    std::lock_guard<std::mutex> lock(g_report.m);
    // A bit mask: 2 is playout, as the failing playout test shows with started 1 and failed 2.
    // Here 3 means that both bits started.
    EXPECT_EQ(3, g_report.started);
    EXPECT_EQ(0, g_report.failed);
  }
  const std::string started = "VoE:audio-started(ch:" + std::to_string(channel) + "),recv:ok(";
  EXPECT_TRUE(lines.Has("VoE:start-audio-async(ch:" + std::to_string(channel) + ")"));
  EXPECT_TRUE(lines.Has(started));
  EXPECT_TRUE(lines.Has("play:ok("));
  EXPECT_TRUE(ksept_voe_audio_started(channel));
  EXPECT_EQ(7, ksept_voe_call_of_channel(channel));
  // The dummy device's silence goes out on the leg's transport.
  for (int i = 0; i < 200 && wire.rtp < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(wire.rtp.load(), 5);

  // Unbinds the leg at once but leaves the channel itself to the deferred delete. The checks up to
  // the channel-deleted wait run in the gap between the two.
  voice->ReleaseChannel(&leg);
  EXPECT_EQ(-1, leg.channel);
  EXPECT_FALSE(ksept_voe_audio_started(channel));
  EXPECT_EQ(-1, ksept_voe_call_of_channel(channel));
  EXPECT_TRUE(lines.Has("VoE:tmp-chan-open(ch:"));
  EXPECT_TRUE(lines.Has("VoE:audio-stopped(ch:" + std::to_string(channel) + ","));
  EXPECT_TRUE(lines.Has(",final)"));
  EXPECT_TRUE(lines.WaitFor("VoE:tmp-chan-closed(ch:"));
  // The temporary channel closes after about 200 ms and the delete is due after 1000 ms, so the
  // channel must still exist here.
  EXPECT_FALSE(lines.Has("VoE:channel-deleted(ch:" + std::to_string(channel) + ")"));
  // Twelve bytes are the size of a bare RTP header, and 0x80 sets version 2 with no padding,
  // extension or CSRC entries.
  const uint8_t packet[12] = {0x80};
  // A late packet is dropped but still answered with its full length, so the sender sees no error.
  EXPECT_EQ(12, ksept_voe_transport()->SendPacket(channel, packet, 12));
  EXPECT_TRUE(lines.Has("late-RTP(ch:" + std::to_string(channel) + "),dropped"));
  EXPECT_EQ(12, ksept_voe_transport()->SendRTCPPacket(channel, packet, 12));
  EXPECT_TRUE(lines.Has("late-RTCP(ch:" + std::to_string(channel) + "),dropped"));
  EXPECT_TRUE(lines.WaitFor("VoE:channel-deleted(ch:" + std::to_string(channel) + ")"));
  // A start for a channel no leg is bound to does nothing.
  ASSERT_EQ(0, voice->StartAudioAsync(channel));
  // StartAudioAsync returns 0 even for an unbound channel, since the decision falls on the thread.
  // The join makes sure that the aborted line is written before it is looked for.
  voice->JoinStartThread();
  EXPECT_TRUE(lines.Has("VoE:start-audio(ch:" + std::to_string(channel) + ")-aborted"));
}

TEST_F(VoiceGlueDummy, StopBeforeTheStartThreadTakesTheLockAborts) {
  Start("5");
  // Must be in place before SetupChannel, which launches the start thread; otherwise the thread
  // could start the audio before the stop arrives.
  ksept_voe_set_start_gate(&gate_until_stopping);
  std::unique_ptr<KSeptCodec> pcmu(KSeptSIPconn::CreateCodec(3));
  pcmu->Configure(0, 0, nullptr);
  CountingTransport wire;
  KSeptVoiceLeg leg;
  leg.codec = pcmu.get();
  leg.transport = &wire;
  int channel = -1;
  ASSERT_EQ(0, voice->SetupChannel(&channel, &leg));
  const std::string ch = std::to_string(channel);
  // The 0 keeps the channel for a later restart, where 1 makes the stop final and defers a delete.
  // The checks that follow have no join before them, so they rely on the start thread having given
  // up by the time this returns.
  voice->StopAudio(channel, 0);
  // Removed before the restart below, where no stop comes and the gate would hold the thread for
  // its full 2 s.
  ksept_voe_set_start_gate(nullptr);
  EXPECT_TRUE(lines.Has("VoE:start-audio(ch:" + ch + ")-aborted"));
  EXPECT_FALSE(lines.Has("VoE:start-audio-async(ch:" + ch + ")"));
  EXPECT_FALSE(lines.Has("VoE:audio-started(ch:" + ch + ")"));
  // An aborted start is neither a success nor a failure, so no report is made.
  EXPECT_EQ(0, ReportCalls());
  EXPECT_FALSE(voice->Device()->Playing());
  // The stop puts the leg back to its state before the start, which is what allows another
  // StartAudioAsync. After a release the state is -1 instead.
  EXPECT_EQ(KSEPT_AUDIO_SETUP, ksept_voe_audio_state(channel));
  // The core's restart after the stop starts it.
  ASSERT_EQ(0, voice->StartAudioAsync(channel));
  voice->JoinStartThread();
  EXPECT_TRUE(lines.Has("VoE:audio-started(ch:" + ch + "),recv:ok("));
  EXPECT_EQ(KSEPT_AUDIO_STARTED, ksept_voe_audio_state(channel));
  voice->ReleaseChannel(&leg);
  EXPECT_EQ(-1, ksept_voe_audio_state(channel));
}

TEST_F(VoiceGlueDummy, DeferredDeleteAfterTheEngineWentTouchesNothing) {
  // Replaces the thread that SetUp installed, so the test decides whether a delete fires before or
  // after the engine is gone.
  ksept_voe_set_defer(&defer_kept);
  Start("5");
  // No codec and no transport: the set-up still succeeds, and the life of the channel is all that
  // matters here.
  KSeptVoiceLeg leg;
  int channel = -1;
  ASSERT_EQ(0, voice->SetupChannel(&channel, &leg));
  voice->JoinStartThread();
  voice->StopAudio(channel, 1);
  std::vector<Deferred> due = take_deferred();
  ASSERT_EQ(1u, due.size());
  EXPECT_EQ(1000, due[0].ms);
  voice.reset();
  // Fires with no engine left, so the callback must find that out without reaching into the
  // destroyed object.
  due[0].callback(due[0].data);
  EXPECT_FALSE(lines.Has("VoE:channel-deleted("));
  // Terminated and initialised again: the old timer leaves the new channels alone.
  Start("5");
  ASSERT_EQ(0, voice->SetupChannel(&channel, &leg));
  voice->JoinStartThread();
  voice->StopAudio(channel, 1);
  due = take_deferred();
  ASSERT_EQ(1u, due.size());
  // The engine object stays the same here, so finding it alive is not enough: the callback must
  // also notice that its channel belongs to the time before this Terminate.
  voice->Terminate();
  ASSERT_EQ(0, voice->Init());
  due[0].callback(due[0].data);
  EXPECT_FALSE(lines.Has("VoE:channel-deleted("));
  // While the engine lives the timer deletes.
  ASSERT_EQ(0, voice->SetupChannel(&channel, &leg));
  voice->JoinStartThread();
  voice->StopAudio(channel, 1);
  due = take_deferred();
  ASSERT_EQ(1u, due.size());
  // The counterpart to the two checks above: the same callback does log a delete when its engine
  // is still running, so the missing lines were not due to a callback that does nothing.
  due[0].callback(due[0].data);
  EXPECT_TRUE(lines.Has("VoE:channel-deleted(ch:" + std::to_string(channel) + ")"));
}

TEST_F(VoiceGlueDummy, KeepaliveThreadRunsUntilTerminate) {
  Start("5");
  EXPECT_FALSE(voice->KeepaliveRunning());
  EXPECT_EQ(0, threads_named("keepalive"));
  // Destroys the first engine before Start constructs the next, so that a single engine accounts
  // for the threads counted below.
  voice.reset();
  Start("505");
  EXPECT_TRUE(lines.Has("VoE:Init(505:dummy)"));
  ASSERT_TRUE(voice->KeepaliveRunning());
  // The running flag can be true before the new thread carries its name, so the count is polled
  // for up to 200 * 5 ms = 1 s.
  for (int i = 0; i < 200 && threads_named("keepalive") != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(1, threads_named("keepalive"));
  EXPECT_TRUE(lines.WaitFor("VoE:keepalive-started"));
  // Terminate wakes it rather than waiting out its second.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause before this gives the thread time to enter its wait. Sitting out the rest of that
  // second would take about 950 ms, well over the 500 ms limit.
  const auto t0 = std::chrono::steady_clock::now();
  voice->Terminate();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_FALSE(voice->KeepaliveRunning());
  // A joined thread's task entry can outlive the join for a moment.
  for (int i = 0; i < 200 && threads_named("keepalive") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(0, threads_named("keepalive"));
}

// The tmp-chan-closed line comes about 200 ms after the open.
TEST_F(VoiceGlueDummy, TemporaryChannelClosesAfter200ms) {
  Start("5");
  const int channel = voice->TmpChanOpen();
  ASSERT_GE(channel, 0);
  EXPECT_TRUE(lines.WaitFor("VoE:tmp-chan-closed(ch:" + std::to_string(channel) + ","));
  for (const std::string& l : lines.All()) {
    const size_t at = l.find("VoE:tmp-chan-closed(");
    if (at == std::string::npos) continue;
    // Reads the number after the first comma behind the prefix: a line with (ch:3,201 gives 201.
    // atoi stops at the first character that is not a digit.
    const int ms = atoi(l.c_str() + l.find(',', at) + 1);
    EXPECT_GE(ms, 195);
    EXPECT_LT(ms, 1000);
  }
}

TEST_F(VoiceGlueDummy, VadDtxAndReceiveAgcFromTheOptions) {
  struct Case {
    int codec;
    const char* dtx;
    const char* agc;
    const char* target;
    const char* gain;
    const char* vad_line;
    const char* agc_line;  // null: no receive AGC call
  };
  // The first two rows differ in the codec alone: with DTX set, codec 6 keeps VAD off while codec
  // 3 turns it on at the configured level 2. In the AGC rows, 0 and 11 both become target 3, and 1
  // and 21 both become gain 9, so a refused value is replaced by a default rather than moved to
  // the nearest limit; 6 and 12 pass unchanged.
  const Case cases[] = {
      {6, "1", "", "", "", "VAD(off/0)", nullptr},
      {3, "1", "", "", "", "VAD(on/2)", nullptr},
      {3, "0", "4", "0", "1", "VAD(off/0)", "  target:3dBov,gain:9dB,limiter:on"},
      {3, "0", "4", "11", "21", "VAD(off/0)", "  target:3dBov,gain:9dB,limiter:on"},
      {3, "0", "4", "6", "12", "VAD(off/0)", "  target:6dBov,gain:12dB,limiter:on"},
  };
  Start("5");
  // One engine and one log serve the whole table, so the legs get the ids 91 to 95 and the prefix
  // picks out the lines of the current case.
  long id = 90;
  for (const Case& c : cases) {
    std::string session = ks_test::Setting("dtx_mode", c.dtx) + ks_test::Setting("vad_level", "2");
    // An empty string leaves the setting out of the document altogether, which is not the same as
    // a setting with an empty value.
    if (*c.agc) session += ks_test::Setting("rx_agc_mode", c.agc);
    if (*c.target) session += ks_test::Setting("rx_agc_target", c.target);
    if (*c.gain) session += ks_test::Setting("rx_agc_gain", c.gain);
    const std::string doc = Document({{"policy/session", session}});
    KsEpConfig options(nullptr, "Phone", "1.0");
    options.Parse(doc.data(), static_cast<int>(doc.size()));
    // Has to come before SetupChannel, which applies the options. They are a local of this loop
    // round, so the pointer is taken back at the end of it.
    voice->SetOptions(&options);
    std::unique_ptr<KSeptCodec> codec(KSeptSIPconn::CreateCodec(c.codec));
    KSeptVoiceLeg leg;
    leg.leg_id = ++id;
    leg.codec = codec.get();
    int channel = -1;
    voice->SetupChannel(&channel, &leg);
    // Lets the start run to its end, so that the stop below does not abort it and the log is
    // complete for the checks.
    voice->JoinStartThread();
    const std::string prefix = "KSeptRTPconn(" + std::to_string(id) + "):";
    EXPECT_TRUE(lines.Has(prefix + c.vad_line)) << id;
    EXPECT_EQ(c.agc_line != nullptr, lines.Has(prefix + "RxAGC(on/4),ok")) << id;
    if (c.agc_line) {
      EXPECT_TRUE(lines.Has(c.agc_line)) << id;
    }
    voice->StopAudio(channel, 1);
    voice->SetOptions(nullptr);
  }
}

TEST_F(VoiceGlueDummy, PlayoutStartFailureReportsItsBits) {
  setenv("KCTI_AUDIO_LAYER", "5", 1);
  voice.reset(new KSeptVoiceEngine());
  // A device whose playout cannot start.
  struct NoPlayout : DummyAudio {
    // Playout alone fails; everything else is inherited from the dummy device, so the other half
    // of the start still succeeds.
    int32_t StartPlayout() override { return -1; }
  };
  // The factory is shared by the process and Init is what creates the device. It is swapped in
  // just before Init and put back by Register right after, so later engines get the normal dummy
  // device while this one keeps its own.
  webrtc::AudioDeviceModule::SetDummyDeviceFactory([](int32_t) -> webrtc::AudioDeviceModule* { return new NoPlayout(); });
  ASSERT_EQ(0, voice->Init());
  DummyAudio::Register();
  ksept_engine_codecs_build();
  std::unique_ptr<KSeptCodec> pcmu(KSeptSIPconn::CreateCodec(3));
  pcmu->Configure(0, 0, nullptr);
  CountingTransport wire;
  KSeptVoiceLeg leg;
  leg.codec = pcmu.get();
  leg.transport = &wire;
  int channel = -1;
  voice->SetupChannel(&channel, &leg);
  ASSERT_TRUE(WaitReport(1));
  {
    std::lock_guard<std::mutex> lock(g_report.m);
    // Compared with a full start, which reports 3 and 0, the playout bit has moved from started to
    // failed: 1 and 2.
    EXPECT_EQ(1, g_report.started);
    EXPECT_EQ(2, g_report.failed);
  }
  EXPECT_TRUE(lines.Has("play:failed("));
  EXPECT_TRUE(lines.Has("VoEBase:StartPlayout error "));
  voice->ReleaseChannel(&leg);
}

TEST_F(VoiceGlueDummy, DeviceErrorsAreReported) {
  Start("5");
  // Called directly on the test thread with no channel set up, so the report is there when the
  // call returns and needs no wait.
  ksept_voe_observer()->OnErrorIsReported(webrtc::AudioDeviceObserver::kRecordingError);
  EXPECT_TRUE(lines.Has("VoE:RecordingErrorReported"));
  {
    std::lock_guard<std::mutex> lock(g_report.m);
    EXPECT_EQ(1, g_report.error);
  }
  ksept_voe_observer()->OnErrorIsReported(webrtc::AudioDeviceObserver::kPlayoutError);
  EXPECT_TRUE(lines.Has("VoE:PlaybackErrorReported"));
  {
    std::lock_guard<std::mutex> lock(g_report.m);
    EXPECT_EQ(2, g_report.error);
    // A device error comes through the same report hook as a start, but with nothing in started;
    // the error value, 1 for recording and 2 for playout, tells them apart.
    EXPECT_EQ(0, g_report.started);
    EXPECT_EQ(2, g_report.calls);
  }
  // A code outside the two known ones makes no report, so the count stays at 2.
  ksept_voe_observer()->OnErrorIsReported(static_cast<webrtc::AudioDeviceObserver::ErrorCode>(7));
  EXPECT_EQ(2, ReportCalls());
}

}  // namespace

namespace {

// A device whose mute calls fault.
struct FaultingMute : DummyAudio {
  // Throws an int, not a std::exception, so a handler for std::exception alone would let it
  // escape.
  int32_t SetSpeakerMute(bool) override { throw 1; }
  int32_t SpeakerMute(bool*) const override { throw 1; }
  int32_t SetMicrophoneMute(bool) override { throw 1; }
  int32_t MicrophoneMute(bool*) const override { throw 1; }
};

TEST_F(VoiceGlueDummy, MuteResultsAndAFaultingModule) {
  Start("5");
  // The dummy device has no mute: the module's -1 comes back.
  EXPECT_EQ(-1, voice->SetSpeakerMute(1));
  EXPECT_TRUE(lines.Has("VoE:SpeakerMute(true)"));
  EXPECT_EQ(-1, voice->GetSpeakerMute());
  // -2 marks an argument that is refused, as distinct from -1, the module's own failure, and -3, a
  // module that throws.
  EXPECT_EQ(-2, voice->SetSpeakerMute(-1));
  EXPECT_EQ(-2, voice->SetMicrophoneMute(-1));
  EXPECT_EQ(-1, voice->SetSpeakerVolume(100));
  EXPECT_TRUE(lines.Has("VoE:SetSpeakerVolume(100)"));
  voice.reset();

  // KCTI_AUDIO_LAYER is still 5 from Start, so this engine takes the dummy layer and with it the
  // factory set next.
  voice.reset(new KSeptVoiceEngine());
  webrtc::AudioDeviceModule::SetDummyDeviceFactory([](int32_t) -> webrtc::AudioDeviceModule* { return new FaultingMute(); });
  ASSERT_EQ(0, voice->Init());
  DummyAudio::Register();
  EXPECT_EQ(-3, voice->SetSpeakerMute(1));
  EXPECT_TRUE(lines.Has("VoE:SetSpeakerMute FAILED"));
  // A getter that faults answers 0, unmuted, instead of an error code, while a plain -1 from the
  // module is passed on, as seen above. The setters report the same fault as -3.
  EXPECT_EQ(0, voice->GetSpeakerMute());
  EXPECT_TRUE(lines.Has("VoE:GetSpeakerMute FAILED, assuming unmuted"));
  EXPECT_EQ(-3, voice->SetMicrophoneMute(0));
  EXPECT_TRUE(lines.Has("VoE:SetMicrophoneMute FAILED"));
  EXPECT_EQ(0, voice->GetMicrophoneMute());
  EXPECT_TRUE(lines.Has("VoE:GetMicrophoneMute FAILED, assuming unmuted"));
}

}  // namespace
