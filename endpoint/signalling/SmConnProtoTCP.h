// Outgoing TCP and TLS connections of the SIP side from the configured range of local
// ports (tcp_port_min..tcp_port_max), one port after the other until one connects.
#pragma once

#include "sip/stack/cl2/CKCL2ConnProtoTCP.h"

class SmConnProtoTCP : public CKCL2ConnProtoTCP {
 public:
  using CKCL2ConnProtoTCP::CKCL2ConnProtoTCP;
  int ConnectWithParams(const char* host, int port, XKVList* params, cl2_socket_cb connectCb,
                        cl2_socket_cb exceptionCb, cl2_socket_cb inputCb, cl2_socket_cb outputCb,
                        cl2_request_cb requestCb, void* user) override;
};
