// One CL2 connection: opened to a host and port, or attached to a socket a listener
// accepted. Its receive queue is the connection's user data, through which the socket
// callbacks find it; the protocol object does the socket work. A UDP connector may
// borrow the listening socket ("reuse-udp-listening-socket"): it then installs no
// request callback on it and never closes it. Owned by whoever made it; polling thread
// only.
#pragma once
#include <stdint.h>

#include "CKCL2ConnProtocolHandler.h"
#include "CKCL2ConnProxy.h"
#include "CKCL2ConnQueue.h"
#include "common2/src/base/CKSString.h"

typedef struct XKVList XKVList;

class CKCL2Connector : public CKCL2ConnProtocolHandler, public CKCL2ConnProxy {
 public:
  explicit CKCL2Connector(int kind);
  // For an accepted socket, taken by Attach.
  CKCL2Connector(int socket, int kind);
  ~CKCL2Connector() override;

  int OnReceive(int socket, const char* data, int length, const char* host, int port) override;
  int OnProtocolError(int code) override;
  virtual int OnConnect();
  virtual int OnDisconnect();
  // Traces and closes.
  virtual int OnException();
  virtual int OnData(const char* data, int size, const char* host, int port);

  int OnSocketConnect(int socket) override;
  int OnSocketException(int socket) override;
  int OnSocketQueue(conn_queue* queue) override;
  int OnSocketInput(int socket) override;
  int OnSocketOutput(int socket) override;

  void SetParams(XKVList* params);
  void SetLocalAddress(const char* text);
  void SetHost(const char* host) { m_host = host ? host : ""; }
  void SetPort(int port) { m_port = port; }
  int Connect();
  int Attach(int socket);
  int Close();
  int Write(const char* data, int length);
  CKSString GetPeerAddress() const { return m_peerAddress; }

  const CKSString& GetHost() const { return m_host; }
  int GetPort() const { return m_port; }
  int GetSocket() const { return m_socket; }
  bool IsConnected() const { return m_connected != 0; }
  const CKSString& GetBindAddress() const { return m_bindAddress; }
  XKVList* GetParams() const { return m_params; }
  conn_queue* GetQueue() { return &m_queue; }

 protected:
  // The listening socket this UDP connector borrows, or -1.
  int BorrowedSocket() const;
  // Clears the socket's user data, so that a late callback reaches nothing; the close
  // that follows may be completed by the library after this object is gone.
  void DetachRecord();

  CKSString m_host;
  CKSString m_peerAddress;
  int32_t m_port = 0;
  int32_t m_socket = -1;
  int32_t m_connected = 0;
  CKCL2ConnQueue m_queue;
  CKSString m_bindAddress;
  XKVList* m_params = nullptr;  // owned copy
};
