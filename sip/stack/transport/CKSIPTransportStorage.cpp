/*
 * Maps "host:port" keys to transport ids, with TableFor choosing one table by transport type.
 * FindId builds its key with MakeKey, so a key stored by the manager must be built the same way to
 * be found. It holds ids, not pointers, and the manager resolves them in its own table.
 */
#include "CKSIPTransportStorage.h"

#include "CKSIPTransport.h"

CKSIPTransportStorage::CKSIPTransportStorage() : m_tcp(5, 0.5f, 1.0f), m_udp(5, 0.5f, 1.0f), m_tls(5, 0.5f, 1.0f) {}

CKSIPTransportStorage::~CKSIPTransportStorage() {
  m_tcp.RemoveAll();
  m_udp.RemoveAll();
  m_tls.RemoveAll();
}

CKHashEx<CKSString, uint32_t>* CKSIPTransportStorage::TableFor(int type) {
  switch (type) {
    case 1:
      return &m_udp;
    case 2:
      return &m_tcp;
    case 3:
      return &m_tls;
    default:
      return nullptr;
  }
}

void CKSIPTransportStorage::MakeKey(const char* host, int port, CKSString& out) {
  out.Format("%s:%d", host ? host : "null", port);
}

uint32_t CKSIPTransportStorage::Lookup(int type, const CKSString& key) {
  auto* table = TableFor(type);
  auto* node = table ? table->Find(key) : nullptr;
  return node ? node->value : 0;
}

int CKSIPTransportStorage::Store(CKSIPTransport* transport) {
  if (!transport || transport->m_key.IsEmpty()) return -1;
  auto* table = TableFor(transport->m_type);
  if (!table || table->Find(transport->m_key)) return -1;
  if (auto* node = table->Insert(transport->m_key)) node->value = transport->m_id;
  return 0;
}

int CKSIPTransportStorage::Unstore(CKSIPTransport* transport) {
  if (!transport || transport->m_key.IsEmpty()) return 0;
  auto* table = TableFor(transport->m_type);
  auto* node = table ? table->Find(transport->m_key) : nullptr;
  // A second transport to the same target carries an equal key but was refused by Store, so the id
  // check keeps its removal from erasing the first one's entry.
  if (node && node->value == transport->m_id) table->RemoveNode(node);
  return 0;
}

uint32_t CKSIPTransportStorage::FindId(int type, const char* host, int port) {
  CKSString key;
  MakeKey(host, port, key);
  return Lookup(type, key);
}
