// Character and string helpers of the stack: case folding, the quoted-string scanner,
// the URI/Via parameter-name codes, flag bits, %XX escaping and the version text.
#pragma once
#include <stdint.h>
#include <string.h>

enum {
  KSIP_PARAM_OTHER = 1,
  KSIP_PARAM_TAG = 2,
  KSIP_PARAM_TTL = 4,
  KSIP_PARAM_MADDR = 8,
  KSIP_PARAM_RECEIVED = 16,
  KSIP_PARAM_BRANCH = 32,
  KSIP_PARAM_LR = 64,
  KSIP_PARAM_USER = 128,
  KSIP_PARAM_METHOD = 256,
  KSIP_PARAM_TRANSPORT = 512,
};

extern "C" {

// At most n characters, without regard to case (the C library's rules); 0 when equal.
int ksip_strnicmp(const char* a, const char* b, int n);
// "A".."Z" onto "a".."z", every other byte onto itself.
int ksip_tolower(int byte);
// The first double quote of a NUL-terminated text not escaped by an odd number of
// backslashes right before it; a quote as the first character is returned at once.
const char* ksip_find_end_quote(const char* text);
// The same within length characters; for texts that are spans of a larger buffer.
const char* ksip_find_end_quote_n(const char* text, int length);
// Code of a URI/Via parameter name (case-sensitive, whole name); 1 for any other.
int ksip_param_code(const char* name, int length);
// 1 << n for n in 0..14, 1 for any other n.
int ksip_flag_bit(int n);
// "8.5.000.00"
const char* ksip_get_version(void);

}  // extern "C"

// Linear white space inside a header value: blanks and the line ends of its folds
// (the header scanner leaves no other line end in a value).
inline bool ksip_is_lws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The first character at or after p that is no white space, at most end.
inline char* ksip_skip_lws(char* p, char* end) {
  while (p < end && ksip_is_lws(*p)) ++p;
  return p;
}
// end moved back over the white space that ends [start, end).
inline char* ksip_trim_lws(char* start, char* end) {
  while (end > start && ksip_is_lws(end[-1])) --end;
  return end;
}
// The first c in [from, end), or null (also for an empty or reversed range).
inline char* ksip_find_char(char* from, char* end, char c) {
  return from < end ? static_cast<char*>(memchr(from, c, static_cast<size_t>(end - from))) : nullptr;
}
