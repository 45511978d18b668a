/*
 * Finds the replaces header among a URI's headers and records where its Call-ID and tags lie.
 * OnParameter receives one name and value at a time and hands a set replaces value to SplitValue.
 * Nothing is unescaped: the recorded spans point into the parsed text and still hold their %XX
 * sequences, so they are usable only while that text is. CopyRebased moves them onto another
 * buffer.
 */
#include "CKSIPWReplacesParams.h"

#include "ksip_text.h"

void CKSIPWReplacesParams::Clear() {
  CKSIPWGenParams::Clear();
  m_value.Clear();
  m_callId.Clear();
  m_toTag.Clear();
  m_fromTag.Clear();
}

void CKSIPWReplacesParams::OnParameter(const TKSpan& name, const TKSpan& value) {
  if (name.len == 8 && ksip_strnicmp(name.ptr, "replaces", 8) == 0) {
    m_value = value;
    if (value.IsSet()) SplitValue(value);
  }
}

// The first "%3<c>" (c compared without regard to case) at or after p; null when none.
static char* find_escape(char* p, char* end, char c) {
  // An escape takes three characters, so the last possible start is end - 3, and one cut off by
  // end is not found.
  for (; p + 3 <= end; ++p)
    if (p[0] == '%' && p[1] == '3' && ksip_tolower(p[2]) == c) return p;
  return nullptr;
}

static int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ksip_tolower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Whether the %XX-unescaped span equals word without regard to case.
static bool unescaped_equals(const char* p, const char* end, const char* word) {
  while (p < end) {
    int c = static_cast<unsigned char>(*p);
    // A "%" without two hex digits after it stands for itself. "to%2Dtag" equals "to-tag": %2D
    // gives 2 * 16 + 13 = 45, which is "-".
    if (c == '%' && end - p >= 3 && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0) {
      c = hex_value(p[1]) * 16 + hex_value(p[2]);
      p += 3;
    } else {
      ++p;
    }
    // The end of word is tested first, so a longer span fails here instead of moving word past its
    // terminator.
    if (*word == '\0' || ksip_tolower(c) != ksip_tolower(*word)) return false;
    ++word;
  }
  return *word == '\0';
}

void CKSIPWReplacesParams::SplitValue(const TKSpan& value) {
  char* end = value.ptr + value.len;
  char* semi = find_escape(value.ptr, end, 'b');
  if (!semi) return;
  m_callId = TKSpan(value.ptr, static_cast<int32_t>(semi - value.ptr));
  char* p = semi + 3;
  // "a%3Bto-tag%3D1%3Bfrom-tag%3D2" gives Call-ID "a", to-tag "1" and from-tag "2". Other names
  // are passed over, and a repeated tag replaces the earlier one.
  while (p < end) {
    char* eq = find_escape(p, end, 'd');
    if (!eq) break;
    char* tag = eq + 3;
    char* next = find_escape(tag, end, 'b');
    char* tag_end = next ? next : end;
    TKSpan tag_span(tag, static_cast<int32_t>(tag_end - tag));
    if (unescaped_equals(p, eq, "to-tag"))
      m_toTag = tag_span;
    else if (unescaped_equals(p, eq, "from-tag"))
      m_fromTag = tag_span;
    if (!next) break;
    p = next + 3;
  }
}

int CKSIPWReplacesParams::CopyRebased(char* text, const CKSIPWReplacesParams& other) {
  // The spans are rebased only after CopyState has succeeded; on -1 they keep their former values.
  if (CopyState(text, other) != 0) return -1;
  m_value = other.m_value.Rebased(other.m_text, text);
  m_callId = other.m_callId.Rebased(other.m_text, text);
  m_toTag = other.m_toTag.Rebased(other.m_text, text);
  m_fromTag = other.m_fromTag.Rebased(other.m_text, text);
  return 0;
}
