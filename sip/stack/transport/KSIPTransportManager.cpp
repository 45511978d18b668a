/*
 * Owns the transports by id, reuses them by type, host and port, limits accepted streams and turns
 * received bytes into messages. HandleData leads through Dispatch to OnDatagram or OnStreamData,
 * which parse with the shared m_parser; DeliverParsed copies a good message and HandleMessage
 * completes it for the message handler, while AnswerRefused replies to a bad one. Disconnect and
 * exception events end in RemoveTransport, which destroys the transport. Code that has called
 * Close or a handler must therefore look the transport up again by id before using it.
 */
#include "KSIPTransportManager.h"

#include <string.h>

#include <initializer_list>

#include "message/CKSIPBufferManager.h"
#include "CKSIPTransport.h"
#include "CKSIPTransportFactory.h"
#include "message/CKSIPWMessageFactory.h"
#include "message/ksip_method.h"
#include "util/ksip_dump.h"
#include "util/ksip_error.h"
#include "util/ksip_stats.h"
#include "util/ksip_trace.h"
#include "ksip_transport.h"
#include "transaction/ksip_lib_timers.h"
#include "platform/os/plat_clock.h"
#include "platform/os/plat_limits.h"

// Returns -1 from the enclosing function when the condition fails, so it fits only functions that
// return int. The do-while makes it a single statement after an if.
#define KSIP_TM_ASSERT(cond)                                                         \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      ksip_trace1("kip assert: %s,%d - " #cond "\n", "KSIPTransportManager", __LINE__); \
      return -1;                                                                     \
    }                                                                                \
  } while (0)

static const char* host_text(const char* host) { return host ? host : "(null)"; }

static const char* type_name(const CKSIPTransport* t) { return ksip_transport_type_name(t->m_type); }

KSIPTransportManager::KSIPTransportManager(CKSIPWMessageFactory* messageFactory,
                                           CKSIPTransportFactory* transportFactory,
                                           CKSIPBufferManager* bufferManager)
    : m_transports(10, 0.5f, 1.0f),
      m_messageFactory(messageFactory),
      m_transportFactory(transportFactory),
      m_bufferManager(bufferManager) {}

KSIPTransportManager::~KSIPTransportManager() {
  // The timer carries this manager's address, so it must be gone before the members are.
  if (m_sweepTimer)
    if (CKSIPLibTimers* timers = ksip_lib_timers()) timers->DeleteTimer(&m_sweepTimer);
  m_sweepTimer = 0;
  // Out of the table and without handler first: a transport that reports its close
  // while it is destroyed must not come back into this manager.
  while (auto* node = m_transports.Head()) {
    CKSIPTransport* t = node->value.transport;
    DropLeftover(&node->value);
    node->value.transport = nullptr;
    m_transports.RemoveNode(node);
    if (!t) continue;
    t->m_handler = nullptr;
    if (m_transportFactory) m_transportFactory->DestroyTransport(t);
  }
}

CKSIPTransport* KSIPTransportManager::FindTransport(uint32_t id) {
  auto* node = m_transports.Find(id);
  return node ? node->value.transport : nullptr;
}

KSIPTransportManager::TKTransportDescriptor* KSIPTransportManager::FindDescriptor(uint32_t id) {
  auto* node = m_transports.Find(id);
  return node ? &node->value : nullptr;
}

// ---- finding and creating ----

CKSIPTransport* KSIPTransportManager::FindTransportFor(int type, const char* host, int port) {
  // Storage yields only an id. An id that no longer has a transport in m_transports gives null,
  // and GetTransport then creates a new one.
  uint32_t id = m_storage.FindId(type, host, port);
  if (id == 0) return nullptr;
  CKSIPTransport* t = FindTransport(id);
  if (t)
    ksip_trace3("ksip:TRSPMAN(%d):TRANSPORT[%d:%d/%s] FOUND FOR {%s:%d,%s}\n", static_cast<int>(m_transports.Size()),
                static_cast<int>(t->m_id), t->m_socket, t->m_key.GetString(), t->m_peerHost, t->m_peerPort,
                type_name(t));
  return t;
}

CKSIPTransport* KSIPTransportManager::GetTransport(int type, const char* host, int port) {
  if (CKSIPTransport* found = FindTransportFor(type, host, port)) return found;
  if (!m_transportFactory) return nullptr;
  CKSIPTransport* t = m_transportFactory->CreateTransport(type, host, port);
  if (!t) return nullptr;
  t->m_id = m_nextId++;
  // The key comes from the requested host and port, not from the peer fields, so the next request
  // with the same arguments finds this transport.
  CKSIPTransportStorage::MakeKey(host, port, t->m_key);
  t->m_handler = this;
  // The transport is not in the table yet. An exception event raised during Connect therefore
  // finds no entry and does not destroy it, which leaves the destruction to the failure branch
  // here.
  if (t->Connect() < 0) {
    ksip_trace3("ksip:TRSPMAN:ERROR - CONNECT FAILED {%s:%d,%s}\n", host_text(host), port,
                ksip_transport_type_name(type));
    // Without its handler the transport cannot report its close to this manager while it is being
    // destroyed.
    t->m_handler = nullptr;
    m_transportFactory->DestroyTransport(t);
    return nullptr;
  }
  auto* node = m_transports.Insert(t->m_id);
  if (!node) {
    t->m_handler = nullptr;
    m_transportFactory->DestroyTransport(t);
    return nullptr;
  }
  // The new transport must start without held stream bytes, whatever the node's value contained
  // before.
  DropLeftover(&node->value);
  node->value.id = t->m_id;
  node->value.transport = t;
  m_storage.Store(t);
  ksip_trace3("ksip:TRSPMAN(%d):NEW TRANSPORT[%d:%d/%s] ALLOCATED FOR {%s:%d,%s}\n",
              static_cast<int>(m_transports.Size()), static_cast<int>(t->m_id), t->m_socket, t->m_key.GetString(),
              t->m_peerHost, t->m_peerPort, type_name(t));
  return t;
}

CKSIPTransport* KSIPTransportManager::NewTransportForSocket(int type, int socket, void* arg) {
  if (socket < 1 || !m_transportFactory) return nullptr;
  // Room is made before the newcomer is counted, hence the limit less one: with a limit of 100 and
  // 100 connections open, the longest idle one closes and the newcomer makes 100 again.
  const bool stream = type == 2 || type == 3;
  // Every connection at the limit serving a transaction: the newcomer still comes in
  // (closing the accepted socket here would pull it from under the library's accept),
  // and the next accept or the sweep brings the count down as transactions end.
  if (stream && InboundLimit() > 0 && !KeepInbound(type, InboundLimit() - 1))
    ksip_trace1("ksip:TRSPMAN: %d inbound %s connections serve transactions\n", InboundCount(type),
                ksip_transport_type_name(type));
  CKSIPTransport* t = m_transportFactory->CreateTransportForSocket(type, socket, arg);
  if (!t) return nullptr;
  t->m_id = m_nextId++;
  t->m_handler = this;
  auto* node = m_transports.Insert(t->m_id);
  if (!node) return t;
  DropLeftover(&node->value);
  node->value.id = t->m_id;
  node->value.transport = t;
  node->value.inbound = stream;
  // The idle time runs from the accept, so a peer that connects and never sends a message is also
  // swept.
  node->value.lastMessageMs = plat::mono_ms();
  if (stream) ArmSweep();
  // Store refuses an empty key, so this has an effect only for a transport that the factory gave a
  // key.
  if ((type == 2 || type == 3) && (m_transportFactory->m_flags & KSIP_TRANSPORT_FACTORY_STORE_ACCEPTED))
    m_storage.Store(t);
  ksip_trace3("ksip:TRSPMAN[%d,%d]: New transport id=%d {%s:%d,%s} allocated for socket %d\n",
              static_cast<int>(t->m_id), t->m_socket, static_cast<int>(t->m_id), t->m_peerHost, t->m_peerPort,
              type_name(t), socket);
  return t;
}

// ---- inbound stream connections ----

void KSIPTransportManager::SetInboundLimits(int maxPerKind, int idleMs) {
  // Zero or less switches a limit off. Without an idle time ArmSweep sets no timer either, so the
  // count is then brought down at the next accept.
  m_maxInbound = maxPerKind;
  m_inboundIdleMs = idleMs;
}

int KSIPTransportManager::InboundCount(int type) {
  int n = 0;
  for (auto* node = m_transports.Head(); node; node = m_transports.Next(node))
    if (node->value.inbound && node->value.transport && node->value.transport->m_type == type) ++n;
  return n;
}

bool KSIPTransportManager::InboundIdle(const TKTransportDescriptor& d) const {
  // Idle means here that no transaction uses the connection; its age is checked by the callers.
  // Without a message handler every inbound connection counts as idle.
  return d.inbound && d.transport && !(m_messageHandler && m_messageHandler->TransactionsOn(d.id) > 0);
}

void KSIPTransportManager::CloseInbound(CKSIPTransport* t, const char* why) {
  // The id is copied because Close may destroy the transport through HandleDisconnect. Afterwards
  // the old pointer is only compared, and used again only when the table still holds it.
  const uint32_t id = t->m_id;
  ksip_trace1("ksip:TRSPMAN[%d,%d]: inbound %s connection from %s closed: %s\n", static_cast<int>(id), t->m_socket,
              type_name(t), t->m_peerHost, why);
  t->Close();
  // A connection that raised no disconnect (it was not connected) is removed here.
  if (FindTransport(id) == t) RemoveTransport(t);
}

int KSIPTransportManager::InboundLimit() const {
  if (m_maxInbound <= 0) return 0;
  // A quarter of the process's descriptors at most: a TCP and a TLS listener full of
  // idle peers still leave half of them to media ports, files and the HTTP API.
  const int descriptors = plat::descriptor_limit();
  // With 1024 descriptors the share is 256, so a configured 1000 becomes 256 and a configured 100
  // stays. An unknown descriptor limit, or one below 4, leaves the configured value.
  const int share = descriptors > 0 ? descriptors / 4 : m_maxInbound;
  return share > 0 && share < m_maxInbound ? share : m_maxInbound;
}

bool KSIPTransportManager::KeepInbound(int type, int keep) {
  if (m_maxInbound <= 0) return true;
  // Each pass counts afresh and closes one connection, because the close removes a node and ends
  // the walk. With keep 2 and four connections of which two are idle, two passes close those and
  // the third answers true; with only one idle, the second pass finds three busy ones and answers
  // false.
  for (;;) {
    int count = 0;
    TKTransportDescriptor* oldest = nullptr;
    for (auto* node = m_transports.Head(); node; node = m_transports.Next(node)) {
      TKTransportDescriptor& d = node->value;
      if (!d.inbound || !d.transport || d.transport->m_type != type) continue;
      ++count;
      if (InboundIdle(d) && (!oldest || d.lastMessageMs < oldest->lastMessageMs)) oldest = &d;
    }
    if (count <= keep) return true;
    if (!oldest) return false;
    CloseInbound(oldest->transport, "the listener's connection limit");
  }
}

int KSIPTransportManager::SweepInbound() {
  int closed = 0;
  // Over the limit after transactions ended: the oldest idle ones go.
  for (int type : {2, 3}) {
    const int before = InboundCount(type);
    if (InboundLimit() > 0 && before > InboundLimit()) {
      KeepInbound(type, InboundLimit());
      // KeepInbound reports only whether it reached the limit, so the number closed is the
      // difference between the two counts.
      closed += before - InboundCount(type);
    }
  }
  if (m_inboundIdleMs <= 0) return closed;
  const int64_t now = plat::mono_ms();
  // Each close may remove its node: the walk starts again after one.
  for (bool again = true; again;) {
    again = false;
    for (auto* node = m_transports.Head(); node; node = m_transports.Next(node)) {
      TKTransportDescriptor& d = node->value;
      // With an idle time of 60000, a last message at 5000 and now at 65000, the difference is not
      // below the limit and the connection closes.
      if (!InboundIdle(d) || now - d.lastMessageMs < m_inboundIdleMs) continue;
      CloseInbound(d.transport, "no message and no transaction");
      ++closed;
      again = true;
      break;
    }
  }
  return closed;
}

void KSIPTransportManager::ArmSweep() {
  CKSIPLibTimers* timers = ksip_lib_timers();
  // A pending timer is left alone, so every accept may call this. The timer fires once, and
  // SweepTimer arms the next.
  if (m_sweepTimer || m_inboundIdleMs <= 0 || !timers) return;
  TKSIPTimerInfo info = {"ksip-inbound-sweep", 0, this, 0};
  if (timers->AddTimer(&info, &KSIPTransportManager::SweepTimer, 1000, &m_sweepTimer) != 0) m_sweepTimer = 0;
}

int KSIPTransportManager::SweepTimer(CONN_EVENT* event) {
  auto* self = event ? reinterpret_cast<KSIPTransportManager*>(static_cast<intptr_t>(event->id)) : nullptr;
  if (!self) return 0;
  // The timer that fired is spent; with its id still set, ArmSweep would take it for a pending one
  // and never arm again.
  self->m_sweepTimer = 0;
  self->SweepInbound();
  // The sweep goes on only while an inbound connection remains. After the last one the timer rests
  // until the next accepted stream arms it.
  bool inbound = false;
  for (auto* node = self->m_transports.Head(); node && !inbound; node = self->m_transports.Next(node))
    inbound = node->value.inbound && node->value.transport;
  if (inbound) self->ArmSweep();
  return 0;
}

void KSIPTransportManager::RegisterExternalTransport(CKSIPTransport* t) {
  if (!t) return;
  // An external transport gets an id and this handler but no table entry. FindTransport does not
  // return it, so the disconnect and exception handlers leave its destruction to its owner.
  t->m_id = m_nextId++;
  t->m_handler = this;
  ksip_trace3("ksip:TRSPMAN[%d,%d]: External transport id=%d {%s:%d,%s} registered\n", static_cast<int>(t->m_id),
              t->m_socket, static_cast<int>(t->m_id), t->m_peerHost, t->m_peerPort, type_name(t));
}

void KSIPTransportManager::UnregisterExternalTransport(CKSIPTransport* t) {
  if (!t) return;
  ksip_trace3("ksip:TRSPMAN[%d,%d]: External transport id=%d {%s:%d,%s} unregistered\n", static_cast<int>(t->m_id),
              t->m_socket, static_cast<int>(t->m_id), t->m_peerHost, t->m_peerPort, type_name(t));
  // Events raised from now on find no handler and answer -1 in the transport, so the owner can
  // destroy it without a call into this manager.
  t->m_handler = nullptr;
}

void KSIPTransportManager::ReleaseTransportById(uint32_t id) {
  if (CKSIPTransport* t = FindTransport(id)) ReleaseTransport(t);
}

// Releasing keeps the transport in the table for reuse. It goes on a disconnect or exception,
// through the inbound limits, or with the manager.
void KSIPTransportManager::ReleaseTransport(CKSIPTransport*) {}

int KSIPTransportManager::StoreTransport(CKSIPTransport* t) {
  if (!t) return -1;
  // This replaces the key with one built from the peer's address. If another transport already
  // holds that key, Store answers -1 and the first one stays the one found.
  CKSIPTransportStorage::MakeKey(t->m_peerHost, t->m_peerPort, t->m_key);
  return m_storage.Store(t);
}

void KSIPTransportManager::CloseAll() {
  for (auto* node = m_transports.Head(); node;) {
    // The next node is taken first, because Close may remove the current one through
    // HandleDisconnect.
    auto* next = m_transports.Next(node);
    CKSIPTransport* t = node->value.transport;
    if (t && (t->m_type == 2 || t->m_type == 3)) t->Close();
    node = next;
  }
}

// ---- events ----

int KSIPTransportManager::HandleConnect(CKSIPTransport* pTransport) {
  KSIP_TM_ASSERT(pTransport);
  ksip_trace3("ksip:TRSPMAN[%d] [%d,%s] %s:%d handled connect\n", static_cast<int>(pTransport->m_id),
              pTransport->m_socket, type_name(pTransport), pTransport->m_peerHost, pTransport->m_peerPort);
  return m_listener ? m_listener->HandleConnect(pTransport) : 0;
}

int KSIPTransportManager::HandleException(CKSIPTransport* pTransport) {
  KSIP_TM_ASSERT(pTransport);
  ksip_trace3("ksip:TRSPMAN[%d] [%d,%s] %s:%d handled exception\n", static_cast<int>(pTransport->m_id),
              pTransport->m_socket, type_name(pTransport), pTransport->m_peerHost, pTransport->m_peerPort);
  pTransport->m_connected = 0;
  // The key goes before the listener is told, so a listener that asks for the same target again
  // gets a new transport and not this dead one. HandleDisconnect keeps the same order.
  m_storage.Unstore(pTransport);
  int r = m_listener ? m_listener->HandleException(pTransport) : 0;
  if (FindTransport(pTransport->m_id) == pTransport) RemoveTransport(pTransport);
  return r;
}

int KSIPTransportManager::HandleDisconnect(CKSIPTransport* pTransport) {
  KSIP_TM_ASSERT(pTransport);
  ksip_trace3("ksip:TRSPMAN[%d] [%d,%s] %s:%d handled disconnect\n", static_cast<int>(pTransport->m_id),
              pTransport->m_socket, type_name(pTransport), pTransport->m_peerHost, pTransport->m_peerPort);
  pTransport->m_connected = 0;
  m_storage.Unstore(pTransport);
  int r = m_listener ? m_listener->HandleDisconnect(pTransport) : 0;
  if (FindTransport(pTransport->m_id) == pTransport) RemoveTransport(pTransport);
  return r;
}

int KSIPTransportManager::HandleRemoved(CKSIPTransport*) { return 0; }

void KSIPTransportManager::RemoveTransport(CKSIPTransport* t) {
  if (!t) return;
  // Transactions drop their reference before the transport goes.
  if (m_listener) m_listener->HandleRemoved(t);
  auto* node = m_transports.Find(t->m_id);
  if (node && node->value.transport == t) {
    DropLeftover(&node->value);
    node->value.transport = nullptr;
    m_transports.RemoveNode(node);
  }
  // CloseInbound can arrive here without a disconnect event, so the key is removed here too; after
  // an event this second removal changes nothing.
  m_storage.Unstore(t);
  ksip_trace3("ksip:TRSPMAN(%d):TRANSPORT[%d:%d] REMOVED\n", static_cast<int>(m_transports.Size()),
              static_cast<int>(t->m_id), t->m_socket);
  t->m_handler = nullptr;
  if (m_transportFactory) m_transportFactory->DestroyTransport(t);
}

// ---- received bytes ----

int KSIPTransportManager::HandleData(const char* data, int length, CKSIPTransport* pTransport) {
  KSIP_TM_ASSERT(pTransport);
  ksip_trace3("ksip:TRSPMAN[%d:%d] <<<< %d bytes from %s <<<<\n", static_cast<int>(pTransport->m_id),
              pTransport->m_socket, length, pTransport->m_peerHost);
  if (length > 0) ksip_stats_update(KSIP_STATS_DATA_RECEIVED, length);
  // The result of parsing is not passed on: a malformed message is dealt with here, and the
  // transport gets 0.
  Dispatch(data, length, pTransport);
  return 0;
}

int KSIPTransportManager::Dispatch(const char* data, int length, CKSIPTransport* transport) {
  if (!m_messageHandler || !transport) return -1;
  switch (transport->m_type) {
    case 1:
      return OnDatagram(data, length, transport);
    case 2:
    case 3:
      return OnStreamData(data, length, transport);
    default:
      return -1;
  }
}

void KSIPTransportManager::TraceParseError(const char* data, int length, CKSIPTransport* t) {
  if (!ksip_trace_on(1)) return;
  // The error code lives in the shared parser, so callers trace before they reset it.
  int code = m_parser.GetError();
  ksip_trace1("ksip:TRSPMAN: ERROR - Unable to parse SIP message: error %d (%s)\n", code, ksip_error_text(code));
  if (!data) return;
  CKSString text;
  ksip_dump_text(data, length, text);
  ksip_trace1("ksip:TRSPMAN: Received[%d,%s] %d bytes from %s:%d <<<<<\n%s\n", t->m_socket, type_name(t), length,
              t->m_peerHost, t->m_localPort, text.GetString());
}

int KSIPTransportManager::DeliverParsed(int bufferSize, CKSIPTransport* transport) {
  if (!m_messageFactory || !m_bufferManager) return -1;
  CKXPtrCOM<CKSIPWMessage> message;
  m_messageFactory->NewMessage(message);
  if (message.IsEmpty()) return -1;
  CKXPtr<char> buffer;
  // The parser works on the receive buffer, which is valid only during the call, so the message
  // gets a buffer of its own and can outlive both.
  m_bufferManager->AllocBuffer(buffer, bufferSize);
  if (buffer.IsEmpty() || message->CopyFromShared(buffer, &m_parser) != 0) return -1;
  HandleMessage(message, transport);
  return 0;
}

bool KSIPTransportManager::AnswerRefused(CKSIPTransport* t) {
  CKSIPWMessage& m = m_parser;
  ksip_stats_message(&m, KSIP_STATS_INVALID);
  // Status 0 means that the refused message gets no answer. The length then stays -1, so it takes
  // the same way out as a refusal that could not be built.
  int status = m.AnswerStatus();
  // An ACK is never answered (RFC 3261 section 17.2.3); nor is anything without a Via
  // that the answer could follow.
  bool answerable = status != 0 && m.IsRequest() && m.GetMethodId() != KSIP_METHOD_ACK && m.m_via.IsSet() &&
                    m.m_topVia.IsParsed() && m_messageFactory;
  const char* source = t->m_altSourceHost[0] ? t->m_altSourceHost : t->m_peerHost;
  CKXPtr<char> text;
  int length = -1;
  if (answerable) {
    m.SetSource(source, t->m_localPort, t->m_type == 1 ? t->m_sourcePort : 0);
    CKSString tag;
    m_messageFactory->GenerateTag(tag);
    length = m_messageFactory->MakeRefusal(text, &m, status, m.AnswerReason(), tag.GetString());
  }
  if (length <= 0) {
    ksip_trace3("ksip:TRSPMAN[%d:%d]: refused message from %s dropped unanswered\n", static_cast<int>(t->m_id),
                t->m_socket, source);
    return false;
  }
  ksip_stats_status(status, KSIP_STATS_GENERATED);
  // A response goes back on the connection of a stream; over UDP to the Via's maddr,
  // else the source, at the sent-by port (the source port when the Via asks for rport),
  // as a server transaction would send it.
  CKSIPTransport* out = t;
  CKSString host;
  // The choice runs from the requested rport to the port in the Via to the SIP default. Without
  // rport, a Via naming port 5070 gives 5070 and one without a port gives 5060.
  int port = m.RequestedRport() ? m.RequestedRport() : m.m_topVia.m_port ? m.m_topVia.m_port : 5060;
  if (t->m_type == 1) {
    const TKSpan& maddr = m.m_topVia.m_paramList.m_maddr;
    if (maddr.IsSet())
      host = CKSString(maddr.ptr, maddr.len);
    else if (source[0])
      host = source;
    else
      host = CKSString(m.m_topVia.m_host.ptr, m.m_topVia.m_host.len);
    // This reuses a UDP transport to that target or creates one, so the transport table may change
    // during the call. No transport, or one not connected, counts as a failed send.
    out = GetTransport(1, host.GetString(), port);
  } else {
    host = t->m_peerHost;
    port = t->m_peerPort;
  }
  int sent = out && out->m_connected ? out->Send(text.Get(), length) : -1;
  if (sent < 0) {
    ksip_trace3("ksip:TRSPMAN[%d:%d]: %d %s to %s:%d not sent\n", static_cast<int>(t->m_id), t->m_socket, status,
                m.AnswerReason(), host.GetString(), port);
    return false;
  }
  ksip_stats_status(status, KSIP_STATS_SENT);
  ksip_stats_update(KSIP_STATS_DATA_SENT, length);
  ksip_trace3("ksip:TRSPMAN[%d:%d]: >> %d %s >> %s:%d for a refused %.*s\n", static_cast<int>(t->m_id), t->m_socket,
              status, m.AnswerReason(), host.GetString(), port, static_cast<int>(m.m_method.len), m.m_method.ptr);
  return true;
}

int KSIPTransportManager::OnDatagram(const char* data, int size, CKSIPTransport* t) {
  if (!t) return -1;
  if (!data || size <= 0) {
    ksip_trace2("ksip:TRSPMAN : Zero length packet received[%d,%s] from %s:%d, dropped", t->m_socket, type_name(t),
                t->m_peerHost, t->m_localPort);
    return 0;
  }
  // The parser folds the URI scheme in place; the receive buffer is the caller's
  // writable buffer for the time of this call.
  if (m_parser.ParseReceived(const_cast<char*>(data), size, true) == KSIP_STATE_PARSED) {
    DeliverParsed(size, t);
  } else {
    TraceParseError(data, size, t);
    AnswerRefused(t);  // at most one answer per datagram: it holds one message
  }
  // The parser must not keep pointing into the caller's buffer after the return.
  m_parser.Reset();
  return 0;
}

void KSIPTransportManager::DropLeftover(TKTransportDescriptor* d) {
  d->leftover.Release();
  d->leftoverLength = 0;
  d->leftoverSize = 0;
  // Zero means that no total length is known yet, so OnStreamData waits for a line feed instead of
  // a byte count.
  d->leftoverNeed = 0;
}

bool KSIPTransportManager::KeepLeftover(TKTransportDescriptor* d, const char* bytes, int length, bool inPlace) {
  if (inPlace) {  // the bytes already lie in the leftover, further on: move them down
    // Source and target lie in the same buffer and may overlap, which memcpy does not allow.
    memmove(d->leftover.Get(), bytes, static_cast<size_t>(length));
    d->leftoverLength = length;
    return true;
  }
  int total = d->leftoverLength + length;
  // A refusal here or a failed allocation leaves the old leftover as it was; the caller decides
  // what becomes of the connection.
  if (total > KSIP_MAX_STREAM_LEFTOVER) return false;
  if (total > d->leftoverSize) {
    // Doubling keeps a message that arrives in many small pieces linear in its size.
    int size = d->leftoverSize * 2;
    if (size < total) size = total;
    if (size > KSIP_MAX_STREAM_LEFTOVER) size = KSIP_MAX_STREAM_LEFTOVER;
    CKXPtr<char> grown;
    m_bufferManager->AllocBuffer(grown, size);
    if (grown.IsEmpty()) return false;
    // The held bytes are copied over before Assign replaces the buffer they lie in.
    if (d->leftoverLength > 0) memcpy(grown.Get(), d->leftover.Get(), static_cast<size_t>(d->leftoverLength));
    d->leftover.Assign(grown);
    d->leftoverSize = size;
  }
  memcpy(d->leftover.Get() + d->leftoverLength, bytes, static_cast<size_t>(length));
  d->leftoverLength = total;
  return true;
}

int KSIPTransportManager::RefuseOversized(TKTransportDescriptor* d, const char* data, int length, CKSIPTransport* t,
                                          int code) {
  m_parser.Reset();
  // The code is set after the reset and before the trace, because TraceParseError reads it from
  // the parser.
  m_parser.SetError(code);
  TraceParseError(data, length, t);
  m_parser.Reset();
  DropLeftover(d);
  t->Close();  // its disconnect or exception event removes the transport
  return -1;
}

int KSIPTransportManager::OnStreamData(const char* data, int length, CKSIPTransport* t) {
  if (!t || !data || length <= 0) return 0;
  // Work is a window over the bytes not yet parsed, either the caller's or the leftover with the
  // new bytes appended. If 420 bytes hold a message of 300 and the start of another, the first
  // pass delivers 300 and moves the window on; the second finds 120 incomplete bytes and keeps
  // them for the next call. The id is copied because the transport may be gone after a delivery.
  const uint32_t id = t->m_id;
  TKTransportDescriptor* d = FindDescriptor(id);
  // A transport outside the table has no descriptor, so an incomplete message on it cannot be
  // kept.
  if (d && d->transport != t) d = nullptr;
  char* work = const_cast<char*>(data);  // parsed in place, see OnDatagram
  int workLength = length;
  bool joined = false;
  if (d && d->leftoverLength > 0) {
    if (!KeepLeftover(d, data, length, false))
      return RefuseOversized(d, data, length, t,
                             d->leftoverNeed > 0 ? KSIP_ERR_MSG_INVALID_CONTENTLENGTH : KSIP_ERR_MSG_HEADER_SCAN_FAILED);
    // Nothing new can complete the range yet: neither the declared body nor, before
    // the headers end, a line feed has arrived.
    if (d->leftoverNeed > 0 ? d->leftoverLength < d->leftoverNeed : !memchr(data, '\n', static_cast<size_t>(length)))
      return 0;
    // Parsing starts again at the first byte of the held message, now with the new bytes behind
    // it.
    work = d->leftover.Get();
    workLength = d->leftoverLength;
    joined = true;
  }
  int result = 0;
  while (true) {
    int state = m_parser.ParseReceived(work, workLength, false);
    if (state == KSIP_STATE_PARSED) {
      bool more = m_parser.HasMoreData();
      // Bytes in front of the message count as well: one that starts 2 bytes into the window and
      // is 300 long consumes 302.
      int consumed = static_cast<int>(m_parser.MessageStart() - work) + m_parser.MessageLength();
      DeliverParsed(m_parser.MessageLength(), t);
      // The handler may have closed and removed the transport, and with it the leftover.
      d = FindDescriptor(id);
      if (!d || d->transport != t) {
        m_parser.Reset();
        return 0;
      }
      if (!more || consumed >= workLength) break;
      work += consumed;
      workLength -= consumed;
      continue;
    }
    if (state == KSIP_STATE_INCOMPLETE) {
      if (!d) break;
      int need = 0;
      // This part applies only when the headers are complete and announce a body; otherwise need
      // stays 0 and is settled below.
      if (m_parser.m_headerBlock && m_parser.m_contentLength.IsSet() && m_parser.m_bodyLength > 0) {
        char* h = m_parser.m_headerBlock + m_parser.m_headerBlockLength;
        char* end = work + workLength;
        // The headers are closed by a line feed alone or by two characters ending in one, and the
        // body starts behind it. If that line feed has not arrived, no body position is known.
        char* body = *h == '\n' ? h + 1 : (h + 1 < end && h[1] == '\n' ? h + 2 : nullptr);
        // With the body at offset 400 and a body length of 150, need is 550. Until that many bytes
        // are held, later pieces are appended without parsing.
        if (body) need = static_cast<int>(body - work) + m_parser.m_bodyLength;
      }
      // After a final line feed any further byte may end the headers, so 200 held bytes give 201.
      // Otherwise -1 makes the next calls wait until a piece brings a line feed.
      if (need == 0) need = work[workLength - 1] == '\n' ? workLength + 1 : -1;
      bool kept;
      if (joined) {
        // The window lies inside the leftover itself, so it is moved down in place; dropping the
        // leftover first would release the bytes still to be kept.
        kept = KeepLeftover(d, work, workLength, true);
      } else {
        DropLeftover(d);
        kept = KeepLeftover(d, work, workLength, false);
      }
      // A declared body beyond the limit is refused as soon as the headers are read, without
      // collecting it first.
      if (!kept || need > KSIP_MAX_STREAM_LEFTOVER)
        return RefuseOversized(d, data, length, t,
                               need > 0 ? KSIP_ERR_MSG_INVALID_CONTENTLENGTH : KSIP_ERR_MSG_HEADER_SCAN_FAILED);
      d->leftoverNeed = need;
      m_parser.Reset();
      return 0;
    }
    TraceParseError(data, length, t);
    // The framing values are taken from the parser before the answer is sent. Sending can close
    // this connection, which is why the descriptor is looked up again afterwards.
    bool in_frame = m_parser.RefusedInFrame();
    bool more = m_parser.HasMoreData();
    int consumed = static_cast<int>(m_parser.MessageStart() - work) + m_parser.MessageLength();
    AnswerRefused(t);
    d = FindDescriptor(id);
    if (!d || d->transport != t) {
      m_parser.Reset();
      return 0;
    }
    // A refused message whose length is known is skipped; after any other the rest of
    // the bytes cannot be framed.
    if (!in_frame) {
      // The rest of these bytes is discarded while the connection stays open, and HandleData does
      // not pass the -1 on.
      result = -1;
      break;
    }
    if (!more || consumed >= workLength) break;
    work += consumed;
    workLength -= consumed;
  }
  // Here the held bytes are used up or cannot be framed. An incomplete message has already
  // returned above with its leftover kept.
  if (d && joined) DropLeftover(d);
  m_parser.Reset();
  return result;
}

// ---- completing a message ----

int KSIPTransportManager::HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport) {
  if (message.IsEmpty() || !transport) return -1;
  CKSIPWMessage* m = message.Get();
  // Only a complete, parsed message renews the time. Fragments and refused messages do not, so a
  // connection that sends nothing else still grows idle.
  if (TKTransportDescriptor* d = FindDescriptor(transport->m_id)) d->lastMessageMs = plat::mono_ms();
  if (transport->m_type == 3 && transport->m_key.IsEmpty() && m->m_via.IsSet()) {
    // An accepted TLS connection becomes the transport to the peer's advertised
    // address; the sent-by port counts only when the Via names one.
    const TKSpan& host = m->m_topVia.m_host;
    const char* after = host.ptr ? host.ptr + host.len : nullptr;
    const char* via_end = m->m_via.value + m->m_via.value_length;
    // A colon right behind the host shows that the Via names a port: "host:5061" gives 5061,
    // "host;branch" gives 0. The bound check covers a host that ends the header value.
    int port = after && after < via_end && *after == ':' ? m->m_topVia.m_port : 0;
    if (!FindTransportFor(3, transport->m_peerHost, port)) {
      // StoreTransport builds the key from the peer's host and port, so the port must be set
      // first. If another TLS transport already serves that address, this one stays without a key.
      transport->m_peerPort = port;
      StoreTransport(transport);
    }
  }
  // The alternative source, when set, replaces the peer host. The sender's port is given only for
  // UDP, and the handler must receive the message with its source already filled in.
  m->SetSource(transport->m_altSourceHost[0] ? transport->m_altSourceHost : transport->m_peerHost,
               transport->m_localPort, transport->m_type == 1 ? transport->m_sourcePort : 0);
  return m_messageHandler ? m_messageHandler->HandleMessage(message, transport) : -1;
}
