// The "&"-separated headers of a Refer-To URI, picking out the replaces header and
// splitting its still-escaped value into Call-ID, to-tag and from-tag.
#pragma once
#include "CKSIPWGenParams.h"

class CKSIPWReplacesParams : public CKSIPWGenParams {
 public:
  CKSIPWReplacesParams() : CKSIPWGenParams('&') {}
  ~CKSIPWReplacesParams() override {}
  void Clear() override;
  void OnParameter(const TKSpan& name, const TKSpan& value) override;
  // Call-ID before the first "%3B", then name "%3D" value pairs separated by "%3B"
  // (hex letters in either case); records nothing without "%3B".
  virtual void SplitValue(const TKSpan& value);
  virtual int CopyRebased(char* text, const CKSIPWReplacesParams& other);

  TKSpan m_value;
  TKSpan m_callId;
  TKSpan m_toTag;
  TKSpan m_fromTag;
};
