// Base of the CL2 connector and listener: the connection kind (0 TCP, 1 UDP, 2 TLS)
// and the protocol object that does the socket work for it, made on first need and
// released with the handler. Polling thread only.
#pragma once
#include <stdint.h>

class CKCL2ConnProtocol;

class CKCL2ConnProtocolHandler {
 public:
  explicit CKCL2ConnProtocolHandler(int kind);
  CKCL2ConnProtocolHandler(const CKCL2ConnProtocolHandler&) = delete;
  CKCL2ConnProtocolHandler& operator=(const CKCL2ConnProtocolHandler&) = delete;

  // TCP object for kinds 0 and 2, UDP object for 1, none otherwise.
  virtual CKCL2ConnProtocol* CreateProtocol(int kind);
  virtual ~CKCL2ConnProtocolHandler();
  // Makes the protocol object when there is none and becomes its owner.
  virtual void EnsureProtocol();
  virtual int OnReceive(int socket, const char* data, int length, const char* host, int port) = 0;
  virtual int OnProtocolError(int code) = 0;

  int GetKind() const { return m_kind; }
  CKCL2ConnProtocol* GetProtocol() const { return m_protocol; }

 protected:
  int32_t m_kind;
  CKCL2ConnProtocol* m_protocol = nullptr;  // owned
};
