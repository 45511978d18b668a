/*
 * Looks up a transport factory by name, first in this registry and then in the process-wide one,
 * and lets the factory found create the port.
 */
#include "PortFactoryRegistrar.h"

#include "api/ConnStatus.h"
#include "api/conn_trace.h"

PortFactoryRegistrar::~PortFactoryRegistrar() {}

int PortFactoryRegistrar::CreatePort(const char* name, const char* args, IOQueue* queue, ConnPort** result) {
  if (!name) {
    CONN_ARG_NULL("Registrar", "name");
    return CONN_ERR_ARG;
  }
  PortFactory* factory = nullptr;
  if (Find(name, &factory) == CONN_SUCCESS) return factory->Create(args, queue, result);
  PortFactoryRegistrar* global = GetGlobalPortFactories();
  // The comparison ends the search: the process-wide registry would otherwise call itself without
  // end for an unknown name.
  if (global != this) return global->CreatePort(name, args, queue, result);
  return CONN_ERR_INIT;
}

PortFactoryRegistrar* GetGlobalPortFactories() {
  // Built on first use; the static's destructor releases the factories at exit.
  static PortFactoryRegistrar registry;
  return &registry;
}

namespace conn_test {
void clear_global_port_factories() {
  GetGlobalPortFactories()->ReleaseAll();
}
}  // namespace conn_test
