#include "CKSIPWBase.h"

#include <string.h>

#include "util/ksip_stats.h"

int CKSIPWBase::ParseShared(const CKXPtr<char>& buffer, int length) {
  // Held locally first: the buffer may be this object's own, which Parse releases.
  CKXPtr<char> keep(buffer);
  int state = Parse(keep.Get(), length);
  m_buffer.Assign(keep);
  m_text = keep.Get();
  m_length = length;
  return state;
}

bool CKSIPWBase::TakeCopyOf(const CKXPtr<char>& buffer, const CKSIPWBase& other) {
  if (buffer.IsEmpty() || other.m_state != KSIP_STATE_PARSED) return false;
  // Held locally first: the buffer may be this object's own, which Reset releases.
  CKXPtr<char> keep(buffer);
  Reset();
  memcpy(keep.Get(), other.m_text, static_cast<size_t>(other.m_length));
  m_buffer.Assign(keep);
  m_text = keep.Get();
  m_length = other.m_length;
  return true;
}

bool CKSIPWBase::TakePlaceOf(char* text, const CKSIPWBase& other) {
  if (!text || other.m_state != KSIP_STATE_PARSED) return false;
  Reset();
  m_text = text;
  m_length = other.m_length;
  return true;
}

void CKSIPWBase::Reset() {
  ResetFields();
  Clear();
}

void CKSIPWBase::SetError(int code) {
  m_error = code;
  ksip_stats_error(code);
}
