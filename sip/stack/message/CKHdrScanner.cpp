#include "CKHdrScanner.h"

#include <string.h>

CKHdrScanner::~CKHdrScanner() {}

int CKHdrScanner::ScanLine(char* text, int length, TKSpan& line, TKSpan& key, TKSpan& value) {
  if (!text || length <= 0) return 0;
  char first = text[0];
  if (first == '\r' || first == '\n') return 0;
  if (first == ' ' || first == '\t' || first == m_separator) return -1;
  char* end = text + length;
  char* lf = static_cast<char*>(memchr(text, '\n', static_cast<size_t>(length)));
  char* line_end = lf ? lf : end;
  char* consumed = lf ? lf + 1 : end;
  if (line_end > text && line_end[-1] == '\r') --line_end;
  char* sep = static_cast<char*>(memchr(text, m_separator, static_cast<size_t>(line_end - text)));
  if (!sep) return -2;
  char* key_end = sep;
  while (key_end > text && (key_end[-1] == ' ' || key_end[-1] == '\t')) --key_end;
  line = TKSpan(text, static_cast<int32_t>(line_end - text));
  key = TKSpan(text, static_cast<int32_t>(key_end - text));
  value = TKSpan(sep + 1, static_cast<int32_t>(line_end - sep - 1));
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
