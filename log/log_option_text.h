// The value syntax of the log options: yes/no words, numbers with units, paths and
// comma-separated output lists.
#pragma once
#include <stddef.h>

#define LOG_PATH_MAX 254

extern "C" {

// "yes" for a yes-word, "no" for a no-word, else fallback (may be null).
const char* log_yes_no(const char* text, const char* fallback);
// 1 with the number and the unit text after it (blanks skipped), 0 without a digit.
int log_parse_number(const char* text, long* number, const char** unit);
// 1 when the unit text starts with unit (case-insensitive).
int log_unit_is(const char* unit_text, const char* unit);
// Copies at most LOG_PATH_MAX characters, then skips leading blanks and quotes, drops
// the other double quotes and the trailing blanks. out holds LOG_PATH_MAX + 1 bytes.
void log_clean_path(char* out, const char* text);
// Calls item for every cleaned item between commas outside double quotes; 0, 10 when
// out of memory, or the first non-zero answer of item.
int log_split_list(const char* text, int (*item)(void* context, const char* text), void* context);
// Appends suffix to every item but "stdout", "stderr", "network" and "memory". size in:
// the buffer's bytes; out: the bytes needed, NUL included. 0, 29, 10, or 34 when short.
int log_output_list_suffix(const char* list, const char* suffix, char* buffer, int* size);

}  // extern "C"
