// Encoder and decoder behaviour: the exact encoder-decoder consistency over the corpus,
// the analysis edge cases, lag coding, taming, sharpening and the concealment of losses.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "g729.h"
#include "g729_corpus.h"
#include "g729_internal.h"
#include "g729_state.h"

using g729_test::CorpusFile;

namespace {

std::vector<int16_t> scaled_to(const std::vector<int16_t>& pcm, double peak) {
  int mx = 1;
  for (int16_t v : pcm) mx = std::max(mx, std::abs((int)v));
  std::vector<int16_t> out(pcm.size());
  for (size_t i = 0; i < pcm.size(); i++) out[i] = (int16_t)(pcm[i] * (peak / mx));
  return out;
}

std::vector<int16_t> tone(size_t frames, double amp) {
  std::vector<int16_t> pcm(frames * 80);
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = (int16_t)(amp * (sin(0.11 * i) + 0.4 * sin(0.9 * i + 1)));
  return pcm;
}

}  // namespace

// The decoder rebuilds the encoder's excitation and quantised LSPs exactly: any fault in the
// shared decoding steps (LSP composition, pitch interpolation, codevector, gains, sharpening)
// shows here first.
TEST(G729Codec, DecoderFollowsTheEncoderExactly) {
  std::string error;
  const auto& files = g729_test::corpus(&error);
  ASSERT_TRUE(error.empty()) << error;
  for (const CorpusFile& f : files) {
    std::vector<int16_t> pcm = scaled_to(f.pcm, 32767 * 0.251);  // -12 dBFS
    G729EncoderState enc;
    G729DecoderState dec;
    g729_encoder_init(&enc);
    g729_decoder_init(&dec);
    size_t frames = pcm.size() / 80;
    for (size_t i = 0; i < frames; i++) {
      uint8_t out[11];
      uint32_t len;
      int16_t y[80];
      g729_encode(&enc, &pcm[i * 80], out, &len, 0);
      g729_decode(&dec, out, y, 0);
      ASSERT_EQ(0, memcmp(enc.excitation, dec.excitation, G729_EXC_HISTORY * sizeof(int16_t)))
          << f.name << " frame " << i << ": excitation differs";
      ASSERT_EQ(0, memcmp(enc.lspPrevQ, dec.lspPrev, sizeof dec.lspPrev)) << f.name << " frame " << i;
      ASSERT_EQ(dec.overflowRescales, 0u) << f.name << " frame " << i << " rescaled the excitation";
    }
  }
}

TEST(G729Codec, FullScaleSquareIsScaledInTheAutocorrelation) {
  int16_t x[240];
  for (int i = 0; i < 240; i++) x[i] = (i / 20) % 2 ? 32767 : -32768;
  int16_t rh[13], rl[13], e;
  g729_autocorr(x, rh, rl, &e);
  EXPECT_GE(rh[0], 16384);  // normalised
  EXPECT_GT(e, 1);          // divided by 4 at least once (unscaled it would be at most 1)
  // The whole chain stays sound on it.
  std::vector<int16_t> sq(80 * 50);
  for (size_t i = 0; i < sq.size(); i++) sq[i] = (i / 20) % 2 ? 32767 : -32768;
  G729EncoderState enc;
  G729DecoderState dec;
  g729_encoder_init(&enc);
  g729_decoder_init(&dec);
  for (size_t i = 0; i < 50; i++) {
    uint8_t out[11];
    uint32_t len;
    int16_t y[80];
    ASSERT_EQ(g729_encode(&enc, &sq[i * 80], out, &len, 0), 0);
    ASSERT_EQ(g729_decode(&dec, out, y, 0), 0);
  }
}

// Digital silence gives r[0] = 1 and no correlation: A(z) = 1, whose LSPs are spread evenly.
TEST(G729Codec, SilenceGivesTheLspsOfAFlatSpectrum) {
  G729EncoderState enc;
  g729_encoder_init(&enc);
  int16_t pcm[80] = {0};
  uint8_t out[11];
  uint32_t len;
  for (int i = 0; i < 5; i++) {
    g729_encode(&enc, pcm, out, &len, 0);
    EXPECT_EQ(out[0], G729_FRAME_SPEECH);
  }
  const int16_t flat[11] = {4096};
  int16_t lsp[10];
  g729_az_lsp(flat, lsp, enc.lspPrev);
  for (int i = 0; i < 10; i++) EXPECT_NEAR(enc.lspPrev[i], lsp[i], 4) << i;
  EXPECT_NEAR(lsp[0], 31441, 4);
  EXPECT_NEAR(lsp[9], -31441, 4);
}

TEST(G729Codec, FewerThanTenRootsKeepThePreviousLsps) {
  const int16_t old[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Row {
    const char* what;
    int16_t a[11];
    bool keeps;
  } rows[] = {
      {"flat A(z) has ten roots", {4096}, false},
      {"large equal coefficients", {4096, 8000, 8000, 8000, 8000, 8000, 8000, 8000, 8000, 8000, 8000}, true},
      {"alternating overflow (Q10 form)", {4096, 20000, -20000, 20000, -20000, 20000, -20000, 20000, -20000, 20000, -20000}, true},
  };
  for (const Row& r : rows) {
    int16_t lsp[10];
    g729_az_lsp(r.a, lsp, old);
    EXPECT_EQ(r.keeps, memcmp(lsp, old, sizeof old) == 0) << r.what;
    if (!r.keeps) {
      for (int i = 1; i < 10; i++) EXPECT_LT(lsp[i], lsp[i - 1]) << r.what;
    }
  }
}

TEST(G729Codec, LagRangesAndPitchIndices) {
  struct Range {
    int16_t t, lowest, lo, hi;
  } ranges[] = {{60, 20, 57, 63}, {21, 20, 20, 26}, {142, 20, 137, 143}, {143, 20, 137, 143}, {142, 0, 137, 143},
                {20, 0, 17, 23}};
  for (const Range& r : ranges) {
    int16_t lo, hi;
    g729_lag_range(r.t, r.lowest, &lo, &hi);
    EXPECT_EQ(lo, r.lo) << r.t;
    EXPECT_EQ(hi, r.hi) << r.t;
  }
  struct Lag {
    int16_t t, frac, index, lo2, hi2;
  } lags[] = {{86, 0, 198, 81, 90}, {85, -1, 196, 80, 89}, {140, 0, 252, 134, 143}, {20, -1, 1, 20, 29},
              {22, 1, 9, 20, 29}};
  for (const Lag& l : lags) {
    int16_t lo, hi;
    EXPECT_EQ(g729_enc_lag3(l.t, l.frac, &lo, &hi, 0), l.index) << l.t;
    EXPECT_EQ(lo, l.lo2) << l.t;
    EXPECT_EQ(hi, l.hi2) << l.t;
    int16_t t, frac;
    g729_dec_lag3(l.index, 0, &t, &frac);
    EXPECT_EQ(t, l.t);
    EXPECT_EQ(frac, l.t > 85 ? 0 : l.frac);
    // Every subframe-2 index decodes back to its lag and fraction.
    for (int16_t t2 = lo; t2 <= hi; t2++) {
      for (int16_t f2 = -1; f2 <= 1; f2++) {
        int16_t a = lo, b = hi;
        int16_t idx = g729_enc_lag3(t2, f2, &a, &b, 1);
        int16_t dt = l.t, df;
        g729_dec_lag3(idx, 1, &dt, &df);
        EXPECT_EQ(dt, t2);
        EXPECT_EQ(df, f2);
      }
    }
  }
}

TEST(G729Codec, TamingCapsThePitchGain) {
  int32_t err[4] = {16384, 16384, 16384, 16384};
  EXPECT_EQ(g729_taming_test(err, 60, 0), 0);
  err[1] = 983040001;
  EXPECT_EQ(g729_taming_test(err, 60, 0), 1);   // lag 60 spans zones 0..1
  EXPECT_EQ(g729_taming_test(err, 143, 0), 0);  // lags 93..151 lie in zones 2..3
  err[1] = 16384;
  err[3] = 983040001;
  EXPECT_EQ(g729_taming_test(err, 20, 0), 0);
  EXPECT_EQ(g729_taming_test(err, 143, 0), 1);

  // Under taming, the gain quantiser picks a pair whose pitch gain stays below 16383.
  int16_t code[40] = {0};
  code[3] = 8191;
  code[17] = -8192;
  code[26] = 8191;
  code[39] = -8192;
  for (int k = 0; k < 50; k++) {
    int16_t gc[5] = {(int16_t)(20000 + 100 * k), (int16_t)(-30000 + 200 * k), (int16_t)(12000 + 150 * k),
                     (int16_t)(-20000 + 300 * k), (int16_t)(9000 - 100 * k)};
    int16_t ec[5] = {3, 3, 8, 2, 2};
    int16_t past[4] = {-14336, -14336, -14336, -14336};
    int16_t gp, gcq;
    g729_gain_quantise(code, gc, ec, past, &gp, &gcq, 1);
    EXPECT_LT(gp, 16383) << k;
  }
}

TEST(G729Codec, ShortLagsSharpenImpulseAndCodevector) {
  int16_t x[40], h[40], code[40], y[40], sign;
  for (int i = 0; i < 40; i++) {
    x[i] = (int16_t)(3000 * sin(0.7 * i));
    h[i] = (int16_t)(4096 * pow(0.8, i));
  }
  int16_t h0[40];
  memcpy(h0, h, sizeof h);
  g729_acelp_search(x, h, 30, 13017, code, y, &sign);
  for (int i = 30; i < 40; i++) EXPECT_EQ(h[i], (int16_t)(h0[i] + ((h0[i - 30] * 13017) >> 14))) << i;
  int pulses = 0;
  for (int i = 0; i < 40; i++) pulses += code[i] == 8191 || code[i] == -8192;
  EXPECT_GE(pulses, 1);
  for (int i = 0; i < 10; i++) {
    if (code[i] != 0) {
      EXPECT_NE(code[i + 30], 0) << i;
    }
  }
}

// A lost frame after speech: the last good LSFs, the last lag then one more, random
// codebook indices from seed 21845, and gains shrinking by 0.9 and 0.98 per subframe.
TEST(G729Codec, LostFramesAreConcealed) {
  std::vector<int16_t> pcm = tone(20, 6000);
  G729EncoderState enc;
  G729DecoderState dec;
  g729_encoder_init(&enc);
  g729_decoder_init(&dec);
  int16_t y[80];
  for (int i = 0; i < 20; i++) {
    uint8_t out[11];
    uint32_t len;
    g729_encode(&enc, &pcm[i * 80], out, &len, 0);
    g729_decode(&dec, out, y, 0);
  }
  int16_t lsfGood[10], lspExpected[10];
  memcpy(lsfGood, dec.lsfLastGood, sizeof lsfGood);
  g729_lsf_lsp(lsfGood, lspExpected);
  int16_t lag = dec.prevLag;
  int16_t seed = 21845;
  const uint8_t lost[11] = {2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (int k = 0; k < 6; k++) {
    int16_t gp = dec.gainPitch, gc = dec.gainCode;
    g729_decode(&dec, lost, y, 1);
    EXPECT_EQ(0, memcmp(dec.lspPrev, lspExpected, sizeof lspExpected)) << k;
    EXPECT_EQ(0, memcmp(dec.lsfLastGood, lsfGood, sizeof lsfGood)) << k;
    int16_t want = lag;
    for (int s = 0; s < 2; s++) {
      if (want < 143) want++;
      gp = (int16_t)((gp * 29491) >> 15);
      if (gp > 29491) gp = 29491;
      gc = (int16_t)((gc * 32111) >> 15);
      for (int r = 0; r < 2; r++) seed = (int16_t)(uint16_t)(seed * 31821 + 13849);
    }
    lag = want;
    EXPECT_EQ(dec.prevLag, lag) << k;
    EXPECT_EQ(dec.gainPitch, gp) << k;
    EXPECT_LE(dec.gainPitch, 29491);
    EXPECT_EQ(dec.gainCode, gc) << k;
    EXPECT_EQ(dec.erasureSeed, seed) << k;
    EXPECT_EQ(dec.pastFrameKind, G729_KIND_SPEECH);
  }
  // The predictor memory falls by 4096 per subframe, never below -14336.
  for (int i = 0; i < 4; i++) EXPECT_GE(dec.pastQuantEnergy[i], -14336);
}

// A wrong parity bit replaces only the first subframe's lag: the second is decoded as usual
// relative to the repeated lag.
TEST(G729Codec, ParityErrorRepeatsOnlyTheFirstLag) {
  std::vector<int16_t> pcm = tone(12, 6000);
  G729EncoderState enc;
  G729DecoderState dec;
  g729_encoder_init(&enc);
  g729_decoder_init(&dec);
  uint8_t out[11];
  uint32_t len;
  int16_t y[80];
  for (int i = 0; i < 11; i++) {
    g729_encode(&enc, &pcm[i * 80], out, &len, 0);
    g729_decode(&dec, out, y, 0);
  }
  g729_encode(&enc, &pcm[11 * 80], out, &len, 0);
  out[1 + 3] ^= 0x20;  // P0 is bit 26
  int16_t prm[11];
  g729_unpack(out + 1, g729_speech_widths, 11, prm);
  int16_t t1 = dec.prevLag, f;
  int16_t t2 = t1;
  g729_dec_lag3(prm[7], 1, &t2, &f);
  g729_decode(&dec, out, y, 0);
  EXPECT_EQ(dec.prevLag, t2);
}
