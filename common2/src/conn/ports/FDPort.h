// The transport of the descriptor providers: one socket or descriptor watched by an
// FD queue. It turns the queue's ready bits into reads, writes and notifications, and
// keeps the write vector of a partly written batch. The generic form ("fd") reads and
// closes a runtime descriptor; FDTCPPort and FDUDPPort derive from it. Handled by the
// thread that waits on its queue, under the connection's lock.
#pragma once
#include <stdint.h>

#include "FDQueue.h"
#include "IOPort.h"

#define FD_PORT_EXCLUDED 0x04u
#define FD_VECTOR_MAX 64
#define FD_READ_BUFFER 16384

class FDPort : public IOPort {
 public:
  FDPort(FDQueue* owner, int handle = -1);
  ~FDPort() override;

  int GetPortHandle() override;
  int GetPortType() override;
  const char* GetName() override;
  int Create(int handle, int mode) override;
  void UnLockPortList() override;
  void LockPortList() override;
  int Control(int command, void* argument, int size) override;
  int Recv(void* buffer, int size, int* length) override;
  int WaitEvents(void* record) override;
  int SendDirect(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) override;
  int TrySend(int flags, void* argument) override;
  int ClosePort(int argument) override;
  int CancelPortIO() override;

  // Added operations, in order.
  virtual int HandleEvents(uint32_t ready, void* request);
  virtual int HandleRead(void* request);
  virtual int HandleWrite(int checkExpiration);
  virtual int HandleConnect();
  virtual int SetReadEnabled(int on);
  virtual int Reserved();
  virtual int GetLastSocketError();
  // The count written, or 1008; would-block writes nothing.
  virtual int WriteVector(IOBatchEntry* entries, int count, uint32_t* written);
  virtual int Write(const void* data, int length, int* written);

  void EnableEvents(uint32_t bits);
  void DisableEvents(uint32_t bits);
  uint32_t EffectiveMask() const { return enabled & interest; }

  uint32_t ready;
  FDQueue* queue;
  int socket;
  uint32_t interest;
  uint32_t enabled;
  uint32_t pending;
  int vectorCount;
  IOSendBatch* batch;
  IOBatchEntry vector[FD_VECTOR_MAX];
  int readyIndex;

 protected:
  // The shared write path of the stream ports (steps after the generic trace).
  int WriteQueued(int checkExpiration);
  // Closes after the queue let the port go: 0, or 2 with state 8 when deferred.
  int Unregister(const char* pendingTrace);
};
