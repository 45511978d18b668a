// Number to text and text to number conversions, hexadecimal encoding and the hex dump.
// None of them reports an error for text that does not begin with a number: that gives 0.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

extern "C" {

// Digits of value in base 2..16 (lower-case letters above 9), terminated. With
// negative set it writes "-" and the digits of the two's-complement negation. Another
// base or a null buffer writes nothing. The buffer must hold 66 bytes for any value.
void cmn_utoa_base(unsigned long value, char* buffer, int base, int negative);
// A sign only in base 10; in other bases a negative value prints as its unsigned
// pattern of the argument's width (32 bits for cmn_itoa, 64 for cmn_ltoa).
char* cmn_itoa(int value, char* buffer, int base);
char* cmn_ltoa(long value, char* buffer, int base);
char* cmn_ultoa(unsigned long value, char* buffer, int base);

unsigned long cmn_strtoul(const char* text, int base);
int64_t cmn_strtoll(const char* text, int base);
int64_t cmn_strtoi64(const char* text, int base);

// Two upper-case digits per byte and a terminator (output of 2 x count + 1 bytes);
// answers count, or 0 when either pointer is null or count is not positive.
int cmn_hex_encode(const void* bytes, int count, char* output);
// Lines of 16 bytes: offset, hexadecimal bytes and printable text. Answers the number
// of characters written, -1 for a null stream or bytes or a length that is not positive.
int cmn_hexdump_text(FILE* stream, const void* bytes, int length);

}  // extern "C"
