// The voice activity detector in its three variants: start-up, hangover, the loud-frame
// rule, and mode 0 leaving the detector alone.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "g729.h"
#include "g729_state.h"

namespace {

// Encodes frames of the signal in a mode and returns each frame's decision.
struct VadRun {
  G729EncoderState enc;
  VadRun() { g729_encoder_init(&enc); }
  int16_t Frame(const int16_t* pcm, uint32_t mode) {
    uint8_t out[11];
    uint32_t len;
    g729_encode(&enc, pcm, out, &len, mode);
    return enc.pastVad;
  }
};

std::vector<int16_t> noise(size_t frames, double amp, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, amp);
  std::vector<int16_t> v(frames * 80);
  for (int16_t& s : v) s = (int16_t)std::max(-32768.0, std::min(32767.0, g(rng)));
  return v;
}

std::vector<int16_t> voiced(size_t frames, double amp) {
  std::vector<int16_t> v(frames * 80);
  for (size_t i = 0; i < v.size(); i++)
    v[i] = (int16_t)(amp * (0.6 * sin(2 * M_PI * 150 * i / 8000) + 0.3 * sin(2 * M_PI * 450 * i / 8000) +
                            0.2 * sin(2 * M_PI * 1200 * i / 8000 + 1)));
  return v;
}

// The detector's fields (everything of the record from meanLsf to voiceFlag).
std::vector<uint8_t> vad_fields(const G729EncoderState& st) {
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&st.meanLsf);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&st.voiceFlag) + sizeof st.voiceFlag;
  return std::vector<uint8_t>(a, b);
}

}  // namespace

TEST(G729Vad, ModeZeroLeavesTheDetectorAsInitLeftIt) {
  VadRun r;
  std::vector<uint8_t> before = vad_fields(r.enc);
  std::vector<int16_t> pcm = voiced(40, 8000);
  for (int i = 0; i < 40; i++) r.Frame(&pcm[i * 80], 0);
  EXPECT_EQ(before, vad_fields(r.enc));
}

TEST(G729Vad, QuietStartUpIsNoiseAndCounted) {
  struct Row {
    const char* what;
    uint32_t mode;
    int16_t countAt32;
  } rows[] = {{"mode 1 keeps the count", 1, 32}, {"mode 2 resets it", 2, 0}, {"mode 3 keeps the count", 3, 32}};
  std::vector<int16_t> quiet = noise(32, 3, 1);
  for (const Row& row : rows) {
    VadRun r;
    for (int i = 0; i < 32; i++) {
      int16_t d = r.Frame(&quiet[i * 80], row.mode);
      // Mode 2's hangover may report the 32nd frame, the first past the start-up, as speech.
      if (i < 31 || row.mode != 2) {
        EXPECT_EQ(d, 0) << row.what << " frame " << i + 1;
      }
      if (i < 31) {
        EXPECT_EQ(r.enc.lowEnergyCount, i + 1) << row.what;
      }
    }
    EXPECT_EQ(r.enc.lowEnergyCount, row.countAt32) << row.what;
    if (row.mode == 2) {
      // Factor 32767 with shift 0: the means (all zero after quiet frames) keep their values.
      EXPECT_EQ(r.enc.meanEnergy, 0);
      EXPECT_EQ(r.enc.meanFullEnergy, -2048);
      EXPECT_EQ(r.enc.meanLowEnergy, -2458);
    }
  }
}

TEST(G729Vad, SpeechThenSilence) {
  struct Row {
    uint32_t mode;
    int minTail;  // frames still speech after the input fell silent
  } rows[] = {{1, 1}, {2, 6}, {3, 1}};
  std::vector<int16_t> pcm = noise(40, 3, 2);     // a quiet background
  std::vector<int16_t> speech = voiced(40, 9000);  // then speech
  std::vector<int16_t> after = noise(60, 3, 3);    // then the background again
  pcm.insert(pcm.end(), speech.begin(), speech.end());
  pcm.insert(pcm.end(), after.begin(), after.end());
  for (const Row& row : rows) {
    VadRun r;
    std::vector<int16_t> d;
    for (size_t i = 0; i < pcm.size() / 80; i++) d.push_back(r.Frame(&pcm[i * 80], row.mode));
    // Speech frames are found as speech.
    int speechFrames = 0;
    for (int i = 45; i < 80; i++) speechFrames += d[i];
    EXPECT_GE(speechFrames, 33) << "mode " << row.mode;
    // After speech the decision stays 1 for a while, then falls to 0.
    int tail = 0;
    while (80 + tail < (int)d.size() && d[80 + tail] == 1) tail++;
    EXPECT_GE(tail, row.minTail) << "mode " << row.mode;
    EXPECT_LT(80 + tail, 130) << "mode " << row.mode << " never fell back to noise";
  }
}

TEST(G729Vad, ModeThreeTakesLoudFramesAsSpeech) {
  // After a quiet start, a loud frame within the first 32 frames and a loud burst later.
  std::vector<int16_t> quiet = noise(60, 3, 4), loud(80);
  for (int i = 0; i < 80; i++) loud[i] = i % 4 < 2 ? 32767 : -32768;
  VadRun r;
  for (int i = 0; i < 10; i++) r.Frame(&quiet[i * 80], 3);
  // The analysis window reaches one frame ahead, so the loud frame shows in the frame after.
  r.Frame(loud.data(), 3);
  r.Frame(loud.data(), 3);
  EXPECT_GT(r.enc.prevEnergy, 15500);
  EXPECT_EQ(r.enc.pastVad, 1);
  EXPECT_EQ(r.enc.extendCount, 0);
}
