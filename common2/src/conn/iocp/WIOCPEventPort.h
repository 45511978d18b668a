// The queue's port of cross-thread events: IOQueue::PostEvent posts a record whose
// completion this port turns into the event, raised on the queue (and so on the
// library instance above it) by the waiting thread. It has no handle.
#pragma once
#include "WIOCPPort.h"

class WIOCPEventPort : public WIOCPPort {
 public:
  explicit WIOCPEventPort(WIOCPQueue* owner);
  ~WIOCPEventPort() override;

  int GetPortHandle() override;
  int GetPortType() override;
  const char* GetName() override;
  void UnLockPortList() override;
  void LockPortList() override;
  int Clone(ConnPort** result) override;
  int SendDirect(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) override;
  int ClosePort(int argument) override;
  int CancelPortIO() override;
  int HandleCompletion(WIOCPRecord* record, uint32_t bytes, void* request) override;
  int HandleIOError(WIOCPRecord* record, int error) override;
};
