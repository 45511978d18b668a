// Bad input to the decoder: every type byte with random payloads read from exact-length
// buffers, and recovery after a burst of random speech frames.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "g729.h"
#include "g729_corpus.h"
#include "g729_state.h"

// One decoder takes all 1024 frames, so each type also meets the state left by the types before
// it. The fixed seed makes a failure repeatable.
TEST(G729BadInput, EveryTypeByteDecodesWithinItsFrame) {
  std::mt19937 rng(729);
  G729DecoderState dec;
  g729_decoder_init(&dec);
  for (int type = 0; type < 256; type++) {
    for (int rep = 0; rep < 4; rep++) {
      int32_t len = g729_frame_length((uint8_t)type);
      // A type with no frame length still needs one byte to hold the type itself.
      if (len == 0) len = 1;
      // Exactly the frame's bytes on the heap, so a read past it is caught.
      std::unique_ptr<uint8_t[]> frame(new uint8_t[len]);
      frame[0] = (uint8_t)type;
      for (int i = 1; i < len; i++) frame[i] = (uint8_t)rng();
      int16_t pcm[81];
      // The guard value is written again before each decode, so an overrun is reported for the
      // frame that caused it.
      for (int16_t& v : pcm) v = 0x5555;
      EXPECT_EQ(g729_decode(&dec, frame.get(), pcm, rep == 3), 0);
      EXPECT_EQ(pcm[80], 0x5555) << "wrote past 80 samples";
    }
  }
}

// Both decoders get the same speech, but one first decodes 50 random frames; the fixed seed keeps
// that burst the same on each run.
TEST(G729BadInput, RandomFramesDoNotSpoilLaterSpeech) {
  std::string error;
  const auto& files = g729_test::corpus(&error);
  ASSERT_TRUE(error.empty()) << error;
  const g729_test::CorpusFile* f = g729_test::find(files, "espeak_en");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> bits = g729_test::encode_all(f->pcm, 0);
  size_t frames = f->pcm.size() / 80;
  std::mt19937 rng(65);
  G729DecoderState fresh, used;
  g729_decoder_init(&fresh);
  g729_decoder_init(&used);
  int16_t y[80];
  for (int i = 0; i < 50; i++) {
    uint8_t frame[11] = {2};
    for (int k = 1; k < 11; k++) frame[k] = (uint8_t)rng();
    g729_decode(&used, frame, y, 0);
  }
  std::vector<int16_t> a(frames * 80), b(frames * 80);
  for (size_t i = 0; i < frames; i++) {
    g729_decode(&fresh, &bits[i * 11], &a[i * 80], 0);
    g729_decode(&used, &bits[i * 11], &b[i * 80], 0);
  }
  // The division comes first, so the cut falls on a frame boundary: 101 frames give 4000 samples.
  // Leaving out the first half gives the used decoder time to converge, and only the mean
  // segmental SNR must agree, not the samples.
  size_t half = frames / 2 * 80;
  std::vector<int16_t> in2(f->pcm.begin() + half, f->pcm.end());
  std::vector<int16_t> a2(a.begin() + half, a.end()), b2(b.begin() + half, b.end());
  double sa = g729_test::seg_snr(in2, a2).mean, sb = g729_test::seg_snr(in2, b2).mean;
  EXPECT_NEAR(sb, sa, 0.5);
}
