// The parameters of a URI: one flag bit per recognised name (transport 512, method 256,
// user 128, lr 64, maddr 8, ttl 4) and the values of transport, user, method, ttl and
// maddr.
#pragma once
#include <stdint.h>

#include "CKSIPWGenParams.h"

class CKSIPWURIParams : public CKSIPWGenParams {
 public:
  CKSIPWURIParams() : CKSIPWGenParams(';') {}
  void Clear() override;
  void OnParameter(const TKSpan& name, const TKSpan& value) override;
  virtual int CopyRebased(char* text, const CKSIPWURIParams& other);

  int32_t m_flags = 0;
  TKSpan m_transport;
  TKSpan m_user;
  TKSpan m_method;
  TKSpan m_ttl;
  TKSpan m_maddr;
};
