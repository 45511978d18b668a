/*
 * Converts between integers, digit text and hex dumps. The integer printers share cmn_utoa_base,
 * which works on unsigned values and takes the sign as a separate flag. Apart from the stream
 * dump, output goes to caller buffers whose size is not passed, so the caller must provide enough
 * room.
 */
#include "cmn_number.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

void cmn_utoa_base(unsigned long value, char* buffer, int base, int negative) {
  if (!buffer || base < 2 || base > 16) return;
  static const char kDigits[] = "0123456789abcdef";
  char* p = buffer;
  if (negative) {
    *p++ = '-';
    // The value arrives as the two's complement of a negative number. Unsigned subtraction gives
    // its magnitude, even for the smallest long, which has no positive counterpart.
    value = 0UL - value;
  }
  char* first = p;
  // Digits come out lowest first and are reversed below: 26 in base 16 is written as "a1" and
  // becomes "1a". Testing after the first digit makes 0 print as "0".
  do {
    *p++ = kDigits[value % static_cast<unsigned long>(base)];
    value /= static_cast<unsigned long>(base);
  } while (value);
  *p = '\0';
  for (char* q = p - 1; first < q; ++first, --q) {
    char c = *first;
    *first = *q;
    *q = c;
  }
}

char* cmn_itoa(int value, char* buffer, int base) {
  if (base == 10 && value < 0)
    cmn_utoa_base(static_cast<unsigned long>(static_cast<long>(value)), buffer, base, 1);
  else
    cmn_utoa_base(static_cast<unsigned int>(value), buffer, base, 0);
  return buffer;
}

char* cmn_ltoa(long value, char* buffer, int base) {
  cmn_utoa_base(static_cast<unsigned long>(value), buffer, base, base == 10 && value < 0);
  return buffer;
}

char* cmn_ultoa(unsigned long value, char* buffer, int base) {
  cmn_utoa_base(value, buffer, base, 0);
  return buffer;
}

unsigned long cmn_strtoul(const char* text, int base) {
  if (!text || !*text) return 0;
  return strtoul(text, nullptr, base);
}

int64_t cmn_strtoll(const char* text, int base) {
  if (!text || !*text) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (isspace(*p)) ++p;
  uint64_t sign = 1;
  if (*p == '-') {
    // All ones is -1 modulo 2^64, so the final multiplication negates: "-1f" in base 16 gives 31,
    // then -31.
    sign = ~uint64_t{0};
    ++p;
  }
  // Unsigned arithmetic: the value wraps instead of overflowing. Digits are taken at
  // their value whatever the base.
  uint64_t value = 0;
  const uint64_t b = static_cast<uint64_t>(static_cast<int64_t>(base));
  for (; isalnum(*p); ++p) {
    if (isdigit(*p)) {
      value = value * b + (*p - '0');
    } else {
      int u = toupper(*p);
      // Letters count only in base 16, and the first other character ends the number. No "0x"
      // prefix is recognised, so "0x1f" gives 0.
      if (base != 16 || u < 'A' || u > 'F') break;
      value = value * b + static_cast<uint64_t>(u - 'A' + 10);
    }
  }
  return static_cast<int64_t>(value * sign);
}

int64_t cmn_strtoi64(const char* text, int base) { return cmn_strtoll(text, base); }

int cmn_hex_encode(const void* bytes, int count, char* output) {
  if (!bytes || !output) return 0;
  static const char kHex[] = "0123456789ABCDEF";
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  // The output needs 2 * count + 1 bytes. The answer is the number of bytes encoded, not of
  // characters written.
  if (count <= 0) {
    *output = '\0';
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    output[2 * i] = kHex[b[i] >> 4];
    output[2 * i + 1] = kHex[b[i] & 0x0F];
  }
  output[2 * count] = '\0';
  return count;
}

int cmn_hexdump_text(FILE* stream, const void* bytes, int length) {
  if (!stream || !bytes || length <= 0) return -1;
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  int written = 0;
  for (long offset = 0; offset < length; offset += 16) {
    unsigned char line[16];
    char text[16];
    // In a short last line the missing bytes print as 00 with blanks in the text column. Every
    // line is thus 78 characters long, and 20 bytes give 156 when all writes succeed.
    memset(line, 0, sizeof line);
    memset(text, ' ', sizeof text);
    for (int i = 0; i < 16 && offset + i < length; ++i) {
      line[i] = b[offset + i];
      text[i] = isprint(line[i]) ? static_cast<char>(line[i]) : '.';
    }
    written += fprintf(stream, "%08lx   ", offset);
    for (int i = 0; i < 16; ++i) written += fprintf(stream, "%02x ", line[i]);
    written += fprintf(stream, "  ");
    for (int i = 0; i < 16; ++i) written += fprintf(stream, "%c", text[i]);
    written += fprintf(stream, "\n");
  }
  return written;
}

}  // extern "C"
