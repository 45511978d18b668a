/*
 * Joins a CL2 connector to the SIP transport interface for one peer: connector events become
 * transport events, and transport sends become connector writes. Both bases keep a socket of their
 * own, so OnConnect copies the connector's handle to the transport side and OnDisconnect clears
 * that copy after the report.
 */
#include "CKCL2SIPConnection.h"

#include "util/ksip_dump.h"
#include "util/ksip_trace.h"
#include "transport/ksip_transport.h"

CKCL2SIPConnection::CKCL2SIPConnection(const CKCL2SIPConnectionTo& to) : CKCL2Connector(to.kind) {
  SetHost(to.host);
  SetPort(to.port);
  m_type = ksip_cl2_protocol_to_transport(to.kind);
  SetPeerHost(to.host);
  m_peerPort = to.port;
}

CKCL2SIPConnection::CKCL2SIPConnection(int socket, int kind) : CKCL2Connector(socket, kind) {
  m_type = ksip_cl2_protocol_to_transport(kind);
}

CKCL2SIPConnection::~CKCL2SIPConnection() {}

int CKCL2SIPConnection::OnConnect() {
  m_type = ksip_cl2_protocol_to_transport(m_kind);
  SetPeerHost(CKCL2Connector::GetPeerAddress().GetString());
  // Copied before the report, because the transport's OnConnect is given this handle.
  CKSIPTransport::m_socket = CKCL2Connector::m_socket;
  return CKSIPTransport::OnConnect(CKSIPTransport::m_socket);
}

int CKCL2SIPConnection::OnDisconnect() {
  // The manager removes the transport on its disconnect, and the factory may destroy
  // it there and then.
  bool gone = false;
  // The flag lives in this stack frame, so the previous watcher is put back before a normal
  // return. If the object is gone, no member may be touched; the outer watcher is told instead, so
  // that a nested caller learns of it too.
  bool* outer = WatchDestruction(&gone);
  int r = CKSIPTransport::OnDisconnect(CKSIPTransport::m_socket);
  if (gone) {
    if (outer) *outer = true;
    return r;
  }
  WatchDestruction(outer);
  CKSIPTransport::m_socket = 0;
  return r;
}

int CKCL2SIPConnection::OnException() { return CKSIPTransport::OnException(CKSIPTransport::m_socket); }

int CKCL2SIPConnection::OnData(const char* data, int size, const char* host, int port) {
  if (ksip_trace_on(2)) {
    CKSString text;
    ksip_dump_text(data, size, text);
    ksip_trace2("\nksip:CL2CONN[%d,%s]:%.3T <<<< %d bytes from %s:%d <<<<\n%s\n", CKCL2Connector::m_socket,
                ksip_cl2_protocol_name(m_kind), size, host ? host : "", port, text.GetString());
  }
  return CKSIPTransport::OnData(CKCL2Connector::m_socket, data, size);
}

// Both bases declare Connect and Close; these overrides settle both on the connector's version.
int CKCL2SIPConnection::Connect() { return CKCL2Connector::Connect(); }

int CKCL2SIPConnection::Close() { return CKCL2Connector::Close(); }

int CKCL2SIPConnection::Send(const char* data, int size) {
  if (ksip_trace_on(2)) {
    CKSString text;
    ksip_dump_text(data, size, text);
    ksip_trace2("\nksip:CL2CONN[%d,%s]:%.3T >>>> %d bytes to %s:%d >>>>\n%s\n", CKCL2Connector::m_socket,
                ksip_cl2_protocol_name(m_kind), size, CKCL2Connector::GetPeerAddress().GetString(),
                CKCL2Connector::m_port, text.GetString());
  }
  return CKCL2Connector::Write(data, size);
}
