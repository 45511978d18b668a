/*
 * Opens one listening socket and passes on what arrives there. Open makes the protocol object,
 * listens and records the socket; datagrams then pass through OnSocketQueue and DrainQueue to
 * OnReceive and OnData, while OnAccept hands an accepted socket to NewConnection. The open mark
 * keeps the calls in order: Open refuses while it is set, and Close refuses while it is clear.
 */
#include "CKCL2Listener.h"

#include "CKCL2ConnProtocol.h"
#include "CKCL2Connector.h"
#include "cl2_callbacks.h"
#include "common2/src/conn/api/conn_connection.h"
#include "common2/src/conn/ports/conn_queue.h"
#include "common2/src/conn/ports/conn_socket.h"
#include "transport/ksip_transport.h"
#include "util/ksip_trace.h"
#include "common2/src/base/xkvlist.h"

CKCL2Listener::CKCL2Listener(int port, int kind) : CKCL2ConnProtocolHandler(kind), m_port(port) {
  m_queue.SetHandler(this);
}

CKCL2Listener::~CKCL2Listener() {
  // The protocol object still exists here, since the base destructor releases it later.
  if (m_open) CKCL2Listener::Close();
  conn_queue_clear(&m_queue);
  m_queue.SetHandler(nullptr);
  if (m_params) xkvlist_free(m_params);
  m_params = nullptr;
}

int CKCL2Listener::OnReceive(int, const char* data, int length, const char* host, int port) {
  return OnData(data, length, host, static_cast<uint16_t>(port));
}

// Unlike a connector, a listener stays open after a protocol error.
int CKCL2Listener::OnProtocolError(int) { return 0; }

int CKCL2Listener::OnAccept(int socket) {
  NewConnection(socket);
  return 0;
}

// Port 0 is allowed and lets the system choose; a negative port is refused.
int CKCL2Listener::Open() {
  if (m_open || m_port < 0) return -1;
  EnsureProtocol();
  // Stays -1 when the kind has no protocol object, so that case ends in the failure branch below.
  int r = -1;
  if (m_protocol) {
    m_protocol->m_localAddress = m_address;
    r = m_protocol->ListenWithParams(m_port, m_params, CL2_LISTENER_ConnConnectHandler,
                                     CCL2_LISTENER_ConnExceptionHandler, CL2_LISTENER_ConnUDPInputHandler,
                                     CL2_LISTENER_ConnOutputHandler, CL2_LISTENER_ConnRequestHandler,
                                     static_cast<conn_queue*>(&m_queue));
  }
  // Zero counts as failure here, though a connector accepts it as a socket; Close likewise resets
  // the socket to 0 for none.
  if (r <= 0) {
    ksip_trace1("CKCL2Listener: Unable to open port %d for listening, result %d\n", m_port, r);
    return r;
  }
  if (m_port == 0) {
    int chosen = 0;
    // If the system chose 50000, the port becomes 50000, and opening again after a Close asks for
    // that same port. If the query fails, it stays 0.
    if (ConnControlGetSockPort(r, &chosen) == 0) m_port = chosen;
  }
  ksip_trace1("CKCL2Listener[%d]: Port %d opened for listening, protocol %s\n", r, m_port,
              ksip_cl2_protocol_name(m_kind));
  // Recorded only after success, so a failed Open can simply be tried again.
  m_listenSocket = r;
  m_open = 1;
  return r;
}

int CKCL2Listener::Close() {
  if (!m_open) return -1;
  // Late callbacks for the socket must find no queue.
  if (connection* record = conn_get_connection(m_listenSocket)) {
    if (record->queue == &m_queue) record->queue = nullptr;
  }
  if (m_protocol)
    m_protocol->Close(m_listenSocket);
  else
    conn_close(m_listenSocket);
  // Datagrams not yet delivered are dropped. The socket no longer leads to the queue by now.
  conn_queue_clear(&m_queue);
  m_listenSocket = 0;
  m_open = 0;
  return 0;
}

// A listener has no fixed peer, so the caller names the destination, for example the sender passed
// to OnReceive.
int CKCL2Listener::Write(const char* data, int size, const char* host, int port) {
  if (!m_protocol) return -1;
  return m_protocol->Write(m_listenSocket, data, size, host, port);
}

// The connector takes over the listener's kind, so a TLS listener (2) makes TLS connectors.
CKCL2Connector* CKCL2Listener::NewConnection(int socket) { return new CKCL2Connector(socket, m_kind); }

int CKCL2Listener::OnException() {
  ksip_trace1("CKCL2Listener[%d]: Exception\n", m_listenSocket);
  return 0;
}

int CKCL2Listener::OnData(const char*, int size, const char* host, int port) {
  ksip_trace2("CKCL2Listener[%d] <<<< %d bytes <<<< from %s:%d <<<<\n", m_listenSocket, size, host ? host : "", port);
  return 0;
}

int CKCL2Listener::OnSocketConnect(int) { return 0; }

int CKCL2Listener::OnSocketException(int) { return OnException(); }

int CKCL2Listener::OnSocketQueue(conn_queue* queue) {
  // As in the connector, the receiver may destroy this object during the drain, so nothing here
  // touches a member afterwards.
  if (m_protocol) m_protocol->DrainQueue(queue);
  return 0;
}

int CKCL2Listener::OnSocketInput(int socket) {
  if (m_protocol) m_protocol->OnReadable(socket);
  return 0;
}

int CKCL2Listener::OnSocketOutput(int socket) {
  if (m_protocol) m_protocol->OnWritable(socket);
  return 0;
}

// The list is read by Open, so a change does not affect a socket that is already listening. Null
// removes the parameters.
void CKCL2Listener::SetParams(XKVList* params) {
  if (m_params) xkvlist_free(m_params);
  m_params = params ? xkvlist_copy(params) : nullptr;
}
