// The incremental HTTP/1.x request parser of one connection: request line, headers
// and body may arrive cut anywhere, and several requests may come in one chunk (they
// are answered in order). Lines end at CR LF or at a bare LF. Sizes are bounded: a
// request line or header line over 8192 bytes, more than 64 headers, a body over 65536
// bytes or a coded body (Transfer-Encoding) is answered 400, and so is a line holding a
// CR or NUL and a Content-Length that is not one plain decimal number; the connection
// is then to be closed. It is closed after the answer too when the client asks for it
// (Connection: close, or HTTP/1.0 without keep-alive). A body announced with
// "Expect: 100-continue" is asked for with a 100 Continue. Owned by its connector;
// main-loop thread.
#pragma once
#include <string>

#include "common2/src/base/CKSString.h"
#include "common2/src/base/xkvlist.h"

class CHTTPConnector;
class CHTTPRequest;

#define HTTP_MAX_LINE 8192
#define HTTP_MAX_HEADERS 64
#define HTTP_MAX_BODY 65536

class CHTTPParser {
 public:
  explicit CHTTPParser(CHTTPConnector* owner);
  ~CHTTPParser();
  CHTTPParser(const CHTTPParser&) = delete;
  CHTTPParser& operator=(const CHTTPParser&) = delete;

  // Reads bytes until one request is finished (*finished set: a reply went out or the
  // request failed) or the bytes are used up; answers how many it used.
  int Parse(const char* data, int length, bool* finished);
  void Reset();
  // Answers through the current request, or with a bare reply when there is none.
  void Reply(int code, XKVList* list);

  CHTTPRequest* GetRequest() const { return m_request; }
  int GetStage() const { return m_stage; }
  int GetMethod() const { return m_method; }
  const CKSString& GetURI() const { return m_uri; }
  const CKSString& GetVersion() const { return m_version; }
  // A limit was broken, the request could not be framed or the client asked for the
  // close: close after the reply.
  bool IsCloseRequested() const { return m_close; }
  // Bytes of a request that is not answered yet have arrived.
  bool InRequest() const { return m_stage != 0 || !m_partial.empty() || m_discard > 0; }

 private:
  // Moves the bytes up to the next "\r\n" into m_partial; answers the bytes used,
  // *complete when the line ended, *too_long when it is over the limit.
  int TakeLine(const char* data, int length, bool* complete, bool* too_long);
  void ParseRequestLine(const std::string& line);
  void EndOfHeaders(bool* finished);
  void Refuse(bool* finished);

  CHTTPConnector* m_owner;
  int m_stage = 0;  // 0 request line, 1 headers, 2 body
  int m_method;
  CKSString m_uri;
  CKSString m_version;
  XKVList* m_headers;  // owned: name and value texts in arrival order
  int m_headerCount = 0;
  std::string m_partial;
  long long m_bodyLeft = 0;
  // Body bytes of a refused request, dropped before the next request.
  long long m_discard = 0;
  bool m_close = false;
  CHTTPRequest* m_request = nullptr;  // owned
};
