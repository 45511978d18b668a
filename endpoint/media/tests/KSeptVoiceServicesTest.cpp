// The voice engine's services over our own engine on the dummy layer: the test tone and
// its stream, record paths, media taps and their mask, the tone heard by a cross-wired
// receiver.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/KsEndpointCore.h"
#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "core/tests/ks_endpoint_fixture.h"
#include "media/KSeptCodec.h"
#include "media/KSeptVoiceEngine.h"
#include "media/ksept_codecs.h"
#include "signalling/KSeptSIPconn.h"
#include "media_test_log.h"
#include "platform/voice/tests/voe_tone_helper.h"

namespace {

using ks_test::LogLines;

// Read counts in bytes: 400 bytes fill 200 of the 210 samples, and the 0x55 pattern in out[200]
// shows that nothing is written past them.
TEST(EpiTone, StreamRepeatsOnePeriod) {
  EpiToneStream tone('A');
  int16_t out[210];
  memset(out, 0x55, sizeof(out));
  EXPECT_EQ(400, tone.Read(out, 400));
  for (int i = 0; i < 80; ++i) {
    // 80 samples at 8000 Hz hold exactly three cycles of 300 Hz (80 * 300 / 8000), so one period
    // can be repeated without a jump in phase.
    EXPECT_EQ(out[i], out[i + 80]) << i;
    // The cast cuts toward zero: sample 1 is about 2294.8 and must read 2294.
    EXPECT_EQ(static_cast<int16_t>(9830.1 * sin(i * 2 * M_PI * 300 / 8000)), out[i]);
  }
  // 200 samples are two and a half periods, so the last 40 must be the start of the period again.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], out[160 + i]) << i;
  EXPECT_EQ(static_cast<int16_t>(0x5555), out[200]);
  EXPECT_EQ(300, EpiToneStream::Frequency('A'));
  EXPECT_EQ(700, EpiToneStream::Frequency('X'));
  EXPECT_EQ(500, EpiToneStream::Frequency('Y'));
  EXPECT_EQ(400, EpiToneStream::Frequency('Z'));
  // Case matters: 'z' does not get the 400 Hz of 'Z' but the same 700 Hz as 'X'.
  EXPECT_EQ(700, EpiToneStream::Frequency('z'));
  EXPECT_EQ(2400, EpiToneStream::Frequency('D'));
  EXPECT_EQ(-1, tone.Rewind());
}

TEST(RecordPath, DnAndIdReplacedAndKeptInTheFolder) {
  CKSString out;
  EXPECT_TRUE(ksept_record_path("/rec/call-$DN-$ID.wav", "5001", 7, &out));
  EXPECT_STREQ("/rec/call-5001-7.wav", out.GetString());
  // The space and the slash of the DN become underscores, so a DN cannot add a folder level of its
  // own; the plus sign stays.
  EXPECT_TRUE(ksept_record_path("/rec/$DN/$ID.wav", "+49 30/1", 12, &out));
  EXPECT_STREQ("/rec/+49_30_1/12.wav", out.GetString());
  // Here the DN would fill a whole path component and give "/rec/../x.wav", which is refused.
  EXPECT_FALSE(ksept_record_path("/rec/$DN/x.wav", "..", 1, &out));
  EXPECT_TRUE(ksept_record_path("/rec/$DN.wav", "..", 1, &out));  // "/rec/...wav" stays in the folder
  EXPECT_STREQ("/rec/...wav", out.GetString());
  // Two dots inside a longer name are no parent folder and pass.
  EXPECT_TRUE(ksept_record_path("/rec/a..b.wav", "1", 1, &out));
  EXPECT_FALSE(ksept_record_path(nullptr, "1", 1, &out));
}

// The core's media-frame hook: frames by channel and type, and the tone in the playback.
class TapCore : public KsEndpointCore {
 public:
  // Frames arrive while the test thread reads the results, so everything but listen is kept under
  // m.
  void OnMediaProcess(int channel, int call_id, int type, int16_t* samples, int count, int rate, int stereo) override {
    std::lock_guard<std::mutex> lock(m);
    ++frames[{channel, type}];
    calls[channel] = call_id;
    last_rate = rate;
    last_count = count;
    last_stereo = stereo;
    // Type 0 is kPlaybackPerChannel. The limit is checked before the append, so the buffer can
    // pass 96000 samples by part of one frame.
    if (type == 0 && channel == listen && playback.size() < 48000 * 2)
      playback.insert(playback.end(), samples, samples + count * (stereo ? 2 : 1));
  }
  // A channel and type never seen give 0, as the map's operator[] inserts a zero count.
  int Frames(int channel, int type) {
    std::lock_guard<std::mutex> lock(m);
    return frames[{channel, type}];
  }
  std::mutex m;
  std::map<std::pair<int, int>, int> frames;
  std::map<int, int> calls;
  int last_rate = 0, last_count = 0, last_stereo = -1;
  // Set by the test thread without the lock, hence atomic; -2 matches no channel until a test
  // picks one.
  std::atomic<int> listen{-2};
  std::vector<int16_t> playback;
};

// Hands every packet of one channel to another channel of the same engine.
class CrossWire : public webrtc::Transport {
 public:
  webrtc::VoENetwork* net = nullptr;
  std::atomic<int> to{-1};
  // Packets are dropped while net is null or to is negative, but the sender is still told that all
  // bytes went out.
  int SendPacket(int, const void* data, size_t len) override {
    if (net && to >= 0) net->ReceivedRTPPacket(to, data, len);
    return static_cast<int>(len);
  }
  int SendRTCPPacket(int, const void*, size_t len) override { return static_cast<int>(len); }
};

void no_report(int, int, int) {}
// Runs the callback at once in the caller's thread, so no deferred work is left waiting when a
// test ends.
void defer_now(int, void (*callback)(void*), void* data) { callback(data); }

class VoiceServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ks_test::StartTestLog(config, logger, lines);
    KsEndpointCore::SetInstance(&core);
    ksept_voice_use_real_engine(true);
    ksept_voe_set_audio_report(&no_report);
    ksept_voe_set_defer(&defer_now);
    // Set before the engine is created, so that Init can already see it.
    setenv("KCTI_AUDIO_LAYER", "5", 1);
    voice.reset(new KSeptVoiceEngine());
    ASSERT_EQ(0, voice->Init());
    ksept_engine_codecs_build();
    net = webrtc::VoENetwork::GetInterface(voice->Engine());
  }
  void TearDown() override {
    // GetInterface took a reference, which must go back before the engine is destroyed. net is
    // still null if Init failed, because TearDown runs after a failed SetUp too.
    if (net) net->Release();
    // The engine goes while the core instance is still set and the logger still exists, so its
    // shutdown can use both.
    voice.reset();
    KsEndpointCore::SetInstance(nullptr);
    ksept_voe_set_audio_report(nullptr);
    ksept_voe_set_defer(nullptr);
    unsetenv("KCTI_AUDIO_LAYER");
    logger.reset();
  }

 public:
  // The caller owns the codec and must keep it longer than the leg, which holds only a raw
  // pointer.
  std::unique_ptr<KSeptCodec> Pcmu() {
    std::unique_ptr<KSeptCodec> c(KSeptSIPconn::CreateCodec(3));
    c->Configure(0, 0, nullptr);
    return c;
  }
  std::unique_ptr<KsEpConfig> config;
  std::unique_ptr<KsLogger> logger;
  LogLines lines;
  TapCore core;
  std::unique_ptr<KSeptVoiceEngine> voice;
  webrtc::VoENetwork* net = nullptr;
};

TEST_F(VoiceServices, MaskChangeMovesTapsOnStartedChannelsOnly) {
  std::unique_ptr<KSeptCodec> a_codec = Pcmu(), b_codec = Pcmu();
  CrossWire wire;
  KSeptVoiceLeg a, b;
  a.call_id = 3;
  a.codec = a_codec.get();
  a.transport = &wire;
  b.codec = b_codec.get();
  b.transport = &wire;
  int ca = -1, cb = -1;
  voice->SetupChannel(&ca, &a);
  // SetupChannel leaves the start to a thread; without this wait the check below could run too
  // early.
  voice->JoinStartThread();
  ASSERT_TRUE(ksept_voe_audio_started(ca));
  // b is set up and then stopped (not finally): bound, but not started.
  voice->SetupChannel(&cb, &b);
  voice->JoinStartThread();
  voice->StopAudio(cb, 0);
  EXPECT_EQ(0, voice->SetExternalMediaMask(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Frames of 80 samples at 8000 Hz last 10 ms, so 200 ms bring about 20; asking for more than 5
  // leaves room for a slow machine.
  EXPECT_GT(core.Frames(ca, webrtc::kRecordingPerChannel), 5);
  EXPECT_EQ(0, core.Frames(cb, webrtc::kRecordingPerChannel));
  {
    // The block ends the lock before the next Frames call, which takes the same non-recursive
    // mutex.
    std::lock_guard<std::mutex> lock(core.m);
    EXPECT_EQ(3, core.calls[ca]);
    EXPECT_EQ(80, core.last_count);
    EXPECT_EQ(8000, core.last_rate);
    EXPECT_EQ(0, core.last_stereo);
  }
  EXPECT_EQ(0, voice->SetExternalMediaMask(2));
  const int rec = core.Frames(ca, webrtc::kRecordingPerChannel);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Mask 2 swaps the recording tap for the playback tap; one more recording frame is allowed, as
  // it may be under way during the change.
  EXPECT_LE(core.Frames(ca, webrtc::kRecordingPerChannel), rec + 1);
  EXPECT_GT(core.Frames(ca, webrtc::kPlaybackPerChannel), 5);
  EXPECT_EQ(0, core.Frames(cb, webrtc::kPlaybackPerChannel));
  voice->SetExternalMediaMask(0);
  voice->ReleaseChannel(&a);
  voice->ReleaseChannel(&b);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the temporary channels
}

// "music/tl:<letter>" replaces the microphone of the sending channel; the receiver plays it.
void HearTone(VoiceServices* t, const char* play, double want_hz, double other_hz) {
  std::unique_ptr<KSeptCodec> a_codec = t->Pcmu(), b_codec = t->Pcmu();
  CrossWire to_b, nowhere;
  to_b.net = t->net;
  KSeptVoiceLeg a, b;
  a.codec = a_codec.get();
  a.transport = &to_b;
  a.play = play;
  b.codec = b_codec.get();
  b.transport = &nowhere;
  int ca = -1, cb = -1;
  t->voice->SetupChannel(&cb, &b);
  t->voice->JoinStartThread();
  to_b.to = cb;
  t->core.listen = cb;
  t->voice->SetExternalMediaMask(2);
  t->voice->SetupChannel(&ca, &a);
  t->voice->JoinStartThread();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  std::vector<int16_t> heard;
  {
    std::lock_guard<std::mutex> lock(t->core.m);
    heard = t->core.playback;
  }
  // 2000 samples are 250 ms at 8000 Hz, well under the 800 ms waited; at least 1000 remain once
  // the first half is cut.
  ASSERT_GT(heard.size(), 2000u);
  heard.erase(heard.begin(), heard.begin() + heard.size() / 2);  // past the jitter buffer's start
  // Comparing two frequencies of the same recording makes the check independent of loudness; a
  // factor of 100 in power is 20 dB.
  EXPECT_GT(goertzel_power(heard, 8000, want_hz), 100 * goertzel_power(heard, 8000, other_hz)) << play;
  EXPECT_NE(nullptr, a.tone);
  t->voice->SetExternalMediaMask(0);
  t->voice->ReleaseChannel(&a);
  EXPECT_EQ(nullptr, a.tone);
  t->voice->ReleaseChannel(&b);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST_F(VoiceServices, ToneLetterAIs300Hz) {
  HearTone(this, "music/tl:A", 300, 700);
  EXPECT_TRUE(lines.Has("VoE:playing-epi-tone(A)"));
}

TEST_F(VoiceServices, LowerCaseLetterIs700Hz) {
  // 400 Hz is the tone of 'Z', so folding the letter to upper case would fail here.
  HearTone(this, "music/tl:z", 700, 400);
  EXPECT_TRUE(lines.Has("VoE:playing-epi-tone(X)"));
}

TEST_F(VoiceServices, RecordPathNamesTheFileAndPlayPathPlaysAFile) {
  // The process id keeps test runs in parallel out of each other's folder.
  const std::string folder = "/tmp/ks_endpoint_tests/rec" + std::to_string(getpid());
  system(("rm -rf " + folder + " && mkdir -p " + folder).c_str());
  std::unique_ptr<KSeptCodec> codec = Pcmu();
  CrossWire nowhere;
  KSeptVoiceLeg a;
  a.codec = codec.get();
  a.transport = &nowhere;
  a.call_id = 7;
  a.dn = "5001";
  a.record = (folder + "/r-$DN-$ID.wav").c_str();
  // The file does not exist on purpose: playing must log an error while the recording still goes
  // on.
  a.play = (folder + "/missing.wav").c_str();
  int ca = -1;
  voice->SetupChannel(&ca, &a);
  voice->JoinStartThread();
  EXPECT_TRUE(lines.Has("VoE:recording-to-file(" + folder + "/r-5001-7.wav)"));
  EXPECT_TRUE(lines.Has("VoE:playing-from-file(" + folder + "/missing.wav)"));
  EXPECT_TRUE(lines.Has("VoEFile:StartPlayingFileAsMicrophone error "));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The channel is released before the file is read, so that the recording has ended by then.
  voice->ReleaseChannel(&a);
  FILE* f = fopen((folder + "/r-5001-7.wav").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  char riff[4] = {};
  EXPECT_EQ(4u, fread(riff, 1, 4, f));
  fclose(f);
  EXPECT_EQ(0, memcmp(riff, "RIFF", 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  system(("rm -rf " + folder).c_str());
}

}  // namespace
