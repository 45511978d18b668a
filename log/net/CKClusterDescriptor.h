// Server descriptions of a cluster by dbid, and CKClusterDescriptor, the map that holds
// them by value in insertion order. Built from a configuration list
// (tmc_read_cluster_servers) and read by the cluster manager to make the members.
#pragma once
#include <stdint.h>
#include <string.h>

#include "CKIntMap.h"

#define TMC_ROLE_PRIMARY 1
#define TMC_ROLE_CONNECT_AT_ONCE 2
#define TMC_ROLE_BACKUP 3
#define TMC_SERVER_HOST_MAX 255
#define TMC_SERVER_RETRY_DEFAULT 10

struct TMCServerDescription {
  int32_t dbid;
  char host[TMC_SERVER_HOST_MAX + 1];
  int32_t port;
  int32_t retry;     // copied into the member, never read by the cluster
  int32_t attempts;  // the member's attempt budget
  int32_t role;
  int32_t next_id;   // dbid of the member tried after this one; 0 for none
};

class CKClusterDescriptor {
 public:
  typedef CKIntMap<TMCServerDescription> Map;

  CKClusterDescriptor() { m_map.Init(100, 100); }
  virtual ~CKClusterDescriptor() {}

  // -1 when the dbid exists or no node could be had.
  int Add(const TMCServerDescription& d) {
    Map::Node* n = m_map.Insert(d.dbid);
    if (!n) return -1;
    n->value = d;
    return 0;
  }
  int Set(const TMCServerDescription& d) {
    if (Map::Node* n = m_map.Find(d.dbid)) {
      n->value = d;
      return 0;
    }
    return Add(d);
  }
  int Get(int32_t dbid, TMCServerDescription* out) const {
    Map::Node* n = m_map.Find(dbid);
    if (!n || !out) return -1;
    *out = n->value;
    return 0;
  }
  int Has(int32_t dbid) const { return m_map.Has(dbid); }
  int Remove(int32_t dbid) { return m_map.Remove(m_map.Find(dbid)); }
  void Clear() { m_map.Clear(); }
  // The oldest entry; -1 when empty.
  int First(TMCServerDescription* out) const {
    Map::Node* n = m_map.First();
    if (!n || !out) return -1;
    *out = n->value;
    return 0;
  }
  int Count() const { return m_map.Count(); }

 private:
  Map m_map;
};
