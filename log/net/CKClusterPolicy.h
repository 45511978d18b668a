// CKClusterPolicy: round robin over the members' ring (next ids) with a per-member
// attempt budget. Owned by its cluster.
#pragma once

class CKCluster;
class CKClusterServer;

#define TMC_MEMBERSHIP_ADDED 1
#define TMC_MEMBERSHIP_REMOVED 2
#define TMC_RESTART_REASON_UPDATE 1

class CKClusterPolicy {
 public:
  CKClusterPolicy() = default;
  virtual ~CKClusterPolicy() {}
  // 1 when an update took an established cluster down.
  virtual int ShouldRestart(const CKCluster* cluster, int old_state, int reason);
  // 1 connect now, -1 disconnect, 0 nothing.
  virtual int OnMembership(const CKCluster* cluster, const CKClusterServer* member, int change);
  // The member to try next after the given one (none given: from the primary); null when
  // the given one is not idle or no member has attempts left.
  virtual CKClusterServer* Select(const CKCluster* cluster, const CKClusterServer* member);

  CKClusterPolicy(const CKClusterPolicy&) = delete;
  CKClusterPolicy& operator=(const CKClusterPolicy&) = delete;
};
