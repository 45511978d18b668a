#include "CKSIPTextWriter.h"

#include <stdio.h>
#include <string.h>

void CKSIPTextWriter::Put(const char* bytes, int64_t n) {
  if (n <= 0) return;
  if (m_base) {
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

void CKSIPTextWriter::PutViaWithReceived(const char* line, int line_length, const char* address, bool quoted) {
  const char* end = line + line_length;
  const char* comma = static_cast<const char*>(memchr(line, ',', static_cast<size_t>(line_length)));
  const char* value_end = comma ? comma : end;
  while (value_end > line && is_white(value_end[-1])) --value_end;
  Put(line, value_end - line);
  Put(";received=", 10);
  if (quoted) PutChar('"');
  PutText(address);
  if (quoted) PutChar('"');
  Put(value_end, end - value_end);
}

void CKSIPTextWriter::Advance(int64_t n) {
  if (n < 0 || n > Room()) {
    m_overflow = true;
    return;
  }
  m_length += n;
}

void CKSIPTextWriter::Terminate() {
  if (!m_base) return;
  if (m_overflow || m_length >= m_capacity) {
    m_overflow = true;
    return;
  }
  m_base[m_length] = '\0';
}
