/*
 * Converts by decoding one character to a code point and encoding it in the other form. The size
 * functions run the same decoders as the converters, so a capacity of the counted size plus one
 * for the terminator holds the whole result. Nothing is allocated, and the decoders keep no state
 * beyond the caller's position.
 */
#include "cmn_utf16.h"

#include <string.h>

namespace {
const uint32_t kReplacement = 0xFFFD;

bool is_high(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

int utf8_length_of(uint32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000 || cp > 0x10FFFF) return 3;  // out-of-range values become U+FFFD
  return 4;
}
}  // namespace

extern "C" {

size_t cmn_utf16_len(const char16_t* text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

// *pos must be below units, as the first unit is read unchecked. After an unpaired high surrogate
// only that unit is consumed, so the next one is decoded on its own.
uint32_t cmn_utf16_next(const char16_t* text, size_t units, size_t* pos) {
  uint32_t u = text[(*pos)++];
  if (is_high(u)) {
    if (*pos < units && is_low(text[*pos])) {
      uint32_t low = text[(*pos)++];
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      return 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    }
    return kReplacement;
  }
  return is_low(u) ? kReplacement : u;
}

uint32_t cmn_utf8_next(const char* text, size_t bytes, size_t* pos) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = *pos;
  uint32_t b0 = s[i++];
  if (b0 < 0x80) {
    *pos = i;
    return b0;
  }
  int need;
  uint32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only begin overlong forms, so they fall to the last branch with stray
  // continuation bytes and F5 to FF; each of these consumes one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    *pos = i;
    return kReplacement;
  }
  for (int k = 0; k < need; ++k) {
    // A sequence cut short counts as one malformed part; the byte that breaks it starts anew.
    if (i >= bytes || s[i] < lo || s[i] > hi) {
      *pos = i;
      return kReplacement;
    }
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC. Only the second
    // byte can have a narrowed range, so the full one is restored next.
    cp = (cp << 6) | (s[i++] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  *pos = i;
  return cp;
}

// out needs room for four bytes. The replacement comes before the length is chosen, so it is
// written as three bytes.
int cmn_utf8_put(uint32_t cp, char* out) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

size_t cmn_utf16_to_utf8_size(const char16_t* text, size_t units) {
  if (!text) return 0;
  // With an explicit count, zeros inside the text are converted like other characters.
  if (units == CMN_UTF_TO_NUL) units = cmn_utf16_len(text);
  size_t n = 0;
  for (size_t i = 0; i < units;) n += static_cast<size_t>(utf8_length_of(cmn_utf16_next(text, units, &i)));
  return n;
}

size_t cmn_utf16_to_utf8(char* out, size_t capacity, const char16_t* text, size_t units) {
  if (!out || capacity == 0) return 0;
  size_t n = 0;
  if (text) {
    if (units == CMN_UTF_TO_NUL) units = cmn_utf16_len(text);
    char one[4];
    for (size_t i = 0; i < units;) {
      int len = cmn_utf8_put(cmn_utf16_next(text, units, &i), one);
      // The extra 1 keeps room for the NUL. Stopping at the first character that does not fit
      // makes the output a true prefix: with capacity 4, a 2-byte character followed by a 3-byte
      // one yields 2 bytes.
      if (n + static_cast<size_t>(len) + 1 > capacity) break;
      memcpy(out + n, one, static_cast<size_t>(len));
      n += static_cast<size_t>(len);
    }
  }
  out[n] = '\0';
  return n;
}

size_t cmn_utf8_to_utf16_size(const char* text, size_t bytes) {
  if (!text) return 0;
  if (bytes == CMN_UTF_TO_NUL) bytes = strlen(text);
  size_t n = 0;
  for (size_t i = 0; i < bytes;) n += cmn_utf8_next(text, bytes, &i) >= 0x10000 ? 2 : 1;
  return n;
}

size_t cmn_utf8_to_utf16(char16_t* out, size_t capacity, const char* text, size_t bytes) {
  if (!out || capacity == 0) return 0;
  size_t n = 0;
  if (text) {
    if (bytes == CMN_UTF_TO_NUL) bytes = strlen(text);
    for (size_t i = 0; i < bytes;) {
      uint32_t cp = cmn_utf8_next(text, bytes, &i);
      size_t len = cp >= 0x10000 ? 2 : 1;
      if (n + len + 1 > capacity) break;
      if (len == 2) {
        // Less 0x10000, twenty bits remain, ten for each half: 0x1F600 becomes 0xF600, giving D83D
        // and DE00.
        cp -= 0x10000;
        out[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
        out[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      } else {
        out[n++] = static_cast<char16_t>(cp);
      }
    }
  }
  out[n] = 0;
  return n;
}

}  // extern "C"
