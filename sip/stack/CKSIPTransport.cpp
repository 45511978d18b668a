/*
 * Passes a socket's events on to the handler together with the transport itself, or answers -1
 * when there is no handler. Creation and deletion are counted in the stack statistics.
 */
#include "CKSIPTransport.h"

#include "CKSIPMessageHandler.h"
#include "ksip_stats.h"
#include "ksip_trace.h"

CKSIPTransport::CKSIPTransport() : CKSIPTransport(nullptr) {}

CKSIPTransport::CKSIPTransport(CKSIPTransportHandler* handler) : m_handler(handler) {
  m_peerHost[0] = '\0';
  m_altSourceHost[0] = '\0';
  ksip_stats_update(KSIP_STATS_TRANSPORTS_CREATED, 1);
  ksip_trace3("ksip:TRANSPORT[%p]: new CKSIPTransport\n", static_cast<void*>(this));
}

CKSIPTransport::~CKSIPTransport() {
  ksip_stats_update(KSIP_STATS_TRANSPORTS_DELETED, 1);
  ksip_trace3("ksip:TRANSPORT[%p]:~CKSIPTransport\n", static_cast<void*>(this));
}

int CKSIPTransport::OnConnect(int) {
  // Set before the handler runs, so a handler that sends from its callback already finds the
  // transport connected.
  m_connected = 1;
  return m_handler ? m_handler->HandleConnect(this) : -1;
}

int CKSIPTransport::OnException(int) { return m_handler ? m_handler->HandleException(this) : -1; }

int CKSIPTransport::OnDisconnect(int) {
  m_connected = 0;
  return m_handler ? m_handler->HandleDisconnect(this) : -1;
}

int CKSIPTransport::OnData(int, const char* data, int length) {
  return m_handler ? m_handler->HandleData(data, length, this) : -1;
}

// The base sends nothing and still answers 0.
int CKSIPTransport::SendTo(const char*, int, const char*, int) { return 0; }
