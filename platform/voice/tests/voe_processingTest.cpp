// Capture and receive processing, files and media taps, on one engine clocked by a test
// device: channel tx sends what the device records, channel rx receives it and plays out.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "testsupport/peer_process.h"
#include "platform/os/plat_clock.h"
#include "tests/voe_test_helper.h"
#include "tests/voe_tone_helper.h"
#include "voe_wav.h"

using namespace webrtc;

namespace {

// Holds the fake clock for its lifetime, so a test that returns early on a failed assertion still
// gives the real clock back.
struct ProcClock {
  ProcClock() { plat::fake_clock_set(1700000000000, 1000000); }
  ~ProcClock() { plat::fake_clock_clear(); }
};

// Mean square against full scale, in dB. A sine at half scale gives -6 - 3 = -9. The tiny addend
// keeps the logarithm finite, so silence reads -200. n must not be zero, as the sum is divided by
// it.
double proc_rms_dbfs(const int16_t* x, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return 10 * log10(e / static_cast<double>(n) / (32768.0 * 32768.0) + 1e-20);
}
double proc_rms_dbfs(const std::vector<int16_t>& x) { return proc_rms_dbfs(x.data(), x.size()); }
double proc_peak_dbfs(const std::vector<int16_t>& x) {
  // Starting at 1 keeps the logarithm finite: silence or an empty vector reads about -90 dBFS.
  int p = 1;
  for (int16_t v : x) p = std::max(p, std::abs(static_cast<int>(v)));
  return 20 * log10(p / 32768.0);
}

// Keeps what a tap saw, and may change it (a gain).
class KeepingTap : public VoEMediaProcess {
 public:
  void Process(int channel, ProcessingTypes type, int16_t audio[], size_t length, int rate, bool stereo) override {
    std::lock_guard<std::mutex> g(m_lock);
    calls.push_back({channel, type, length, rate, stereo, plat::mono_ms()});
    // Kept before the gain is applied, so Tail shows what the tap was given and not what it passed
    // on.
    samples.insert(samples.end(), audio, audio + length);
    if (gain != 1.0)
      for (size_t i = 0; i < length; ++i) audio[i] = static_cast<int16_t>(audio[i] * gain);
    // The lock stays held during the sleep, so Calls and Tail block until it is over. Another
    // thread watches inside instead, which is atomic for that reason.
    if (hold_ms) {
      inside = true;
      usleep(static_cast<useconds_t>(hold_ms) * 1000);
      inside = false;
    }
  }
  struct Call {
    int channel;
    ProcessingTypes type;
    size_t length;
    int rate;
    bool stereo;
    // Time of the call on the plat clock, which moves only when a test advances it.
    int64_t at;
  };
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(m_lock);
    return calls;
  }
  // The last n samples, or all of them when there are fewer.
  std::vector<int16_t> Tail(size_t n) {
    std::lock_guard<std::mutex> g(m_lock);
    return std::vector<int16_t>(samples.end() - static_cast<long>(std::min(n, samples.size())), samples.end());
  }
  double gain = 1.0;
  int hold_ms = 0;
  std::atomic<bool> inside{false};
  std::mutex m_lock;
  std::vector<Call> calls;
  std::vector<int16_t> samples;
};

// The rig of these tests: an engine with a sending and a receiving channel joined by a test
// transport. Nothing moves by itself; each block given in Run advances the clock, the device and
// the transport together.
struct ProcLoop {
  ProcLoop() {
    apm = VoEAudioProcessing::GetInterface(e.engine);
    file = VoEFile::GetInterface(e.engine);
    media = VoEExternalMedia::GetInterface(e.engine);
    tx = e.base->CreateChannel();
    rx = e.base->CreateChannel();
    t = std::make_unique<TestTransport>(e.net, rx);
    e.net->RegisterExternalTransport(tx, *t);
    // The same codec is set for sending on tx and for receiving on rx, so both ends agree on the
    // payload type.
    CodecInst pcmu;
    e.codec->GetCodec(0, pcmu);
    e.codec->SetSendCodec(tx, pcmu);
    e.codec->SetRecPayloadType(rx, pcmu);
    e.base->StartReceive(rx);
    e.base->StartPlayout(rx);
    e.base->StartSend(tx);
  }
  ~ProcLoop() {
    // Members are destroyed in reverse order, so t goes before the engine does. Without this call
    // the engine would be left holding a transport that is gone.
    e.net->DeRegisterExternalTransport(tx);
    // The three interfaces came from GetInterface and have to be given back while the engine still
    // exists.
    for (VoEInterface* i : std::vector<VoEInterface*>{apm, file, media}) i->Release();
  }
  // ms of captured audio from gen(sample index) through both channels.
  template <typename Gen>
  void Run(int ms, Gen gen) {
    const int rate = e.device.rate();
    // Whole blocks of 10 ms only: a request for 15 ms runs one. now goes on from call to call, as
    // does phase, so a later Run continues where the last one stopped.
    for (int k = 0; k < ms / 10; ++k, now += 10) {
      std::vector<int16_t> block(static_cast<size_t>(rate / 100));
      for (size_t i = 0; i < block.size(); ++i) block[i] = gen(phase++);
      // The clock moves first, so the tick and what it calls see the time of the new block.
      plat::fake_clock_advance(10);
      e.device.Tick(block.data());
      t->Run(now);
    }
  }
  void Tone(int ms, double hz, double amplitude) {
    const int rate = e.device.rate();
    // With frequency and amplitude zero this is plain silence, which the file tests use to let
    // time pass.
    Run(ms, [&](long i) { return static_cast<int16_t>(amplitude * sin(2 * M_PI * hz * static_cast<double>(i) / rate)); });
  }
  // The last n samples the device played, or all when there are fewer.
  std::vector<int16_t> Played(size_t n) const {
    const std::vector<int16_t>& p = e.device.played;
    return std::vector<int16_t>(p.end() - static_cast<long>(std::min(n, p.size())), p.end());
  }
  // Must stay above the engine: members are built in this order and destroyed in reverse, so the
  // engine lives entirely on the fake clock.
  ProcClock clock;
  TestEngine e;
  VoEAudioProcessing* apm;
  VoEFile* file;
  VoEExternalMedia* media;
  int tx, rx;
  std::unique_ptr<TestTransport> t;
  int64_t now = 0;
  long phase = 0;
};

TEST(VoeProcessing, ModesAndConfigsReadBackAsSet) {
  ProcLoop l;
  bool on = true;
  EcModes ec;
  NsModes ns;
  AgcModes agc;
  // Off at first, with the default modes.
  ASSERT_EQ(l.apm->GetEcStatus(on, ec), 0);
  EXPECT_FALSE(on);
  EXPECT_EQ(ec, kEcDefault);
  for (EcModes m : {kEcConference, kEcAec, kEcAecm, kEcDefault}) {
    ASSERT_EQ(l.apm->SetEcStatus(true, m), 0) << m;
    l.apm->GetEcStatus(on, ec);
    EXPECT_TRUE(on);
    EXPECT_EQ(ec, m);
  }
  // Unchanged keeps the mode; off keeps it for the next on.
  EXPECT_EQ(l.apm->SetEcStatus(true, kEcAecm), 0);
  EXPECT_EQ(l.apm->SetEcStatus(false), 0);
  l.apm->GetEcStatus(on, ec);
  EXPECT_FALSE(on);
  EXPECT_EQ(ec, kEcAecm);
  for (NsModes m : {kNsConference, kNsLowSuppression, kNsModerateSuppression, kNsHighSuppression,
                    kNsVeryHighSuppression, kNsDefault}) {
    ASSERT_EQ(l.apm->SetNsStatus(true, m), 0) << m;
    l.apm->GetNsStatus(on, ns);
    EXPECT_EQ(ns, m);
  }
  for (AgcModes m : {kAgcAdaptiveAnalog, kAgcAdaptiveDigital, kAgcFixedDigital, kAgcDefault}) {
    ASSERT_EQ(l.apm->SetAgcStatus(true, m), 0) << m;
    l.apm->GetAgcStatus(on, agc);
    EXPECT_EQ(agc, m);
  }
  // Values outside the enums are refused with -1, forced in here by a cast.
  EXPECT_EQ(l.apm->SetAgcStatus(true, static_cast<AgcModes>(9)), -1);
  EXPECT_EQ(l.apm->SetNsStatus(true, static_cast<NsModes>(7)), -1);
  EXPECT_EQ(l.apm->SetEcStatus(true, static_cast<EcModes>(-1)), -1);
  // Receive AGC per channel: off and {3, 9, limiter} at first; analog has no meaning there.
  AgcConfig c{};
  ASSERT_EQ(l.apm->GetRxAgcStatus(l.rx, on, agc), 0);
  EXPECT_FALSE(on);
  ASSERT_EQ(l.apm->GetRxAgcConfig(l.rx, c), 0);
  EXPECT_EQ(c.targetLeveldBOv, 3);
  EXPECT_EQ(c.digitalCompressionGaindB, 9);
  EXPECT_TRUE(c.limiterEnable);
  EXPECT_EQ(l.apm->SetRxAgcStatus(l.rx, true, kAgcFixedDigital), 0);
  // Differs from the defaults in all three fields, so none of them can pass by having been left
  // alone.
  EXPECT_EQ(l.apm->SetRxAgcConfig(l.rx, AgcConfig{6, 15, false}), 0);
  l.apm->GetRxAgcStatus(l.rx, on, agc);
  l.apm->GetRxAgcConfig(l.rx, c);
  EXPECT_TRUE(on);
  EXPECT_EQ(agc, kAgcFixedDigital);
  EXPECT_EQ(c.targetLeveldBOv, 6);
  EXPECT_EQ(c.digitalCompressionGaindB, 15);
  EXPECT_FALSE(c.limiterEnable);
  EXPECT_EQ(l.apm->SetRxAgcStatus(l.rx, true, kAgcAdaptiveAnalog), -1);
  // The target of 32 is what gets refused here; the other two values are the defaults.
  EXPECT_EQ(l.apm->SetRxAgcConfig(l.rx, AgcConfig{32, 9, true}), -1);
  // The engine has two channels, and 99 is neither of them.
  EXPECT_EQ(l.apm->SetRxAgcStatus(99, true), -1);
  EXPECT_EQ(l.apm->GetRxAgcConfig(99, c), -1);
}

TEST(VoeProcessing, NoiseSuppressionLowersWhiteNoiseUnderATone) {
  // What tx sends, seen by its recording tap: 1000 Hz at -20 dBFS in white noise at -35 dBFS.
  auto noise_db = [](bool ns) {
    ProcLoop l;
    KeepingTap tap;
    EXPECT_EQ(l.media->RegisterExternalMediaProcessing(l.tx, kRecordingPerChannel, tap), 0);
    if (ns) {
      EXPECT_EQ(l.apm->SetNsStatus(true, kNsHighSuppression), 0);
    }
    // A fixed seed gives the run with suppression and the run without it the same noise.
    unsigned seed = 7;
    const int rate = l.e.device.rate();
    // The tone comes in 150 ms bursts (as speech would), the noise stays.
    l.Run(3000, [&](long i) {
      // Uniform noise within 0.03 of full scale, about +-983. Its RMS is 983 / sqrt(3), about 568,
      // which is the -35 dBFS named above.
      const double n = (static_cast<double>(rand_r(&seed)) / RAND_MAX - 0.5) * 2 * 32768 * 0.03;
      // At 16 kHz a burst is 2400 samples: the tone sounds for samples 0 to 2399, rests for 2400
      // to 4799, and so on.
      const bool on = (i / (rate * 15 / 100)) % 2 == 0;
      return static_cast<int16_t>((on ? 3277 : 0) * sin(2 * M_PI * 1000 * static_cast<double>(i) / rate) + n);
    });
    // The last of the three seconds, so the suppressor has had two to settle.
    const std::vector<int16_t> tail = tap.Tail(16000);
    // tap is declared after the rig and so dies first; the engine must let go of it before that.
    l.media->DeRegisterExternalMediaProcessing(l.tx, kRecordingPerChannel);
    // The noise: the power away from the tone, in bins around 2.5 and 3.5 kHz.
    const double noise = goertzel_power(tail, 16000, 2500) + goertzel_power(tail, 16000, 3500) +
                         goertzel_power(tail, 16000, 5000);
    const double tone_p = goertzel_power(tail, 16000, 1000);
    return std::make_pair(10 * log10(noise + 1), 10 * log10(tone_p + 1));
  };
  // Two separate engines, so nothing learned in one run reaches the other. The noise must fall by
  // 6 dB or more while the tone may lose 3 at most, which plain attenuation of everything would
  // not meet.
  const auto off = noise_db(false), on = noise_db(true);
  EXPECT_GE(off.first - on.first, 6.0) << "noise " << off.first << " -> " << on.first;
  EXPECT_LE(off.second - on.second, 3.0) << "tone " << off.second << " -> " << on.second;
}

TEST(VoeProcessing, FixedDigitalGainRaisesAQuietToneTowardsItsTarget) {
  ProcLoop l;
  KeepingTap tap;
  ASSERT_EQ(l.media->RegisterExternalMediaProcessing(l.tx, kRecordingPerChannel, tap), 0);
  // 0.0316 of full scale is -30 dB, and 1.414 turns that RMS value into the peak of a sine, about
  // 1464.
  l.Tone(1000, 1000, 32768 * 0.0316 * 1.414);  // -30 dBFS RMS
  // The last half second, measured before the gain is on, is what the rise is compared with.
  const double before = proc_rms_dbfs(tap.Tail(8000));
  ASSERT_EQ(l.apm->SetAgcStatus(true, kAgcFixedDigital), 0);
  l.Tone(2000, 1000, 32768 * 0.0316 * 1.414);
  const double after = proc_rms_dbfs(tap.Tail(8000));
  l.media->DeRegisterExternalMediaProcessing(l.tx, kRecordingPerChannel);
  EXPECT_NEAR(before, -30, 1.0);
  // The fixed gain (9 dB here) lifts it, never past the target of -3 dBFS.
  EXPECT_GE(after - before, 6.0) << before << " -> " << after;
  EXPECT_LT(after, -3.0);
}

TEST(VoeProcessing, ReceiveGainControlBringsAQuietToneToTheTarget) {
  ProcLoop l;
  l.Tone(500, 1000, 1036);  // about -30 dBFS peak
  const double quiet = proc_peak_dbfs(l.Played(1600));
  // Target 6 means -6 dBFS. From -30 that takes 24 dB, within the 30 allowed here; the default of
  // 9 would not get there.
  ASSERT_EQ(l.apm->SetRxAgcConfig(l.rx, AgcConfig{6, 30, true}), 0);
  ASSERT_EQ(l.apm->SetRxAgcStatus(l.rx, true, kAgcFixedDigital), 0);
  l.Tone(2000, 1000, 1036);
  // Half a second at the end of two, after the gain has settled.
  const double level = proc_peak_dbfs(l.Played(8000));
  EXPECT_LT(quiet, -25.0);
  EXPECT_NEAR(level, -6.0, 3.0) << "from " << quiet;
  // Switched off, the tone is quiet again; other channels never had it.
  ASSERT_EQ(l.apm->SetRxAgcStatus(l.rx, false), 0);
  l.Tone(500, 1000, 1036);
  EXPECT_LT(proc_peak_dbfs(l.Played(1600)), -25.0);
}

// sox makes the test files; an engine that cannot find sox skips.
std::string proc_sox_file(const std::string& name, const std::string& args) {
  const std::string path = std::string(TEST_BINARY_DIR) + "/" + name;
  // The format options before the file, the effects after it.
  const size_t fx = args.find("synth");
  int status = -1;
  sp_test::command_output("timeout 20 sox -n " + args.substr(0, fx) + " '" + path + "' " + args.substr(fx) + " 2>&1",
                          &status);
  // An empty path tells the caller that the file could not be made, and the test then skips.
  return status == 0 ? path : "";
}

TEST(VoeFiles, LocalFilesOfEveryRatePlayLoopScaleAndStop) {
  struct Case {
    const char* name;
    const char* args;
  };
  // Mono and stereo at rates below, at and above the 16 kHz of the device, each under its own file
  // name.
  for (const Case& c : {Case{"f8m.wav", "-r 8000 -c 1 -b 16 synth 0.25 sine 1000 vol 0.5"},
                        Case{"f16s.wav", "-r 16000 -c 2 -b 16 synth 0.25 sine 1000 vol 0.5"},
                        Case{"f48m.wav", "-r 48000 -c 1 -b 16 synth 0.25 sine 1000 vol 0.5"},
                        Case{"f48s.wav", "-r 48000 -c 2 -b 16 synth 0.25 sine 1000 vol 0.5"}}) {
    SCOPED_TRACE(c.name);
    const std::string path = proc_sox_file(c.name, c.args);
    if (path.empty()) {
    GTEST_SKIP() << "sox not available";
  }
    ProcLoop l;
    // The true asks for looping: the quarter second of sound has to fill the whole second that
    // follows.
    ASSERT_EQ(l.file->StartPlayingFileLocally(l.rx, path.c_str(), true, kFileFormatWavFile, 1.0), 0);
    EXPECT_EQ(l.file->IsPlayingFileLocally(l.rx), 1);
    l.Tone(1000, 0, 0);  // nothing received: the file alone, 4 times over
    const std::vector<int16_t> looped = l.Played(3200);  // the last 200 ms
    EXPECT_GE(tone_margin_db(looped, 16000, 1000), 20.0);
    const double full = proc_rms_dbfs(looped);
    EXPECT_NEAR(full, -9.0, 1.5);  // a sine at half scale
    // Started over the file still playing, with no stop between. Half the scale is 6 dB less than
    // the level measured above.
    ASSERT_EQ(l.file->StartPlayingFileLocally(l.rx, path.c_str(), true, kFileFormatWavFile, 0.5), 0);
    l.Tone(500, 0, 0);
    EXPECT_NEAR(proc_rms_dbfs(l.Played(3200)), full - 6.0, 1.0);
    ASSERT_EQ(l.file->StopPlayingFileLocally(l.rx), 0);
    EXPECT_EQ(l.file->IsPlayingFileLocally(l.rx), 0);
    // 100 ms pass and only the last 50 are measured, so what was still under way at the stop does
    // not count.
    l.Tone(100, 0, 0);
    EXPECT_LT(proc_rms_dbfs(l.Played(800)), -80.0);
    // Played once, the file ends by itself.
    ASSERT_EQ(l.file->StartPlayingFileLocally(l.rx, path.c_str(), false), 0);
    // Twice the file's length, and the last 100 ms must already be silent.
    l.Tone(500, 0, 0);
    EXPECT_EQ(l.file->IsPlayingFileLocally(l.rx), 0);
    EXPECT_LT(proc_rms_dbfs(l.Played(1600)), -80.0);
  }
}

TEST(VoeFiles, MissingAndNonPcmFilesAndOtherFormatsAnswerMinusOne) {
  ProcLoop l;
  const std::string alaw = proc_sox_file("alaw.wav", "-r 8000 -c 1 -e a-law synth 0.1 sine 500");
  const std::string u8 = proc_sox_file("u8.wav", "-r 8000 -c 1 -b 8 synth 0.1 sine 500");
  const std::string good = proc_sox_file("good.wav", "-r 8000 -c 1 -b 16 synth 0.1 sine 500");
  if (good.empty()) {
    GTEST_SKIP() << "sox not available";
  }
  // A path that does not exist, two WAV files that are not 16-bit PCM, and a directory. All must
  // give the same error, for local playout as well as for the microphone.
  for (const std::string& bad : {std::string("/nonexistent/none.wav"), alaw, u8, std::string(TEST_BINARY_DIR)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(l.file->StartPlayingFileLocally(l.rx, bad.c_str(), false), -1);
    EXPECT_EQ(l.file->LastError(), 8150);
    EXPECT_EQ(l.file->StartPlayingFileAsMicrophone(l.tx, bad.c_str(), true), -1);
    EXPECT_EQ(l.file->LastError(), 8150);
  }
  EXPECT_EQ(l.file->StartPlayingFileLocally(l.rx, good.c_str(), false, kFileFormatCompressedFile), -1);
  // 8151 answers a format that is not supported, 8150 a file that cannot be used.
  EXPECT_EQ(l.file->LastError(), 8151);
  EXPECT_EQ(l.file->StartPlayingFileLocally(l.rx, good.c_str(), false, kFileFormatWavFile, 1.0, 100, 0), -1);
  // A scale of 11 is refused.
  EXPECT_EQ(l.file->StartPlayingFileLocally(l.rx, good.c_str(), false, kFileFormatWavFile, 11.0), -1);
  EXPECT_EQ(l.file->StartPlayingFileLocally(77, good.c_str(), false), -1);
  EXPECT_EQ(l.file->StartPlayingFileLocally(l.rx, nullptr, false), -1);
  // The cast picks the stream overload; a bare nullptr would fit the path overload as well.
  EXPECT_EQ(l.file->StartPlayingFileAsMicrophone(l.tx, static_cast<InStream*>(nullptr)), -1);
  CodecInst pcmu;
  l.e.codec->GetCodec(0, pcmu);
  // Recording with a PCMU codec is refused as a format, even though the path itself could be
  // written.
  EXPECT_EQ(l.file->StartRecordingPlayout(l.rx, (std::string(TEST_BINARY_DIR) + "/r.wav").c_str(), &pcmu), -1);
  EXPECT_EQ(l.file->LastError(), 8151);
  EXPECT_EQ(l.file->StartRecordingPlayout(l.rx, "/nonexistent/dir/r.wav"), -1);
  EXPECT_EQ(l.file->LastError(), 8150);
  // None of the refused starts may leave the channel marked as playing.
  EXPECT_EQ(l.file->IsPlayingFileLocally(l.rx), 0);
}

// A caller's stream: counts its reads, gives a 500 Hz tone at 8 kHz.
class CountingStream : public InStream {
 public:
  // Fills the whole request each time and never ends. len counts bytes, so half as many samples
  // are written, and n carries the phase over to the next read.
  int Read(void* buf, size_t len) override {
    reads.push_back(len);
    int16_t* s = static_cast<int16_t*>(buf);
    for (size_t i = 0; i < len / 2; ++i, ++n) s[i] = static_cast<int16_t>(8000 * sin(2 * M_PI * 500 * n / 8000.0));
    return static_cast<int>(len);
  }
  std::vector<size_t> reads;
  long n = 0;
};

TEST(VoeFiles, MicrophoneFromACallersStreamAndFromALoopedFile) {
  ProcLoop l;
  KeepingTap tap;
  ASSERT_EQ(l.media->RegisterExternalMediaProcessing(l.tx, kRecordingPerChannel, tap), 0);
  CountingStream stream;
  // The format states the stream's rate, since raw samples carry none.
  ASSERT_EQ(l.file->StartPlayingFileAsMicrophone(l.tx, &stream, false, kFileFormatPcm8kHzFile, 1.0), 0);
  EXPECT_EQ(l.file->IsPlayingFileAsMicrophone(l.tx), 1);
  l.Tone(500, 1000, 8000);  // the microphone's 1000 Hz is replaced
  // 500 ms give one read per 10 ms block, 50 in all. Each is 80 samples at 8 kHz, or 160 bytes.
  ASSERT_EQ(stream.reads.size(), 50u);
  for (size_t r : stream.reads) EXPECT_EQ(r, 160u);
  EXPECT_GE(tone_margin_db(l.Played(3200), 16000, 500), 20.0);
  // A hundredth of the power, so the microphone's tone lies at least 20 dB below the stream's.
  EXPECT_LT(goertzel_power(l.Played(3200), 16000, 1000), goertzel_power(l.Played(3200), 16000, 500) / 100);
  ASSERT_EQ(l.file->StopPlayingFileAsMicrophone(l.tx), 0);
  EXPECT_EQ(l.file->IsPlayingFileAsMicrophone(l.tx), 0);

  const std::string path = proc_sox_file("mic.wav", "-r 16000 -c 1 -b 16 synth 0.2 sine 700 vol 0.3");
  if (path.empty()) {
    GTEST_SKIP() << "sox not available";
  }
  ASSERT_EQ(l.file->StartPlayingFileAsMicrophone(l.tx, path.c_str(), true), 0);
  l.Tone(1000, 1000, 8000);  // five times the file's length
  EXPECT_EQ(l.file->IsPlayingFileAsMicrophone(l.tx), 1);
  EXPECT_GE(tone_margin_db(l.Played(3200), 16000, 700), 20.0);
  // The tap sees what the channel sends: the file at its own rate.
  const std::vector<KeepingTap::Call> calls = tap.Calls();
  EXPECT_EQ(calls.back().rate, 16000);
  l.media->DeRegisterExternalMediaProcessing(l.tx, kRecordingPerChannel);
}

TEST(VoeFiles, RecordedPlayoutIsA16BitPcmFileWithTheReceivedTone) {
  ProcLoop l;
  const std::string path = std::string(TEST_BINARY_DIR) + "/playout.wav";
  // A file left by an earlier run must not be able to pass the checks.
  unlink(path.c_str());
  ASSERT_EQ(l.file->StartRecordingPlayout(l.rx, path.c_str()), 0);
  l.Tone(1000, 1000, 8000);
  ASSERT_EQ(l.file->StopRecordingPlayout(l.rx), 0);
  int status = -1;
  const std::string info = sp_test::command_output("timeout 10 soxi '" + path + "' 2>&1", &status);
  // Skips only when the shell reports the tool as not found, which 2>&1 brings into info. Any
  // other failure is about the recording and fails below.
  if (status != 0 && info.find("not found") != std::string::npos) {
    GTEST_SKIP() << "soxi not available";
  }
  ASSERT_EQ(status, 0) << info;
  EXPECT_NE(info.find("16-bit Signed Integer PCM"), std::string::npos) << info;
  EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;
  voe::WavAudio wav;
  const char* why = nullptr;
  ASSERT_TRUE(voe::wav_read_file(path.c_str(), &wav, &why)) << why;
  EXPECT_EQ(wav.sample_rate, 16000);
  // One second at 16 kHz, give or take 25 ms.
  EXPECT_NEAR(static_cast<double>(wav.Frames()), 16000.0, 400.0);
  const std::vector<int16_t> tail(wav.samples.end() - 4000, wav.samples.end());
  EXPECT_GE(tone_margin_db(tail, 16000, 1000), 20.0);
}

TEST(VoeWavWriter, WritesResampledMonoAndStereoThatTheReaderReads) {
  for (int channels : {1, 2}) {
    const std::string path = std::string(TEST_BINARY_DIR) + "/w" + std::to_string(channels) + ".wav";
    voe::WavWriter w;
    const char* why = nullptr;
    ASSERT_TRUE(w.Open(path.c_str(), 8000, channels, &why)) << why;
    // One second at 48 kHz in 10 ms blocks becomes one second at 8 kHz.
    for (int b = 0; b < 100; ++b) {
      // Samples are interleaved, so a stereo block holds 960 values for its 480 frames. Both
      // channels get the same sine, with b * 480 + i as the running index so that it stays
      // continuous from block to block.
      std::vector<int16_t> block(480 * static_cast<size_t>(channels));
      for (size_t i = 0; i < 480; ++i)
        for (int c = 0; c < channels; ++c)
          block[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
              static_cast<int16_t>(6000 * sin(2 * M_PI * 600 * static_cast<double>(b * 480 + static_cast<int>(i)) / 48000));
      ASSERT_TRUE(w.Write(block.data(), 480, 48000));
    }
    // Readable before Close: the header follows every write.
    voe::WavAudio wav;
    ASSERT_TRUE(voe::wav_read_file(path.c_str(), &wav, &why)) << why;
    w.Close();
    ASSERT_TRUE(voe::wav_read_file(path.c_str(), &wav, &why)) << why;
    EXPECT_EQ(wav.sample_rate, 8000);
    EXPECT_EQ(wav.channels, channels);
    // 48000 frames at a sixth of the rate are 8000; the 100 leave room for the resampler's edges.
    EXPECT_NEAR(static_cast<double>(wav.Frames()), 8000.0, 100.0);
    std::vector<int16_t> left;
    // Takes the first channel of each frame; in the mono file that is every sample.
    for (size_t i = 0; i < wav.Frames(); ++i) left.push_back(wav.samples[i * static_cast<size_t>(channels)]);
    EXPECT_GE(tone_margin_db(left, 8000, 600), 20.0);
  }
  voe::WavWriter w;
  const char* why = nullptr;
  // A missing directory, three channels and 96000 Hz each make Open fail, so the last Write meets
  // a writer with no file and must return false.
  EXPECT_FALSE(w.Open("/nonexistent/x.wav", 8000, 1, &why));
  EXPECT_FALSE(w.Open((std::string(TEST_BINARY_DIR) + "/x.wav").c_str(), 8000, 3, &why));
  EXPECT_FALSE(w.Open((std::string(TEST_BINARY_DIR) + "/x.wav").c_str(), 96000, 1, &why));
  EXPECT_FALSE(w.Write(nullptr, 10, 8000));
}

TEST(VoeMediaTaps, EveryTappedChannelIsCalledEvery10msWithItsAudio) {
  ProcLoop l;
  KeepingTap play, rec;
  ASSERT_EQ(l.media->RegisterExternalMediaProcessing(l.rx, kPlaybackPerChannel, play), 0);
  ASSERT_EQ(l.media->RegisterExternalMediaProcessing(l.tx, kRecordingPerChannel, rec), 0);
  // The mixed type does not go with a single channel and is refused, as is a channel number that
  // does not exist.
  EXPECT_EQ(l.media->RegisterExternalMediaProcessing(l.tx, kPlaybackAllChannelsMixed, rec), -1);
  EXPECT_EQ(l.media->RegisterExternalMediaProcessing(55, kRecordingPerChannel, rec), -1);
  play.gain = 0.5;  // a tap may change the audio: playout is halved
  l.Tone(500, 1000, 8000);
  const std::vector<KeepingTap::Call> p = play.Calls(), r = rec.Calls();
  // 500 ms in blocks of 10 make 50 calls, each with 160 samples at 16 kHz.
  ASSERT_EQ(p.size(), 50u);
  ASSERT_EQ(r.size(), 50u);
  for (const KeepingTap::Call& c : p) {
    EXPECT_EQ(c.channel, l.rx);
    EXPECT_EQ(c.type, kPlaybackPerChannel);
    EXPECT_EQ(c.length, 160u);
    EXPECT_EQ(c.rate, 16000);
    EXPECT_FALSE(c.stereo);
  }
  for (const KeepingTap::Call& c : r) {
    EXPECT_EQ(c.channel, l.tx);
    EXPECT_EQ(c.type, kRecordingPerChannel);
    EXPECT_EQ(c.length, 160u);
  }
  EXPECT_GE(tone_margin_db(rec.Tail(1600), 16000, 1000), 20.0);
  // The tap kept its samples before halving them, so the playout lies 6 dB below what it kept.
  // This shows that the engine plays the changed buffer.
  EXPECT_NEAR(proc_rms_dbfs(l.Played(1600)), proc_rms_dbfs(play.Tail(1600)) - 6.0, 1.0);
  ASSERT_EQ(l.media->DeRegisterExternalMediaProcessing(l.rx, kPlaybackPerChannel), 0);
  ASSERT_EQ(l.media->DeRegisterExternalMediaProcessing(l.tx, kRecordingPerChannel), 0);
  l.Tone(100, 1000, 8000);
  // The counts stay at 50 although another 100 ms have run, so neither tap is called any more.
  EXPECT_EQ(play.Calls().size(), 50u);
  EXPECT_EQ(rec.Calls().size(), 50u);
}

TEST(VoeMediaTaps, DeregistrationWaitsForARunningCall) {
  ProcLoop l;
  KeepingTap tap;
  // Keeps the call inside the tap for 200 ms of real time, long enough for the deregistration to
  // meet it there.
  tap.hold_ms = 200;
  ASSERT_EQ(l.media->RegisterExternalMediaProcessing(l.rx, kPlaybackPerChannel, tap), 0);
  // A single 10 ms block on a second thread makes the one call that the main thread waits to see
  // begin.
  std::thread audio([&] { l.Tone(10, 1000, 8000); });
  while (!tap.inside) usleep(1000);
  const int64_t t0 = plat::mono_ms();
  ASSERT_EQ(l.media->DeRegisterExternalMediaProcessing(l.rx, kPlaybackPerChannel), 0);
  // Returned only once the call had ended (the fake clock stands still meanwhile).
  EXPECT_FALSE(tap.inside);
  (void)t0;
  // The rig is driven by one thread at a time, so the helper must be done before Tone runs here
  // again.
  audio.join();
  l.Tone(50, 1000, 8000);
  // The five blocks after the deregistration added no call.
  EXPECT_EQ(tap.Calls().size(), 1u);
}

}  // namespace
