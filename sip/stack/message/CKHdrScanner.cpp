#include "CKHdrScanner.h"

#include <string.h>

CKHdrScanner::~CKHdrScanner() {}

int CKHdrScanner::OnLine(const TKSpan&, const TKSpan&, const TKSpan&) { return 0; }

static bool is_blank(char c) { return c == ' ' || c == '\t'; }
static bool is_space(char c) { return is_blank(c) || c == '\r' || c == '\n'; }

// A CR that does not end its line (CR LF, or CR at the very end of the text) would stay
// inside a value and reach whatever prints it again.
static bool has_bare_cr(const char* from, const char* to, const char* text_end) {
  for (const char* p = from; p < to; ++p)
    if (*p == '\r' && !(p + 1 < to && p[1] == '\n') && p + 1 != text_end) return true;
  return false;
}

int CKHdrScanner::ScanLine(char* text, int length, TKSpan& line, TKSpan& key, TKSpan& value) {
  if (!text || length <= 0) return 0;
  char* end = text + length;
  char first = text[0];
  if (first == '\n') return 0;
  if (first == '\r') return length == 1 || text[1] == '\n' ? 0 : -1;
  if (is_blank(first)) return -1;
  char* lf = static_cast<char*>(memchr(text, '\n', static_cast<size_t>(length)));
  char* line_end = lf ? lf : end;
  // The separator belongs to this line: a line without one is incomplete, whatever
  // the lines after it hold.
  char* sep = static_cast<char*>(memchr(text, m_separator, static_cast<size_t>(line_end - text)));
  if (!sep) return -2;
  if (sep == text) return -1;
  char* consumed = lf ? lf + 1 : end;
  if (has_bare_cr(text, consumed, end)) return -1;
  char* key_end = sep;
  while (key_end > text && is_blank(key_end[-1])) --key_end;
  // Folding: a following line that starts with a blank and ends with LF joins the value.
  while (consumed < end && is_blank(*consumed)) {
    char* next_lf = static_cast<char*>(memchr(consumed, '\n', static_cast<size_t>(end - consumed)));
    if (!next_lf) break;
    if (has_bare_cr(consumed, next_lf + 1, end)) return -1;
    consumed = next_lf + 1;
  }
  // The value: white space on either side goes (the line ends of folds at its edges
  // too), folds inside it stay; an empty value is a value like any other.
  char* v = sep + 1;
  char* value_end = consumed;
  while (value_end > v && is_space(value_end[-1])) --value_end;
  while (v < value_end && is_space(*v)) ++v;  // an empty value stays right after the separator
  line = TKSpan(text, static_cast<int32_t>(consumed - text));
  key = TKSpan(text, static_cast<int32_t>(key_end - text));
  value = TKSpan(v, static_cast<int32_t>(value_end - v));
  return static_cast<int>(consumed - text);
}

int CKHdrScanner::Scan(char* text, int length) {
  if (!text || length <= 0) return -1;
  char* p = text;
  char* end = text + length;
  while (p < end) {
    TKSpan line, key, value;
    int used = ScanLine(p, static_cast<int>(end - p), line, key, value);
    if (used == -2) return -2;
    if (used < 0) return -1;
    if (used == 0) return 0;
    if (OnLine(line, key, value) != 0) return -1;
    p += used;
  }
  return 0;
}
