// The "event" port of the descriptor providers: the read end of an inter-thread
// channel whose input is a run of 12-byte records (type, data, length), each raised
// on the queue in order.
#pragma once
#include "FDTCPPort.h"

class FDEventPort : public FDTCPPort {
 public:
  FDEventPort(FDQueue* owner, int handle);
  ~FDEventPort() override;
  const char* GetName() override;
  int HandleInput(void* data, int length, CONN_ADDRESS* address, int flags) override;
};
