/*
 * Small text helpers shared by the header and parameter code: case folding, the search for a
 * closing quote, parameter-name codes and flag bits. They keep no changing state and work on
 * constant tables, so they can be called during start-up as well.
 */
#include "ksip_text.h"

#include <string.h>
#include <strings.h>

namespace {

// Constant-initialised: other start-up initialisers fold names with it.
struct FoldTable {
  unsigned char map[256];
  constexpr FoldTable() : map() {
    // The distance from "A" (65) to "a" (97) is 32; bytes from 128 up stay as they are, whatever
    // the locale.
    for (int i = 0; i < 256; ++i) map[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  }
};

constexpr FoldTable g_fold;

struct ParamName {
  const char* name;
  int32_t length;
  int32_t code;
};

static const ParamName kParamNames[] = {
    {"tag", 3, KSIP_PARAM_TAG},
    {"ttl", 3, KSIP_PARAM_TTL},
    {"maddr", 5, KSIP_PARAM_MADDR},
    {"received", 8, KSIP_PARAM_RECEIVED},
    {"branch", 6, KSIP_PARAM_BRANCH},
    {"lr", 2, KSIP_PARAM_LR},
    {"user", 4, KSIP_PARAM_USER},
    {"method", 6, KSIP_PARAM_METHOD},
    {"transport", 9, KSIP_PARAM_TRANSPORT},
};

static const int32_t kFlagBits[15] = {1 << 0, 1 << 1, 1 << 2,  1 << 3,  1 << 4,  1 << 5,  1 << 6, 1 << 7,
                                      1 << 8, 1 << 9, 1 << 10, 1 << 11, 1 << 12, 1 << 13, 1 << 14};

}  // namespace

extern "C" {

int ksip_strnicmp(const char* a, const char* b, int n) {
  if (n <= 0) return 0;
  // The test above matters because a negative n would turn into a huge size_t here.
  return strncasecmp(a, b, static_cast<size_t>(n));
}

// The cast lets a negative char index the table: -1 reads entry 255.
int ksip_tolower(int byte) { return g_fold.map[static_cast<unsigned char>(byte)]; }

const char* ksip_find_end_quote(const char* text) {
  if (!text) return nullptr;
  return ksip_find_end_quote_n(text, static_cast<int>(strlen(text)));
}

// The text starts after the opening quote. In a\"b" the backslash at 1 skips the quote at 2, and
// the result points at index 4.
const char* ksip_find_end_quote_n(const char* text, int length) {
  if (!text) return nullptr;
  // A backslash escapes the octet after it, NUL included, but never a line end; an
  // unescaped NUL is no quoted text.
  for (int i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '"') return text + i;
    if (c == '\0') return nullptr;
    if (c == '\\') {
      if (i + 1 >= length || text[i + 1] == '\r' || text[i + 1] == '\n') return nullptr;
      ++i;
    }
  }
  return nullptr;
}

int ksip_param_code(const char* name, int length) {
  // 2 and 9 are the lengths of "lr" and "transport"; a name outside that range needs new bounds as
  // well as a row.
  if (!name || length < 2 || length > 9) return KSIP_PARAM_OTHER;
  for (const ParamName& p : kParamNames) {
    if (p.length == length && memcmp(p.name, name, static_cast<size_t>(length)) == 0) return p.code;
  }
  return KSIP_PARAM_OTHER;
}

int ksip_flag_bit(int n) {
  // An n out of range gives the same bit as n = 0, so the result cannot tell the two apart.
  if (n < 0 || n > 14) return 1;
  return kFlagBits[n];
}

const char* ksip_get_version(void) { return "8.5.000.00"; }

}  // extern "C"
