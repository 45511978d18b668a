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
  int Connect(const char* host, int port, cl2_socket_cb connectCb, cl2_socket_cb exceptionCb, cl2_socket_cb inputCb,
              cl2_socket_cb outputCb, cl2_request_cb requestCb, void* user) override;
  // Resolves the target as the peer; answers the borrowed listening socket when the
  // parameters name one ("reuse-udp-listening-socket"), else a new unbound socket.
  int ConnectWithParams(const char* host, int port, XKVList* params, cl2_socket_cb connectCb,
                        cl2_socket_cb exceptionCb, cl2_socket_cb inputCb, cl2_socket_cb outputCb,
                        cl2_request_cb requestCb, void* user) override;
  int Close(int socket) override;
  int AttachAccepted(int socket, cl2_socket_cb exceptionCb, cl2_socket_cb inputCb, cl2_socket_cb outputCb,
                     cl2_request_cb requestCb, void* user) override;
  int Listen(int port, cl2_socket_cb acceptCb, cl2_socket_cb exceptionCb, cl2_socket_cb inputCb,
             cl2_socket_cb outputCb, cl2_request_cb requestCb, void* user) override;
  int ListenWithParams(int port, XKVList* params, cl2_socket_cb acceptCb, cl2_socket_cb exceptionCb,
                       cl2_socket_cb inputCb, cl2_socket_cb outputCb, cl2_request_cb requestCb,
                       void* user) override;
  // Without a callback (the borrowed socket) the socket keeps its own handler.
  int OnConnected(int socket, cl2_request_cb requestCb) override;
  int DrainQueue(conn_queue* queue) override;
  int OnReadable(int) override { return 0; }
  int OnWritable(int) override { return 0; }
  int Write(int socket, const char* data, int length, const char* host, int port) override;
};
