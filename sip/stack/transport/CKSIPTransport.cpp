/*
 * Keeps the state common to the concrete transports and passes socket events on to the handler.
 * Connect and disconnect update m_connected before the handler hears of them, so it sees the new
 * state. Without a handler an event answers -1.
 */
#include "CKSIPTransport.h"

#include <stdint.h>
#include <string.h>

#include "transaction/CKSIPMessageHandler.h"
#include "util/ksip_stats.h"
#include "util/ksip_trace.h"

CKSIPTransport::CKSIPTransport() : CKSIPTransport(nullptr) {}

CKSIPTransport::CKSIPTransport(CKSIPTransportHandler* handler) : m_handler(handler) {
  m_peerHost[0] = '\0';
  m_altSourceHost[0] = '\0';
  ksip_stats_update(KSIP_STATS_TRANSPORTS_CREATED, 1);
  ksip_trace3("ksip:TRANSPORT[0x%0lX]: new CKSIPTransport\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
}

CKSIPTransport::~CKSIPTransport() {
  ksip_stats_update(KSIP_STATS_TRANSPORTS_DELETED, 1);
  ksip_trace3("ksip:TRANSPORT[0x%0lX]:~CKSIPTransport\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
}

int CKSIPTransport::OnConnect(int) {
  m_connected = 1;
  return m_handler ? m_handler->HandleConnect(this) : -1;
}

int CKSIPTransport::OnException(int) { return m_handler ? m_handler->HandleException(this) : -1; }

int CKSIPTransport::OnDisconnect(int) {
  m_connected = 0;
  // The manager may destroy this transport inside the call, so no member may be used after it.
  return m_handler ? m_handler->HandleDisconnect(this) : -1;
}

int CKSIPTransport::OnData(int, const char* data, int length) {
  return m_handler ? m_handler->HandleData(data, length, this) : -1;
}

int CKSIPTransport::SendTo(const char*, int, const char*, int) { return 0; }

void CKSIPTransport::SetPeerHost(const char* host) {
  // At most 255 characters are taken: a host of 300 is cut to 255 and the terminator goes to index
  // 255. Null gives an empty text.
  size_t n = host ? strnlen(host, KSIP_PEER_HOST_SIZE - 1) : 0;
  if (n) memcpy(m_peerHost, host, n);
  m_peerHost[n] = '\0';
}
