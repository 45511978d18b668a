/*
 * Keeps two in-memory tables, one of owned connections with their last event and one of running
 * calls, both with the newest entry at index 0. Connections are added and removed explicitly, and
 * UpdateConnection only refreshes a record that AddConnection made. Sessions manage themselves:
 * UpdateSession adds, refreshes or drops an entry according to the event's state. Both tables
 * store events by value and null the borrowed pointers in them, so no record refers to memory of
 * the caller.
 */
#include "KsConnectorTables.h"

#include <string.h>

#include "endpoint/core/KsConnection.h"
#include "endpoint/core/KsLogger.h"

KsConnectionMgr::~KsConnectionMgr() {
  while (!m_entries.empty()) RemoveFirst();
}

// Ownership passes to the table, which deletes the connection in RemoveFirst. A null connection is
// refused and leaves the table unchanged.
KsConnection* KsConnectionMgr::AddConnection(KsConnection* connection) {
  if (!connection) return nullptr;
  Entry e;
  e.connection = connection;
  memset(&e.event, 0, sizeof(e.event));
  e.event.account_id = connection->GetAccountId();
  e.event.connection_id = connection->Id();
  e.event.state = KS_CONNECTION_NONE;
  m_entries.insert(m_entries.begin(), e);
  return connection;
}

void KsConnectionMgr::RemoveFirst() {
  if (m_entries.empty()) return;
  KsConnection* c = m_entries.front().connection;
  // The entry goes before the connection is deleted, so a lookup made while the destructor runs
  // can't find a dying object.
  m_entries.erase(m_entries.begin());
  delete c;
}

// With two connections on one account the newest wins. The pointer refers into the vector, so it
// holds only until the next insert or erase.
KsConnectionMgr::Entry* KsConnectionMgr::FindByAccount(int account_id) {
  for (Entry& e : m_entries)
    if (e.connection && e.connection->GetAccountId() == account_id) return &e;
  return nullptr;
}

void KsConnectionMgr::UpdateConnection(const ks_connection_event* event) {
  if (!event) return;
  Entry* e = FindByAccount(event->account_id);
  if (!e) {
    ks_log(KS_LOG_ERROR, "KsConnectionMgr::UpdateConnection() -- connection not found: app_conn_id=%d, conn_id=%d",
           event->connection_id, event->account_id);
    return;
  }
  e->event = *event;
  // The record's texts live only for the event's call.
  e->event.text = nullptr;
  e->event.messages_waiting = nullptr;
  e->event.message_account = nullptr;
  e->event.voice_message = nullptr;
}

bool KsConnectionMgr::GetIsEndpointActive() {
  for (const Entry& e : m_entries) {
    ks_log(KS_LOG_INFO, "KsConnectionMgr::GetIsEndpointActive() -- conn_id: %d, conn_state=%d", e.event.account_id,
           e.event.state);
    if (e.event.state == KS_CONNECTION_READY) return true;
  }
  return false;
}

KsConnection* KsConnectionMgr::GetFirstConnection() { return m_entries.empty() ? nullptr : m_entries.front().connection; }

int KsConnectionMgr::GetAggregateState() const {
  std::vector<int> states;
  for (const Entry& e : m_entries) states.push_back(e.event.state);
  return AggregateState(states);
}

// Disabled connections don't spoil a ready result: ready plus disabled gives 5, ready plus any
// other state gives 3, and other plus disabled gives 4. The tests run from strongest to weakest,
// so their order matters.
int KsConnectionMgr::AggregateState(const std::vector<int>& states) {
  int ready = 0, disabled = 0, other = 0;
  for (const int s : states) {
    if (s == KS_CONNECTION_STANDALONE || s == KS_CONNECTION_READY)
      ++ready;
    else if (s == KS_CONNECTION_DISABLED)
      ++disabled;
    else
      ++other;
  }
  if (ready && !other) return 5;
  if (ready) return 3;
  if (other) return 4;
  if (disabled) return 2;
  return 0;
}

// Texts and flags are copied into the entry's own members, then the event's pointers are nulled;
// read the members instead. The alarm mark is left alone, so callers must set it for a new entry.
void KsSessionMgr::Copy(Entry* entry, const ks_session_event* event) {
  entry->event = *event;
  entry->sip_call_id = event->sip_call_id ? event->sip_call_id : "";
  entry->remote_party = event->remote_party ? event->remote_party : "";
  if (event->flags)
    entry->flags = *event->flags;
  else
    entry->flags = ks_call_flags{-1, 0, -1};
  entry->event.sip_call_id = nullptr;
  entry->event.remote_party = nullptr;
  entry->event.flags = nullptr;
}

// A call is identified by account, connection and call id together; a match on the call id alone
// isn't enough here.
int KsSessionMgr::Find(const ks_session_event* event) const {
  for (size_t i = 0; i < m_entries.size(); ++i) {
    const ks_session_event& e = m_entries[i].event;
    if (e.account_id == event->account_id && e.connection_id == event->connection_id &&
        e.call_id == event->call_id)
      return static_cast<int>(i);
  }
  return -1;
}

void KsSessionMgr::Add(const ks_session_event* event) {
  Entry e;
  Copy(&e, event);
  e.vq_alarm = false;
  m_entries.insert(m_entries.begin(), e);
}

void KsSessionMgr::Remove(int index) {
  if (index >= 0 && index < GetCount()) m_entries.erase(m_entries.begin() + index);
}

void KsSessionMgr::UpdateSession(const ks_session_event* event) {
  if (!event) return;
  const int at = Find(event);
  if (at < 0) {
    // A disconnect for an unknown call is dropped, so finished calls never enter the table.
    if (event->state != KS_SESSION_DISCONNECTED) Add(event);
    return;
  }
  if (event->state == KS_SESSION_DISCONNECTED) {
    Remove(at);
    return;
  }
  Entry& e = m_entries[at];
  Copy(&e, event);
  // Only the two alarm states change the mark. After a raise, an event with another state leaves
  // it set until the clear arrives.
  if (event->state == KS_SESSION_VQ_ALARM_RAISED || event->state == KS_SESSION_VQ_ALARM_CLEARED)
    e.vq_alarm = event->state == KS_SESSION_VQ_ALARM_RAISED;
}

int KsSessionMgr::GetActiveCount() const {
  int n = 0;
  for (const Entry& e : m_entries)
    if (e.event.state != KS_SESSION_DISCONNECTED) ++n;
  return n;
}

int KsSessionMgr::GetCallIdAt(int index) const {
  if (index < 0 || index >= GetCount()) return -1;
  return m_entries[index].event.call_id;
}

// Looks by call id alone, so if two entries share one, the newest decides.
bool KsSessionMgr::HasVQAlarm(int call_id) const {
  for (const Entry& e : m_entries)
    if (e.event.call_id == call_id) return e.vq_alarm;
  return false;
}
