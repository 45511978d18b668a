/*
 * Passes printf-style traces to the common log at level 0, with conn_vtrace as the common way for
 * formatted text. Where a trace flag applies, it is tested before any formatting, so a trace that
 * is switched off writes nothing.
 */
#include "conn_trace.h"

#include "ConnLibEntry.h"
#include "options/ConnOptions.h"
#include "common2/src/base/cmn_log.h"

extern "C" {

void conn_vtrace(const char* format, va_list args) { cmn_vlog(0, format, args); }

void conn_trace(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  conn_vtrace(format, ap);
  va_end(ap);
}

void conn_trace_stamped(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  conn_vtrace(format, ap);
  va_end(ap);
}

void conn_trace_dump(const char* label, const void* data, int count) {
  // This line is printed even when the dump is skipped for null data or a count of zero or less.
  conn_trace("%s %d\n", label ? label : "", count);
  if (data && count > 0) cmn_log_hexdump(data, count);
}

void conn_trace_if(int flags, const char* format, ...) {
  if (!(conn_get_trace_flags() & flags)) return;
  va_list ap;
  va_start(ap, format);
  conn_vtrace(format, ap);
  va_end(ap);
}

void conn_error_report(const char* unit, int line, const char* format, ...) {
  if (!(conn_get_trace_flags() & CONN_TF_ERROR)) return;
  ConnControl(0, CONNLIB_COUNT_ERROR, nullptr, 0);
  conn_trace("error: %s:%d ", unit, line);
  va_list ap;
  va_start(ap, format);
  conn_vtrace(format, ap);
  va_end(ap);
}

}  // extern "C"
