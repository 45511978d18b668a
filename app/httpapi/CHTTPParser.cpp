#include "CHTTPParser.h"

#include <string.h>
#include <strings.h>

#include "CHTTPConnector.h"
#include "CHTTPRequest.h"
#include "CHTTPResponse.h"
#include "endpoint/core/KsLogger.h"
#include "http_service.h"

namespace {

struct method_row {
  int code;
  const char* name;
};
// Searched in this order; case-sensitive.
const method_row kMethods[] = {
    {HTTP_GET, "GET"}, {HTTP_PUT, "PUT"}, {HTTP_POST, "POST"}, {HTTP_DELETE, "DELETE"}, {HTTP_OPTIONS, "OPTIONS"},
};

const int kMaxURI = 1024;
const int kMaxVersion = 32;

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The value of the first header of that name (without regard to case), or none.
const char* header_value(XKVList* headers, const char* name) {
  for (XKVPair* p = headers->first; p; p = p->next) {
    const char* key = xkvpair_key(p);
    if (key && strcasecmp(key, name) == 0) return xkvpair_string(p);
  }
  return nullptr;
}

// Whether a comma-separated header value holds the token (without regard to case).
bool has_token(const char* value, const char* token) {
  if (!value) return false;
  const size_t n = strlen(token);
  const char* p = value;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    const char* start = p;
    while (*p && *p != ',') ++p;
    const char* stop = p;
    while (stop > start && (stop[-1] == ' ' || stop[-1] == '\t')) --stop;
    if (static_cast<size_t>(stop - start) == n && strncasecmp(start, token, n) == 0) return true;
  }
  return false;
}

// A CR that does not end the line, or a NUL: such a line could split a header in two
// once a value is echoed, or cut its text short.
bool has_stray_byte(const std::string& line) { return line.find_first_of(std::string("\r\0", 2)) != std::string::npos; }

}  // namespace

CHTTPParser::CHTTPParser(CHTTPConnector* owner)
    : m_owner(owner), m_method(HTTP_METHOD_NONE), m_version("2.0"), m_headers(xkvlist_new()) {}

CHTTPParser::~CHTTPParser() {
  delete m_request;
  xkvlist_free(m_headers);
}

void CHTTPParser::Reset() {
  m_stage = 0;
  m_method = HTTP_METHOD_NONE;
  m_uri.Empty();
  m_version.Empty();
  xkvlist_clear(m_headers);
  m_headerCount = 0;
  m_partial.clear();
  m_bodyLeft = 0;
  delete m_request;
  m_request = nullptr;
}

void CHTTPParser::Reply(int code, XKVList* list) {
  if (m_request) {
    m_request->WriteResponse(code, list, false, false);
    return;
  }
  CHTTPResponse response(m_owner, code, http_reason_text(code), m_version);
  response.Write(list, true, false);
}

void CHTTPParser::Refuse(bool* finished) {
  m_close = true;
  Reply(400, nullptr);
  *finished = true;
}

int CHTTPParser::TakeLine(const char* data, int length, bool* complete, bool* too_long) {
  *complete = false;
  *too_long = false;
  // A bare LF ends a line too; a CR before it is not part of the line.
  const char* end = static_cast<const char*>(memchr(data, '\n', static_cast<size_t>(length)));
  const int n = end ? static_cast<int>(end - data) : length;
  // A line end may still follow a '\r' at the very end.
  if (m_partial.size() + static_cast<size_t>(n) > HTTP_MAX_LINE + 1) {
    *too_long = true;
    return length;
  }
  m_partial.append(data, static_cast<size_t>(n));
  if (!end) return length;
  if (!m_partial.empty() && m_partial.back() == '\r') m_partial.pop_back();
  if (m_partial.size() > HTTP_MAX_LINE) {
    *too_long = true;
    return n + 1;
  }
  *complete = true;
  return n + 1;
}

void CHTTPParser::ParseRequestLine(const std::string& line) {
  m_method = HTTP_METHOD_NONE;
  m_uri.Empty();
  m_version.Empty();
  std::string tokens[3];
  int count = 0;
  size_t pos = 0;
  while (count < 3) {
    while (pos < line.size() && is_space(line[pos])) ++pos;
    if (pos >= line.size()) break;
    size_t stop = pos;
    while (stop < line.size() && !is_space(line[stop])) ++stop;
    tokens[count++] = line.substr(pos, stop - pos);
    pos = stop;
  }
  if (count < 3) {
    ks_log(KS_LOG_ERROR, "[WARNING] Incorrect HTTP request %s\n", line.c_str());
    return;
  }
  for (const method_row& row : kMethods) {
    if (tokens[0] == row.name) {
      m_method = row.code;
      break;
    }
  }
  if (m_method == HTTP_METHOD_NONE) ks_log(KS_LOG_ERROR, "[WARNING] Unsupported HTTP methog in request %s\n", line.c_str());
  m_uri = CKSString(tokens[1].data(), static_cast<int>(tokens[1].size() > kMaxURI ? kMaxURI : tokens[1].size()));
  if (tokens[2].size() > 5) {
    const std::string v = tokens[2].substr(5, kMaxVersion);
    m_version = CKSString(v.data(), static_cast<int>(v.size()));
  }
}

void CHTTPParser::EndOfHeaders(bool* finished) {
  // The body's end must be beyond doubt: one plain decimal length, however often it is
  // given, else the body could be read as the next request.
  m_bodyLeft = 0;
  bool seen = false;
  for (XKVPair* p = m_headers->first; p; p = p->next) {
    const char* key = xkvpair_key(p);
    if (!key || strcasecmp(key, "Content-Length") != 0) continue;
    const long long n = http_content_length(xkvpair_string(p));
    if (n < 0 || (seen && n != m_bodyLeft)) {
      ks_log(KS_LOG_ERROR, "[WARNING] HTTP Content-Length refused: '%s'\n", xkvpair_string(p) ? xkvpair_string(p) : "");
      m_bodyLeft = 0;
      Refuse(finished);
      return;
    }
    m_bodyLeft = n;
    seen = true;
  }
  // Bodies are framed by their length only: a coded body could not be told from the
  // next request.
  if (header_value(m_headers, "Transfer-Encoding")) {
    ks_log(KS_LOG_ERROR, "[WARNING] HTTP Transfer-Encoding is not supported\n");
    m_bodyLeft = 0;
    Refuse(finished);
    return;
  }
  if (m_bodyLeft > HTTP_MAX_BODY) {
    ks_log(KS_LOG_ERROR, "[WARNING] HTTP body of %lld bytes refused\n", m_bodyLeft);
    m_bodyLeft = 0;
    Refuse(finished);
    return;
  }
  // The client's wish to close, or an HTTP/1.0 request that did not ask to keep the
  // connection: the connection ends after the answer.
  const char* connection = header_value(m_headers, "Connection");
  if (has_token(connection, "close") || (m_version.Compare("1.0") == 0 && !has_token(connection, "keep-alive")))
    m_close = true;
  switch (m_method) {
    case HTTP_GET: m_request = new CHTTPGetRequest(m_owner, m_method, m_uri, m_version, m_headers); break;
    case HTTP_POST: m_request = new CHTTPPostRequest(m_owner, m_method, m_uri, m_version, m_headers); break;
    case HTTP_OPTIONS: m_request = new CHTTPOptionsRequest(m_owner, m_method, m_uri, m_version, m_headers); break;
    default:
      ks_log(KS_LOG_ERROR, "[INFO] Unsupported HTTP method\n");
      Reply(405, nullptr);
      m_discard = m_bodyLeft;
      m_bodyLeft = 0;
      *finished = true;
      return;
  }
  m_request->Validate(finished);
  if (*finished) {
    m_discard = m_bodyLeft;
    m_bodyLeft = 0;
    return;
  }
  if (m_bodyLeft > 0) {
    // A client that waits for leave to send its body is told to go on.
    const char* expect = header_value(m_headers, "Expect");
    if (expect && m_version.Compare("1.1") == 0) {
      CKSString e = expect;
      e.TrimLeft();
      e.TrimRight();
      if (strcasecmp(e, "100-continue") == 0 && m_owner) m_owner->Send("HTTP/1.1 100 Continue\r\n\r\n");
    }
    m_stage = 2;
    return;
  }
  m_request->Execute(finished);
}

int CHTTPParser::Parse(const char* data, int length, bool* finished) {
  if (length <= 0) {
    ks_log(KS_LOG_ERROR, "[WARNING] Empty data arrived\n");
    return 0;
  }
  int pos = 0;
  // What is left of a refused request's body.
  if (m_discard > 0) {
    const long long n = m_discard < length ? m_discard : length;
    m_discard -= n;
    pos += static_cast<int>(n);
  }
  while (pos < length && !*finished) {
    bool complete = false;
    bool too_long = false;
    switch (m_stage) {
      case 0: {
        pos += TakeLine(data + pos, length - pos, &complete, &too_long);
        if (too_long) {
          ks_log(KS_LOG_ERROR, "[WARNING] HTTP request line over %d bytes refused\n", HTTP_MAX_LINE);
          Refuse(finished);
          break;
        }
        if (!complete) break;
        // Blank lines before a request line are skipped.
        if (m_partial.empty()) break;
        if (has_stray_byte(m_partial)) {
          ks_log(KS_LOG_ERROR, "[WARNING] HTTP request line with a CR or NUL refused\n");
          Refuse(finished);
          break;
        }
        ParseRequestLine(m_partial);
        m_partial.clear();
        m_stage = 1;
        break;
      }
      case 1: {
        pos += TakeLine(data + pos, length - pos, &complete, &too_long);
        if (too_long) {
          ks_log(KS_LOG_ERROR, "[WARNING] HTTP header line over %d bytes refused\n", HTTP_MAX_LINE);
          Refuse(finished);
          break;
        }
        if (!complete) break;
        if (m_partial.empty()) {
          m_stage = 0;
          EndOfHeaders(finished);
          break;
        }
        if (has_stray_byte(m_partial)) {
          ks_log(KS_LOG_ERROR, "[WARNING] HTTP header line with a CR or NUL refused\n");
          Refuse(finished);
          break;
        }
        const size_t colon = m_partial.find(':');
        if (colon == std::string::npos || colon == 0) {
          ks_log(KS_LOG_ERROR, "[WARNING] Broken HTTP header line\n");
          Refuse(finished);
          break;
        }
        if (++m_headerCount > HTTP_MAX_HEADERS) {
          ks_log(KS_LOG_ERROR, "[WARNING] More than %d HTTP headers refused\n", HTTP_MAX_HEADERS);
          Refuse(finished);
          break;
        }
        const std::string name = m_partial.substr(0, colon);
        xkvlist_add_string(m_headers, name.c_str(), m_partial.c_str() + colon + 1);
        m_partial.clear();
        break;
      }
      case 2: {
        const long long n = m_bodyLeft < length - pos ? m_bodyLeft : length - pos;
        if (m_request) m_request->AppendBody(data + pos, static_cast<int>(n));
        pos += static_cast<int>(n);
        m_bodyLeft -= n;
        if (m_bodyLeft == 0) {
          m_stage = 0;
          if (m_request) m_request->Execute(finished);
        }
        break;
      }
      default:
        ks_log(KS_LOG_ERROR, "[ERROR] Unknon HTTP parsing stage\n");
        *finished = true;
        break;
    }
  }
  return pos;
}
