// The stack's trace switch and level and its leveled print functions. Every trace text
// starts with "ksip:" and goes to the common log sink at log level 0. Formats may carry
// the pseudo-conversion "%.3T" (no argument), which the installed log callback replaces
// by a time stamp; that is why these functions carry no printf format attribute.
#pragma once
#include <stdarg.h>

extern "C" {

void ksip_set_trace_level(int on, int level);
int ksip_trace_enabled(void);
int ksip_get_trace_level(void);

// Print when tracing is on and the level is at least 1 .. 5.
void ksip_trace1(const char* format, ...);
void ksip_trace2(const char* format, ...);
void ksip_trace3(const char* format, ...);
void ksip_trace4(const char* format, ...);
void ksip_trace5(const char* format, ...);
// Print when tracing is on and the level is at least the given one.
void ksip_trace(int level, const char* format, ...);
// Unconditional: a format and arguments at log level 0.
void ksip_print(const char* format, ...);
// Unconditional: a log level and arguments with an empty format.
void ksip_print_level(int log_level, ...);

}  // extern "C"

// Cheap filter for callers that would otherwise prepare arguments for nothing.
inline bool ksip_trace_on(int level) { return ksip_trace_enabled() && ksip_get_trace_level() >= level; }
