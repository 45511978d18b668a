/*
 * Copies message bytes into a printable string line by line, hiding credentials and media keys on
 * the way. Each line is either a secret header, a folded continuation of one, or ordinary text
 * that append_line searches for keys. All output passes through append, which replaces NUL bytes,
 * and line ends are copied as they came.
 */
#include "ksip_dump.h"

#include <string.h>


// The length is fixed, so the output does not reveal how long the secret was.
static const char kMask[] = "****";

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

static bool starts_nocase(const char* p, const char* end, const char* word) {
  size_t n = strlen(word);
  // The bytes have no terminator, so the remaining length is checked before comparing.
  if (static_cast<size_t>(end - p) < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char a = p[i], b = word[i];
    // Only the input is lowered; word must already be in lower case.
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// True when the line is an Authorization or Proxy-Authorization header; *value is the
// first byte after the colon and its blanks.
static bool is_secret_header(const char* line, const char* end, const char** value) {
  if (line >= end) return false;
  const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(end - line)));
  if (!colon) return false;
  const char* name_end = colon;
  while (name_end > line && is_blank(name_end[-1])) --name_end;
  size_t n = static_cast<size_t>(name_end - line);
  // The exact lengths make this a whole-name match, so a longer name with the same beginning does
  // not count.
  bool secret = (n == 13 && starts_nocase(line, name_end, "authorization")) ||
                (n == 19 && starts_nocase(line, name_end, "proxy-authorization"));
  if (!secret) return false;
  const char* v = colon + 1;
  while (v < end && is_blank(*v)) ++v;
  *value = v;
  return true;
}

static void append(CKSString& out, const char* from, const char* to) {
  for (const char* p = from; p < to;) {
    const char* nul = static_cast<const char*>(memchr(p, '\0', static_cast<size_t>(to - p)));
    const char* stop = nul ? nul : to;
    // Passes NUL-free runs only, each with its explicit length; the NUL between two runs becomes a
    // dot.
    if (stop > p) out += CKSString(p, static_cast<int>(stop - p));
    if (!nul) break;
    out += '.';
    p = nul + 1;
  }
}

// A line without its end: "inline:" keys masked up to "|", blank, ";" or the line end.
static void append_line(CKSString& out, const char* p, const char* end) {
  while (p < end) {
    const char* hit = nullptr;
    for (const char* q = p; q + 7 <= end; ++q)
      if ((*q == 'i' || *q == 'I') && starts_nocase(q, end, "inline:")) {
        hit = q;
        break;
      }
    if (!hit) break;
    const char* key = hit + 7;
    // Copies the text before the key together with the "inline:" label itself, so
    // "inline:abc|2^20" prints as "inline:****|2^20".
    append(out, p, key);
    const char* key_end = key;
    while (key_end < end && *key_end != '|' && *key_end != ';' && !is_blank(*key_end) && *key_end != '\r') ++key_end;
    if (key_end > key) out += kMask;
    // The search resumes at the delimiter, so further keys on the same line are masked as well.
    p = key_end;
  }
  append(out, p, end);
}

void ksip_dump_text(const char* data, int length, CKSString& out) {
  out.Empty();
  if (!data || length <= 0) return;
  const char* p = data;
  const char* end = data + length;
  bool in_secret = false;  // folded lines of a secret header are masked too
  while (p < end) {
    const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* line_end = lf ? lf : end;
    // A carriage return is kept out of the content, so it is neither masked nor counted as part of
    // a value.
    const char* content_end = line_end > p && line_end[-1] == '\r' ? line_end - 1 : line_end;
    const char* value = nullptr;
    // An empty line fails this test and falls through to the last branch, which ends the secret
    // state.
    if (in_secret && p < content_end && is_blank(*p)) {
      const char* v = p;
      while (v < content_end && is_blank(*v)) ++v;
      // The leading blanks are kept, so the folding stays visible in the trace.
      append(out, p, v);
      if (v < content_end) out += kMask;
    } else if (is_secret_header(p, content_end, &value)) {
      in_secret = true;
      append(out, p, value);
      if (value < content_end) out += kMask;
    } else {
      in_secret = false;
      append_line(out, p, content_end);
    }
    // Adds the line end unchanged; a last line without a line feed adds nothing beyond its bytes.
    append(out, content_end, lf ? lf + 1 : end);
    p = lf ? lf + 1 : end;
  }
}
