// The connector's two tables: the DN connections that a registration opened, with the
// last connection event of each, and the calls (sessions) the core reported. Entries are
// kept newest first. Main-loop thread, apart from the connector's channel start.
#pragma once

#include <string>
#include <vector>

#include "endpoint/core/ks_events.h"

class KsConnection;

class KsConnectionMgr {
 public:
  struct Entry {
    KsConnection* connection;  // owned
    ks_connection_event event;  // its texts are not kept
  };

  KsConnectionMgr() = default;
  ~KsConnectionMgr();
  KsConnectionMgr(const KsConnectionMgr&) = delete;
  KsConnectionMgr& operator=(const KsConnectionMgr&) = delete;

  // Takes the connection over; its record starts zero apart from its ids.
  KsConnection* AddConnection(KsConnection* connection);
  // Destroys the newest connection (and with it its account).
  void RemoveFirst();
  Entry* FindByAccount(int account_id);
  void UpdateConnection(const ks_connection_event* event);
  // A connection in state ready.
  bool GetIsEndpointActive();
  KsConnection* GetFirstConnection();
  // 5 all ready, 3 ready and others, 4 others only, 2 only disabled, 0 empty.
  int GetAggregateState() const;
  static int AggregateState(const std::vector<int>& states);
  int Count() const { return static_cast<int>(m_entries.size()); }

 private:
  std::vector<Entry> m_entries;  // newest first
};

class KsSessionMgr {
 public:
  struct Entry {
    ks_session_event event;  // texts point into the strings below
    ks_call_flags flags;
    std::string sip_call_id;
    std::string remote_party;
    bool vq_alarm;
  };

  void UpdateSession(const ks_session_event* event);
  int GetCount() const { return static_cast<int>(m_entries.size()); }
  // Entries not disconnected.
  int GetActiveCount() const;
  // -1 past the end.
  int GetCallIdAt(int index) const;
  bool HasVQAlarm(int call_id) const;
  void Clear() { m_entries.clear(); }

 private:
  void Add(const ks_session_event* event);
  void Remove(int index);
  int Find(const ks_session_event* event) const;
  static void Copy(Entry* entry, const ks_session_event* event);

  std::vector<Entry> m_entries;  // newest first
};
