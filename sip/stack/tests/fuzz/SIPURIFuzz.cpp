// Fuzz target: a URI and a name-addr value (Request-URI, Contact, Route, Refer-To) and
// the target chosen from a URI. A parsed URI has a host and a port of 1 to 65535 (or
// none), and every span lies inside the text.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "common2/src/base/CKSString.h"
#include "common2/src/base/tests/fuzz/fuzz_check.h"
#include "message/CKSIPWEndPoint.h"
#include "message/CKSIPWURI.h"

namespace {

void inside(const TKSpan& s, const char* text, size_t size) {
  if (!s.ptr) return;
  FUZZ_CHECK(s.len >= 0 && s.ptr >= text && s.ptr + s.len <= text + size, "span outside the text");
}

void check_uri(CKSIPWURI& uri, const char* text, size_t size) {
  if (!uri.IsParsed()) return;
  inside(uri.m_host, text, size);
  inside(uri.m_user, text, size);
  inside(uri.m_params, text, size);
  inside(uri.m_headers, text, size);
  CKSString host;
  int port = 0, transport = 0;
  if (ksip_uri_get_target(&uri, host, port, transport) != 0) return;
  FUZZ_CHECK(uri.m_port >= 0 && uri.m_port <= 65535, "port %d", uri.m_port);
  FUZZ_CHECK(port >= 1 && port <= 65535, "target port %d", port);
  FUZZ_CHECK(host.GetString() && *host.GetString(), "empty target host");
  FUZZ_CHECK(transport >= 1 && transport <= 3, "transport %d", transport);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> a(data, data + size);
  CKSIPWURI uri;
  uri.Parse(a.empty() ? nullptr : a.data(), static_cast<int>(a.size()));
  check_uri(uri, a.data(), a.size());
  if (uri.IsParsed()) {
    std::vector<char> copy(a);
    CKSIPWURI into;
    into.CopyInto(copy.data(), uri);
    check_uri(into, copy.data(), copy.size());
    FUZZ_CHECK(into.m_port == uri.m_port, "copy");
    (void)uri.GetUser();
  }
  std::vector<char> b(data, data + size);
  CKSIPWEndPoint endpoint;
  endpoint.Parse(b.empty() ? nullptr : b.data(), static_cast<int>(b.size()));
  if (endpoint.IsParsed()) {
    inside(endpoint.m_display, b.data(), b.size());
    inside(endpoint.m_uriText, b.data(), b.size());
    check_uri(endpoint.m_uri, b.data(), b.size());
  }
  return 0;
}
