// The "AsyncSelect" provider: makes an FDWAsyncQueue for a library instance. Registered
// as the provider class of the window-message model when the library is linked in.
#pragma once
#include "Provider.h"

class FDAsyncSelectProvider : public Provider {
 public:
  ~FDAsyncSelectProvider() override;
  const char* GetName() override;
  int Create(const void* info, ConnThreadModel* model, IOQueueHolder* holder) override;
};

// Registers the maker of the provider class; answers the registration's status.
int conn_register_asyncselect_provider();
