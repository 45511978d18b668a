/*
 * Passes printf-style text to the common log behind one switch and one level, which are set
 * together. The leveled functions test both before touching their arguments, so a disabled trace
 * costs little; vtrace tests again and also drops a null format. The two print functions bypass
 * the switch and the level.
 */
#include "ksip_trace.h"

#include "common2/src/base/cmn_log.h"

// Written once at start-up by the endpoint, read from the stack's thread.
static int g_trace_on = 0;
static int g_trace_level = 0;

static void vtrace(int level, const char* format, va_list args) {
  if (!g_trace_on || g_trace_level < level || !format) return;
  cmn_vlog(0, format, args);
}

// Each generated function starts and ends its own va_list, because va_start and va_end must pair
// within one function; vtrace just consumes the list.
#define KSIP_TRACE_AT(fn, level)       \
  void fn(const char* format, ...) {   \
    if (!g_trace_on || g_trace_level < level) return; \
    va_list ap;                        \
    va_start(ap, format);              \
    vtrace(level, format, ap);         \
    va_end(ap);                        \
  }

extern "C" {

void ksip_set_trace_level(int on, int level) {
  g_trace_on = on;
  g_trace_level = level;
}

int ksip_trace_enabled(void) { return g_trace_on; }

int ksip_get_trace_level(void) { return g_trace_level; }

KSIP_TRACE_AT(ksip_trace1, 1)
KSIP_TRACE_AT(ksip_trace2, 2)
KSIP_TRACE_AT(ksip_trace3, 3)
KSIP_TRACE_AT(ksip_trace4, 4)
KSIP_TRACE_AT(ksip_trace5, 5)

void ksip_trace(int level, const char* format, ...) {
  if (!g_trace_on || g_trace_level < level) return;
  va_list ap;
  va_start(ap, format);
  vtrace(level, format, ap);
  va_end(ap);
}

void ksip_print(const char* format, ...) {
  if (!format) return;
  va_list ap;
  va_start(ap, format);
  cmn_vlog(0, format, ap);
  va_end(ap);
}

void ksip_print_level(int log_level, ...) {
  va_list ap;
  va_start(ap, log_level);
  cmn_vlog(log_level, "", ap);
  va_end(ap);
}

}  // extern "C"
