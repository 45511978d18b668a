/*
 * Turns percent escapes in URI texts into bytes and back. Both directions work on a pointer and a
 * length, stop at a NUL, and empty the output before they read the input, so the input must not
 * lie in the output's own buffer. The CKSString forms work from a second string for that reason,
 * while the span forms pass the pointer straight on.
 */
#include "ksip_escape.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

// The hexadecimal number after a "%" at p (end bounds the text), read as "%2x" reads
// it but without looking past end; -1 when none is read.
static int scan_hex(const char* p, const char* end) {
  while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
  char digits[3] = {0, 0, 0};
  for (int i = 0; i < 2 && p + i < end && p[i] != '\0'; ++i) digits[i] = p[i];
  unsigned value;
  // The scan also takes a sign, so "-1" reads as 0xffffffff; the mask makes that 255 and leaves -1
  // to mean failure alone.
  return sscanf(digits, "%2x", &value) == 1 ? static_cast<int>(value & 0xff) : -1;
}

void ksip_unescape(const char* text, int length, CKSString& out) {
  out.Empty();
  if (!text || length <= 0) return;
  char* buffer = out.GetBuffer(length);
  int n = 0;
  const char* end = text + length;
  for (const char* p = text; p < end && *p != '\0';) {
    if (*p != '%') {
      buffer[n++] = *p++;
      continue;
    }
    if (end - p < 3) break;
    int byte = scan_hex(p + 1, end);
    if (byte >= 0) {
      buffer[n++] = static_cast<char>(byte);
      // Three characters are consumed even when the scan used one digit: "%4g" gives the byte 4
      // and no "g".
      p += 3;
    } else {
      buffer[n++] = *p++;
    }
  }
  out.ReleaseBuffer(n);
}

void ksip_unescape_span(const TKSpan& text, CKSString& out) { ksip_unescape(text.ptr, text.len, out); }

void ksip_unescape(const CKSString& text, CKSString& out) {
  CKSString source(text);  // out may be text itself
  ksip_unescape(source.GetString(), source.GetLength(), out);
}

static bool needs_escape(unsigned char c) {
  // strchr also finds the terminator, hence the test for 0.
  return c == '\n' || c == '\r' || (c != 0 && strchr("$%&+,/:;=?@", c) != nullptr);
}

void ksip_escape(const char* text, int length, CKSString& out) {
  out.Empty();
  if (!text || length <= 0) return;
  static const char kHex[] = "0123456789ABCDEF";
  // Room for the worst case, three bytes out for one in, as "/" becomes "%2F".
  char* buffer = out.GetBuffer(length * 3);
  int n = 0;
  for (int i = 0; i < length && text[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (needs_escape(c)) {
      buffer[n++] = '%';
      buffer[n++] = kHex[c >> 4];
      buffer[n++] = kHex[c & 15];
    } else {
      buffer[n++] = static_cast<char>(c);
    }
  }
  out.ReleaseBuffer(n);
}

void ksip_escape_string(const CKSString& text, CKSString& out) {
  CKSString source(text);
  ksip_escape(source.GetString(), source.GetLength(), out);
}

void ksip_escape_span(const TKSpan& text, CKSString& out) { ksip_escape(text.ptr, text.len, out); }
