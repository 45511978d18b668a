// The "Select" provider: makes an FDSelectQueue for a library instance. Registered as
// the provider class of the select model when the library is linked in.
#pragma once
#include "Provider.h"

class FDSelectProvider : public Provider {
 public:
  ~FDSelectProvider() override;
  const char* GetName() override;
  int Create(const void* info, ConnThreadModel* model, IOQueueHolder* holder) override;
};

// Registers the maker of the provider class; answers the registration's status.
int conn_register_select_provider();
