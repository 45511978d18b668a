// Clusters: reading the server descriptions, the selection policy's ring and budget, the
// membership rule, and a cluster of two stand-in servers that fails over and back.
#include "CKClusterManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TMCManager.h"
#include "common2/src/base/msg.h"
#include "tmc_test_server.h"

namespace {

using tmc_test::pump_until;

// A null host leaves the key out, which differs from an empty one. Port and dbid are always added,
// so 0 tests a bad value and not a missing key. The caller frees the list.
TKVList* server_item(const char* host, int port, int dbid) {
  TKVList* l = kvlist_new();
  if (host) kvlist_add_string(l, "Host", host);
  kvlist_add_int(l, "port", port);
  kvlist_add_int(l, "dbid", dbid);
  return l;
}

// Frees the items after adding them, so tests can pass freshly made lists. Keys run server0,
// server1 and so on; the extra string entry checks that the reader does not count entries that are
// no server.
TKVList* configuration(std::vector<TKVList*> items) {
  TKVList* c = kvlist_new();
  int k = 0;
  for (TKVList* i : items) {
    kvlist_add_list(c, ("server" + std::to_string(k++)).c_str(), i);
    kvlist_free(i);
  }
  kvlist_add_string(c, "not-a-server", "x");
  return c;
}

TEST(CKCluster, ServerDescriptionsRead) {
  TMCServerDescription d;
  struct Case {
    const char* what;
    const char* host;
    int port, dbid;
    int result;
  };
  // Each failing row differs from the complete one in a single field, so a failure points at that
  // field.
  const Case cases[] = {{"complete", "h", 6000, 5, 0}, {"no host", nullptr, 6000, 5, -1},
                        {"empty host", "", 6000, 5, -1}, {"port 0", "h", 0, 5, -1}, {"dbid 0", "h", 6000, 0, -1}};
  for (const Case& c : cases) {
    TKVList* l = server_item(c.host, c.port, c.dbid);
    EXPECT_EQ(tmc_read_server(l, &d), c.result) << c.what;
    kvlist_free(l);
  }
  TKVList* l = server_item("h", 6000, 5);
  ASSERT_EQ(tmc_read_server(l, &d), 0);
  EXPECT_STREQ(d.host, "h");
  // server_item() sets neither retry nor attempts, so both tens are the reader's defaults.
  EXPECT_EQ(d.retry, 10);
  EXPECT_EQ(d.attempts, 10);
  kvlist_free(l);

  CKClusterDescriptor two;
  // The first server becomes the primary and links to the second; the backup's next id 0 ends the
  // chain.
  TKVList* c2 = configuration({server_item("a", 1, 11), server_item("b", 2, 12)});
  EXPECT_EQ(tmc_read_cluster_servers(c2, &two), 2);
  TMCServerDescription p, b;
  ASSERT_EQ(two.Get(11, &p), 0);
  EXPECT_EQ(p.role, TMC_ROLE_PRIMARY);
  EXPECT_EQ(p.next_id, 12);
  ASSERT_EQ(two.Get(12, &b), 0);
  EXPECT_EQ(b.role, TMC_ROLE_BACKUP);
  EXPECT_EQ(b.next_id, 0);
  kvlist_free(c2);

  CKClusterDescriptor three;
  TKVList* c3 = configuration({server_item("a", 1, 11), server_item("b", 2, 12), server_item("c", 3, 13)});
  // The result counts the servers read, not those stored: three are read, one is kept, and its
  // next id 13 names a server the descriptor does not hold.
  EXPECT_EQ(tmc_read_cluster_servers(c3, &three), 3);
  EXPECT_EQ(three.Count(), 1) << "only the primary";
  ASSERT_EQ(three.Get(11, &p), 0);
  EXPECT_EQ(p.next_id, 13) << "the last backup read";
  kvlist_free(c3);

  CKClusterDescriptor bad_primary;
  // Port 0 spoils the first server. The second still counts as read, giving 1, but nothing is
  // stored without a primary.
  TKVList* c4 = configuration({server_item("a", 0, 11), server_item("b", 2, 12)});
  EXPECT_EQ(tmc_read_cluster_servers(c4, &bad_primary), 1);
  EXPECT_EQ(bad_primary.Count(), 0) << "nothing for a primary that does not read";
  kvlist_free(c4);
}

// Fields not set here are zero, retry and attempts among them. The host follows from the id: dbid
// 2 gives "h2".
TMCServerDescription description(int32_t dbid, int32_t next, int32_t role) {
  TMCServerDescription d = {};
  d.dbid = dbid;
  d.next_id = next;
  d.role = role;
  d.port = 1;
  snprintf(d.host, sizeof d.host, "h%d", dbid);
  return d;
}

TEST(CKCluster, SelectFollowsTheRingAndTheAttempts) {
  CKCluster cluster(new CKClusterPolicy(), 1, 0);
  // The primary is deliberately not the first member, so that "the primary" and "the first member"
  // give different answers in the table. The ring runs 1, 2, 3 and, as 3 has next id 0, back to 1.
  CKClusterServer* a = new CKClusterServer(description(1, 2, TMC_ROLE_BACKUP));
  CKClusterServer* b = new CKClusterServer(description(2, 3, TMC_ROLE_PRIMARY));
  CKClusterServer* c = new CKClusterServer(description(3, 0, TMC_ROLE_BACKUP));
  for (CKClusterServer* m : {a, b, c}) cluster.AddMember(m);
  CKClusterPolicy& policy = *cluster.Policy();
  struct Case {
    const char* what;
    int left_a, left_b, left_c;
    CKClusterServer* from;
    int busy;  // state of from
    CKClusterServer* want;
  };
  // Take the row with the start spent: from c, next id 0 leads to a, which has no attempts left,
  // and a's next id leads to b, which has one. In the row where c alone has attempts, the search
  // comes full circle to c itself. The last row finds nobody although all have attempts, because
  // the given member is not idle.
  const Case cases[] = {
      {"none given: the primary", 1, 1, 1, nullptr, 0, b},
      {"none given, primary spent: on round the ring", 1, 0, 1, nullptr, 0, c},
      {"after a: its next id", 1, 1, 1, a, 0, b},
      {"after c (next 0): the first member", 1, 1, 1, c, 0, a},
      {"the start spent: the ring goes on", 0, 1, 1, c, 0, b},
      {"only the given one has attempts", 0, 0, 1, c, 0, c},
      {"all spent", 0, 0, 0, a, 0, nullptr},
      {"a member not idle", 1, 1, 1, a, TMC_MEMBER_CONNECTED, nullptr},
  };
  for (const Case& k : cases) {
    a->m_attempts_left = k.left_a;
    b->m_attempts_left = k.left_b;
    c->m_attempts_left = k.left_c;
    // Idle is restored for every row, since the line below changes the state of the starting
    // member.
    for (CKClusterServer* m : {a, b, c}) m->m_state = TMC_MEMBER_IDLE;
    if (k.from) k.from->m_state = k.busy;
    EXPECT_EQ(policy.Select(&cluster, k.from), k.want) << k.what;
  }
  for (CKClusterServer* m : {a, b, c}) m->m_state = TMC_MEMBER_IDLE;
}

TEST(CKCluster, MembershipAndExhaustedAttempts) {
  CKCluster cluster(new CKClusterPolicy(), 1, 0);
  CKClusterServer* p = new CKClusterServer(description(1, 2, TMC_ROLE_PRIMARY));
  CKClusterServer* b = new CKClusterServer(description(2, 0, TMC_ROLE_BACKUP));
  cluster.AddMember(p);
  cluster.AddMember(b);
  EXPECT_EQ(cluster.State(), TMC_CLUSTER_DOWN);
  ASSERT_EQ(cluster.Start(1), 0);
  EXPECT_EQ(p->m_state, TMC_MEMBER_CONNECTING);
  // No connection is opened in this test, so the handle is set by hand. OnSetup(7) and OnLost(7)
  // then find the member by it.
  p->m_handle = 7;
  cluster.OnSetup(7);
  EXPECT_EQ(cluster.State(), TMC_CLUSTER_ESTABLISHED);
  struct Case {
    int32_t dbid, role;
    int state;
  };
  // The cluster is already established when these members join. Role 2 starts connecting at once,
  // while roles 1 and 3 stay idle.
  const Case cases[] = {{3, 2, TMC_MEMBER_CONNECTING}, {4, 1, TMC_MEMBER_IDLE}, {5, 3, TMC_MEMBER_IDLE}};
  for (const Case& c : cases) {
    CKClusterServer* m = new CKClusterServer(description(c.dbid, 0, c.role));
    cluster.AddMember(m);
    EXPECT_EQ(m->m_state, c.state) << "role " << c.role;
    m->m_state = TMC_MEMBER_IDLE;
    // Taken out before it is deleted, so the cluster holds no dangling pointer and each row starts
    // from the same two members.
    cluster.RemoveMember(m);
    delete m;
  }
  // Every budget spent: the loss finds nobody.
  p->m_attempts_left = 0;
  b->m_attempts_left = 0;
  // The active member is lost and neither member has an attempt left, so no switch begins and the
  // cluster goes down.
  EXPECT_EQ(cluster.OnLost(7), -1);
  EXPECT_EQ(cluster.State(), TMC_CLUSTER_DOWN);
  // Both budgets are still 0 at this point, so success shows that Start() refills them.
  EXPECT_EQ(cluster.Start(1), 0) << "a start resets the budgets";
  p->m_attempts_left = 0;
  b->m_attempts_left = 0;
  p->m_state = TMC_MEMBER_IDLE;
  CKCluster empty(new CKClusterPolicy(), 1, 0);
  // With no members there is nobody to select, so the start fails and the state stays down.
  EXPECT_EQ(empty.Start(1), -1);
  EXPECT_EQ(empty.State(), TMC_CLUSTER_DOWN);
}

// Returns the ids in the map's own order, so that comparing vectors checks both the content and
// the order.
std::vector<int32_t> member_ids(const CKCluster* c) {
  std::vector<int32_t> ids;
  for (CKCluster::MemberMap::Node* n = c->Members().First(); n; n = CKCluster::MemberMap::Next(n))
    ids.push_back(n->key);
  return ids;
}

TEST(CKCluster, ChainsAreFollowedOnceAndUpdatesReplaceTheTail) {
  CKClusterManager manager;
  CKClusterFactory factory;
  CKClusterDescriptor looped;
  looped.Add(description(1, 2, TMC_ROLE_PRIMARY));
  looped.Add(description(2, 3, TMC_ROLE_BACKUP));
  looped.Add(description(3, 1, TMC_ROLE_BACKUP));  // back to the first
  // Following next ids gives 1, 2, 3 and then 1 again. Creation has to stop there and not add a
  // member twice or run forever.
  CKCluster* c = manager.CreateCluster(new CKClusterPolicy(), 1, 0, 5, &looped, &factory);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(member_ids(c), (std::vector<int32_t>{1, 2, 3})) << "the loop ends at the first id met twice";
  EXPECT_EQ(c->PrimaryId(), 1);
  EXPECT_EQ(manager.CreateCluster(new CKClusterPolicy(), 1, 0, 5, &looped, &factory), nullptr) << "id taken";
  EXPECT_EQ(manager.FindByMember(2), c);
  EXPECT_EQ(manager.FindMember(3)->m_id, 3);

  CKClusterDescriptor update;
  // The update keeps member 1 but points it to 4, so 2 and 3 leave the cluster. Setting attempts
  // to 3 checks that a kept member also takes over the new budget.
  TMCServerDescription first = description(1, 4, TMC_ROLE_PRIMARY);
  first.attempts = 3;
  update.Add(first);
  update.Add(description(4, 0, TMC_ROLE_BACKUP));
  ASSERT_EQ(manager.UpdateCluster(&update, &factory), 0);
  EXPECT_EQ(member_ids(c), (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(c->FindMember(1)->m_next_id, 4);
  EXPECT_EQ(c->FindMember(1)->m_attempt_budget, 3);
  CKClusterDescriptor unknown;
  // Id 99 belongs to no cluster, so there is nothing to update and the call must fail.
  unknown.Add(description(99, 0, TMC_ROLE_PRIMARY));
  EXPECT_EQ(manager.UpdateCluster(&unknown, &factory), -1);
  EXPECT_EQ(manager.RemoveCluster(5), 0);
  EXPECT_EQ(manager.Count(), 0);
}

// Notes the type of each delivered record and then frees it, as the consumer owns what it
// receives. The type has to be read before the free.
class Collect : public TMCBaseConsumer {
 public:
  void OnRecord(TMCRecord* r) override {
    types.push_back(r->type);
    tmc_record_free(r);
  }
  std::vector<int32_t> types;
};

// Reads the type as a big-endian number from bytes 1 to 4: 00 00 04 4D is 4 * 256 + 77 = 1101.
// Messages under 5 bytes are skipped, and the uint8_t casts keep bytes above 127 from turning
// negative.
int count_type(tmc_test::Server& s, int32_t type) {
  int n = 0;
  for (const std::string& b : s.Messages())
    if (b.size() >= 5 && ((uint8_t(b[1]) << 24) | (uint8_t(b[2]) << 16) | (uint8_t(b[3]) << 8) | uint8_t(b[4])) == type)
      ++n;
  return n;
}

TEST(CKClusterNetwork, TwoServersFailOverAndBack) {
  // The inner block makes the servers and the consumer go away before conn_cleanup() is checked at
  // the end.
  ASSERT_EQ(conn_startup(), 0);
  {
    tmc_test::Server primary;
    tmc_test::Server backup;
    ASSERT_TRUE(primary.ok() && backup.ok());
    // The servers supply their own ports, so the test needs no fixed numbers. Listed first, 21 is
    // the primary and 22 the backup.
    TKVList* c = configuration({server_item("127.0.0.1", primary.port(), 21), server_item("127.0.0.1", backup.port(), 22)});
    Collect consumer;
    CKCSMCluster* cluster = tmc_cluster_create(c, &consumer, 9);
    ASSERT_NE(cluster, nullptr);
    EXPECT_EQ(tmc_cluster_create(c, &consumer, 9), nullptr) << "the id exists";
    EXPECT_EQ(tmc_cluster_create(c, nullptr, 10), nullptr) << "no consumer";
    kvlist_free(c);
    EXPECT_EQ(cluster->SendRecord(nullptr), -1);
    // The cluster exists but has not been started, so no member can carry the record.
    EXPECT_EQ(cluster->Send(1101, 2, 0, 0, 0, nullptr, nullptr, 0), -1) << "no active member";
    ASSERT_EQ(cluster->Start(1), 0);
    // The setup answer is sent once the primary has received something. The cluster counts as
    // established after that answer, not as soon as the connection is up.
    ASSERT_TRUE(pump_until([&] { return primary.Count() >= 1; }));
    primary.Send(tmc_test::setup_bytes());
    ASSERT_TRUE(pump_until([&] { return cluster->State() == TMC_CLUSTER_ESTABLISHED; }));
    // A positive result is a sent length; the arrival is checked separately through the server's
    // messages.
    EXPECT_GT(cluster->Send(1101, 2, 0, 0, 0, nullptr, "a", 1), 0);
    ASSERT_TRUE(pump_until([&] { return count_type(primary, 1101) == 1; }));

    primary.CloseClient();
    // The states are awaited in order: switching after the loss, then traffic at the backup, then
    // established again once its setup answer is in.
    ASSERT_TRUE(pump_until([&] { return cluster->State() == TMC_CLUSTER_SWITCHING; }));
    ASSERT_TRUE(pump_until([&] { return backup.Count() >= 1; }));
    backup.Send(tmc_test::setup_bytes());
    ASSERT_TRUE(pump_until([&] { return cluster->State() == TMC_CLUSTER_ESTABLISHED; }));
    EXPECT_EQ(cluster->ActiveId(), 22);
    TMCRecord* r = tmc_record_new();
    r->type = 1101;
    EXPECT_GT(cluster->SendRecord(r), 0);
    // SendRecord() leaves the record with the caller, so the test frees it.
    tmc_record_free(r);
    ASSERT_TRUE(pump_until([&] { return count_type(backup, 1101) == 1; }));

    backup.CloseClient();
    // The second accepted connection proves a new connect to the primary; its message count could
    // not, as earlier messages are in it.
    ASSERT_TRUE(pump_until([&] { return primary.Accepted() == 2; })) << "back to the primary";
    primary.Send(tmc_test::setup_bytes());
    ASSERT_TRUE(pump_until([&] { return cluster->State() == TMC_CLUSTER_ESTABLISHED; }));
    EXPECT_EQ(cluster->ActiveId(), 21);
    // Three setups are due (primary, backup, primary again) and two losses, one for each
    // CloseClient(). The checks use "at least", so extra records do not fail the test.
    EXPECT_GE(std::count(consumer.types.begin(), consumer.types.end(), TMC_TYPE_SETUP), 3);
    EXPECT_GE(std::count(consumer.types.begin(), consumer.types.end(), TMC_TYPE_LOST), 2);

    // Destroying the last cluster must also take down the cluster manager and the connection
    // manager below it.
    EXPECT_EQ(tmc_cluster_destroy(9), 0);
    EXPECT_EQ(tmc_cluster_manager_existing(), nullptr);
    EXPECT_EQ(tmc_manager_existing(), nullptr);
  }
  EXPECT_EQ(conn_cleanup(), 0);
}

}  // namespace
