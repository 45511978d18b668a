/*
 * Turns a printf-style format and its arguments into text in a window. The public calls wrap the
 * window in a Sink, which copies what fits, gives the rest to WriteRaw and counts the characters.
 * run copies plain text and hands each percent sign to convert, which parses one specification,
 * takes its arguments from the shared list and picks a formatter; %r leads back into run with
 * another list. A failed write travels back up as false or -1. Time text is kept in the window's
 * m_time_cache, so calls on one window share it.
 */
#include "log_format_engine.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "TLogServerData.h"
#include "TLogWindow.h"
#include "log_attr_packer.h"
#include "common2/src/base/cmn_conversion_scan.h"
#include "common2/src/base/cmn_utf16.h"
#include "common2/src/base/conn_clock.h"
#include "log_clock.h"

namespace {

// Counts what reaches the window; a failed write ends the conversion in progress.
struct Sink {
  TLogWindow* w;
  int count;

  // With 10 bytes of room and n = 25, 10 are copied and WriteRaw gets the other 15 while the
  // window is full. If WriteRaw then fails, the count has still grown by those 10. A length of
  // zero or less succeeds and writes nothing, so callers may pass an empty prefix or body.
  bool put(const char* s, int n) {
    if (n <= 0) return true;
    const int room = int(w->m_window_end - w->m_write_pos);
    if (n <= room) {
      memcpy(w->m_write_pos, s, size_t(n));
      w->m_write_pos += n;
      count += n;
      return true;
    }
    // Fill what is left here, so that the count says exactly what was written.
    if (room > 0) {
      memcpy(w->m_write_pos, s, size_t(room));
      w->m_write_pos += room;
      count += room;
      s += room;
      n -= room;
    }
    if (w->WriteRaw(s, n) != 0) return false;
    count += n;
    return true;
  }

  // Works in pieces of at most 64 bytes, so a huge width needs no buffer of its size: 150 blanks
  // go out as 64, 64 and 22. A count of zero or less writes nothing.
  bool fill(char c, int64_t n) {
    char run[64];
    memset(run, c, sizeof run);
    while (n > 0) {
      const int k = n > int64_t(sizeof run) ? int(sizeof run) : int(n);
      if (!put(run, k)) return false;
      n -= k;
    }
    return true;
  }

  // A stop before the first character must still read as a failure, which a negated zero would
  // not; hence -1.
  int failed() const { return count > 0 ? -count : -1; }
};

// Integers read the same 64-bit argument for kLong and k64. The two stay apart because the time
// conversions take only kLong as the request for a date.
enum Length { kInt, kShort, kLong, k64 };

// One parsed specification: the flags of the base and the three values below. The formatters that
// clear the zero flag take it by value, so the change stays with them.
struct Spec : CmnFormatFlags {
  int width;      // 0 when not given
  int precision;  // -1 when not given
  Length length;
};

const char kLower[] = "0123456789abcdef";
const char kUpper[] = "0123456789ABCDEF";

// Large enough for any double under "%f" with the largest precision.
const int kFloatBuffer = 1400;
// Keeps "%f" inside kFloatBuffer: the largest double has 309 digits before the point, so sign,
// point and 1024 decimals make at most 1335 characters.
const int kFloatPrecisionMax = 1024;
// Limit handed to the width and precision parsers. It lies far above kFloatPrecisionMax, so
// format_double applies its own cap.
const int kNumberMax = 1 << 24;

// Writes prefix, zeros, body with padding to the width. Zero padding goes between the
// prefix (sign or 0x) and the rest.
bool emit(Sink& o, const Spec& s, const char* prefix, int prefix_len, int64_t zeros,
          const char* body, int body_len) {
  // At most one kind of padding is written: blanks in front, zeros after the prefix, or blanks at
  // the end. For "%#06x" and 255 the prefix is 0x and the body ff, so len is 4, pad is 2 and the
  // result is 0x00ff.
  const int64_t len = prefix_len + zeros + body_len;
  const int64_t pad = s.width > len ? s.width - len : 0;
  if (pad && !s.left && !s.zero && !o.fill(' ', pad)) return false;
  if (!o.put(prefix, prefix_len)) return false;
  if (pad && !s.left && s.zero && !o.fill('0', pad)) return false;
  if (!o.fill('0', zeros) || !o.put(body, body_len)) return false;
  return !(pad && s.left && !o.fill(' ', pad));
}

// Digits of value, written from the end of buf; answers their count. The base is a
// constant so that the division becomes a multiplication.
template <unsigned Base>
int digits_in(uint64_t value, const char* set, char* end) {
  int n = 0;
  // Filled backwards, so the text starts at end - n. The body runs before the test, which gives
  // zero its one digit.
  do {
    *--end = set[value % Base];
    value /= Base;
    ++n;
  } while (value);
  return n;
}

// Picks the constant base for a run-time one; anything but 2, 8 or 16 is taken as 10.
int digits_of(uint64_t value, unsigned base, const char* set, char* end) {
  switch (base) {
    case 2: return digits_in<2>(value, set, end);
    case 8: return digits_in<8>(value, set, end);
    case 16: return digits_in<16>(value, set, end);
    default: return digits_in<10>(value, set, end);
  }
}

// Splits the argument into sign and magnitude and leaves the layout to emit. "%.5d" with -42 gives
// two digits, three zeros and the prefix "-", so -00042. The plus and blank flags count only for d
// and i.
bool format_integer(Sink& o, Spec s, char conv, va_list* ap) {
  uint64_t mag = 0;
  bool negative = false;
  if (conv == 'd' || conv == 'i') {
    int64_t v;
    // va_arg must name the type in which the argument was passed. A short arrives promoted to int,
    // so it is read as int and narrowed afterwards.
    if (s.length == k64 || s.length == kLong)
      v = va_arg(*ap, long long);
    else if (s.length == kShort)
      v = short(va_arg(*ap, int));
    else
      v = va_arg(*ap, int);
    negative = v < 0;
    // Negated as unsigned, because -v would overflow for the smallest 64-bit value; this way it
    // gives 9223372036854775808.
    mag = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  } else {
    if (s.length == k64 || s.length == kLong)
      mag = va_arg(*ap, unsigned long long);
    else if (s.length == kShort)
      mag = static_cast<unsigned short>(va_arg(*ap, unsigned));
    else
      mag = va_arg(*ap, unsigned);
  }
  unsigned base = 10;
  const char* set = kLower;
  switch (conv) {
    case 'o': base = 8; break;
    case 'x': base = 16; break;
    case 'X': base = 16; set = kUpper; break;
    case 'b': base = 2; break;
    default: break;
  }
  // Binary is the longest case, with 64 digits for a 64-bit value. No NUL is stored, since emit
  // works with lengths.
  char buf[64];
  char* end = buf + sizeof buf;
  int n = 0;
  // Zero with an explicit precision of 0 prints no digits, as in C.
  if (!(mag == 0 && s.precision == 0)) n = digits_of(mag, base, set, end);
  const int minimum = s.precision >= 0 ? s.precision : 1;
  // A given precision switches zero padding off: "%08.3d" with 5 yields five blanks and 005.
  if (s.precision >= 0) s.zero = false;
  char prefix[2];
  int prefix_len = 0;
  if (conv == 'd' || conv == 'i') {
    if (negative)
      prefix[prefix_len++] = '-';
    else if (s.plus)
      prefix[prefix_len++] = '+';
    else if (s.blank)
      prefix[prefix_len++] = ' ';
  } else if (s.alt && conv == 'o') {
    prefix[prefix_len++] = '0';
  } else if (s.alt && (conv == 'x' || conv == 'X') && mag != 0) {
    // Reached only for nonzero values, so "%#x" prints zero as a plain 0. Using conv as the second
    // character matches the case of the digits: 0xff or 0XFF.
    prefix[prefix_len++] = '0';
    prefix[prefix_len++] = conv;
  }
  const int64_t zeros = minimum > n ? minimum - n : 0;
  return emit(o, s, prefix, prefix_len, zeros, end - n, n);
}

// The address 0x1234 appears as 00001234, without a 0x. A precision above 8 asks for more digits,
// a smaller one changes nothing.
bool format_pointer(Sink& o, Spec s, va_list* ap) {
  const uint64_t v = uint64_t(reinterpret_cast<uintptr_t>(va_arg(*ap, void*)));
  char buf[64];
  char* end = buf + sizeof buf;
  const int n = digits_of(v, 16, kLower, end);
  const int minimum = s.precision > 8 ? s.precision : 8;
  return emit(o, s, "", 0, minimum > n ? minimum - n : 0, end - n, n);
}

// Leaves the digits to snprintf and the width to emit; a wide field would not fit into buf.
// "%07.1f" with -2.5 gets -2.5 from snprintf, the sign becomes the prefix and three zeros follow
// it: -0002.5.
bool format_double(Sink& o, Spec s, char conv, va_list* ap) {
  const double v = va_arg(*ap, double);
  int precision = s.precision >= 0 ? s.precision : 6;
  if (precision > kFloatPrecisionMax) precision = kFloatPrecisionMax;
  if ((conv == 'g' || conv == 'G') && precision == 0) precision = 1;
  char spec[16];
  int k = 0;
  spec[k++] = '%';
  if (s.plus) spec[k++] = '+';
  if (s.blank) spec[k++] = ' ';
  if (s.alt) spec[k++] = '#';
  spec[k++] = '.';
  spec[k++] = '*';
  spec[k++] = conv;
  spec[k] = 0;
  char buf[kFloatBuffer];
  int n = snprintf(buf, sizeof buf, spec, precision, v);
  if (n < 0) n = 0;
  // snprintf answers the length the whole text would have had, so n is cut to what buf really
  // holds.
  if (n >= int(sizeof buf)) n = int(sizeof buf) - 1;
  // Only finite numbers take zero padding; "inf" and "nan" are padded with blanks.
  int sign = (n > 0 && (buf[0] == '-' || buf[0] == '+' || buf[0] == ' ')) ? 1 : 0;
  if (!isfinite(v)) s.zero = false;
  return emit(o, s, buf, sign, 0, buf + sign, n - sign);
}

bool format_text(Sink& o, const Spec& s, va_list* ap) {
  const char* text = va_arg(*ap, const char*);
  if (!text) text = "(null)";
  // With a precision the text needs no NUL: strnlen looks at no more than that many bytes, so
  // "%.4s" can print a four-byte field.
  const size_t len = s.precision >= 0 ? strnlen(text, size_t(s.precision)) : strlen(text);
  const int n = len > size_t(INT_MAX) ? INT_MAX : int(len);
  return emit(o, s, "", 0, 0, text, n);
}

// UTF-16 text as UTF-8, whole characters only within the precision (in bytes).
bool format_wide(Sink& o, const Spec& s, va_list* ap) {
  const char16_t* text = va_arg(*ap, const char16_t*);
  if (!text) return emit(o, s, "", 0, 0, "(null)", s.precision >= 0 && s.precision < 6 ? s.precision : 6);
  const size_t units = cmn_utf16_len(text);
  // The first pass only measures, because left padding goes out before the text and the width
  // counts UTF-8 bytes. With a precision of 4 and characters of 1, 2 and 3 bytes, the first two
  // make 3, the third would make 6, and stop stays behind the second.
  int64_t bytes = 0;
  size_t pos = 0, stop = 0;
  char one[4];
  while (pos < units) {
    const uint32_t cp = cmn_utf16_next(text, units, &pos);
    const int k = cmn_utf8_put(cp, one);
    if (s.precision >= 0 && bytes + k > s.precision) break;
    bytes += k;
    stop = pos;
  }
  const int64_t pad = s.width > bytes ? s.width - bytes : 0;
  if (pad && !s.left && !o.fill(s.zero ? '0' : ' ', pad)) return false;
  pos = 0;
  while (pos < stop) {
    const uint32_t cp = cmn_utf16_next(text, units, &pos);
    if (!o.put(one, cmn_utf8_put(cp, one))) return false;
  }
  return !(pad && s.left && !o.fill(' ', pad));
}

// Caches two parts separately, the text down to the seconds and the fraction. A change of flags
// alone formats again from the kept broken-down time; only a new second converts the time anew.
int time_text(Sink& o, int64_t seconds, int32_t microseconds, int flags, int digits) {
  TLogTimeCache& c = o.w->m_time_cache;
  if (!c.valid || c.seconds != seconds || c.flags != flags) {
    c.flags = flags;
    // No clamped value equals -1, so the fraction is rebuilt too.
    c.microseconds = -1;
    if (!c.valid || c.seconds != seconds) {
      const TLogServerData* server = o.w->m_time_source;
      const bool utc = server && server->m_utc;
      // A second that cannot be converted leaves zeroed fields, so that strftime still reads
      // defined values.
      if (!(utc ? conn_gmtime(seconds, &c.broken) : conn_localtime(seconds, &c.broken)))
        memset(&c.broken, 0, sizeof c.broken);
      c.seconds = seconds;
    }
    const char* pattern = (flags & LOG_TIME_DATE) ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S";
    c.length = int32_t(strftime(c.text, sizeof c.text, pattern, &c.broken));
    c.valid = true;
  }
  const int before = o.count;
  if (microseconds < 0) microseconds = 0;
  if (microseconds > 999999) microseconds = 999999;
  // Outside 1 to 6 digits only whole seconds are written; convert passes -1 when the format gives
  // no precision.
  if (digits < 1 || digits > 6) return o.put(c.text, c.length) ? o.count - before : -1;
  if (digits != c.digits || microseconds != c.microseconds) {
    c.digits = digits;
    c.microseconds = microseconds;
    // For 3 digits and 123456 microseconds the divisor becomes 1000 and the fraction 123. Storing
    // from the right keeps leading zeros, so 5000 microseconds gives .005. Further digits are cut,
    // not rounded.
    int divisor = 1000000;
    for (int i = 0; i < digits; ++i) divisor /= 10;
    int fraction = microseconds / divisor;
    c.fraction[0] = '.';
    for (int i = digits; i >= 1; --i) {
      c.fraction[i] = char('0' + fraction % 10);
      fraction /= 10;
    }
    c.fraction_length = digits + 1;
  }
  if (!o.put(c.text, c.length) || !o.put(c.fraction, c.fraction_length)) return -1;
  return o.count - before;
}

// Bytes below 0x20, 0x7F and from 0x80 on show as dots.
bool char_column(Sink& o, const unsigned char* bytes, size_t n) {
  char run[64];
  while (n > 0) {
    const size_t k = n > sizeof run ? sizeof run : n;
    for (size_t i = 0; i < k; ++i) run[i] = (bytes[i] < 0x20 || bytes[i] >= 0x7F) ? '.' : char(bytes[i]);
    if (!o.put(run, int(k))) return false;
    bytes += k;
    n -= k;
  }
  return true;
}

// With per_line 0 everything stays on one line, and the last line gets no newline. A null block or
// a count of zero or less writes nothing and answers 0, but a bad item size gives -1 even then.
int dump_block(Sink& o, const void* pointer, int count, int per_line, int item_size, int flags) {
  if (item_size == 0) item_size = 1;
  if (item_size != 1 && item_size != 2 && item_size != 4 && item_size != 8) return -1;
  const unsigned char* bytes = static_cast<const unsigned char*>(pointer);
  if (!bytes || count <= 0) return 0;
  const int before = o.count;
  const bool chars = (flags & LOG_DUMP_CHARS) != 0;
  const bool offsets = (flags & LOG_DUMP_OFFSETS) != 0;
  // First item of the current line. The character column follows the hex digits, so it is written
  // when the next line begins, or after the loop for the last one, and starts from here.
  int64_t line_start = 0;
  for (int64_t i = 0; i < count; ++i) {
    const bool new_line = per_line > 0 && i > 0 && i % per_line == 0;
    if (new_line) {
      if (chars && !char_column(o, bytes + line_start * item_size,
                                size_t((i - line_start) * item_size)))
        return -1;
      if (!o.put("\n", 1)) return -1;
      line_start = i;
    }
    if (offsets && (i == 0 || new_line)) {
      char head[8];
      // A byte offset, not an item number, in six hex digits: item 4 of size 4 shows 000010. It
      // starts again from zero after 16 MiB.
      uint32_t offset = uint32_t(i * item_size) & 0xFFFFFFu;
      for (int d = 5; d >= 0; --d) {
        head[d] = kUpper[offset & 15];
        offset >>= 4;
      }
      head[6] = ':';
      head[7] = ' ';
      if (!o.put(head, 8)) return -1;
    }
    char item[17];
    const unsigned char* at = bytes + i * item_size;
    int k = 0;
    // Items are little-endian: the last byte holds the highest digits.
    for (int b = item_size - 1; b >= 0; --b) {
      item[k++] = kUpper[at[b] >> 4];
      item[k++] = kUpper[at[b] & 15];
    }
    item[k++] = ' ';
    if (!o.put(item, k)) return -1;
  }
  if (chars && !char_column(o, bytes + line_start * item_size,
                            size_t((int64_t(count) - line_start) * item_size)))
    return -1;
  return o.count - before;
}

// Declared early because convert and run call each other for %r.
int run(Sink& o, const char* format, va_list* ap);

// 1 to go on, 0 when the text ends here (unknown conversion), -1 when the output
// stopped.
int convert(Sink& o, const char** fp, va_list* ap) {
  const char* f = *fp;
  Spec s{{}, 0, -1, kInt};
  // Takes a width or precision out of the same list as the values, so the parsers below must run
  // in format order and before the value is fetched.
  auto next_int = [ap]() { return va_arg(*ap, int); };
  cmn_format_flags(f, s);
  s.width = cmn_format_width(f, kNumberMax, s, next_int);
  // Plus beats blank and left beats zero, as in C. Since %D reads the zero flag as its wish for
  // offsets, the left flag turns those off too.
  if (s.plus) s.blank = false;
  if (s.left) s.zero = false;
  s.precision = cmn_format_precision(f, kNumberMax, next_int);
  switch (cmn_format_length(f, CMN_LEN_I64 | CMN_LEN_LL | CMN_LEN_BIG_L | CMN_LEN_L | CMN_LEN_H)) {
    case CMN_LEN_I64:
    case CMN_LEN_LL:
    case CMN_LEN_BIG_L: s.length = k64; break;
    case CMN_LEN_L: s.length = kLong; break;
    case CMN_LEN_H: s.length = kShort; break;
    default: break;
  }
  // Catalogue texts also write the precision after the length ("%l.3T").
  if (*f == '.' && s.precision < 0 && s.length != kInt) s.precision = cmn_format_precision(f, kNumberMax, next_int);
  const char conv = *f;
  // At the end of the format f stays on the NUL, and the default case ends the text.
  if (conv) ++f;
  *fp = f;
  bool ok = true;
  switch (conv) {
    case '%':
      ok = o.put("%", 1);
      break;
    case '@':
      // The one byte of this string is its terminating NUL.
      ok = o.put("", 1);
      if (ok) --o.count;
      break;
    case 'c': {
      const char c = char(va_arg(*ap, int));
      ok = emit(o, s, "", 0, 0, &c, 1);
      break;
    }
    case 's':
      ok = format_text(o, s, ap);
      break;
    case 'S':
      ok = format_wide(o, s, ap);
      break;
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'b':
      ok = format_integer(o, s, conv, ap);
      break;
    case 'p':
      ok = format_pointer(o, s, ap);
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
      ok = format_double(o, s, conv, ap);
      break;
    case 'D': {
      const void* pointer = va_arg(*ap, const void*);
      const int count = va_arg(*ap, int);
      const int flags = (s.alt ? LOG_DUMP_CHARS : 0) | (s.zero ? LOG_DUMP_OFFSETS : 0);
      ok = dump_block(o, pointer, count, s.width, s.precision > 0 ? s.precision : 0, flags) >= 0;
      break;
    }
    case 'T': {
      int64_t seconds = 0;
      int32_t microseconds = 0;
      log_time_of_day(&seconds, &microseconds);
      ok = time_text(o, seconds, microseconds, s.length == kLong ? LOG_TIME_DATE : 0,
                     s.precision) >= 0;
      break;
    }
    case 't': {
      // Carries no microseconds, so a requested fraction shows zeros: "%.3t" ends in .000.
      const int64_t seconds = va_arg(*ap, int64_t);
      ok = time_text(o, seconds, 0, s.length == kLong ? LOG_TIME_DATE : 0, s.precision) >= 0;
      break;
    }
    case 'r': {
      const char* nested = va_arg(*ap, const char*);
      va_list* nested_args = va_arg(*ap, va_list*);
      if (!nested || !nested_args) return -1;
      va_list copy;
      va_copy(copy, *nested_args);
      // The nested text goes into the same sink and count. An unknown conversion in it ends only
      // that text: run answers 0 and the outer format goes on after %r.
      const int r = run(o, nested, &copy);
      va_end(copy);
      if (r < 0) return -1;
      break;
    }
    default:
      return 0;
  }
  return ok ? 1 : -1;
}

// Writes the format into the sink: 0 at its end or at an unknown conversion, -1 when
// the output stopped.
int run(Sink& o, const char* format, va_list* ap) {
  if (!format) return -1;
  const char* f = format;
  for (;;) {
    const char* start = f;
    // Stops at the next percent sign or at the NUL, so the plain text in between goes out in one
    // piece.
    f = strchrnul(f, '%');
    if (!o.put(start, int(f - start))) return -1;
    if (!*f) return 0;
    ++f;
    const int r = convert(o, &f, ap);
    if (r <= 0) return r;
  }
}

int answer(Sink& o, int r) { return r < 0 ? o.failed() : o.count; }

}  // namespace

extern "C" {

int log_format_engine(TLogWindow* output, const char* format, va_list args) {
  if (!output || !format) return -1;
  Sink o{output, 0};
  // Where va_list is an array type, the parameter has become a pointer and its address would have
  // the wrong type for run; a local copy can be passed by address.
  va_list copy;
  va_copy(copy, args);
  const int r = run(o, format, &copy);
  va_end(copy);
  return answer(o, r);
}

int log_format(TLogWindow* output, const char* format, ...) {
  if (!output || !format) return -1;
  Sink o{output, 0};
  va_list args;
  va_start(args, format);
  const int r = run(o, format, &args);
  va_end(args);
  return answer(o, r);
}

// A failure answers a plain -1 here and in log_dump_block, not the negated count of the format
// calls.
int log_time_text(TLogWindow* output, int64_t seconds, int32_t microseconds, int flags,
                  int digits) {
  if (!output) return -1;
  Sink o{output, 0};
  return time_text(o, seconds, microseconds, flags, digits);
}

int log_dump_block(TLogWindow* output, const void* pointer, int count, int per_line,
                   int item_size, int flags) {
  if (!output) return -1;
  Sink o{output, 0};
  return dump_block(o, pointer, count, per_line, item_size, flags);
}

void log_format_byte_lines(TLogWindow* output, const unsigned char* data, int length) {
  const int per_line = 16;
  for (int offset = 0; offset < length; offset += per_line) {
    const int count = length - offset < per_line ? length - offset : per_line;
    log_format(output, "%04X: %16.D ", offset, data + offset, count);
    // Each byte takes three characters, so a short last line is filled up to keep the text column
    // in place: 4 bytes leave 12 missing, which makes 36 blanks.
    if (count < per_line) log_format(output, "%*s", 3 * (per_line - count), "");
    char chars[per_line + 1];
    for (int i = 0; i < count; ++i) {
      const unsigned char c = data[offset + i];
      chars[i] = c >= 0x20 && c <= 0x7E ? char(c) : '.';
    }
    chars[count] = 0;
    log_format(output, "%s\n", chars);
  }
}

void log_format_attribute_lines(TLogWindow* output, const void* data, int length) {
  TLogAttrTable* table = nullptr;
  if (log_attr_unpack(data, length, &table) != 0 || !table) return;
  for (int i = 0; i < table->count; ++i) log_format(output, " %s:%s\n", table->pairs[i].name, table->pairs[i].value);
  // The unpacked table belongs to this function and is released after its last pair is written.
  log_attr_table_free(table);
}

}  // extern "C"
