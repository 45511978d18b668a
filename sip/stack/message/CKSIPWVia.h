// One Via value parsed in place: transport, sent-by host and port, the offset of the
// next comma-separated value, and the parameters of the first value.
#pragma once
#include <stdint.h>

#include "CKSIPWViaParams.h"
#include "TKSIPWCopyable.h"

enum {
  KSIP_TRANSPORT_OTHER = 0,
  KSIP_TRANSPORT_UDP = 1,
  KSIP_TRANSPORT_TCP = 2,
  KSIP_TRANSPORT_TLS = 3,
};

class CKSIPWVia : public TKSIPWCopyable<CKSIPWVia> {
 public:
  CKSIPWVia();
  CKSIPWVia(const CKSIPWVia& other) = default;
  CKSIPWVia& operator=(const CKSIPWVia& other) = default;

  void Clear() override;
  ~CKSIPWVia() override {}
  int Parse(char* text, int length) override;
  void Reset() override;
  int CopyFrom(const CKSIPWVia& other) override;

  int32_t m_transport = KSIP_TRANSPORT_OTHER;
  TKSpan m_host;
  int32_t m_port = 5060;
  int32_t m_nextValue = -1;  // offset just past the first comma, -1 for one value
  TKSpan m_params;
  CKSIPWViaParams m_paramList;

 private:
  // Clear without the parameter list, which Reset resets instead of clearing twice.
  void ClearOwn();
};
