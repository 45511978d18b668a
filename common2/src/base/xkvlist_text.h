// The one-line text form of an XKVList: ("key"=value,...), with integer keys in
// decimal, "@tag" after a tagged key, [n]HEX binary values, nested lists in
// parentheses, L"..." UTF-16 texts, 0x<16 hex digits> 64-bit values and doubles.
// The reader never fails: text off the grammar yields whatever pairs it gives.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "xkvlist.h"

// Token classes of the reader.
enum {
  XKV_TOKEN_TEXT = 0,     // bare text
  XKV_TOKEN_QUOTED = 1,   // text in quotes or apostrophes
  XKV_TOKEN_INT = 2,
  XKV_TOKEN_DOUBLE = 3,
  XKV_TOKEN_INT64 = 4,
  XKV_TOKEN_BINARY = 5,
  XKV_TOKEN_LIST = 6,
  XKV_TOKEN_UNICODE = 7
};

extern "C" {

// New text (free() it): the text form, "NULL" for no list, "**Corrupted**" for a
// packed buffer that does not unpack.
char* xkvlist_to_text(XKVList* list);
XKVList* xkvlist_from_text(const char* text);
// Upper bound of the text form's length without the NUL; 2 for no list, -1 if corrupt.
int xkvlist_text_size(XKVList* list);
// Writes the pairs without the outer parentheses; the position of the last ","
// written (for the caller to overwrite with ")"), or NULL when nothing was written.
char* xkvlist_write_text(char* destination, XKVList* list);
XKVList* xkvlist_parse_text(const char* text, const char** end);

char* xkvlist_put_int_text(char* out, int value);
char* xkvlist_put_double_text(char* out, double value);
// A double as "%.16g", or "%.17g" when sixteen digits do not read back as the same
// value; the length written (snprintf's answer).
int xkvlist_double_digits(char* out, size_t size, double value);
char* xkvlist_put_hex(char* out, uint64_t value, int digits);
// Classifies the token at text and stores where it ends.
int xkvlist_parse_number(const char* text, const char** end);
// New text: the token between start and end without its quotes, escapes undone.
char* xkvlist_unquote(const char* start, const char* end);
int xkvlist_hex_digit(int c);
int xkvlist_hex_value(int c);
const char* xkvlist_skip_spaces(const char* text);

}  // extern "C"
