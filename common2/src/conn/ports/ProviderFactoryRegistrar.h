// The process-wide registry of I/O providers, the default provider, the providers'
// start-up and CreateQueue, which makes an instance's queue by provider id. Used while
// a library instance is constructed and initialised; no lock (see Registrar).
#pragma once
#include "Provider.h"
#include "Registrar.h"

class IOQueue;
class IOQueueHolder;

class ProviderFactoryRegistrar : public Registrar<Provider> {
 public:
  ~ProviderFactoryRegistrar() override;
};

// Built on first use and destroyed at exit, releasing every provider.
ProviderFactoryRegistrar* GetProviderRegistry();

// Registers a provider; when that succeeds and makeDefault is set it becomes the default.
int RegisterProvider(Provider* provider, int makeDefault);
Provider* GetDefaultProvider();

// The provider classes in start-up order. Each registers its maker when it is part of
// the program.
enum {
  PROVIDER_CLASS_SELECT = 0,
  PROVIDER_CLASS_ASYNC_SELECT,
  PROVIDER_CLASS_IOCP,
  PROVIDER_CLASS_COUNT,
};
typedef Provider* (*ProviderMaker)();
// 0, or 1014 for an unknown class. A null maker removes the class.
int RegisterProviderClass(int providerClass, ProviderMaker maker);

// Run by every library instance's construction: makes one provider of each class and
// registers the usable ones; copies whose name is already registered are discarded.
void StartProviders();

// Makes the instance's queue with the provider of the given id and binds it below the
// library's own queue. The information and the thread model are passed through.
int CreateQueue(const void* info, IOQueue* libraryQueue, ConnThreadModel* model, IOQueueHolder* holder,
                int providerId);

namespace conn_test {
// Releases every registered provider and forgets the default and the classes.
void reset_providers();
}  // namespace conn_test
