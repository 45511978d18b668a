// The parameter the dialog layer reads from Record-Route URIs: the value of a
// parameter whose name begins with "ms-fe" (case-sensitive).
#pragma once
#include "CKSIPWGenParams.h"

class CKSIPWMSFTURLParams : public CKSIPWGenParams {
 public:
  CKSIPWMSFTURLParams() : CKSIPWGenParams(';') {}
  void Clear() override;
  void OnParameter(const TKSpan& name, const TKSpan& value) override;
  virtual int CopyRebased(char* text, const CKSIPWMSFTURLParams& other);

  TKSpan m_msfe;
};
