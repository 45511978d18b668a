/*
 * Decides which member a cluster tries next, whether a membership change connects or disconnects a
 * member, and whether an update calls for a restart. It keeps no state and changes nothing:
 * answers come from the cluster and its members, and the callers act on them.
 */
#include "CKClusterPolicy.h"

#include "CKCluster.h"

int CKClusterPolicy::ShouldRestart(const CKCluster* cluster, int old_state, int reason) {
  return cluster && reason == TMC_RESTART_REASON_UPDATE && old_state == TMC_CLUSTER_ESTABLISHED &&
                 cluster->State() == TMC_CLUSTER_DOWN
             ? 1
             : 0;
}

int CKClusterPolicy::OnMembership(const CKCluster* cluster, const CKClusterServer* member, int change) {
  if (!cluster || !member) return 0;
  if (change == TMC_MEMBERSHIP_ADDED)
    return cluster->State() == TMC_CLUSTER_ESTABLISHED && member->m_role == TMC_ROLE_CONNECT_AT_ONCE ? 1 : 0;
  // A member still connecting gets 0, not -1.
  if (change == TMC_MEMBERSHIP_REMOVED) return member->m_state == TMC_MEMBER_CONNECTED ? -1 : 0;
  return 0;
}

// Starts at the given member's successor, or at the primary, falling back to the oldest member. In
// a ring A, B, C with A lost, B at 0 attempts and C at 3, it starts at B and returns C. A itself
// can be returned once the others are spent.
CKClusterServer* CKClusterPolicy::Select(const CKCluster* cluster, const CKClusterServer* member) {
  if (!cluster || (member && member->m_state != TMC_MEMBER_IDLE)) return nullptr;
  CKClusterServer* start = member ? cluster->NextInRing(member) : cluster->FindMember(cluster->PrimaryId());
  if (!start) start = cluster->FirstMember();
  if (!start) return nullptr;
  if (start->m_attempts_left > 0) return start;
  // Bounded by the member count: next ids may form a loop that misses the start.
  int steps = cluster->Members().Count();
  for (CKClusterServer* m = cluster->NextInRing(start); m && m != start && steps-- > 0; m = cluster->NextInRing(m))
    if (m->m_attempts_left > 0) return m;
  return nullptr;
}
