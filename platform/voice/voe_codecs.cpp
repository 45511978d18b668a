// The engine's codecs.
#include "voe_codecs.h"

#include <math.h>
#include <opus/opus.h>
#include <spandsp.h>
#include <string.h>
#include <strings.h>

#include <vector>

namespace webrtc {
namespace voe {
namespace {

// In list order; G.722 is named at 16000 but clocks RTP at 8000 (RFC 3551).
const CodecSpec kCodecs[] = {
    {0, "PCMU", 8000, 160, 1, 64000, CodecKind::kPcmu, 8000, 8000},
    {8, "PCMA", 8000, 160, 1, 64000, CodecKind::kPcma, 8000, 8000},
    {9, "G722", 16000, 320, 1, 64000, CodecKind::kG722, 16000, 8000},
    {111, "opus", 48000, 960, 2, 64000, CodecKind::kOpus, 48000, 48000},
    {105, "L16", 8000, 80, 1, 128000, CodecKind::kL16, 8000, 8000},
    {106, "L16", 8000, 80, 2, 256000, CodecKind::kL16, 8000, 8000},
    {13, "CN", 8000, 240, 1, 0, CodecKind::kCn, 8000, 8000},
    {98, "CN", 16000, 480, 1, 0, CodecKind::kCn, 16000, 16000},
    {101, "telephone-event", 8000, 160, 1, 0, CodecKind::kTelephoneEvent, 8000, 8000},
};

// Index of the first bound that val does not exceed, or size when it exceeds them all; the table
// must ascend. With kSegUEnd, 0x3F gives 0 and 0x40 gives 1.
int search(int val, const int* table, int size) {
  for (int i = 0; i < size; ++i)
    if (val <= table[i]) return i;
  return size;
}

// Upper ends of the eight mu-law segments, for a 14-bit magnitude with the bias already added.
const int kSegUEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
// The same for A-law, on a 13-bit magnitude without a bias.
const int kSegAEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

// Concealment shared by the coders without their own: the last block again, fading by
// half each time, silent after a few.
class Fader {
 public:
  // Back to full gain, so the next loss starts a new fade. An empty block makes Fill give silence.
  void Keep(const int16_t* pcm, int n) {
    m_last.assign(pcm, pcm + n);
    m_gain = 1.0f;
  }
  // Halves before use: a kept sample of 1000 returns as 500, then 250, then 125. A request longer
  // than the kept block repeats it, and before any Keep the output is zeros.
  int Fill(int16_t* out, int n) {
    m_gain *= 0.5f;
    for (int i = 0; i < n; ++i) {
      const int16_t s = m_last.empty() ? 0 : m_last[static_cast<size_t>(i) % m_last.size()];
      out[i] = static_cast<int16_t>(s * m_gain);
    }
    return n;
  }

 private:
  std::vector<int16_t> m_last;
  float m_gain = 0.0f;
};

class G711Encoder final : public AudioEncoder {
 public:
  explicit G711Encoder(bool ulaw) : m_ulaw(ulaw) {}
  int Encode(const int16_t* pcm, int n, uint8_t* out, size_t cap) override {
    // One byte a sample; the sign is tested first because a negative n would turn into a huge size
    // in the cast.
    if (n < 0 || static_cast<size_t>(n) > cap) return -1;
    for (int i = 0; i < n; ++i) out[i] = m_ulaw ? pcmu_encode(pcm[i]) : pcma_encode(pcm[i]);
    return n;
  }

 private:
  bool m_ulaw;
};

class G711Decoder final : public AudioDecoder {
 public:
  explicit G711Decoder(bool ulaw) : m_ulaw(ulaw) {}
  int Decode(const uint8_t* payload, size_t len, int16_t* out, int cap) override {
    if (len > static_cast<size_t>(cap)) return -1;
    for (size_t i = 0; i < len; ++i) out[i] = m_ulaw ? pcmu_decode(payload[i]) : pcma_decode(payload[i]);
    // The decoded block is what Conceal repeats if the next one is lost.
    m_fader.Keep(out, static_cast<int>(len));
    return static_cast<int>(len);
  }
  int Conceal(int16_t* out, int n) override { return m_fader.Fill(out, n); }

 private:
  bool m_ulaw;
  Fader m_fader;
};

class G722Encoder final : public AudioEncoder {
 public:
  // The coder's state runs on from block to block, so each stream needs its own encoder.
  G722Encoder() : m_state(g722_encode_init(nullptr, 64000, 0)) {}
  ~G722Encoder() override {
    if (m_state) g722_encode_free(m_state);
  }
  bool ok() const { return m_state != nullptr; }
  int Encode(const int16_t* pcm, int n, uint8_t* out, size_t cap) override {
    // Two samples make one byte, rounded up: 320 samples need 160.
    if (n < 0 || static_cast<size_t>(n + 1) / 2 > cap) return -1;
    return g722_encode(m_state, out, pcm, n);
  }

 private:
  g722_encode_state_t* m_state;
};

class G722Decoder final : public AudioDecoder {
 public:
  G722Decoder() : m_state(g722_decode_init(nullptr, 64000, 0)) {}
  ~G722Decoder() override {
    if (m_state) g722_decode_free(m_state);
  }
  bool ok() const { return m_state != nullptr; }
  // Each byte gives two samples, so 160 bytes need room for 320.
  int Decode(const uint8_t* payload, size_t len, int16_t* out, int cap) override {
    if (len * 2 > static_cast<size_t>(cap)) return -1;
    const int n = g722_decode(m_state, out, payload, static_cast<int>(len));
    if (n > 0) m_fader.Keep(out, n);
    return n;
  }
  int Conceal(int16_t* out, int n) override { return m_fader.Fill(out, n); }

 private:
  g722_decode_state_t* m_state;
  Fader m_fader;
};

class OpusEnc final : public AudioEncoder {
 public:
  // Coded in mono although the table row states 2 channels; Opus decoders accept either. rate is
  // the bit rate, not the sample rate.
  explicit OpusEnc(int rate) {
    int err = 0;
    m_enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    if (m_enc) opus_encoder_ctl(m_enc, OPUS_SET_BITRATE(rate));
  }
  ~OpusEnc() override {
    if (m_enc) opus_encoder_destroy(m_enc);
  }
  bool ok() const { return m_enc != nullptr; }
  int Encode(const int16_t* pcm, int n, uint8_t* out, size_t cap) override {
    // n must be a frame length Opus knows, such as 960 (20 ms at 48000). The limit also keeps the
    // size within opus_int32.
    const int r = opus_encode(m_enc, pcm, n, out, static_cast<opus_int32>(cap > 4000 ? 4000 : cap));
    return r < 0 ? -1 : r;
  }

 private:
  OpusEncoder* m_enc = nullptr;
};

class OpusDec final : public AudioDecoder {
 public:
  OpusDec() {
    int err = 0;
    m_dec = opus_decoder_create(48000, 1, &err);
  }
  ~OpusDec() override {
    if (m_dec) opus_decoder_destroy(m_dec);
  }
  bool ok() const { return m_dec != nullptr; }
  int Decode(const uint8_t* payload, size_t len, int16_t* out, int cap) override {
    // Opus would take an empty payload as a lost packet and conceal it; here that is left to
    // Conceal.
    if (len == 0) return -1;
    const int r = opus_decode(m_dec, payload, static_cast<opus_int32>(len), out, cap, 0);
    return r < 0 ? -1 : r;
  }
  // Opus conceals from its own decoder state, so no Fader is needed. It does so only in steps of
  // 2.5 ms (120 samples); for another n it returns an error and the block becomes silence.
  int Conceal(int16_t* out, int n) override {
    const int r = opus_decode(m_dec, nullptr, 0, out, n, 0);
    if (r < 0) {
      memset(out, 0, sizeof(int16_t) * static_cast<size_t>(n));
      return n;
    }
    return r;
  }

 private:
  OpusDecoder* m_dec = nullptr;
};

// Big-endian 16-bit; the stereo form carries the mono signal on both channels and reads
// back their mean.
class L16Encoder final : public AudioEncoder {
 public:
  explicit L16Encoder(int channels) : m_channels(channels) {}
  int Encode(const int16_t* pcm, int n, uint8_t* out, size_t cap) override {
    // 80 samples in stereo take 80 * 2 * 2 = 320 bytes.
    if (n < 0 || static_cast<size_t>(n) * 2 * m_channels > cap) return -1;
    uint8_t* p = out;
    // High byte first, the sample repeated for each channel: 0x1234 in stereo is 12 34 12 34.
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < m_channels; ++c) {
        *p++ = static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]) >> 8);
        *p++ = static_cast<uint8_t>(pcm[i] & 0xFF);
      }
    return static_cast<int>(p - out);
  }

 private:
  int m_channels;
};

class L16Decoder final : public AudioDecoder {
 public:
  explicit L16Decoder(int channels) : m_channels(channels) {}
  int Decode(const uint8_t* payload, size_t len, int16_t* out, int cap) override {
    const size_t frame = 2 * static_cast<size_t>(m_channels);
    // A payload that ends inside a frame is refused whole.
    if (len % frame != 0 || len / frame > static_cast<size_t>(cap)) return -1;
    const int n = static_cast<int>(len / frame);
    for (int i = 0; i < n; ++i) {
      int sum = 0;
      for (int c = 0; c < m_channels; ++c) {
        const uint8_t* b = payload + (static_cast<size_t>(i) * m_channels + c) * 2;
        // Joined as unsigned, then reinterpreted, which brings the sign back: FF FE is -2.
        sum += static_cast<int16_t>(static_cast<uint16_t>(b[0] << 8 | b[1]));
      }
      // The sum is an int, so two full-scale channels cannot overflow it. Division rounds towards
      // zero: 3 and 4 give 3.
      out[i] = static_cast<int16_t>(sum / m_channels);
    }
    m_fader.Keep(out, n);
    return n;
  }
  int Conceal(int16_t* out, int n) override { return m_fader.Fill(out, n); }

 private:
  int m_channels;
  Fader m_fader;
};

// Decode gives no samples, it only sets the level; the noise comes from Conceal, for as long as it
// is called.
class CnDecoder final : public AudioDecoder {
 public:
  int Decode(const uint8_t* payload, size_t len, int16_t* out, int cap) override {
    // Only the first byte is used, without its top bit; what follows it is ignored.
    if (len < 1) return -1;
    m_noise.SetLevel(payload[0] & 0x7F);
    return 0;  // a CN payload sets the level; playout generates the noise
  }
  int Conceal(int16_t* out, int n) override {
    m_noise.Generate(out, n);
    return n;
  }

 private:
  ComfortNoise m_noise;
};

}  // namespace

int codec_count() { return static_cast<int>(sizeof(kCodecs) / sizeof(kCodecs[0])); }

// Null past either end, so a caller can walk the list until it gets null.
const CodecSpec* codec_at(int index) { return index < 0 || index >= codec_count() ? nullptr : &kCodecs[index]; }

// The clock rate tells rows of one name apart, such as the two CN entries. Opus matches 1 or 2
// channels, but the row returned still says 2.
const CodecSpec* codec_find(const char* name, int plfreq, int channels) {
  if (!name) return nullptr;
  for (const CodecSpec& c : kCodecs)
    if (strcasecmp(c.name, name) == 0 && c.plfreq == plfreq &&
        (c.channels == channels || (c.kind == CodecKind::kOpus && (channels == 1 || channels == 2))))
      return &c;
  return nullptr;
}

// Compares names only, ignoring case, and does not look in kCodecs.
bool codec_not_built(const char* name) {
  if (!name) return false;
  for (const char* n : {"iLBC", "ISAC", "RED"})
    if (strcasecmp(n, name) == 0) return true;
  return false;
}

// Example: 1000 >> 2 is 250, plus 33 is 283, in segment 3; the next four bits are 1, so 0x31, and
// the mask makes it 0xCE. For -1000 only the sign bit differs: 0x4E.
uint8_t pcmu_encode(int16_t sample) {
  int v = sample >> 2;
  int mask = 0xFF;
  if (v < 0) {
    v = -v;
    mask = 0x7F;
  }
  // 8159 + 33 is 8192, one past the last bound, so the loudest samples take the seg >= 8 exit with
  // the largest code of their sign.
  if (v > 8159) v = 8159;
  v += 0x84 >> 2;
  const int seg = search(v, kSegUEnd, 8);
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  return static_cast<uint8_t>(((seg << 4) | ((v >> (seg + 1)) & 0xF)) ^ mask);
}

// Undoes the steps of pcmu_encode: 0xCE inverts to 0x31, (1 << 3) + 132 is 140, shifted by 3 is
// 1120, less 132 is 988, near the original 1000.
int16_t pcmu_decode(uint8_t u) {
  u = static_cast<uint8_t>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// Example: 1000 >> 3 is 125, in segment 2; 125 >> 2 leaves the low bits 15, so 0x2F, and the mask
// makes it 0xFA.
uint8_t pcma_encode(int16_t sample) {
  int v = sample >> 3;
  int mask;
  if (v >= 0) {
    mask = 0xD5;
  } else {
    mask = 0x55;
    // The extra -1 maps -1 to 0 and -4096 to 4095, which still fits the last segment.
    v = -v - 1;
  }
  const int seg = search(v, kSegAEnd, 8);
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  int a = seg << 4;
  // The two lowest segments share one step size, hence the same shift.
  a |= seg < 2 ? (v >> 1) & 0xF : (v >> seg) & 0xF;
  return static_cast<uint8_t>(a ^ mask);
}

int16_t pcma_decode(uint8_t a) {
  a ^= 0x55;
  int t = (a & 0xF) << 4;
  // The constants added below put the result in the middle of its step. 0xFA becomes 0xAF, segment
  // 2: 240 + 264 is 504, doubled is 1008.
  const int seg = (a & 0x70) >> 4;
  if (seg == 0)
    t += 8;
  else if (seg == 1)
    t += 0x108;
  else {
    t += 0x108;
    t <<= seg - 1;
  }
  return static_cast<int16_t>((a & 0x80) ? t : -t);
}

// Null for kinds that have no encoder (CN, telephone-event) and when the library gives no state.
// Encode does not check that state, so ok() is asked here.
std::unique_ptr<AudioEncoder> make_encoder(const CodecSpec& spec) {
  switch (spec.kind) {
    case CodecKind::kPcmu:
      return std::make_unique<G711Encoder>(true);
    case CodecKind::kPcma:
      return std::make_unique<G711Encoder>(false);
    case CodecKind::kG722: {
      auto e = std::make_unique<G722Encoder>();
      return e->ok() ? std::move(e) : nullptr;
    }
    case CodecKind::kOpus: {
      auto e = std::make_unique<OpusEnc>(spec.rate);
      return e->ok() ? std::move(e) : nullptr;
    }
    case CodecKind::kL16:
      return std::make_unique<L16Encoder>(spec.channels);
    default:
      return nullptr;
  }
}

// Unlike make_encoder it also serves CN; telephone-event still gives null.
std::unique_ptr<AudioDecoder> make_decoder(const CodecSpec& spec) {
  switch (spec.kind) {
    case CodecKind::kPcmu:
      return std::make_unique<G711Decoder>(true);
    case CodecKind::kPcma:
      return std::make_unique<G711Decoder>(false);
    case CodecKind::kG722: {
      auto d = std::make_unique<G722Decoder>();
      return d->ok() ? std::move(d) : nullptr;
    }
    case CodecKind::kOpus: {
      auto d = std::make_unique<OpusDec>();
      return d->ok() ? std::move(d) : nullptr;
    }
    case CodecKind::kL16:
      return std::make_unique<L16Decoder>(spec.channels);
    case CodecKind::kCn:
      return std::make_unique<CnDecoder>();
    default:
      return nullptr;
  }
}

// Level in dB below full scale, 0 loudest and 127 silence. An RMS of 3276.7, a tenth of full
// scale, gives 20.
int cn_level_of(const int16_t* pcm, int n) {
  if (n <= 0) return 127;
  double power = 0;
  for (int i = 0; i < n; ++i) power += static_cast<double>(pcm[i]) * pcm[i];
  power /= n;
  // Digital silence would ask for the logarithm of zero.
  if (power < 1e-9) return 127;
  const double dbov = 10.0 * log10(power / (32767.0 * 32767.0));
  const int level = static_cast<int>(lround(-dbov));
  return level < 0 ? 0 : (level > 127 ? 127 : level);
}

void ComfortNoise::Generate(int16_t* out, int n) {
  // Evenly spread noise has an RMS of its peak over the root of 3, so the peak is raised by that
  // factor. Level 20 gives a peak near 5675 and an RMS of 3276.7, which cn_level_of reads back as
  // 20.
  const double amplitude = 32767.0 * pow(10.0, -m_level / 20.0) * sqrt(3.0);
  for (int i = 0; i < n; ++i) {
    // The seed carries over between calls, so successive blocks continue the noise instead of
    // repeating it.
    m_seed = m_seed * 1664525u + 1013904223u;
    const double u = static_cast<double>(m_seed >> 8) / 8388608.0 - 1.0;  // -1..1
    double s = u * amplitude;
    // Needed at levels 0 to 4, where the raised peak is above full scale.
    if (s > 32767) s = 32767;
    if (s < -32768) s = -32768;
    out[i] = static_cast<int16_t>(s);
  }
}

}  // namespace voe
}  // namespace webrtc
