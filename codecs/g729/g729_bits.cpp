// Payload packing (most significant bit first) and the frame lengths of the type bytes.
#include "g729_internal.h"

const int16_t g729_speech_widths[11] = {8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};
const int16_t g729_sid_widths[5] = {1, 5, 4, 5, 1};
const int16_t g729_lsp_start[G729_ORDER] = {30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};

void g729_pack(uint16_t* bits, uint16_t* count, const int16_t* values, const int16_t* widths, int n, uint8_t* out) {
  // The accumulator holds fewer than 8 bits between fields; a field of up to 13 bits is
  // added in parts so that it never holds more than 16.
  for (int f = 0; f < n; f++) {
    int w = widths[f];
    uint16_t v = (uint16_t)((uint16_t)values[f] & ((1u << w) - 1));
    while (w > 0) {
      int take = 8 - *count < w ? 8 - *count : w;
      w -= take;
      *bits = (uint16_t)((*bits << take) | ((v >> w) & ((1u << take) - 1)));
      *count = (uint16_t)(*count + take);
      if (*count == 8) {
        *out++ = (uint8_t)*bits;
        *bits = 0;
        *count = 0;
      }
    }
  }
}

void g729_unpack(const uint8_t* in, const int16_t* widths, int n, int16_t* values) {
  int pos = 0;
  for (int f = 0; f < n; f++) {
    int v = 0;
    for (int b = 0; b < widths[f]; b++, pos++) v = (v << 1) | ((in[pos >> 3] >> (7 - (pos & 7))) & 1);
    values[f] = (int16_t)v;
  }
}

int32_t g729_frame_length(uint8_t type) {
  switch (type) {
    case G729_FRAME_SPEECH: return 11;
    case G729_FRAME_SID: return 3;
    case G729_FRAME_UNTRANSMITTED: return 1;
    default: return 0;
  }
}

int32_t g729_payload_length(uint8_t type) {
  switch (type) {
    case G729_FRAME_SPEECH: return 10;
    case G729_FRAME_SID: return 2;
    default: return 0;
  }
}
