// A name-addr or addr-spec value (From, To, Contact, Refer-To and the like) parsed in
// place into display name, URI and header parameters.
#pragma once
#include "CKSIPWFromToParams.h"
#include "CKSIPWURI.h"
#include "TKSIPWCopyable.h"

class CKSIPWEndPoint : public TKSIPWCopyable<CKSIPWEndPoint> {
 public:
  CKSIPWEndPoint();
  CKSIPWEndPoint(const CKSIPWEndPoint& other) = default;
  CKSIPWEndPoint& operator=(const CKSIPWEndPoint& other) = default;

  void Clear() override;
  ~CKSIPWEndPoint() override {}
  // The value without surrounding blanks.
  int Parse(char* text, int length) override;
  void Reset() override;
  int CopyFrom(const CKSIPWEndPoint& other) override;

  TKSpan m_display;    // with its quotes when quoted
  TKSpan m_uriText;
  TKSpan m_params;     // from ";" (included) to the end
  TKSpan m_paramText;  // the same without the ";"
  CKSIPWURI m_uri;
  CKSIPWFromToParams m_paramList;

 private:
  // Clear without the URI and the list, which Reset resets instead of clearing twice.
  void ClearOwn();
  int Split();
};
