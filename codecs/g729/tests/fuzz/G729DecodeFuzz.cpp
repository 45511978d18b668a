// Fuzz target: the G.729 decoder on any sequence of frames, each read from a heap buffer of
// exactly its frame length, and the encoder in every mode on the same bytes read as PCM.
// Input: a flags byte (bit 0: the frame is lost), a type byte, then that type's payload,
// repeated.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "codecs/g729/g729.h"
#include "codecs/g729/g729_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  G729DecoderState dec;
  g729_decoder_init(&dec);
  int16_t pcm[G729_FRAME];
  size_t pos = 0;
  while (pos + 2 <= size) {
    int32_t bad = data[pos] & 1;
    uint8_t type = data[pos + 1];
    pos += 2;
    size_t payload = (size_t)g729_payload_length(type);
    if (pos + payload > size) break;
    size_t len = 1 + payload;
    std::unique_ptr<uint8_t[]> frame(new uint8_t[len]);
    frame[0] = type;
    memcpy(frame.get() + 1, data + pos, payload);
    pos += payload;
    if (g729_decode(&dec, frame.get(), pcm, bad) != 0) __builtin_trap();
  }
  // Each mode on its own encoder: mode 0 gives speech frames only, the others any kind.
  for (uint32_t mode = 0; mode <= 3; mode++) {
    G729EncoderState enc;
    g729_encoder_init(&enc);
    for (size_t off = 0; off + sizeof pcm <= size; off += sizeof pcm) {
      memcpy(pcm, data + off, sizeof pcm);
      uint8_t out[11];
      uint32_t outLength = 0;
      if (g729_encode(&enc, pcm, out, &outLength, mode) != 0) __builtin_trap();
      if (outLength != (uint32_t)g729_frame_length(out[0]) || (mode == 0 && outLength != 11)) __builtin_trap();
    }
  }
  return 0;
}
