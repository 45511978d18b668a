// An object that a parameter list hands every parameter it parses (name, value; the
// value span is absent for a parameter without "=").
#pragma once
#include "TKSpan.h"

class CKSIPWGenParamHandler {
 public:
  virtual void OnParam(const TKSpan& name, const TKSpan& value) = 0;

 protected:
  ~CKSIPWGenParamHandler() {}
};
