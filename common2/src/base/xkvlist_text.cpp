/*
 * Writes an XKVList as text and reads such text back. Writing takes two passes: the size rules
 * give an upper bound, then the writers fill a buffer of that size without checking for its end,
 * so a change to one side needs the same change in the other. Reading goes token by token:
 * xkvlist_parse_number names the class of a token and finds its end, value_pair builds the pair,
 * and parse_list is entered again for nested lists. Calls to strtol and strtod put errno back, so
 * number conversion leaves no trace in it.
 */
#include "xkvlist_text.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cmn_text.h"
#include "tmalloc.h"
#include "xkvlist_pack.h"

namespace {

const char kCorrupted[] = "**Corrupted**";
// Nesting deeper than this in a text is not followed: the nested token becomes an
// empty list, so a hostile text cannot exhaust the stack.
const int kMaxTextDepth = 200;

inline int type_of(const XKVPair* p) { return static_cast<int>(p->type & 0x0F); }
inline int kind_of(const XKVPair* p) { return static_cast<int>((p->type >> 4) & 0x07); }
inline int tag_of(const XKVPair* p) { return static_cast<int>((p->type >> 8) & 0xFF); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_quote(char c) { return c == '"' || c == '\''; }

int binary_count(const XKVPair* p) { return p->length > 0 && p->value.bytes ? p->length : 0; }

// The quote is escaped as hex, not as backslash and quote, because token_end stops a Unicode token
// at the first matching quote without looking at backslashes.
bool unit_escaped(char16_t u) { return u >= 256 || u == u'\\' || u == u'"'; }

// ---- size and writer ----

int64_t text_size(XKVList* list);

int64_t pair_text_size(XKVPair* p) {
  int64_t n = 0;
  // The two extra characters are the = and the comma; a text key adds two quotes as well. The pair
  // "a"=5, takes 1 + 4 for the key and 1 for the value, 6 in all.
  if (kind_of(p) == XKV_KEY_INT)
    n += cmn_int_digits(p->int_key, 10) + 2;
  else
    n += static_cast<int64_t>(cmn_escaped_length(p->key, '"')) + 4;
  if (tag_of(p)) n += cmn_int_digits(tag_of(p), 10) + 1;
  switch (type_of(p)) {
    case XKV_STRING:
      n += static_cast<int64_t>(cmn_escaped_length(p->value.text, '"')) + 2;
      break;
    case XKV_INT:
      n += cmn_int_digits(p->value.i32, 10);
      break;
    case XKV_BINARY:
      n += cmn_int_digits(binary_count(p), 10) + 2 * static_cast<int64_t>(binary_count(p)) + 2;
      break;
    case XKV_LIST: {
      int64_t nested = text_size(p->value.list);
      if (nested < 0) return -1;
      // The nested size already counts its own brackets, so this errs on the high side, which an
      // upper bound allows.
      n += nested + 2;
      break;
    }
    case XKV_EMPTY:
      break;
    case XKV_UNICODE:
      // L and two quotes make 3; each unit then adds 1, or 5 when it is written as a backslash
      // with four hex digits.
      n += 3;
      if (p->value.unicode)
        for (const char16_t* u = p->value.unicode; *u; ++u) n += unit_escaped(*u) ? 5 : 1;
      break;
    case XKV_INT64:
      n += 18;
      break;
    case XKV_DOUBLE:
      // The longest form has 17 digits, as in -1.2345678901234567e-308: sign, point, 17 digits and
      // five characters of exponent make 24.
      n += 24;
      break;
    default:
      break;
  }
  return n;
}

int64_t text_size(XKVList* list) {
  if (!list) return 2;
  if (xkvlist_unpack(list, 1) < 0) return -1;
  int64_t n = 2;
  for (XKVPair* p = list->first; p; p = p->next) {
    int64_t s = pair_text_size(p);
    if (s < 0) return -1;
    n += s;
    // The sum is 64 bits wide, so it cannot wrap before this test; the limit leaves room for the
    // terminator within the int range.
    if (n > INT_MAX - 1) return -1;
  }
  return n;
}

char* put_quoted(char* out, const char* text) {
  *out++ = '"';
  out = cmn_escape(out, text ? text : "", '"');
  *out++ = '"';
  return out;
}

// Writes "(" pairs ")" and returns the position after it.
char* write_list(char* out, XKVList* list) {
  *out++ = '(';
  // The writer leaves a comma after the last pair and returns its position, and the closing
  // bracket goes over it. A null result means no pairs were written, which gives ().
  char* comma = list ? xkvlist_write_text(out, list) : nullptr;
  if (comma) {
    *comma = ')';
    return comma + 1;
  }
  *out++ = ')';
  return out;
}

char* write_value(char* out, XKVPair* p) {
  switch (type_of(p)) {
    case XKV_STRING:
      return put_quoted(out, p->value.text);
    case XKV_INT:
      return xkvlist_put_int_text(out, p->value.i32);
    case XKV_BINARY: {
      int n = binary_count(p);
      *out++ = '[';
      out = xkvlist_put_int_text(out, n);
      *out++ = ']';
      for (int i = 0; i < n; ++i) out = xkvlist_put_hex(out, p->value.bytes[i], 2);
      return out;
    }
    case XKV_LIST:
      return write_list(out, p->value.list);
    case XKV_UNICODE:
      *out++ = 'L';
      *out++ = '"';
      if (p->value.unicode) {
        for (const char16_t* u = p->value.unicode; *u; ++u) {
          if (unit_escaped(*u)) {
            *out++ = '\\';
            out = xkvlist_put_hex(out, *u, 4);
          } else {
            *out++ = static_cast<char>(*u);
          }
        }
      }
      *out++ = '"';
      return out;
    case XKV_INT64:
      *out++ = '0';
      *out++ = 'x';
      // All 16 digits are written, so a negative value keeps its bits: -1 is 0xFFFFFFFFFFFFFFFF
      // and hex64 reads back the same.
      return xkvlist_put_hex(out, static_cast<uint64_t>(p->value.i64), 16);
    case XKV_DOUBLE:
      return xkvlist_put_double_text(out, p->value.d);
    default:
      return out;
  }
}

// ---- reader ----

// Where a token of the class starting at text ends.
const char* token_end(const char* text, int cls) {
  const char* p = text;
  switch (cls) {
    case XKV_TOKEN_INT64:
      p += 2;
      while (is_alnum(*p)) ++p;
      return p;
    case XKV_TOKEN_DOUBLE: {
      char* e = nullptr;
      int saved = errno;
      strtod(text, &e);
      errno = saved;
      return e > text ? e : text + 1;
    }
    case XKV_TOKEN_INT:
      if (*p == '-') ++p;
      while (is_digit(*p)) ++p;
      return p;
    case XKV_TOKEN_BINARY:
      while (*p && *p != ']') ++p;
      if (*p == ']') ++p;
      while (is_alnum(*p)) ++p;
      return p;
    case XKV_TOKEN_LIST: {
      int depth = 0;
      for (; *p; ++p) {
        // An escaped bracket does not count toward the depth, and a backslash at the very end must
        // not step over the terminator.
        if (*p == '\\') {
          if (!p[1]) return p + 1;
          ++p;
        } else if (*p == '(') {
          ++depth;
        } else if (*p == ')' && --depth == 0) {
          return p + 1;
        }
      }
      return p;
    }
    case XKV_TOKEN_UNICODE: {
      char q = p[1];
      p += 2;
      while (*p && *p != q) ++p;
      return *p ? p + 1 : p;
    }
    case XKV_TOKEN_QUOTED: {
      char q = *p++;
      // The character after a backslash is stepped over, so \" does not close the token; the p[1]
      // test keeps the scan from passing the terminator.
      for (; *p && *p != q; ++p)
        if (*p == '\\' && p[1]) ++p;
      return *p ? p + 1 : p;
    }
    default: {
      const char* last = p;  // end of the token without trailing white space
      while (*p && *p != ')' && *p != ',' && *p != '=') {
        if (*p == '\\' && p[1]) {
          p += 2;
          // An escaped character counts as part of the token even when it is a space, so last
          // moves past it.
          last = p;
          continue;
        }
        ++p;
        if (!is_space(p[-1])) last = p;
      }
      return last;
    }
  }
}

// strtol already saturates at the range of long; where long is wider than int, 3000000000 still
// has to come down to INT_MAX.
int clamp_long(long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int to_int(const char* text) {
  int saved = errno;
  long v = strtol(text, nullptr, 10);
  errno = saved;
  return clamp_long(v);
}

XKVPair* binary_pair(const char* key, const char* start, const char* end) {
  int count = to_int(start + 1);
  const char* digits = start;
  while (digits < end && *digits != ']') ++digits;
  if (digits < end) ++digits;
  // The count comes from the text: only bytes whose digits are there are kept.
  int64_t available = (end - digits + 1) / 2;
  if (count < 0) count = 0;
  // Rounding up lets a lone last digit count as a byte: [3]0A1 has three digits, so the count
  // drops from 3 to 2 and the bytes are 0A and 10.
  if (count > available) count = static_cast<int>(available);
  unsigned char* bytes = count > 0 ? static_cast<unsigned char*>(tmalloc(static_cast<size_t>(count))) : nullptr;
  for (int i = 0; i < count; ++i) {
    int hi = xkvlist_hex_digit(digits[2 * i]);
    int lo = digits + 2 * i + 1 < end ? xkvlist_hex_digit(digits[2 * i + 1]) : 0;
    bytes[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
  XKVPair* p = xkvpair_new_binary(key, bytes, count);
  free(bytes);
  return p;
}

XKVPair* unicode_pair(const char* key, const char* start, const char* end) {
  char q = start[1];
  const char* p = start + 2;
  const char* stop = end;
  if (stop > p && stop[-1] == q) --stop;
  // Each unit uses up at least one character, so the character count plus a terminator is enough
  // room.
  char16_t* units = static_cast<char16_t*>(tmalloc((static_cast<size_t>(stop - p) + 1) * sizeof(char16_t)));
  int n = 0;
  while (p < stop) {
    char16_t u;
    if (*p == '\\' && p + 1 < stop && xkvlist_hex_value(p[1]) >= 0) {
      ++p;
      unsigned int v = 0;
      for (int i = 0; i < 4 && p < stop && xkvlist_hex_value(*p) >= 0; ++i) v = (v << 4) | xkvlist_hex_value(*p++);
      u = static_cast<char16_t>(v);
    } else {
      if (*p == '\\' && p + 1 < stop) ++p;  // a backslash without digits keeps what follows
      // The unsigned char cast keeps bytes from 128 up as units 128 to 255; sign extension would
      // make them 0xFF80 and above.
      u = static_cast<char16_t>(static_cast<unsigned char>(*p++));
    }
    if (u) units[n++] = u;  // a zero unit would cut the text short
  }
  units[n] = 0;
  XKVPair* pair = xkvpair_new_unicode(key, units);
  free(units);
  return pair;
}

uint64_t hex64(const char* p) {
  uint64_t v = 0;
  // Reading stops at the first character that is not a hex digit. Beyond 16 digits the leading
  // ones are shifted out and the last 16 remain.
  for (; xkvlist_hex_value(*p) >= 0; ++p) v = (v << 4) | static_cast<uint64_t>(xkvlist_hex_value(*p));
  return v;
}

XKVList* parse_list(const char* text, const char** end, int depth);

// Reads the value token at p for the pair of the key; *next is where reading goes on.
XKVPair* value_pair(const char* key, const char* p, const char** next, int depth) {
  int cls = xkvlist_parse_number(p, next);
  switch (cls) {
    case XKV_TOKEN_INT:
      return xkvpair_new_int(key, to_int(p));
    case XKV_TOKEN_DOUBLE: {
      int saved = errno;
      double d = strtod(p, nullptr);
      errno = saved;
      return xkvpair_new_double(key, d);
    }
    case XKV_TOKEN_INT64:
      return xkvpair_new_int64(key, static_cast<int64_t>(hex64(p + 2)));
    case XKV_TOKEN_BINARY:
      return binary_pair(key, p, *next);
    case XKV_TOKEN_LIST:
      // At the limit *next still holds the end that token_end found, so reading goes on after the
      // whole nested token; below the limit parse_list sets *next itself.
      if (depth >= kMaxTextDepth) return xkvpair_new_list_ref(key, xkvlist_new());
      return xkvpair_new_list_ref(key, parse_list(p, next, depth + 1));
    case XKV_TOKEN_UNICODE:
      return unicode_pair(key, p, *next);
    default: {
      char* t = xkvlist_unquote(p, *next);
      XKVPair* pair = xkvpair_new_string(key, t);
      free(t);
      return pair;
    }
  }
}

// Gives a detached pair built with a text key the integer key instead.
XKVPair* with_int_key(XKVPair* p, int key) {
  XKVPair* k = xkvpair_new_ikey(key, type_of(p));
  k->type = (p->type & ~0x70u) | (XKV_KEY_INT << 4);
  k->length = p->length;
  k->value = p->value;
  free(p);  // the value now belongs to k
  return k;
}

char* copy_range(const char* start, const char* end) {
  size_t n = static_cast<size_t>(end - start);
  char* t = static_cast<char*>(tmalloc(n + 1));
  memcpy(t, start, n);
  t[n] = 0;
  return t;
}

XKVList* parse_list(const char* text, const char** end, int depth) {
  XKVList* list = xkvlist_new();
  const char* p = text ? text : "";
  if (*p == '(') ++p;
  p = xkvlist_skip_spaces(p);
  while (*p && *p != ')') {
    const char* token_stop;
    int cls = xkvlist_parse_number(p, &token_stop);
    bool int_key = cls == XKV_TOKEN_INT;
    int ikey = int_key ? to_int(p) : 0;
    // Keys that are neither text nor decimal keep the token's characters as text.
    char* key = int_key ? nullptr
                : (cls == XKV_TOKEN_TEXT || cls == XKV_TOKEN_QUOTED) ? xkvlist_unquote(p, token_stop)
                                                                     : copy_range(p, token_stop);
    p = xkvlist_skip_spaces(token_stop);
    int tag = 0;
    if (*p == '@') {
      p = xkvlist_skip_spaces(p + 1);
      const char* tag_stop;
      xkvlist_parse_number(p, &tag_stop);
      // The tag field has eight bits, so 300 is kept as 44.
      tag = to_int(p) & 0xFF;
      p = xkvlist_skip_spaces(tag_stop);
    }
    XKVPair* pair;
    if (*p == '=') {
      p = xkvlist_skip_spaces(p + 1);
      const char* next;
      pair = value_pair(key, p, &next, depth);
      if (int_key) pair = with_int_key(pair, ikey);
      p = next;
    } else {
      pair = int_key ? xkvpair_new_empty_ikey(ikey) : xkvpair_new_empty(key);
    }
    free(key);
    pair->type |= static_cast<unsigned int>(tag) << 8;
    // The pair belongs to the list from here on. Commas and white space after it are skipped as
    // one run, so "a",,"b" gives two pairs.
    xkvlist_append_pair(list, pair);
    while (*p == ',' || is_space(*p)) ++p;
  }
  if (*p == ')') ++p;
  if (end) *end = p;
  return list;
}

}  // namespace

extern "C" {

// Text goes out without a terminator, as in the other put functions, so calls can be chained on
// the returned position.
char* xkvlist_put_int_text(char* out, int value) {
  char digits[16];
  int n = snprintf(digits, sizeof digits, "%d", value);
  memcpy(out, digits, static_cast<size_t>(n));
  return out + n;
}

char* xkvlist_put_double_text(char* out, double value) {
  char text[40];
  int n;
  if (value == HUGE_VAL || value == -HUGE_VAL) {
    // "inf" would read back as a text; this reads back as the same infinity.
    n = snprintf(text, sizeof text, "%s", value < 0 ? "-1e999" : "1e999");
  } else {
    n = xkvlist_double_digits(text, sizeof text, value);
  }
  memcpy(out, text, static_cast<size_t>(n));
  out += n;
  // A whole number such as 5.0 prints as 5, which would read back as an integer, so .0 is added.
  if (!strpbrk(text, ".e")) {
    *out++ = '.';
    *out++ = '0';
  }
  return out;
}

char* xkvlist_put_hex(char* out, uint64_t value, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) *out++ = kHex[(value >> (4 * i)) & 0x0F];
  return out;
}

int xkvlist_double_digits(char* out, size_t size, double value) {
  int n = snprintf(out, size, "%.16g", value);
  int saved = errno;
  // Reading the text back shows whether 16 digits were enough: 0.1 stays 0.1, while the sum 0.1 +
  // 0.2 prints as 0.3, reads back different and becomes 0.30000000000000004. A NaN differs from
  // itself and keeps the first text.
  double back = strtod(out, nullptr);
  errno = saved;
  // Sixteen digits keep the usual texts short; a value they do not carry takes 17.
  if (back != value && value == value) n = snprintf(out, size, "%.17g", value);
  return n;
}

int xkvlist_hex_digit(int c) {
  int v = xkvlist_hex_value(c);
  return v < 0 ? 0 : v;
}

int xkvlist_hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* xkvlist_skip_spaces(const char* text) {
  while (is_space(*text)) ++text;
  return text;
}

// Where a number written by the writer may end.
static bool ends_number(char c) { return c == 0 || c == ')' || c == ',' || c == '=' || c == '@' || is_space(c); }

int xkvlist_parse_number(const char* text, const char** end) {
  int cls;
  char c = text[0];
  if (c == '-' && is_digit(text[1]) && !(text[1] == '0' && (text[2] == 'x' || text[2] == 'X'))) {
    // The writer's negative integers and doubles; anything else that starts with a
    // minus sign stays a text.
    const char* p = text + 1;
    while (is_digit(*p)) ++p;
    cls = (*p == '.' || *p == 'e' || *p == 'E') ? XKV_TOKEN_DOUBLE : XKV_TOKEN_INT;
    const char* stop = token_end(text, cls);
    // A minus sign counts only if the number runs up to a separator: -5 before a comma is an
    // integer, while -5abc becomes a text and its end is found again below.
    if (ends_number(*stop)) {
      if (end) *end = stop;
      return cls;
    }
    cls = XKV_TOKEN_TEXT;
  } else if (is_digit(c)) {
    if (c == '0' && (text[1] == 'x' || text[1] == 'X')) {
      cls = XKV_TOKEN_INT64;
    } else {
      const char* p = text;
      while (is_digit(*p)) ++p;
      cls = (*p == '.' || *p == 'e' || *p == 'E') ? XKV_TOKEN_DOUBLE : XKV_TOKEN_INT;
    }
  } else if (c == '[') {
    cls = XKV_TOKEN_BINARY;
  } else if (c == '(') {
    cls = XKV_TOKEN_LIST;
  } else if (c == 'L' && is_quote(text[1])) {
    // L is special only directly before a quote; a bare word such as List is a text.
    cls = XKV_TOKEN_UNICODE;
  } else if (is_quote(c)) {
    cls = XKV_TOKEN_QUOTED;
  } else {
    cls = XKV_TOKEN_TEXT;
  }
  if (end) *end = token_end(text, cls);
  return cls;
}

char* xkvlist_unquote(const char* start, const char* end) {
  char* out = static_cast<char*>(tmalloc(static_cast<size_t>(end - start) + 1));
  char* o = out;
  const char* p = start;
  char q = 0;
  if (p < end && is_quote(*p)) q = *p++;
  while (p < end) {
    // q is zero for a bare token, so quotes inside it are kept; an escaped quote is taken by the
    // branch below and does not end the loop.
    if (q && *p == q) break;  // the closing quote
    if (*p == '\\') {
      if (++p >= end) break;
    }
    *o++ = *p++;
  }
  *o = 0;
  return out;
}

int xkvlist_text_size(XKVList* list) {
  int64_t n = text_size(list);
  return n < 0 ? -1 : static_cast<int>(n);
}

// The destination must hold xkvlist_text_size bytes, and no terminator is written. Returns the
// position of the comma after the last pair, or null when no pair was written; for "a"=5, that is
// offset 5.
char* xkvlist_write_text(char* destination, XKVList* list) {
  if (!destination || !list || xkvlist_unpack(list, 1) < 0) return nullptr;
  char* out = destination;
  char* comma = nullptr;
  for (XKVPair* p = list->first; p; p = p->next) {
    if (kind_of(p) == XKV_KEY_INT)
      out = xkvlist_put_int_text(out, p->int_key);
    else
      out = put_quoted(out, p->key);
    if (tag_of(p)) {
      *out++ = '@';
      out = xkvlist_put_int_text(out, tag_of(p));
    }
    // A key-only pair is written without "=": "k"= reads back as an empty text.
    if (type_of(p) != XKV_EMPTY) {
      *out++ = '=';
      out = write_value(out, p);
    }
    comma = out;
    *out++ = ',';
  }
  return comma;
}

char* xkvlist_to_text(XKVList* list) {
  if (!list) return tstrdup("NULL");
  int size = xkvlist_text_size(list);
  if (size < 0) return tstrdup(kCorrupted);
  // The size leaves the terminator out, so one byte is added.
  char* text = static_cast<char*>(tmalloc(static_cast<size_t>(size) + 1));
  char* end = write_list(text, list);
  *end = 0;
  return text;
}

XKVList* xkvlist_parse_text(const char* text, const char** end) { return parse_list(text, end, 0); }

// Characters after the closing bracket are ignored, since no end position is asked for.
XKVList* xkvlist_from_text(const char* text) { return parse_list(text, nullptr, 0); }

}  // extern "C"
