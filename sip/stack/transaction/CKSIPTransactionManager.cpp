/*
 * Routes received messages to transactions and keeps the tables this needs. Server transactions
 * are indexed by branch and by Call-ID, client ones by branch, and both by id; two more tables tie
 * transaction ids to transports in both directions. A message goes through HandleMessage,
 * RouteMessage and FindTransaction, which may create a server transaction, and ends at a
 * transaction or at the non-matched handler. Transport events go through FanOut to the
 * transactions attached. Attach hooks this object to the transport manager, and ReleaseTransaction
 * clears the tables before it drops the reference.
 */
#include "CKSIPTransactionManager.h"

#include <string.h>

#include <new>
#include <vector>

#include "CKSIPTransaction.h"
#include "CKSIPSTInvite.h"
#include "CKSIPSTNonInvite.h"
#include "CKSIPTransactionFactory.h"
#include "transport/CKSIPTransport.h"
#include "transport/KSIPTransportManager.h"
#include "message/ksip_method.h"
#include "util/ksip_stats.h"
#include "util/ksip_trace.h"

namespace {

CKSString span_text(const TKSpan& span) {
  return span.ptr && span.len > 0 ? CKSString(span.ptr, span.len) : CKSString();
}

int transport_id(const CKSIPTransport* t) { return t ? static_cast<int>(t->m_id) : 0; }

}  // namespace

CKSIPTransactionManager::CKSIPTransactionManager(CKSIPWMessageFactory* messageFactory,
                                                 KSIPTransportManager* transportManager,
                                                 CKSIPTransactionFactory* transactionFactory,
                                                 CKSIPMessageHandler* nonMatched)
    : m_transportManager(transportManager),
      m_transactionFactory(transactionFactory),
      m_messageFactory(messageFactory),
      m_nonMatched(nonMatched) {}

CKSIPTransactionManager::~CKSIPTransactionManager() {
  // Set first so that DetachTransport, reached through UnregisterTransaction, does not release
  // transports during teardown.
  m_closing = 1;
  while (IdTable::Node* node = m_byId.Head()) {
    CKSIPTransaction* t = node->value;
    if (!t) {
      m_byId.RemoveNode(node);
      continue;
    }
    UnregisterTransaction(t);
    // Unregistering removes the id entry; a transaction registered under an id it
    // no longer carries leaves by its node.
    if (m_byId.Head() == node) m_byId.RemoveNode(node);
    if (m_transactionFactory)
      m_transactionFactory->ReleaseTransaction(t);
    else
      t->Release();
  }
}

// ---- messages ----

int CKSIPTransactionManager::HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport) {
  if (message.IsEmpty() || !transport) return -1;
  // Counted before routing, so messages that match no transaction are in the statistics too.
  ksip_stats_message(message.Get(), KSIP_STATS_RECEIVED);
  return RouteMessage(message, transport);
}

int CKSIPTransactionManager::RouteMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport) {
  if (message.IsEmpty()) return -1;
  CKSIPTransaction* t = FindTransaction(message.Get());
  if (t) {
    ksip_trace3("ksip:TRNMNGR: Target found - TRN[%d]\n", t->GetId());
    // Handling may terminate the transaction and drop the manager's reference; this one keeps it
    // valid until the call returns.
    t->AddRef();
    int rc = t->HandleMessage(message, transport);
    t->Release();
    return rc;
  }
  if (!message->IsRequest()) {
    ksip_trace3("ksip:TRNMNGR: No transaction - response ignored\n");
    return 0;
  }
  // A request gets here when it is an ACK that matched nothing or when the factory made no
  // transaction for it; other unmatched requests were given a new one in FindTransaction. The
  // handler's result is not passed on.
  if (m_nonMatched) {
    ksip_trace3("ksip:TRNMNGR: No transaction - request passed to non-matched handler\n");
    m_nonMatched->HandleMessage(message, transport);
    return 0;
  }
  ksip_trace3("ksip:TRNMNGR: No transaction - request ignored\n");
  return 0;
}

// For a request other than ACK this also creates and registers a server transaction when none
// matches, so a call can change the tables.
CKSIPTransaction* CKSIPTransactionManager::FindTransaction(CKSIPWMessage* message) {
  if (!message) return nullptr;
  if (!message->IsRequest()) return FindClientTransaction(message);
  CKSIPTransaction* t = FindServerTransactionByBranch(message);
  if (t) return t;
  // An ACK must not open a transaction. The ACK of a 2xx carries a branch of its own (RFC 3261),
  // so the branch search misses its INVITE and the Call-ID table is tried.
  if (message->GetMethodId() == KSIP_METHOD_ACK) return FindAckTarget(message);
  return CreateServerTransaction(message);
}

CKSIPTransaction* CKSIPTransactionManager::FirstMatch(const KeyTable& table, const CKSString& key,
                                                      CKSIPWMessage* message) {
  // Several transactions can sit under one key, such as an INVITE and its CANCEL, which carry the
  // same branch, so Match has the final word.
  for (KeyTable::Node* n = table.Find(key); n; n = table.FindNext(n))
    if (n->value && n->value->Match(message, key.GetString())) return n->value;
  return nullptr;
}

CKSIPTransaction* CKSIPTransactionManager::FindServerTransactionByBranch(CKSIPWMessage* message) {
  if (!message) return nullptr;
  const TKSpan& branch = message->m_topVia.m_paramList.m_branch;
  // The length test keeps memcmp inside the span. For example z9hG4bK77 (9 characters) is searched
  // by branch, while a branch of 3 characters, or one that starts differently, is searched by
  // Call-ID because it is not promised to be unique.
  if (!branch.ptr || branch.len < 7 || memcmp(branch.ptr, "z9hG4bK", 7) != 0)
    return FindServerTransactionByCallId(message);
  return FirstMatch(m_serverByBranch, span_text(branch), message);
}

CKSIPTransaction* CKSIPTransactionManager::FindServerTransactionByCallId(CKSIPWMessage* message) {
  if (!message) return nullptr;
  // The Call-ID candidates are matched by the older rules: no branch is passed.
  CKSString key = span_text(message->m_callId.Value());
  for (KeyTable::Node* n = m_serverByCallId.Find(key); n; n = m_serverByCallId.FindNext(n))
    if (n->value && n->value->Match(message, "")) return n->value;
  return nullptr;
}

CKSIPTransaction* CKSIPTransactionManager::FindAckTarget(CKSIPWMessage* message) {
  return FindServerTransactionByCallId(message);
}

CKSIPTransaction* CKSIPTransactionManager::FindClientTransaction(CKSIPWMessage* message) {
  if (!message) return nullptr;
  // A response brings back the top Via of its request, so its branch is the key the client
  // transaction was registered under.
  return FirstMatch(m_clientByBranch, span_text(message->m_topVia.m_paramList.m_branch), message);
}

// ---- creation and registration ----

CKSIPTransaction* CKSIPTransactionManager::CreateServerTransaction(CKSIPWMessage* message) {
  if (!message) return nullptr;
  int id = static_cast<int>(m_nextId++);
  CKSIPTransaction* t = m_transactionFactory ? m_transactionFactory->AcquireServerTransaction(message, id) : nullptr;
  if (t) RegisterTransaction(t, message);
  return t;
}

CKSIPTransaction* CKSIPTransactionManager::CreateClientTransaction(CKSIPTransactionUser* tu, CKSIPWMessage* message,
                                                                   int id) {
  // Zero asks for the next id. Another value is used as given and should not belong to a live
  // transaction, since lookup by id returns a single one.
  if (id == 0) id = static_cast<int>(m_nextId++);
  CKSIPTransaction* t =
      m_transactionFactory ? m_transactionFactory->AcquireClientTransaction(tu, message, id) : nullptr;
  if (t) RegisterTransaction(t, message);
  return t;
}

CKSIPTransaction* CKSIPTransactionManager::CreateImportedTransaction(CKSIPTransactionUser* tu, CKSIPWMessage* message,
                                                                     bool server) {
  if (!tu || !message || !m_transactionFactory) return nullptr;
  if (!server) return CreateClientTransaction(tu, message, 0);
  bool invite = message->GetMethodId() == KSIP_METHOD_INVITE;
  // Built without AcquireServerTransaction, whose BindServerTU would choose a TU; here the caller
  // has named it. The id and the reference that call would give are therefore set by hand.
  CKSIPTransaction* t = invite ? static_cast<CKSIPTransaction*>(m_transactionFactory->NewServerInvite())
                               : static_cast<CKSIPTransaction*>(m_transactionFactory->NewServerNonInvite());
  if (!t) return nullptr;
  t->SetId(static_cast<int>(m_nextId++));
  t->AddRef();
  m_transactionFactory->SetTU(t, tu, message);
  RegisterTransaction(t, message);
  return t;
}

CKSIPTransaction* CKSIPTransactionManager::CreateClientTransactionChecked(CKSIPTransactionUser* tu,
                                                                          CKSIPWMessage* message, int id) {
  if (!tu || !message) return nullptr;
  return CreateClientTransaction(tu, message, id);
}

void CKSIPTransactionManager::RegisterTransaction(CKSIPTransaction* t, CKSIPWMessage* message) {
  if (!t || !message) return;
  t->SetManager(this);
  uint32_t id = static_cast<uint32_t>(t->GetId());
  if (IdTable::Node* n = m_byId.Insert(id)) n->value = t;
  // The keys come from the message, not from the transaction, whose own copies may not be filled
  // yet. A server request without a branch is entered by Call-ID alone.
  const TKSpan& branch = message->m_topVia.m_paramList.m_branch;
  if (t->IsServer()) {
    if (branch.ptr && branch.len > 0)
      if (KeyTable::Node* n = m_serverByBranch.Insert(span_text(branch))) n->value = t;
    if (KeyTable::Node* n = m_serverByCallId.Insert(span_text(message->m_callId.Value()))) n->value = t;
  } else if (KeyTable::Node* n = m_clientByBranch.Insert(span_text(branch))) {
    n->value = t;
  }
  ksip_trace3("ksip:TRNMNGR(%d): REGISTERED << TRN[%d]\n", static_cast<int>(m_byId.Size()), t->GetId());
}

void CKSIPTransactionManager::RemoveEntry(KeyTable& table, const CKSString& key, CKSIPTransaction* t) {
  for (KeyTable::Node* n = table.Find(key); n; n = table.FindNext(n))
    if (n->value == t) {
      table.RemoveNode(n);
      return;
    }
  // The transaction's own key may be empty or differ from the one it was registered under, so the
  // whole table is then searched for the pointer.
  for (KeyTable::Node* n = table.Head(); n; n = KeyTable::Next(n))
    if (n->value == t) {
      table.RemoveNode(n);
      return;
    }
}

void CKSIPTransactionManager::UnregisterTransaction(CKSIPTransaction* t) {
  if (!t) return;
  // The transport tables and m_byId are keyed by the id, so SetId(0) has to come after their
  // cleanup. The manager's reference is not dropped here.
  DetachTransport(t);
  if (t->IsServer()) {
    RemoveEntry(m_serverByBranch, t->GetBranch(), t);
    RemoveEntry(m_serverByCallId, t->GetCallId(), t);
  } else {
    RemoveEntry(m_clientByBranch, t->GetBranch(), t);
  }
  IdTable::Node* n = m_byId.Find(static_cast<uint32_t>(t->GetId()));
  if (n && n->value == t) m_byId.RemoveNode(n);
  t->SetManager(nullptr);
  ksip_trace3("ksip:TRNMNGR(%d): UNREGISTERED >> TRN[%d]\n", static_cast<int>(m_byId.Size()), t->GetId());
  t->SetId(0);
}

int CKSIPTransactionManager::ReleaseTransaction(CKSIPTransaction* t) {
  if (!t) return -1;
  // Out of the tables first: the release may destroy the transaction, and an entry left behind
  // would point to freed memory.
  UnregisterTransaction(t);
  if (m_transactionFactory)
    m_transactionFactory->ReleaseTransaction(t);
  else
    t->Release();
  return 0;
}

void CKSIPTransactionManager::ReplaceTransactionId(CKSIPTransaction* t) {
  if (!t) return;
  uint32_t old_id = static_cast<uint32_t>(t->GetId());
  IdTable::Node* old_node = m_byId.Find(old_id);
  // With old id 7 and next id 12, entry 7 goes and entry 12 is added. The branch and Call-ID
  // tables hold the pointer, not the id, and stay as they are.
  if (old_node && old_node->value == t) m_byId.RemoveNode(old_node);
  uint32_t new_id = m_nextId++;
  t->SetId(static_cast<int>(new_id));
  if (IdTable::Node* n = m_byId.Insert(new_id)) n->value = t;
  // The transport entries follow the id, so that the transport's events still reach it.
  if (TransportOfTable::Node* of = m_transportOf.Find(old_id)) {
    uint32_t transport = of->value;
    m_transportOf.RemoveNode(of);
    if (TransportOfTable::Node* n = m_transportOf.Insert(new_id)) n->value = transport;
    if (TransportTable::Node* d = m_byTransport.Find(transport)) {
      auto& inner = d->value.m_transactions;
      auto* e = inner.Find(old_id);
      if (e && e->value == t) inner.RemoveNode(e);
      if (auto* n = inner.Insert(new_id)) n->value = t;
    }
  }
  ksip_trace3("ksip:TRNMNGR(%d):TRN[ID REPLACED: %d => %d]\n", static_cast<int>(m_byId.Size()),
              static_cast<int>(old_id), static_cast<int>(new_id));
}

CKSIPTransaction* CKSIPTransactionManager::FindTransactionById(int id) {
  IdTable::Node* n = m_byId.Find(static_cast<uint32_t>(id));
  return n ? n->value : nullptr;
}

int CKSIPTransactionManager::Attach() {
  if (m_transportManager) {
    m_transportManager->SetMessageHandler(this);
    m_transportManager->SetTransportListener(this);
  }
  return 0;
}

// ---- transports ----

CKSIPTransport* CKSIPTransactionManager::AcquireTransport(CKSIPTransaction* t, int type, const char* host, int port) {
  if (!t || !m_transportManager) return nullptr;
  CKSIPTransport* transport = m_transportManager->GetTransport(type, host, port);
  if (!transport) return nullptr;
  if (AttachTransport(t, transport) == 0) return transport;
  // The transport was obtained but could not be recorded for the transaction, so it is given back.
  m_transportManager->ReleaseTransport(transport);
  return nullptr;
}

int CKSIPTransactionManager::AttachTransport(CKSIPTransaction* t, CKSIPTransport* transport) {
  if (!t || !transport) return -1;
  // A transaction is attached to one transport at a time. The result is ignored, as -1 merely
  // means there was no earlier binding.
  DetachTransport(t);
  TransportTable::Node* d = m_byTransport.Find(transport->m_id);
  if (!d) {
    d = m_byTransport.Insert(transport->m_id);
    if (!d) return -1;
    d->value.m_transportId = transport->m_id;
    // A recycled node may carry a former descriptor's entries.
    d->value.m_transactions.RemoveAll();
  }
  uint32_t id = static_cast<uint32_t>(t->GetId());
  auto* e = d->value.m_transactions.Insert(id);
  if (e) e->value = t;
  if (TransportOfTable::Node* n = m_transportOf.Insert(id)) n->value = transport->m_id;
  return 0;
}

int CKSIPTransactionManager::DetachTransport(CKSIPTransaction* t) {
  if (!t) return -1;
  uint32_t id = static_cast<uint32_t>(t->GetId());
  TransportOfTable::Node* of = m_transportOf.Find(id);
  if (!of) return -1;
  uint32_t transport = of->value;
  m_transportOf.RemoveNode(of);
  TransportTable::Node* d = m_byTransport.Find(transport);
  if (d) {
    d->value.m_transactions.Remove(id);
    // With transactions 5 and 6 on a transport, detaching 5 leaves a size of 1 and the transport
    // stays; detaching 6 brings it to 0 and the transport is released. The descriptor itself is
    // left for HandleRemoved.
    if (d->value.m_transactions.Size() == 0 && m_transportManager && !m_closing)
      m_transportManager->ReleaseTransportById(transport);
  }
  return 0;
}

int CKSIPTransactionManager::TransactionsOn(uint32_t transportId) const {
  const TransportTable::Node* d = m_byTransport.Find(transportId);
  return d ? static_cast<int>(d->value.m_transactions.Size()) : 0;
}

CKSIPTransport* CKSIPTransactionManager::GetTransactionTransport(CKSIPTransaction* t) {
  if (!t || !m_transportManager) return nullptr;
  TransportOfTable::Node* of = m_transportOf.Find(static_cast<uint32_t>(t->GetId()));
  return of ? m_transportManager->FindTransport(of->value) : nullptr;
}

int CKSIPTransactionManager::FanOut(CKSIPTransport* transport, const char* what,
                                    int (CKSIPTransaction::*handler)(CKSIPTransport*)) {
  int tid = transport_id(transport);
  ksip_trace4("ksip:TRNMNGR: << TRSP[%d]:%s\n", tid, what);
  TransportTable::Node* d = transport ? m_byTransport.Find(transport->m_id) : nullptr;
  if (!d) {
    ksip_trace4("ksip:TRNMNGR: No transactions\n");
    return -1;
  }
  // Handlers (and the TUs they notify) may terminate and release transactions, which
  // changes the table, even beyond the entry at hand: walk a counted copy instead.
  std::vector<CKSIPTransaction*> copy;
  copy.reserve(100);
  auto& inner = d->value.m_transactions;
  // The limit bounds the copy; transactions past it do not get this event. Those copied are given
  // a reference, so that they outlive whatever the handlers of the others do.
  for (auto* n = inner.Head(); n && copy.size() < KSIP_TM_MAX_EXCEPTION_SNAPSHOT; n = inner.Next(n)) {
    if (!n->value) continue;
    n->value->AddRef();
    copy.push_back(n->value);
  }
  // A transaction terminated by an earlier handler is still called, by then with id 0.
  for (CKSIPTransaction* t : copy) {
    ksip_trace4("ksip:TRNMNGR: TRSP[%d]:%s >> TRN[%d]\n", tid, what, t->GetId());
    (t->*handler)(transport);
  }
  for (CKSIPTransaction* t : copy) t->Release();
  return 0;
}

int CKSIPTransactionManager::HandleConnect(CKSIPTransport* transport) {
  // The member pointer names a virtual method, so a kind's override is the one that runs.
  return FanOut(transport, "CONNECT", &CKSIPTransaction::KSIPOXH_HandleConnect);
}

int CKSIPTransactionManager::HandleDisconnect(CKSIPTransport* transport) {
  return FanOut(transport, "DISCONNECT", &CKSIPTransaction::KSIPOXH_HandleDisconnect);
}

int CKSIPTransactionManager::HandleException(CKSIPTransport* transport) {
  return FanOut(transport, "EXCEPTION", &CKSIPTransaction::KSIPOXH_HandleException);
}

int CKSIPTransactionManager::HandleData(const char*, int, CKSIPTransport*) { return 0; }

int CKSIPTransactionManager::HandleRemoved(CKSIPTransport* transport) {
  ksip_trace4("ksip:TRNMNGR: << TRSP[%d]:REMOVED\n", transport_id(transport));
  TransportTable::Node* d = transport ? m_byTransport.Find(transport->m_id) : nullptr;
  if (!d) {
    ksip_trace4("ksip:TRNMNGR: No transactions\n");
    return -1;
  }
  // DetachTransport is avoided here: it would remove entries from the table being walked and could
  // ask for the release of a transport already removed. The base ClearTransport just drops the
  // pointer, and nothing in this loop notifies the TU.
  auto& inner = d->value.m_transactions;
  for (auto* n = inner.Head(); n;) {
    auto* next = inner.Next(n);
    CKSIPTransaction* t = n->value;
    if (t) {
      ksip_trace4("ksip:TRNMNGR:TRN[%d]:TRSP=NULL\n", t->GetId());
      m_transportOf.Remove(static_cast<uint32_t>(t->GetId()));
      t->ClearTransport();
    }
    n = next;
  }
  d->value.m_transportId = 0;
  inner.RemoveAll();
  m_byTransport.RemoveNode(d);
  return 0;
}
