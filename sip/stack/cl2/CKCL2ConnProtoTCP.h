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
  int Connect(const char* host, int port, cl2_socket_cb connectCb, cl2_socket_cb exceptionCb, cl2_socket_cb inputCb,
              cl2_socket_cb outputCb, cl2_request_cb requestCb, void* user) override;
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
  // Installs the request callback, applies the socket options and learns the peer.
  int OnConnected(int socket, cl2_request_cb requestCb) override;
  int DrainQueue(conn_queue* queue) override;
  int OnReadable(int) override { return 0; }
  int OnWritable(int) override { return 0; }
  // The host and port are not used: the connection has its peer.
  int Write(int socket, const char* data, int length, const char* host, int port) override;
};
