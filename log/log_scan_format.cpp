/*
 * Checks a log format string and records, for each conversion, its text and the kinds of arguments
 * it takes. One pass jumps from percent sign to percent sign and reads flags, width, precision,
 * length and conversion character. The first conversion that is unknown or exceeds a limit refuses
 * the whole format; rows completed before it remain in the table.
 */
#include "log_scan_format.h"

#include <string.h>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" {

int log_scan_format(const char* format, LogFormatTable* table) {
  if (!format) return -1;
  LogFormatTable scratch;
  // The scratch table applies the same limits when the caller wants only the verdict.
  LogFormatTable* t = table ? table : &scratch;
  t->count = 0;
  for (const char* p = strchr(format, '%'); p; p = strchr(p, '%')) {
    const char* start = p++;
    // Tested before the row is taken, so conversion 256 is refused instead of being written past
    // the table.
    if (t->count >= LOG_SCAN_MAX_CONVERSIONS) return -1;
    LogFormatConversion& row = t->rows[t->count];
    row.arg_count = 0;
    // Refuses the fourth argument: "%*.*f" uses all three (int, int, double), while "%*.*D" would
    // need four.
    auto add = [&row](int kind) {
      if (row.arg_count >= LOG_SCAN_MAX_ARGS) return false;
      row.args[row.arg_count++] = kind;
      return true;
    };
    while (*p == ' ' || *p == '#' || *p == '+' || *p == '-' || *p == '0') ++p;
    // A star takes its int ahead of the value, so args holds width, precision and value in that
    // order.
    if (*p == '*') {
      if (!add(LOG_ARG_INT)) return -1;
      ++p;
    } else {
      while (is_digit(*p)) ++p;
    }
    bool precision = false;
    auto read_precision = [&]() {
      precision = true;
      ++p;
      if (*p == '*') {
        ++p;
        return add(LOG_ARG_INT);
      }
      while (is_digit(*p)) ++p;
      return true;
    };
    if (*p == '.' && !read_precision()) return -1;
    bool wide = false;
    bool length = true;
    // The longer prefixes come first: with a single "l" matched first, the second one in "%lld"
    // would be taken for the conversion character and refused.
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      wide = true;
      p += 3;
    } else if (p[0] == 'l' && p[1] == 'l') {
      wide = true;
      p += 2;
    } else if (*p == 'L' || *p == 'l') {
      wide = true;
      ++p;
    } else if (*p == 'h') {
      ++p;
    } else {
      length = false;
    }
    // As in the engine: "%l.3T" gives the precision after the length.
    if (length && !precision && *p == '.' && !read_precision()) return -1;
    const char conv = *p;
    bool ok = true;
    switch (conv) {
      // Takes no argument of its own but still fills a row, so "%%" counts towards the limit.
      case '%':
      case '@':
      case 'T':  // the current time: the engine reads it from the log's clock
        break;
      case 'c':
        ok = add(LOG_ARG_INT);
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'b':
        ok = add(wide ? LOG_ARG_INT64 : LOG_ARG_INT);
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
        ok = add(LOG_ARG_DOUBLE);
        break;
      case 's':
        ok = add(LOG_ARG_TEXT);
        break;
      case 'S':
        ok = add(LOG_ARG_WIDE_TEXT);
        break;
      case 'p':
        ok = add(LOG_ARG_POINTER);
        break;
      case 'D':
        ok = add(LOG_ARG_POINTER) && add(LOG_ARG_INT);
        break;
      case 'r':
        ok = add(LOG_ARG_TEXT) && add(LOG_ARG_ARG_LIST);
        break;
      case 't':
        ok = add(LOG_ARG_INT64);
        break;
      // Also catches the NUL of a format that ends within a conversion, so p does not step past
      // the end.
      default:
        return -1;
    }
    ++p;
    // Counted from the percent sign: "%-5.3ld" has 7 characters and fits, "%-10.10lld" has 10 and
    // is refused.
    const size_t n = size_t(p - start);
    if (!ok || n > LOG_SCAN_TEXT_MAX) return -1;
    memcpy(row.text, start, n);
    row.text[n] = 0;
    t->count++;
  }
  return 0;
}

}  // extern "C"
