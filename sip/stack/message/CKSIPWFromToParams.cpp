/*
 * Picks the tag value out of the list while the base class parses it; if the tag is repeated, the
 * last one wins.
 */
#include "CKSIPWFromToParams.h"

#include "ksip_text.h"

void CKSIPWFromToParams::Clear() {
  CKSIPWGenParams::Clear();
  m_tag.Clear();
}

void CKSIPWFromToParams::OnParameter(const TKSpan& name, const TKSpan& value) {
  if (ksip_param_code(name.ptr, name.len) == KSIP_PARAM_TAG) m_tag = value;
}

int CKSIPWFromToParams::CopyRebased(char* text, const CKSIPWFromToParams& other) {
  if (CopyState(text, other) != 0) return -1;
  m_tag = other.m_tag.Rebased(other.m_text, text);
  return 0;
}
