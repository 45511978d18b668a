// Test-only driver of Debian's libbcg729, an independent G.729 Annex A/B implementation
// used as an outside oracle through its public interface.
#pragma once

#include <stdint.h>

#include <vector>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace g729_oracle {

// One coded frame as the oracle gives it: 10 bytes speech, 2 bytes SID, 0 untransmitted.
struct Frame {
  uint8_t bytes[10];
  uint8_t length;
};

class Encoder {
 public:
  explicit Encoder(bool vad) : ctx_(initBcg729EncoderChannel(vad ? 1 : 0)) {}
  ~Encoder() { closeBcg729EncoderChannel(ctx_); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  Frame Encode(const int16_t* pcm) {
    Frame f{};
    bcg729Encoder(ctx_, pcm, f.bytes, &f.length);
    return f;
  }

 private:
  bcg729EncoderChannelContextStruct* ctx_;
};

class Decoder {
 public:
  Decoder() : ctx_(initBcg729DecoderChannel()) {}
  ~Decoder() { closeBcg729DecoderChannel(ctx_); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  // Speech (10 bytes), SID (2 bytes) or untransmitted (0); erased marks a lost frame.
  void Decode(const Frame& f, bool erased, int16_t* pcm) {
    if (f.length == 2 && !erased) {
      bcg729Decoder(ctx_, f.bytes, 2, 0, 1, 0, pcm);
    } else if (f.length == 0) {
      bcg729Decoder(ctx_, f.bytes, 0, 1, 0, 0, pcm);
    } else {
      bcg729Decoder(ctx_, f.bytes, f.length, erased ? 1 : 0, 0, 0, pcm);
    }
  }

 private:
  bcg729DecoderChannelContextStruct* ctx_;
};

}  // namespace g729_oracle
