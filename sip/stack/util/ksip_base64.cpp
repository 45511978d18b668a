/*
 * Converts bytes to Base64 text and back. The encoder takes three bytes at a time and pads the
 * remainder; the decoder runs a four-state machine over single characters, so white space may fall
 * anywhere, and then checks how the text ended. Both report failure as -1, possibly after part of
 * the output has been written.
 */
#include "ksip_base64.h"

static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char kPad = '=';

// Values of the alphabet's characters; -1 for every other byte.
struct DecodeTable {
  signed char value[256];
  constexpr DecodeTable() : value() {
    // Every entry starts at -1 because 0 is a valid value, that of 'A'.
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
};

static constexpr DecodeTable g_decode;

static bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

extern "C" {

int ksip_base64_encode(const unsigned char* bytes, size_t count, char* output, size_t capacity) {
  size_t n = 0;
  while (count > 2) {
    if (n + 4 > capacity) return -1;
    unsigned v = (unsigned(bytes[0]) << 16) | (unsigned(bytes[1]) << 8) | bytes[2];
    output[n++] = kAlphabet[(v >> 18) & 63];
    output[n++] = kAlphabet[(v >> 12) & 63];
    output[n++] = kAlphabet[(v >> 6) & 63];
    output[n++] = kAlphabet[v & 63];
    bytes += 3;
    count -= 3;
  }
  // One or two bytes remain. The bytes of "Ma" give 0x4D6100, whose first three sextets are 19, 22
  // and 4, so the result is "TWE=".
  if (count != 0) {
    if (n + 4 > capacity) return -1;
    unsigned v = unsigned(bytes[0]) << 16;
    if (count == 2) v |= unsigned(bytes[1]) << 8;
    output[n++] = kAlphabet[(v >> 18) & 63];
    output[n++] = kAlphabet[(v >> 12) & 63];
    output[n++] = count == 2 ? kAlphabet[(v >> 6) & 63] : kPad;
    output[n++] = kPad;
  }
  // The terminator needs its own place: four characters require a capacity of 5.
  if (n >= capacity) return -1;
  output[n] = '\0';
  return static_cast<int>(n);
}

int ksip_base64_decode(const char* text, unsigned char* output, size_t capacity) {
  if (!text) return -1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t n = 0;
  int state = 0;          // characters of the current four-character block seen
  unsigned pending = 0;   // bits decoded but not yet complete as a byte
  int c;
  while ((c = *p++) != '\0') {
    if (is_space(c)) continue;
    if (c == kPad) break;
    // Reading through an unsigned pointer keeps c within 0 to 255, so it can index the table
    // directly.
    int v = g_decode.value[c];
    if (v < 0) return -1;
    switch (state) {
      case 0:
        pending = static_cast<unsigned>(v) << 2;
        state = 1;
        break;
      case 1:
        if (output) {
          if (n >= capacity) return -1;
          output[n] = static_cast<unsigned char>(pending | (v >> 4));
        }
        // Advances without an output buffer too, which is how a null output yields the size.
        ++n;
        pending = (static_cast<unsigned>(v) & 0x0f) << 4;
        state = 2;
        break;
      case 2:
        if (output) {
          if (n >= capacity) return -1;
          output[n] = static_cast<unsigned char>(pending | (v >> 2));
        }
        ++n;
        // The two low bits wait for the next character. If padding follows they must be zero:
        // "TWE=" passes, while "TWF=" leaves 64 and is refused.
        pending = (static_cast<unsigned>(v) & 0x03) << 6;
        state = 3;
        break;
      default:
        if (output) {
          if (n >= capacity) return -1;
          output[n] = static_cast<unsigned char>(pending | v);
        }
        ++n;
        pending = 0;
        state = 0;
        break;
    }
  }
  if (c == kPad) {
    c = *p++;
    switch (state) {
      // Fewer than two characters hold no complete byte, so padding cannot follow them.
      case 0:
      case 1:
        return -1;
      // Two characters gave one byte, so a second pad is required, possibly after white space.
      case 2:
        while (c != '\0' && is_space(c)) c = *p++;
        if (c != kPad) return -1;
        c = *p++;
        [[fallthrough]];
      default:
        for (; c != '\0'; c = *p++)
          if (!is_space(c)) return -1;
        // Bits that belong to no byte must be zero, or the text was not canonical.
        if ((pending & 0xff) != 0) return -1;
    }
  } else if (state != 0) {
    return -1;
  }
  return static_cast<int>(n);
}

}  // extern "C"
