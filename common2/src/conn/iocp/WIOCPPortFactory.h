// The transport factories of the completion-port queue: "tcp", "udp", "pipe", "file"
// and "fd" (a descriptor the application reads). Each makes an unconnected port on the
// queue it is asked by.
#pragma once
#include "ports/PortFactory.h"

class WIOCPTCPPortFactory : public PortFactory {
 public:
  ~WIOCPTCPPortFactory() override;
  const char* GetName() override;
  int Create(const char* args, IOQueue* queue, ConnPort** result) override;
};

class WIOCPUDPPortFactory : public PortFactory {
 public:
  ~WIOCPUDPPortFactory() override;
  const char* GetName() override;
  int Create(const char* args, IOQueue* queue, ConnPort** result) override;
};

class WIOCPPipePortFactory : public PortFactory {
 public:
  ~WIOCPPipePortFactory() override;
  const char* GetName() override;
  int Create(const char* args, IOQueue* queue, ConnPort** result) override;
};

class WIOCPFilePortFactory : public PortFactory {
 public:
  ~WIOCPFilePortFactory() override;
  const char* GetName() override;
  int Create(const char* args, IOQueue* queue, ConnPort** result) override;
};

class WIOCPFDPortFactory : public PortFactory {
 public:
  ~WIOCPFDPortFactory() override;
  const char* GetName() override;
  int Create(const char* args, IOQueue* queue, ConnPort** result) override;
};

namespace conn_test {
// Makes the next Create of these factories fail as if memory ran out; tests only.
void wiocp_fail_next_port_allocation();
}  // namespace conn_test
