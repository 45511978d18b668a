// The "fd" transport of the completion-port provider: a descriptor its application
// reads itself (the endpoint's command channel, a device monitor), watched for input on
// the queue's epoll set. Each report raises the connection's input event on the waiting
// thread, and the watch is renewed after the handler returns, so a descriptor the
// handler left readable is reported again at the next wait, as the select provider does.
// The descriptor stays the application's: unregistering or closing the connection only
// stops the watch. Runs on the waiting thread under the connection's lock.
#pragma once
#include "WIOCPPort.h"

class WIOCPFDPort : public WIOCPPort {
 public:
  explicit WIOCPFDPort(WIOCPQueue* owner);
  ~WIOCPFDPort() override;

  int GetPortHandle() override;
  int GetPortType() override;
  const char* GetName() override;
  int Create(int handle, int mode) override;
  void UnLockPortList() override;
  void LockPortList() override;
  int Control(int command, void* argument, int size) override;
  int SendDirect(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) override;
  int TrySend(int force, void* raise) override;
  int ClosePort(int mode) override;
  int CancelPortIO() override;
  int HandleIOError(WIOCPRecord* record, int error) override;
  int HandleRead(uint32_t bytes, void* request) override;

  int socket;

 private:
  // Arms the watch for one report; a failure is traced and raised as an exception.
  int Watch();
  // Stops watching: the descriptor leaves the epoll set, and a report not yet taken goes.
  void Forget();

  bool registered;
  bool watching;
  WIOCPRecord record;
};
