// Socket work of the CL2 kind UDP: a bound datagram socket for a listener, an unbound
// one (or the listener's, borrowed) for a connector, datagrams drained with their
// sender's address, and writes to any destination. Owned by its connector or
// listener; polling thread only.
#pragma once

#include "CKCL2ConnProtocol.h"

class CKCL2ConnProtoUDP : public CKCL2ConnProtocol {
 public:
  CKCL2ConnProtoUDP() {}
  explicit CKCL2ConnProtoUDP(CKCL2ConnProtocolHandler* owner) : CKCL2ConnProtocol(owner) {}

  int IsDatagram() override { return 1; }
  // ConnectWithParams resolves the target as the peer and answers the borrowed
  // listening socket when the parameters name one ("reuse-udp-listening-socket"), else
  // a new unbound socket. OnConnected without a callback (the borrowed socket) leaves
  // the socket its own handler.
  KCL2_CONN_PROTOCOL_OVERRIDES;
};
