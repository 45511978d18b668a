#include "CKSIPWBase.h"

#include "ksip_stats.h"

int CKSIPWBase::ParseShared(const CKXPtr<char>& buffer, int length) {
  // Held locally first: the buffer may be this object's own, which Parse releases.
  CKXPtr<char> keep(buffer);
  int state = Parse(keep.Get(), length);
  m_buffer.Assign(keep);
  m_text = keep.Get();
  m_length = length;
  return state;
}

void CKSIPWBase::Reset() {
  ResetFields();
  Clear();
}

void CKSIPWBase::SetError(int code) {
  m_error = code;
  ksip_stats_error(code);
}
