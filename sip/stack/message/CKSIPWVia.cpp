/*
 * Parses the first of possibly several comma-separated Via values into spans over the caller's
 * text. Parse works from left to right through protocol, transport and sent-by, then has
 * m_paramList parse the parameters in the same buffer. A caller reaches the following value
 * through m_nextValue. The spans depend on the text, so CopyFrom rebases them.
 */
#include "CKSIPWVia.h"

#include <string.h>

#include "util/ksip_error.h"
#include "ksip_text.h"

CKSIPWVia::CKSIPWVia() { Clear(); }

void CKSIPWVia::Clear() {
  ClearOwn();
  m_paramList.Clear();
}

void CKSIPWVia::ClearOwn() {
  m_transport = KSIP_TRANSPORT_OTHER;
  m_host.Clear();
  m_port = 5060;
  m_nextValue = -1;
  m_params.Clear();
  m_error = 0;
}

void CKSIPWVia::Reset() {
  // The base Reset (fields, then Clear) and the list's Reset, clearing the list once.
  ResetFields();
  ClearOwn();
  m_paramList.Reset();
}

// Decimal digits at p (bounded by end), saturating well above any port.
static int32_t read_number(const char* p, const char* end) {
  int32_t n = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    // Growth stops at nine digits: the largest result is 99999999 * 10 + 9 = 999999999, which fits
    // int32_t however many digits follow.
    if (n < 100000000) n = n * 10 + (*p - '0');
    ++p;
  }
  return n;
}

// White space may surround every "/" of the sent-protocol, the ":" of the sent-by and
// the ";" and "=" of the parameters; none of it belongs to a part.
int CKSIPWVia::Parse(char* text, int length) {
  Reset();
  if (!text || length <= 0) return m_state;
  TakeText(text, length);  // Reset has cleared every part
  char* end = text + length;
  char* p = ksip_skip_lws(text, end);
  if (end - p < 3 || ksip_strnicmp(p, "SIP", 3) != 0) return Fail(KSIP_ERR_VIA_MISSING_SIP_KW);
  p = ksip_skip_lws(p + 3, end);
  if (p >= end || *p != '/') return Fail(KSIP_ERR_VIA_MISSING_SIP_KW);

  // In "SIP/2.0/UDP a,SIP/2.0/TCP b" the comma is at offset 13, so m_nextValue is 14. Everything
  // after this is bounded by element_end, which keeps the second value out of the first one's
  // parts.
  char* element_end = ksip_find_char(text, end, ',');
  if (element_end)
    m_nextValue = static_cast<int32_t>(element_end + 1 - text);
  else
    element_end = end;
  element_end = ksip_trim_lws(text, element_end);

  char* version = ksip_skip_lws(p + 1, element_end);
  char* slash = ksip_find_char(version, element_end, '/');
  if (!slash || ksip_trim_lws(version, slash) - version < 2) return Fail(KSIP_ERR_VIA_MISSING_PROTOCOL);

  char* transport = ksip_skip_lws(slash + 1, element_end);
  char* blank = transport;
  while (blank < element_end && !ksip_is_lws(*blank)) ++blank;
  // A transport that runs to the end has no sent-by after it. As element_end was trimmed, a blank
  // found before it means that something follows.
  if (blank >= element_end) return Fail(KSIP_ERR_VIA_MISSING_HOST);
  // An unknown transport is no error; m_transport stays KSIP_TRANSPORT_OTHER.
  if (blank - transport >= 3) {
    if (ksip_strnicmp(transport, "TCP", 3) == 0)
      m_transport = KSIP_TRANSPORT_TCP;
    else if (ksip_strnicmp(transport, "UDP", 3) == 0)
      m_transport = KSIP_TRANSPORT_UDP;
    else if (ksip_strnicmp(transport, "TLS", 3) == 0)
      m_transport = KSIP_TRANSPORT_TLS;
  }

  char* sent_by = ksip_skip_lws(blank, element_end);
  char* semi = ksip_find_char(sent_by, element_end, ';');
  char* sent_by_end = semi ? semi : element_end;
  if (semi) m_params = TKSpan(semi, static_cast<int32_t>(element_end - semi));

  char* colon = nullptr;
  char* bracket = ksip_find_char(sent_by, sent_by_end, '[');
  // Only a colon after the "]" starts a port, so the colons of an IPv6 address stay in the host.
  if (bracket) {
    char* close = ksip_find_char(bracket, sent_by_end, ']');
    if (close) colon = ksip_find_char(close, sent_by_end, ':');
  } else {
    colon = ksip_find_char(sent_by, sent_by_end, ':');
  }
  // Without a colon the 5060 set by ClearOwn stands. "h : 5070" gives port 5070 and, after the
  // trim below, host "h".
  if (colon) m_port = read_number(ksip_skip_lws(colon + 1, sent_by_end), sent_by_end);
  char* host_end = ksip_trim_lws(sent_by, colon ? colon : sent_by_end);
  m_host = TKSpan(sent_by, static_cast<int32_t>(host_end - sent_by));

  if (m_params.IsSet()) {
    int list = m_paramList.Parse(m_params.ptr, m_params.len);
    if (list != KSIP_STATE_EMPTY && list != KSIP_STATE_PARSED) return Fail(m_paramList.GetError());
  }
  m_state = KSIP_STATE_PARSED;
  return m_state;
}

int CKSIPWVia::CopyFrom(const CKSIPWVia& other) {
  if (!CanCopyFrom(other)) return -1;
  m_transport = other.m_transport;
  m_host = other.m_host.Rebased(other.m_text, m_text);
  m_port = other.m_port;
  // An offset, not a pointer, so it holds for the copied text without rebasing.
  m_nextValue = other.m_nextValue;
  m_params = other.m_params.Rebased(other.m_text, m_text);
  CopyList(m_paramList, m_params.ptr, other.m_paramList);
  return CopyDone(other);
}
