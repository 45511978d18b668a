// The codec's interface: sizes, initial state, argument handling, frame counter, frame
// lengths and the payload bit layout.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "g729.h"
#include "g729_internal.h"
#include "g729_state.h"

namespace {

// One encoder and one decoder, both initialised by the constructor, so a test that declares a
// Codec starts from the init state, and two of them share nothing.
struct Codec {
  G729EncoderState enc;
  G729DecoderState dec;
  Codec() {
    g729_encoder_init(&enc);
    g729_decoder_init(&dec);
  }
};

}  // namespace

TEST(G729Interface, SizesAreTheRecords) {
  // A caller that allocates by these functions gets room for the whole state record.
  EXPECT_EQ(g729_encoder_size(), sizeof(G729EncoderState));
  EXPECT_EQ(g729_decoder_size(), sizeof(G729DecoderState));
}

TEST(G729Interface, InitSetsTheStartValues) {
  Codec c;
  const int16_t lsp[10] = {30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};
  // Both LSP memories of the encoder and the decoder's own (checked below) start from the same ten
  // values; the two sides can only stay in step if they begin equal.
  EXPECT_EQ(0, memcmp(c.enc.lspPrev, lsp, sizeof lsp));
  EXPECT_EQ(0, memcmp(c.enc.lspPrevQ, lsp, sizeof lsp));
  EXPECT_EQ(c.enc.sharp, 3277);
  EXPECT_EQ(c.enc.cngSeed, 11111);
  EXPECT_EQ(c.enc.pastQuantEnergy[3], -14336);
  EXPECT_EQ(c.enc.excitationError[2], 16384);
  EXPECT_EQ(c.enc.lsfPredictorMemory[3][9], 23396);
  EXPECT_EQ(c.enc.minEnergy, 32767);
  EXPECT_EQ(c.enc.acfShift[1], 40);
  EXPECT_EQ(0, memcmp(c.dec.lspPrev, lsp, sizeof lsp));
  // A stream may open with a lost or untransmitted frame, so the values the decoder falls back on,
  // such as the lag, the random seed and the SID energy shift, must be defined before a good frame
  // arrives.
  EXPECT_EQ(c.dec.prevLag, 60);
  EXPECT_EQ(c.dec.erasureSeed, 21845);
  EXPECT_EQ(c.dec.pastFrameKind, G729_KIND_SPEECH);
  EXPECT_EQ(c.dec.sidEnergyShift, 1);
  EXPECT_EQ(c.dec.agcGain, 4096);
  EXPECT_EQ(c.dec.lspSid[0], 31441);
  EXPECT_EQ(c.dec.lsfLastGood[0], 2339);
}

TEST(G729Interface, ModeAboveThreeIsRefusedAndChangesNothing) {
  Codec c;
  G729EncoderState before = c.enc;
  int16_t pcm[80] = {0};
  uint8_t out[11];
  // An arbitrary marker: it must survive, since a refused call does not touch the length.
  uint32_t len = 12345;
  EXPECT_EQ(g729_encode(&c.enc, pcm, out, &len, 4), G729_ERR_ARGUMENT);
  EXPECT_EQ(len, 12345u);
  EXPECT_EQ(c.enc.status, G729_ERR_ARGUMENT);
  // The status is the one field a refusal writes. Copying it into the snapshot lets the comparison
  // demand that the rest of the record is unchanged.
  before.status = c.enc.status;
  EXPECT_EQ(0, memcmp(&before, &c.enc, sizeof before));
}

TEST(G729Interface, NullPcmGivesNoFrameAndLeavesTheCounter) {
  // Only a gets the null call; b is the reference. Equal bytes for the same first real frame show
  // that the null call left nothing behind that alters later coding.
  Codec a, b;
  uint8_t out[11], ref[11];
  uint32_t len = 7, rlen = 0;
  // Missing input is not an error: the call answers 0 and reports it through a length of 0,
  // overwriting the 7.
  EXPECT_EQ(g729_encode(&a.enc, nullptr, out, &len, 1), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(a.enc.frameCount, 0);
  std::vector<int16_t> pcm(80);
  for (int i = 0; i < 80; i++) pcm[i] = (int16_t)(3000 * ((i % 16) - 8));
  g729_encode(&a.enc, pcm.data(), out, &len, 1);
  g729_encode(&b.enc, pcm.data(), ref, &rlen, 1);
  ASSERT_EQ(len, rlen);
  EXPECT_EQ(0, memcmp(out, ref, len));
}

TEST(G729Interface, NullPointersAnswerTwoAndWriteNothing) {
  Codec c;
  int16_t pcm[80] = {0};
  uint8_t out[11] = {0xAA};
  uint32_t len = 5;
  EXPECT_EQ(g729_encode(&c.enc, pcm, nullptr, &len, 0), G729_ERR_ARGUMENT);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(g729_encode(&c.enc, pcm, out, nullptr, 0), G729_ERR_ARGUMENT);
  EXPECT_EQ(out[0], 0xAA);
  uint8_t frame[11] = {2};
  int16_t y[80];
  for (int16_t& v : y) v = 77;
  EXPECT_EQ(g729_decode(&c.dec, nullptr, y, 0), G729_ERR_ARGUMENT);
  EXPECT_EQ(c.dec.status, G729_ERR_ARGUMENT);
  EXPECT_EQ(y[0], 77);
  EXPECT_EQ(g729_decode(&c.dec, frame, nullptr, 0), G729_ERR_ARGUMENT);
  // A good call also clears the status that the two refused ones left behind.
  EXPECT_EQ(g729_decode(&c.dec, frame, y, 0), 0);
  EXPECT_EQ(c.dec.status, 0);
}

TEST(G729Interface, FrameCounterWrapsTo511) {
  Codec c;
  int16_t pcm[80] = {0};
  uint8_t out[11];
  uint32_t len;
  // Set by hand to reach the wrap in two calls: 32766 goes to 32767, the largest int16_t, then to
  // 511 instead of overflowing, and counting resumes at 512.
  c.enc.frameCount = 32766;
  g729_encode(&c.enc, pcm, out, &len, 0);
  EXPECT_EQ(c.enc.frameCount, 32767);
  g729_encode(&c.enc, pcm, out, &len, 0);  // the 32768th frame
  EXPECT_EQ(c.enc.frameCount, 511);
  g729_encode(&c.enc, pcm, out, &len, 0);
  EXPECT_EQ(c.enc.frameCount, 512);
}

TEST(G729Interface, FrameAndPayloadLengths) {
  struct Row {
    uint8_t type;
    int32_t frame, payload;
  } rows[] = {{2, 11, 10}, {1, 3, 2}, {0, 1, 0}, {3, 0, 0}, {7, 0, 0}, {255, 0, 0}};
  // A known frame is its payload plus the type byte. Type 0 therefore still has length 1, while an
  // unknown type gives 0 for both.
  for (const Row& r : rows) {
    EXPECT_EQ(g729_frame_length(r.type), r.frame) << (int)r.type;
    EXPECT_EQ(g729_payload_length(r.type), r.payload) << (int)r.type;
  }
}

// Silence right after init: a speech frame in mode 0; with the detector on, the first silent
// frame is a SID.
TEST(G729Interface, SilenceAfterInit) {
  Codec c;
  int16_t pcm[80] = {0};
  uint8_t out[11];
  uint32_t len = 0;
  for (uint32_t mode = 0; mode <= 3; mode++) {
    // Each mode needs a fresh encoder, because the expected SID is that of the first frame;
    // without this, later modes would continue an already running stream.
    g729_encoder_init(&c.enc);
    EXPECT_EQ(g729_encode(&c.enc, pcm, out, &len, mode), 0);
    EXPECT_EQ(len, mode == 0 ? 11u : 3u) << mode;
    EXPECT_EQ(out[0], mode == 0 ? G729_FRAME_SPEECH : G729_FRAME_SID) << mode;
  }
}

// Fields are packed most significant bit first. The 26 bits of L0 to P1 precede P0, so it lands in
// byte 3 at mask 0x20. In a SID, E ends one bit before the end of byte 1, so 31 becomes 31 << 1 =
// 0x3E.
TEST(G729Interface, PackerLayout) {
  struct Row {
    const char* what;
    int16_t values[11];
    bool sid;
    uint8_t bytes[10];
  } rows[] = {
      {"L0 = 1", {128}, false, {0x80}},
      {"SID E = 31", {0, 0, 0, 31, 0}, true, {0x00, 0x3E}},
      {"GB2 = 15 is the last four bits", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15}, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0F}},
      {"P0 is bit 26", {0, 0, 0, 1}, false, {0, 0, 0, 0x20}},
      {"all ones", {255, 1023, 255, 1, 8191, 15, 127, 31, 8191, 15, 127}, false,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Row& r : rows) {
    uint16_t bits = 0, count = 0;
    uint8_t out[10] = {0};
    // A SID packs a fifth field, a zero that fills the last bit. Both layouts then end on a byte
    // boundary (16 or 80 bits), which is why no bits may be left pending in count.
    g729_pack(&bits, &count, r.values, r.sid ? g729_sid_widths : g729_speech_widths, r.sid ? 5 : 11, out);
    EXPECT_EQ(count, 0) << r.what;
    EXPECT_EQ(0, memcmp(out, r.bytes, r.sid ? 2 : 10)) << r.what;
    int16_t back[11];
    // The filler bit is not read back, so only four SID fields are compared.
    g729_unpack(out, r.sid ? g729_sid_widths : g729_speech_widths, r.sid ? 4 : 11, back);
    for (int i = 0; i < (r.sid ? 4 : 11); i++) EXPECT_EQ(back[i], r.values[i]) << r.what << " field " << i;
  }
}

// The parity is odd: 1 XORed with bits 2 to 7. Index 3 has none of them set and gives 1, 4 has one
// and gives 0, 0x84 has two and gives 1.
TEST(G729Interface, ParityCoversBitsTwoToSeven) {
  struct Row {
    int16_t index, parity;
  } rows[] = {{0, 1}, {3, 1}, {4, 0}, {0xFC, 1}, {0x84, 1}, {0x80, 0}, {255, 1}};
  for (const Row& r : rows) EXPECT_EQ(g729_parity(r.index), r.parity) << r.index;
}

// All-zero payloads count as lost: after speech the loss is concealed, so the output follows
// a flagged loss exactly; type 7 behaves like type 0.
TEST(G729Interface, ZeroPayloadsAreLostFramesAndUnknownTypesUntransmitted) {
  std::vector<int16_t> pcm(800);
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = (int16_t)(8000 * sin(0.3 * i) + 2000 * sin(1.7 * i));
  Codec c;
  std::vector<std::vector<uint8_t>> frames;
  for (int f = 0; f < 10; f++) {
    uint8_t out[11];
    uint32_t len;
    g729_encode(&c.enc, &pcm[f * 80], out, &len, 0);
    frames.emplace_back(out, out + 11);
  }
  struct Row {
    const char* what;
    std::vector<uint8_t> frame;
    int32_t bad;
    std::vector<uint8_t> same;
    int32_t sameBad;
  } rows[] = {
      {"ten zero bytes", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, frames[5], 1},
      {"type 7", {7}, 0, {0}, 0},
  };
  // Both decoders take the same five good frames, so their states match and only the sixth call
  // can make the outputs differ.
  for (const Row& r : rows) {
    G729DecoderState a, b;
    g729_decoder_init(&a);
    g729_decoder_init(&b);
    int16_t ya[80], yb[80];
    for (int f = 0; f < 5; f++) {
      g729_decode(&a, frames[f].data(), ya, 0);
      g729_decode(&b, frames[f].data(), yb, 0);
    }
    g729_decode(&a, r.frame.data(), ya, r.bad);
    g729_decode(&b, r.same.data(), yb, r.sameBad);
    EXPECT_EQ(0, memcmp(ya, yb, sizeof ya)) << r.what;
    // Equal samples are not enough: the kept frame kind steers how the next bad frame is handled.
    EXPECT_EQ(a.pastFrameKind, b.pastFrameKind) << r.what;
  }
  // Two zero SID bytes are a lost frame too: after speech that is concealed speech.
  G729DecoderState d;
  g729_decoder_init(&d);
  int16_t y[80];
  g729_decode(&d, frames[0].data(), y, 0);
  const uint8_t sid[3] = {1, 0, 0};
  g729_decode(&d, sid, y, 0);
  // Had the zeros been decoded as a real SID, the kept kind would no longer be speech.
  EXPECT_EQ(d.pastFrameKind, G729_KIND_SPEECH);
}
