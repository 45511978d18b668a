#include "CKSIPWVia.h"

#include <string.h>

#include "util/ksip_error.h"
#include "ksip_text.h"

CKSIPWVia::CKSIPWVia() { Clear(); }

void CKSIPWVia::Clear() {
  m_transport = KSIP_TRANSPORT_OTHER;
  m_host.Clear();
  m_port = 5060;
  m_nextValue = -1;
  m_params.Clear();
  m_paramList.Clear();
  m_error = 0;
}

void CKSIPWVia::Reset() {
  CKSIPWBase::Reset();
  m_paramList.Reset();
}

// Decimal digits at p (bounded by end), saturating well above any port.
static int32_t read_number(const char* p, const char* end) {
  int32_t n = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    if (n < 100000000) n = n * 10 + (*p - '0');
    ++p;
  }
  return n;
}

int CKSIPWVia::Parse(char* text, int length) {
  Reset();
  if (!text || length <= 0) return m_state;
  TakeText(text, length);
  Clear();
  char* end = text + length;
  if (length < 4 || ksip_strnicmp(text, "SIP/", 4) != 0) return Fail(KSIP_ERR_VIA_MISSING_SIP_KW);

  char* element_end = static_cast<char*>(memchr(text, ',', static_cast<size_t>(length)));
  if (element_end)
    m_nextValue = static_cast<int32_t>(element_end + 1 - text);
  else
    element_end = end;
  while (element_end > text && (element_end[-1] == ' ' || element_end[-1] == '\t')) --element_end;

  char* version = text + 4;
  char* slash = static_cast<char*>(memchr(version, '/', static_cast<size_t>(element_end > version ? element_end - version : 0)));
  if (!slash || slash - version < 2) return Fail(KSIP_ERR_VIA_MISSING_PROTOCOL);

  char* transport = slash + 1;
  size_t rest = static_cast<size_t>(element_end > transport ? element_end - transport : 0);
  char* blank = static_cast<char*>(memchr(transport, ' ', rest));
  if (!blank) blank = static_cast<char*>(memchr(transport, '\t', rest));
  if (!blank) return Fail(KSIP_ERR_VIA_MISSING_HOST);
  if (blank - transport >= 3) {
    if (ksip_strnicmp(transport, "TCP", 3) == 0)
      m_transport = KSIP_TRANSPORT_TCP;
    else if (ksip_strnicmp(transport, "UDP", 3) == 0)
      m_transport = KSIP_TRANSPORT_UDP;
    else if (ksip_strnicmp(transport, "TLS", 3) == 0)
      m_transport = KSIP_TRANSPORT_TLS;
  }

  char* sent_by = blank;
  while (sent_by < element_end && (*sent_by == ' ' || *sent_by == '\t' || *sent_by == '\r' || *sent_by == '\n'))
    ++sent_by;
  char* semi = static_cast<char*>(memchr(sent_by, ';', static_cast<size_t>(element_end - sent_by)));
  char* sent_by_end = semi ? semi : element_end;
  if (semi) m_params = TKSpan(semi, static_cast<int32_t>(element_end - semi));

  size_t span = static_cast<size_t>(sent_by_end - sent_by);
  char* colon = nullptr;
  char* bracket = static_cast<char*>(memchr(sent_by, '[', span));
  if (bracket) {
    char* close = static_cast<char*>(memchr(bracket, ']', static_cast<size_t>(sent_by_end - bracket)));
    if (close) colon = static_cast<char*>(memchr(close, ':', static_cast<size_t>(sent_by_end - close)));
  } else {
    colon = static_cast<char*>(memchr(sent_by, ':', span));
  }
  if (colon) m_port = read_number(colon + 1, sent_by_end);
  char* host_end = colon ? colon : sent_by_end;
  // White space before ";" or ":" (folds included) separates, it is not the host's.
  while (host_end > sent_by && (host_end[-1] == ' ' || host_end[-1] == '\t' || host_end[-1] == '\r' || host_end[-1] == '\n'))
    --host_end;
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
  m_nextValue = other.m_nextValue;
  m_params = other.m_params.Rebased(other.m_text, m_text);
  CopyList(m_paramList, m_params.ptr, other.m_paramList);
  return CopyDone(other);
}
