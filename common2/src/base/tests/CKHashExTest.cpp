/*
 * Checks a pooled hash table whose entries also form one ordered list, in a variant with unique
 * keys and one that allows equal keys. Insert takes a node from the pool and the caller then fills
 * in its value; when the pool is used up, the table adds nodes and rehashes into more buckets.
 * Head and Next walk the list independently of the buckets, while Find and FindNext follow a key.
 * The cases fix exact sizes, hash values and orders, so a change to the prime table, growth rule
 * or hash shows up here.
 */
#include "CKHashEx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Gathers the nodes in list order; the pointers still refer to the table's own nodes, so they are
// only useful while those entries stay.
template <class T>
std::vector<typename T::Node*> Walk(const T& table) {
  std::vector<typename T::Node*> out;
  for (auto* n = table.Head(); n; n = T::Next(n)) out.push_back(n);
  return out;
}

TEST(CKHashEx, PrimeTable) {
  EXPECT_EQ(ckhash::kPrimes[0], 3u);
  EXPECT_EQ(ckhash::kPrimes[63], 13316089u);
  for (int i = 1; i < 64; ++i) EXPECT_LT(ckhash::kPrimes[i - 1], ckhash::kPrimes[i]) << i;
  // Zero nodes or a zero load factor gives no buckets.
  EXPECT_EQ(ckhash::BucketCountFor(0, 1.0f), 0u);
  EXPECT_EQ(ckhash::BucketCountFor(10, 0.0f), 0u);
  EXPECT_EQ(ckhash::BucketCountFor(13316090, 1.0f), 13316089u) << "past the table: the largest prime";
  // 20 nodes at load 0.5 need 40 buckets, and the next prime in the table is 41.
  EXPECT_EQ(ckhash::BucketCountFor(20, 0.5f), 41u);
}

// Sizing: nodes, growth step, load factor and buckets at construction, then after one
// insert past the initial pool.
TEST(CKHashEx, SizingAndGrowth) {
  // For {10, 0.5, 0.5} the step is 10 * 0.5 = 5 and 10 / 0.5 = 20 buckets round up to 23; after
  // growth 15 / 0.5 = 30 rounds up to 37, as the table skips some primes. A fractional step is cut
  // off: 5 * 0.5 gives 2.
  static const struct {
    int32_t n;
    float g, f;
    uint32_t nodes, step, buckets;
    float load;
    uint32_t grownNodes, grownBuckets;
  } kCases[] = {
      {10, 0.5f, 1.0f, 10, 5, 11, 1.0f, 15, 17},
      {50, 0.5f, 1.0f, 50, 25, 53, 1.0f, 75, 83},
      {5, 0.5f, 1.0f, 5, 2, 5, 1.0f, 7, 7},
      {5, 0.5f, 10.0f, 5, 2, 5, 1.0f, 7, 7},  // a load not below the node count is ignored
      {10, 0.5f, 0.5f, 10, 5, 23, 0.5f, 15, 37},
      {4096, 0.5f, 1.0f, 4096, 2048, 4099, 1.0f, 6144, 6521},
      {3, 0.1f, 1.0f, 3, 1, 3, 1.0f, 4, 5},  // step below one counts as one
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.n << "," << c.g << "," << c.f);
    CKHashEx<uint32_t, int> t(c.n, c.g, c.f);
    ASSERT_TRUE(t.IsInitialised());
    EXPECT_EQ(t.NodeCount(), c.nodes);
    EXPECT_EQ(t.GrowthStep(), c.step);
    EXPECT_EQ(t.BucketCount(), c.buckets);
    EXPECT_FLOAT_EQ(t.LoadFactor(), c.load);
    for (uint32_t k = 0; k < c.nodes; ++k) ASSERT_NE(t.Insert(k), nullptr);
    EXPECT_EQ(t.NodeCount(), c.nodes) << "the initial pool serves the first inserts";
    // Keys 0 to nodes - 1 have used up the pool, so this one insert triggers the growth.
    ASSERT_NE(t.Insert(c.nodes), nullptr);
    EXPECT_EQ(t.NodeCount(), c.grownNodes);
    EXPECT_EQ(t.BucketCount(), c.grownBuckets);
    for (uint32_t k = 0; k <= c.nodes; ++k) EXPECT_NE(t.Find(k), nullptr) << "after rehash: " << k;
  }
}

TEST(CKHashEx, InitTwiceAndClear) {
  CKHashEx<uint32_t, int> t(10, 0.5f, 1.0f);
  // An initialised table refuses a second Init; Clear has to come first, as below.
  EXPECT_EQ(t.Init(10, 0.5f, 1.0f), -1);
  t.Insert(1)->value = 5;
  t.Clear();
  EXPECT_FALSE(t.IsInitialised());
  EXPECT_EQ(t.BucketCount(), 0u);
  EXPECT_EQ(t.NodeCount(), 0u);
  EXPECT_EQ(t.Insert(1), nullptr) << "not initialised";
  EXPECT_EQ(t.Find(1), nullptr);
  EXPECT_EQ(t.Remove(1), -1);
  ASSERT_EQ(t.Init(5, 0.5f, 1.0f), 0);
  EXPECT_EQ(t.BucketCount(), 5u);
  EXPECT_NE(t.Insert(1), nullptr);
  CKHashEx<uint32_t, int> none(0, 0.5f, 1.0f);
  EXPECT_FALSE(none.IsInitialised()) << "no node at all";
}

TEST(CKHashEx, PresentKeysRemovalAndReuse) {
  CKHashEx<uint32_t, int> t(5, 0.5f, 1.0f);
  // Colliding keys in one bucket (5 buckets), and the all-bits key.
  static const uint32_t kKeys[] = {7, 2, 12, 17, 4294967295u};
  // 7, 2, 12 and 17 all leave 2 modulo 5, while 4294967295 leaves 0. Five keys just fill the pool,
  // so no growth spreads the chain over more buckets.
  for (uint32_t k : kKeys) {
    auto* n = t.Insert(k);
    ASSERT_NE(n, nullptr) << k;
    n->value = static_cast<int>(k % 1000);
  }
  EXPECT_EQ(t.Insert(12), nullptr) << "a present key is refused";
  EXPECT_EQ(t.Size(), 5u);
  EXPECT_EQ(t.Hash(4294967295u, 5), 4294967295u % 5) << "hashed unsigned";
  for (uint32_t k : kKeys) {
    ASSERT_NE(t.Find(k), nullptr) << k;
    EXPECT_EQ(t.Find(k)->value, static_cast<int>(k % 1000));
  }
  EXPECT_EQ(t.Remove(17), 0);
  EXPECT_EQ(t.Remove(17), -1);
  EXPECT_EQ(t.Find(17), nullptr);
  EXPECT_NE(t.Find(12), nullptr) << "chain neighbours survive the unlink";
  EXPECT_NE(t.Find(2), nullptr);
  std::vector<uint32_t> order;
  for (auto* n : Walk(t)) order.push_back(n->key);
  // The list keeps insertion order even though four of the keys shared a bucket.
  EXPECT_EQ(order, (std::vector<uint32_t>{7, 2, 12, 4294967295u}));

  // A node taken again keeps the value of the entry that left it.
  auto* again = t.Insert(17);
  ASSERT_NE(again, nullptr);
  // Insert does not reset the value, so a caller must set it before relying on it; 17 is what the
  // removed entry held.
  EXPECT_EQ(again->value, 17);

  t.RemoveAll();
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(t.Head(), nullptr);
  EXPECT_EQ(t.Find(7), nullptr);
  uint32_t nodes = t.NodeCount();
  for (uint32_t k : kKeys) ASSERT_NE(t.Insert(k), nullptr);
  // RemoveAll keeps the pool for reuse, whereas Clear above drops the node count to 0.
  EXPECT_EQ(t.NodeCount(), nodes) << "re-inserting after RemoveAll allocates no node";
}

TEST(CKHashEx, HeadFlagOrdersFirst) {
  CKHashEx<uint32_t, int> t(10, 0.5f, 1.0f);
  t.Insert(1);
  t.Insert(2);
  // The flag puts the entry at the front of the list; without it, entries join at the tail.
  t.Insert(3, true);
  t.Insert(4);
  std::vector<uint32_t> order;
  for (auto* n : Walk(t)) order.push_back(n->key);
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 1, 2, 4}));
  EXPECT_EQ(t.Tail()->key, 4u);
  // Removal during a walk, taking the next link first.
  for (auto* n = t.Head(); n;) {
    // The link must be read before RemoveNode, because the node then leaves the list.
    auto* next = t.Next(n);
    if (n->key % 2) t.RemoveNode(n);
    n = next;
  }
  order.clear();
  for (auto* n : Walk(t)) order.push_back(n->key);
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 4}));
}

TEST(CKHashEx, TextKeys) {
  CKHashEx<CKSString, uint32_t> t(5, 0.5f, 1.0f);
  // 97 * 9 + 98 = 971, which the huge modulus leaves unchanged.
  EXPECT_EQ(t.Hash(CKSString("ab"), 0xffffffffu), static_cast<uint32_t>('a' * 9 + 'b'));
  // A byte above 127 counts as negative in the hash.
  EXPECT_EQ(t.Hash(CKSString("\xff"), 0xffffffffu), 0xffffffffu % 0xffffffffu);
  // Forty keys against a pool of five force growth, so the lookups below also cover rehashed text
  // keys.
  for (int i = 0; i < 40; ++i) {
    auto* n = t.Insert(CKSString::Sprintf("10.0.0.%d:5060", i));
    ASSERT_NE(n, nullptr);
    n->value = static_cast<uint32_t>(i);
  }
  EXPECT_EQ(t.Insert(CKSString("10.0.0.7:5060")), nullptr);
  ASSERT_NE(t.Find(CKSString("10.0.0.39:5060")), nullptr);
  EXPECT_EQ(t.Find(CKSString("10.0.0.39:5060"))->value, 39u);
  EXPECT_EQ(t.Find(CKSString("10.0.0.39:506")), nullptr);
  EXPECT_EQ(t.Remove(CKSString("10.0.0.3:5060")), 0);
  // 40 inserted less one removed; the refused duplicate adds nothing.
  EXPECT_EQ(t.Size(), 39u);
}

TEST(CKMultiHashEx, EqualKeysInInsertionOrder) {
  CKMultiHashEx<CKSString, int> t(5, 0.5f, 1.0f);
  static const char* kKeys[] = {"z9hG4bK1", "z9hG4bK2", "z9hG4bK1", "z9hG4bK3", "z9hG4bK1"};
  for (int i = 0; i < 5; ++i) {
    auto* n = t.Insert(CKSString(kKeys[i]));
    ASSERT_NE(n, nullptr);
    // The value records the insertion index, so "z9hG4bK1" holds 0, 2 and 4.
    n->value = i;
  }
  // Growth past the pool keeps equal keys in order after the rehash.
  for (int i = 0; i < 20; ++i) t.Insert(CKSString::Sprintf("other%d", i))->value = 100 + i;
  std::vector<int> found;
  for (auto* n = t.Find(CKSString("z9hG4bK1")); n; n = t.FindNext(n)) found.push_back(n->value);
  EXPECT_EQ(found, (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(t.FindNext(nullptr), nullptr);

  // The caller removes the node it wants; the others of the key stay.
  auto* second = t.FindNext(t.Find(CKSString("z9hG4bK1")));
  // This removes the entry with value 2, the middle one of its key.
  t.RemoveNode(second);
  found.clear();
  for (auto* n = t.Find(CKSString("z9hG4bK1")); n; n = t.FindNext(n)) found.push_back(n->value);
  EXPECT_EQ(found, (std::vector<int>{0, 4}));
  EXPECT_EQ(t.Remove(CKSString("z9hG4bK1")), 0) << "removes the first";
  EXPECT_EQ(t.Find(CKSString("z9hG4bK1"))->value, 4);
  EXPECT_EQ(t.Remove(CKSString("missing")), -1);
  // 5 + 20 inserted, less the two removed; the failed Remove changes nothing.
  EXPECT_EQ(t.Size(), 23u);
  // The entry with value 0 was the head until Remove took it.
  EXPECT_EQ(t.Head()->value, 1) << "ordered list follows insertion";
}

TEST(CKMultiHashEx, IntegerKeysAndOnRemove) {
  struct Counting : CKMultiHashEx<uint32_t, int> {
    Counting() : CKMultiHashEx<uint32_t, int>(5, 0.5f, 1.0f) {}
    // A base class destructor cannot reach this override, so only removals made while the object
    // is whole are counted.
    void OnRemove(Node*) override { ++removed; }
    int removed = 0;
  } t;
  for (uint32_t k : {4294967295u, 4294967295u, 3u}) t.Insert(k);
  int n = 0;
  for (auto* e = t.Find(4294967295u); e; e = t.FindNext(e)) ++n;
  EXPECT_EQ(n, 2);
  t.Remove(3);
  EXPECT_EQ(t.removed, 1);
  t.RemoveAll();
  // One from Remove and two from RemoveAll, which calls the hook for each entry still present.
  EXPECT_EQ(t.removed, 3);
}

}  // namespace
