// The transports that serve a target, so that the manager reuses them: host:port text
// to transport id, one table per transport type (TCP, UDP, TLS), so that transports of
// different types to one target stay apart. Only transports with a storage key are
// stored. Owned by the transport manager; stack thread only.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKHashEx.h"
#include "common2/src/base/CKSString.h"

class CKSIPTransport;

class CKSIPTransportStorage {
 public:
  CKSIPTransportStorage();
  CKSIPTransportStorage(const CKSIPTransportStorage&) = delete;
  CKSIPTransportStorage& operator=(const CKSIPTransportStorage&) = delete;

  // The id stored under the key for the type; 0 when none or the type has no table.
  virtual uint32_t Lookup(int type, const CKSString& key);
  virtual ~CKSIPTransportStorage();
  // 0, or -1 for an empty key, a key already stored for the type (the first transport
  // keeps it) or a type without table. A table out of nodes still answers 0.
  virtual int Store(CKSIPTransport* transport);
  // Removes the transport's key only while it maps to this transport's id; 0.
  virtual int Unstore(CKSIPTransport* transport);
  virtual uint32_t FindId(int type, const char* host, int port);

  // "host:port", or "null:port" without host.
  static void MakeKey(const char* host, int port, CKSString& out);

 private:
  CKHashEx<CKSString, uint32_t>* TableFor(int type);

  CKHashEx<CKSString, uint32_t> m_tcp;
  CKHashEx<CKSString, uint32_t> m_udp;
  CKHashEx<CKSString, uint32_t> m_tls;
};
