// Fuzz target: the G.729 payload steps of the media leg on any bytes, as received
// payloads to decode and as the engine's PCM to encode and pack, on one pair of coder
// states. Input: records of a head byte and its bytes; head bit 7 set: PCM of (head & 0x7F)
// x 8 bytes, encoded in the mode of the first byte's low two bits; clear: a payload of
// head & 0x7F bytes to decode.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "codecs/g729/g729.h"
#include "media/ksept_g729_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t mode = data[0] & 3;
  std::vector<uint8_t> enc_memory(g729_encoder_size()), dec_memory(g729_decoder_size());
  G729EncoderState* enc = reinterpret_cast<G729EncoderState*>(enc_memory.data());
  G729DecoderState* dec = reinterpret_cast<G729DecoderState*>(dec_memory.data());
  g729_encoder_init(enc);
  g729_decoder_init(dec);
  // Made once, as the codec object makes it once per process.
  static uint8_t silence[10];
  static const bool made = (ksept_g729_make_silence_frame(silence), true);
  (void)made;
  uint8_t last_sid[2] = {0, 0};
  size_t pos = 1;
  while (pos < size) {
    const uint8_t head = data[pos++];
    const bool pcm = (head & 0x80) != 0;
    size_t length = pcm ? static_cast<size_t>(head & 0x7F) * 8 : static_cast<size_t>(head & 0x7F);
    if (length > size - pos) length = size - pos;
    // A heap copy of exactly the record's length, so that a read past it is seen.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[length ? length : 1]);
    if (length) memcpy(bytes.get(), data + pos, length);
    pos += length;
    if (pcm) {
      KSeptG729Frames frames;
      ksept_g729_encode_frames(enc, bytes.get(), static_cast<int>(length), mode, &frames);
      size_t whole = length / KSEPT_G729_PCM_FRAME_BYTES;
      if (whole > KSEPT_G729_MAX_FRAMES) whole = KSEPT_G729_MAX_FRAMES;
      if (frames.count != static_cast<int>(whole) || frames.errors != 0) __builtin_trap();
      uint8_t out[KSEPT_G729_MAX_PAYLOAD];
      const int packed = ksept_g729_pack(frames, silence, last_sid, out);
      // Whole speech frames, then at most one SID tail; nothing for no frame.
      if (packed < 0 || packed > KSEPT_G729_MAX_PAYLOAD || (packed % 10 != 0 && packed % 10 != 2)) __builtin_trap();
      if ((packed == 0) != (whole == 0)) __builtin_trap();
      if (mode == 0 && packed != static_cast<int>(10 * whole)) __builtin_trap();
    } else {
      uint8_t out[KSEPT_G729_MAX_PCM];
      int32_t errors = 0;
      const int written = ksept_g729_decode_payload(dec, bytes.get(), static_cast<int>(length), out, &errors);
      size_t frames = length / 10 + ((length % 10) / 2 ? 1 : 0);
      if (frames > KSEPT_G729_MAX_FRAMES) frames = KSEPT_G729_MAX_FRAMES;
      if (written != static_cast<int>(frames * KSEPT_G729_PCM_FRAME_BYTES) || errors != 0) __builtin_trap();
    }
  }
  return 0;
}
