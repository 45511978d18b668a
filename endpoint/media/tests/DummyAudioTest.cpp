// The paced dummy device: 80 samples pulled every 10 ms, silence delivered only while
// recording, one block after a late pass, its thread's name, its refused controls.
#include "media/DummyAudio.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The monotonic clock keeps wall-clock changes out of the measured gaps. Whole milliseconds are
// returned, so an even 10 ms cadence can read as 9 or 11.
int64_t mono_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// The engine's side: when each block was asked for and what came in.
class Recorder : public webrtc::AudioTransport {
 public:
  // Runs while the test thread may be reading, hence the lock. It counts nonzero samples over all
  // channels, so a single one in the whole run shows up at the end.
  int32_t RecordedDataIsAvailable(const int16_t* samples, size_t n, size_t channels, uint32_t rate) override {
    std::lock_guard<std::mutex> lock(m);
    ++recorded;
    for (size_t i = 0; i < n * channels; ++i) nonzero += samples[i] != 0;
    rec_n = n;
    rec_rate = rate;
    return 0;
  }
  int32_t NeedMorePlayData(size_t n, size_t channels, uint32_t rate, int16_t* out, size_t& n_out) override {
    {
      // The lock covers just the bookkeeping. Held through the stall below, it would block Times()
      // and Recorded() as well.
      std::lock_guard<std::mutex> lock(m);
      play_times.push_back(mono_ms());
      play_n = n;
      play_rate = rate;
    }
    // The exchange clears the flag as it reads it, so one request delays one pull, by more than
    // two 10 ms periods.
    if (stall_once.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // A nonzero fill makes playout distinguishable from silence: if it leaked into the recorded
    // side, the nonzero count would rise.
    for (size_t i = 0; i < n * channels; ++i) out[i] = 1000;
    n_out = n;
    return 0;
  }
  std::vector<int64_t> Times() {
    std::lock_guard<std::mutex> lock(m);
    return play_times;
  }
  int Recorded() {
    std::lock_guard<std::mutex> lock(m);
    return recorded;
  }
  // Guards the counters and times; a test that reads the plain fields directly must take it too.
  std::mutex m;
  std::vector<int64_t> play_times;
  int recorded = 0;
  int nonzero = 0;
  size_t rec_n = 0, play_n = 0;
  uint32_t rec_rate = 0, play_rate = 0;
  std::atomic<bool> stall_once{false};
};

// Compares the name of every thread in the process. A thread that ends during the scan just fails
// to give a line and is passed over.
bool thread_named(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = true;
  }
  closedir(d);
  return found;
}

TEST(DummyAudio, PacesPlayoutAndDeliversSilenceOnlyWhileRecording) {
  // Registration precedes both Create calls, which are expected to yield the dummy device.
  DummyAudio::Register();
  std::unique_ptr<webrtc::AudioDeviceModule> device(webrtc::AudioDeviceModule::Create(31415926, 5));
  ASSERT_NE(nullptr, device);
  webrtc::AudioDeviceModule::AudioLayer layer = webrtc::AudioDeviceModule::kPlatformDefaultAudio;
  EXPECT_EQ(0, device->ActiveAudioLayer(&layer));
  EXPECT_EQ(webrtc::AudioDeviceModule::kDummyAudio, layer);
  std::unique_ptr<webrtc::AudioDeviceModule> seven(webrtc::AudioDeviceModule::Create(1, 7));
  EXPECT_NE(nullptr, dynamic_cast<DummyAudio*>(seven.get()));
  seven.reset();

  webrtc::AudioDeviceBuffer buffer;
  Recorder engine;
  // The callback is in place before playout starts, so the first pulls are recorded too.
  buffer.RegisterAudioCallback(&engine);
  EXPECT_EQ(0, device->Init());
  device->AttachAudioBuffer(&buffer);
  EXPECT_EQ(8000u, buffer.PlayoutSampleRate());
  EXPECT_EQ(1u, buffer.RecordingChannels());
  EXPECT_EQ(0, device->InitPlayout());
  EXPECT_TRUE(device->PlayoutIsInitialized());
  ASSERT_EQ(0, device->StartPlayout());
  EXPECT_TRUE(device->Playing());
  // Playout alone for about 30 periods; pulls may arrive, recorded blocks may not.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(thread_named("dummy"));
  EXPECT_EQ(0, engine.Recorded()) << "no microphone input without recording";

  EXPECT_EQ(0, device->StartRecording());
  // Times() also holds the pulls of the playout-only phase, so the window is cut by these two
  // stamps.
  const int64_t start = mono_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const int64_t end = mono_ms();
  const int recorded = engine.Recorded();
  const std::vector<int64_t> all = engine.Times();
  std::vector<int64_t> window;
  for (int64_t t : all)
    if (t >= start && t <= end) window.push_back(t);
  // Also guarantees that gaps is not empty when its middle element is read below.
  ASSERT_GT(window.size(), 100u);
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < window.size(); ++i) gaps.push_back(window[i] - window[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  // The median ignores a few late passes that would pull a mean away from 10.
  EXPECT_NEAR(10, gaps[gaps.size() / 2], 1);
  // A loaded machine may miss passes; it never runs ahead.
  EXPECT_LE(static_cast<int64_t>(window.size()), (end - start) / 10 + 2);
  // For a window of exactly 3000 ms the limits are 302 pulls at most and 210 at least.
  EXPECT_GE(static_cast<int64_t>(window.size()), (end - start) / 10 * 7 / 10);
  EXPECT_GT(recorded, 200);
  {
    // The device thread is still running here, so the fields are read under the recorder's lock.
    std::lock_guard<std::mutex> lock(engine.m);
    EXPECT_EQ(80u, engine.play_n);
    EXPECT_EQ(8000u, engine.play_rate);
    EXPECT_EQ(80u, engine.rec_n);
    EXPECT_EQ(0, engine.nonzero);
  }

  // A late pass pulls one block and the cadence restarts from it: no catch-up burst.
  const size_t before = engine.Times().size();
  engine.stall_once = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::vector<int64_t> after = engine.Times();
  int close = 0;
  // Pulls are stamped before the stall, so the held one shows as a wide gap. A catch-up burst
  // would show as several gaps under 5 ms; one is tolerated.
  for (size_t i = before + 1; i < after.size(); ++i) close += after[i] - after[i - 1] < 5;
  EXPECT_LE(close, 1);

  // Stop playout while recording: the thread ends and no more silence comes.
  EXPECT_EQ(0, device->StopPlayout());
  EXPECT_FALSE(device->Playing());
  // Both counts are taken right after StopPlayout returns and must hold for 100 ms, so the thread
  // may deliver nothing after that return, even with recording still on.
  const int stopped_at = engine.Recorded();
  const size_t pulls = engine.Times().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stopped_at, engine.Recorded());
  EXPECT_EQ(pulls, engine.Times().size());
  EXPECT_FALSE(thread_named("dummy"));
  EXPECT_EQ(0, device->StopRecording());
  // The device was declared before the buffer and the recorder and is destroyed after them, so the
  // links are cut while all three exist.
  buffer.RegisterAudioCallback(nullptr);
  device->AttachAudioBuffer(nullptr);
}

// The device is built directly, with no Init and no buffer. Refused controls return -1, while the
// stereo and buffer settings are kept and read back.
TEST(DummyAudio, ControlsItDoesNotHave) {
  DummyAudio device;
  uint32_t v = 0;
  bool b = false;
  char name[128], guid[128];
  EXPECT_EQ(-1, device.SetSpeakerVolume(10));
  EXPECT_EQ(-1, device.SpeakerVolume(&v));
  EXPECT_EQ(-1, device.SetMicrophoneVolume(10));
  EXPECT_EQ(-1, device.MicrophoneVolume(&v));
  EXPECT_EQ(-1, device.SetSpeakerMute(true));
  EXPECT_EQ(-1, device.SpeakerMute(&b));
  EXPECT_EQ(-1, device.SetMicrophoneMute(true));
  EXPECT_EQ(-1, device.MicrophoneMute(&b));
  EXPECT_EQ(-1, device.SetMicrophoneBoost(true));
  EXPECT_EQ(-1, device.MicrophoneBoost(&b));
  EXPECT_EQ(-1, device.PlayoutDevices());
  EXPECT_EQ(-1, device.RecordingDevices());
  EXPECT_EQ(-1, device.PlayoutDeviceName(0, name, guid));
  EXPECT_EQ(-1, device.SetRecordingDevice(0));
  EXPECT_EQ(-1, device.InitSpeaker());
  EXPECT_FALSE(device.SpeakerIsInitialized());
  EXPECT_EQ(-1, device.RecordingDelay(nullptr));
  EXPECT_EQ(-1, device.ResetAudioDevice());
  EXPECT_EQ(0, device.SetStereoPlayout(true));
  EXPECT_EQ(0, device.StereoPlayout(&b));
  // b was false until now, so the value must have come from the getter.
  EXPECT_TRUE(b);
  device.SetStereoPlayout(false);
  EXPECT_EQ(0, device.SetPlayoutBuffer(webrtc::AudioDeviceModule::kAdaptiveBufferSize, 40));
  // Starts at the other type, so a getter that wrote nothing would fail the check.
  webrtc::AudioDeviceModule::BufferType type = webrtc::AudioDeviceModule::kFixedBufferSize;
  uint16_t ms = 0;
  EXPECT_EQ(0, device.PlayoutBuffer(&type, &ms));
  EXPECT_EQ(webrtc::AudioDeviceModule::kAdaptiveBufferSize, type);
  EXPECT_EQ(0, device.SetAGC(true));
  // The request is accepted with 0 but gain control stays off.
  EXPECT_FALSE(device.AGC());
  // True although this test never called Init.
  EXPECT_TRUE(device.Initialized());
}

}  // namespace
