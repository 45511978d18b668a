// The stack-wide switches that no single object owns: only the TCP keep-alive switch,
// which stays 0 (nothing in this system turns keep-alive on). One object per process,
// created on first use and never destroyed. Read on the polling thread.
#pragma once
#include <stdint.h>

class CKSIPConfiguration {
 public:
  static CKSIPConfiguration* Instance();
  virtual ~CKSIPConfiguration();
  virtual void Reset();
  int GetTcpKeepAlive() const { return static_cast<int>(m_tcpKeepAlive); }

 protected:
  CKSIPConfiguration();
  int32_t m_tcpKeepAlive = 0;
};
