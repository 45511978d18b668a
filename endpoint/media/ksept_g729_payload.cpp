/*
 * Converts 16-bit big-endian PCM to G.729 frames, packs those frames into one RTP payload, and
 * decodes such a payload back to PCM. Encoding leaves typed slots in a KSeptG729Frames, and
 * packing reads just the type bytes, the slot bytes and the count. The coder states and the last
 * SID belong to the caller and must live from packet to packet.
 */
#include "ksept_g729_payload.h"

#include <string.h>

#include <vector>

void ksept_g729_encode_frames(G729EncoderState* state, const uint8_t* pcm, int length, int32_t mode,
                              KSeptG729Frames* frames) {
  *frames = KSeptG729Frames();
  // The result is cleared before this check, so rejected input leaves count 0 and packs to an
  // empty payload.
  if (!pcm || length < 0) return;
  int n = length / KSEPT_G729_PCM_FRAME_BYTES;
  if (n > KSEPT_G729_MAX_FRAMES) n = KSEPT_G729_MAX_FRAMES;
  for (int k = 0; k < n; ++k) {
    int16_t samples[80];
    const uint8_t* in = pcm + k * KSEPT_G729_PCM_FRAME_BYTES;
    for (int i = 0; i < 80; ++i) samples[i] = static_cast<int16_t>(in[2 * i] << 8 | in[2 * i + 1]);
    uint32_t out_length = 0;
    frames->errors += g729_encode(state, samples, frames->slot[k], &out_length, static_cast<uint32_t>(mode));
    // A zero length is how an untransmitted frame shows, so the type is written here; the packer
    // looks at nothing else.
    if (out_length == 0) frames->slot[k][0] = G729_FRAME_UNTRANSMITTED;
    const uint8_t type = frames->slot[k][0];
    frames->letters[k] = type == G729_FRAME_SPEECH ? '~' : type == G729_FRAME_SID ? 's' : 'o';
  }
  frames->count = n;
  frames->letters[n] = 0;
}

int ksept_g729_pack(const KSeptG729Frames& frames, const uint8_t silence[10], uint8_t last_sid[2],
                    uint8_t out[KSEPT_G729_MAX_PAYLOAD]) {
  int n = frames.count < 0 ? 0 : frames.count > KSEPT_G729_MAX_FRAMES ? KSEPT_G729_MAX_FRAMES : frames.count;
  // One past the last speech frame: for SID, speech, untransmitted, untransmitted it ends at 2,
  // giving 20 speech bytes and a 2-byte SID, 22 in all.
  int last_speech = 0;
  for (int k = 0; k < n; ++k) {
    const uint8_t type = frames.slot[k][0];
    if (type == G729_FRAME_SID) memcpy(last_sid, frames.slot[k] + 1, 2);
    if (type == G729_FRAME_SPEECH) last_speech = k + 1;
  }
  int length = 0;
  for (int k = 0; k < last_speech; ++k, length += 10)
    memcpy(out + length, frames.slot[k][0] == G729_FRAME_SPEECH ? frames.slot[k] + 1 : silence, 10);
  if (last_speech < n) {
    memcpy(out + length, last_sid, 2);
    length += 2;
  }
  return length;
}

int ksept_g729_decode_payload(G729DecoderState* state, const uint8_t* payload, int length,
                              uint8_t out[KSEPT_G729_MAX_PCM], int32_t* errors) {
  if (!payload || length < 0) return 0;
  int speech = length / 10;
  // The division drops an odd byte: 13 bytes are one speech frame and a SID, 11 are one speech
  // frame alone.
  const int sid = (length % 10) / 2;
  int written = 0;
  int16_t samples[80];
  auto put = [&]() {
    uint8_t* to = out + written * KSEPT_G729_PCM_FRAME_BYTES;
    for (int i = 0; i < 80; ++i) {
      const uint16_t v = static_cast<uint16_t>(samples[i]);
      to[2 * i] = static_cast<uint8_t>(v >> 8);
      to[2 * i + 1] = static_cast<uint8_t>(v);
    }
    ++written;
  };
  const uint8_t* next = payload;
  for (; speech > 0 && written < KSEPT_G729_MAX_FRAMES; --speech, next += 10) {
    uint8_t frame[11] = {G729_FRAME_SPEECH};
    memcpy(frame + 1, next, 10);
    *errors += g729_decode(state, frame, samples, 0);
    put();
  }
  // A payload of more than four frames is cut after the fourth, its SID with it.
  if (sid >= 1 && written < KSEPT_G729_MAX_FRAMES) {
    const uint8_t* at = payload + (length / 10) * 10;
    const uint8_t frame[3] = {G729_FRAME_SID, at[0], at[1]};
    *errors += g729_decode(state, frame, samples, 0);
    put();
  }
  return written * KSEPT_G729_PCM_FRAME_BYTES;
}

void ksept_g729_make_silence_frame(uint8_t out[10]) {
  // A private, freshly initialised encoder keeps the history of a running call out of the frame.
  std::vector<uint8_t> memory(g729_encoder_size());
  G729EncoderState* state = reinterpret_cast<G729EncoderState*>(memory.data());
  g729_encoder_init(state);
  const int16_t zeros[80] = {};
  uint8_t slot[11] = {};
  uint32_t length = 0;
  g729_encode(state, zeros, slot, &length, 0);
  memcpy(out, slot + 1, 10);
}
