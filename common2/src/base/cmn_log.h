// The common log sink: standard error by default, or an installed callback that
// receives every line unformatted.
#pragma once
#include <stdarg.h>
#include <stdio.h>

typedef int (*cmn_log_callback_t)(void* context, int level, const char* format, va_list args);

extern "C" {

int cmn_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int cmn_vlog(int level, const char* format, va_list args);
int cmn_fprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int cmn_set_log_callback(void* context, cmn_log_callback_t callback);
void cmn_log_hexdump(const void* bytes, int count);
void cmn_log_hexline(const void* bytes, int length, int width);

}  // extern "C"

namespace cmn_test {
// Back to the start state (no callback, not silenced), so tests can undo each other.
void log_reset();
}  // namespace cmn_test
