// The log library's reports about itself: printed to standard error only while the
// process-wide diagnostics switch is on (off at start).
#pragma once

extern "C" {

int log_stderr_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_set_diagnostics(int flag);

}  // extern "C"
