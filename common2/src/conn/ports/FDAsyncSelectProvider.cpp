/*
 * Registers a maker for the window-message provider class and lets the provider it makes start an
 * FDWAsyncQueue through the inherited StartQueue.
 */
#include "FDAsyncSelectProvider.h"

#include <new>

#include "FDWAsyncQueue.h"
#include "ProviderFactoryRegistrar.h"

namespace {

Provider* make_asyncselect_provider() { return new (std::nothrow) FDAsyncSelectProvider(); }

}  // namespace

FDAsyncSelectProvider::~FDAsyncSelectProvider() {}

const char* FDAsyncSelectProvider::GetName() { return "AsyncSelect"; }

int FDAsyncSelectProvider::Create(const void* info, ConnThreadModel* model, IOQueueHolder* holder) {
  // A failed allocation reaches StartQueue as null, not as an exception.
  return StartQueue(new (std::nothrow) FDWAsyncQueue(model), info, holder);
}

int conn_register_asyncselect_provider() {
  return RegisterProviderClass(PROVIDER_CLASS_ASYNC_SELECT, &make_asyncselect_provider);
}
