// The TCP transport of the descriptor providers: listening and accepting, connecting
// synchronously (optionally with a time-out) or asynchronously, and the gathered write
// path with partial writes kept in the port's vector.
#pragma once
#include "FDPort.h"

class FDTCPPort : public FDPort {
 public:
  FDTCPPort(FDQueue* owner, int handle = -1);
  ~FDTCPPort() override;

  int GetPortType() override;
  const char* GetName() override;
  int CreateSocket(int family, const void* address, int length) override;
  int BindSocket(const void* address, int length) override;
  int Listen(const CONN_ADDRESS* local, int backlog, int mode) override;
  int Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int mode) override;
  int Connect2(const CONN_ADDRINFO_EX* info, int mode) override;
  int Control(int command, void* argument, int size) override;
  int Recv(void* buffer, int size, int* length) override;
  int Clone(ConnPort** result) override;
  int ClosePort(int argument) override;
  int DropOutputOnClose(int mode) override;
  int HandleEvents(uint32_t ready, void* request) override;
  int HandleRead(void* request) override;
  int HandleWrite(int checkExpiration) override;
  int HandleConnect() override;
  int WriteVector(IOBatchEntry* entries, int count, uint32_t* written) override;
  int Write(const void* data, int length, int* written) override;

  int Accept();
  int ConnectAsync(const CONN_ADDRESS* address, int raise);
  int ShutDown(int mode);
  void DropInterest(uint32_t bits);

 private:
  // The synchronous connect on the socket to a resolved address.
  int ConnectSync(const CONN_ADDRESS* address, int mode, bool record);
};

extern "C" {
// A stream socket of the family (IPV6_V6ONLY cleared for IPv6), or -1.
int conn_tcp_socket(int family);
// 0, 1005 bind, 1003 listen, -1 without a socket.
int conn_tcp_listen(int socket, const CONN_ADDRESS* local, int backlog);
// The pending error; 0 for none, would-block or interrupted; -1 when unreadable.
int fd_socket_error(int socket);
}
