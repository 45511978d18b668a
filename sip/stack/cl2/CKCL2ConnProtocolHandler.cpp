/*
 * Chooses the protocol object for a connection kind and ties its lifetime to the handler.
 */
#include "CKCL2ConnProtocolHandler.h"

#include "CKCL2ConnProtoTCP.h"
#include "CKCL2ConnProtoUDP.h"

CKCL2ConnProtocolHandler::CKCL2ConnProtocolHandler(int kind) : m_kind(kind) {}

CKCL2ConnProtocol* CKCL2ConnProtocolHandler::CreateProtocol(int kind) {
  switch (kind) {
    case 0:
    case 2:
      return new CKCL2ConnProtoTCP();
    case 1:
      return new CKCL2ConnProtoUDP();
    default:
      return nullptr;
  }
}

CKCL2ConnProtocolHandler::~CKCL2ConnProtocolHandler() {
  if (m_gone) *m_gone = true;
  // Runs after the derived destructors, which can therefore still close their sockets through the
  // protocol object.
  if (m_protocol) m_protocol->Release();
  m_protocol = nullptr;
}

void CKCL2ConnProtocolHandler::EnsureProtocol() {
  if (!m_protocol) m_protocol = CreateProtocol(m_kind);
  if (m_protocol) m_protocol->m_owner = this;
}
