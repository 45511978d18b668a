/*
 * Sorts URI parameters by name code, keeping the values the stack acts on as spans into the parsed
 * text and noting each recognised name in m_flags.
 */
#include "CKSIPWURIParams.h"

#include "ksip_text.h"

void CKSIPWURIParams::Clear() {
  CKSIPWGenParams::Clear();
  m_flags = 0;
  m_transport.Clear();
  m_user.Clear();
  m_method.Clear();
  m_ttl.Clear();
  m_maddr.Clear();
}

void CKSIPWURIParams::OnParameter(const TKSpan& name, const TKSpan& value) {
  int code = ksip_param_code(name.ptr, name.len);
  switch (code) {
    case KSIP_PARAM_TRANSPORT: m_transport = value; break;
    case KSIP_PARAM_METHOD: m_method = value; break;
    case KSIP_PARAM_USER: m_user = value; break;
    // Only its presence matters, so no value is kept, but it must still reach the flag update
    // below.
    case KSIP_PARAM_LR: break;
    case KSIP_PARAM_MADDR: m_maddr = value; break;
    case KSIP_PARAM_TTL: m_ttl = value; break;
    default: return;  // tag, received, branch and unknown names: nothing kept
  }
  // The name code doubles as the flag bit. Repeating a name replaces its value and leaves the bit
  // set.
  m_flags |= code;
}

int CKSIPWURIParams::CopyRebased(char* text, const CKSIPWURIParams& other) {
  if (CopyState(text, other) != 0) return -1;
  m_flags = other.m_flags;
  m_transport = other.m_transport.Rebased(other.m_text, text);
  m_user = other.m_user.Rebased(other.m_text, text);
  m_method = other.m_method.Rebased(other.m_text, text);
  m_ttl = other.m_ttl.Rebased(other.m_text, text);
  m_maddr = other.m_maddr.Rebased(other.m_text, text);
  return 0;
}
