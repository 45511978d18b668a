#include "CKHdrScanner.h"

#include <string.h>

CKHdrScanner::~CKHdrScanner() {}

int CKHdrScanner::OnLine(const TKSpan&, const TKSpan&, const TKSpan&) { return 0; }

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

int CKHdrScanner::ScanLine(char* text, int length, TKSpan& line, TKSpan& key, TKSpan& value) {
  if (!text || length <= 0) return 0;
  char first = text[0];
  if (first == '\r' || first == '\n') return 0;
  if (is_blank(first)) return -1;
  char* end = text + length;
  char* lf = static_cast<char*>(memchr(text, '\n', static_cast<size_t>(length)));
  char* line_end = lf ? lf : end;
  // The separator belongs to this line: a line without one is incomplete, whatever
  // the lines after it hold.
  char* sep = static_cast<char*>(memchr(text, m_separator, static_cast<size_t>(line_end - text)));
  if (!sep) return -2;
  if (sep == text) return -1;
  char* key_end = sep;
  while (key_end > text && is_blank(key_end[-1])) --key_end;
  char* v = sep + 1;
  if (v == end || *v == '\r' || *v == '\n') return -2;
  char* consumed = lf ? lf + 1 : end;
  // Leading blanks go, unless the value is nothing but a blank before the line end.
  if (*v == ' ' && !(v + 1 < end && (v[1] == '\r' || v[1] == '\n'))) {
    while (v < line_end && is_blank(*v)) ++v;
  }
  // Folding: a following line that starts with a blank and ends with LF joins the value.
  while (consumed < end && is_blank(*consumed)) {
    char* next_lf = static_cast<char*>(memchr(consumed, '\n', static_cast<size_t>(end - consumed)));
    if (!next_lf) break;
    consumed = next_lf + 1;
  }
  char* value_end = consumed;
  while (value_end > v && (value_end[-1] == '\r' || value_end[-1] == '\n')) --value_end;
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
