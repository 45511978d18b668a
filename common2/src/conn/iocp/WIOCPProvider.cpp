/*
 * Registers a maker for the completion-port provider, whose Create passes a new WIOCPQueue to
 * StartQueue; both allocations give null instead of throwing when memory runs out.
 */
#include "WIOCPProvider.h"

#include <new>

#include "WIOCPQueue.h"
#include "ports/ProviderFactoryRegistrar.h"

namespace {

Provider* make_iocp_provider() { return new (std::nothrow) WIOCPProvider(); }

}  // namespace

WIOCPProvider::~WIOCPProvider() {}

const char* WIOCPProvider::GetName() { return "IOCP"; }

int WIOCPProvider::Create(const void* info, ConnThreadModel* model, IOQueueHolder* holder) {
  return StartQueue(new (std::nothrow) WIOCPQueue(model), info, holder);
}

int conn_register_iocp_provider() { return RegisterProviderClass(PROVIDER_CLASS_IOCP, &make_iocp_provider); }
