/*
 * Runs one connection from opening to closing on top of the protocol object. Connect or Attach
 * stores the socket, OnSocketConnect marks it connected and copies the peer, and queued data then
 * passes through OnSocketQueue and the protocol's DrainQueue back to OnReceive and OnData.
 * Exceptions and protocol errors end in Close. The socket and the connected mark are separate
 * state: a stream has a socket before it is connected, and Write needs the mark.
 */
#include "CKCL2Connector.h"

#include <errno.h>

#include "CKCL2ConnProtocol.h"
#include "common2/src/conn/ports/ConnAddress.h"
#include "cl2_callbacks.h"
#include "common2/src/conn/api/conn_connection.h"
#include "conn_local_address.h"
#include "common2/src/conn/ports/conn_queue.h"
#include "util/ksip_dump.h"
#include "util/ksip_trace.h"
#include "common2/src/base/xkvlist.h"

CKCL2Connector::CKCL2Connector(int kind) : CKCL2ConnProtocolHandler(kind) { m_queue.SetHandler(this); }

CKCL2Connector::CKCL2Connector(int, int kind) : CKCL2ConnProtocolHandler(kind) { m_queue.SetHandler(this); }

CKCL2Connector::~CKCL2Connector() {
  // The parameters are freed further down because BorrowedSocket still reads them here.
  // OnDisconnect is not called on this path.
  if (m_socket >= 0 && m_socket != BorrowedSocket()) {
    DetachRecord();
    if (m_protocol) m_protocol->Close(m_socket);
  }
  m_socket = -1;
  conn_queue_clear(&m_queue);
  m_queue.SetHandler(nullptr);
  if (m_params) xkvlist_free(m_params);
  m_params = nullptr;
}

void CKCL2Connector::DetachRecord() {
  // Callbacks that still come for the socket must find no queue.
  if (connection* record = conn_get_connection(m_socket)) {
    // Only this connector's own queue is removed; a record that points to another queue is left as
    // it is.
    if (record->queue == &m_queue) record->queue = nullptr;
  }
}

// Worked out from the parameters on each call, so they must stay the same while a borrowed socket
// is in use. A UDP connector with the number 7 answers 7; a missing or zero number, or another
// kind, answers -1.
int CKCL2Connector::BorrowedSocket() const {
  if (m_kind != 1 || !m_params) return -1;
  int flag = 0;
  int s = xkvlist_get_int(m_params, "reuse-udp-listening-socket", &flag);
  return flag == 1 && s > 0 ? s : -1;
}

int CKCL2Connector::OnReceive(int, const char* data, int length, const char* host, int port) {
  return OnData(data, length, host, static_cast<uint16_t>(port));
}

int CKCL2Connector::OnProtocolError(int code) {
  ksip_trace1("CKCL2Connector[%d] #### Protocol error %d [%d], ####\n", m_socket, code, errno);
  return OnException();
}

int CKCL2Connector::OnConnect() {
  ksip_trace1("CKCL2Connector[%d]: Connected \n", m_socket);
  return 0;
}

int CKCL2Connector::OnDisconnect() {
  ksip_trace1("CKCL2Connector[%d]: Connection closed \n", m_socket);
  return 0;
}

int CKCL2Connector::OnException() {
  ksip_trace1("CKCL2Connector[%d]: Exception\n", m_socket);
  return Close();
}

int CKCL2Connector::OnData(const char* data, int size, const char* host, int port) {
  // Leaves early so that the text dump is not built when nobody will see it.
  if (!ksip_trace_on(2)) return 0;
  ksip_trace2("CKCL2Connector[%d] <<<< %d bytes <<<< from %s:%d <<<<\n", m_socket, size, host ? host : "", port);
  CKSString text;
  ksip_dump_text(data, size, text);
  ksip_trace2("%s\n", text.GetString());
  return 0;
}

int CKCL2Connector::OnSocketConnect(int socket) {
  m_socket = socket;
  m_connected = 1;
  if (m_protocol) {
    cl2_request_cb request = CL2_CONNECTOR_ConnRequestHandler;
    // A new request handler on the borrowed socket would take the listener's datagrams away from
    // it.
    if (m_kind == 1 && socket == BorrowedSocket()) request = nullptr;
    m_protocol->OnConnected(socket, request);
    // Write uses this copy, so a datagram from another sender, which changes the protocol object's
    // field, does not redirect later writes.
    m_peerAddress = m_protocol->m_peerAddress;
    // An attached connector was never given a host, so it takes the peer's address.
    if (m_host.IsEmpty()) m_host = m_peerAddress;
  }
  ksip_trace1("CKCL2Connector[%d]: Connection with %s(%s) established\n", socket, m_host.GetString(),
              m_peerAddress.GetString());
  OnConnect();
  return 0;
}

int CKCL2Connector::OnSocketException(int) { return OnException(); }

int CKCL2Connector::OnSocketQueue(conn_queue* queue) {
  // A receiver may destroy this connector during the drain, so no member is used after the call.
  if (m_protocol) m_protocol->DrainQueue(queue);
  return 0;
}

int CKCL2Connector::OnSocketInput(int socket) {
  if (m_protocol) m_protocol->OnReadable(socket);
  return 0;
}

int CKCL2Connector::OnSocketOutput(int socket) {
  if (m_protocol) m_protocol->OnWritable(socket);
  return 0;
}

void CKCL2Connector::SetParams(XKVList* params) {
  if (m_params) xkvlist_free(m_params);
  m_params = params ? xkvlist_copy(params) : nullptr;
}

void CKCL2Connector::SetLocalAddress(const char* text) {
  if (!text || !*text) return;
  m_bindAddress = "0.0.0.0";
  CONN_ADDRESS a, s;
  char host[CONN_ADDRESS_TEXT_SIZE + 1] = "";
  if (ConnInitHostPortAddress(&a, text, 0) >= 1000 || ConnAddressGetSockAddr(&a, &s) >= 1000 ||
      ConnAddressGetHost(&s, host, sizeof(host)) >= 1000)
    return;
  m_bindAddress = host;
  conn_bracket_ipv6_address(m_bindAddress);
}

int CKCL2Connector::Connect() {
  if (m_connected) {
    ksip_trace1("CKCL2Connector: Already connected\n");
    return -1;
  }
  if (m_host.IsEmpty() || m_port <= 0) {
    ksip_trace1("CKCL2Connector: Wrong host and port\n");
    return -1;
  }
  EnsureProtocol();
  if (!m_protocol) {
    ksip_trace1("CKCL2Connector: protocol implementation missing\n");
    return -1;
  }
  m_protocol->m_localAddress = m_bindAddress;
  // The queue travels as a void pointer, so it is first cast to conn_queue, the type the protocol
  // code casts it back to.
  int r = m_protocol->ConnectWithParams(m_host.GetString(), m_port, m_params, CL2_CONNECTOR_ConnConnectHandler,
                                        CL2_CONNECTOR_ConnExceptionHandler, CL2_CONNECTOR_ConnInputHandler,
                                        CL2_CONNECTOR_ConnOutputHandler, CL2_CONNECTOR_ConnRequestHandler,
                                        static_cast<conn_queue*>(&m_queue));
  if (r < 0) {
    ksip_trace1("CKCL2Connector: connect to %s:%d failed, error code %d\n", m_host.GetString(), m_port, r);
    return -1;
  }
  m_socket = r;
  // A datagram socket is usable at once; streams wait for the connect callback.
  if (m_kind == 1) OnSocketConnect(r);
  return 0;
}

// The socket is already connected, so the connect step runs directly instead of waiting for a
// callback.
int CKCL2Connector::Attach(int socket) {
  EnsureProtocol();
  if (m_protocol) {
    m_socket = socket;
    m_protocol->AttachAccepted(socket, CL2_CONNECTOR_ConnExceptionHandler, CL2_CONNECTOR_ConnInputHandler,
                               CL2_CONNECTOR_ConnOutputHandler, CL2_CONNECTOR_ConnRequestHandler,
                               static_cast<conn_queue*>(&m_queue));
    OnSocketConnect(socket);
  }
  return 0;
}

int CKCL2Connector::Close() {
  if (m_protocol && m_socket >= 0) {
    // A borrowed socket is only forgotten, because the listener still uses it.
    if (m_socket != BorrowedSocket()) {
      DetachRecord();
      m_protocol->Close(m_socket);
    }
    m_socket = -1;
  }
  conn_queue_clear(&m_queue);
  // A stream that fails while still connecting ends here: its socket is closed, but OnDisconnect
  // is not called.
  if (!m_connected) return -1;
  // Cleared before OnDisconnect, so an override that calls Close again gets -1 and not a second
  // OnDisconnect.
  m_connected = 0;
  OnDisconnect();
  return 0;
}

int CKCL2Connector::Write(const char* data, int length) {
  if (!m_connected) return -1;
  if (!m_protocol) {
    ksip_trace1("CKCL2Connector: protocol implementation missing\n");
    return -1;
  }
  return m_protocol->Write(m_socket, data, length, m_peerAddress.GetString(), m_port);
}
