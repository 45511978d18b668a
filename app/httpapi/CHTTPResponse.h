// One reply: status line, headers in insertion order, then the JSON body, written to
// the connector in one piece. Main-loop thread.
#pragma once

#include "common2/src/base/CKSString.h"
#include "common2/src/base/xkvlist.h"

class CHTTPConnector;

class CHTTPResponse {
 public:
  // The version goes out as "1.0" when the request said 1.0, else as "1.1".
  CHTTPResponse(CHTTPConnector* connector, int code, const char* reason, const char* version);
  ~CHTTPResponse();
  CHTTPResponse(const CHTTPResponse&) = delete;
  CHTTPResponse& operator=(const CHTTPResponse&) = delete;

  void AddHeader(const char* name, const char* value);
  // The reply text for the list (none gives {}); Write sends it.
  CKSString Text(XKVList* list, bool object_mode, bool key_list_mode);
  int Write(XKVList* list, bool object_mode, bool key_list_mode);

 private:
  int m_code;
  CKSString m_reason;
  CKSString m_version;
  XKVList* m_headers;  // owned
  CHTTPConnector* m_connector;
};
