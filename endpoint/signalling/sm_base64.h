// The endpoint's Base64 coding of SDES keys, gateway sign-in tokens and unique
// identifiers: standard alphabet, lenient when decoding (unknown characters count as
// zero bits). The stack's strict ksip_base64_* stay for SIP's own uses. Any thread.
#pragma once
#include <stdint.h>

// Writes 4 characters per started block of three bytes and a NUL; the written length.
int base64_encode(const uint8_t* bytes, int length, char* buffer);
// A new[] buffer of length/4*3 bytes, or null when length is not a multiple of 4 (or
// below 1). The caller deletes it with delete[].
uint8_t* base64_decode(const char* text, int length);
