// The process-wide registry of clusters (CKClusterManager, tmc_cluster_manager), the
// factories that make clusters and members (CKClusterFactory, CKCSMFactory), and the C
// functions that read server descriptions and build and tear down a cluster. Runs on
// the management client's thread.
#pragma once
#include "CKCluster.h"
#include "CKClusterDescriptor.h"
#include "CKClusterPolicy.h"
#include "common2/src/base/kvlist.h"

class CKClusterFactory {
 public:
  CKClusterFactory() = default;
  virtual ~CKClusterFactory() {}
  virtual CKCluster* CreateCluster(CKClusterPolicy* policy, int value1, int value2) {
    return new (std::nothrow) CKCluster(policy, value1, value2);
  }
  virtual CKClusterServer* CreateServer(const TMCServerDescription& d) {
    return new (std::nothrow) CKClusterServer(d);
  }
  CKClusterFactory(const CKClusterFactory&) = delete;
  CKClusterFactory& operator=(const CKClusterFactory&) = delete;
};

class CKCSMFactory : public CKClusterFactory {
 public:
  CKCluster* CreateCluster(CKClusterPolicy* policy, int value1, int value2) override {
    return new (std::nothrow) CKCSMCluster(policy, value1, value2);
  }
  CKClusterServer* CreateServer(const TMCServerDescription& d) override {
    return new (std::nothrow) CKCSMServer(d);
  }
};

class CKClusterManager {
 public:
  typedef CKIntMap<CKCluster*> ClusterMap;

  CKClusterManager() { m_clusters.Init(10, 5); }
  virtual ~CKClusterManager();

  // Null when the id exists or no factory is given; the cluster owns the policy (also
  // when it could not be made: then the policy is deleted here).
  CKCluster* AddCluster(CKClusterPolicy* policy, int value1, int value2, int id, CKClusterFactory* factory);
  CKCluster* CreateCluster(CKClusterPolicy* policy, int value1, int value2, int id,
                           const CKClusterDescriptor* descriptor, CKClusterFactory* factory);
  int UpdateCluster(const CKClusterDescriptor* descriptor, CKClusterFactory* factory);
  CKCluster* Find(int id) const;
  int Has(int id) const { return Find(id) ? 1 : 0; }
  CKCluster* FindByMember(int32_t member_id) const;
  int HasMember(int32_t member_id) const { return FindByMember(member_id) ? 1 : 0; }
  CKClusterServer* FindMember(int32_t member_id) const;
  CKCluster* FindByHandle(int handle) const;
  int RemoveCluster(int id);
  int OnSetup(int handle);
  int OnLost(int handle);
  int Count() const { return m_clusters.Count(); }

 private:
  // Adds members for the description chain from first; a loop ends at the first id met twice.
  void AddChain(CKCluster* cluster, const CKClusterDescriptor* descriptor, TMCServerDescription first,
                CKClusterFactory* factory);

  ClusterMap m_clusters;
};

// Made on first use.
CKClusterManager* tmc_cluster_manager(void);
CKClusterManager* tmc_cluster_manager_existing(void);
CKCSMFactory* tmc_cluster_factory(void);

extern "C" {

// 0, or -1 without a "host", a "port" above 0 or a "dbid" above 0.
int tmc_read_server(const TKVList* settings, TMCServerDescription* out);
// The number of server items that read (see CKClusterManager.cpp).
int tmc_read_cluster_servers(const TKVList* configuration, CKClusterDescriptor* descriptor);
CKCSMCluster* tmc_cluster_create(const TKVList* configuration, TMCBaseConsumer* consumer, int id);
// 0. Deletes the cluster manager, the management manager and the factory when empty.
int tmc_cluster_destroy(int id);

}  // extern "C"
