// The network output of programs without the management client (kslog_net puts its own
// "network" factory in this one's place): without message-server parameters it
// has no cluster to send to, so it reports that once per entry and takes no levels.
#pragma once
#include "TLogOutput.h"

class TLogNetOutputDisabled : public TLogOutput {
 public:
  TLogNetOutputDisabled(TLogServer* server, const TLogOutputEntry* entry) : TLogOutput(server, entry) {}
  // Writes 9900 "Network output disabled, cluster undefined" and sets the mask to 0.
  int ApplyEntry(const TLogOutputEntry* entry) override;
};

class TLogNetOutputDisabledFactory : public TLogOutputFactory {
 public:
  const char* name() override { return "network"; }
  int create(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) override;
};
