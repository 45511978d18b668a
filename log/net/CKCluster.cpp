/*
 * Manages a group of server connections, one of them active, and moves on when connections are
 * lost. Start activates the first choice, OnSetup and OnLost receive connection events by handle,
 * and m_state records whether the cluster is down, switching or established. An optional policy
 * chooses the members to connect; without one the cluster starts at the primary and walks the
 * member list. CKCSMCluster adds a consumer and parameters shared with its members, and sends its
 * requests through the active one.
 */
#include "CKCluster.h"

#include "CKClusterPolicy.h"
#include "TMCManager.h"

// Takes over policy, which the destructor deletes. An id of 0 in m_primary_id or m_active_id
// stands for none.
CKCluster::CKCluster(CKClusterPolicy* policy, int value1, int value2)
    : m_value1(value1),
      m_value2(value2),
      m_primary_id(0),
      m_active_id(0),
      m_policy(policy),
      m_mode(0),
      m_state(TMC_CLUSTER_DOWN) {
  m_members.Init(100, 100);
}

CKCluster::~CKCluster() {
  // Connections are closed while the member objects still exist; the loop below deletes those that
  // are still listed.
  StopAll();
  for (MemberMap::Node* n = m_members.First(); n; n = MemberMap::Next(n)) delete n->value;
  m_members.Destroy();
  delete m_policy;
}

// Carries out a policy's answer: -1 disconnects, 1 connects, and other values leave the member as
// it is.
int CKCluster::Apply(CKClusterServer* member, int decision) {
  if (!member) return 0;
  if (decision == -1) return DisconnectMember(member);
  if (decision == 1) return ConnectMember(member);
  return 0;
}

CKCluster::MemberMap::Node* CKCluster::NodeOf(const CKClusterServer* member) const {
  return member ? m_members.Find(member->m_id) : nullptr;
}

int CKCluster::AddMember(CKClusterServer* member) {
  if (!member) return 0;
  MemberMap::Node* n = m_members.Insert(member->m_id);
  if (!n) return 0;
  n->value = member;
  if (member->m_role == TMC_ROLE_PRIMARY) m_primary_id = member->m_id;
  // Comes before any connect, because CKCSMCluster hands the member its consumer and parameters in
  // this call.
  OnMemberAdded(member);
  if (m_policy) return Apply(member, m_policy->OnMembership(this, member, TMC_MEMBERSHIP_ADDED));
  // Without a policy, a member joining an established cluster is connected at once; otherwise it
  // waits until Start or a switch reaches it.
  return m_state != TMC_CLUSTER_ESTABLISHED ? 1 : ConnectMember(member);
}

// Takes the member off the list without deleting it, so the object is the caller's afterwards.
int CKCluster::RemoveMember(CKClusterServer* member) {
  MemberMap::Node* n = NodeOf(member);
  // The lookup goes by id, so the pointer is compared as well: another object with the same id
  // does not remove the listed one.
  if (!n || n->value != member) return 0;
  // With a policy, its answer alone decides whether the connection is closed.
  if (m_policy) Apply(member, m_policy->OnMembership(this, member, TMC_MEMBERSHIP_REMOVED));
  else if (member->m_state == TMC_MEMBER_CONNECTED) DisconnectMember(member);
  OnMemberRemoved(member);
  if (m_active_id == member->m_id) m_active_id = 0;
  if (m_primary_id == member->m_id) m_primary_id = 0;
  m_members.Remove(n);
  return 1;
}

int CKCluster::RemoveMember(int32_t id) { return RemoveMember(FindMember(id)); }

CKClusterServer* CKCluster::FindMember(int32_t id) const {
  MemberMap::Node* n = m_members.Find(id);
  return n ? n->value : nullptr;
}

CKClusterServer* CKCluster::FindByHandle(int handle) const {
  // An idle member is passed over even if its m_handle still equals handle.
  for (MemberMap::Node* n = m_members.First(); n; n = MemberMap::Next(n))
    if (n->value->m_handle == handle && n->value->m_state != TMC_MEMBER_IDLE) return n->value;
  return nullptr;
}

CKClusterServer* CKCluster::FirstMember() const {
  MemberMap::Node* n = m_members.First();
  return n ? n->value : nullptr;
}

CKClusterServer* CKCluster::NextInList(const CKClusterServer* member) const {
  MemberMap::Node* n = MemberMap::Next(NodeOf(member));
  return n ? n->value : nullptr;
}

CKClusterServer* CKCluster::PreviousInList(const CKClusterServer* member) const {
  MemberMap::Node* n = NodeOf(member);
  return n && n->prev ? n->prev->value : nullptr;
}

// Follows the m_next_id links, not the list order. A null member, or a link to an id that is not
// listed, leads to the first member.
CKClusterServer* CKCluster::NextInRing(const CKClusterServer* member) const {
  CKClusterServer* next = member ? FindMember(member->m_next_id) : nullptr;
  return next ? next : FirstMember();
}

int CKCluster::Activate(CKClusterServer* member) {
  if (!member) return 0;
  // Set before the connect and kept if that fails, so ActiveHandle looks at the new member from
  // here on.
  m_active_id = member->m_id;
  return ConnectMember(member);
}

int CKCluster::Activate(int32_t id) { return Activate(FindMember(id)); }

void CKCluster::ResetAttempts() {
  for (MemberMap::Node* n = m_members.First(); n; n = MemberMap::Next(n))
    n->value->m_attempts_left = n->value->m_attempt_budget;
}

void CKCluster::SpendAttempt(CKClusterServer* member) {
  if (member->m_attempts_left > 0) --member->m_attempts_left;
}

int CKCluster::Start(int mode) {
  m_mode = mode;
  // Restored before Select, so the first choice is made with full budgets.
  ResetAttempts();
  // Without a primary the id is 0; unless a member has that id, nothing is connected and the
  // result is 0.
  if (!m_policy) return Activate(m_primary_id);
  CKClusterServer* chosen = m_policy->Select(this, nullptr);
  if (!chosen) return -1;
  SpendAttempt(chosen);
  return Activate(chosen);
}

int CKCluster::OnSetup(int handle) {
  CKClusterServer* member = FindByHandle(handle);
  if (!member) return 0;
  member->OnConnected();
  // As long as the policy names a further member, the state is not set to established; the member
  // named is not activated here.
  if (!m_policy || !m_policy->Select(this, member)) {
    m_state = TMC_CLUSTER_ESTABLISHED;
    ResetAttempts();
  }
  return 0;
}

int CKCluster::OnLost(int handle) {
  CKClusterServer* member = FindByHandle(handle);
  if (!member) return 0;
  // The member is told first so that the count below reflects the loss. If an established cluster
  // has two connections, losing one leaves 1 and the state stands; losing the other gives 0 and
  // the cluster is down.
  member->OnLost();
  if (CountConnected() == 0) m_state = TMC_CLUSTER_DOWN;
  // Without a policy a replacement is sought only when no connection is left.
  if (!m_policy) return m_state == TMC_CLUSTER_DOWN ? SwitchToNext(member) : 0;
  CKClusterServer* chosen = m_policy->Select(this, member);
  // -1 means neither a connection nor a candidate is left; while others are connected, having no
  // candidate is not an error.
  if (!chosen) return m_state == TMC_CLUSTER_DOWN ? -1 : 0;
  SpendAttempt(chosen);
  if (Activate(chosen) == 0) m_state = TMC_CLUSTER_SWITCHING;
  return 0;
}

// Goes in list order and wraps around: the last member is followed by the first, and a sole member
// is tried again. A member that is not idle gives -1 and changes nothing.
int CKCluster::SwitchToNext(CKClusterServer* member) {
  if (!member || member->m_state != TMC_MEMBER_IDLE) return -1;
  m_state = TMC_CLUSTER_DOWN;
  CKClusterServer* next = NextInList(member);
  return Activate(next ? next : FirstMember());
}

int CKCluster::Disconnect(CKClusterServer* member) {
  if (!member || member->m_state != TMC_MEMBER_CONNECTED) return -1;
  DisconnectMember(member);
  if (CountConnected() == 0) m_state = TMC_CLUSTER_DOWN;
  return 0;
}

int CKCluster::Disconnect(int32_t id) { return Disconnect(FindMember(id)); }

int CKCluster::CountConnected() const {
  // A cluster marked down counts as having no connections, whatever the states of its members.
  if (m_members.Count() == 0 || m_state == TMC_CLUSTER_DOWN) return 0;
  int n = 0;
  for (MemberMap::Node* node = m_members.First(); node; node = MemberMap::Next(node))
    n += node->value->m_state == TMC_MEMBER_CONNECTED;
  return n;
}

void CKCluster::StopAll() {
  // Tests for not idle rather than connected, so a connection still being set up is ended too.
  for (MemberMap::Node* n = m_members.First(); n; n = MemberMap::Next(n))
    if (n->value->m_state != TMC_MEMBER_IDLE) DisconnectMember(n->value);
  m_state = TMC_CLUSTER_DOWN;
}

CKCSMCluster::CKCSMCluster(CKClusterPolicy* policy, int value1, int value2)
    : CKCluster(policy, value1, value2), m_consumer(nullptr), m_params(nullptr) {}

CKCSMCluster::~CKCSMCluster() {
  // The members go first (the base), while the parameters they copied are ours to free.
  if (m_params) xkvlist_free(m_params);
}

// Gives a new member the current consumer and parameters; a member of another class is left
// untouched.
void CKCSMCluster::OnMemberAdded(CKClusterServer* member) {
  CKCSMServer* m = dynamic_cast<CKCSMServer*>(member);
  if (!m) return;
  m->SetConsumer(m_consumer);
  m->SetParams(m_params);
}

// Updates the members already listed; those added later get the consumer from OnMemberAdded.
void CKCSMCluster::SetConsumer(TMCBaseConsumer* consumer) {
  m_consumer = consumer;
  for (MemberMap::Node* n = m_members.First(); n; n = MemberMap::Next(n))
    if (CKCSMServer* m = dynamic_cast<CKCSMServer*>(n->value)) m->SetConsumer(consumer);
}

// Works on its own copy, so params stays the caller's. Null drops the old parameters and passes
// null to the members.
void CKCSMCluster::SetParams(XKVList* params) {
  if (m_params) xkvlist_free(m_params);
  m_params = params ? xkvlist_copy(params) : nullptr;
  for (MemberMap::Node* n = m_members.First(); n; n = MemberMap::Next(n))
    if (CKCSMServer* m = dynamic_cast<CKCSMServer*>(n->value)) m->SetParams(m_params);
}

// A member without a positive handle counts as no connection. The send and request methods then
// pass TMC_INVALID_HANDLE on and return whatever the tmc call answers.
int CKCSMCluster::ActiveHandle() const {
  CKClusterServer* m = FindMember(m_active_id);
  return m && m->m_handle > 0 ? m->m_handle : TMC_INVALID_HANDLE;
}

int CKCSMCluster::Send(int32_t type, int32_t subtype, int32_t flags, int32_t value1, int32_t value2,
                       const char* text, const void* payload, int32_t payload_length) {
  return tmc_send(ActiveHandle(), type, subtype, flags, value1, value2, text, payload, payload_length);
}

int CKCSMCluster::SendRecord(TMCRecord* record) { return tmc_send_record(ActiveHandle(), record); }
int CKCSMCluster::Request201() { return tmc_request_201(ActiveHandle()); }
int CKCSMCluster::Request202(int32_t number) { return tmc_request_202(ActiveHandle(), number); }
int CKCSMCluster::Request203(int32_t number, const TMCRequestBlock* block) {
  return tmc_request_203(ActiveHandle(), number, block);
}
int CKCSMCluster::Request250() { return tmc_request_250(ActiveHandle()); }
int CKCSMCluster::Request251(int32_t number) { return tmc_request_251(ActiveHandle(), number); }
int CKCSMCluster::Request252(int32_t number, const TMCRequestBlock* block) {
  return tmc_request_252(ActiveHandle(), number, block);
}
