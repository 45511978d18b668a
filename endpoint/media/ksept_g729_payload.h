// The G.729 packet steps of the media leg, free of packets, engines and logging: the
// engine's big-endian L16 payload to coder frames, the frames to the RTP payload of type
// 18 (whole speech frames, then at most one 2-byte SID), and that payload back to L16.
#pragma once
#include <stdint.h>

#include "codecs/g729/g729.h"

// At most four 10 ms frames travel in one packet either way.
constexpr int KSEPT_G729_MAX_FRAMES = 4;
constexpr int KSEPT_G729_PCM_FRAME_BYTES = 160;
constexpr int KSEPT_G729_MAX_PAYLOAD = KSEPT_G729_MAX_FRAMES * 10 + 2;
constexpr int KSEPT_G729_MAX_PCM = KSEPT_G729_MAX_FRAMES * KSEPT_G729_PCM_FRAME_BYTES;

// The coder's output for one packet: a type byte and its payload per 10 ms frame.
struct KSeptG729Frames {
  int count = 0;
  uint8_t slot[KSEPT_G729_MAX_FRAMES][11] = {};
  char letters[KSEPT_G729_MAX_FRAMES + 1] = {};  // "~" speech, "s" SID, "o" untransmitted
  int32_t errors = 0;                            // sum of the coder's results
};

// Encodes length / 160 whole frames (at most four) of big-endian PCM in the given mode
// (0 without Annex B); the letters follow the frame types.
void ksept_g729_encode_frames(G729EncoderState* state, const uint8_t* pcm, int length, int32_t mode,
                              KSeptG729Frames* frames);
// Packs already-encoded frames: speech frames up to the last one (a SID or untransmitted
// frame before it goes as the silence frame), then the last SID when the packet ends in
// non-speech. A SID frame updates last_sid first. Returns the payload length (0..42).
int ksept_g729_pack(const KSeptG729Frames& frames, const uint8_t silence[10], uint8_t last_sid[2],
                    uint8_t out[KSEPT_G729_MAX_PAYLOAD]);
// Decodes length / 10 speech frames and then one SID when the remainder holds one, four
// frames at most, into big-endian PCM; returns its length (160 per frame). The coder's
// results are summed into *errors.
int ksept_g729_decode_payload(G729DecoderState* state, const uint8_t* payload, int length,
                              uint8_t out[KSEPT_G729_MAX_PCM], int32_t* errors);
// 80 zero samples encoded without Annex B, the speech frame that stands for a silent one.
void ksept_g729_make_silence_frame(uint8_t out[10]);
