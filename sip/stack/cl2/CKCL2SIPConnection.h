// One SIP stream connection over CL2 (outgoing or accepted), or, for a UDP target, a
// connector that borrows the UDP listening socket. The transport part mirrors the
// connector: type from the kind, peer host from the target or the peer's address,
// socket while connected. Made and destroyed by the endpoint's transport factory;
// polling thread only.
#pragma once

#include "CKCL2Connector.h"
#include "transport/CKSIPTransport.h"

// The target of an outgoing connection.
struct CKCL2SIPConnectionTo {
  const char* host;
  int port;
  int kind;  // CL2 kind: 0 TCP, 1 UDP, 2 TLS
};

class CKCL2SIPConnection : public CKCL2Connector, public CKSIPTransport {
 public:
  explicit CKCL2SIPConnection(const CKCL2SIPConnectionTo& to);
  // For an accepted socket; the factory attaches it.
  CKCL2SIPConnection(int socket, int kind);
  ~CKCL2SIPConnection() override;

  int OnConnect() override;
  int OnDisconnect() override;
  // Only reports: the manager removes the transport, whose destruction closes it.
  int OnException() override;
  int OnData(const char* data, int size, const char* host, int port) override;

  int Connect() override;
  int Close() override;
  int Send(const char* data, int size) override;
};
