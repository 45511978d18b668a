// Name comparison with case folding ("_" equals "-"), NULL-safe exact comparison,
// backslash escapes and digit counts.
#pragma once
#include <stddef.h>

extern "C" {

int cmn_stricmp(const char* a, const char* b);
void cmn_init_fold_table(const char* pairs);
int cmn_strcmp(const char* a, const char* b);
size_t cmn_escaped_length(const char* text, char quote);
char* cmn_escape(char* destination, const char* text, char quote);
char* cmn_unescape(char* destination, const char* text, const char* end);
int cmn_int_digits(int value, int base);

}  // extern "C"
