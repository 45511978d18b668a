/*
 * Interprets the texts given as values of log options. Some helpers classify a single word, number
 * or unit, while the list functions cut a comma-separated text into items. log_split_list cleans
 * each item in a private copy and hands it to a callback; log_output_list_suffix uses it with
 * add_suffixed to rebuild the list. Paths go through the same cleaning as list items, so quotes
 * and blanks are treated alike in both.
 */
#include "log_option_text.h"
#include "log_codes.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

static const char* const kYesWords[] = {"true", "yes", "on", "y", "1"};
static const char* const kNoWords[] = {"false", "no", "off", "n", "0"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Removes the quotes and blanks of one item in place.
void clean_item(char* item) {
  char* src = item;
  while (is_blank(*src) || *src == '"') ++src;
  // dst never runs ahead of src, since each character read writes at most one, so the text can be
  // compacted in place.
  char* dst = item;
  for (; *src; ++src)
    if (*src != '"') *dst++ = *src;
  while (dst > item && (is_blank(dst[-1]) || dst[-1] == '\r' || dst[-1] == '\n')) --dst;
  *dst = 0;
}

struct SuffixState {
  const char* suffix;
  char* buffer;
  int room;
  int needed;  // without the NUL
};

// Writes the piece only if it fits with a byte left for the NUL, but counts it in any case. With
// room 8 and needed 5, two characters fit (7 < 8) and three do not; the full size is known at the
// end either way.
void put(SuffixState* s, const char* text, size_t n) {
  if (s->buffer && s->needed + int(n) < s->room) memcpy(s->buffer + s->needed, text, n);
  s->needed += int(n);
}

int add_suffixed(void* context, const char* item) {
  SuffixState* s = static_cast<SuffixState*>(context);
  static const char* const kPlain[] = {"stdout", "stderr", "network", "memory"};
  bool plain = false;
  for (const char* p : kPlain) plain = plain || strcasecmp(p, item) == 0;
  if (s->needed > 0) put(s, ",", 1);
  // An item holding a comma keeps its quotes so that the list splits the same way.
  const bool quote = strchr(item, ',') != nullptr;
  if (quote) put(s, "\"", 1);
  put(s, item, strlen(item));
  // The suffix goes inside the quotes: "b,c" with suffix ".1" becomes "b,c.1", which is still one
  // item when split again.
  if (!plain) put(s, s->suffix, strlen(s->suffix));
  if (quote) put(s, "\"", 1);
  return 0;
}

}  // namespace

extern "C" {

const char* log_yes_no(const char* text, const char* fallback) {
  if (!text) return fallback;
  for (const char* w : kYesWords)
    if (strcasecmp(w, text) == 0) return "yes";
  for (const char* w : kNoWords)
    if (strcasecmp(w, text) == 0) return "no";
  return fallback;
}

// For " 10 MB" the number is 10 and unit points at "MB" within text itself. A sign is not
// accepted, so "-5" gives 0.
int log_parse_number(const char* text, long* number, const char** unit) {
  if (!text) return 0;
  while (is_blank(*text)) ++text;
  char digits[100];
  int n = 0;
  // At most 99 digits are converted; the loop further down skips the others so that the unit
  // starts after the whole number.
  while (n < 99 && isdigit(static_cast<unsigned char>(text[n]))) {
    digits[n] = text[n];
    ++n;
  }
  if (n == 0) return 0;
  digits[n] = 0;
  const char* rest = text + n;
  while (isdigit(static_cast<unsigned char>(*rest))) ++rest;
  while (is_blank(*rest)) ++rest;
  if (number) *number = atol(digits);
  if (unit) *unit = rest;
  return 1;
}

// Compares a prefix only, so "MB" also matches "M"; where units share a beginning, the longer one
// has to be tested first.
int log_unit_is(const char* unit_text, const char* unit) {
  return unit_text && unit && strncasecmp(unit_text, unit, strlen(unit)) == 0;
}

void log_clean_path(char* out, const char* text) {
  if (!out) return;
  out[0] = 0;
  if (!text) return;
  // strncpy writes no NUL when text has LOG_PATH_MAX characters or more, hence the explicit one.
  strncpy(out, text, LOG_PATH_MAX);
  out[LOG_PATH_MAX] = 0;
  clean_item(out);
}

int log_split_list(const char* text, int (*item)(void* context, const char* text), void* context) {
  if (!text || !item) return 0;
  char* copy = strdup(text);
  if (!copy) return LOG_ERR_NO_MEMORY;
  int result = 0;
  char* start = copy;
  bool quoted = false;
  for (char* p = copy;; ++p) {
    if (*p == '"') quoted = !quoted;
    if (*p == 0 || (*p == ',' && !quoted)) {
      // Looked at before the character is overwritten by the NUL that ends the item.
      const bool end = *p == 0;
      *p = 0;
      clean_item(start);
      // Empty items are skipped, so "a,,b" gives two calls.
      if (*start) result = item(context, start);
      if (result != 0 || end) break;
      start = p + 1;
    }
  }
  free(copy);
  return result;
}

int log_output_list_suffix(const char* list, const char* suffix, char* buffer, int* size) {
  if (!list || !suffix || !size || *size < 0 || (!buffer && *size != 0)) return LOG_ERR_BAD_ARGUMENT;
  SuffixState s{suffix, buffer, *size, 0};
  // add_suffixed returns 0 throughout, so a non-zero result can only mean that the copy of the
  // list failed.
  if (log_split_list(list, add_suffixed, &s) != 0) return LOG_ERR_NO_MEMORY;
  const int room = *size;
  *size = s.needed + 1;
  // A null buffer comes with size 0 and ends here, because even an empty result needs one byte.
  if (s.needed + 1 > room) return LOG_ERR_TOO_SMALL;
  buffer[s.needed] = 0;
  return 0;
}

}  // extern "C"
