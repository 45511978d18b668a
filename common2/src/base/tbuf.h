// Growable text buffer and the system's own printf engine. A buffer starts on memory
// the caller gives (as a rule a 1024-byte stack array) and moves to the heap only when
// a text outgrows it. The engine differs from C printf on purpose: it knows "b" (base 2)
// and "S" (UTF-16 text), and stops at the first conversion it does not know ("%%" too).
// A buffer belongs to one thread at a time; the engine keeps no state between calls.
#pragma once
#include <stdarg.h>
#include <stdint.h>

typedef struct tbuf_s {
  char* memory;   // the caller's memory, or null; never freed here
  char* pos;      // where the next character goes
  char* data;     // the current buffer: the caller's memory or a heap block
  int32_t flags;  // growth allowed when bit 0 or bit 1 is set
  int32_t free;   // bytes left after pos
  int32_t size;   // bytes in the current buffer
} tbuf_t;

// Argument kind codes recorded by tbuf_scan_format.
enum {
  TBUF_ARG_UNKNOWN = 0,
  TBUF_ARG_CHAR = 1,
  TBUF_ARG_INT = 2,
  TBUF_ARG_UNSIGNED = 3,
  TBUF_ARG_LONG = 4,
  TBUF_ARG_ULONG = 5,
  TBUF_ARG_TEXT = 6,
  TBUF_ARG_SHORT_PTR = 7,
  TBUF_ARG_INT_PTR = 8,
  TBUF_ARG_LONG_PTR = 9,
  TBUF_ARG_DOUBLE = 10,
  TBUF_ARG_LONG_DOUBLE = 11,
  TBUF_ARG_POINTER = 12,
  TBUF_ARG_WIDE_TEXT = 13,
};

// kinds[0] counts the codes recorded in kinds[1..TBUF_MAX_ARG_KINDS].
#define TBUF_MAX_ARG_KINDS 255

extern "C" {

int tbuf_init(tbuf_t* buffer, char* memory, int size, int flags);
int tbuf_free(tbuf_t* buffer);
int tbuf_reset(tbuf_t* buffer);
int tbuf_grow(tbuf_t* buffer, int character);
int tbuf_terminate(tbuf_t* buffer);

int tbuf_printf(tbuf_t* buffer, const char* format, ...);
int tbuf_vprintf(tbuf_t* buffer, const char* format, va_list args);
// Formats into fixed memory; negative whenever the text and its NUL do not fit, and
// even then the memory ends in a NUL within its size.
int tbuf_snprintf(char* memory, int size, const char* format, ...);
int tbuf_vsnprintf(char* memory, int size, const char* format, va_list args);

// The engine: characters written (the NUL not counted), or minus the count when a
// character could not be stored (-1 when nothing was); -1 for a null format.
int tbuf_vformat(const char* format, va_list args, tbuf_t* buffer);

int tbuf_format_arg_kinds(int* kinds, const char* format, ...);
int tbuf_scan_format(const char* format, va_list args, int* kinds);
const char* tbuf_arg_kind_name(int code);

}  // extern "C"
