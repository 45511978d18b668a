// Socket work of the CL2 kinds TCP and TLS: connects and listens through parameter
// lists (TLS comes with the parameters' "transport" sub-list), frames with the
// library's "stream" descriptor, and hands each queued buffer to the owner. Owned by
// its connector or listener; polling thread only.
#pragma once

#include "CKCL2ConnProtocol.h"

class CKCL2ConnProtoTCP : public CKCL2ConnProtocol {
 public:
  CKCL2ConnProtoTCP() {}
  explicit CKCL2ConnProtoTCP(CKCL2ConnProtocolHandler* owner) : CKCL2ConnProtocol(owner) {}

  int IsDatagram() override { return 0; }
  // OnConnected installs the request callback, applies the socket options and learns
  // the peer; Write does not use its host and port: the connection has its peer.
  KCL2_CONN_PROTOCOL_OVERRIDES;
};
