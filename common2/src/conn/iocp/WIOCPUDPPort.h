// The UDP transport of the completion-port provider: one receive-from outstanding for
// the port's life (into a buffer of its own), one send-to at a time. A datagram port:
// an exception leaves it connected. Handlers run on the waiting thread under the
// connection's lock.
#pragma once
#include "WIOCPPort.h"
#include "ports/conn_read_pool.h"

class WIOCPUDPPort : public WIOCPPort {
 public:
  explicit WIOCPUDPPort(WIOCPQueue* owner);
  ~WIOCPUDPPort() override;

  int GetPortHandle() override;
  int GetPortType() override;
  const char* GetName() override;
  int Listen(const CONN_ADDRESS* local, int backlog, int mode) override;
  int Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int mode) override;
  int Create(int handle, int mode) override;
  void UnLockPortList() override;
  void LockPortList() override;
  int Control(int command, void* argument, int size) override;
  int Clone(ConnPort** result) override;
  int SendDirect(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) override;
  int TrySend(int force, void* raise) override;
  int ClosePort(int mode) override;
  int CancelPortIO() override;
  int HandleCompletion(WIOCPRecord* record, uint32_t bytes, void* request) override;
  int HandleIOError(WIOCPRecord* record, int error) override;
  int HandleRead(uint32_t bytes, void* request) override;
  int HandleWrite(WIOCPRecord* record, uint32_t bytes) override;

  int PostReceive(int raise);
  void FinishSend(int result);

  conn_buffer_t* sending;
  int socket;
  char receiveBuffer[CONN_READ_BUFFER_SIZE];
  WIOCPRecord sendRecord;
  WIOCPRecord receiveRecord;
  uint8_t source[CONN_SOCKADDR_MAX];
  int sourceLength;
  bool sendInProgress;
  int32_t sendLength;
};

extern "C" {
// A datagram socket of the address's family, dual-stack for IPv6, bound to it; -1.
int wiocp_udp_socket(const void* address, int length);
}
