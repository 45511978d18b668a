/*
 * Picks the transport and the Replaces value out of a URI's parameters as the inherited parser
 * reports them; Clear restores the defaults.
 */
#include "ReferToURIParams.h"

#include <string.h>
#include <strings.h>

namespace {

bool name_is(const TKSpan& name, const char* text) {
  const size_t n = strlen(text);
  return name.ptr && static_cast<size_t>(name.len) == n && strncasecmp(name.ptr, text, n) == 0;
}

}  // namespace

void ReferToURIParams::Clear() {
  CKSIPWGenParams::Clear();
  m_transportType = 1;
  m_replaces.Empty();
}

void ReferToURIParams::OnParameter(const TKSpan& name, const TKSpan& value) {
  if (name_is(name, "transport")) {
    m_transportType = name_is(value, "tcp") ? 2 : name_is(value, "tls") ? 3 : 1;
  } else if (name_is(name, "Replaces")) {
    m_replaces = value.ptr && value.len > 0 ? CKSString(value.ptr, static_cast<int>(value.len)) : CKSString();
    // "a%40b%3Bto-tag%3D1" becomes "a@b;to-tag=1", the form that ReplacesParams::ParseValue
    // splits. Other escapes stay as they are.
    m_replaces.Replace("%40", "@");
    m_replaces.Replace("%3D", "=");
    m_replaces.Replace("%3B", ";");
  }
}
