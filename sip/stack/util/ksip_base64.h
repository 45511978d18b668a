// Base64 (RFC 4648 alphabet, "=" padding) under the classic ntop/pton contracts that
// the dialog layer's serialisation relies on.
#pragma once
#include <stddef.h>

extern "C" {

// Encodes count bytes and NUL-terminates; the number of characters, or -1 when the
// next four characters or the terminator do not fit into capacity.
int ksip_base64_encode(const unsigned char* bytes, size_t count, char* output, size_t capacity);
// Decodes a NUL-terminated text, skipping ASCII white space; the number of bytes, or -1
// for a character outside the alphabet, misplaced or trailing padding, left-over bits,
// a text ending inside a block, or an output overflow. A null output only counts.
int ksip_base64_decode(const char* text, unsigned char* output, size_t capacity);

}  // extern "C"
