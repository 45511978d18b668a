/*
 * Wraps the stack's message parser and, given a label, flattens the message into a trace list that
 * GetHeader searches and a history record can take over. The constructors lead to Load, except for
 * a message passed without a label, which is shared and gets no trace. Once the trace is taken,
 * GetHeader answers null, so headers must be read before that.
 */
#include "SmSIPmessage.h"

#include <ctype.h>
#include <string.h>

#include "common2/src/base/xkvlist.h"
#include "sip/stack/message/CKSIPHdrIterator.h"
#include "sip/stack/message/ksip_method.h"

namespace {

// Both names must end together; "Content-Type" equals "content_type".
bool same_name(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a == '-' ? '_' : static_cast<char>(tolower(static_cast<unsigned char>(*a)));
    char y = *b == '-' ? '_' : static_cast<char>(tolower(static_cast<unsigned char>(*b)));
    if (x != y) return false;
    if (!x) return true;
  }
}

CKSString span_text(const TKSpan& s) { return s.ptr && s.len > 0 ? CKSString(s.ptr, s.len) : CKSString(); }

}  // namespace

int sm_message_kind_code(const CKSIPWMessage* message) {
  if (!message) return 0;
  return message->IsRequest() ? message->GetMethodId() : message->GetStatusCode();
}

SmSIPmessage::SmSIPmessage(const char* label, CKSIPWMessage* message, bool copy) {
  if (!message) return;
  if (label) {
    // Without copy the text still belongs to the message passed in, which must then outlive this
    // object.
    Load(label, message->MessageStart(), message->MessageLength(), copy);
    return;
  }
  m_shared.Assign(message);
  CopyFrom(*message);
}

SmSIPmessage::SmSIPmessage(const char* label, const std::string& text, bool copy) {
  Load(label, text.data(), static_cast<int>(text.size()), copy);
}

SmSIPmessage::SmSIPmessage(const char* label, const char* bytes, int length, bool copy) {
  Load(label, bytes, length, copy);
}

SmSIPmessage::~SmSIPmessage() {
  if (m_trace) xkvlist_free(m_trace);
  m_shared.Reset();
  delete[] m_copy;
}

void SmSIPmessage::Load(const char* label, const char* bytes, int length, bool copy) {
  if (!bytes || length < 0) return;
  char* text = const_cast<char*>(bytes);
  if (copy) {
    delete[] m_copy;
    // The extra byte holds a terminator that length does not count.
    m_copy = new char[static_cast<size_t>(length) + 1];
    memcpy(m_copy, bytes, static_cast<size_t>(length));
    m_copy[length] = '\0';
    text = m_copy;
  }
  if (label) {
    if (m_trace) xkvlist_free(m_trace);
    m_trace = xkvlist_new();
    // Noted before parsing, so even text that fails to parse leaves a trace with its first line.
    // Without a line feed that entry is empty.
    const char* end = static_cast<const char*>(memchr(text, '\n', static_cast<size_t>(length)));
    CKSString first;
    if (end) {
      int n = static_cast<int>(end - text);
      if (n > 0 && text[n - 1] == '\r') --n;
      first = CKSString(text, n);
    }
    xkvlist_add_string(m_trace, label, first.GetString());
  }
  Parse(text, length);
  // Stays 0 unless a trace is kept, the text parses and the body is not empty.
  m_body_is_sdp = 0;
  if (!m_trace || !IsParsed()) return;
  CKSIPHdrIterator it(MessageStart(), &Headers());
  for (int found = it.First(); found; found = it.Next())
    xkvlist_add_string(m_trace, span_text(it.GetName()).GetString(), span_text(it.GetValueSpan()).GetString());
  CKSString body = span_text(Body());
  if (!body.IsEmpty()) {
    CKSString type = span_text(m_contentType.Value());
    // A type must stand before the slash: in "application/sdp" the match is at 11.
    m_body_is_sdp = type.Find("/sdp") > 0 ? 1 : 0;
    body.Replace("\r\n", "|");
    xkvlist_add_string(m_trace, "content", body.GetString());
  }
}

int SmSIPmessage::KindCode() const { return sm_message_kind_code(this); }

void SmSIPmessage::KindText(CKSString& out) const {
  if (IsRequest()) {
    const char* name = ksip_method_name(GetMethodId());
    out = name ? name : "";
  } else {
    out = CKSString::Sprintf("%d", GetStatusCode());
  }
}

const char* SmSIPmessage::GetHeader(const char* name) const {
  if (!m_trace || !name) return nullptr;
  // Moves the list's cursor despite being const, so two walks of the same trace must not overlap.
  // The answered text belongs to the trace list.
  xkvlist_rewind(m_trace);
  bool first = true;
  while (XKVPair* pair = xkvlist_next(m_trace)) {
    const char* key = xkvpair_key(pair);
    // The first entry is the label's first line, not a header.
    if (first) {
      first = false;
      continue;
    }
    if (key && same_name(key, name)) return xkvpair_string(pair);
  }
  return nullptr;
}
