/*
 * Prints formatted text to standard error while an atomic flag is nonzero; otherwise, or without a
 * format, it answers 0.
 */
#include "log_diagnostics.h"

#include <stdarg.h>
#include <stdio.h>

#include <atomic>

namespace {
std::atomic<int> g_diagnostics{0};
}

extern "C" {

int log_stderr_printf(const char* format, ...) {
  if (!g_diagnostics || !format) return 0;
  va_list args;
  va_start(args, format);
  const int n = vfprintf(stderr, format, args);
  va_end(args);
  return n;
}

void log_set_diagnostics(int flag) { g_diagnostics = flag; }

}  // extern "C"
