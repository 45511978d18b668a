// One socket as the stack sees it: a UDP listening socket, an accepted stream or an
// outgoing connection. The concrete transports join it to a connection-layer listener
// or connector; transactions send with Send, and only while connected is 1. Events go
// to the handler (the transport manager). Stack thread only.
#pragma once
#include <stdint.h>

#include "CKSString.h"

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
  virtual int SendTo(const char* data, int size, const char* host, int port);
  virtual int Send(const char* data, int size) = 0;

  uint32_t m_id = 0;
  CKSString m_key;
  int32_t m_type = 2;
  char m_peerHost[KSIP_PEER_HOST_SIZE];
  char m_altSourceHost[KSIP_ALT_SOURCE_HOST_SIZE];
  int32_t m_peerPort = 0;
  int32_t m_localPort = 0;
  int32_t m_connected = 0;
  int32_t m_socket = 0;
  CKSIPTransportHandler* m_handler = nullptr;
};
