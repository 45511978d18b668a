// One socket as the stack sees it: a UDP listening socket, an accepted stream or an
// outgoing connection. The concrete transports (SIP listeners and connections) join it
// to a connection-layer listener or connector; transactions send with Send, and only
// while connected is 1; SendTo serves the endpoint's own datagrams. Events go to the
// handler (the transport manager). Created and destroyed by the endpoint's transport
// factory; stack thread only.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"

class CKSIPTransportHandler;

#define KSIP_PEER_HOST_SIZE 256
#define KSIP_ALT_SOURCE_HOST_SIZE 52

class CKSIPTransport {
 public:
  CKSIPTransport();
  explicit CKSIPTransport(CKSIPTransportHandler* handler);
  CKSIPTransport(const CKSIPTransport&) = delete;
  CKSIPTransport& operator=(const CKSIPTransport&) = delete;
  virtual ~CKSIPTransport();
  virtual int OnConnect(int socket);
  virtual int OnException(int socket);
  virtual int OnDisconnect(int socket);
  virtual int OnData(int socket, const char* data, int length);
  virtual int Connect() = 0;
  virtual int Close() = 0;
  // The base sends nothing and answers 0.
  virtual int SendTo(const char* data, int size, const char* host, int port);
  virtual int Send(const char* data, int size) = 0;

  uint32_t GetId() const { return m_id; }
  const CKSString& GetKey() const { return m_key; }
  int GetType() const { return m_type; }
  const char* GetPeerHost() const { return m_peerHost; }
  int GetPeerPort() const { return m_peerPort; }
  int GetLocalPort() const { return m_localPort; }
  bool IsConnected() const { return m_connected != 0; }
  int GetSocket() const { return m_socket; }
  CKSIPTransportHandler* GetHandler() const { return m_handler; }
  void SetHandler(CKSIPTransportHandler* handler) { m_handler = handler; }
  // Copies a peer host text; a text that does not fit is cut.
  void SetPeerHost(const char* host);
  // A UDP listener's last sender port; 0 for a value that is no port.
  void SetSourcePort(int port) { m_sourcePort = port > 0 && port <= 65535 ? port : 0; }

  uint32_t m_id = 0;    // 0 until the manager registers the transport; never reused
  CKSString m_key;      // storage key "host:port", empty for accepted ones until learned
  int32_t m_type = 2;   // 1 UDP, 2 TCP, 3 TLS
  char m_peerHost[KSIP_PEER_HOST_SIZE];          // for a UDP listener: the last sender
  int32_t m_sourcePort = 0;                      // for a UDP listener: the last sender's port
  char m_altSourceHost[KSIP_ALT_SOURCE_HOST_SIZE];  // when set, the source of messages
  int32_t m_peerPort = 0;
  int32_t m_localPort = 0;  // listening port of a listener and its accepted connections
  int32_t m_connected = 0;
  int32_t m_socket = 0;     // connection-library handle, 0 for none
  CKSIPTransportHandler* m_handler = nullptr;  // not owned
};
