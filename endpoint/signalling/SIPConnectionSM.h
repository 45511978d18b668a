// One stream connection of a stack (accepted or outgoing TCP or TLS), or the connector
// of a UDP target that borrows the UDP listening socket. Writes the "SIPconn" trace and
// passes received blocks through the stack; stream connections are on the stack's list
// from creation to destruction. Main-loop thread only.
#pragma once

#include "sip/stack/cl2/CKCL2SIPConnection.h"

class SIPstackSM;
class SIPpacket;

class SIPConnectionSM : public CKCL2SIPConnection {
 public:
  SIPConnectionSM(int kind, int socket, SIPstackSM* stack);
  SIPConnectionSM(int kind, const char* host, int port, SIPstackSM* stack);
  ~SIPConnectionSM() override;

  CKCL2ConnProtocol* CreateProtocol(int kind) override;
  int OnException() override;
  int OnData(const char* data, int size, const char* host, int port) override;
  int Send(const char* data, int size) override;
  // Sends the packet's bytes and frees it; the write's result.
  int SendPacket(SIPpacket* packet);
  int Kind() const { return m_kind; }
  int Handle() const { return CKCL2Connector::m_socket; }

  // The stack's connection list: toward newer and toward older connections.
  SIPConnectionSM* m_newer = nullptr;
  SIPConnectionSM* m_older = nullptr;

 private:
  SIPstackSM* m_stack;
};
