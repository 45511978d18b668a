// A URI of the schemes "sip", "vodo" (and its RFC 3261 spelling "sips") and "tel",
// parsed in place into spans, with the URI parameters the stack acts on.
#pragma once
#include <stdint.h>

#include "CKSIPWURIParams.h"
#include "TKSIPWCopyable.h"

enum {
  KSIP_SCHEME_NONE = 0,
  KSIP_SCHEME_SIP = 1,
  KSIP_SCHEME_VODO = 2,  // the secure scheme
  KSIP_SCHEME_TEL = 3,
  // An absolute URI of a scheme the stack does not know, kept as opaque text
  // (ParseAny only).
  KSIP_SCHEME_OTHER = 4,
};

class CKSString;

class CKSIPWURI : public TKSIPWCopyable<CKSIPWURI> {
 public:
  CKSIPWURI();
  CKSIPWURI(const CKSIPWURI& other) = default;
  CKSIPWURI& operator=(const CKSIPWURI& other) = default;

  void Clear() override;
  ~CKSIPWURI() override {}
  // Rewrites a recognised scheme in place to lower case.
  int Parse(char* text, int length) override;
  // Parse, but an absolute URI of another scheme is kept as opaque text (scheme
  // KSIP_SCHEME_OTHER, the part after the colon in m_opaque) instead of failing.
  int ParseAny(char* text, int length);
  void Reset() override;
  int CopyFrom(const CKSIPWURI& other) override;

  // The user span; "Anonymous" for a URI with a host but no user part.
  TKSpan GetUser();
  TKSpan GetUserConst() const;
  // 1 when scheme, user, password, host, port, header part and opaque part are the
  // same bytes (case counts, parameters do not), else 0.
  int IsEqual(const CKSIPWURI& other) const;

  int32_t m_scheme = KSIP_SCHEME_NONE;
  TKSpan m_schemeText;
  TKSpan m_user;
  TKSpan m_password;
  TKSpan m_host;  // an IPv6 reference keeps its brackets
  int32_t m_port = 0;
  TKSpan m_params;      // from ";" (included) up to the headers or the end
  TKSpan m_paramText;   // the same without the ";"
  TKSpan m_headers;     // from "?" (included) to the end
  TKSpan m_opaque;      // KSIP_SCHEME_OTHER: everything after the scheme's colon
  CKSIPWURIParams m_paramList;

 private:
  // Clear without the parameter list, which Reset resets instead of clearing twice.
  void ClearOwn();
  int Split();
  int DoParse(char* text, int length, bool opaque);
};

// Host, port and transport (1 UDP, 2 TCP, 3 TLS) a request to the URI goes to; -1 when
// the URI is not parsed or is opaque. The secure scheme goes over TLS unless a
// parameter says otherwise.
int ksip_uri_get_target(const CKSIPWURI* uri, CKSString& host, int& port, int& transport);
