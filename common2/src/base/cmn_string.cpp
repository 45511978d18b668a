/*
 * Wraps the C string functions so that null pointers have a defined outcome, and adds case-blind
 * search, trimming and the reading of yes/no words. Comparisons are reduced to -1, 0 or 1. Copying
 * and appending do not check the room at the destination, which is the caller's duty. Trimming
 * makes a fresh copy; cmn_parse_bool compares such a copy with the two word lists and frees it.
 */
#include "cmn_string.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

// Besides the usual words, one fixed non-ASCII word of each kind: "是" (3 bytes of UTF-8)
// and "ні" (4 bytes).
const char* const kTrueWords[] = {"true", "t", "on", "yes", "y", "1", "\xE6\x98\xAF"};
const char* const kFalseWords[] = {"false", "f", "off", "no", "n", "0", "\xD0\xBD\xD1\x96"};

int sign_of(int r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); }

unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

bool in_words(const char* text, const char* const* words, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (strcasecmp(text, words[i]) == 0) return true;
  return false;
}

}  // namespace

extern "C" {

void* cmn_memcpy(void* destination, const void* source, size_t length) {
  if (destination && source && length) memcpy(destination, source, length);
  return destination;
}

char* cmn_strdup(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

char* cmn_strndup(const char* text, size_t n) {
  if (!text) return nullptr;
  // Looks at no more than n bytes, so text needs no terminator within them.
  size_t len = strnlen(text, n);
  char* copy = static_cast<char*>(malloc(len + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

void cmn_free_str(char** text) {
  if (!text || !*text) return;
  free(*text);
  *text = nullptr;
}

size_t cmn_strlen(const char* text) { return text ? strlen(text) : 0; }

char* cmn_strend(const char* text) { return text ? const_cast<char*>(text) + strlen(text) : nullptr; }

char* cmn_strupr(char* text) {
  if (!text) return nullptr;
  for (char* p = text; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return text;
}

int cmn_strcmp_null(const char* a, const char* b) {
  // A null sorts before a text and two nulls are equal: null against "a" gives 0 - 1 = -1.
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return sign_of(strcmp(a, b));  // strcmp compares as unsigned char
}

int cmn_stricmp_null(const char* a, const char* b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return sign_of(strcasecmp(a, b));
}

// As with strncpy, a source of n or more characters leaves no terminator, and a shorter one is
// padded with zeros up to n. A null source leaves the destination as it was, where cmn_strcpy
// would empty it.
char* cmn_strncpy(char* destination, const char* source, size_t n) {
  if (!destination) return nullptr;
  if (!source || n == 0) return destination;
  return strncpy(destination, source, n);
}

char* cmn_strcpy(char* destination, const char* source) {
  if (!destination) return nullptr;
  if (!source) {
    *destination = '\0';
    return destination;
  }
  // memmove: a caller may shift a text within its own buffer.
  memmove(destination, source, strlen(source) + 1);
  return destination;
}

char* cmn_strcat(char* destination, const char* source) {
  if (!destination) return nullptr;
  // Appending a text to itself would overwrite the terminator that ends the copy, so that case
  // changes nothing.
  if (!source || source == destination) return destination;
  return strcat(destination, source);
}

char* cmn_strncat(char* destination, const char* source, size_t n) {
  if (!destination) return nullptr;
  if (!source || n == 0 || source == destination) return destination;
  return strncat(destination, source, n);
}

char* cmn_strchr(const char* text, int character) {
  return text ? const_cast<char*>(strchr(text, character)) : nullptr;
}

char* cmn_stristr(const char* text, const char* pattern) {
  if (!text || !pattern) return nullptr;
  // Same answer as searching upper-cased copies, without making them.
  for (const char* start = text;; ++start) {
    const unsigned char* t = reinterpret_cast<const unsigned char*>(start);
    // The comparison below cannot run past the text, because its terminator differs from each
    // remaining pattern character.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
    while (*p && upper(*t) == upper(*p)) ++t, ++p;
    // The whole pattern matched at start; an empty pattern therefore matches at the beginning of
    // the text.
    if (!*p) return const_cast<char*>(start);
    if (!*start) return nullptr;
  }
}

char* cmn_trim_char(const char* text, char character) {
  if (!text) return nullptr;
  const char* begin = text;
  const char* end = text + strlen(text);
  // A zero character trims nothing and gives a plain copy.
  if (character) {
    while (begin < end && *begin == character) ++begin;
    while (end > begin && end[-1] == character) --end;
  }
  return cmn_strndup(begin, static_cast<size_t>(end - begin));
}

// A true word answers 0, so the result cannot serve directly as a condition. " Yes " is trimmed to
// "Yes" and gives 0; tabs are not trimmed, and a failed allocation answers -1 like an unknown
// word.
int cmn_parse_bool(const char* text) {
  if (!text) return -1;
  char* word = cmn_trim_char(text, ' ');
  if (!word) return -1;
  int result = -1;
  if (in_words(word, kTrueWords, sizeof kTrueWords / sizeof kTrueWords[0]))
    result = 0;
  else if (in_words(word, kFalseWords, sizeof kFalseWords / sizeof kFalseWords[0]))
    result = 1;
  free(word);
  return result;
}

}  // extern "C"
