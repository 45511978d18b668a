// The ring sound against a PulseAudio daemon of the test's own (tests/pa/test.pa: the null
// sink spk0 is the default): a one-second tone loops until every ring sound is stopped, at
// the file's own rate and channel count; files the reader refuses give its reason; without
// a server nothing plays, at once.
#include "voe_ring_sound.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/pulse_daemon.h"
#include "tests/voe_tone_helper.h"

using webrtc::voe::RingSound;

namespace {

using Clock = std::chrono::steady_clock;

long ring_ms_since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int peak(const std::vector<int16_t>& x) {
  int p = 0;
  for (int16_t v : x) p = std::max(p, std::abs(static_cast<int>(v)));
  return p;
}

class RingSoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sp_test::PulseDaemon::Available()) GTEST_SKIP() << "pulseaudio not installed";
    int status = -1;
    sp_test::command_output("command -v sox >/dev/null 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "sox not installed";
    ASSERT_TRUE(daemon.StartScript(std::string(TEST_SOURCE_DIR) + "/pa/test.pa", 120));
  }
  void TearDown() override { daemon.Stop(); }
  // A WAV made by sox with the arguments before and after the file name.
  std::string Sox(const std::string& name, const std::string& format, const std::string& effects) {
    const std::string path = std::string(TEST_BINARY_DIR) + "/" + name;
    int status = -1;
    sp_test::command_output("timeout 20 sox -n " + format + " '" + path + "' " + effects + " 2>&1", &status);
    EXPECT_EQ(0, status) << name;
    return path;
  }
  int SinkInputs() {
    const std::string out = daemon.Run("list short sink-inputs");
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }
  sp_test::PulseDaemon daemon;
};

TEST_F(RingSoundTest, AOneSecondToneLoopsOnTheDefaultSinkUntilAllAreStopped) {
  const std::string ring = Sox("ring.wav", "-r 8000 -c 1 -b 16", "synth 1 sine 440");
  const std::string stereo = Sox("ring_stereo.wav", "-r 16000 -c 2 -b 16", "synth 1 sine 440 vol 0.1");
  RingSound sound;
  const char* error = nullptr;
  ASSERT_TRUE(sound.Load(ring.c_str(), &error)) << error;
  EXPECT_TRUE(sound.IsLoaded());
  ASSERT_TRUE(sound.PlayLooping());
  EXPECT_TRUE(sound.PlayLooping()) << "playing already";
  EXPECT_EQ(1, SinkInputs());
  EXPECT_NE(std::string::npos, daemon.Run("list sink-inputs").find("s16le 1ch 8000Hz")) << "the file's own format";
  // Three seconds of a one-second file: each half second holds the tone.
  const std::vector<int16_t> heard = parec("spk0.monitor", 3000);
  ASSERT_EQ(48000u, heard.size());
  for (size_t at = 0; at + 8000 <= heard.size(); at += 8000) {
    SCOPED_TRACE(at / 16);
    const std::vector<int16_t> part(heard.begin() + static_cast<long>(at), heard.begin() + static_cast<long>(at + 8000));
    EXPECT_GE(tone_margin_db(part, 16000, 440), 20.0);
    EXPECT_GT(peak(part), 8000);
  }
  EXPECT_TRUE(sound.IsPlaying());
  // A second sound, in stereo at its own rate, beside the first.
  RingSound second;
  ASSERT_TRUE(second.Load(stereo.c_str(), &error)) << error;
  ASSERT_TRUE(second.PlayLooping());
  EXPECT_NE(std::string::npos, daemon.Run("list sink-inputs").find("s16le 2ch 16000Hz"));
  EXPECT_EQ(2, SinkInputs());
  auto start = Clock::now();
  webrtc::voe::StopAllRingSounds();
  EXPECT_LT(ring_ms_since(start), 200);
  EXPECT_FALSE(sound.IsPlaying());
  EXPECT_FALSE(second.IsPlaying());
  EXPECT_EQ(0, SinkInputs());
  const std::vector<int16_t> after = parec("spk0.monitor", 400);
  ASSERT_FALSE(after.empty());
  EXPECT_LT(peak(after), 50) << "silent once stopped";
  // Stopped sounds play again.
  EXPECT_TRUE(sound.PlayLooping());
  EXPECT_EQ(1, SinkInputs());
  sound.Stop();
  EXPECT_EQ(0, SinkInputs());
}

TEST_F(RingSoundTest, FilesTheReaderRefusesGiveItsReason) {
  const std::string text = std::string(TEST_BINARY_DIR) + "/ring_text.wav";
  std::ofstream(text) << "not a sound at all, just text\n";
  const std::string good = Sox("ring_ok.wav", "-r 8000 -c 1 -b 16", "synth 0.2 sine 440");
  struct Case {
    const char* what;
    std::string path;
  } const cases[] = {
      {"missing file", std::string(TEST_BINARY_DIR) + "/no_such_ring.wav"},
      {"u-law WAV", Sox("ring_ulaw.wav", "-r 8000 -c 1 -e u-law", "synth 0.2 sine 440")},
      {"text file", text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RingSound sound;
    ASSERT_TRUE(sound.Load(good.c_str()));
    const char* error = nullptr;
    EXPECT_FALSE(sound.Load(c.path.c_str(), &error));
    ASSERT_NE(nullptr, error);
    EXPECT_STRNE("", error);
    EXPECT_FALSE(sound.IsLoaded()) << "a failed load leaves nothing";
    EXPECT_FALSE(sound.PlayLooping());
    EXPECT_EQ(0, SinkInputs());
  }
}

TEST(RingSoundNoServer, PlayingFailsAtOnce) {
  const char* old = getenv("PULSE_SERVER");
  const std::string saved = old ? old : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  // A file of the reader's own making: no sox needed.
  const std::string path = std::string(TEST_BINARY_DIR) + "/ring_noserver.wav";
  {
    webrtc::voe::WavWriter w;
    const char* error = nullptr;
    ASSERT_TRUE(w.Open(path.c_str(), 8000, 1, &error)) << error;
    const std::vector<int16_t> t = tone(440, 8000, 8000, 8000);
    ASSERT_TRUE(w.Write(t.data(), t.size(), 8000));
  }
  RingSound sound;
  ASSERT_TRUE(sound.Load(path.c_str()));
  auto start = Clock::now();
  EXPECT_FALSE(sound.PlayLooping());
  EXPECT_LT(ring_ms_since(start), 500);
  EXPECT_FALSE(sound.IsPlaying());
  webrtc::voe::StopAllRingSounds();
  if (old)
    setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
}

}  // namespace
