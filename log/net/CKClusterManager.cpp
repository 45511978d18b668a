/*
 * Keeps the process's clusters in a map by id and builds them from server descriptions. A
 * configuration list is read into a descriptor, the descriptor's chain of next ids becomes the
 * cluster's members, and the finished cluster gets the application's consumer. Setup and loss
 * events come in with a connection handle and go to the cluster holding that handle. The manager
 * and the factory are globals made on demand without a lock, so calls must stay on one thread.
 * Destroying the last cluster also deletes the manager.
 */
#include "CKClusterManager.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <vector>

#include "TMCManager.h"

namespace {

CKClusterManager* g_cluster_manager = nullptr;
CKCSMFactory* g_cluster_factory = nullptr;

// The type is part of the match, so a "port" stored as text is passed over and the search goes on.
// The first match in list order wins.
const TKVPair* cluster_find_nocase(const TKVList* list, const char* key, int type) {
  for (const TKVPair* p = list ? list->first : nullptr; p; p = p->next)
    if (p->type == type && p->key && strcasecmp(p->key, key) == 0) return p;
  return nullptr;
}

bool cluster_seen(const std::vector<int32_t>& ids, int32_t id) {
  for (int32_t i : ids)
    if (i == id) return true;
  return false;
}

}  // namespace

CKClusterManager* tmc_cluster_manager(void) {
  if (!g_cluster_manager) g_cluster_manager = new (std::nothrow) CKClusterManager();
  return g_cluster_manager;
}

// Null until tmc_cluster_manager has made one, and again after the last cluster is destroyed.
CKClusterManager* tmc_cluster_manager_existing(void) { return g_cluster_manager; }

CKCSMFactory* tmc_cluster_factory(void) {
  if (!g_cluster_factory) g_cluster_factory = new (std::nothrow) CKCSMFactory();
  return g_cluster_factory;
}

CKClusterManager::~CKClusterManager() {
  // The map's nodes hold bare pointers, so the clusters must be deleted before Destroy frees the
  // nodes that lead to them.
  for (ClusterMap::Node* n = m_clusters.First(); n; n = ClusterMap::Next(n)) delete n->value;
  m_clusters.Destroy();
}

CKCluster* CKClusterManager::AddCluster(CKClusterPolicy* policy, int value1, int value2, int id,
                                        CKClusterFactory* factory) {
  // The policy belongs to this call from the start, so each early failure has to delete it.
  if (!factory || m_clusters.Has(id)) {
    delete policy;
    return nullptr;
  }
  CKCluster* cluster = factory->CreateCluster(policy, value1, value2);
  if (!cluster) {
    delete policy;
    return nullptr;
  }
  ClusterMap::Node* n = m_clusters.Insert(id);
  if (!n) {
    // The cluster already owns the policy here; deleting the policy as well would free it twice.
    delete cluster;
    return nullptr;
  }
  n->value = cluster;
  return cluster;
}

// Walks the next ids from d, which is a working copy that each Get overwrites with the following
// description. The walk ends at next id 0, at an id the descriptor lacks, or at a repeat: 1 to 2
// to 1 adds 1 and 2, then stops. Ids the cluster already has are kept as they are, but their chain
// is still followed.
void CKClusterManager::AddChain(CKCluster* cluster, const CKClusterDescriptor* descriptor, TMCServerDescription d,
                                CKClusterFactory* factory) {
  std::vector<int32_t> ids;
  for (;;) {
    if (cluster_seen(ids, d.dbid)) break;
    ids.push_back(d.dbid);
    if (!cluster->HasMember(d.dbid)) {
      CKClusterServer* member = factory->CreateServer(d);
      if (member && !cluster->HasMember(d.dbid)) {
        // A result of 0 is ambiguous: the id was taken, or the policy decided to do nothing. Only
        // looking the id up shows whether the cluster took this object; if not, it is still ours
        // to delete.
        if (cluster->AddMember(member) == 0 && cluster->FindMember(d.dbid) != member) delete member;
      } else {
        delete member;
      }
    }
    if (d.next_id == 0 || descriptor->Get(d.next_id, &d) != 0) break;
  }
}

// Only descriptions reachable from the descriptor's oldest entry become members. An empty or null
// descriptor still gives a cluster, just without members.
CKCluster* CKClusterManager::CreateCluster(CKClusterPolicy* policy, int value1, int value2, int id,
                                           const CKClusterDescriptor* descriptor, CKClusterFactory* factory) {
  CKCluster* cluster = AddCluster(policy, value1, value2, id, factory);
  TMCServerDescription first;
  if (cluster && descriptor && descriptor->First(&first) == 0) AddChain(cluster, descriptor, first, factory);
  return cluster;
}

// Replaces everything chained behind one member while keeping that member object. The descriptor's
// oldest entry names the member by dbid; -1 if no cluster has it.
int CKClusterManager::UpdateCluster(const CKClusterDescriptor* descriptor, CKClusterFactory* factory) {
  TMCServerDescription first;
  if (!descriptor || !factory || descriptor->First(&first) != 0) return -1;
  CKCluster* cluster = FindByMember(first.dbid);
  CKClusterServer* member = cluster ? cluster->FindMember(first.dbid) : nullptr;
  if (!member) return -1;
  // Read before the disconnects below, which can change the state the policy compares against.
  const int old_state = cluster->State();
  // The old chain after the member goes.
  std::vector<int32_t> ids = {member->m_id};
  // Ids are gathered first because deleting a member loses its next id. The list starts with the
  // kept member, so a ring 1, 2, 3, 1 gives {1, 2, 3} and the removal from index 1 takes 2 and 3.
  for (CKClusterServer* m = cluster->FindMember(member->m_next_id); m && !cluster_seen(ids, m->m_id);
       m = cluster->FindMember(m->m_next_id)) {
    ids.push_back(m->m_id);
  }
  for (size_t i = 1; i < ids.size(); ++i) {
    CKClusterServer* m = cluster->FindMember(ids[i]);
    cluster->Disconnect(m);
    cluster->RemoveMember(m);
    delete m;
  }
  member->m_role = first.role;
  member->m_retry = first.retry;
  member->m_attempt_budget = first.attempts;
  member->m_next_id = first.next_id;
  TMCServerDescription next;
  if (first.next_id != 0 && descriptor->Get(first.next_id, &next) == 0) AddChain(cluster, descriptor, next, factory);
  if (cluster->Policy() && cluster->Policy()->ShouldRestart(cluster, old_state, TMC_RESTART_REASON_UPDATE) == 1)
    cluster->Start(cluster->Mode());
  return 0;
}

CKCluster* CKClusterManager::Find(int id) const {
  ClusterMap::Node* n = m_clusters.Find(id);
  return n ? n->value : nullptr;
}

CKCluster* CKClusterManager::FindByMember(int32_t member_id) const {
  for (ClusterMap::Node* n = m_clusters.First(); n; n = ClusterMap::Next(n))
    if (n->value->HasMember(member_id)) return n->value;
  return nullptr;
}

CKClusterServer* CKClusterManager::FindMember(int32_t member_id) const {
  CKCluster* c = FindByMember(member_id);
  return c ? c->FindMember(member_id) : nullptr;
}

CKCluster* CKClusterManager::FindByHandle(int handle) const {
  for (ClusterMap::Node* n = m_clusters.First(); n; n = ClusterMap::Next(n))
    if (n->value->HasHandle(handle)) return n->value;
  return nullptr;
}

int CKClusterManager::RemoveCluster(int id) {
  ClusterMap::Node* n = m_clusters.Find(id);
  if (!n) return 0;
  CKCluster* cluster = n->value;
  // Remove resets the node's value, so the pointer is saved first. Unlinking before the delete
  // means no lookup can find a cluster that is being torn down.
  m_clusters.Remove(n);
  delete cluster;
  return 0;
}

// A handle that belongs to no cluster is ignored with 0.
int CKClusterManager::OnSetup(int handle) {
  CKCluster* c = FindByHandle(handle);
  return c ? c->OnSetup(handle) : 0;
}

int CKClusterManager::OnLost(int handle) {
  CKCluster* c = FindByHandle(handle);
  return c ? c->OnLost(handle) : 0;
}

extern "C" {

int tmc_read_server(const TKVList* settings, TMCServerDescription* out) {
  if (!settings || !out) return -1;
  const TKVPair* host = cluster_find_nocase(settings, "host", KVLIST_TEXT);
  const TKVPair* port = cluster_find_nocase(settings, "port", KVLIST_INT);
  const TKVPair* dbid = cluster_find_nocase(settings, "dbid", KVLIST_INT);
  // All checks come before the first write, so a failed read leaves the output untouched.
  if (!host || !host->value || !static_cast<const char*>(host->value)[0] || !port || kvpair_int_value(port) <= 0 ||
      !dbid || kvpair_int_value(dbid) <= 0)
    return -1;
  // Leaves role and next id at 0 for the caller to set. A host longer than 255 characters is cut.
  memset(out, 0, sizeof *out);
  out->dbid = kvpair_int_value(dbid);
  out->port = kvpair_int_value(port);
  snprintf(out->host, sizeof out->host, "%s", static_cast<const char*>(host->value));
  out->retry = TMC_SERVER_RETRY_DEFAULT;
  out->attempts = TMC_SERVER_RETRY_DEFAULT;
  return 0;
}

// The first server item is the primary candidate; every later one that reads replaces
// the backup. The primary goes in for a count of 1 or more, the backup only for exactly 2.
int tmc_read_cluster_servers(const TKVList* configuration, CKClusterDescriptor* descriptor) {
  if (!configuration || !descriptor) return 0;
  int count = 0;
  bool first = true;
  bool have_primary = false;
  bool have_backup = false;
  TMCServerDescription primary = {};
  TMCServerDescription backup = {};
  for (const TKVPair* p = configuration->first; p; p = p->next) {
    if (!p->key || !p->key[0] || p->type != KVLIST_LIST) continue;
    TMCServerDescription d;
    const bool read = tmc_read_server(static_cast<const TKVList*>(p->value), &d) == 0;
    if (first) {
      // The first slot is used up even if the item does not read; a later server never moves up to
      // primary.
      first = false;
      if (read) {
        primary = d;
        primary.role = TMC_ROLE_PRIMARY;
        have_primary = true;
      }
    } else if (read) {
      backup = d;
      backup.role = TMC_ROLE_BACKUP;
      backup.next_id = 0;
      have_backup = true;
      // Links the pair: dbids 7 and 8 give a primary 7 whose next id is 8 and a backup 8 whose
      // next id is 0.
      primary.next_id = backup.dbid;
    }
    if (read) ++count;
  }
  // A primary candidate that does not read adds nothing for it.
  if (count >= 1 && have_primary) descriptor->Add(primary);
  if (count == 2 && have_backup && have_primary) descriptor->Add(backup);
  return count;
}

CKCSMCluster* tmc_cluster_create(const TKVList* configuration, TMCBaseConsumer* consumer, int id) {
  if (!configuration || !consumer) return nullptr;
  CKClusterManager* manager = tmc_cluster_manager();
  CKCSMFactory* factory = tmc_cluster_factory();
  if (!manager || !factory || manager->Has(id)) return nullptr;
  CKClusterDescriptor descriptor;
  // Both tests are needed: if the first item fails and the second reads, the count is 1 but the
  // descriptor is empty.
  if (tmc_read_cluster_servers(configuration, &descriptor) < 1 || descriptor.Count() == 0) return nullptr;
  CKClusterPolicy* policy = new (std::nothrow) CKClusterPolicy();
  if (!policy) return nullptr;
  // The cast holds because this factory's CreateCluster makes a CKCSMCluster. The policy is handed
  // over here, even on failure.
  CKCSMCluster* cluster =
      static_cast<CKCSMCluster*>(manager->CreateCluster(policy, 1, 0, id, &descriptor, factory));
  if (cluster) cluster->SetConsumer(consumer);
  return cluster;
}

int tmc_cluster_destroy(int id) {
  if (!g_cluster_manager) return 0;
  g_cluster_manager->RemoveCluster(id);
  if (g_cluster_manager->Count() == 0) {
    delete g_cluster_manager;
    g_cluster_manager = nullptr;
  }
  TMCManager* tmc = tmc_manager_existing();
  // Comes after the cluster's removal, since members close their connections as they are
  // destroyed.
  if (tmc && tmc->Count() == 0) tmc_manager_delete();
  // Done even while other clusters remain; the factory has no state and is made again on demand.
  delete g_cluster_factory;
  g_cluster_factory = nullptr;
  return 0;
}

}  // extern "C"
