// The log library's printf engine. It writes straight into a window (TLogWindow)
// instead of building a string, and knows conversions of its own besides the usual
// ones:
//   %D   hex dump of a block: arguments pointer and item count; the width is items
//        per line, the precision the item size (1, 2, 4 or 8); "#" adds a character
//        column, "0" line offsets
//   %T   the current time, %t a given time (64-bit seconds); "l" adds the date, the
//        precision gives 1 to 6 fraction digits ("%l.3T" also takes the precision
//        after the length)
//   %r   a nested format: arguments format text and a va_list* (the address of the
//        caller's argument list, which the nested format reads from a copy)
//   %b   binary digits, %S UTF-16 text, %@ one NUL byte that is not counted
// "l" reads a C long, "I64", "ll" and "L" 64-bit numbers, "h" a short; "p" prints
// the whole pointer with at least 8 hex digits. Any other conversion character,
// "%%" excepted, ends the text there.
#pragma once
#include <stdarg.h>
#include <stdint.h>

class TLogWindow;

// Flags of the time and dump conversions.
#define LOG_TIME_DATE 1
#define LOG_DUMP_CHARS 1
#define LOG_DUMP_OFFSETS 2

extern "C" {

// Characters written (a %@ NUL not counted), or when the output stopped taking text
// the negated count written so far (-1 when nothing was written); -1 for a null
// format or window.
int log_format_engine(TLogWindow* output, const char* format, va_list args);
int log_format(TLogWindow* output, const char* format, ...);
// The time conversion, with the window's cache; characters written, -1 when the
// output stopped.
int log_time_text(TLogWindow* output, int64_t seconds, int32_t microseconds, int flags,
                  int digits);
// The dump conversion; characters written, -1 for a bad item size or when the output
// stopped. count is in items.
int log_dump_block(TLogWindow* output, const void* pointer, int count, int per_line,
                   int item_size, int flags);

// A record's data under its text, as the text outputs write it: bytes 16 to a line
// (offset, hex, the printable characters), or a packed attribute block one
// " name:value" line per pair (nothing when it does not unpack).
void log_format_byte_lines(TLogWindow* output, const unsigned char* data, int length);
void log_format_attribute_lines(TLogWindow* output, const void* data, int length);

}  // extern "C"
