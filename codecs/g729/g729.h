// G.729 Annex A speech codec with the Annex B silence frames: plain functions over
// caller-owned state records. A frame is a type byte followed by its payload:
// 2 = speech (10 bytes), 1 = SID (2 bytes), 0 = untransmitted (none).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct G729EncoderState G729EncoderState;
typedef struct G729DecoderState G729DecoderState;

// Results of the calls.
#define G729_OK 0
#define G729_ERR_ARGUMENT 2

// Frame-type bytes.
#define G729_FRAME_UNTRANSMITTED 0
#define G729_FRAME_SID 1
#define G729_FRAME_SPEECH 2

// Bytes to allocate for an encoder state record.
uint32_t g729_encoder_size(void);
int32_t g729_encoder_init(G729EncoderState* state);
// Encodes 80 samples into at most 11 bytes; mode 0 = no VAD/DTX, 1..3 = VAD variant.
int32_t g729_encode(G729EncoderState* state, const int16_t* pcm, uint8_t* out, uint32_t* outLength,
                    uint32_t mode);

uint32_t g729_decoder_size(void);
int32_t g729_decoder_init(G729DecoderState* state);
// Decodes one frame (type byte, then exactly that type's payload) into 80 samples;
// a non-zero badFrame declares the frame lost.
int32_t g729_decode(G729DecoderState* state, const uint8_t* frame, int16_t* pcm, int32_t badFrame);

// Whole frame length (type byte included) and payload length of a type byte.
int32_t g729_frame_length(uint8_t type);
int32_t g729_payload_length(uint8_t type);

#ifdef __cplusplus
}
#endif
