// The TCP transport of the completion-port provider: one accept outstanding on a
// listening port, connects through the connect extension (or the queue's pending
// table without it), one read outstanding on a connected port (with a pooled buffer,
// or of zero bytes when the pool is spent), and up to pending-writes + 1 gathered
// writes in flight. Its completion handlers run on the waiting thread under the
// connection's lock.
#pragma once
#include <sys/socket.h>

#include "WIOCPPort.h"

// Read flags of BeginRead.
#define READ_EXCEPTION_ON_ERROR 1
#define READ_DONT_VERIFY 2

class WIOCPTCPPort : public WIOCPPort {
 public:
  explicit WIOCPTCPPort(WIOCPQueue* owner, int ownSocket = -1, int family = AF_INET);
  ~WIOCPTCPPort() override;

  int GetPortHandle() override;
  int GetPortType() override;
  const char* GetName() override;
  int CreateSocket(int family, const void* address, int length) override;
  int BindSocket(const void* address, int length) override;
  int Listen(const CONN_ADDRESS* local, int backlog, int options) override;
  int Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int mode) override;
  int Connect2(const CONN_ADDRINFO_EX* info, int mode) override;
  int Create(int handle, int mode) override;
  void UnLockPortList() override;
  void LockPortList() override;
  int Control(int command, void* argument, int size) override;
  int Clone(ConnPort** result) override;
  int SendDirect(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) override;
  int TrySend(int force, void* raise) override;
  int ClosePort(int mode) override;
  int CancelPortIO() override;
  int HandleIOError(WIOCPRecord* record, int error) override;
  int HandleAccepted(uint32_t bytes) override;
  int HandleRead(uint32_t bytes, void* request) override;
  int HandleConnect(int error) override;

  int BeginRead(int readFlags);
  int PostAccept();
  int StartConnect(const void* address, int length, int raise);
  int AcceptConnection(uint32_t bytes);

  int socket;
  int acceptSocket;
  void* readBuffer;
  char acceptArea[2 * plat::iocp::kAcceptAddressArea];
  WIOCPRecord connectRecord;
  WIOCPRecord readRecord;  // also the accept of a listening port
  uint32_t readLength;
  int acceptFamily;
  int pendingWrites;

 private:
  // Steps of Connect and Connect2 from the association on.
  int ConnectResolved(const void* address, int length, int mode, const char* shown);
  void CloseAcceptSocket();
};

extern "C" {
// A TCP socket of the family: dual-stack for IPv6, TCP_NODELAY on; -1 on failure.
int wiocp_tcp_socket(int family);
// Binds (with SO_REUSEADDR) and listens: 0, 1005 bind, 1003
// listen, 1000 without a socket.
int wiocp_tcp_listen(int socket, const CONN_ADDRESS* local, int backlog);
}
