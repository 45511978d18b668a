// Null-tolerant text helpers over zero-terminated byte texts. Each one treats a null
// pointer in a fixed way, so callers need no checks of their own. Texts that these
// functions allocate come from malloc and are released with free (or cmn_free_str).
#pragma once
#include <stddef.h>

extern "C" {

void* cmn_memcpy(void* destination, const void* source, size_t length);
char* cmn_strdup(const char* text);
char* cmn_strndup(const char* text, size_t n);
void cmn_free_str(char** text);
size_t cmn_strlen(const char* text);
char* cmn_strend(const char* text);
char* cmn_strupr(char* text);
int cmn_strcmp_null(const char* a, const char* b);
int cmn_stricmp_null(const char* a, const char* b);
char* cmn_strncpy(char* destination, const char* source, size_t n);
char* cmn_strcpy(char* destination, const char* source);
char* cmn_strcat(char* destination, const char* source);
char* cmn_strncat(char* destination, const char* source, size_t n);
char* cmn_strchr(const char* text, int character);
char* cmn_stristr(const char* text, const char* pattern);
char* cmn_trim_char(const char* text, char character);

// 0 for a true word, 1 for a false word, -1 for anything else (blanks around ignored).
int cmn_parse_bool(const char* text);

}  // extern "C"
