// The parameters of a target URI (a Refer-To or a dialog's server address): the
// transport it asks for and, for a transfer, the unescaped Replaces value.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "sip/stack/message/CKSIPWGenParams.h"

class ReferToURIParams : public CKSIPWGenParams {
 public:
  ReferToURIParams() : CKSIPWGenParams(';') {}
  void Clear() override;
  void OnParameter(const TKSpan& name, const TKSpan& value) override;

  // 1 UDP until a transport parameter says "tcp" (2) or "tls" (3).
  int32_t m_transportType = 1;
  // "%40", "%3D" and "%3B" back to "@", "=" and ";".
  CKSString m_replaces;
};
