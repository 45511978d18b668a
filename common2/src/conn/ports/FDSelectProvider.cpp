/*
 * Registers a maker for the select provider class; the provider it makes starts an FDSelectQueue
 * through the inherited StartQueue.
 */
#include "FDSelectProvider.h"

#include <new>

#include "FDSelectQueue.h"
#include "ProviderFactoryRegistrar.h"

namespace {

Provider* make_select_provider() { return new (std::nothrow) FDSelectProvider(); }

}  // namespace

FDSelectProvider::~FDSelectProvider() {}

const char* FDSelectProvider::GetName() { return "Select"; }

int FDSelectProvider::Create(const void* info, ConnThreadModel* model, IOQueueHolder* holder) {
  // StartQueue receives null when the queue cannot be allocated; the allocation throws no
  // exception.
  return StartQueue(new (std::nothrow) FDSelectQueue(model), info, holder);
}

int conn_register_select_provider() { return RegisterProviderClass(PROVIDER_CLASS_SELECT, &make_select_provider); }
