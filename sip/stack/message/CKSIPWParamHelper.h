// Looks up one named parameter (without regard to case) in a parameter span; serves
// one lookup: once a value is found, later lookups give that value.
#pragma once
#include "CKSIPWGenParams.h"
#include "common2/src/base/CKSString.h"

class CKSIPWParamHelper : public CKSIPWGenParamHandler {
 public:
  CKSIPWParamHelper();
  virtual ~CKSIPWParamHelper() {}
  // 0 with the value in out when the span parsed and the parameter has a value; -1
  // for a null name or otherwise.
  int GetParameter(const TKSpan& params, const char* name, CKSString& out);
  void OnParam(const TKSpan& name, const TKSpan& value) override;

  CKSString m_name;
  CKSString m_value;
  CKSIPWGenParams m_list;

 private:
  bool m_found = false;
};
