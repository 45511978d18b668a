#include "TLogNetOutputDisabled.h"

#include <new>

#include "TLogServer.h"
#include "log_codes.h"

int TLogNetOutputDisabled::ApplyEntry(const TLogOutputEntry* entry) {
  if (!entry) return LOG_ERR_FAILED;
  // An ordinary message, so that during a configuration it also reaches the outputs
  // built after this one; with its mask at 0 this output takes nothing itself.
  m_mask = 0;
  if (m_server) m_server->WriteMessage(9900, "Network output disabled, cluster undefined");
  return 0;
}

int TLogNetOutputDisabledFactory::create(TLogServer* server, const TLogOutputEntry* entry,
                                 TLogOutput** output) {
  if (!output) return LOG_ERR_BAD_ARGUMENT;
  *output = new (std::nothrow) TLogNetOutputDisabled(server, entry);
  return *output ? 0 : LOG_ERR_NO_MEMORY;
}
