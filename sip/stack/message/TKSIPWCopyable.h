// A parsed value (URI, name-addr, Via) that can take over another parse of its own kind
// T without parsing again. T's CopyFrom rebases the other's parts onto this object's
// text, which already holds a copy of the other's text; CopyFromShared copies that text
// into a shared buffer first (kept, count + 1), CopyInto takes a caller-owned copy (no
// reference). Both answer -1 when the buffer or text is missing or the other is not
// parsed. Stack thread only, like every parsed value.
#pragma once

#include "CKSIPWBase.h"

template <class T>
class TKSIPWCopyable : public CKSIPWBase {
 public:
  TKSIPWCopyable() {}
  TKSIPWCopyable(const TKSIPWCopyable& other) = default;
  TKSIPWCopyable& operator=(const TKSIPWCopyable& other) = default;

  // From another parsed value whose text was copied to this object's text; -1 when this
  // object has no text or the other is not parsed.
  virtual int CopyFrom(const T& other) = 0;
  virtual int CopyFromShared(const CKXPtr<char>& buffer, const T& other) {
    return TakeCopyOf(buffer, other) ? CopyFrom(other) : -1;
  }
  virtual int CopyInto(char* text, const T& other) { return TakePlaceOf(text, other) ? CopyFrom(other) : -1; }

 protected:
  // The first check and the last step of every CopyFrom.
  bool CanCopyFrom(const T& other) const { return m_text && other.m_state == KSIP_STATE_PARSED; }
  int CopyDone(const T& other) {
    m_length = other.m_length;
    m_error = 0;
    m_state = KSIP_STATE_PARSED;
    return 0;
  }
  // A parameter list rebased onto text, or reset when the other's list was not parsed.
  template <class List>
  static void CopyList(List& list, char* text, const List& other) {
    if (other.GetState() == KSIP_STATE_PARSED)
      list.CopyRebased(text, other);
    else
      list.Reset();
  }
};
