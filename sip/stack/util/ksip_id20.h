// The 20-byte identifier: a GUID in network order (bytes 0-15) and a 32-bit big-endian
// counter (bytes 16-19), with a 32-character base32hex text form (RFC 4648 alphabet,
// upper case, no padding).
#pragma once
#include <stdint.h>

#define KSIP_ID20_BYTES 20
#define KSIP_ID20_TEXT_LENGTH 32

extern "C" {

// A new GUID and counter 0; 0, or -1 for a null buffer or when no GUID can be made.
int ksip_id20_create(uint8_t* id);
// Counter + 1; an exhausted counter makes the identifier anew. 0, or -1.
int ksip_id20_next(uint8_t* id);
// The 32 characters and a NUL; -1 for a null argument or a capacity of 32 or less.
int ksip_id20_to_text(const uint8_t* id, char* text, int capacity);
// Exactly 32 characters of the alphabet (upper case only); 0, or -1.
int ksip_id20_from_text(const char* text, uint8_t* id);

}  // extern "C"
