// The HTTP API's listening port on the CL2 layer (TCP, or TLS for HTTPS). It makes one
// connector per accepted socket and owns them all; a connector whose connection
// closed is released on the next main-loop turn, the rest when the listener stops.
// Open connections are bounded: a newcomer at the limit closes the connection idle the
// longest between requests, else the oldest one that has not sent a complete request
// (by its first byte, or its accept when it sent nothing); a connection whose reply is
// still leaving is never closed for it (the newcomer is then refused).
// Owned by the HTTP channel; main-loop thread (started and stopped before and after
// the loop runs).
#pragma once
#include <vector>

#include "common2/src/base/CKSString.h"
#include "sip/stack/cl2/CKCL2Listener.h"

class CHTTPConnector;
class IKsChannelEvents;
class IKsConnServices;

// The listener's settings, owned by the channel.
struct KsHTTPListenerSettings {
  bool secure = false;      // HTTPS
  int port = 8000;
  bool bind_local = true;   // "localhost"; false listens on every address
  int ip_version = 46;      // 4, 6, 46, 64 or 0
  CKSString certificate;    // TLS certificate search value (HTTPS only)
  int request_timeout_s = 10;  // from a request's first byte to its last
  int idle_timeout_s = 60;     // between requests
  int max_connections = 256;
};

class CHTTPListener : public CKCL2Listener {
 public:
  CHTTPListener(IKsChannelEvents* events, IKsConnServices* services, const KsHTTPListenerSettings* settings);
  ~CHTTPListener() override;

  // The listening socket (above 0), or a negative failure.
  int Start();
  // Closes the listening socket and every connector.
  void Stop();
  CKCL2Connector* NewConnection(int socket) override;

  // A connector's connection closed: it goes at the next turn of the loop.
  void ConnectorClosed(CHTTPConnector* connector);
  CHTTPConnector* GetLastConnector() const { return m_last; }
  const KsHTTPListenerSettings* GetSettings() const { return m_settings; }
  // The bound in force: the setting, within half the process's descriptors (the rest
  // stay for SIP and media).
  int MaxConnections() const { return m_maxConnections; }
  int ConnectorCount() const { return static_cast<int>(m_connectors.size()); }

 private:
  static void ReapTimer(void* data);
  void Reap();
  // The connection to close for a newcomer, or none.
  CHTTPConnector* Victim(const CHTTPConnector* newcomer) const;

  IKsChannelEvents* m_events;
  IKsConnServices* m_services;
  const KsHTTPListenerSettings* m_settings;
  XKVList* m_transport = nullptr;  // owned; HTTPS only
  CHTTPConnector* m_last = nullptr;
  std::vector<CHTTPConnector*> m_connectors;  // owned
  std::vector<CHTTPConnector*> m_closed;      // closed, still in m_connectors
  uint32_t m_reapTimer = 0;
  int m_maxConnections = 256;
};
