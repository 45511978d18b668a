// The parameters of one Via value: keeps the values of ttl, maddr, received and
// branch (the last occurrence of each).
#pragma once
#include "CKSIPWGenParams.h"

class CKSIPWViaParams : public CKSIPWGenParams {
 public:
  CKSIPWViaParams() : CKSIPWGenParams(';') {}
  void Clear() override;
  void OnParameter(const TKSpan& name, const TKSpan& value) override;
  // CopyState onto text, then the kept spans rebased from other's text.
  virtual int CopyRebased(char* text, const CKSIPWViaParams& other);

  TKSpan m_ttl;
  TKSpan m_maddr;
  TKSpan m_received;
  TKSpan m_branch;
};
