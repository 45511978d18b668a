/*
 * Keeps the value of the last parameter that matches the prefix; the length test stops memcmp from
 * reading beyond a shorter name.
 */
#include "CKSIPWMSFTURLParams.h"

#include <string.h>

void CKSIPWMSFTURLParams::Clear() {
  CKSIPWGenParams::Clear();
  m_msfe.Clear();
}

void CKSIPWMSFTURLParams::OnParameter(const TKSpan& name, const TKSpan& value) {
  if (name.len >= 5 && memcmp(name.ptr, "ms-fe", 5) == 0) m_msfe = value;
}

int CKSIPWMSFTURLParams::CopyRebased(char* text, const CKSIPWMSFTURLParams& other) {
  if (CopyState(text, other) != 0) return -1;
  m_msfe = other.m_msfe.Rebased(other.m_text, text);
  return 0;
}
