// The datagram transport of the descriptor providers: one recvfrom per read report,
// delivered with the sender's address, and one datagram per queued buffer, each to
// its own destination.
#pragma once
#include "FDPort.h"

class FDUDPPort : public FDPort {
 public:
  FDUDPPort(FDQueue* owner, int handle = -1);
  ~FDUDPPort() override;

  int GetPortType() override;
  const char* GetName() override;
  int Listen(const CONN_ADDRESS* local, int ignored, int mode) override;
  int Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int mode) override;
  int Control(int command, void* argument, int size) override;
  int Clone(ConnPort** result) override;
  int SendDirect(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) override;
  int ClosePort(int argument) override;
  int CancelPortIO() override;
  int HandleRead(void* request) override;
  int HandleWrite(int checkExpiration) override;
  int GetLastSocketError() override;

  conn_buffer_t* datagram;

 private:
  void ReleaseDatagram(int status);
};

extern "C" {
// A bound, non-blocking datagram socket for the local address, or -1.
int conn_udp_socket(const CONN_ADDRESS* local);
}
