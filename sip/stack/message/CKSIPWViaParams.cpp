#include "CKSIPWViaParams.h"

#include "ksip_text.h"

void CKSIPWViaParams::Clear() {
  CKSIPWGenParams::Clear();
  m_ttl.Clear();
  m_maddr.Clear();
  m_received.Clear();
  m_branch.Clear();
}

void CKSIPWViaParams::OnParameter(const TKSpan& name, const TKSpan& value) {
  switch (ksip_param_code(name.ptr, name.len)) {
    case KSIP_PARAM_TTL: m_ttl = value; break;
    case KSIP_PARAM_MADDR: m_maddr = value; break;
    case KSIP_PARAM_RECEIVED: m_received = value; break;
    case KSIP_PARAM_BRANCH: m_branch = value; break;
    default: break;
  }
}

int CKSIPWViaParams::CopyRebased(char* text, const CKSIPWViaParams& other) {
  if (CopyState(text, other) != 0) return -1;
  m_ttl = other.m_ttl.Rebased(other.m_text, text);
  m_maddr = other.m_maddr.Rebased(other.m_text, text);
  m_received = other.m_received.Rebased(other.m_text, text);
  m_branch = other.m_branch.Rebased(other.m_text, text);
  return 0;
}
