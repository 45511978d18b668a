// The three transport factories that every descriptor queue registers: "fd" (generic
// descriptor), "tcp" and "udp". Each makes an unconnected port bound to the queue.
#pragma once
#include "PortFactory.h"

class FDPortFactory : public PortFactory {
 public:
  ~FDPortFactory() override;
  const char* GetName() override;
  int Create(const char* args, IOQueue* queue, ConnPort** result) override;
};

class FDTCPPortFactory : public PortFactory {
 public:
  ~FDTCPPortFactory() override;
  const char* GetName() override;
  int Create(const char* args, IOQueue* queue, ConnPort** result) override;
};

class FDUDPPortFactory : public PortFactory {
 public:
  ~FDUDPPortFactory() override;
  const char* GetName() override;
  int Create(const char* args, IOQueue* queue, ConnPort** result) override;
};

namespace conn_test {
// Makes the next factory Create fail as if memory ran out; tests only.
void fail_next_port_allocation();
}  // namespace conn_test
