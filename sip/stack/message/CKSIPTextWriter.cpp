/*
 * Appends message text to a fixed buffer, or merely adds up its length when there is no buffer.
 * The other output methods go through Put, which holds the capacity check, so counting and writing
 * runs give the same length for the same calls. An overflow is sticky: later output is dropped and
 * the length stays where it was. Callers therefore check Overflowed once at the end, after
 * Terminate, which can set it too.
 */
#include "CKSIPTextWriter.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

void CKSIPTextWriter::Put(const char* bytes, int64_t n) {
  if (n <= 0) return;
  if (m_base) {
    // A piece that does not fit is dropped whole, never cut. Comparing with the remaining room
    // avoids a sum that could overflow.
    if (m_overflow || n > m_capacity - m_length) {
      m_overflow = true;
      return;
    }
    memcpy(m_base + m_length, bytes, static_cast<size_t>(n));
  }
  m_length += n;
}

void CKSIPTextWriter::PutText(const char* text) {
  if (text) Put(text, static_cast<int64_t>(strlen(text)));
}

void CKSIPTextWriter::PutChar(char c) { Put(&c, 1); }

void CKSIPTextWriter::PutUnsigned(uint32_t value) {
  char digits[16];
  int n = snprintf(digits, sizeof digits, "%u", value);
  Put(digits, n);
}

void CKSIPTextWriter::PutHeader(const char* name, int name_length, const char* value, int value_length) {
  Put(name, name_length);
  Put(": ", 2);
  Put(value, value_length);
  Put("\r\n", 2);
}

static bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The name of a Via parameter, blanks around it left out.
static bool param_named(const char* p, const char* end, const char* name, size_t length) {
  while (p < end && is_white(*p)) ++p;
  const char* name_end = p;
  while (name_end < end && *name_end != '=' && !is_white(*name_end)) ++name_end;
  return static_cast<size_t>(name_end - p) == length && strncasecmp(p, name, length) == 0;
}

static bool param_has_value(const char* p, const char* end) { return memchr(p, '=', static_cast<size_t>(end - p)); }

// With rport 5060 and address A, "Via: h;rport;received=x, k" becomes "Via:
// h;rport=5060;received=A, k": the bare rport is filled in, the old received is skipped, and the
// tail from the comma on is copied unchanged.
void CKSIPTextWriter::PutViaWithReceived(const char* line, int line_length, const char* address, bool quoted,
                                         int rport) {
  const char* end = line + line_length;
  const char* comma = static_cast<const char*>(memchr(line, ',', static_cast<size_t>(line_length)));
  const char* value_end = comma ? comma : end;
  while (value_end > line && is_white(value_end[-1])) --value_end;
  // The parameters, cut at semicolons outside quoted strings; the piece before the first
  // is the header name and the sent-by.
  const char* piece = line;
  bool in_quotes = false;
  for (const char* p = line;; ++p) {
    if (p < value_end && *p == '"') in_quotes = !in_quotes;
    if (p < value_end && (*p != ';' || in_quotes)) continue;
    // Only the first piece starts at the line itself; later ones start at their semicolon, hence
    // the piece + 1 in the name tests.
    if (piece == line) {
      Put(piece, p - piece);
    } else if (param_named(piece + 1, p, "received", 8)) {
      // Replaced by the one below.
    } else if (rport > 0 && param_named(piece + 1, p, "rport", 5) && !param_has_value(piece + 1, p)) {
      Put(";rport=", 7);
      PutUnsigned(static_cast<uint32_t>(rport));
    } else {
      Put(piece, p - piece);
    }
    if (p >= value_end) break;
    piece = p;
  }
  Put(";received=", 10);
  if (quoted) PutChar('"');
  PutText(address);
  if (quoted) PutChar('"');
  Put(value_end, end - value_end);
}

void CKSIPTextWriter::Advance(int64_t n) {
  // Room is 0 while counting, so advancing a counting writer by more than 0 marks an overflow.
  if (n < 0 || n > Room()) {
    m_overflow = true;
    return;
  }
  m_length += n;
}

void CKSIPTextWriter::Terminate() {
  if (!m_base) return;
  // The NUL needs a place of its own: 10 characters in a buffer of 10 count as an overflow.
  if (m_overflow || m_length >= m_capacity) {
    m_overflow = true;
    return;
  }
  m_base[m_length] = '\0';
}
