/*
 * Maps a provider id to a name, finds the registered provider of that name and has it make the
 * queue that is bound below the library's own. Maker functions must be registered before
 * StartProviders runs, and StartProviders before CreateQueue can find anything. The registry holds
 * the counted references; the default provider is a bare pointer beside it.
 */
#include "ProviderFactoryRegistrar.h"

#include <string.h>

#include "api/ConnStatus.h"
#include "IOQueue.h"
#include "IOQueueHolder.h"
#include "api/conn_trace.h"

namespace {

const char kUnit[] = "PortFactory";
const char kSelect[] = "Select";

// Plain pointers: written only while instances are constructed.
Provider* g_default = nullptr;
ProviderMaker g_classes[PROVIDER_CLASS_COUNT] = {};

struct ProviderName {
  int id;
  const char* name;
};

static const ProviderName kProviderNames[] = {
    {0, "IOCP"},
    {1, "Select"},
    {3, "IOCP"},
    {4, "AsyncSelect"},
};

const char* provider_name(int id) {
  for (const ProviderName& row : kProviderNames)
    if (row.id == id) return row.name;
  // An id without a row, such as 2, is logged and treated as Select. With id 4 and no AsyncSelect
  // provider registered, CreateQueue instead retries under the name Select.
  CONN_ERROR(kUnit, "Invalid queue provider id %d\n", id);
  return kSelect;
}

}  // namespace

ProviderFactoryRegistrar::~ProviderFactoryRegistrar() {}

ProviderFactoryRegistrar* GetProviderRegistry() {
  static ProviderFactoryRegistrar registry;
  return &registry;
}

int RegisterProvider(Provider* provider, int makeDefault) {
  int r = GetProviderRegistry()->Register(provider);
  // The latest successful registration wins. StartProviders passes 1 for each provider, so the
  // last class newly registered becomes the default, and rejected duplicates leave it unchanged.
  if (r == CONN_SUCCESS && makeDefault) g_default = provider;
  return r;
}

Provider* GetDefaultProvider() { return g_default; }

int RegisterProviderClass(int providerClass, ProviderMaker maker) {
  if (providerClass < 0 || providerClass >= PROVIDER_CLASS_COUNT) return CONN_ERR_ARG;
  g_classes[providerClass] = maker;
  return CONN_SUCCESS;
}

void StartProviders() {
  for (ProviderMaker maker : g_classes) {
    if (!maker) continue;
    Provider* provider = maker();
    if (!provider) continue;
    // Plain delete fits because Register retains an object only once it accepts it, so a rejected
    // provider still has a count of 0 and is in no list.
    if (provider->Init() != CONN_SUCCESS || RegisterProvider(provider, 1) != CONN_SUCCESS) delete provider;
  }
}

int CreateQueue(const void* info, IOQueue* libraryQueue, ConnThreadModel* model, IOQueueHolder* holder,
                int providerId) {
  if (!libraryQueue || !holder) {
    CONN_ARG_NULL(kUnit, libraryQueue ? "queue" : "library");
    return CONN_ERR_ARG;
  }
  ProviderFactoryRegistrar* providers = GetProviderRegistry();
  const char* name = provider_name(providerId);
  Provider* factory = nullptr;
  int r = providers->Find(name, &factory);
  // The completion-port and window-message providers are not part of every build;
  // their ids then run on the select provider.
  if (r != CONN_SUCCESS && strcmp(name, kSelect) != 0) {
    conn_trace("Queue provider '%s' (id %d) is not available, using '%s'\n", name, providerId, kSelect);
    r = providers->Find(kSelect, &factory);
  }
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "providers.Find(name,factory)= %d\n", r);
    return r;
  }
  r = factory->Create(info, model, holder);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "factory->Create(info,tm,queue)= %d\n", r);
    return r;
  }
  // The holder already has its reference at this point and keeps the queue even when this bind
  // answers an error.
  return libraryQueue->Bind(holder->Get());
}

namespace conn_test {
void reset_providers() {
  GetProviderRegistry()->ReleaseAll();
  // The default holds no reference, so it would dangle once the registry has released its
  // providers.
  g_default = nullptr;
  for (ProviderMaker& maker : g_classes) maker = nullptr;
}
}  // namespace conn_test
