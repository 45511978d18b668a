#include "tbuf.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cmn_conversion_scan.h"
#include "cmn_utf16.h"

namespace {

const int kAreaSize = 1024;  // floating texts are built here first, longer ones on the heap
const int kMaxFloatPrecision = 1024;
const int kMaxFloatSpec = 256;  // longer floating or wide conversions ("%" to letter) give no text

struct ArgKindName {
  int code;
  const char* name;
};
static const ArgKindName kArgKindNames[] = {
    {0, "unknown"},
    {1, "char"},
    {2, "int"},
    {3, "unsigned"},
    {4, "long"},
    {5, "unsigned long"},
    {6, "const char*"},
    {7, "const short*"},
    {8, "const int*"},
    {9, "const long*"},
    {10, "double"},
    {11, "long double"},
    {12, "const void*"},
    {13, "const wchar_t*"},
};

bool growth_allowed(const tbuf_t* b) { return (b->flags & 3) != 0; }

// One conversion's flags, width and precision after the cancellation rules.
struct Spec : CmnFormatFlags {
  int width = 0;
  bool has_prec = false;
  int prec = 0;
  char length = 0;  // 'h', 'l', 'L' or 0
};

// Running state of one engine call.
struct Engine {
  tbuf_t* b;
  long long count;  // kept wide so that huge widths fail cleanly instead of wrapping
};

bool put_char(tbuf_t* b, char c) {
  if (b->free > 0) {
    *b->pos++ = c;
    --b->free;
    return true;
  }
  return tbuf_grow(b, static_cast<unsigned char>(c)) >= 0;
}

bool put_bytes(tbuf_t* b, const char* s, long long n) {
  while (n > 0) {
    if (b->free == 0) {
      if (tbuf_grow(b, static_cast<unsigned char>(*s)) < 0) return false;
      ++s;
      --n;
      continue;
    }
    long long chunk = n < b->free ? n : b->free;
    memcpy(b->pos, s, static_cast<size_t>(chunk));
    b->pos += chunk;
    b->free -= static_cast<int32_t>(chunk);
    s += chunk;
    n -= chunk;
  }
  return true;
}

bool put_fill(tbuf_t* b, char c, long long n) {
  while (n > 0) {
    if (b->free == 0) {
      if (tbuf_grow(b, static_cast<unsigned char>(c)) < 0) return false;
      --n;
      continue;
    }
    long long chunk = n < b->free ? n : b->free;
    memset(b->pos, c, static_cast<size_t>(chunk));
    b->pos += chunk;
    b->free -= static_cast<int32_t>(chunk);
    n -= chunk;
  }
  return true;
}

// Counts a conversion of `total` characters before writing it; false when the count
// would leave the range of the result.
bool count_item(Engine& e, long long total) {
  e.count += total;
  return e.count <= INT_MAX;
}

int fail_result(Engine& e) {
  tbuf_t* b = e.b;
  // Callers of fixed buffers use them whatever the result, so the text must end
  // within the buffer.
  if (b->data && b->size > 0) b->data[b->size - 1] = '\0';
  long long c = e.count > INT_MAX ? INT_MAX : e.count;
  return c > 0 ? -static_cast<int>(c) : -1;
}

// Writes a converted text made of a prefix (sign or "0x"), `zeros` leading zeros and
// the body, brought to the width; with zero fill the prefix goes before the fill.
bool emit(Engine& e, const Spec& s, bool zero_fill, const char* prefix, int prefix_len, long long zeros,
          const char* body, long long body_len) {
  long long len = prefix_len + zeros + body_len;
  long long fill = s.width > len ? s.width - len : 0;
  if (!count_item(e, len + fill)) return false;
  tbuf_t* b = e.b;
  if (fill && !s.left && !zero_fill && !put_fill(b, ' ', fill)) return false;
  if (!put_bytes(b, prefix, prefix_len)) return false;
  if (fill && !s.left && zero_fill && !put_fill(b, '0', fill)) return false;
  if (!put_fill(b, '0', zeros) || !put_bytes(b, body, body_len)) return false;
  if (fill && s.left && !put_fill(b, ' ', fill)) return false;
  return true;
}

void record_kind(int* kinds, int code) {
  if (kinds[0] < TBUF_MAX_ARG_KINDS) kinds[++kinds[0]] = code;
}

// Writes value in base with at least min_digits digits; lower-case letters above 9.
int tbuf_put_digits(unsigned long long value, int base, char* out, int min_digits) {
  char rev[64];
  int n = 0;
  while (value) {
    int d = static_cast<int>(value % static_cast<unsigned>(base));
    rev[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    value /= static_cast<unsigned>(base);
  }
  int len = 0;
  for (int i = n; i < min_digits; ++i) out[len++] = '0';
  while (n) out[len++] = rev[--n];
  return len;
}

bool tbuf_put_integer(Engine& e, Spec s, char conv, unsigned long long magnitude, bool negative) {
  int base = 10;
  if (conv == 'o') base = 8;
  if (conv == 'x' || conv == 'X' || conv == 'p') base = 16;
  if (conv == 'b') base = 2;
  char digits[72];  // the longest value: 64 binary digits
  int nd = (s.has_prec && s.prec == 0 && magnitude == 0) ? 0 : tbuf_put_digits(magnitude, base, digits, 1);
  if (conv == 'X')
    for (int i = 0; i < nd; ++i)
      if (digits[i] >= 'a') digits[i] = static_cast<char>(digits[i] - 'a' + 'A');
  long long min_digits = s.has_prec ? s.prec : 1;
  long long zeros = min_digits > nd ? min_digits - nd : 0;
  // The alternate octal form always has a 0 before the value's own digits.
  if (conv == 'o' && s.alt && (magnitude == 0 || zeros == 0)) ++zeros;
  char prefix[2];
  int prefix_len = 0;
  if (conv == 'd' || conv == 'i') {
    if (negative)
      prefix[prefix_len++] = '-';
    else if (s.plus)
      prefix[prefix_len++] = '+';
    else if (s.blank)
      prefix[prefix_len++] = ' ';
  } else if ((conv == 'x' || conv == 'X' || conv == 'p') && s.alt && magnitude != 0) {
    prefix[prefix_len++] = '0';
    prefix[prefix_len++] = conv == 'X' ? 'X' : 'x';
  }
  bool zero_fill = s.zero && (!s.has_prec || conv == 'p');
  return emit(e, s, zero_fill, prefix, prefix_len, zeros, digits, nd);
}

void append_flags(char*& q, const Spec& s) {
  if (s.left) *q++ = '-';
  if (s.plus) *q++ = '+';
  if (s.blank) *q++ = ' ';
  if (s.alt) *q++ = '#';
  if (s.zero) *q++ = '0';
}

// Floating conversions are the C library's, with the engine's flags, width and precision.
bool tbuf_put_float(Engine& e, Spec s, char conv, long double value, bool long_double) {
  int prec = s.has_prec ? s.prec : 6;
  if (prec == 0 && (conv == 'g' || conv == 'G')) prec = 1;
  if (prec > kMaxFloatPrecision) prec = kMaxFloatPrecision;
  char spec[48];
  char* q = spec;
  *q++ = '%';
  append_flags(q, s);
  q += snprintf(q, 32, "%d.%d", s.width, prec);
  if (long_double) *q++ = 'L';
  *q++ = conv;
  *q = '\0';
  char area[kAreaSize];
  int n = long_double ? snprintf(area, sizeof area, spec, value)
                      : snprintf(area, sizeof area, spec, static_cast<double>(value));
  if (n < 0) return true;  // the C library refused the conversion: no text
  const char* text = area;
  char* heap = nullptr;
  if (n >= kAreaSize) {
    // Wide values under "f" and widths near the area size: build the text on the heap.
    heap = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (!heap) return false;
    if (long_double)
      snprintf(heap, static_cast<size_t>(n) + 1, spec, value);
    else
      snprintf(heap, static_cast<size_t>(n) + 1, spec, static_cast<double>(value));
    text = heap;
  }
  Spec plain{};
  bool ok = emit(e, plain, false, "", 0, 0, text, n);
  free(heap);
  return ok;
}

// UTF-16 text as the C library's %ls writes multibyte text: the precision counts
// bytes and never splits a character; the fill is blanks.
bool tbuf_put_wide(Engine& e, const Spec& s, const char16_t* text) {
  if (!text) {
    const char* null_text = "(null)";
    long long n = 6;
    if (s.has_prec && s.prec < n) n = s.prec;
    return emit(e, s, false, "", 0, 0, null_text, n);
  }
  size_t units = cmn_utf16_len(text);
  long long limit = s.has_prec ? s.prec : LLONG_MAX;
  long long bytes = 0;
  size_t end = 0;
  char one[4];
  for (size_t i = 0; i < units;) {
    size_t next = i;
    int len = cmn_utf8_put(cmn_utf16_next(text, units, &next), one);
    if (bytes + len > limit) break;
    bytes += len;
    i = end = next;
  }
  long long fill = s.width > bytes ? s.width - bytes : 0;
  if (!count_item(e, bytes + fill)) return false;
  tbuf_t* b = e.b;
  if (fill && !s.left && !put_fill(b, ' ', fill)) return false;
  for (size_t i = 0; i < end;) {
    int len = cmn_utf8_put(cmn_utf16_next(text, end, &i), one);
    if (!put_bytes(b, one, len)) return false;
  }
  if (fill && s.left && !put_fill(b, ' ', fill)) return false;
  return true;
}

// Reads flags, width, precision and the length character; stops at the conversion.
// With ap null (the scanner) no argument is read and "*" is recorded in kinds.
Spec parse_spec(const char** p, va_list* ap, int* kinds) {
  Spec s{};
  // "*" takes the next int argument; the scanner records it as an int instead.
  auto next_int = [&]() -> int {
    if (!ap) {
      record_kind(kinds, TBUF_ARG_INT);
      return 0;
    }
    return va_arg(*ap, int);
  };
  cmn_format_flags(*p, s);
  s.width = cmn_format_width(*p, INT_MAX, s, next_int);
  const int prec = cmn_format_precision(*p, INT_MAX, next_int);
  if (prec >= 0) {
    s.has_prec = true;
    s.prec = prec;
  }
  if (s.plus) s.blank = false;
  if (s.left) s.zero = false;
  switch (cmn_format_length(*p, CMN_LEN_H | CMN_LEN_L | CMN_LEN_BIG_L)) {
    case CMN_LEN_H: s.length = 'h'; break;
    case CMN_LEN_L: s.length = 'l'; break;
    case CMN_LEN_BIG_L: s.length = 'L'; break;
    default: break;
  }
  return s;
}

// The conversion, from "%" to its letter, is too long to convert.
bool spec_too_long(const char* percent, const char* conv) { return conv - percent + 1 >= kMaxFloatSpec; }

// Ends the walk: terminate, and the count or minus it when the NUL does not fit.
int finish(Engine& e) {
  if (tbuf_terminate(e.b) < 0) return fail_result(e);
  return static_cast<int>(e.count);
}

}  // namespace

extern "C" {

int tbuf_init(tbuf_t* b, char* memory, int size, int flags) {
  if (!b || size < 0) return -1;
  char* data = memory;
  if (!memory) {
    if ((flags & 3) == 0) return -1;
    if (size == 0) size = 1000;
    data = static_cast<char*>(malloc(static_cast<size_t>(size)));
    if (!data) return -1;
  }
  if (size != 0) data[0] = '\0';
  b->memory = memory;
  b->data = data;
  b->pos = data;
  b->free = size;
  b->size = size;
  b->flags = flags;
  return 0;
}

int tbuf_free(tbuf_t* b) {
  if (!b) return -1;
  if (b->data && b->data != b->memory) {
    free(b->data);
    b->data = nullptr;
    b->pos = nullptr;
    b->free = 0;
    b->size = 0;
    b->flags = 0;
  }
  return 0;
}

int tbuf_reset(tbuf_t* b) {
  if (!b) return -1;
  b->pos = b->data;
  b->free = b->size;
  return 0;
}

int tbuf_grow(tbuf_t* b, int character) {
  if (!b || !growth_allowed(b)) return -1;
  long long old_size = b->size;
  long long new_size = old_size + old_size / 2 + 1000;
  if (new_size > INT_MAX) return -1;
  char* block;
  if (!b->data || b->data == b->memory) {
    block = static_cast<char*>(malloc(static_cast<size_t>(new_size)));
    if (!block) return -1;
    if (b->data && old_size) memcpy(block, b->data, static_cast<size_t>(old_size));
  } else {
    block = static_cast<char*>(realloc(b->data, static_cast<size_t>(new_size)));
    if (!block) return -1;
  }
  b->data = block;
  b->size = static_cast<int32_t>(new_size);
  b->pos = block + old_size;
  b->free = static_cast<int32_t>(new_size - old_size);
  *b->pos++ = static_cast<char>(character);
  --b->free;
  return b->free;
}

int tbuf_terminate(tbuf_t* b) {
  if (!b) return -1;
  if (b->free == 0) {
    if (tbuf_grow(b, 0) < 0) return -1;
    --b->pos;
    ++b->free;
    return 0;
  }
  *b->pos = '\0';
  return 0;
}

int tbuf_vprintf(tbuf_t* b, const char* format, va_list args) { return tbuf_vformat(format, args, b); }

int tbuf_printf(tbuf_t* b, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = tbuf_vformat(format, args, b);
  va_end(args);
  return r;
}

int tbuf_vsnprintf(char* memory, int size, const char* format, va_list args) {
  tbuf_t b;
  if (!memory || tbuf_init(&b, memory, size, 0) != 0) return -1;
  return tbuf_vformat(format, args, &b);
}

int tbuf_snprintf(char* memory, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = tbuf_vsnprintf(memory, size, format, args);
  va_end(args);
  return r;
}

int tbuf_vformat(const char* format, va_list args, tbuf_t* b) {
  if (!format || !b) return -1;
  va_list ap;
  va_copy(ap, args);
  Engine e{b, 0};
  int result = 0;
  bool done = false;
  for (const char* p = format; !done;) {
    if (*p == '\0') {
      result = finish(e);
      break;
    }
    if (*p != '%') {
      // A run of ordinary characters, copied as far as the buffer takes them.
      const char* run_end = strchrnul(p, '%');
      long long stored = 0;
      while (p < run_end) {
        long long chunk = run_end - p;
        if (b->free == 0) {
          if (tbuf_grow(b, static_cast<unsigned char>(*p)) < 0) break;
          chunk = 1;
        } else {
          if (chunk > b->free) chunk = b->free;
          memcpy(b->pos, p, static_cast<size_t>(chunk));
          b->pos += chunk;
          b->free -= static_cast<int32_t>(chunk);
        }
        p += chunk;
        stored += chunk;
      }
      e.count += stored;
      if (p < run_end || e.count > INT_MAX) {
        result = fail_result(e);
        break;
      }
      continue;
    }
    const char* percent = p++;
    Spec s = parse_spec(&p, &ap, nullptr);
    char conv = *p;
    bool ok = true;
    switch (conv) {
      case 'd':
      case 'i': {
        long long v;
        if (s.length == 'l')
          v = va_arg(ap, long);
        else if (s.length == 'h')
          v = static_cast<short>(va_arg(ap, int));
        else
          v = va_arg(ap, int);
        unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        ok = tbuf_put_integer(e, s, conv, mag, v < 0);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'b': {
        unsigned long long v;
        if (s.length == 'l')
          v = va_arg(ap, unsigned long);
        else if (s.length == 'h')
          v = static_cast<unsigned short>(va_arg(ap, unsigned));
        else
          v = va_arg(ap, unsigned);
        ok = tbuf_put_integer(e, s, conv, v, false);
        break;
      }
      case 'p': {
        // The whole pointer, at least 8 hexadecimal digits with leading zeros.
        uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
        s.zero = true;
        s.left = false;
        s.width = 8;
        ok = tbuf_put_integer(e, s, conv, v, false);
        break;
      }
      case 'c': {
        char c = static_cast<char>(va_arg(ap, int));
        ok = emit(e, s, s.zero, "", 0, 0, &c, 1);
        break;
      }
      case 's': {
        const char* text = va_arg(ap, const char*);
        if (!text) text = "(null)";
        size_t n = s.has_prec ? strnlen(text, static_cast<size_t>(s.prec)) : strlen(text);
        ok = emit(e, s, s.zero, "", 0, 0, text, static_cast<long long>(n));
        break;
      }
      case 'S': {
        const char16_t* text = va_arg(ap, const char16_t*);
        if (!spec_too_long(percent, p)) ok = tbuf_put_wide(e, s, text);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G': {
        // On this platform "L" means a real long double; callers pass one with it.
        bool ld = s.length == 'L';
        long double v = ld ? va_arg(ap, long double) : va_arg(ap, double);
        if (!spec_too_long(percent, p)) ok = tbuf_put_float(e, s, conv, v, ld);
        break;
      }
      default:
        // Unknown conversions (a second "l", "%", "n", the end of the format) are
        // written as they are and end the text.
        if (!put_char(b, conv)) {
          result = fail_result(e);
        } else {
          ++e.count;
          result = finish(e);
        }
        done = true;
        continue;
    }
    if (!ok) {
      result = fail_result(e);
      break;
    }
    ++p;
  }
  va_end(ap);
  return result;
}

int tbuf_scan_format(const char* format, va_list args, int* kinds) {
  if (!kinds) return -1;
  if (!format) return kinds[0];
  for (const char* p = format; *p;) {
    if (*p++ != '%') continue;
    Spec s = parse_spec(&p, nullptr, kinds);
    switch (*p) {
      case 'd':
      case 'i':
        record_kind(kinds, s.length == 'l' ? TBUF_ARG_LONG : TBUF_ARG_INT);
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'b':
        record_kind(kinds, s.length == 'l' ? TBUF_ARG_ULONG : TBUF_ARG_UNSIGNED);
        break;
      case 'p':
        record_kind(kinds, TBUF_ARG_ULONG);
        break;
      case 'c':
        record_kind(kinds, TBUF_ARG_INT);
        break;
      case 's':
        record_kind(kinds, TBUF_ARG_TEXT);
        break;
      case 'S':
        record_kind(kinds, TBUF_ARG_WIDE_TEXT);
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
        record_kind(kinds, s.length == 'L' ? TBUF_ARG_LONG_DOUBLE : TBUF_ARG_DOUBLE);
        break;
      default:
        record_kind(kinds, TBUF_ARG_UNKNOWN);
        return kinds[0];
    }
    ++p;
  }
  return kinds[0];
}

int tbuf_format_arg_kinds(int* kinds, const char* format, ...) {
  if (!kinds) return -1;
  kinds[0] = 0;
  va_list args;
  va_start(args, format);
  tbuf_scan_format(format, args, kinds);
  va_end(args);
  return kinds[0];
}

const char* tbuf_arg_kind_name(int code) {
  for (const ArgKindName& row : kArgKindNames)
    if (row.code == code) return row.name;
  return kArgKindNames[0].name;
}

}  // extern "C"
