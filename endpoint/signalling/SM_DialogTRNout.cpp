/*
 * Keeps the remote host and port of a dialog's outgoing transaction and hands an address to one
 * process-wide hook when it is to be blocked. RememberPeer has to run while the transaction still
 * has its transport, because BlacklistPeer falls back on what it kept once the transport is gone.
 */
#include "SM_DialogTRNout.h"

#include <atomic>

#include "sip/stack/transaction/CKSIPTransaction.h"
#include "sip/stack/transport/CKSIPTransport.h"

namespace {

std::atomic<SM_DialogTRNout::BlacklistHook> g_blacklist{nullptr};

CKSIPTransport* transport_of(CKSIPTransaction* transaction) {
  return transaction ? transaction->GetTransport() : nullptr;
}

}  // namespace

SM_DialogTRNout::~SM_DialogTRNout() = default;

// Returns the hook that was installed before, so a caller can put it back.
SM_DialogTRNout::BlacklistHook SM_DialogTRNout::SetBlacklistHook(BlacklistHook hook) { return g_blacklist.exchange(hook); }

int SM_DialogTRNout::RememberPeer(CKSIPTransaction* transaction) {
  CKSIPTransport* t = transport_of(transaction);
  if (!t) return -1;
  m_peer_host = t->GetPeerHost();
  m_peer_port = t->GetPeerPort();
  return m_peer_port;
}

void SM_DialogTRNout::BlacklistPeer(CKSIPTransaction* transaction) {
  BlacklistHook hook = g_blacklist.load();
  if (!hook) return;
  if (CKSIPTransport* t = transport_of(transaction)) {
    hook(t->GetPeerHost(), t->GetPeerPort());
  } else if (!m_peer_host.IsEmpty()) {
    hook(m_peer_host.GetString(), m_peer_port);
  }
}
