// A mix-in of the endpoint's dialogs: the remote address of their last outgoing
// transaction, so that a server that stops answering can be blocked in the address
// cache even when the transaction has already lost its transport. Main-loop thread.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"

class CKSIPTransaction;

class SM_DialogTRNout {
 public:
  virtual ~SM_DialogTRNout();

  // The transaction's transport's remote address and port, kept; the port, or -1 (and
  // nothing kept) when the transaction has no transport.
  int RememberPeer(CKSIPTransaction* transaction);
  // Blocks the transaction's remote address, else the one kept.
  void BlacklistPeer(CKSIPTransaction* transaction);

  // The address cache's blacklist; nothing until one is installed.
  typedef void (*BlacklistHook)(const char* address, int port);
  static BlacklistHook SetBlacklistHook(BlacklistHook hook);

  CKSString m_peer_host;
  int32_t m_peer_port = 0;
};
