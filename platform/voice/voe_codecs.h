// The voice engine's codecs: G.711 (our own), G.722 (spandsp), opus (libopus), L16 (network
// order) and comfort noise (RFC 3389). An encoder takes mono 16-bit samples at the codec's
// own sampling rate; a decoder gives mono samples at that rate.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace webrtc {
namespace voe {

enum class CodecKind { kPcmu, kPcma, kG722, kOpus, kL16, kCn, kTelephoneEvent };

// One entry of the engine's codec list.
struct CodecSpec {
  int pltype;
  const char* name;
  int plfreq;    // the codec's name rate (what SDP says)
  int pacsize;   // samples per packet at plfreq
  int channels;
  int rate;      // bits per second
  CodecKind kind;
  int sample_rate;  // what the coder works at
  int rtp_clock;    // RTP timestamp rate (G.722 keeps 8000)
};

int codec_count();
// Null outside 0..codec_count()-1.
const CodecSpec* codec_at(int index);
// Case-insensitive name, name rate and channels; null when not listed.
const CodecSpec* codec_find(const char* name, int plfreq, int channels);
// iLBC, iSAC and RED audio: known names that have no Debian library and are not listed.
bool codec_not_built(const char* name);

uint8_t pcmu_encode(int16_t s);
int16_t pcmu_decode(uint8_t u);
uint8_t pcma_encode(int16_t s);
int16_t pcma_decode(uint8_t a);

class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  // Encodes n samples; bytes written, or -1 (capacity too small, coder error).
  virtual int Encode(const int16_t* pcm, int n, uint8_t* out, size_t cap) = 0;
};

class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;
  // Decodes one payload; samples written (at most cap), or -1 for a payload it cannot read.
  virtual int Decode(const uint8_t* payload, size_t len, int16_t* out, int cap) = 0;
  // Fills n samples in place of a lost packet; samples written.
  virtual int Conceal(int16_t* out, int n) = 0;
};

// Null for CN and telephone-event encoders (the channel builds those itself) and on a
// library failure.
std::unique_ptr<AudioEncoder> make_encoder(const CodecSpec& spec);
std::unique_ptr<AudioDecoder> make_decoder(const CodecSpec& spec);

// RFC 3389: the noise level byte (-dBov, 0..127) of a block, and a generator of comfort
// noise at a received level.
int cn_level_of(const int16_t* pcm, int n);
class ComfortNoise {
 public:
  void SetLevel(int level) { m_level = level < 0 ? 0 : (level > 127 ? 127 : level); }
  int Level() const { return m_level; }
  void Generate(int16_t* out, int n);

 private:
  int m_level = 127;
  uint32_t m_seed = 0x1234567u;
};

}  // namespace voe
}  // namespace webrtc
