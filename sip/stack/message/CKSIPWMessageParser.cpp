// The in-place parser of CKSIPWMessage: start line, headers with folding, the single-
// valued headers, the body by Content-Length. Written for stream and datagram input:
// state 1 complete, 2 more text needed (parse the whole text again), 3 not a message.
// A well-framed message that breaks a rule of the grammar (a bad number, a missing or
// repeated header, an unusable Request-URI, another version) is parsed to the end of
// its headers all the same and ends in state 3 with the answer its sender is owed, so
// that a request can be answered instead of being retransmitted into silence.
#include <string.h>

#include "CKSIPWMessage.h"
#include "util/ksip_error.h"
#include "ksip_header.h"
#include "ksip_method.h"
#include "ksip_text.h"

// A descriptor holds 16-bit offsets and lengths from the message start and an 8-bit
// value offset; headers beyond them could not be indexed or copied correctly.
static const int kMaxHeaderEnd = 65535;
static const int kMaxValueOffset = 255;

// Reason phrases of the answers to refused requests.
static const char kBadRequestUri[] = "Bad Request-URI";
static const char kBadContentLength[] = "Bad Content-Length";
static const char kBadRegisterContact[] = "Bad Contact";

static char* find_lf(char* from, char* end) {
  return ksip_find_char(from, end, '\n');
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }
static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 1 to max_digits decimal digits and nothing else; their value in out.
static bool read_digits(const char* p, const char* end, int max_digits, uint64_t* out) {
  if (end - p < 1 || end - p > max_digits) return false;
  uint64_t n = 0;
  for (; p < end; ++p) {
    if (!is_digit(*p)) return false;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
  }
  *out = n;
  return true;
}

// Max-Forwards is 1*DIGIT: leading zeros carry no value ("0068" is 68), and what is
// left is at most 255.
static bool read_max_forwards(const char* p, const char* end, uint64_t* out) {
  while (end - p > 1 && *p == '0' && is_digit(p[1])) ++p;
  return read_digits(p, end, 3, out) && *out <= 255;
}

// "SIP/" 1*DIGIT "." 1*DIGIT, "SIP" in any letter case; the numbers, capped, in out.
static bool read_version(const char* p, const char* end, int16_t* major, int16_t* minor) {
  if (end - p < 7 || ksip_strnicmp(p, "SIP/", 4) != 0) return false;
  p += 4;
  int16_t* part[2] = {major, minor};
  for (int i = 0; i < 2; ++i) {
    if (p >= end || !is_digit(*p)) return false;
    int n = 0;
    for (; p < end && is_digit(*p); ++p)
      if (n < 9999) n = n * 10 + (*p - '0');
    *part[i] = static_cast<int16_t>(n);
    if (i == 0) {
      if (p >= end || *p != '.') return false;
      ++p;
    }
  }
  return p == end;
}

// An RFC 1123 date in GMT, as RFC 3261 allows it: "Sun, 06 Nov 1994 08:49:37 GMT".
static bool is_rfc1123_date(const char* p, const char* end) {
  static const char kDays[] = "MonTueWedThuFriSatSun";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (end - p != 29) return false;
  auto named = [](const char* at, const char* names, int count) {
    for (int i = 0; i < count; ++i)
      if (ksip_strnicmp(at, names + 3 * i, 3) == 0) return true;
    return false;
  };
  auto number = [p](int at, int digits, int low, int high) {
    int n = 0;
    for (int i = 0; i < digits; ++i) {
      if (!is_digit(p[at + i])) return false;
      n = n * 10 + (p[at + i] - '0');
    }
    return n >= low && n <= high;
  };
  return named(p, kDays, 7) && p[3] == ',' && p[4] == ' ' && number(5, 2, 1, 31) && p[7] == ' ' &&
         named(p + 8, kMonths, 12) && p[11] == ' ' && number(12, 4, 0, 9999) && p[16] == ' ' &&
         number(17, 2, 0, 23) && p[19] == ':' && number(20, 2, 0, 59) && p[22] == ':' && number(23, 2, 0, 60) &&
         p[25] == ' ' && ksip_strnicmp(p + 26, "GMT", 3) == 0;
}

int CKSIPWMessage::Parse(char* text, int length) {
  Reset();  // clears as well
  if (!text || length <= 0) return m_state;
  TakeText(text, length);
  DoParse();
  return m_state;
}

int CKSIPWMessage::ParseReceived(char* text, int length, bool datagram) {
  Reset();
  if (!text || length <= 0) return m_state;
  TakeText(text, length);
  m_receiveMode = datagram ? 2 : 1;
  DoParse();
  return m_state;
}

void CKSIPWMessage::Refuse(int error, int status, const char* reason) {
  if (m_refusedError != 0) return;  // the first broken rule is the one reported
  m_refusedError = error;
  m_answerStatus = status;
  m_answerReason = reason;
}

int CKSIPWMessage::FailHard(int error) {
  m_refusedError = 0;
  m_answerStatus = 0;
  m_answerReason = nullptr;
  Fail(error);
  return -1;
}

int CKSIPWMessage::ParseRequestLine(char* text, int remaining) {
  char* end = text + remaining;
  char* lf = find_lf(text, end);
  char* line_end = lf ? lf : end;
  if (lf && lf > text && lf[-1] == '\r') line_end = lf - 1;
  char* sp = static_cast<char*>(memchr(text, ' ', static_cast<size_t>(line_end - text)));
  if (!sp || sp - text < 3) return -1;
  m_method = TKSpan(text, static_cast<int32_t>(sp - text));
  m_methodId = ksip_method_id(text, static_cast<int>(sp - text));
  char* uri = sp + 1;
  if (uri < line_end && *uri == ' ') return -1;
  // The version is the line's last word: blanks inside the Request-URI make it a bad
  // URI to answer, not a line that is no request at all.
  char* last = line_end;
  while (last > uri && last[-1] != ' ') --last;
  if (last <= uri) return -1;
  --last;
  m_requestUri = TKSpan(uri, static_cast<int32_t>(last - uri));
  if (!read_version(last + 1, line_end, &m_versionMajor, &m_versionMinor)) return -1;
  if (line_end - last - 1 != 7 || m_versionMajor != 2 || m_versionMinor != 0)
    Refuse(KSIP_ERR_MSG_INVALID_STARTLINE, 505, "Version Not Supported");
  char* p = line_end;
  while (p < end && (*p == '\r' || *p == '\n')) ++p;
  if (p >= end) return 0;
  m_request = 1;
  return static_cast<int>(p - text);
}

// Only SIP/2.0 responses with a three-digit status code from 100 to 699 are taken; any
// other status line is no response to match.
int CKSIPWMessage::ParseStatusLine(char* text, int remaining) {
  char* end = text + remaining;
  char* lf = find_lf(text, end);
  char* line_end = lf ? lf : end;
  if (lf && lf > text && lf[-1] == '\r') line_end = lf - 1;
  if (line_end - text < 12 || ksip_strnicmp(text, "SIP/2.0 ", 8) != 0) return -1;
  if (!is_digit(text[8]) || !is_digit(text[9]) || !is_digit(text[10]) || text[11] != ' ') return -1;
  int code = (text[8] - '0') * 100 + (text[9] - '0') * 10 + (text[10] - '0');
  if (code < 100 || code > 699) return -1;
  m_versionMajor = 2;
  m_versionMinor = 0;
  m_statusCode = static_cast<uint16_t>(code);
  m_reason = TKSpan(text + 12, static_cast<int32_t>(line_end - text - 12));
  char* p = line_end;
  while (p < end && (*p == '\r' || *p == '\n')) ++p;
  if (p >= end) return 0;
  m_request = 0;
  return static_cast<int>(p - text);
}

// The Request-URI: no blanks or angle brackets; a SIP or SIPS URI without a headers
// component; another scheme is kept as an opaque URI and answered 416.
void CKSIPWMessage::CheckRequestLine() {
  char* uri = m_requestUri.ptr;
  char* end = uri + m_requestUri.len;
  for (char* p = uri; p < end; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '<' || *p == '>') {
      Refuse(KSIP_ERR_URI_INVALID_FORMAT, 400, kBadRequestUri);
      return;
    }
  }
  if (m_uri.ParseAny(uri, m_requestUri.len) != KSIP_STATE_PARSED) {
    Refuse(m_uri.GetError() ? m_uri.GetError() : KSIP_ERR_URI_INVALID_FORMAT, 400, kBadRequestUri);
    return;
  }
  if (m_uri.m_scheme == KSIP_SCHEME_OTHER) {
    Refuse(KSIP_ERR_URI_SCHEME_NOT_SUPPORTED, 416, "Unsupported URI Scheme");
    return;
  }
  // "?" may stand in a user part, never in a host, port or parameter.
  if ((m_uri.m_scheme == KSIP_SCHEME_SIP || m_uri.m_scheme == KSIP_SCHEME_VODO) && m_uri.m_host.IsSet() &&
      memchr(m_uri.m_host.ptr, '?', static_cast<size_t>(end - m_uri.m_host.ptr)))
    Refuse(KSIP_ERR_URI_INVALID_FORMAT, 400, kBadRequestUri);
}

// RFC 3261 section 20: an addr-spec without angle brackets cannot carry URI parameters
// or headers, since its parameters are the header's; a REGISTER Contact written so
// would bind another address than its sender meant.
void CKSIPWMessage::CheckRegisterContact() {
  static const char* const kUriParams[] = {"transport", "user", "method", "ttl", "maddr", "lr"};
  char* p = m_valueStart;
  char* end = p + m_valueLength;
  // The usual single name-addr needs no closer look.
  if ((*p == '<' || *p == '"') && !memchr(p, ',', m_valueLength)) return;
  while (p < end) {
    // One comma-separated element; commas in quotes or angle brackets do not count.
    char* element = ksip_skip_lws(p, end);
    char* q = element;
    bool quoted = false;
    int brackets = 0;
    for (; q < end; ++q) {
      if (quoted) {
        if (*q == '\\' && q + 1 < end)
          ++q;
        else if (*q == '"')
          quoted = false;
      } else if (*q == '"') {
        quoted = true;
      } else if (*q == '<') {
        ++brackets;
      } else if (*q == '>') {
        if (brackets > 0) --brackets;
      } else if (*q == ',' && brackets == 0) {
        break;
      }
    }
    char* element_end = ksip_trim_lws(element, q);
    p = q < end ? q + 1 : end;
    if (element_end == element || (element_end - element == 1 && *element == '*') || *element == '"') continue;
    char* laquot = static_cast<char*>(memchr(element, '<', static_cast<size_t>(element_end - element)));
    char* semi = static_cast<char*>(memchr(element, ';', static_cast<size_t>(element_end - element)));
    if (laquot && (!semi || laquot < semi)) continue;  // a name-addr
    char* at = static_cast<char*>(memchr(element, '@', static_cast<size_t>(element_end - element)));
    char* from = at ? at : element;
    char* params = static_cast<char*>(memchr(from, ';', static_cast<size_t>(element_end - from)));
    char* uri_end = params ? params : element_end;
    if (memchr(from, '?', static_cast<size_t>(uri_end - from))) {
      Refuse(KSIP_ERR_MSG_HEADER_PROCESS_FAILED, 400, kBadRegisterContact);
      return;
    }
    while (params && params < element_end) {
      char* name = ksip_skip_lws(params + 1, element_end);
      char* name_end = name;
      while (name_end < element_end && *name_end != '=' && *name_end != ';' && !ksip_is_lws(*name_end)) ++name_end;
      int length = static_cast<int>(name_end - name);
      for (const char* uri_param : kUriParams) {
        if (static_cast<int>(strlen(uri_param)) == length && ksip_strnicmp(name, uri_param, length) == 0) {
          Refuse(KSIP_ERR_MSG_HEADER_PROCESS_FAILED, 400, kBadRegisterContact);
          return;
        }
      }
      // The next ";" outside a quoted value.
      bool in_quotes = false;
      char* next = name_end;
      for (; next < element_end; ++next) {
        if (in_quotes) {
          if (*next == '\\' && next + 1 < element_end)
            ++next;
          else if (*next == '"')
            in_quotes = false;
        } else if (*next == '"') {
          in_quotes = true;
        } else if (*next == ';') {
          break;
        }
      }
      params = next < element_end ? next : nullptr;
    }
  }
}

// number LWS method, nothing else: 1 to 10 digits below 2^31 (RFC 3261 section 8.1.1.5);
// a request's method must be the request line's, compared as text so that extension
// methods count.
bool CKSIPWMessage::ParseCSeq() {
  char* p = m_valueStart;
  char* end = p + m_valueLength;
  char* d = p;
  while (d < end && is_digit(*d)) ++d;
  uint64_t number = 0;
  if (!read_digits(p, d, 10, &number) || number > 2147483647u) return false;
  if (d >= end || !ksip_is_lws(*d)) return false;
  char* method = ksip_skip_lws(d, end);
  char* method_end = method;
  while (method_end < end && !ksip_is_lws(*method_end)) ++method_end;
  if (method == method_end || method_end != end) return false;
  m_cseqNumber = static_cast<uint32_t>(number);
  m_cseqMethod = ksip_method_id(method, static_cast<int>(method_end - method));
  if (m_request && (m_method.len != method_end - method || memcmp(m_method.ptr, method, static_cast<size_t>(m_method.len)) != 0))
    Refuse(KSIP_ERR_WRONG_CSEQ_FORMAT, 400, "CSeq method differs from the request's");
  return true;
}

// A single-valued header seen again: the same value again is harmless, another one
// refuses the message. 0 for the first occurrence, 1 for a repeat.
int CKSIPWMessage::CheckRepeat(const TKSIPHdrRecord& first, int error, const char* reason) {
  if (!first.IsSet()) return 0;
  if (first.value_length != m_valueLength || memcmp(first.value, m_valueStart, m_valueLength) != 0) {
    Refuse(error, 400, reason);
    if (m_headerId == KSIP_HDR_CONTENT_LENGTH) m_lengthRefused = 1;
  }
  return 1;
}

int CKSIPWMessage::ScanHeader(char* text, int remaining) {
  char* end = text + remaining;
  if (*text == '\r' || *text == '\n') return 0;
  if (is_blank(*text)) return -1;
  char* colon = nullptr;
  for (char* p = text; p < end; ++p) {
    if (*p == ':') {
      colon = p;
      break;
    }
    if (*p == '\n') return -1;
  }
  if (!colon) return -2;
  if (colon == text) return -1;
  char* name_end = colon;
  while (name_end > text && is_blank(name_end[-1])) --name_end;
  m_nameStart = text;
  m_nameLength = static_cast<int32_t>(name_end - text);

  char* p = colon + 1;
  while (true) {
    if (p >= end) return -2;
    if (*p == '\n') {
      if (p + 1 >= end) return -2;
      if (!is_blank(p[1])) {
        // A name and a colon alone: an empty value at the line end.
        m_valueStart = p;
        m_valueLength = 0;
        return static_cast<int>(p + 1 - text);
      }
      ++p;
      continue;
    }
    if (*p == ' ' || *p == '\t' || *p == '\r') {
      ++p;
      continue;
    }
    break;
  }
  m_valueStart = p;
  char* line_end;
  while (true) {
    char* lf = find_lf(p, end);
    if (!lf) return -2;
    line_end = lf + 1;
    if (line_end >= end) return -2;  // folding cannot be decided yet
    if (!is_blank(*line_end)) break;
    p = line_end;
  }
  // Trailing white space is no part of the value, so values compare and convert as sent.
  char* value_end = ksip_trim_lws(m_valueStart, line_end);
  int64_t value_length = value_end - m_valueStart;
  if (value_length > 65535) value_length = 65535;  // refused below: the line is longer still
  m_valueLength = static_cast<uint16_t>(value_length);
  return static_cast<int>(line_end - text);
}

int CKSIPWMessage::ProcessSingleHeader() {
  m_headerId = ksip_header_id(m_nameStart, m_nameLength);
  TKSIPHdrRecord record;
  record.start = m_nameStart;
  record.line_length = m_lineLength;
  record.value = m_valueStart;
  record.value_length = m_valueLength;
  char* value_end = m_valueStart + m_valueLength;
  uint64_t n = 0;

  switch (m_headerId) {
    case KSIP_HDR_VIA:
      if (!m_via.IsSet()) {
        m_via = record;
        if (m_topVia.Parse(m_valueStart, m_valueLength) == KSIP_STATE_ERROR) Refuse(m_topVia.GetError(), 400, "Bad Via");
      }
      m_viaTotal = static_cast<uint16_t>(m_viaTotal + m_lineLength);
      break;
    case KSIP_HDR_CALL_ID:
      if (CheckRepeat(m_callId, KSIP_ERR_MSG_MULTIPLE_CALLID, "Multiple Call-ID values") == 0) m_callId = record;
      break;
    case KSIP_HDR_CONTENT_LENGTH:
      if (CheckRepeat(m_contentLength, KSIP_ERR_MSG_MULTIPLE_CONTENTLENGTH, "Multiple Content-Length values") != 0) break;
      m_contentLength = record;
      if (!read_digits(m_valueStart, value_end, 10, &n) || n > 2147483647u) {
        Refuse(KSIP_ERR_MSG_INVALID_CONTENTLENGTH, 400, kBadContentLength);
        m_lengthRefused = 1;
        n = 0;
      }
      m_bodyLength = static_cast<int32_t>(n);
      break;
    case KSIP_HDR_CONTENT_TYPE:
      if (m_contentType.IsSet())
        Refuse(KSIP_ERR_MSG_MULTIPLE_CONTENTTYPE, 400, "Multiple Content-Type values");
      else
        m_contentType = record;
      break;
    case KSIP_HDR_CONTACT:
      if (!m_contact.IsSet()) m_contact = record;
      if (m_request && m_methodId == KSIP_METHOD_REGISTER) CheckRegisterContact();
      break;
    case KSIP_HDR_TO:
      if (CheckRepeat(m_to, KSIP_ERR_MSG_MULTIPLE_TO, "Multiple To values") != 0) break;
      m_to = record;
      if (m_toValue.Parse(m_valueStart, m_valueLength) == KSIP_STATE_ERROR) Refuse(m_toValue.GetError(), 400, "Bad To");
      break;
    case KSIP_HDR_FROM:
      if (CheckRepeat(m_from, KSIP_ERR_MSG_MULTIPLE_FROM, "Multiple From values") != 0) break;
      m_from = record;
      if (m_fromValue.Parse(m_valueStart, m_valueLength) == KSIP_STATE_ERROR)
        Refuse(m_fromValue.GetError(), 400, "Bad From");
      break;
    case KSIP_HDR_CSEQ:
      if (CheckRepeat(m_cseq, KSIP_ERR_MSG_MULTIPLE_CSEQ, "Multiple CSeq values") != 0) break;
      m_cseq = record;
      if (!ParseCSeq()) Refuse(KSIP_ERR_WRONG_CSEQ_FORMAT, 400, "Bad CSeq");
      break;
    case KSIP_HDR_EXPIRES:
      if (!m_expires.IsSet()) m_expires = record;
      if (!read_digits(m_valueStart, value_end, 10, &n) || n > 4294967295u)
        Refuse(KSIP_ERR_MSG_HEADER_PROCESS_FAILED, 400, "Bad Expires");
      break;
    case KSIP_HDR_MAX_FORWARDS:
      if (CheckRepeat(m_maxForwards, KSIP_ERR_MSG_HEADER_PROCESS_FAILED, "Multiple Max-Forwards values") != 0) break;
      m_maxForwards = record;
      if (!read_max_forwards(m_valueStart, value_end, &n))
        Refuse(KSIP_ERR_MSG_HEADER_PROCESS_FAILED, 400, "Bad Max-Forwards");
      break;
    case KSIP_HDR_DATE:
      if (m_request && !is_rfc1123_date(m_valueStart, value_end))
        Refuse(KSIP_ERR_MSG_HEADER_PROCESS_FAILED, 400, "Bad Date");
      break;
    case KSIP_HDR_RECORD_ROUTE:
      m_recordRouteTotal = static_cast<uint16_t>(m_recordRouteTotal + m_lineLength);
      break;
    case KSIP_HDR_ROUTE:
      if (!m_route.IsSet()) m_route = record;
      m_routeTotal = static_cast<uint16_t>(m_routeTotal + m_lineLength);
      break;
    case KSIP_HDR_TIMESTAMP:
      if (!m_timestamp.IsSet()) m_timestamp = record;
      m_timestampTotal = static_cast<uint16_t>(m_timestampTotal + m_lineLength);
      break;
    default:
      break;
  }
  // Without memory for a further index chunk the header stays out of the index only.
  m_headers.Add(m_headerId, static_cast<int>(m_nameStart - m_msgStart), m_lineLength, m_nameLength,
                static_cast<int>(m_valueStart - m_nameStart), m_valueLength);
  return 0;
}

int CKSIPWMessage::DoParse() {
  char* end = m_text + m_length;
  char* p = m_text;
  while (p < end && (*p == '\r' || *p == '\n' || *p == ' ' || *p == '\t')) ++p;
  if (p >= end) return FailHard(KSIP_ERR_MSG_INVALID_STARTLINE);
  m_msgStart = p;
  char* lf = find_lf(p, end);
  if (!lf) {
    if (end - p <= KSIP_MAX_PENDING_START_LINE) {
      m_state = KSIP_STATE_INCOMPLETE;
      return 0;
    }
    return FailHard(KSIP_ERR_MSG_INVALID_STARTLINE);
  }
  int64_t start_line = lf - p;
  if (lf > p && lf[-1] == '\r') --start_line;
  if (start_line < 7) return FailHard(KSIP_ERR_MSG_INVALID_STARTLINE);
  int remaining = static_cast<int>(end - p);
  int used = memcmp(p, "SIP/", 4) == 0 ? ParseStatusLine(p, remaining) : ParseRequestLine(p, remaining);
  if (used < 0) return FailHard(KSIP_ERR_MSG_INVALID_STARTLINE);
  if (used == 0) {
    m_state = KSIP_STATE_INCOMPLETE;
    return 0;
  }
  if (m_request) CheckRequestLine();

  m_headerBlock = p + used;
  char* h = m_headerBlock;
  if (h >= end) {
    m_state = KSIP_STATE_INCOMPLETE;
    return 0;
  }
  while (true) {
    ++m_lineCount;
    int line = ScanHeader(h, static_cast<int>(end - h));
    if (line == -2) {
      // A header that already reaches past the indexable range can never complete.
      if (end - m_msgStart > kMaxHeaderEnd) return FailHard(KSIP_ERR_MSG_HEADER_SCAN_FAILED);
      m_state = KSIP_STATE_INCOMPLETE;
      return 0;
    }
    if (line == -1) return FailHard(KSIP_ERR_MSG_HEADER_SCAN_FAILED);
    if (line == 0) break;
    if ((h - m_msgStart) + line > kMaxHeaderEnd || m_valueStart - m_nameStart > kMaxValueOffset)
      return FailHard(KSIP_ERR_MSG_HEADER_SCAN_FAILED);
    m_lineLength = static_cast<uint16_t>(line);
    ++m_headerCount;
    ProcessSingleHeader();
    m_hookLine = TKSpan(h, line);
    m_hookName = TKSpan(m_nameStart, m_nameLength);
    m_hookValue = TKSpan(m_valueStart, m_valueLength);
    if (OnHeader(m_headerId, m_hookLine, m_hookName, m_hookValue) != 0)
      return FailHard(KSIP_ERR_MSG_HEADER_PROCESS_FAILED);
    if (m_pHeaderHandler && m_pHeaderHandler->OnHeader(m_headerId, m_hookLine, m_hookName, m_hookValue) != 0)
      return FailHard(KSIP_ERR_MSG_HEADER_HANDLE_FAILED);
    h += line;
  }

  m_headerBlockLength = static_cast<int32_t>(h - m_headerBlock);
  char* body = h;
  if (*h == '\n') {
    body = h + 1;
  } else {  // CR
    if (h + 1 >= end) {
      m_state = KSIP_STATE_INCOMPLETE;
      return 0;
    }
    // Recorded, so that no refused message reads "No error".
    if (h[1] != '\n') return FailHard(KSIP_ERR_MSG_HEADER_SCAN_FAILED);
    body = h + 2;
  }

  int64_t left = end - body;
  // A refused Content-Length frames nothing: no body is waited for.
  if (m_contentLength.IsSet() && !m_lengthRefused) {
    if (m_bodyLength > 0) {
      if (left < m_bodyLength) {
        if (m_receiveMode != 2) {
          m_state = KSIP_STATE_INCOMPLETE;
          return 0;
        }
        // A datagram holds the whole message: what it lacks never comes.
        Refuse(KSIP_ERR_MSG_INVALID_CONTENTLENGTH, 400, "Body shorter than Content-Length");
        m_bodyLength = static_cast<int32_t>(left);
      }
      m_body = body;
      m_msgLength = static_cast<int32_t>(body + m_bodyLength - m_msgStart);
      m_moreData = left > m_bodyLength ? 1 : 0;
    } else {
      m_body = nullptr;
      m_msgLength = static_cast<int32_t>(body - m_msgStart);
      m_moreData = left > 0 ? 1 : 0;
    }
  } else {
    m_body = body;
    m_bodyLength = static_cast<int32_t>(left);
    m_msgLength = static_cast<int32_t>(end - m_msgStart);
  }

  // Mandatory headers, checked in this order.
  const struct {
    const TKSIPHdrRecord* record;
    int error;
    const char* reason;
  } mandatory[] = {
      {&m_via, KSIP_ERR_MSG_MISSING_VIA, "Missing Via"},
      {&m_callId, KSIP_ERR_MSG_MISSING_CALLID, "Missing Call-ID"},
      {&m_cseq, KSIP_ERR_MSG_MISSING_CSEQ, "Missing CSeq"},
      {&m_from, KSIP_ERR_MSG_MISSING_FROM, "Missing From"},
      {&m_to, KSIP_ERR_MSG_MISSING_TO, "Missing To"},
  };
  for (const auto& m : mandatory)
    if (!m.record->IsSet()) Refuse(m.error, 400, m.reason);
  // RFC 3261 section 8.1.1.6: every request carries one.
  if (m_request && m_receiveMode != 0 && !m_maxForwards.IsSet())
    Refuse(KSIP_ERR_MSG_HEADER_PROCESS_FAILED, 400, "Missing Max-Forwards");
  if (m_refusedError != 0) {
    Fail(m_refusedError);
    return -1;
  }
  m_error = 0;
  m_state = KSIP_STATE_PARSED;
  return 0;
}
