// The ring-tone channel over our own engine: the tone played on the engine's playout
// device (a null sink "ringer" of a PulseAudio daemon of the test's own, read back from
// its monitor with parec), silence once the channel closed, and the 500 ms close timer.
// The test thread is the main loop: it reads the command channel and runs ConnLib's
// timers, and the ring tone is started and stopped from other threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/api/ConnStatus.h"
#include "common2/src/conn/api/conn_connection.h"
#include "common2/src/conn/instance/ConnLibInstance.h"
#include "core/KSeptMLC.h"
#include "media/KSeptVoiceEngine.h"
#include "media_test_log.h"
#include "testsupport/pulse_daemon.h"
#include "platform/voice/tests/voe_tone_helper.h"

// Named: the helpers' names recur in the other voice tests of this program.
namespace voice_ring_test {

using ks_test::LogLines;

// The sinks the playing streams go to, by the server's index.
std::string stream_sinks(const sp_test::PulseDaemon& d) {
  std::istringstream lines(d.Run("list short sink-inputs"));
  std::string line, out;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string index, sink;
    f >> index >> sink;
    if (!sink.empty()) out += sink + " ";
  }
  return out;
}

std::string sink_index(const sp_test::PulseDaemon& d, const std::string& name) {
  std::istringstream lines(d.Run("list short sinks"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string index, sink;
    f >> index >> sink;
    if (sink == name) return index;
  }
  return "?";
}

// Mono 16 kHz PCM of a monitor for ms milliseconds.
std::vector<int16_t> parec(const sp_test::PulseDaemon& d, const std::string& source, int ms) {
  const std::string cmd = "PULSE_SERVER=" + d.Server() + " timeout 10 parec -d " + source +
                          " --raw --format=s16le --rate=16000 --channels=1 --latency-msec=20 2>/dev/null | head -c " +
                          std::to_string(ms * 32);
  std::vector<int16_t> out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  int16_t buf[1024];
  size_t n;
  while ((n = fread(buf, 2, 1024, f)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(f);
  return out;
}

double rms(const std::vector<int16_t>& s) {
  double e = 0;
  for (int16_t v : s) e += static_cast<double>(v) * v;
  return s.empty() ? 0 : sqrt(e / s.size());
}

class VoiceRingtone : public ::testing::Test {
 protected:
  // ConnLib for this suite only, unless the program runs it already: the other suites of
  // the program start it once for themselves.
  static void SetUpTestSuite() {
    if (ConnGetInstance(nullptr) == CONN_SUCCESS) return;
    CONN_STARTUP_INFO info = {};
    info.provider = CONN_PROVIDER_SELECT;
    ConnLib* lib = nullptr;
    ASSERT_EQ(0, ConnStartup(&info, nullptr, &lib));
    started_conn = true;
  }
  static void TearDownTestSuite() {
    if (started_conn) ConnCleanup();
    started_conn = false;
  }
  static bool started_conn;
  void SetUp() override {
    ks_test::StartTestLog(config, logger, lines);
    ksept_voice_use_real_engine(true);
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    ks_mlc_set_write_socket(pair[1]);
  }
  void TearDown() override {
    voice.reset();
    ks_mlc_set_write_socket(-1);
    ks_mlc_clear_line_buffer();
    close(pair[0]);
    close(pair[1]);
    unsetenv("KCTI_AUDIO_LAYER");
    logger.reset();
    daemon.Stop();
    if (!folder.empty()) system(("rm -rf '" + folder + "'").c_str());
  }
  void Start(const char* layer) {
    setenv("KCTI_AUDIO_LAYER", layer, 1);
    voice.reset(new KSeptVoiceEngine());
    ASSERT_EQ(0, voice->Init());
  }
  // The main loop's work until done() holds or ms passed.
  bool Pump(const std::function<bool()>& done, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      ks_mlc_dispatch(pair[0]);
      conn_run(CONN_MAIN_LOOP_FLAGS, nullptr, 5);
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }
  // The call on a thread of its own while the test thread runs the loop.
  template <typename F>
  auto OffLoop(F f) -> decltype(f()) {
    decltype(f()) result{};
    std::atomic<bool> finished{false};
    std::thread t([&] {
      result = f();
      finished = true;
    });
    while (!finished) Pump([] { return true; }, 0);
    t.join();
    return result;
  }
  void OffLoopStop() {
    OffLoop([this] {
      voice->StopRingtone();
      return 0;
    });
  }
  std::string Tone(double seconds, int hz) {
    const std::string path = daemon.Folder() + "/ring" + std::to_string(hz) + ".wav";
    const std::string cmd = "timeout 20 sox -n -r 16000 -c 1 -b 16 " + path + " synth " + std::to_string(seconds) +
                            " sine " + std::to_string(hz) + " vol 0.5";
    return system(cmd.c_str()) == 0 ? path : "";
  }
  // A short tone on the dummy device's tests, in a folder of the test's own; "" without sox.
  std::string DummyTone() {
    char path[] = "/tmp/ks_ring_XXXXXX";
    if (!mkdtemp(path)) return "";
    folder = path;
    const std::string file = folder + "/ring.wav";
    return system(("timeout 20 sox -n -r 8000 -c 1 -b 16 " + file + " synth 0.2 sine 440").c_str()) == 0 ? file : "";
  }
  bool HasPeers() {
    return sp_test::PulseDaemon::Available() && system("command -v sox >/dev/null && command -v parec >/dev/null") == 0;
  }

  std::unique_ptr<KsEpConfig> config;
  std::unique_ptr<KsLogger> logger;
  LogLines lines;
  sp_test::PulseDaemon daemon;
  std::unique_ptr<KSeptVoiceEngine> voice;
  int pair[2] = {-1, -1};
  std::string folder;
};

bool VoiceRingtone::started_conn = false;

TEST_F(VoiceRingtone, RingsOnThePlayoutDeviceAndIsSilentAfterTheClose) {
  if (!HasPeers()) GTEST_SKIP() << "pulseaudio, sox or parec missing";
  ASSERT_TRUE(daemon.Start(120));
  ASSERT_GE(daemon.LoadNullSink("speaker", "Speaker", "Speaker"), 0);
  ASSERT_GE(daemon.LoadNullSink("ringer", "Ringer", "Ringer"), 0);
  const std::string tone = Tone(1.0, 440);
  ASSERT_FALSE(tone.empty());
  Start("0");
  webrtc::VoEHardware* hw = webrtc::VoEHardware::GetInterface(voice->Engine());
  int count = 0, ringer = -1;
  hw->GetNumOfPlayoutDevices(count);
  for (int i = 0; i < count; ++i) {
    char name[128], guid[128];
    if (hw->GetPlayoutDeviceName(i, name, guid) == 0 && std::string(guid) == "ringer") ringer = i;
  }
  ASSERT_GE(ringer, 0);
  ASSERT_EQ(0, hw->SetPlayoutDevice(ringer));
  hw->Release();

  // A file that cannot be played: refused, nothing starts playing.
  const std::string missing = daemon.Folder() + "/none.wav";
  EXPECT_FALSE(OffLoop([&] { return voice->PlayRingtone(missing.c_str(), 1.0); }));
  EXPECT_TRUE(lines.Has("VoE:ringtone-failed(" + missing + ")"));
  EXPECT_FALSE(lines.Has("VoE:ringtone-started"));
  EXPECT_FALSE(OffLoop([&] { return voice->PlayRingtone("", 1.0); }));
  // Nothing was opened, so nothing closes.
  Pump([] { return false; }, 600);
  EXPECT_FALSE(lines.Has("VoE:ringtone-channel-closed"));

  ASSERT_TRUE(OffLoop([&] { return voice->PlayRingtone(tone.c_str(), 1.0); }));
  const int ch = voice->RingtoneChannel();
  ASSERT_GE(ch, 0);
  EXPECT_TRUE(lines.Has("VoE:ringtone-play(" + tone + ",ch:" + std::to_string(ch) + ")"));
  ASSERT_TRUE(Pump([&] { return lines.Has("VoE:ringtone-started(ch:" + std::to_string(ch) + ","); }, 2000));
  EXPECT_EQ(sink_index(daemon, "ringer") + " ", stream_sinks(daemon));
  const std::vector<int16_t> ringing = parec(daemon, "ringer.monitor", 600);
  ASSERT_GT(ringing.size(), 4000u);
  EXPECT_GT(rms(ringing), 1000) << "no tone on the ringer";
  EXPECT_GT(goertzel_power(ringing, 16000, 440), 100 * goertzel_power(ringing, 16000, 1000));
  const std::vector<int16_t> speaker = parec(daemon, "speaker.monitor", 300);
  ASSERT_GT(speaker.size(), 2000u);
  EXPECT_LT(rms(speaker), 50) << "the tone went to the speaker";

  OffLoopStop();
  // Until the close the device stays open (silent): a new tone would start at once.
  EXPECT_EQ(sink_index(daemon, "ringer") + " ", stream_sinks(daemon));
  EXPECT_FALSE(lines.Has("VoE:ringtone-channel-closed"));
  ASSERT_TRUE(Pump([&] { return lines.Has("VoE:ringtone-channel-closed(ch:" + std::to_string(ch) + ","); }, 2000));
  EXPECT_EQ("", stream_sinks(daemon));
  const std::vector<int16_t> after = parec(daemon, "ringer.monitor", 300);
  ASSERT_GT(after.size(), 2000u);
  EXPECT_LT(rms(after), 50) << "still ringing after the close";
}

// On the dummy device: no sound server needed for the timer's logic.
TEST_F(VoiceRingtone, SecondToneWithinTheDelayKeepsTheChannelOpen) {
  Start("5");
  const std::string file = DummyTone();
  if (file.empty()) GTEST_SKIP() << "sox missing";
  ASSERT_TRUE(OffLoop([&] { return voice->PlayRingtone(file.c_str(), 0.5); }));
  const int ch = voice->RingtoneChannel();
  OffLoopStop();
  Pump([] { return false; }, 100);
  ASSERT_TRUE(OffLoop([&] { return voice->PlayRingtone(file.c_str(), 0.5); }));
  EXPECT_EQ(ch, voice->RingtoneChannel());
  EXPECT_EQ(2, lines.Count("VoE:ringtone-play(" + file + ",ch:" + std::to_string(ch) + ")"));
  // Well past the first stop's 500 ms: the cancelled timer closed nothing.
  Pump([] { return false; }, 700);
  EXPECT_EQ(0, lines.Count("VoE:ringtone-channel-closed"));
  // A tone replaced while ringing does not close either.
  ASSERT_TRUE(OffLoop([&] { return voice->PlayRingtone(file.c_str(), 1.0); }));
  Pump([] { return false; }, 600);
  EXPECT_EQ(0, lines.Count("VoE:ringtone-channel-closed"));
  // The timer is armed after this moment.
  const auto stopped = std::chrono::steady_clock::now();
  OffLoopStop();
  ASSERT_TRUE(Pump([&] { return lines.Has("VoE:ringtone-channel-closed(ch:" + std::to_string(ch) + ","); }, 2000));
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count();
  EXPECT_GE(waited, 490);
  EXPECT_LT(waited, 1500);
  EXPECT_EQ(1, lines.Count("VoE:ringtone-channel-closed"));
  EXPECT_EQ(3, lines.Count("VoE:ringtone-started(ch:" + std::to_string(ch) + ","));
  // Without a main loop nothing would fire the timer: the stop closes at once.
  ks_mlc_set_write_socket(-1);
  ASSERT_TRUE(voice->PlayRingtone(file.c_str(), 1.0));
  voice->StopRingtone();
  for (int i = 0; i < 200 && lines.Count("VoE:ringtone-channel-closed") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(2, lines.Count("VoE:ringtone-channel-closed(ch:" + std::to_string(ch) + ","));
  ks_mlc_set_write_socket(pair[1]);
}

// A tone that fails between the stop and the close: the open playout still closes.
TEST_F(VoiceRingtone, FailedToneDuringTheDelayStillCloses) {
  Start("5");
  const std::string file = DummyTone();
  if (file.empty()) GTEST_SKIP() << "sox missing";
  ASSERT_TRUE(OffLoop([&] { return voice->PlayRingtone(file.c_str(), 1.0); }));
  OffLoopStop();
  Pump([] { return false; }, 100);
  const std::string missing = folder + "/none.wav";
  EXPECT_FALSE(OffLoop([&] { return voice->PlayRingtone(missing.c_str(), 1.0); }));
  EXPECT_TRUE(Pump([&] { return lines.Has("VoE:ringtone-channel-closed("); }, 2000));
}

// The engine goes while its close timer is pending: the timer fires into nothing.
TEST_F(VoiceRingtone, CloseTimerAfterTheEngineWentTouchesNothing) {
  Start("5");
  const std::string file = DummyTone();
  if (file.empty()) GTEST_SKIP() << "sox missing";
  ASSERT_TRUE(OffLoop([&] { return voice->PlayRingtone(file.c_str(), 1.0); }));
  OffLoopStop();
  Pump([] { return false; }, 50);
  voice.reset();
  Pump([] { return false; }, 700);
  EXPECT_EQ(0, lines.Count("VoE:ringtone-channel-closed"));
}

}  // namespace voice_ring_test
