// A Replaces header value: the Call-ID before the first ";", then the to-tag and
// from-tag parameters (others, such as early-only, are ignored).
#pragma once

#include "common2/src/base/CKSString.h"
#include "sip/stack/message/CKSIPWGenParams.h"

class ReplacesParams : public CKSIPWGenParams {
 public:
  ReplacesParams() : CKSIPWGenParams(';') {}
  // The whole value; 1 when the Call-ID is not empty and the parameters parse.
  int ParseValue(const CKSString& value);
  void OnParameter(const TKSpan& name, const TKSpan& value) override;

  CKSString m_callId;
  CKSString m_fromTag;
  CKSString m_toTag;

 private:
  CKSString m_text;
};
