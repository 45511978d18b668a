/*
 * Splits a URI into spans over the caller's text and works out where a request to it should go.
 * Parse and ParseAny both run DoParse, which resets the object, takes the text, lets Split cut it
 * into parts and then has m_paramList parse the parameter part in the same buffer. Because the
 * parts are pointers into that buffer, CopyFrom has to rebase each one. ksip_uri_get_target reads
 * a parsed URI together with its parameters and applies the defaults for port and transport.
 */
#include "CKSIPWURI.h"

#include <string.h>

#include "util/ksip_error.h"
#include "common2/src/base/CKSString.h"
#include "util/ksip_shared.h"
#include "ksip_text.h"

// Writable char because TKSpan holds a plain char pointer. A span on this array does not lie in
// m_text, so it must not be rebased like the parsed parts.
static char kAnonymous[] = "Anonymous";

CKSIPWURI::CKSIPWURI() { Clear(); }

void CKSIPWURI::Clear() {
  ClearOwn();
  m_paramList.Clear();
}

// Port 0 stands for "no port given"; Split never stores a 0 it has read, and ksip_uri_get_target
// relies on that to choose a default.
void CKSIPWURI::ClearOwn() {
  m_scheme = KSIP_SCHEME_NONE;
  m_schemeText.Clear();
  m_user.Clear();
  m_password.Clear();
  m_host.Clear();
  m_port = 0;
  m_params.Clear();
  m_paramText.Clear();
  m_headers.Clear();
  m_opaque.Clear();
  m_error = 0;
}

void CKSIPWURI::Reset() {
  // The base Reset (fields, then Clear) and the list's Reset, clearing the list once.
  ResetFields();
  ClearOwn();
  m_paramList.Reset();
}

struct SchemeName {
  const char* name;
  int32_t length;
  int32_t id;
};

// "sips" is what RFC 3261 peers send for the secure scheme.
static const SchemeName kSchemes[] = {
    {"sip", 3, KSIP_SCHEME_SIP},
    {"vodo", 4, KSIP_SCHEME_VODO},
    {"sips", 4, KSIP_SCHEME_VODO},
    {"tel", 3, KSIP_SCHEME_TEL},
};

// A host to send to: not empty and without control characters (a NUL would end the
// host where it is used).
static bool usable_host(const TKSpan& host) {
  if (!host.ptr || host.len <= 0) return false;
  for (int32_t i = 0; i < host.len; ++i) {
    unsigned char c = static_cast<unsigned char>(host.ptr[i]);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Returns 0 or an error code, and may leave parts already set when it fails. It needs the parts
// cleared beforehand, as m_scheme still being KSIP_SCHEME_NONE after the table search is what
// marks an unknown scheme.
int CKSIPWURI::Split() {
  char* text = m_text;
  char* end = text + m_length;
  char* colon = ksip_find_char(text, end, ':');
  if (!colon) return KSIP_ERR_URI_MISSING_SCHEME_COLON;
  int scheme_length = static_cast<int>(colon - text);
  // "a:x" stops here with the missing-scheme error, not the unsupported one, so ParseAny does not
  // keep it as opaque text either.
  if (scheme_length < 2) return KSIP_ERR_URI_MISSING_SCHEME;
  for (const SchemeName& s : kSchemes) {
    if (s.length == scheme_length && ksip_strnicmp(text, s.name, scheme_length) == 0) {
      m_scheme = s.id;
      break;
    }
  }
  if (m_scheme == KSIP_SCHEME_NONE) return KSIP_ERR_URI_SCHEME_NOT_SUPPORTED;
  // Done only once the scheme is recognised, so that text kept as opaque stays as it was received.
  // It also lets "SIP:" and "sip:" agree in IsEqual, which compares the scheme text.
  for (char* p = text; p < colon; ++p) *p = static_cast<char>(ksip_tolower(static_cast<unsigned char>(*p)));
  m_schemeText = TKSpan(text, scheme_length);

  char* user = colon + 1;
  char* host_part = user;
  char* at = ksip_find_char(user, end, '@');
  if (at) {
    if (at == end - 1) return KSIP_ERR_URI_INVALID_FORMAT;
    // The search starts one character in, so a leading ":" belongs to the user: ":x@h" has the
    // user ":x" and no password.
    char* password = ksip_find_char(user + 1, at, ':');
    if (password) {
      if (at - password - 1 == 0) return KSIP_ERR_URI_MISSING_PASSWORD;
      m_password = TKSpan(password + 1, static_cast<int32_t>(at - password - 1));
    }
    char* user_end = password ? password : at;
    if (user_end == user) return KSIP_ERR_URI_MISSING_PASSWORD;
    m_user = TKSpan(user, static_cast<int32_t>(user_end - user));
    host_part = at + 1;
  }

  // The URI's last character is never taken as a separator.
  char* last = end - 1;
  char* semi = ksip_find_char(host_part, last, ';');
  char* question = ksip_find_char(host_part, last, '?');
  // Once this has passed, a ";" comes before any "?", so the parameter length computed below
  // cannot be negative. "h;a?b" is accepted, "h?b;a" is not.
  if (semi && question && question < semi) return KSIP_ERR_URI_INVALID_HEADERS_ORDER;
  char* host_end = semi ? semi : (question ? question : end);
  if (semi) {
    char* params_end = question ? question : end;
    // For "sip:bob@h:5070;lr?a=b" m_params is ";lr", m_paramText "lr" and m_headers "?a=b", which
    // leaves "h:5070" for the host and port.
    m_params = TKSpan(semi, static_cast<int32_t>(params_end - semi));
    m_paramText = TKSpan(semi + 1, static_cast<int32_t>(params_end - semi - 1));
  }
  if (question) m_headers = TKSpan(question, static_cast<int32_t>(end - question));

  // The empty host is tested first, since host_end[-1] would then be the separator in front of the
  // host. The second test refuses a colon with no port after it.
  if (host_end == host_part || host_end[-1] == ':') return KSIP_ERR_URI_INVALID_FORMAT;
  char* port_colon = nullptr;
  // The colons inside an IPv6 reference are not port separators, so the search begins at the "]":
  // "[::1]:5070" gives host "[::1]" and port 5070.
  char* bracket = ksip_find_char(host_part, host_end, '[');
  if (bracket) {
    char* close = ksip_find_char(bracket, host_end, ']');
    if (close) port_colon = ksip_find_char(close, host_end, ':');
  } else {
    port_colon = ksip_find_char(host_part, host_end, ':');
  }
  if (port_colon) {
    // A port is digits only and names a real port: a request must never go to a port
    // the URI does not say, nor to a host it leaves out.
    char* p = port_colon + 1;
    while (p < host_end && (*p == ' ' || *p == '\t')) ++p;
    if (p == host_end) return KSIP_ERR_URI_INVALID_FORMAT;
    int32_t port = 0;
    for (; p < host_end; ++p) {
      if (*p < '0' || *p > '9') return KSIP_ERR_URI_INVALID_FORMAT;
      port = port * 10 + (*p - '0');
      // Tested after each digit, so port is at most 65535 * 10 + 9 = 655359 before it is refused,
      // and a long run of digits cannot overflow it.
      if (port > 65535) return KSIP_ERR_URI_INVALID_FORMAT;
    }
    if (port == 0) return KSIP_ERR_URI_INVALID_FORMAT;
    m_port = port;
    m_host = TKSpan(host_part, static_cast<int32_t>(port_colon - host_part));
  } else {
    m_host = TKSpan(host_part, static_cast<int32_t>(host_end - host_part));
  }
  // Also catches a port without a host: ":5070" gets this far with a host of length 0.
  if (!usable_host(m_host)) return KSIP_ERR_URI_INVALID_FORMAT;
  return 0;
}

// An absoluteURI (RFC 3261 section 25): a scheme of a letter and then letters, digits,
// "+", "-" and "."; a colon; and at least one further character, none of them white
// space, a control character or one that no URI holds unescaped.
static bool is_absolute_uri(const char* text, int length) {
  const char* colon = static_cast<const char*>(memchr(text, ':', static_cast<size_t>(length)));
  if (!colon || colon == text || colon == text + length - 1) return false;
  if (!((*text >= 'a' && *text <= 'z') || (*text >= 'A' && *text <= 'Z'))) return false;
  for (const char* p = text + 1; p < colon; ++p) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      return false;
  }
  for (const char* p = colon + 1; p < text + length; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Bytes from 0x80 up are refused along with DEL, so raw UTF-8 text does not pass.
    if (c <= 0x20 || c >= 0x7F || strchr("<>\"{}|\\^`", c)) return false;
  }
  return true;
}

int CKSIPWURI::DoParse(char* text, int length, bool opaque) {
  Reset();
  // Not an error: the state is the one Reset leaves, and m_error is 0.
  if (!text || length <= 0) return m_state;
  TakeText(text, length);  // Reset has cleared every part
  int error = Split();
  // Only an unknown scheme falls back to opaque text. A malformed "sip" URI fails in ParseAny just
  // as in Parse. The check also proves that there is a colon, so the memchr below cannot return
  // null.
  if (error == KSIP_ERR_URI_SCHEME_NOT_SUPPORTED && opaque && is_absolute_uri(text, length)) {
    // Drops the parts and the list but does not touch m_text, which the spans set next lie in.
    // "mailto:a@b" becomes scheme text "mailto" and opaque part "a@b".
    Clear();
    char* colon = static_cast<char*>(memchr(text, ':', static_cast<size_t>(length)));
    m_scheme = KSIP_SCHEME_OTHER;
    m_schemeText = TKSpan(text, static_cast<int32_t>(colon - text));
    m_opaque = TKSpan(colon + 1, static_cast<int32_t>(text + length - colon - 1));
    m_state = KSIP_STATE_PARSED;
    return m_state;
  }
  if (error) return Fail(error);
  if (m_params.IsSet()) {
    // The list gets the text with its leading ";". An empty list is accepted; any other outcome
    // but parsed fails the whole URI with the list's error.
    int list = m_paramList.Parse(m_params.ptr, m_params.len);
    if (list != KSIP_STATE_EMPTY && list != KSIP_STATE_PARSED) return Fail(m_paramList.GetError());
  }
  m_state = KSIP_STATE_PARSED;
  return m_state;
}

int CKSIPWURI::Parse(char* text, int length) { return DoParse(text, length, false); }

int CKSIPWURI::ParseAny(char* text, int length) { return DoParse(text, length, true); }

TKSpan CKSIPWURI::GetUser() { return GetUserConst(); }

// Without a host, as in an opaque or cleared URI, the unset span is returned as it is, not the
// substitute name.
TKSpan CKSIPWURI::GetUserConst() const {
  if (m_user.IsSet() || !m_host.IsSet()) return m_user;
  return TKSpan(kAnonymous, 9);
}

// Each span keeps its offset but moves from other's text to this object's m_text. CopyList needs
// m_params already rebased, because its pointer tells where the list's text begins in the new
// buffer.
int CKSIPWURI::CopyFrom(const CKSIPWURI& other) {
  if (!CanCopyFrom(other)) return -1;
  const char* from = other.m_text;
  m_scheme = other.m_scheme;
  m_schemeText = other.m_schemeText.Rebased(from, m_text);
  m_user = other.m_user.Rebased(from, m_text);
  m_password = other.m_password.Rebased(from, m_text);
  m_host = other.m_host.Rebased(from, m_text);
  m_port = other.m_port;
  m_params = other.m_params.Rebased(from, m_text);
  m_paramText = other.m_paramText.Rebased(from, m_text);
  m_headers = other.m_headers.Rebased(from, m_text);
  m_opaque = other.m_opaque.Rebased(from, m_text);
  CopyList(m_paramList, m_params.ptr, other.m_paramList);
  return CopyDone(other);
}

// On -1 the host, port and transport arguments are left unchanged.
int ksip_uri_get_target(const CKSIPWURI* uri, CKSString& host, int& port, int& transport) {
  if (!uri || !uri->IsParsed() || uri->m_scheme == KSIP_SCHEME_OTHER) return -1;
  // The secure scheme never goes out in clear unless a parameter says so.
  transport = uri->m_scheme == KSIP_SCHEME_VODO ? 3 : 1;
  const CKSIPWURIParams& params = uri->m_paramList;
  // An maddr that names no usable host leaves the URI's own.
  const TKSpan& h = params.m_maddr.IsSet() && usable_host(params.m_maddr) ? params.m_maddr : uri->m_host;
  host = h.IsSet() ? CKSString(h.ptr, h.len) : CKSString();
  const TKSpan& t = params.m_transport;
  // The value must be exactly one of the three names, in any letter case; another value leaves the
  // scheme's default in place.
  if (t.IsSet() && t.len == 3) {
    if (ksip_strnicmp(t.ptr, "TCP", 3) == 0)
      transport = 2;
    else if (ksip_strnicmp(t.ptr, "UDP", 3) == 0)
      transport = 1;
    else if (ksip_strnicmp(t.ptr, "TLS", 3) == 0)
      transport = 3;
  }
  // Has to follow the transport choice, since the default depends on it: "sip:h;transport=tls"
  // goes to 5061, and "sips:h;transport=tcp" to 5060.
  port = uri->m_port != 0 ? uri->m_port : (transport == 3 ? 5061 : 5060);
  return 0;
}

int CKSIPWURI::IsEqual(const CKSIPWURI& other) const {
  // An absent port is 0 here, so "sip:h" and "sip:h:5060" differ although both lead to port 5060.
  return m_scheme == other.m_scheme && ksip_span_equal(m_schemeText, other.m_schemeText) &&
                 ksip_span_equal(m_user, other.m_user) && ksip_span_equal(m_password, other.m_password) &&
                 ksip_span_equal(m_host, other.m_host) && m_port == other.m_port &&
                 ksip_span_equal(m_headers, other.m_headers) && ksip_span_equal(m_opaque, other.m_opaque)
             ? 1
             : 0;
}
