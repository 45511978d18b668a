/*
 * Accepts connections and tracks them in two vectors: m_connectors holds the owned objects, and
 * m_closed marks those whose connection has ended but which still wait to be deleted.
 * ConnectorClosed only marks a connector and sets a zero-delay timer; ReapTimer and Reap then
 * delete it from the main loop. Start comes before the first NewConnection, since it fixes the
 * connection bound and the TLS parameters. Stop, which the destructor also runs, deletes at once
 * whatever is left.
 */
#include "CHTTPListener.h"

#include <algorithm>

#include "CHTTPConnector.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/conn/api/conn_connection.h"
#include "endpoint/core/KsLogger.h"
#include "platform/os/plat_limits.h"

CHTTPListener::CHTTPListener(IKsChannelEvents* events, IKsConnServices* services,
                             const KsHTTPListenerSettings* settings)
    : CKCL2Listener(settings->port, settings->secure ? 2 : 0),
      m_events(events),
      m_services(services),
      m_settings(settings) {}

CHTTPListener::~CHTTPListener() {
  Stop();
  if (m_transport) xkvlist_free(m_transport);
}

int CHTTPListener::Start() {
  SetAddress(m_settings->bind_local ? "localhost" : nullptr);
  if (m_settings->secure) {
    // The tls list is attached to m_transport by reference, so it is not freed here. An older
    // m_transport is released first, which lets Start run again after Stop.
    XKVList* tls = xkvlist_new();
    xkvlist_add_string(tls, "tls", "1");
    xkvlist_add_string(tls, "certificate", m_settings->certificate);
    if (m_transport) xkvlist_free(m_transport);
    m_transport = xkvlist_new();
    xkvlist_add_list_ref(m_transport, "transport", tls);
    SetParams(m_transport);
  }
  m_maxConnections = m_settings->max_connections;
  const int descriptors = plat::descriptor_limit();
  // With a setting of 256, a limit of 300 descriptors gives 150, and a limit of 1 gives 1, because
  // the bound may not drop to 0. A limit of 0 or less leaves the setting as it is.
  if (descriptors > 0 && descriptors / 2 < m_maxConnections)
    m_maxConnections = descriptors / 2 > 1 ? descriptors / 2 : 1;
  const int r = Open();
  if (r < 0 || r == 0) {
    ks_log(KS_LOG_ERROR, "CHTTPListener::Start() failed (port=%d), %d\n", m_port, r);
    return r < 0 ? r : -1;
  }
  ks_log(KS_LOG_INFO, "CHTTPListener[%d]: at most %d connections, request time-out %d s, idle time-out %d s\n", r,
         m_maxConnections, m_settings->request_timeout_s, m_settings->idle_timeout_s);
  return r;
}

void CHTTPListener::Stop() {
  if (IsOpen()) Close();
  if (m_reapTimer) conn_delete_timer(m_reapTimer);
  m_reapTimer = 0;
  std::vector<CHTTPConnector*> all;
  all.swap(m_connectors);
  m_closed.clear();
  for (CHTTPConnector* c : all) {
    // The back pointer goes before the close, so that this close cannot reach ConnectorClosed and
    // leave a deleted connector in m_closed.
    c->SetListener(nullptr);
    c->Close();
    delete c;
  }
  m_last = nullptr;
}

CKCL2Connector* CHTTPListener::NewConnection(int socket) {
  ks_log(KS_LOG_INFO, "CHTTPListener[%d]: Accepted new connection on socket %d\n", m_listenSocket, socket);
  CHTTPConnector* c = new CHTTPConnector(m_events, m_services, socket, m_kind);
  c->SetListener(this);
  m_connectors.push_back(c);
  m_last = c;
  c->Attach(socket);
  if (m_settings->secure && m_transport) c->SetParams(m_transport);
  // Neither the newcomer nor the connectors waiting for Reap count: 259 entries with 2 closed give
  // 256, which reaches a bound of 256.
  const int open = static_cast<int>(m_connectors.size() - m_closed.size()) - 1;
  if (open >= m_maxConnections) {
    CHTTPConnector* victim = Victim(c);
    if (!victim) {
      ks_log(KS_LOG_WARN, "CHTTPListener[%d]: %d connections open, all of them being answered: socket %d refused\n",
             m_listenSocket, open, socket);
      c->Close();
      return c;
    }
    ks_log(KS_LOG_WARN, "CHTTPListener[%d]: %d connections open: closing the %s connection on socket %d\n",
           m_listenSocket, open, victim->IsIdle() ? "longest idle" : "oldest unfinished", victim->GetSocket());
    victim->Close();
  }
  c->StartIdle();
  return c;
}

CHTTPConnector* CHTTPListener::Victim(const CHTTPConnector* newcomer) const {
  CHTTPConnector* idle = nullptr;
  CHTTPConnector* unfinished = nullptr;
  for (CHTTPConnector* c : m_connectors) {
    if (c == newcomer || c->IsServed() || std::find(m_closed.begin(), m_closed.end(), c) != m_closed.end()) continue;
    CHTTPConnector*& best = c->IsIdle() ? idle : unfinished;
    if (!best || c->StateSince() < best->StateSince()) best = c;
  }
  return idle ? idle : unfinished;
}

void CHTTPListener::ConnectorClosed(CHTTPConnector* connector) {
  // A connector is listed once however often its close is reported, as Reap deletes each entry.
  if (std::find(m_closed.begin(), m_closed.end(), connector) == m_closed.end()) m_closed.push_back(connector);
  // Not here: the connector is still on the stack of its own close.
  if (!m_reapTimer) m_reapTimer = conn_set_timer(0, ReapTimer, this);
  if (!m_reapTimer) ks_log(KS_LOG_ERROR, "CHTTPListener: no timer to release closed connections\n");
}

void CHTTPListener::ReapTimer(void* data) {
  CHTTPListener* self = static_cast<CHTTPListener*>(data);
  // Cleared first, so that a close reported from here on can set a new timer.
  self->m_reapTimer = 0;
  self->Reap();
}

void CHTTPListener::Reap() {
  std::vector<CHTTPConnector*> closed;
  closed.swap(m_closed);
  for (CHTTPConnector* c : closed) {
    m_connectors.erase(std::remove(m_connectors.begin(), m_connectors.end(), c), m_connectors.end());
    if (m_last == c) m_last = nullptr;
    c->SetListener(nullptr);
    delete c;
  }
}
