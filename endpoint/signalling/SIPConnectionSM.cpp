/*
 * Ties one socket to its SIPstackSM. Received blocks are traced and go to the stack's DeliverData
 * with the connection itself as their source; Send hands outgoing bytes to the stack, while
 * SendPacket writes a packet straight to the socket. Traces show a copy passed through the stack's
 * FilterTrace, and the bytes delivered or written are the unfiltered ones. The stack must outlive
 * its connections, because the destructor calls into it.
 */
#include "SIPConnectionSM.h"

#include "SIPpacket.h"
#include "SIPstackSM.h"
#include "SmConnProtoTCP.h"
#include "signalling/sm_log.h"
#include "sip/stack/transport/ksip_transport.h"

SIPConnectionSM::SIPConnectionSM(int kind, int socket, SIPstackSM* stack)
    : CKCL2SIPConnection(socket, kind), m_stack(stack) {}

SIPConnectionSM::SIPConnectionSM(int kind, const char* host, int port, SIPstackSM* stack)
    : CKCL2SIPConnection(CKCL2SIPConnectionTo{host, port, kind}), m_stack(stack) {}

SIPConnectionSM::~SIPConnectionSM() {
  if (m_stack) m_stack->Unlink(this);
}

CKCL2ConnProtocol* SIPConnectionSM::CreateProtocol(int kind) {
  // Kinds 0 and 2 get the protocol object of this endpoint, bound to this connection; the base
  // class makes the others.
  if (kind == 0 || kind == 2) return new SmConnProtoTCP(this);
  return CKCL2SIPConnection::CreateProtocol(kind);
}

int SIPConnectionSM::OnException() {
  sm_log("\n%.3T: SIPconn[%d,%s] exception for %s:%d\n", Handle(), ksip_cl2_protocol_name(m_kind),
         GetPeerAddress().GetString(), CKCL2Connector::m_port);
  return CKCL2SIPConnection::OnException();
}

int SIPConnectionSM::OnData(const char* data, int size, const char* host, int port) {
  if (!data || size < 0) return -1;
  CKSString text = m_stack->FilterTrace(CKSString(data, size).GetString());
  sm_log("\n%.3T: SIPconn[%d,%s] %d bytes from %s:%d <<<<<\n%s\n", Handle(), ksip_cl2_protocol_name(m_kind), size,
         host ? host : "", port, text.GetString());
  return m_stack->DeliverData(data, size, Handle(), this);
}

int SIPConnectionSM::Send(const char* data, int size) { return m_stack->SendOnConnection(data, size, this); }

// Takes ownership: the packet is freed even when the write fails, so the caller must not use it
// afterwards.
int SIPConnectionSM::SendPacket(SIPpacket* packet) {
  if (!packet) return -1;
  CKSString text = m_stack->FilterTrace(packet->Bytes());
  sm_log("\n%.3T: SIPconn[%d,%s] %d bytes to %s:%d >>>>>\n%s\n", Handle(), ksip_cl2_protocol_name(m_kind),
         packet->Length(), GetPeerAddress().GetString(), CKCL2Connector::m_port, text.GetString());
  int r = CKCL2Connector::Write(packet->Bytes(), packet->Length());
  delete packet;
  return r;
}
