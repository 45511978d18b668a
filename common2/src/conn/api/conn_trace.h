// The connection library's trace output and its error-report convention. Every trace
// goes to the common log sink at level 0; each caller guards its text with the trace
// flag or debug switch it belongs to.
#pragma once
#include <stdarg.h>

// Trace flag bits.
constexpr int kApiTrace = 0x1;  // API calls: failed handle lookups
#define CONN_TF_ERROR 0x1000
#define CONN_TF_TRACE 0x2000
#define CONN_TF_DEBUG 0x4000
#define CONN_TF_OPEN 0x2000000
#define CONN_TF_WRITE 0x4000000
#define CONN_TF_SELECT 0x8000000
#define CONN_TF_EVERYTHING 0x80807000  // all debugging

extern "C" {

void conn_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void conn_vtrace(const char* format, va_list args);
// "%s %d\n" with label and count, then a hex dump of at most 32 bytes.
void conn_trace_dump(const char* label, const void* data, int count);
// The stamped trace: nothing turns its stamp on, so it prints as conn_trace.
void conn_trace_stamped(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Trace only when one of the flag bits is on.
void conn_trace_if(int flags, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Error report: under the error flag, counts one error in the current instance, then
// traces "error: <unit>:<line> " and the message.
void conn_error_report(const char* unit, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // extern "C"

#define CONN_ERROR(unit, ...) conn_error_report(unit, __LINE__, __VA_ARGS__)
#define CONN_ARG_NULL(unit, name) conn_error_report(unit, __LINE__, "Invalid argument '%s' == null\n", name)
#define CONN_ARG_VALUE(unit, name) conn_error_report(unit, __LINE__, "Invalid argument '%s' value\n", name)
