// The "IOCP" provider: makes a WIOCPQueue for a library instance. Registered as the
// provider class of the completion-port model at start-up; provider ids 0 and 3 name it.
#pragma once
#include "ports/Provider.h"

class WIOCPProvider : public Provider {
 public:
  ~WIOCPProvider() override;
  const char* GetName() override;
  int Create(const void* info, ConnThreadModel* model, IOQueueHolder* holder) override;
};

// Registers the maker of the provider class; answers the registration's status.
int conn_register_iocp_provider();
