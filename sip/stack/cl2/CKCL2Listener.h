// One CL2 listening socket (TCP, TLS) or bound datagram socket (UDP). Its receive
// queue is the socket's user data; accepted sockets go to NewConnection, datagrams to
// OnData. Owned by its maker; polling thread only.
#pragma once
#include <stdint.h>

#include "CKCL2ConnProtocolHandler.h"
#include "CKCL2ConnProxy.h"
#include "CKCL2ConnQueue.h"
#include "common2/src/base/CKSString.h"

typedef struct XKVList XKVList;
class CKCL2Connector;

class CKCL2Listener : public CKCL2ConnProtocolHandler, public CKCL2ConnProxy {
 public:
  CKCL2Listener(int port, int kind);
  ~CKCL2Listener() override;

  int OnReceive(int socket, const char* data, int length, const char* host, int port) override;
  int OnProtocolError(int code) override;
  // NewConnection, then 0 whatever it gave: the connector belongs to its maker.
  virtual int OnAccept(int socket);
  virtual int Open();
  virtual int Close();
  virtual int Write(const char* data, int size, const char* host, int port);
  // A plain connector for the socket; accepting listeners replace it and own theirs.
  virtual CKCL2Connector* NewConnection(int socket);
  virtual int OnException();
  virtual int OnData(const char* data, int size, const char* host, int port);

  int OnSocketConnect(int socket) override;
  int OnSocketException(int socket) override;
  int OnSocketQueue(conn_queue* queue) override;
  int OnSocketInput(int socket) override;
  int OnSocketOutput(int socket) override;

  void SetAddress(const char* text) { m_address = text ? text : ""; }
  void SetParams(XKVList* params);

  int GetPort() const { return m_port; }
  int GetListenSocket() const { return m_listenSocket; }
  bool IsOpen() const { return m_open != 0; }
  const CKSString& GetAddress() const { return m_address; }
  conn_queue* GetQueue() { return &m_queue; }

 protected:
  int32_t m_port;
  int32_t m_listenSocket = 0;
  int32_t m_open = 0;
  CKCL2ConnQueue m_queue;
  CKSString m_address;
  XKVList* m_params = nullptr;  // owned copy
};
