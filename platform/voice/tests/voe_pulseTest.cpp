// The sound server's device under the engine, against a test PulseAudio daemon (tests/pa/
// test.pa: null sinks spk0 and spk1, a 440 Hz sine source mic0): device lists and selection,
// streams that pactl and parec see, volume and mute, failures, and the echo canceller.
// A peer engine on a test device, clocked every 10 ms by a thread, sends 1000 Hz to the
// engine under test and plays what it sends back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/os/plat_clock.h"
#include "testsupport/pulse_daemon.h"
#include "tests/voe_test_helper.h"
#include "tests/voe_tone_helper.h"

using namespace webrtc;

namespace {

// Counts device errors by direction. The counts are atomic, so the test can poll them while a
// report arrives on another thread. Any code other than kPlayoutError counts as a recording error.
class Observer : public AudioDeviceObserver {
 public:
  void OnErrorIsReported(ErrorCode e) override { (e == kPlayoutError ? playout : recording)++; }
  void OnWarningIsReported(WarningCode) override {}
  std::atomic<int> playout{0}, recording{0};
};

// Hands packets straight to a channel of another engine.
class Direct : public Transport {
 public:
  Direct(VoENetwork* to, int channel) : m_to(to), m_channel(channel) {}
  // Delivery is a plain call in the sender's thread. The full length goes back whatever the
  // receiver returned, so the sending channel sees success even when the receiver refuses the
  // packet.
  int SendPacket(int, const void* data, size_t len) override {
    m_to->ReceivedRTPPacket(m_channel, data, len);
    return static_cast<int>(len);
  }
  int SendRTCPPacket(int, const void* data, size_t len) override {
    m_to->ReceivedRTCPPacket(m_channel, data, len);
    return static_cast<int>(len);
  }
  // Borrowed: the interface must stay valid until this transport is deregistered from the sending
  // channel.
  VoENetwork* m_to;
  int m_channel;
};

// Keeps what a tap saw (the last samples and their rate).
class Tail : public VoEMediaProcess {
 public:
  void Process(int, ProcessingTypes, int16_t audio[], size_t n, int rate, bool) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_rate = rate;
    m_samples.insert(m_samples.end(), audio, audio + n);
    // Drops the oldest samples beyond 96000, which is six seconds at 16000 Hz. With 96000 held and
    // a block of 160 added, the first 160 go.
    if (m_samples.size() > 96000) m_samples.erase(m_samples.begin(), m_samples.end() - 96000);
  }
  // Returns the newest n samples, or all of them if fewer are held, so a caller that needs n must
  // first wait on Size(). The rate is 0 until the first block arrives.
  std::vector<int16_t> Last(size_t n, int* rate) {
    std::lock_guard<std::mutex> g(m_lock);
    *rate = m_rate;
    return std::vector<int16_t>(m_samples.end() - static_cast<long>(std::min(n, m_samples.size())), m_samples.end());
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_samples.size();
  }
  std::mutex m_lock;
  std::vector<int16_t> m_samples;
  int m_rate = 0;
};

// Each test gets its own daemon, device module and engine with one channel, ch. The peer runs only
// in tests that call StartPeer, and those still have to start receiving, playout and sending on ch
// themselves.
class VoePulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sp_test::PulseDaemon::Available()) {
      GTEST_SKIP() << "pulseaudio not installed";
    }
    ASSERT_TRUE(daemon.StartScript(std::string(TEST_SOURCE_DIR) + "/pa/test.pa", 120));
    // The server has to be up before the engine opens its device. After a skip or a failed start
    // Open never runs, yet gtest still calls TearDown, so the teardown steps must cope with a null
    // engine.
    Open();
  }
  void TearDown() override {
    // The pump thread sends into the engine through net, so it has to end before Close releases
    // that interface. The daemon stops last, so the engine closes its streams on a live server.
    StopPeer();
    Close();
    daemon.Stop();
  }
  void Open() {
    adm.reset(AudioDeviceModule::Create(31415926, 0));
    adm->RegisterEventObserver(&observer);
    engine = VoiceEngine::CreateReal();
    base = VoEBase::GetInterface(engine);
    hw = VoEHardware::GetInterface(engine);
    volume = VoEVolumeControl::GetInterface(engine);
    codec = VoECodec::GetInterface(engine);
    net = VoENetwork::GetInterface(engine);
    apm = VoEAudioProcessing::GetInterface(engine);
    media = VoEExternalMedia::GetInterface(engine);
    ASSERT_EQ(base->Init(adm.get()), 0);
    ch = base->CreateChannel();
    // Both engines take codec 0 for sending and receiving, so the payload types agree without any
    // negotiation.
    CodecInst pcmu;
    codec->GetCodec(0, pcmu);
    codec->SetSendCodec(ch, pcmu);
    codec->SetRecPayloadType(ch, pcmu);
  }
  void Close() {
    // Null after a skipped SetUp, or when a test has closed the engine itself. Such a test must
    // set engine to null, or TearDown would release everything a second time.
    if (!engine) return;
    // StopPeer leaves to_peer registered because ch may still be sending through it. It is taken
    // off here, before the engine goes.
    if (to_peer) net->DeRegisterExternalTransport(ch);
    base->Terminate();
    // One Release for each GetInterface in Open, all before the engine is deleted. An interface
    // that a test fetches for itself is not in this list.
    for (VoEInterface* i : std::vector<VoEInterface*>{base, hw, volume, codec, net, apm, media}) i->Release();
    VoiceEngine::Delete(engine);
    // The engine was given only a raw pointer to the module, so the module is freed after the
    // engine.
    adm.reset();
  }
  // The peer: 1000 Hz towards ch, and what ch sends played on its test device.
  void StartPeer(double hz = 1000, double amplitude = 8000) {
    pc = peer.base->CreateChannel();
    CodecInst pcmu;
    peer.codec->GetCodec(0, pcmu);
    peer.codec->SetSendCodec(pc, pcmu);
    peer.codec->SetRecPayloadType(pc, pcmu);
    // to_engine carries the peer's packets to ch, and to_peer carries ch's packets to pc. Both are
    // registered before the peer starts sending, so its first packet already has a route.
    to_engine = std::make_unique<Direct>(net, ch);
    to_peer = std::make_unique<Direct>(peer.net, pc);
    peer.net->RegisterExternalTransport(pc, *to_engine);
    net->RegisterExternalTransport(ch, *to_peer);
    peer.base->StartReceive(pc);
    peer.base->StartPlayout(pc);
    peer.base->StartSend(pc);
    // Set before the thread starts, or its loop could end at once.
    run = true;
    // hz and amplitude are captured by value because StartPeer returns while the thread still
    // runs.
    pump = std::thread([this, hz, amplitude] {
      // Runs on across blocks to keep the sine unbroken. At 1000 Hz a 10 ms block holds ten whole
      // cycles, but 1050 Hz gives 10.5, and restarting from zero would put a jump at each block
      // edge.
      long phase = 0;
      const int rate = peer.device.rate();
      int64_t next = plat::realtime_ms();
      while (run) {
        std::vector<int16_t> block(static_cast<size_t>(rate / 100));
        for (int16_t& s : block) s = static_cast<int16_t>(amplitude * sin(2 * M_PI * hz * static_cast<double>(phase++) / rate));
        {
          // Shared with PeerHeard, which copies the played samples from the test's thread. The
          // lock is released before the sleep, so a reader waits for one tick at most.
          std::lock_guard<std::mutex> g(peer_lock);
          peer.device.Tick(block.data());
        }
        // The deadline moves by a fixed 10 ms, so delays do not add up. A tick that takes 4 ms is
        // followed by a 6 ms sleep; one that takes 13 ms gives a wait of -3, and the next block
        // follows at once.
        next += 10;
        const int64_t wait = next - plat::realtime_ms();
        if (wait > 0) usleep(static_cast<useconds_t>(wait) * 1000);
      }
    });
  }
  void StopPeer() {
    run = false;
    // Joining first means no tick is still sending when the transport is deregistered and freed.
    // Without a started peer, or on a second call, both conditions are false and nothing happens.
    if (pump.joinable()) pump.join();
    if (to_engine) peer.net->DeRegisterExternalTransport(pc);
    to_engine.reset();
  }
  std::vector<int16_t> PeerHeard(size_t n) {
    std::lock_guard<std::mutex> g(peer_lock);
    const std::vector<int16_t>& p = peer.device.played;
    return std::vector<int16_t>(p.end() - static_cast<long>(std::min(n, p.size())), p.end());
  }
  // Matches the device's guid, which holds the server's name for it, not the display name. Returns
  // -1 if the count cannot be read or no device matches.
  int IndexOf(bool playout, const std::string& id) {
    int count = 0;
    if ((playout ? hw->GetNumOfPlayoutDevices(count) : hw->GetNumOfRecordingDevices(count)) != 0) return -1;
    for (int i = 0; i < count; ++i) {
      char name[128], guid[128];
      if ((playout ? hw->GetPlayoutDeviceName(i, name, guid) : hw->GetRecordingDeviceName(i, name, guid)) == 0 &&
          id == guid)
        return i;
    }
    return -1;
  }
  // The sink index pactl shows our playback stream on, and the index of a sink.
  std::string SinkOfInput() { return field(daemon.Run("list short sink-inputs"), 1); }
  std::string SinkIndex(const std::string& name) {
    const std::string all = daemon.Run("list short sinks");
    // The tabs on both sides demand a whole field, so a longer name that merely contains this one
    // does not match.
    size_t at = all.find("\t" + name + "\t");
    if (at == std::string::npos) return "?";
    // The index is the text between the line's start and that tab. The first line has no newline
    // before it, so it starts at 0. A missing sink gives "?", which equals no index.
    const size_t start = all.rfind('\n', at);
    return all.substr(start == std::string::npos ? 0 : start + 1, at - (start == std::string::npos ? 0 : start + 1));
  }
  static std::string field(const std::string& line, int n) {
    size_t b = 0;
    // n counts from zero: field 1 of "7", tab, "0", tab, "12" is "0". If there is no tab, npos + 1
    // wraps to 0, so an empty listing gives an empty string.
    for (int i = 0; i < n; ++i) b = line.find('\t', b) + 1;
    return line.substr(b, line.find('\t', b) - b);
  }
  static void Wait(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }
  // Polls until done() holds, at most limit_ms (a source's first data may take a while).
  template <typename F>
  static bool WaitFor(F done, int limit_ms) {
    for (int waited = 0; waited < limit_ms; waited += 20) {
      if (done()) return true;
      Wait(20);
    }
    // One last check after the final sleep. The limit counts only the sleeps, not the time spent
    // inside done().
    return done();
  }

  sp_test::PulseDaemon daemon;
  Observer observer;
  std::unique_ptr<AudioDeviceModule> adm;
  VoiceEngine* engine = nullptr;
  VoEBase* base = nullptr;
  VoEHardware* hw = nullptr;
  VoEVolumeControl* volume = nullptr;
  VoECodec* codec = nullptr;
  VoENetwork* net = nullptr;
  VoEAudioProcessing* apm = nullptr;
  VoEExternalMedia* media = nullptr;
  int ch = -1;
  TestEngine peer;
  std::mutex peer_lock;
  int pc = -1;
  std::unique_ptr<Direct> to_engine, to_peer;
  std::atomic<bool> run{false};
  std::thread pump;
};

TEST_F(VoePulse, DevicesAreTheServersSinksAndSourcesWithoutMonitors) {
  // Starts as another layer, so the check below cannot pass on an untouched value.
  AudioDeviceModule::AudioLayer layer = AudioDeviceModule::kDummyAudio;
  EXPECT_EQ(adm->ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(layer, AudioDeviceModule::kPlatformDefaultAudio);
  int count = 0;
  ASSERT_EQ(hw->GetNumOfPlayoutDevices(count), 0);
  ASSERT_EQ(count, 2);
  char name[128], guid[128];
  ASSERT_EQ(hw->GetPlayoutDeviceName(0, name, guid), 0);
  EXPECT_STREQ(guid, "spk0");
  EXPECT_STREQ(name, "Speaker-Zero");
  ASSERT_EQ(hw->GetPlayoutDeviceName(1, name, guid), 0);
  EXPECT_STREQ(guid, "spk1");
  EXPECT_STREQ(name, "Speaker-One");
  EXPECT_EQ(hw->GetPlayoutDeviceName(2, name, guid), -1);
  EXPECT_STREQ(name, "");
  ASSERT_EQ(hw->GetNumOfRecordingDevices(count), 0);
  ASSERT_EQ(count, 1);  // spk0.monitor and spk1.monitor are no microphones
  ASSERT_EQ(hw->GetRecordingDeviceName(0, name, guid), 0);
  EXPECT_STREQ(guid, "mic0");
  EXPECT_EQ(hw->SetPlayoutDevice(2), -1);
  EXPECT_EQ(hw->SetRecordingDevice(1), -1);
  EXPECT_EQ(hw->SetRecordingDevice(-1), -1);
  EXPECT_EQ(hw->SetPlayoutDevice(0), 0);
  EXPECT_EQ(hw->SetRecordingDevice(0, AudioDeviceModule::kChannelBoth), 0);
}

TEST_F(VoePulse, ReceivedToneIsOnTheSinkMovesToTheOtherAndTheMicrophoneReachesThePeer) {
  ASSERT_EQ(hw->SetPlayoutDevice(0), 0);
  StartPeer(1000);
  ASSERT_EQ(base->StartReceive(ch), 0);
  ASSERT_EQ(base->StartPlayout(ch), 0);
  ASSERT_EQ(base->StartSend(ch), 0);
  EXPECT_TRUE(adm->Playing());
  EXPECT_TRUE(adm->Recording());
  Wait(500);
  const std::vector<int16_t> heard = parec("spk0.monitor", 800);
  // Also keeps end() - 8000 inside the vector. 800 ms at 16000 Hz is 12800 samples, and only the
  // last half second is judged, which leaves out the recorder's start.
  ASSERT_GE(heard.size(), 8000u);
  EXPECT_GE(tone_margin_db(std::vector<int16_t>(heard.end() - 8000, heard.end()), 16000, 1000), 20.0);
  // mic0's 440 Hz, sent by ch, plays at the peer.
  EXPECT_GE(tone_margin_db(PeerHeard(8000), 16000, 440), 20.0);
  EXPECT_EQ(SinkOfInput(), SinkIndex("spk0"));
  ASSERT_EQ(hw->SetPlayoutDevice(1), 0);
  // No wait here: the playing stream must already be on the new sink when SetPlayoutDevice
  // returns.
  EXPECT_EQ(SinkOfInput(), SinkIndex("spk1"));
  Wait(300);
  const std::vector<int16_t> moved = parec("spk1.monitor", 600);
  ASSERT_GE(moved.size(), 6000u);
  EXPECT_GE(tone_margin_db(std::vector<int16_t>(moved.end() - 6000, moved.end()), 16000, 1000), 20.0);
  base->StopPlayout(ch);
  base->StopSend(ch);
  EXPECT_FALSE(adm->Playing());
  EXPECT_EQ(daemon.Run("list short sink-inputs"), "");
}

TEST_F(VoePulse, VolumeAndMuteAreTheDevicesAsPactlShowsThem) {
  ASSERT_EQ(hw->SetPlayoutDevice(0), 0);
  ASSERT_EQ(hw->SetRecordingDevice(0), 0);
  ASSERT_EQ(volume->SetSpeakerVolume(127), 0);
  // The engine's scale is 0 to 255, so 127 is 49.8 percent, shown as 50. The leading space keeps
  // "150%" from matching.
  EXPECT_NE(daemon.Run("get-sink-volume spk0").find(" 50%"), std::string::npos) << daemon.Run("get-sink-volume spk0");
  unsigned v = 0;
  ASSERT_EQ(volume->GetSpeakerVolume(v), 0);
  EXPECT_NEAR(static_cast<int>(v), 127, 1);
  ASSERT_EQ(volume->SetMicVolume(127), 0);
  EXPECT_NE(daemon.Run("get-source-volume mic0").find(" 50%"), std::string::npos);
  ASSERT_EQ(volume->GetMicVolume(v), 0);
  EXPECT_NEAR(static_cast<int>(v), 127, 1);
  EXPECT_EQ(volume->SetSpeakerVolume(256), -1);
  // Set from outside, read here.
  daemon.Run("set-sink-volume spk0 20%");
  daemon.Run("set-source-volume mic0 80%");
  ASSERT_EQ(volume->GetSpeakerVolume(v), 0);
  // 20 percent of 255 is 51, and 80 percent is 204 for the microphone below. One step is allowed
  // for rounding between the scales.
  EXPECT_NEAR(static_cast<int>(v), 51, 1);
  ASSERT_EQ(volume->GetMicVolume(v), 0);
  EXPECT_NEAR(static_cast<int>(v), 204, 1);
  // Back to full level, so the silence measured below comes from the mute and not from the 20
  // percent just set.
  ASSERT_EQ(volume->SetSpeakerVolume(255), 0);
  ASSERT_EQ(volume->SetMicVolume(255), 0);

  // Module mute: shows in pactl and silences both paths.
  StartPeer(1000);
  ASSERT_EQ(base->StartReceive(ch), 0);
  ASSERT_EQ(base->StartPlayout(ch), 0);
  ASSERT_EQ(base->StartSend(ch), 0);
  Wait(400);
  ASSERT_EQ(adm->SetSpeakerMute(true), 0);
  ASSERT_EQ(adm->SetMicrophoneMute(true), 0);
  EXPECT_NE(daemon.Run("get-sink-mute spk0").find("yes"), std::string::npos);
  EXPECT_NE(daemon.Run("get-source-mute mic0").find("yes"), std::string::npos);
  bool muted = false;
  ASSERT_EQ(adm->SpeakerMute(&muted), 0);
  EXPECT_TRUE(muted);
  Wait(400);
  const std::vector<int16_t> silent = parec("spk0.monitor", 400);
  // An empty capture would pass as silence, so at least 200 ms is required.
  ASSERT_GE(silent.size(), 3200u);
  EXPECT_LT(goertzel_power(silent, 16000, 1000), 1e6);
  EXPECT_LT(goertzel_power(PeerHeard(3200), 16000, 440), 1e6);
  // Unmuted behind the module's back: the reads below must follow the server's state, not the last
  // value set through the module.
  daemon.Run("set-sink-mute spk0 0");
  daemon.Run("set-source-mute mic0 0");
  ASSERT_EQ(adm->SpeakerMute(&muted), 0);
  EXPECT_FALSE(muted);
  ASSERT_EQ(adm->MicrophoneMute(&muted), 0);
  EXPECT_FALSE(muted);
  EXPECT_TRUE(WaitFor([&] { return tone_margin_db(PeerHeard(4800), 16000, 440) >= 20.0; }, 3000));
}

TEST_F(VoePulse, AServerThatStopsIsReportedAndANewOnePlaysAgain) {
  StartPeer(1000);
  ASSERT_EQ(base->StartReceive(ch), 0);
  ASSERT_EQ(base->StartPlayout(ch), 0);
  ASSERT_EQ(base->StartSend(ch), 0);
  Wait(300);
  daemon.Stop();
  for (int i = 0; i < 300 && (observer.playout == 0 || observer.recording == 0); ++i) Wait(10);
  // Exactly one report for each direction: a lost server must not be reported over and over.
  EXPECT_EQ(observer.playout, 1);
  EXPECT_EQ(observer.recording, 1);
  EXPECT_FALSE(adm->Playing());
  EXPECT_FALSE(adm->Recording());
  // A new server (PULSE_SERVER now names it): a new start plays there.
  sp_test::PulseDaemon second;
  ASSERT_TRUE(second.StartScript(std::string(TEST_SOURCE_DIR) + "/pa/test.pa", 120));
  ASSERT_EQ(base->StartPlayout(ch), 0);
  EXPECT_TRUE(adm->Playing());
  Wait(400);
  const std::vector<int16_t> heard = parec("spk0.monitor", 600);
  ASSERT_GE(heard.size(), 6000u);
  EXPECT_GE(tone_margin_db(std::vector<int16_t>(heard.end() - 6000, heard.end()), 16000, 1000), 20.0);
  // second is destroyed when this body ends, before TearDown, so the peer and the engine are shut
  // down here while their server still runs.
  StopPeer();
  Close();
  engine = nullptr;
}

TEST_F(VoePulse, ALocalFileLoopsOnThePlayoutDevice) {
  const std::string path = std::string(TEST_BINARY_DIR) + "/pulse_file.wav";
  int status = -1;
  sp_test::command_output("timeout 20 sox -n -r 8000 -c 2 -b 16 '" + path + "' synth 0.2 sine 1500 vol 0.5 2>&1", &status);
  if (status != 0) {
    GTEST_SKIP() << "sox not available";
  }
  VoEFile* file = VoEFile::GetInterface(engine);
  ASSERT_EQ(hw->SetPlayoutDevice(1), 0);
  // No peer runs here, so the file is the only sound. The true asks for looping, without which the
  // 0.2 s file would be over before the recording starts.
  ASSERT_EQ(file->StartPlayingFileLocally(ch, path.c_str(), true, kFileFormatWavFile, 1.0), 0);
  ASSERT_EQ(base->StartPlayout(ch), 0);
  Wait(600);  // three times the file's length
  const std::vector<int16_t> heard = parec("spk1.monitor", 600);
  ASSERT_GE(heard.size(), 6000u);
  EXPECT_GE(tone_margin_db(std::vector<int16_t>(heard.end() - 6000, heard.end()), 16000, 1500), 20.0);
  EXPECT_EQ(file->IsPlayingFileLocally(ch), 1);
  file->StopPlayingFileLocally(ch);
  base->StopPlayout(ch);
  file->Release();
}

// The layer-5 hook's device, for the engine that finds no server.
AudioDeviceModule* make_test_device(int32_t) { return new TestDevice(16000); }

TEST(VoePulseNone, WithoutAServerInitSucceedsAndStartsFailWhileLayerFiveWorks) {
  const char* old = getenv("PULSE_SERVER");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old only tells
  // whether the variable was set at all.
  const std::string saved = old ? old : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  {
    Observer observer;
    std::unique_ptr<AudioDeviceModule> adm(AudioDeviceModule::Create(31415926, 2));
    adm->RegisterEventObserver(&observer);
    VoiceEngine* engine = VoiceEngine::CreateReal();
    VoEBase* base = VoEBase::GetInterface(engine);
    ASSERT_EQ(base->Init(adm.get()), 0);
    const int ch = base->CreateChannel();
    EXPECT_EQ(base->StartPlayout(ch), -1);
    EXPECT_EQ(base->LastError(), 8090);
    EXPECT_EQ(base->StartSend(ch), -1);
    // The error reports may come after the failed calls return, so they get up to two seconds.
    for (int i = 0; i < 200 && (observer.playout == 0 || observer.recording == 0); ++i) usleep(10 * 1000);
    EXPECT_EQ(observer.playout, 1);
    EXPECT_EQ(observer.recording, 1);
    EXPECT_FALSE(adm->Playing());
    base->Terminate();
    base->Release();
    VoiceEngine::Delete(engine);
  }
  {
    // Set before Init(5), which needs the factory to make its device. PULSE_SERVER still names no
    // server, so the starts below succeed on the test device alone.
    AudioDeviceModule::SetDummyDeviceFactory(&make_test_device);
    VoiceEngine* engine = VoiceEngine::CreateReal();
    VoEBase* base = VoEBase::GetInterface(engine);
    ASSERT_EQ(base->Init(5), 0);
    const int ch = base->CreateChannel();
    EXPECT_EQ(base->StartPlayout(ch), 0);
    EXPECT_EQ(base->StartSend(ch), 0);
    base->Terminate();
    base->Release();
    VoiceEngine::Delete(engine);
    // The factory is shared by the whole process and would otherwise reach later tests.
    AudioDeviceModule::SetDummyDeviceFactory(nullptr);
  }
  if (old)
    setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
}

TEST_F(VoePulse, EchoCancellerTakesTheSinksToneOutOfWhatIsSent) {
  // The microphone hears spk0 itself, through a remap of its monitor.
  ASSERT_GE(daemon.Load("module-remap-source master=spk0.monitor source_name=echo0"), 0);
  const int echo = IndexOf(false, "echo0");
  ASSERT_GE(echo, 0);
  ASSERT_EQ(hw->SetRecordingDevice(echo), 0);
  ASSERT_EQ(hw->SetPlayoutDevice(0), 0);
  Tail sent;
  ASSERT_EQ(media->RegisterExternalMediaProcessing(ch, kRecordingPerChannel, sent), 0);
  StartPeer(1000, 6000);
  ASSERT_EQ(base->StartReceive(ch), 0);
  ASSERT_EQ(base->StartPlayout(ch), 0);
  ASSERT_EQ(base->StartSend(ch), 0);
  // Processing on but the canceller off, then on: the same path, the same rate.
  ASSERT_EQ(apm->SetNsStatus(false), 0);
  ASSERT_EQ(apm->SetAgcStatus(true, kAgcFixedDigital), 0);
  ASSERT_EQ(apm->SetRxAgcStatus(ch, false), 0);
  // Two seconds at 16000 Hz. The baseline takes the second half, past the start of the streams.
  ASSERT_TRUE(WaitFor([&] { return sent.Size() >= 32000; }, 5000));
  int rate = 0;
  const std::vector<int16_t> off = sent.Last(16000, &rate);
  ASSERT_EQ(rate, 16000);
  ASSERT_EQ(apm->SetEcStatus(true, kEcAec), 0);
  // Time for the canceller to adapt. The last 16000 samples are then one second recorded wholly
  // with it on.
  Wait(4000);
  const std::vector<int16_t> on = sent.Last(16000, &rate);
  // The + 1 keeps the logarithm finite when the power is zero.
  const double p_off = 10 * log10(goertzel_power(off, 16000, 1000) + 1);
  const double p_on = 10 * log10(goertzel_power(on, 16000, 1000) + 1);
  EXPECT_GE(p_off - p_on, 15.0) << "echo " << p_off << " dB -> " << p_on << " dB";
  EXPECT_GE(tone_margin_db(off, 16000, 1000), 20.0);  // the echo was there to take out
  // sent lives on this test's stack, so the tap has to be removed before the body ends.
  media->DeRegisterExternalMediaProcessing(ch, kRecordingPerChannel);
}

}  // namespace
