// The format scanner of the catalogue parser: it accepts exactly the conversions
// the log format engine knows, within fixed limits (255 conversions, 3 arguments
// and 9 characters each).
#pragma once
#include <stdint.h>

#define LOG_SCAN_MAX_CONVERSIONS 255
#define LOG_SCAN_MAX_ARGS 3
#define LOG_SCAN_TEXT_MAX 9

// Argument kinds of a conversion.
enum {
  LOG_ARG_INT = 1,
  LOG_ARG_INT64 = 2,
  LOG_ARG_DOUBLE = 3,
  LOG_ARG_TEXT = 4,
  LOG_ARG_WIDE_TEXT = 5,
  LOG_ARG_POINTER = 6,
  LOG_ARG_ARG_LIST = 7,
};

struct LogFormatConversion {
  int32_t arg_count;
  int32_t args[LOG_SCAN_MAX_ARGS];
  char text[LOG_SCAN_TEXT_MAX + 1];  // from "%" to the conversion character
};

struct LogFormatTable {
  int32_t count;
  LogFormatConversion rows[LOG_SCAN_MAX_CONVERSIONS];
};

extern "C" {

// 0 when every conversion is accepted, else -1 (also for a null format). The table
// may be null; when given it receives the conversions read.
int log_scan_format(const char* format, LogFormatTable* table);

}  // extern "C"
