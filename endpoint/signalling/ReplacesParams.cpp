/*
 * Splits a Replaces value in two steps: ParseValue cuts off the Call-ID itself and leaves the rest
 * to the inherited parser, which reports the tags through OnParameter.
 */
#include "ReplacesParams.h"

#include <string.h>
#include <strings.h>


namespace {

// The lengths must agree first, as a span carries its own length and "to-tag2" must not match
// "to-tag".
bool name_is(const TKSpan& name, const char* text) {
  const size_t n = strlen(text);
  return name.ptr && static_cast<size_t>(name.len) == n && strncasecmp(name.ptr, text, n) == 0;
}

CKSString span_text(const TKSpan& s) { return s.ptr && s.len > 0 ? CKSString(s.ptr, s.len) : CKSString(); }

}  // namespace

int ReplacesParams::ParseValue(const CKSString& value) {
  Clear();
  m_callId.Empty();
  m_fromTag.Empty();
  m_toTag.Empty();
  CKSString text = value;
  text.TrimLeft();
  text.TrimRight();
  const int semi = text.Find(';');
  // "a@b;to-tag=1;from-tag=2" gives the Call-ID "a@b" and leaves ";to-tag=1;from-tag=2" to the
  // parser.
  m_callId = semi < 0 ? text : text.Left(semi);
  m_callId.TrimRight();
  if (m_callId.IsEmpty()) return 0;
  if (semi < 0) return 1;
  // The list parses in place: its spans point into a text of its own.
  m_text = text.Mid(semi);
  const int n = m_text.GetLength();
  int r = Parse(m_text.GetBuffer(n), n);
  m_text.ReleaseBuffer(n);
  return r == KSIP_STATE_PARSED ? 1 : 0;
}

void ReplacesParams::OnParameter(const TKSpan& name, const TKSpan& value) {
  if (name_is(name, "to-tag"))
    m_toTag = span_text(value);
  else if (name_is(name, "from-tag"))
    m_fromTag = span_text(value);
}
