/*
 * Converts between bytes and Base64 text: three bytes, or four 6-bit values, are packed into one
 * 24-bit block, which is then cut up the other way.
 */
#include "sm_base64.h"

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_encode(const uint8_t* bytes, int length, char* buffer) {
  int out = 0;
  for (int i = 0; i < length; i += 3) {
    uint32_t block = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < length) block |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < length) block |= bytes[i + 2];
    buffer[out++] = kAlphabet[(block >> 18) & 0x3F];
    buffer[out++] = kAlphabet[(block >> 12) & 0x3F];
    // One leftover byte gives two characters and "==", two give three characters and "=": the
    // single byte 0x4D becomes "TQ==".
    buffer[out++] = i + 1 < length ? kAlphabet[(block >> 6) & 0x3F] : '=';
    buffer[out++] = i + 2 < length ? kAlphabet[block & 0x3F] : '=';
  }
  buffer[out] = 0;
  return out;
}

static uint32_t base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

uint8_t* base64_decode(const char* text, int length) {
  if (!text || length < 1 || length % 4 != 0) return nullptr;
  uint8_t* out = new uint8_t[length / 4 * 3];
  for (int i = 0, o = 0; i < length; i += 4, o += 3) {
    // '=' maps to 0 like an unknown character, so padding decodes to zero bytes and does not
    // shorten the result: "TQ==" gives 4D 00 00. The caller has to know the real length.
    uint32_t block = base64_value(text[i]) << 18 | base64_value(text[i + 1]) << 12 |
                     base64_value(text[i + 2]) << 6 | base64_value(text[i + 3]);
    out[o] = static_cast<uint8_t>(block >> 16);
    out[o + 1] = static_cast<uint8_t>(block >> 8);
    out[o + 2] = static_cast<uint8_t>(block);
  }
  return out;
}
