/*
 * Exercises a height-balanced search tree by inserting, replacing, deleting, finding and walking,
 * and by reading its nodes directly. The root hangs at head.link[0], link[0] leads to smaller keys
 * and link[1] to larger ones, and a node's balance is the height of its right subtree minus that
 * of its left. Small cases pin exact shapes, and a long random run compares the tree with std::map
 * after each step. Integers packed into pointers serve as most keys and values, so the recording
 * destructor can log values without owning memory. That log is global and is emptied before each
 * test.
 */
#include "cmn_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

const void* K(int n) { return CMN_TREE_INT_KEY(n); }
// The key pointer is itself the number, so it is cast back and not dereferenced.
int key_of(const cmn_tree_node_t* n) { return static_cast<int>(reinterpret_cast<intptr_t>(n->key)); }
void* V(intptr_t n) { return reinterpret_cast<void*>(n); }

// Destructor calls, recorded by value.
std::vector<intptr_t> g_destroyed;
void record_destroy(void* value) { g_destroyed.push_back(reinterpret_cast<intptr_t>(value)); }

// Height of the subtree; fails the test when a stored balance is wrong or out of range.
int checked_height(const cmn_tree_node_t* n, bool* ok) {
  // An empty subtree has height 0 and a leaf 1.
  if (!n) return 0;
  int l = checked_height(n->link[0], ok);
  int r = checked_height(n->link[1], ok);
  // ok is only ever set to false, so the caller must start it as true, and one bad node anywhere
  // fails the whole tree.
  if (n->balance != r - l || n->balance < -1 || n->balance > 1) *ok = false;
  return 1 + std::max(l, r);
}

// Left subtree, node, right subtree: keys come out ascending if the tree is ordered correctly.
void in_order(const cmn_tree_node_t* n, std::vector<std::pair<int, intptr_t>>* out) {
  if (!n) return;
  in_order(n->link[0], out);
  out->emplace_back(key_of(n), reinterpret_cast<intptr_t>(n->value));
  in_order(n->link[1], out);
}

// Writes "key:balance " for each node, with a trailing space. Since the keys are ordered, the
// pre-order sequence fixes the shape: "2:0 1:0 3:0 " can only be 2 above 1 and 3.
std::string pre_order(const cmn_tree_node_t* n) {
  if (!n) return "";
  std::string s = std::to_string(key_of(n)) + ":" + std::to_string(n->balance) + " ";
  return s + pre_order(n->link[0]) + pre_order(n->link[1]);
}

// Node addresses in pre-order: the shape, whatever the keys.
void pre_order_nodes(const cmn_tree_node_t* n, std::vector<const cmn_tree_node_t*>* out) {
  if (!n) return;
  out->push_back(n);
  pre_order_nodes(n->link[0], out);
  pre_order_nodes(n->link[1], out);
}

// Returning 0 lets the walk go on to the next value.
int collect_text(void* value, void* arg) {
  static_cast<std::vector<std::string>*>(arg)->push_back(static_cast<const char*>(value));
  return 0;
}

struct CountVisits {
  int visits = 0;
  // 0 means no stop, because visits is already 1 at the first comparison.
  int stop_at = 0;
};
int count_until(void* value, void* arg) {
  CountVisits* c = static_cast<CountVisits*>(arg);
  ++c->visits;
  // Adding 100 makes the result distinct from a plain count, so the test can tell that the walk
  // passes on the callback's own value.
  return c->visits == c->stop_at ? 100 + c->visits : 0;
}

int value_equals(void* value, void* arg) { return value == arg; }

class CmnTree : public ::testing::Test {
 protected:
  void SetUp() override { g_destroyed.clear(); }
};

}  // namespace

// The exact shapes and balances after the single and double rotations of insert and delete.
TEST_F(CmnTree, RotationsGiveExactShapes) {
  struct Case {
    const char* name;
    std::vector<int> inserts;
    std::vector<int> deletes;
    const char* pre_order;  // key:balance in pre-order
  };
  // Keys go in and out in the listed order. In the deep right rotation, adding 1 gives node 5 a
  // left height of 3 against 1; its left child 3 also leans left, so 3 moves up and 5 takes over
  // 4. In the balanced-child case, removing 1 from {2, 1, 4, 3, 5} lifts 4 above 2 and leaves 4 at
  // -1 and 2 at 1. The height is still 3 as before, which is why rebalancing can stop there.
  const Case cases[] = {
      {"insert single right", {3, 2, 1}, {}, "2:0 1:0 3:0 "},
      {"insert single left", {1, 2, 3}, {}, "2:0 1:0 3:0 "},
      {"insert left-right", {3, 1, 2}, {}, "2:0 1:0 3:0 "},
      {"insert right-left", {1, 3, 2}, {}, "2:0 1:0 3:0 "},
      {"insert deep right rotation", {5, 3, 8, 2, 4, 1}, {}, "3:0 2:-1 1:0 5:0 4:0 8:0 "},
      {"insert right-left with w -1", {2, 1, 5, 4, 6, 3}, {}, "4:0 2:0 1:0 3:0 5:1 6:0 "},
      {"delete, right child without left child", {2, 1, 3}, {2}, "3:-1 1:0 "},
      {"delete, in-order successor moves up", {4, 2, 6, 1, 3, 5, 7}, {4}, "5:0 2:0 1:0 3:0 6:1 7:0 "},
      {"delete, single left rotation", {2, 1, 3, 4}, {1}, "3:0 2:0 4:0 "},
      {"delete, left rotation of a balanced child stops", {2, 1, 4, 3, 5}, {1}, "4:-1 2:1 3:0 5:0 "},
      {"delete, right-left double rotation", {2, 1, 4, 3}, {1}, "3:0 2:0 4:0 "},
      {"delete, right rotation of a balanced child stops", {4, 2, 5, 1, 3}, {5}, "2:1 1:0 4:-1 3:0 "},
      {"delete, left-right double rotation", {3, 1, 4, 2}, {4}, "2:0 1:0 3:0 "},
      {"delete leaf, no rotation", {2, 1, 3}, {3}, "2:-1 1:0 "},
      {"delete the only node", {7}, {7}, ""},
  };
  for (const Case& c : cases) {
    cmn_tree_t* t = cmn_tree_new_int(nullptr);
    for (int k : c.inserts) cmn_tree_insert(t, K(k), V(k));
    for (int k : c.deletes) EXPECT_EQ(cmn_tree_delete(t, K(k)), 1) << c.name;
    EXPECT_EQ(pre_order(t->head.link[0]), c.pre_order) << c.name;
    // The other link of the head is expected to stay null; the whole tree is under link[0].
    EXPECT_EQ(t->head.link[1], nullptr) << c.name;
    cmn_tree_free(t);
  }
}

// Seeded random inserts, replacements and deletes against std::map, checked after every step.
TEST_F(CmnTree, RandomOperationsMatchStdMap) {
  // A fixed seed repeats the same sequence, so a reported step number can be reached again with
  // the same standard library.
  std::mt19937 rng(20240611);
  // Only 601 different keys for 100000 steps, so replacements and successful deletes happen often.
  std::uniform_int_distribution<int> key_dist(-300, 300);
  std::uniform_int_distribution<int> op_dist(0, 9);
  cmn_tree_t* t = cmn_tree_new_int(record_destroy);
  std::map<int, intptr_t> oracle;
  size_t expected_destroyed = 0;
  // Values start at 1 and are not reused: a stored value is never null, and a logged one
  // identifies exactly which insert it came from.
  intptr_t next_value = 1;

  for (int step = 0; step < 100000; ++step) {
    int key = key_dist(rng);
    // Draws 0 to 5 insert and 6 to 9 delete, so the tree tends to fill up.
    if (op_dist(rng) < 6) {
      intptr_t value = next_value++;
      bool existed = oracle.count(key) != 0;
      cmn_tree_node_t* node = cmn_tree_insert(t, K(key), V(value));
      ASSERT_NE(node, nullptr);
      ASSERT_EQ(node->value, V(value));
      // The map still holds the old value here, and that is the one the destructor must have
      // received; the map is updated afterwards.
      if (existed) {
        ++expected_destroyed;
        ASSERT_EQ(g_destroyed.back(), oracle[key]);
      }
      oracle[key] = value;
    } else {
      auto it = oracle.find(key);
      ASSERT_EQ(cmn_tree_delete(t, K(key)), it != oracle.end() ? 1 : 0) << "step " << step;
      if (it != oracle.end()) {
        ++expected_destroyed;
        // Compared before the erase, which would invalidate the iterator.
        ASSERT_EQ(g_destroyed.back(), it->second);
        oracle.erase(it);
      }
    }
    ASSERT_EQ(g_destroyed.size(), expected_destroyed);

    bool ok = true;
    checked_height(t->head.link[0], &ok);
    ASSERT_TRUE(ok) << "balance broken at step " << step;
    std::vector<std::pair<int, intptr_t>> seq;
    in_order(t->head.link[0], &seq);
    // This form of std::equal takes both ends, so a missing or surplus node fails as well as a
    // wrong one.
    ASSERT_TRUE(std::equal(seq.begin(), seq.end(), oracle.begin(), oracle.end(),
                           [](const std::pair<int, intptr_t>& a, const std::pair<const int, intptr_t>& b) {
                             return a.first == b.first && a.second == b.second;
                           }))
        << "order differs at step " << step;
    if (step % 97 == 0) {
      // After a delete the key is absent and 0 stands for the null that find should return; after
      // an insert it is the new value.
      intptr_t expect = oracle.count(key) ? oracle[key] : 0;
      ASSERT_EQ(cmn_tree_find(t, K(key)), V(expect));
    }
  }
  // Freeing must destroy each value still stored, so the log grows by exactly the number of keys
  // left.
  size_t remaining = oracle.size();
  cmn_tree_free(t);
  EXPECT_EQ(g_destroyed.size(), expected_destroyed + remaining);
}

TEST_F(CmnTree, AscendingInsertStaysLowAndShuffledDeleteEmpties) {
  for (int n : {1, 2, 3, 100, 4095, 20000}) {
    cmn_tree_t* t = cmn_tree_new_int(nullptr);
    // Ascending keys are the worst case for an unbalanced tree, which would become a list of
    // height n.
    for (int i = 1; i <= n; ++i) cmn_tree_insert(t, K(i), V(i));
    bool ok = true;
    int h = checked_height(t->head.link[0], &ok);
    EXPECT_TRUE(ok) << n;
    // The height limit of a balanced tree: for n = 20000 it is about 20.6, so at most 20 levels.
    EXPECT_LE(h, 1.44 * std::log2(n + 2.0)) << n;

    std::vector<int> keys(n);
    std::iota(keys.begin(), keys.end(), 1);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(n));
    for (int k : keys) ASSERT_EQ(cmn_tree_delete(t, K(k)), 1) << n << " key " << k;
    EXPECT_EQ(t->head.link[0], nullptr) << n;
    cmn_tree_free(t);
  }
}

TEST_F(CmnTree, ReplacingKeepsNodeAndDestroysOldValueOnce) {
  cmn_tree_t* t = cmn_tree_new_str(record_destroy);
  // Equal text at two addresses, so the test can tell which key pointer the node holds. After the
  // replacement it is key2: the tree keeps the caller's pointer, so the text has to live as long
  // as the node uses it.
  char key1[] = "sip";
  char key2[] = "sip";
  cmn_tree_insert(t, "alpha", V(1));
  cmn_tree_node_t* first = cmn_tree_insert(t, key1, V(10));
  cmn_tree_insert(t, "zulu", V(2));
  // Node addresses before and after, to show that replacing a value neither moves nor reallocates
  // a node.
  std::vector<const cmn_tree_node_t*> shape, shape_after;
  pre_order_nodes(t->head.link[0], &shape);

  cmn_tree_node_t* again = cmn_tree_insert(t, key2, V(11));
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->key, key2);
  EXPECT_EQ(again->value, V(11));
  EXPECT_EQ(g_destroyed, std::vector<intptr_t>{10});
  pre_order_nodes(t->head.link[0], &shape_after);
  EXPECT_EQ(shape_after, shape);

  // Storing the pointer the node already holds must not free it.
  cmn_tree_insert(t, key2, V(11));
  EXPECT_EQ(g_destroyed.size(), 1u);
  EXPECT_EQ(cmn_tree_find(t, "sip"), V(11));
  cmn_tree_free(t);
  // The replaced 10, then 1, 11 and 2 when the tree is freed.
  EXPECT_EQ(g_destroyed.size(), 4u);
}

TEST_F(CmnTree, AbsentKeysAndEmptyTrees) {
  cmn_tree_t* t = cmn_tree_new_int(record_destroy);
  EXPECT_EQ(cmn_tree_delete(t, K(1)), 0);
  EXPECT_EQ(cmn_tree_find(t, K(1)), nullptr);
  cmn_tree_insert(t, K(1), V(1));
  cmn_tree_insert(t, K(3), V(3));
  // Key 2 falls between the two stored keys, so the search goes down into the tree before it
  // fails, and nothing may be destroyed.
  EXPECT_EQ(cmn_tree_delete(t, K(2)), 0);
  EXPECT_TRUE(g_destroyed.empty());
  // A null tree behaves as an empty one for finding, deleting and walking, and may be freed.
  EXPECT_EQ(cmn_tree_find(nullptr, K(1)), nullptr);
  EXPECT_EQ(cmn_tree_delete(nullptr, K(1)), 0);
  EXPECT_EQ(cmn_tree_walk(nullptr, count_until, nullptr), 0);
  cmn_tree_free(nullptr);
  cmn_tree_free(t);
}

TEST_F(CmnTree, WalkStopsAtFirstNonZeroAndFindIf) {
  cmn_tree_t* t = cmn_tree_new_int(nullptr);
  // Inserted out of order, each with ten times its key as value.
  for (int k : {5, 1, 4, 2, 3}) cmn_tree_insert(t, K(k), V(k * 10));
  CountVisits c;
  c.stop_at = 3;
  EXPECT_EQ(cmn_tree_walk(t, count_until, &c), 103);
  EXPECT_EQ(c.visits, 3);
  // With stop_at left at 0 the callback returns 0 throughout, so all five values are visited and
  // the walk returns 0.
  CountVisits all;
  EXPECT_EQ(cmn_tree_walk(t, count_until, &all), 0);
  EXPECT_EQ(all.visits, 5);

  EXPECT_EQ(cmn_tree_find_if(t, value_equals, V(40)), V(40));
  EXPECT_EQ(cmn_tree_find_if(t, value_equals, V(99)), nullptr);
  cmn_tree_free(t);
}

TEST_F(CmnTree, KeyOrders) {
  // Text keys: unsigned bytes, the empty pointer first.
  cmn_tree_t* s = cmn_tree_new_str(nullptr);
  // "\xff" must come last; compared as signed bytes it would sort before "A".
  const char* texts[] = {"b", "\xff", "a", "ab", "A", ""};
  for (const char* k : texts) cmn_tree_insert(s, k, const_cast<char*>(k));
  cmn_tree_insert(s, nullptr, const_cast<char*>("(null)"));
  std::vector<std::string> seen;
  cmn_tree_walk(s, collect_text, &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"(null)", "", "A", "a", "ab", "b", "\xff"}));
  EXPECT_STREQ(static_cast<const char*>(cmn_tree_find(s, nullptr)), "(null)");
  cmn_tree_free(s);

  // Integer keys as signed 32-bit numbers, far apart.
  cmn_tree_t* t = cmn_tree_new_int(nullptr);
  // Comparing by subtraction would overflow here: 2000000000 minus -2000000000 is 4000000000,
  // beyond the 32-bit range, and the order would come out wrong.
  const int ints[] = {2000000000, -2000000000, 0, INT32_MAX, INT32_MIN, -1};
  for (int k : ints) cmn_tree_insert(t, K(k), V(1));
  std::vector<std::pair<int, intptr_t>> seq;
  in_order(t->head.link[0], &seq);
  std::vector<int> order;
  for (auto& p : seq) order.push_back(p.first);
  EXPECT_EQ(order, (std::vector<int>{INT32_MIN, -2000000000, -1, 0, 2000000000, INT32_MAX}));
  cmn_tree_free(t);
}
