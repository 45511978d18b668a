// The in-place parser of CKSIPWMessage: start line, headers with folding, the single-
// valued headers, the body by Content-Length. Written for stream and datagram input:
// state 1 complete, 2 more text needed (parse the whole text again), 3 not a message.
#include <string.h>

#include "CKSIPWMessage.h"
#include "util/ksip_error.h"
#include "ksip_header.h"
#include "ksip_method.h"

// A descriptor holds 16-bit offsets and lengths from the message start and an 8-bit
// value offset; headers beyond them could not be indexed or copied correctly.
static const int kMaxHeaderEnd = 65535;
static const int kMaxValueOffset = 255;

static char* find_lf(char* from, char* end) {
  return from < end ? static_cast<char*>(memchr(from, '\n', static_cast<size_t>(end - from))) : nullptr;
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A decimal number after optional leading white space and sign, as atoi reads it;
// false when it does not fit into 31 bits.
static bool read_decimal(const char* p, const char* end, int64_t* out) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f')) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  int64_t n = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > 2147483647) {
      *out = negative ? -n : n;
      return false;
    }
  }
  *out = negative ? -n : n;
  return true;
}

int CKSIPWMessage::Parse(char* text, int length) {
  Reset();  // clears as well
  if (!text || length <= 0) return m_state;
  TakeText(text, length);
  DoParse();
  return m_state;
}

int CKSIPWMessage::ParseRequestLine(char* text, int remaining) {
  char* end = text + remaining;
  char* lf = find_lf(text, end);
  char* line_end = lf ? lf : end;
  char* sp = static_cast<char*>(memchr(text, ' ', static_cast<size_t>(line_end - text)));
  if (!sp || sp - text < 3) return -1;
  m_method = TKSpan(text, static_cast<int32_t>(sp - text));
  m_methodId = ksip_method_id(text, static_cast<int>(sp - text));
  char* uri = sp + 1;
  if (uri < line_end && *uri == ' ') return -1;
  char* sp2 = uri < line_end ? static_cast<char*>(memchr(uri, ' ', static_cast<size_t>(line_end - uri))) : nullptr;
  if (!sp2) return -1;
  m_requestUri = TKSpan(uri, static_cast<int32_t>(sp2 - uri));
  char* version = sp2 + 1;
  if (end - version < 7 || memcmp(version, "SIP/", 4) != 0) return -1;
  m_versionMajor = static_cast<int16_t>(version[4] - '0');
  m_versionMinor = static_cast<int16_t>(version[6] - '0');
  char* p = version + 7;
  while (p < end && (*p == '\r' || *p == '\n')) ++p;
  if (p >= end) return 0;
  m_request = 1;
  return static_cast<int>(p - text);
}

int CKSIPWMessage::ParseStatusLine(char* text, int remaining) {
  char* end = text + remaining;
  char* lf = find_lf(text, end);
  char* line_end = lf ? lf : end;
  if (lf && lf > text && lf[-1] == '\r') line_end = lf - 1;
  if (line_end - text < 8 || text[7] != ' ') return -1;
  m_versionMajor = static_cast<int16_t>(text[4] - '0');
  m_versionMinor = static_cast<int16_t>(text[6] - '0');
  int32_t code = 0;
  for (char* d = text + 8; d < line_end && *d >= '0' && *d <= '9'; ++d)
    if (code < 65535) code = code * 10 + (*d - '0');
  m_statusCode = static_cast<uint16_t>(code > 65535 ? 65535 : code);
  char* sp = text + 8 < line_end ? static_cast<char*>(memchr(text + 8, ' ', static_cast<size_t>(line_end - text - 8)))
                                 : nullptr;
  if (!sp || sp + 1 >= end) return -1;
  char* reason = sp + 1;
  char* reason_end = lf ? lf : end;
  if (reason_end > reason && reason_end[-1] == '\r') --reason_end;
  if (reason_end < reason) reason_end = reason;
  m_reason = TKSpan(reason, static_cast<int32_t>(reason_end - reason));
  char* p = reason_end;
  while (p < end && (*p == '\r' || *p == '\n')) ++p;
  if (p >= end) return 0;
  m_request = 0;
  return static_cast<int>(p - text);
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
  char* value_end = line_end;
  while (value_end > m_valueStart && (value_end[-1] == '\r' || value_end[-1] == '\n')) --value_end;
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

  switch (m_headerId) {
    case KSIP_HDR_VIA:
      if (!m_via.IsSet()) {
        m_via = record;
        if (m_topVia.Parse(m_valueStart, m_valueLength) == KSIP_STATE_ERROR) {
          SetError(m_topVia.GetError());
          return -1;
        }
      }
      m_viaTotal = static_cast<uint16_t>(m_viaTotal + m_lineLength);
      break;
    case KSIP_HDR_CALL_ID:
      if (m_callId.IsSet()) {
        SetError(KSIP_ERR_MSG_MULTIPLE_CALLID);
        return -1;
      }
      m_callId = record;
      break;
    case KSIP_HDR_CONTENT_LENGTH: {
      if (m_contentLength.IsSet()) {
        SetError(KSIP_ERR_MSG_MULTIPLE_CONTENTLENGTH);
        return -1;
      }
      int64_t n = 0;
      if (!read_decimal(m_valueStart, m_valueStart + m_valueLength, &n) || n < 0) {
        SetError(KSIP_ERR_MSG_INVALID_CONTENTLENGTH);
        return -1;
      }
      m_contentLength = record;
      m_bodyLength = static_cast<int32_t>(n);
      break;
    }
    case KSIP_HDR_CONTENT_TYPE:
      if (m_contentType.IsSet()) {
        SetError(KSIP_ERR_MSG_MULTIPLE_CONTENTTYPE);
        return -1;
      }
      m_contentType = record;
      break;
    case KSIP_HDR_CONTACT:
      if (!m_contact.IsSet()) m_contact = record;
      break;
    case KSIP_HDR_TO:
      if (m_to.IsSet()) {
        SetError(KSIP_ERR_MSG_MULTIPLE_TO);
        return -1;
      }
      m_to = record;
      if (m_toValue.Parse(m_valueStart, m_valueLength) == KSIP_STATE_ERROR) {
        SetError(m_toValue.GetError());
        return -1;
      }
      break;
    case KSIP_HDR_FROM:
      if (m_from.IsSet()) {
        SetError(KSIP_ERR_MSG_MULTIPLE_FROM);
        return -1;
      }
      m_from = record;
      if (m_fromValue.Parse(m_valueStart, m_valueLength) == KSIP_STATE_ERROR) {
        SetError(m_fromValue.GetError());
        return -1;
      }
      break;
    case KSIP_HDR_CSEQ: {
      if (m_cseq.IsSet()) {
        SetError(KSIP_ERR_MSG_MULTIPLE_CSEQ);
        return -1;
      }
      char* value_end = m_valueStart + m_valueLength;
      char* sp = static_cast<char*>(memchr(m_valueStart, ' ', m_valueLength));
      if (!sp) {
        SetError(KSIP_ERR_WRONG_CSEQ_FORMAT);
        return -1;
      }
      m_cseq = record;
      uint64_t number = 0;
      for (char* d = m_valueStart; d < value_end && *d >= '0' && *d <= '9'; ++d)
        if (number <= 0xffffffffu) number = number * 10 + static_cast<uint64_t>(*d - '0');
      m_cseqNumber = number > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(number);
      char* method = sp;
      while (method < value_end && (*method == ' ' || *method == '\t' || *method == '\r' || *method == '\n'))
        ++method;
      m_cseqMethod = ksip_method_id(method, static_cast<int>(value_end - method));
      break;
    }
    case KSIP_HDR_EXPIRES:
      if (!m_expires.IsSet()) m_expires = record;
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
  if (p >= end) {
    Fail(KSIP_ERR_MSG_INVALID_STARTLINE);
    return -1;
  }
  m_msgStart = p;
  char* lf = find_lf(p, end);
  if (!lf) {
    if (end - p <= KSIP_MAX_PENDING_START_LINE) {
      m_state = KSIP_STATE_INCOMPLETE;
      return 0;
    }
    Fail(KSIP_ERR_MSG_INVALID_STARTLINE);
    return -1;
  }
  int64_t start_line = lf - p;
  if (lf > p && lf[-1] == '\r') --start_line;
  if (start_line < 7) {
    Fail(KSIP_ERR_MSG_INVALID_STARTLINE);
    return -1;
  }
  int remaining = static_cast<int>(end - p);
  int used = memcmp(p, "SIP/", 4) == 0 ? ParseStatusLine(p, remaining) : ParseRequestLine(p, remaining);
  if (used < 0) {
    Fail(KSIP_ERR_MSG_INVALID_STARTLINE);
    return -1;
  }
  if (used == 0) {
    m_state = KSIP_STATE_INCOMPLETE;
    return 0;
  }
  if (m_request && m_uri.Parse(m_requestUri.ptr, m_requestUri.len) == KSIP_STATE_ERROR) {
    Fail(m_uri.GetError());
    return -1;
  }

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
      if (end - m_msgStart > kMaxHeaderEnd) {
        Fail(KSIP_ERR_MSG_HEADER_SCAN_FAILED);
        return -1;
      }
      m_state = KSIP_STATE_INCOMPLETE;
      return 0;
    }
    if (line == -1) {
      Fail(KSIP_ERR_MSG_HEADER_SCAN_FAILED);
      return -1;
    }
    if (line == 0) break;
    if ((h - m_msgStart) + line > kMaxHeaderEnd || m_valueStart - m_nameStart > kMaxValueOffset) {
      Fail(KSIP_ERR_MSG_HEADER_SCAN_FAILED);
      return -1;
    }
    m_lineLength = static_cast<uint16_t>(line);
    ++m_headerCount;
    if (ProcessSingleHeader() != 0) {
      m_state = KSIP_STATE_ERROR;
      return -1;
    }
    m_hookLine = TKSpan(h, line);
    m_hookName = TKSpan(m_nameStart, m_nameLength);
    m_hookValue = TKSpan(m_valueStart, m_valueLength);
    if (OnHeader(m_headerId, m_hookLine, m_hookName, m_hookValue) != 0) {
      Fail(KSIP_ERR_MSG_HEADER_PROCESS_FAILED);
      return -1;
    }
    if (m_pHeaderHandler && m_pHeaderHandler->OnHeader(m_headerId, m_hookLine, m_hookName, m_hookValue) != 0) {
      Fail(KSIP_ERR_MSG_HEADER_HANDLE_FAILED);
      return -1;
    }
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
    if (h[1] != '\n') {
      // Recorded, so that no refused message reads "No error".
      Fail(KSIP_ERR_MSG_HEADER_SCAN_FAILED);
      return -1;
    }
    body = h + 2;
  }

  int64_t left = end - body;
  if (m_contentLength.IsSet()) {
    if (m_bodyLength > 0) {
      if (left < m_bodyLength) {
        m_state = KSIP_STATE_INCOMPLETE;
        return 0;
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
  } mandatory[] = {
      {&m_via, KSIP_ERR_MSG_MISSING_VIA},
      {&m_callId, KSIP_ERR_MSG_MISSING_CALLID},
      {&m_cseq, KSIP_ERR_MSG_MISSING_CSEQ},
      {&m_from, KSIP_ERR_MSG_MISSING_FROM},
      {&m_to, KSIP_ERR_MSG_MISSING_TO},
  };
  for (const auto& m : mandatory) {
    if (!m.record->IsSet()) {
      Fail(m.error);
      return -1;
    }
  }
  m_error = 0;
  m_state = KSIP_STATE_PARSED;
  return 0;
}
