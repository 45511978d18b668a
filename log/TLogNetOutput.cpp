/*
 * Keeps a network destination inert: applying an entry clears its level mask and passes the server
 * a notice that names this output as the exception.
 */
#include "TLogNetOutput.h"

#include <new>

#include "TLogServer.h"

int TLogNetOutput::ApplyEntry(const TLogOutputEntry* entry) {
  // A null entry leaves the mask alone.
  if (!entry) return 28;
  m_mask = 0;
  if (m_server) m_server->WriteMessageExcept(this, 9900, "Network output disabled, cluster undefined");
  return 0;
}

int TLogNetOutputFactory::create(TLogServer* server, const TLogOutputEntry* entry,
                                 TLogOutput** output) {
  if (!output) return 29;
  *output = new (std::nothrow) TLogNetOutput(server, entry);
  return *output ? 0 : 10;
}
