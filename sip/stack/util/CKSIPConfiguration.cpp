#include "CKSIPConfiguration.h"

CKSIPConfiguration::CKSIPConfiguration() {}

CKSIPConfiguration::~CKSIPConfiguration() {}

CKSIPConfiguration* CKSIPConfiguration::Instance() {
  // Never destroyed: sockets may still ask for it while static objects go away.
  static CKSIPConfiguration* instance = new CKSIPConfiguration();
  return instance;
}

void CKSIPConfiguration::Reset() { m_tcpKeepAlive = 0; }
