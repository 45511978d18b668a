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
  // The flag is set when this object is destroyed: a receive or close handler may
  // destroy the connection that called it. Answers the watch it replaces; a watcher
  // puts that back when the object lives on, or sets it when the object went.
  bool* WatchDestruction(bool* gone) {
    bool* previous = m_gone;
    m_gone = gone;
    return previous;
  }
  CKCL2ConnProtocol* GetProtocol() const { return m_protocol; }

 protected:
  int32_t m_kind;
  CKCL2ConnProtocol* m_protocol = nullptr;  // owned
  bool* m_gone = nullptr;
};
