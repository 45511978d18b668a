/*
 * Builds one HTTP reply with a JSON body and hands it to the connector. The constructor fixes the
 * status line parts, callers may add headers, and Write has Text assemble the string, which it
 * then sends in a single call. Headers added before Write come out ahead of those that Text adds
 * itself.
 */
#include "CHTTPResponse.h"

#include <string.h>

#include "CHTTPConnector.h"
#include "CHTTPParser.h"
#include "http_service.h"
#include "ks_json.h"

namespace {
const int kMaxReason = 1024;
}

CHTTPResponse::CHTTPResponse(CHTTPConnector* connector, int code, const char* reason, const char* version)
    : m_code(code), m_headers(xkvlist_new()), m_connector(connector) {
  m_reason = reason ? reason : "";
  // Caps the reason at 1024 characters, so a long message can't swell the status line.
  if (m_reason.GetLength() > kMaxReason) m_reason = m_reason.Left(kMaxReason);
  m_version = version && strcmp(version, "1.0") == 0 ? "1.0" : "1.1";
}

CHTTPResponse::~CHTTPResponse() { xkvlist_free(m_headers); }

void CHTTPResponse::AddHeader(const char* name, const char* value) { xkvlist_add_string(m_headers, name, value); }

CKSString CHTTPResponse::Text(XKVList* list, bool object_mode, bool key_list_mode) {
  // The body is written first because its length goes into a header that precedes it.
  const CKSString body = ks_json_write(list, object_mode, key_list_mode);
  AddHeader("Content-Length", CKSString::Sprintf("%d", body.GetLength()));
  if (!body.IsEmpty()) AddHeader("Content-Type", "application/json; charset=utf-8");
  AddHeader("user-agent", http_user_agent());
  // The connection ends after this reply: the client is told so.
  CHTTPParser* parser = m_connector ? m_connector->GetParser() : nullptr;
  if (parser && parser->IsCloseRequested()) AddHeader("Connection", "close");
  CKSString text = CKSString::Sprintf("HTTP/%s %d %s %s", m_version.GetString(), m_code, m_reason.GetString(), "\r\n");
  xkvlist_rewind(m_headers);
  for (XKVPair* p = m_headers->first; p; p = p->next) {
    text += xkvpair_key(p);
    text += ':';
    const char* value = xkvpair_string(p);
    text += value ? value : "";
    text += "\r\n";
  }
  text += "\r\n";
  text += body;
  return text;
}

int CHTTPResponse::Write(XKVList* list, bool object_mode, bool key_list_mode) {
  const CKSString text = Text(list, object_mode, key_list_mode);
  // Without a connector nothing is sent and the result is -1.
  return m_connector ? m_connector->Send(text) : -1;
}
