// The parameters of a From, To or other name-addr value: keeps the tag value.
#pragma once
#include "CKSIPWGenParams.h"

class CKSIPWFromToParams : public CKSIPWGenParams {
 public:
  CKSIPWFromToParams() : CKSIPWGenParams(';') {}
  void Clear() override;
  void OnParameter(const TKSpan& name, const TKSpan& value) override;
  virtual int CopyRebased(char* text, const CKSIPWFromToParams& other);

  TKSpan m_tag;
};
