// The registry of port factories. Each queue owns one for the transports of its I/O
// model; the process-wide one, consulted when a queue's own has no factory of a name,
// stays empty in this system.
#pragma once
#include "PortFactory.h"
#include "Registrar.h"

class ConnPort;
class IOQueue;

class PortFactoryRegistrar : public Registrar<PortFactory> {
 public:
  ~PortFactoryRegistrar() override;
  // Creates a transport through the factory of that name (falling back to the
  // process-wide registry), passing the argument text and the queue on.
  int CreatePort(const char* name, const char* args, IOQueue* queue, ConnPort** result);
};

// The process-wide registry, made on first use and destroyed at exit.
PortFactoryRegistrar* GetGlobalPortFactories();

namespace conn_test {
// Releases every factory of the process-wide registry; tests only.
void clear_global_port_factories();
}  // namespace conn_test
