// UTF-16 <-> UTF-8 conversion for the system's wide text (char16_t). Unpaired
// surrogates and malformed UTF-8 become U+FFFD, so any input converts; UTF-8
// needs at most 3 bytes per UTF-16 unit (a surrogate pair takes 4 for 2 units).
#pragma once
#include <stddef.h>
#include <stdint.h>

// Pass as a count to convert up to the terminating zero.
#define CMN_UTF_TO_NUL ((size_t)-1)

extern "C" {

// Units before the terminating zero; 0 for null.
size_t cmn_utf16_len(const char16_t* text);

// Decodes one character at text[*pos] (of `units` units), advances *pos and returns
// the code point; an unpaired surrogate gives 0xFFFD.
uint32_t cmn_utf16_next(const char16_t* text, size_t units, size_t* pos);
// Decodes one character at text[*pos] (of `bytes` bytes), advances *pos and returns
// the code point; a malformed sequence gives 0xFFFD and skips its maximal invalid part.
uint32_t cmn_utf8_next(const char* text, size_t bytes, size_t* pos);
// Writes the UTF-8 form of a code point (1 to 4 bytes) and returns its length;
// surrogates and values beyond 0x10FFFF are written as U+FFFD.
int cmn_utf8_put(uint32_t code_point, char* out);

// Bytes of the UTF-8 form of `units` units (CMN_UTF_TO_NUL: up to the zero), no NUL.
size_t cmn_utf16_to_utf8_size(const char16_t* text, size_t units);
// Converts into `capacity` bytes: whole characters only, then a NUL when capacity > 0.
// Returns the bytes written, not counting the NUL. A null text converts as empty.
size_t cmn_utf16_to_utf8(char* out, size_t capacity, const char16_t* text, size_t units);

// Units of the UTF-16 form of `bytes` bytes (CMN_UTF_TO_NUL: up to the NUL), no zero.
size_t cmn_utf8_to_utf16_size(const char* text, size_t bytes);
// Converts into `capacity` units: whole characters only (a pair is never split), then
// a zero when capacity > 0. Returns the units written, not counting the zero.
size_t cmn_utf8_to_utf16(char16_t* out, size_t capacity, const char* text, size_t bytes);

}  // extern "C"
