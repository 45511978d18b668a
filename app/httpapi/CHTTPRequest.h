// One HTTP request as the parser built it: the method, URI, version and headers, the
// service it names, the CORS request headers it carries, and for POST its body. The
// request checks itself (service, origin, session cookie), runs its service through
// the connector's services and writes exactly one reply. Owned by the parser;
// main-loop thread.
#pragma once

#include "common2/src/base/CKSString.h"
#include "common2/src/base/xkvlist.h"

class CHTTPConnector;
class IKsConnServices;

class CHTTPRequest {
 public:
  // The header list is copied.
  CHTTPRequest(CHTTPConnector* connector, int method, const char* uri, const char* version, XKVList* headers);
  virtual ~CHTTPRequest();
  CHTTPRequest(const CHTTPRequest&) = delete;
  CHTTPRequest& operator=(const CHTTPRequest&) = delete;

  // Sets *finished when it already answered (the request goes no further).
  virtual void Validate(bool* finished);
  virtual void AppendBody(const char* data, int length);
  virtual void Execute(bool* finished);
  virtual bool IsExecuted() const { return m_executed; }
  virtual void WriteResponse(int code, XKVList* list, bool object_mode, bool key_list_mode);

  // The first header of that name (without regard to case); empty when none.
  CKSString GetHeader(const char* name) const;
  // The URI without its first character.
  CKSString GetServiceName() const;
  int GetMethod() const { return m_method; }
  int GetServiceIndex() const { return m_service; }
  const CKSString& GetURI() const { return m_uri; }
  const CKSString& GetVersion() const { return m_version; }

 protected:
  IKsConnServices* Services() const;

  int m_method;
  CKSString m_uri;
  CKSString m_version;
  XKVList* m_headers;  // owned copy
  bool m_executed = false;
  CHTTPConnector* m_connector;
  int m_service = -1;
  CKSString m_origin;
  CKSString m_requestHeaders;
  CKSString m_requestMethod;
};

class CHTTPGetRequest : public CHTTPRequest {
 public:
  using CHTTPRequest::CHTTPRequest;
  void Execute(bool* finished) override;
};

class CHTTPPostRequest : public CHTTPRequest {
 public:
  using CHTTPRequest::CHTTPRequest;
  void AppendBody(const char* data, int length) override;
  void Execute(bool* finished) override;
  const CKSString& GetBody() const { return m_body; }

 private:
  // The reply of one POST service, from the parsed body; false for a 400.
  bool Run(IKsConnServices* services, XKVList* body, XKVList* reply);
  CKSString m_body;
};

class CHTTPOptionsRequest : public CHTTPRequest {
 public:
  using CHTTPRequest::CHTTPRequest;
  void Execute(bool* finished) override;
};
