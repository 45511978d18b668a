/*
 * Compares names through a 256-entry fold table, and handles backslash escapes and digit counts.
 * cmn_escape and cmn_unescape write no terminator and answer the position after the last character
 * written, so the caller ends the text or goes on from there. Size the buffer for cmn_escape with
 * cmn_escaped_length and the same quote, plus one for a terminator.
 */
#include "cmn_text.h"

#include <limits.h>
#include <string.h>

namespace {
struct FoldTable {
  unsigned char map[256];
};

constexpr FoldTable make_fold_table(const char* pairs) {
  FoldTable t{};
  for (int i = 0; i < 256; ++i) t.map[i] = static_cast<unsigned char>(i);
  if (pairs) {
    // Stops at a zero in either place, so an odd last character is ignored and no entry but 0 maps
    // to 0.
    for (const char* p = pairs; p[0] && p[1]; p += 2)
      t.map[static_cast<unsigned char>(p[0])] = static_cast<unsigned char>(p[1]);
  }
  return t;
}

constexpr char kFoldPairs[] = "AaBbCcDdEeFfGgHhIiJjKkLlMmNnOoPpQqRrSsTtUuVvWwXxYyZz_-";
// Built at compile time from the standard pairs, so no caller ever sees a table half
// built; a rebuild replaces it entry by entry.
FoldTable g_fold = make_fold_table(kFoldPairs);
}  // namespace

extern "C" {

// Starts from the identity, so the standard pairs are replaced, not extended; null pairs make
// cmn_stricmp case-sensitive.
void cmn_init_fold_table(const char* pairs) {
  const FoldTable t = make_fold_table(pairs);
  memcpy(g_fold.map, t.map, sizeof(t.map));
}

int cmn_stricmp(const char* a, const char* b) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  const unsigned char* fold = g_fold.map;
  const unsigned char* pa = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(b);
  for (; *pa; ++pa, ++pb) {
    int fa = fold[*pa];
    int fb = fold[*pb];
    // Also ends the loop when b is shorter, since its terminator folds to 0 and differs from fa:
    // "ab" against "a" gives 98.
    if (fa != fb) return fa - fb;
  }
  return *pb ? -1 : 0;
}

int cmn_strcmp(const char* a, const char* b) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  int r = strcmp(a, b);  // strcmp compares as unsigned char
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

size_t cmn_escaped_length(const char* text, char quote) {
  size_t n = 0;
  if (!text) return 0;
  for (const char* p = text; *p; ++p) n += (*p == '\\' || (quote && *p == quote)) ? 2 : 1;
  return n;
}

char* cmn_escape(char* destination, const char* text, char quote) {
  if (!destination || !text) return destination;
  for (const char* p = text; *p; ++p) {
    if (*p == '\\' || (quote && *p == quote)) *destination++ = '\\';
    *destination++ = *p;
  }
  return destination;
}

char* cmn_unescape(char* destination, const char* text, const char* end) {
  if (!destination || !text) return destination;
  const char* p = text;
  while ((!end || p < end) && *p) {
    if (*p == '\\') {
      ++p;
      // A lone backslash at the end is dropped.
      if ((end && p >= end) || !*p) break;
    }
    *destination++ = *p++;
  }
  return destination;
}

// Counts the minus sign too: -120 in base 10 gives 4, and 0 gives 1.
int cmn_int_digits(int value, int base) {
  if (base < 2) base = 10;
  int n = value < 0 ? 1 : 0;
  // Work on the magnitude as unsigned so that INT_MIN is counted correctly.
  unsigned int mag = value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
  do {
    ++n;
    mag /= static_cast<unsigned int>(base);
  } while (mag);
  return n;
}

}  // extern "C"
