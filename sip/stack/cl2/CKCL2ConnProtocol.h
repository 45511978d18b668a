// The socket work of one CL2 connector or listener for one connection kind: opening,
// binding, attaching and closing through the connection library, draining the queued
// buffers to the owner, writing, and the text of the peer's address. The descriptor
// part holds pass-through framing defaults; stream sockets use the library's own
// "stream" descriptor instead. Also holds the process-wide IP type-of-service byte,
// set once during stack setup. Owned by its connector or listener; polling thread only.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "cl2_callbacks.h"
#include "common2/src/conn/framing/conn_protocol.h"

class CKCL2ConnProtocolHandler;

// The overrides of every concrete kind (TCP, UDP): the socket work is theirs, while
// IsDatagram, which tells the kinds apart, is written out in each class.
#define KCL2_CONN_PROTOCOL_OVERRIDES                                                                                  \
  int Connect(const char* host, int port, cl2_socket_cb connectCb, cl2_socket_cb exceptionCb, cl2_socket_cb inputCb,  \
              cl2_socket_cb outputCb, cl2_request_cb requestCb, void* user) override;                                 \
  int ConnectWithParams(const char* host, int port, XKVList* params, cl2_socket_cb connectCb,                         \
                        cl2_socket_cb exceptionCb, cl2_socket_cb inputCb, cl2_socket_cb outputCb,                     \
                        cl2_request_cb requestCb, void* user) override;                                               \
  int Close(int socket) override;                                                                                     \
  int AttachAccepted(int socket, cl2_socket_cb exceptionCb, cl2_socket_cb inputCb, cl2_socket_cb outputCb,            \
                     cl2_request_cb requestCb, void* user) override;                                                  \
  int Listen(int port, cl2_socket_cb acceptCb, cl2_socket_cb exceptionCb, cl2_socket_cb inputCb,                      \
             cl2_socket_cb outputCb, cl2_request_cb requestCb, void* user) override;                                  \
  int ListenWithParams(int port, XKVList* params, cl2_socket_cb acceptCb, cl2_socket_cb exceptionCb,                  \
                       cl2_socket_cb inputCb, cl2_socket_cb outputCb, cl2_request_cb requestCb, void* user) override; \
  int OnConnected(int socket, cl2_request_cb requestCb) override;                                                     \
  int DrainQueue(conn_queue* queue) override;                                                                         \
  int OnReadable(int) override { return 0; }                                                                          \
  int OnWritable(int) override { return 0; }                                                                          \
  int Write(int socket, const char* data, int length, const char* host, int port) override

class CKCL2ConnProtocol : public protocol {
 public:
  CKCL2ConnProtocol();
  explicit CKCL2ConnProtocol(CKCL2ConnProtocolHandler* owner);
  CKCL2ConnProtocol(const CKCL2ConnProtocol&) = delete;
  CKCL2ConnProtocol& operator=(const CKCL2ConnProtocol&) = delete;

  virtual ~CKCL2ConnProtocol();
  // IP_TOS (IPV6_TCLASS on IPv6 sockets) to the stack-wide value; -1 for a negative socket.
  virtual int ApplyTOS(int socket);
  virtual void Release();
  virtual int IsDatagram() = 0;
  virtual int Connect(const char* host, int port, cl2_socket_cb connectCb, cl2_socket_cb exceptionCb,
                      cl2_socket_cb inputCb, cl2_socket_cb outputCb, cl2_request_cb requestCb, void* user) = 0;
  virtual int ConnectWithParams(const char* host, int port, XKVList* params, cl2_socket_cb connectCb,
                                cl2_socket_cb exceptionCb, cl2_socket_cb inputCb, cl2_socket_cb outputCb,
                                cl2_request_cb requestCb, void* user);
  virtual int Close(int socket) = 0;
  virtual int AttachAccepted(int socket, cl2_socket_cb exceptionCb, cl2_socket_cb inputCb, cl2_socket_cb outputCb,
                             cl2_request_cb requestCb, void* user) = 0;
  virtual int Listen(int port, cl2_socket_cb acceptCb, cl2_socket_cb exceptionCb, cl2_socket_cb inputCb,
                     cl2_socket_cb outputCb, cl2_request_cb requestCb, void* user) = 0;
  virtual int ListenWithParams(int port, XKVList* params, cl2_socket_cb acceptCb, cl2_socket_cb exceptionCb,
                               cl2_socket_cb inputCb, cl2_socket_cb outputCb, cl2_request_cb requestCb, void* user);
  virtual int OnConnected(int socket, cl2_request_cb requestCb) = 0;
  virtual int DrainQueue(conn_queue* queue) = 0;
  virtual int OnReadable(int socket) = 0;
  virtual int OnWritable(int socket) = 0;
  virtual int Write(int socket, const char* data, int length, const char* host, int port) = 0;
  virtual int GetTOS();
  // Keeps the low 8 bits; the trace shows the value as given.
  virtual void SetTOS(int value);

  CKCL2ConnProtocolHandler* m_owner = nullptr;  // not owned
  CKSString m_peerAddress;
  uint16_t m_peerPort = 0;
  CKSString m_localAddress;  // bind address of the next connect or listen, empty for any

 protected:
  // Process-wide type-of-service byte; 0 leaves sockets alone.
  static uint32_t s_tos;
};
