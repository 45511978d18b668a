// The device contract: the audio device buffer between a device and the engine, the
// real-time clock, device threads and a paced device made by the layer-5 factory.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/plat_clock.h"
#include "platform/os/plat_thread.h"
#include "tests/voe_test_helper.h"
#include "tests/voe_tone_helper.h"

using namespace webrtc;

namespace {

// An engine stand-in: playout is a running sample count, recorded blocks are kept.
class CountingTransport : public AudioTransport {
 public:
  // n counts samples per channel and the data is interleaved, so n * channels values are copied.
  // Keeping them lets a test compare the whole stream afterwards.
  int32_t RecordedDataIsAvailable(const int16_t* samples, size_t n, size_t channels, uint32_t rate) override {
    blocks.push_back({n, channels, rate});
    recorded.insert(recorded.end(), samples, samples + n * channels);
    return 0;
  }
  // Numbers the sample instants and negates the second channel, so a stereo stream starts 1, -1,
  // 2, -2 and a lost, repeated or swapped sample shows as a wrong value. A refusing engine still
  // logs the pull and fills the block, but reports no samples and -1.
  int32_t NeedMorePlayData(size_t n, size_t channels, uint32_t rate, int16_t* out, size_t& n_out) override {
    pulls.push_back({n, channels, rate});
    for (size_t i = 0; i < n; ++i, ++next)
      for (size_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<int16_t>(next * (c ? -1 : 1));
    n_out = refuse ? 0 : n;
    return refuse ? -1 : 0;
  }
  struct Block {
    size_t n, channels;
    uint32_t rate;
  };
  std::vector<Block> blocks, pulls;
  std::vector<int16_t> recorded;
  // Starts at 1 so that the first sample cannot be mistaken for silence.
  int next = 1;
  bool refuse = false;
};

TEST(VoeDeviceBuffer, RatesAndChannelsAreCheckedAndKept) {
  AudioDeviceBuffer b;
  EXPECT_EQ(b.PlayoutSampleRate(), 8000u);
  EXPECT_EQ(b.RecordingSampleRate(), 8000u);
  EXPECT_EQ(b.PlayoutChannels(), 1u);
  EXPECT_EQ(b.RecordingChannels(), 1u);
  EXPECT_EQ(b.SetPlayoutSampleRate(48000), 0);
  EXPECT_EQ(b.SetRecordingSampleRate(16000), 0);
  EXPECT_EQ(b.SetPlayoutChannels(2), 0);
  EXPECT_EQ(b.SetRecordingChannels(2), 0);
  // Rates without a whole 10 ms block, or outside 8..48 kHz; channels other than 1 or 2.
  for (uint32_t bad : {0u, 7900u, 8050u, 44101u, 48100u, 96000u}) {
    // 8050 Hz would need 80.5 samples per 10 ms. 7900 and 48100 do give whole blocks, 79 and 481,
    // and fail on the range instead.
    EXPECT_EQ(b.SetPlayoutSampleRate(bad), -1) << bad;
    EXPECT_EQ(b.SetRecordingSampleRate(bad), -1) << bad;
  }
  for (size_t bad : {size_t{0}, size_t{3}, size_t{8}}) {
    EXPECT_EQ(b.SetPlayoutChannels(bad), -1);
    EXPECT_EQ(b.SetRecordingChannels(bad), -1);
  }
  // A refused setter leaves the last accepted value in place.
  EXPECT_EQ(b.PlayoutSampleRate(), 48000u);
  EXPECT_EQ(b.RecordingSampleRate(), 16000u);
  EXPECT_EQ(b.PlayoutChannels(), 2u);
  EXPECT_EQ(b.RecordingChannels(), 2u);
  EXPECT_EQ(b.SetPlayoutSampleRate(44100), 0);  // 441 samples per 10 ms
}

TEST(VoeDeviceBuffer, PlayoutRequestsOfAnySizeArePulledInWholeBlocks) {
  struct Case {
    uint32_t rate;
    size_t channels;
    std::vector<size_t> requests;
  };
  for (const Case& c : {Case{8000, 1, {80, 100, 60, 1, 79, 240}}, Case{16000, 2, {160, 7, 313, 160}},
                        Case{44100, 1, {441, 512, 512, 370}}}) {
    AudioDeviceBuffer b;
    CountingTransport engine;
    b.RegisterAudioCallback(&engine);
    b.SetPlayoutSampleRate(c.rate);
    b.SetPlayoutChannels(c.channels);
    size_t asked = 0;
    // Runs on across the requests, so samples left over from one pulled block must open the next
    // request.
    int expect = 1;
    for (size_t n : c.requests) {
      asked += n;
      // The request pulls what is needed from the engine and the get copies it out, so the two
      // calls go in this order for each device period.
      ASSERT_EQ(b.RequestPlayoutData(n), static_cast<int32_t>(n));
      // Four values of slack with a marker show a write past the end.
      std::vector<int16_t> out(n * c.channels + 4, 0x5555);
      ASSERT_EQ(b.GetPlayoutData(out.data()), static_cast<int32_t>(n));
      // In order, nothing lost or repeated across requests, channels interleaved as given.
      for (size_t i = 0; i < n; ++i, ++expect) {
        ASSERT_EQ(out[i * c.channels], expect) << c.rate << " request " << n;
        if (c.channels == 2) {
          ASSERT_EQ(out[i * 2 + 1], -expect);
        }
      }
      EXPECT_EQ(out[n * c.channels], 0x5555);  // nothing written past the request
      // Only as many 10 ms blocks as needed so far.
      const size_t block = c.rate / 100;
      // Rounded up to whole blocks. At 8000 Hz a block is 80: after requests of 80 and 100, 180
      // samples need (180 + 79) / 80 = 3 pulls. The 60 samples left over then serve the request
      // for 60 without a fourth.
      EXPECT_EQ(engine.pulls.size(), (asked + block - 1) / block);
    }
    for (const auto& p : engine.pulls) {
      EXPECT_EQ(p.n, c.rate / 100);
      EXPECT_EQ(p.channels, c.channels);
      EXPECT_EQ(p.rate, c.rate);
    }
  }
}

TEST(VoeDeviceBuffer, PlayoutWithoutAnEngineOrBadSizesGivesSilence) {
  AudioDeviceBuffer b;
  // Filled with 7 so that zeros prove the buffer was written.
  std::vector<int16_t> out(80, 7);
  EXPECT_EQ(b.RequestPlayoutData(80), -1);  // no engine yet
  // The get still fills the asked 80 samples after a failed request, so a device that ignores the
  // error plays silence and not stale memory.
  EXPECT_EQ(b.GetPlayoutData(out.data()), 80);
  EXPECT_EQ(out, std::vector<int16_t>(80, 0));
  CountingTransport engine;
  b.RegisterAudioCallback(&engine);
  EXPECT_EQ(b.RequestPlayoutData(0), -1);
  EXPECT_EQ(b.RequestPlayoutData(8001), -1);  // over a second
  // The largest size_t, which would wrap in a sum or a byte count.
  EXPECT_EQ(b.RequestPlayoutData(static_cast<size_t>(-1)), -1);
  EXPECT_EQ(b.GetPlayoutData(nullptr), -1);
  // The bad sizes are turned away before the engine is asked.
  EXPECT_TRUE(engine.pulls.empty());
  // Here the engine is asked and has written samples into the block, yet its refusal must turn the
  // output into silence.
  engine.refuse = true;
  out.assign(80, 7);
  EXPECT_EQ(b.RequestPlayoutData(80), -1);
  EXPECT_EQ(b.GetPlayoutData(out.data()), 80);
  EXPECT_EQ(out, std::vector<int16_t>(80, 0));
  b.RegisterAudioCallback(nullptr);
  EXPECT_EQ(b.RequestPlayoutData(80), -1);
}

TEST(VoeDeviceBuffer, RecordedSamplesReachTheEngineInWholeBlocks) {
  for (size_t channels : {size_t{1}, size_t{2}}) {
    AudioDeviceBuffer b;
    CountingTransport engine;
    b.RegisterAudioCallback(&engine);
    b.SetRecordingSampleRate(16000);
    b.SetRecordingChannels(channels);
    std::vector<int16_t> sent;
    int next = 0;
    int delivered = 0;
    // Delivered blocks per chunk are 0, 1, 0, 1, 3 and 0: 100 waits, 60 completes a block of 160,
    // 1 waits, 159 completes the next, 480 is three blocks and 33 stays behind.
    for (size_t n : {size_t{100}, size_t{60}, size_t{1}, size_t{159}, size_t{480}, size_t{33}}) {
      std::vector<int16_t> chunk(n * channels);
      for (int16_t& s : chunk) s = static_cast<int16_t>(next++);
      sent.insert(sent.end(), chunk.begin(), chunk.end());
      ASSERT_EQ(b.SetRecordedBuffer(chunk.data(), n), 0);
      // SetRecordedBuffer takes the samples in and this call passes on the blocks that are
      // complete. It answers their number, with 0 for a chunk that completes none and -1 without
      // an engine.
      const int32_t blocks = b.DeliverRecordedData();
      ASSERT_GE(blocks, 0);
      delivered += blocks;
    }
    // 833 samples per channel: five whole blocks of 160, 33 wait.
    EXPECT_EQ(delivered, 5);
    ASSERT_EQ(engine.blocks.size(), 5u);
    for (const auto& blk : engine.blocks) {
      EXPECT_EQ(blk.n, 160u);
      EXPECT_EQ(blk.channels, channels);
      EXPECT_EQ(blk.rate, 16000u);
    }
    ASSERT_EQ(engine.recorded.size(), 800 * channels);
    // The comparison covers the 800 delivered samples per channel; the last 33 in sent are still
    // waiting in the buffer.
    EXPECT_TRUE(std::equal(engine.recorded.begin(), engine.recorded.end(), sent.begin()));
  }
  AudioDeviceBuffer b;
  int16_t x[8] = {};
  EXPECT_EQ(b.SetRecordedBuffer(nullptr, 8), -1);
  EXPECT_EQ(b.SetRecordedBuffer(x, 0), -1);
  EXPECT_EQ(b.SetRecordedBuffer(x, 8001), -1);
  // Storing samples works without an engine; it is the delivery that needs one.
  EXPECT_EQ(b.SetRecordedBuffer(x, 8), 0);
  EXPECT_EQ(b.DeliverRecordedData(), -1);  // no engine
}

TEST(VoeDeviceBuffer, TheDevicesEngineAnswersThroughTheBuffer) {
  // The test device states 16 kHz mono in AttachAudioBuffer; its Tick moves 10 ms each way.
  TestEngine e;
  const int ch = e.base->CreateChannel();
  e.base->StartPlayout(ch);
  e.base->StartSend(ch);
  EXPECT_TRUE(e.device.Playing());
  EXPECT_TRUE(e.device.Recording());
  EXPECT_TRUE(e.device.PlayoutIsInitialized());
  EXPECT_TRUE(e.device.RecordingIsInitialized());
  for (int i = 0; i < 5; ++i) e.device.Tick();
  // Five ticks of 10 ms at 16 kHz give 5 * 160 samples.
  EXPECT_EQ(e.device.played.size(), 5u * 160);
  e.base->Terminate();
  EXPECT_FALSE(e.device.Playing());
  EXPECT_FALSE(e.device.Initialized());
  e.device.Tick();  // detached: nothing reaches the terminated engine
  EXPECT_EQ(e.device.played.size(), 5u * 160);
}

TEST(VoeDeviceModule, CallsADeviceLacksAnswerNotSupported) {
  TestDevice d;
  uint32_t hz = 0;
  bool on = true;
  EXPECT_EQ(d.SetRecordingSampleRate(16000), -1);
  EXPECT_EQ(d.RecordingSampleRate(&hz), -1);
  EXPECT_EQ(d.SetPlayoutSampleRate(16000), -1);
  EXPECT_EQ(d.PlayoutSampleRate(&hz), -1);
  EXPECT_EQ(d.SetLoudspeakerStatus(true), -1);
  EXPECT_EQ(d.GetLoudspeakerStatus(&on), -1);
  EXPECT_EQ(d.ResetAudioDevice(), -1);
  EXPECT_EQ(d.SoundDeviceControl(0, 0, 0, 0), -1);
  EXPECT_EQ(d.EnableBuiltInAEC(true), -1);
  EXPECT_FALSE(d.BuiltInAECIsEnabled());
  // Registering an observer is the exception: it answers 0 even for null.
  EXPECT_EQ(d.RegisterEventObserver(nullptr), 0);
}

TEST(VoeDeviceClock, RealTimeMillisecondsMoveOnWhileTestClocksAreFrozen) {
  Clock* clock = Clock::GetRealTimeClock();
  ASSERT_EQ(clock, Clock::GetRealTimeClock());
  // Freezes plat::mono_ms at 5000, while the engine's real-time clock must go on, since devices
  // pace themselves by it.
  plat::fake_clock_set(1700000000000, 5000);
  const int64_t t0 = clock->TimeInMilliseconds();
  int64_t prev = t0;
  for (int i = 0; i < 1000; ++i) {
    const int64_t t = clock->TimeInMilliseconds();
    ASSERT_GE(t, prev);
    prev = t;
  }
  // The sleep is real even with the fake clock set, as the difference below shows.
  plat::sleep_ms(50);
  const int64_t t1 = clock->TimeInMilliseconds();
  // Read before the fake clock is cleared, to show that it really stood still meanwhile.
  EXPECT_EQ(plat::mono_ms(), 5000);
  plat::fake_clock_clear();
  // One millisecond is left for rounding.
  EXPECT_GE(t1 - t0, 49);
  EXPECT_LT(t1 - t0, 1000);  // milliseconds, not micro- or nanoseconds
}

struct Looper {
  // One pass of the thread's loop; the wrapper calls it again as long as it answers true. Policy
  // and name are read in here because both calls ask about the calling thread.
  static bool Pass(void* self) {
    Looper* l = static_cast<Looper*>(self);
    l->policy = sched_getscheduler(0);
    // Linux thread names hold at most 15 characters and the closing zero.
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    l->name = name;
    ++l->passes;
    plat::sleep_ms(1);
    return l->passes < l->limit;
  }
  std::atomic<int> passes{0};
  std::atomic<int> policy{-1};
  // A plain string written by the thread, so read it after Stop has joined.
  std::string name;
  int limit = 1 << 30;
};

TEST(VoeDeviceThread, HighestPriorityThreadRunsEvenWhenThePriorityIsRefused) {
  for (auto prio : {ThreadWrapper::kHighestPriority, ThreadWrapper::kNormalPriority}) {
    Looper l;
    std::unique_ptr<ThreadWrapper> t(ThreadWrapper::CreateThread(&Looper::Pass, &l, prio, "dummy"));
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Start());
    EXPECT_FALSE(t->Start());  // already running
    // Waits for five passes for about two seconds at least, so a slow start does not fail the
    // test.
    for (int i = 0; i < 2000 && l.passes < 5; ++i) plat::sleep_ms(1);
    EXPECT_TRUE(t->Stop());
    const int passes = l.passes;
    EXPECT_GE(passes, 5);
    plat::sleep_ms(5);
    EXPECT_EQ(l.passes, passes);  // joined: no pass after Stop
    EXPECT_EQ(l.name, "dummy");
    // Real-time scheduling where the process may have it, normal priority otherwise.
    if (prio == ThreadWrapper::kHighestPriority)
      EXPECT_EQ(t->RunsAtRequestedPriority(), l.policy == SCHED_FIFO);
    else
      EXPECT_EQ(l.policy, SCHED_OTHER);
    // The same wrapper must be able to start a new thread after its old one was joined.
    EXPECT_TRUE(t->Start());  // restartable
    EXPECT_TRUE(t->Stop());
  }
  // A loop that answers false ends by itself; Stop still joins.
  Looper once;
  once.limit = 3;
  std::unique_ptr<ThreadWrapper> t(ThreadWrapper::CreateThread(&Looper::Pass, &once, ThreadWrapper::kNormalPriority, "x"));
  ASSERT_TRUE(t->Start());
  for (int i = 0; i < 2000 && once.passes < 3; ++i) plat::sleep_ms(1);
  EXPECT_TRUE(t->Stop());
  // Exactly three: the pass that brings the count to the limit answers false, and no further pass
  // runs before Stop.
  EXPECT_EQ(once.passes, 3);
  EXPECT_EQ(ThreadWrapper::CreateThread(nullptr, nullptr, ThreadWrapper::kNormalPriority, "x"), nullptr);
}

TEST(VoeDeviceThread, RefusedRealTimePriorityIsAnsweredNotFatal) {
  // Without the right to real-time scheduling (as an unprivileged process) the call answers
  // an errno value and the thread keeps its policy.
  int err = -1, policy = -1;
  // The call changes the thread that makes it, so it gets a thread of its own and the test runner
  // keeps its scheduling.
  std::thread th([&] {
    err = plat::thread_set_own_priority_highest();
    policy = sched_getscheduler(0);
  });
  // err and policy are plain ints; the join makes them ready to read.
  th.join();
  if (err == 0)
    EXPECT_EQ(policy, SCHED_FIFO);
  else
    EXPECT_EQ(policy, SCHED_OTHER);
}

// What the media library's paced dummy device does, playing the microphone's part with a
// tone: a "dummy" thread at the highest priority pulls 80 samples every 10 ms of real
// time and, while recording, hands 80 recorded samples over.
class PacedDevice : public TestDeviceBase {
 public:
  // With hz at 0 the sine stays at zero, which gives a silent microphone.
  explicit PacedDevice(double hz) : m_hz(hz) {}
  // The thread uses this object, so it has to be joined before the members are destroyed.
  ~PacedDevice() override { StopPlayout(); }
  int32_t ActiveAudioLayer(AudioLayer* layer) const override { return *layer = kDummyAudio, 0; }
  // Takes the lock that Pass holds while it uses the buffer, so the buffer cannot be detached in
  // the middle of a pull. After null, Pass touches neither playout nor recording. The rates match
  // the 80-sample blocks, 10 ms at 8000 Hz.
  void AttachAudioBuffer(AudioDeviceBuffer* buffer) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_buffer = buffer;
    if (!buffer) return;
    buffer->SetRecordingSampleRate(8000);
    buffer->SetPlayoutSampleRate(8000);
    buffer->SetRecordingChannels(1);
    buffer->SetPlayoutChannels(1);
  }
  int32_t StartPlayout() override {
    if (m_thread) return 0;
    // Set before the thread starts, because a pass that finds it false ends the loop.
    m_playing = true;
    // Dated 10 ms back so that the first pass pulls at once.
    m_last_play = m_clock->TimeInMilliseconds() - 10;
    m_thread.reset(ThreadWrapper::CreateThread(&PacedDevice::Run, this, ThreadWrapper::kHighestPriority, "dummy"));
    m_thread->Start();
    return 0;
  }
  int32_t StopPlayout() override {
    // The flag ends the loop and Stop joins the thread. Do not hold m_lock here: Pass may be
    // waiting for it while Stop waits for Pass.
    m_playing = false;
    if (m_thread) m_thread->Stop();
    m_thread.reset();
    return 0;
  }
  bool Playing() const override { return m_playing; }
  // Recording has no thread of its own; the playout thread hands the samples over, so nothing is
  // recorded unless playout runs. The time is set before the flag, so a pass that sees the flag
  // also sees the time.
  int32_t StartRecording() override {
    m_last_rec = m_clock->TimeInMilliseconds() - 10;
    return m_recording = true, 0;
  }
  int32_t StopRecording() override { return m_recording = false, 0; }
  bool Recording() const override { return m_recording; }

  // Returns a copy made under the lock, because the thread may be appending.
  std::vector<int16_t> Played() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_played;
  }
  // Counts attempts, so a pull the engine refused is included.
  std::atomic<int> pulls{0};

 private:
  // The thread takes a plain function and a pointer, so this turns the pointer back into the
  // device.
  static bool Run(void* self) { return static_cast<PacedDevice*>(self)->Pass(); }
  bool Pass() {
    int64_t now = m_clock->TimeInMilliseconds();
    if (!m_playing) return false;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_buffer && now - m_last_play >= 10) {
        // Set to now and not moved on by 10, so a late pass is not made up for: after a 35 ms
        // stall there is one pull, not three.
        m_last_play = now;
        int16_t out[80];
        if (m_buffer->RequestPlayoutData(80) == 80 && m_buffer->GetPlayoutData(out) == 80)
          m_played.insert(m_played.end(), out, out + 80);
        ++pulls;
      }
      // The pull runs the engine's mixing and may take time, so the clock is read again for the
      // recording side.
      now = m_clock->TimeInMilliseconds();
      if (m_buffer && m_recording && now - m_last_rec >= 10) {
        m_last_rec = now;
        int16_t in[80];
        // m_phase runs on from block to block, which keeps the tone free of jumps. At 1000 Hz a
        // cycle is 8 samples, so a block holds ten.
        for (int16_t& s : in) s = static_cast<int16_t>(8000 * sin(2 * M_PI * m_hz * static_cast<double>(m_phase++) / 8000));
        m_buffer->SetRecordedBuffer(in, 80);
        m_buffer->DeliverRecordedData();
      }
    }
    // Sleeps for what is left of the period, outside the lock so that Played and AttachAudioBuffer
    // can get in. With the last pull at 100 and the work done at 103 it sleeps 7 ms; when already
    // late it does not sleep.
    const int64_t sleep = m_last_play + 10 - m_clock->TimeInMilliseconds();
    if (sleep > 0) plat::sleep_ms(static_cast<uint32_t>(sleep));
    return true;
  }

  double m_hz;
  Clock* m_clock = Clock::GetRealTimeClock();
  std::mutex m_lock;
  // Borrowed from whoever attached it; null while detached.
  AudioDeviceBuffer* m_buffer = nullptr;
  std::vector<int16_t> m_played;
  std::unique_ptr<ThreadWrapper> m_thread;
  std::atomic<bool> m_playing{false}, m_recording{false};
  int64_t m_last_play = 0, m_last_rec = 0;
  long m_phase = 0;
};

std::atomic<int> g_made{0};
PacedDevice* g_last = nullptr;
// The first device made after g_made is reset plays 1000 Hz and later ones are silent. g_last is a
// borrowed pointer, since the engine owns and deletes the device.
AudioDeviceModule* make_paced(int32_t id) {
  EXPECT_EQ(id, 31415926);
  ++g_made;
  return g_last = new PacedDevice(g_made == 1 ? 1000 : 0);
}

// Packets go straight to the peer channel.
class DirectTransport : public Transport {
 public:
  DirectTransport(VoENetwork* peer, int channel) : m_peer(peer), m_channel(channel) {}
  // Runs the peer's receive path on the sender's thread and reports the full length as sent,
  // whatever the peer answered.
  int SendPacket(int, const void* data, size_t len) override {
    m_peer->ReceivedRTPPacket(m_channel, data, len);
    return static_cast<int>(len);
  }
  int SendRTCPPacket(int, const void* data, size_t len) override {
    m_peer->ReceivedRTCPPacket(m_channel, data, len);
    return static_cast<int>(len);
  }
  VoENetwork* m_peer;
  int m_channel;
};

struct RealEngine {
  RealEngine() {
    engine = VoiceEngine::CreateReal();
    base = VoEBase::GetInterface(engine);
    codec = VoECodec::GetInterface(engine);
    net = VoENetwork::GetInterface(engine);
  }
  // Terminate comes first, while the interfaces are still held, and the engine is deleted after
  // they have been released.
  ~RealEngine() {
    base->Terminate();
    base->Release();
    codec->Release();
    net->Release();
    VoiceEngine::Delete(engine);
  }
  VoiceEngine* engine;
  VoEBase* base;
  VoECodec* codec;
  VoENetwork* net;
};

TEST(VoeDeviceModule, LayerFiveFactoryDeviceCarriesAToneEndToEnd) {
  // Without a factory layer 5 has no device: the engine still initialises.
  AudioDeviceModule::SetDummyDeviceFactory(nullptr);
  EXPECT_EQ(AudioDeviceModule::Create(1, 5), nullptr);
  {
    RealEngine e;
    EXPECT_EQ(e.base->Init(5), 0);
  }
  AudioDeviceModule::SetDummyDeviceFactory(&make_paced);
  EXPECT_EQ(AudioDeviceModule::DummyDeviceFactory(), &make_paced);
  {
    // Other layers fall back to the default one, the sound server's device.
    std::unique_ptr<AudioDeviceModule> other(AudioDeviceModule::Create(31415926, 3));
    ASSERT_NE(other, nullptr);
    // Preset to a different layer, so the expected value proves that the call wrote it.
    AudioDeviceModule::AudioLayer l = AudioDeviceModule::kDummyAudio;
    EXPECT_EQ(other->ActiveAudioLayer(&l), 0);
    EXPECT_EQ(l, AudioDeviceModule::kPlatformDefaultAudio);
  }
  // Reset so that the next device, engine A's, is the one with the tone.
  g_made = 0;
  RealEngine a, b;
  ASSERT_EQ(a.base->Init(5), 0);  // device A: the microphone plays 1000 Hz
  // Kept now, because the next Init overwrites g_last.
  PacedDevice* da = g_last;
  ASSERT_EQ(b.base->Init(3007), 0);  // 7 is the dummy too, the thousands are the glue's
  PacedDevice* db = g_last;
  ASSERT_EQ(g_made, 2);
  AudioDeviceModule::AudioLayer layer;
  EXPECT_EQ(da->ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(layer, AudioDeviceModule::kDummyAudio);
  EXPECT_TRUE(da->Initialized());

  const int ca = a.base->CreateChannel(), cb = b.base->CreateChannel();
  // Crossed over: what A sends enters B's channel, and the reverse.
  DirectTransport ab(b.net, cb), ba(a.net, ca);
  // Declared after the engines, so registrations and transports are destroyed before the engines
  // they refer to.
  Registered ra(a.net, ca, ab), rb(b.net, cb, ba);
  CodecInst pcmu;
  a.codec->GetCodec(0, pcmu);
  for (RealEngine* e : {&a, &b}) {
    const int ch = e == &a ? ca : cb;
    ASSERT_EQ(e->codec->SetSendCodec(ch, pcmu), 0);
    ASSERT_EQ(e->codec->SetRecPayloadType(ch, pcmu), 0);
    e->base->StartReceive(ch);
    e->base->StartPlayout(ch);
    e->base->StartSend(ch);
  }
  EXPECT_TRUE(da->Playing());
  EXPECT_TRUE(da->Recording());
  const int64_t t0 = plat::realtime_ms();
  while (plat::realtime_ms() - t0 < 1200) plat::sleep_ms(20);
  const int pulls = db->pulls;
  const std::vector<int16_t> heard = db->Played();
  a.base->StopSend(ca);
  b.base->StopSend(cb);
  // Paced on real time: about 120 pulls of 10 ms (generous bounds for a loaded machine).
  EXPECT_GE(pulls, 60);
  // 1200 ms hold 120 periods; the rest allows for pulls before t0 and for the last 20 ms sleep.
  EXPECT_LE(pulls, 135);
  ASSERT_GE(heard.size(), 4000u);
  // The last half second, 4000 samples at 8000 Hz, leaves out the start-up. B's own microphone is
  // silent, so a clear 1000 Hz here has come from A.
  const std::vector<int16_t> tail(heard.end() - 4000, heard.end());
  EXPECT_GE(tone_margin_db(tail, 8000, 1000), 30.0);
  // The thread stops with the engine; the engine deletes the device it made.
  a.base->StopPlayout(ca);
  // ca is engine A's one channel, so stopping its playout stops the device as well.
  EXPECT_FALSE(da->Playing());
  // The factory is a static setting, so it is cleared for tests that run later.
  AudioDeviceModule::SetDummyDeviceFactory(nullptr);
}

}  // namespace
