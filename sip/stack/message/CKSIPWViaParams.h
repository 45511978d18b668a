// The parameters of one Via value: keeps the values of ttl, maddr, received and
// branch (the last occurrence of each), and whether rport was given and its value.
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
  TKSpan m_rport;           // absent when rport has no value
  int32_t m_hasRport = 0;   // 1 when an rport parameter was given
};
