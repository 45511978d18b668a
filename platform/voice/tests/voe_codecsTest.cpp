// The codecs: list order and records, and a 1000 Hz tone through every encoder/decoder pair.
#include "voe_codecs.h"

#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "tests/voe_tone_helper.h"

using namespace webrtc::voe;

// Checks the codec table and the coders built from its records. Position in the table matters,
// because the tests further down pick a codec by its codec_at index: 0 is PCMU, 3 is opus, 4 and 5
// are mono and stereo L16, 6 is the first CN. Reordering the list would point those tests at other
// codecs. Encoders and decoders meet through a plain byte payload, while comfort noise is
// generated and then measured.
TEST(VoeCodecs, ListHoldsTheNineCodecsInOrder) {
  struct Want {
    int pt;
    const char* name;
    int plfreq, pacsize, channels, rate, rtp_clock;
  } const want[] = {
      {0, "PCMU", 8000, 160, 1, 64000, 8000},        {8, "PCMA", 8000, 160, 1, 64000, 8000},
      {9, "G722", 16000, 320, 1, 64000, 8000},       {111, "opus", 48000, 960, 2, 64000, 48000},
      {105, "L16", 8000, 80, 1, 128000, 8000},       {106, "L16", 8000, 80, 2, 256000, 8000},
      {13, "CN", 8000, 240, 1, 0, 8000},             {98, "CN", 16000, 480, 1, 0, 16000},
      {101, "telephone-event", 8000, 160, 1, 0, 8000},
  };
  ASSERT_EQ(codec_count(), 9);
  for (int i = 0; i < 9; ++i) {
    const CodecSpec* c = codec_at(i);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->pltype, want[i].pt) << i;
    EXPECT_STREQ(c->name, want[i].name);
    EXPECT_EQ(c->plfreq, want[i].plfreq);
    EXPECT_EQ(c->pacsize, want[i].pacsize);
    EXPECT_EQ(c->channels, want[i].channels);
    EXPECT_EQ(c->rate, want[i].rate);
    EXPECT_EQ(c->rtp_clock, want[i].rtp_clock);
  }
  EXPECT_EQ(codec_at(9), nullptr);
  EXPECT_EQ(codec_at(-1), nullptr);
  EXPECT_EQ(codec_find("pcmu", 8000, 1)->pltype, 0);
  // L16 at 8000 Hz is listed twice, so the channel count decides: two channels give 106, not the
  // mono 105 that comes first.
  EXPECT_EQ(codec_find("L16", 8000, 2)->pltype, 106);
  EXPECT_EQ(codec_find("iLBC", 8000, 1), nullptr);
  EXPECT_EQ(codec_find(nullptr, 8000, 1), nullptr);
}

TEST(VoeCodecs, G711MatchesReferencePoints) {
  // Known code words of the G.711 tables.
  EXPECT_EQ(pcmu_encode(0), 0xFF);
  EXPECT_EQ(pcma_encode(0), 0xD5);
  EXPECT_EQ(pcmu_encode(32767), 0x80);
  EXPECT_EQ(pcmu_encode(-32768), 0x00);
  EXPECT_EQ(pcma_encode(32767), 0xAA);
  EXPECT_EQ(pcma_encode(-32768), 0x2A);
  // Every code word decodes to a value that encodes back to itself (0x7F/0xFF, the two
  // zeros of mu-law, aside).
  for (int c = 0; c < 256; ++c) {
    // 0x7F decodes to zero, and zero encodes to 0xFF as checked above, so it cannot return to
    // itself.
    if (c != 0x7F) {
      EXPECT_EQ(pcmu_encode(pcmu_decode(static_cast<uint8_t>(c))), c) << c;
    }
    EXPECT_EQ(pcma_encode(pcma_decode(static_cast<uint8_t>(c))), c) << c;
  }
}

// One second of a 1000 Hz tone through each coder in packets of the listed size.
class VoeCodecRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(VoeCodecRoundTrip, ToneSurvives) {
  const CodecSpec& spec = *codec_at(GetParam());
  // One pair serves the whole second, since G.722 and Opus carry state from packet to packet.
  auto enc = make_encoder(spec);
  auto dec = make_decoder(spec);
  ASSERT_TRUE(enc && dec) << spec.name;
  const int frame = spec.sample_rate / 50;  // 20 ms
  std::vector<int16_t> in = tone(1000, spec.sample_rate, spec.sample_rate, 8000);
  std::vector<int16_t> out;
  std::vector<uint8_t> payload(4000);
  // Room for six 20 ms frames, 120 ms, the longest packet Opus allows.
  std::vector<int16_t> pcm(frame * 6);
  for (size_t at = 0; at + frame <= in.size(); at += frame) {
    const int len = enc->Encode(&in[at], frame, payload.data(), payload.size());
    ASSERT_GT(len, 0);
    const int n = dec->Decode(payload.data(), static_cast<size_t>(len), pcm.data(), static_cast<int>(pcm.size()));
    // Input and output are measured as a mono tone even for the two-channel records 3 and 5, so
    // exactly frame samples must come back.
    ASSERT_EQ(n, frame) << spec.name;
    out.insert(out.end(), pcm.begin(), pcm.begin() + n);
  }
  // Skip the coders' start-up.
  std::vector<int16_t> tail(out.begin() + spec.sample_rate / 4, out.end());
  EXPECT_GE(tone_margin_db(tail, spec.sample_rate, 1000), 30.0) << spec.name;
  // Concealment fills the asked length.
  EXPECT_EQ(dec->Conceal(pcm.data(), frame), frame);
}

// Indexes 0 to 5 are the records that carry audio; 6 to 8 are CN and telephone-event.
INSTANTIATE_TEST_SUITE_P(Coders, VoeCodecRoundTrip, ::testing::Values(0, 1, 2, 3, 4, 5));

TEST(VoeCodecs, DecodersRefuseBadPayloads) {
  // Ten samples of room: 64 PCMU bytes would decode to 64 samples, so the decoder has to refuse.
  std::vector<int16_t> pcm(10);
  uint8_t big[64] = {};
  EXPECT_EQ(make_decoder(*codec_at(0))->Decode(big, sizeof(big), pcm.data(), 10), -1);  // over capacity
  EXPECT_EQ(make_decoder(*codec_at(4))->Decode(big, 3, pcm.data(), 10), -1);             // odd L16 length
  EXPECT_EQ(make_decoder(*codec_at(5))->Decode(big, 6, pcm.data(), 10), -1);             // half a stereo frame
  EXPECT_EQ(make_decoder(*codec_at(3))->Decode(big, 0, pcm.data(), 10), -1);             // empty opus
  EXPECT_EQ(make_decoder(*codec_at(6))->Decode(big, 0, pcm.data(), 10), -1);             // empty CN
  EXPECT_EQ(make_encoder(*codec_at(6)), nullptr);
  EXPECT_EQ(make_encoder(*codec_at(8)), nullptr);
}

TEST(VoeCodecs, ComfortNoiseLevelRoundTrips) {
  // Levels count down from full scale: 60 is quieter than 20, and 127 stands for silence.
  for (int level : {20, 40, 60}) {
    ComfortNoise cn;
    cn.SetLevel(level);
    std::vector<int16_t> noise(8000);
    cn.Generate(noise.data(), 8000);
    EXPECT_NEAR(cn_level_of(noise.data(), 8000), level, 1) << level;
  }
  std::vector<int16_t> silence(160, 0);
  EXPECT_EQ(cn_level_of(silence.data(), 160), 127);
  ComfortNoise cn;
  // Out-of-range levels are clamped, so 300 becomes 127.
  cn.SetLevel(300);
  EXPECT_EQ(cn.Level(), 127);
}
