/*
 * Exercises an integer-keyed hash map through its public calls: the sizes Init settles on, growth
 * when an insert finds no node left, lookup, removal and iteration in insertion order. Each map
 * gets its Init before anything else is asked of it, and Insert answers null both for a key
 * already present and when no node can be had. The last test swaps in an allocator with a
 * countdown, so that a chosen allocation fails and the state left behind can be examined.
 */
#include "CKIntMap.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

typedef CKIntMap<int> Map;

std::vector<int> keys_of(const Map& m) {
  std::vector<int> keys;
  for (Map::Node* n = m.First(); n; n = Map::Next(n)) keys.push_back(n->key);
  return keys;
}

TEST(CKIntMap, InitialNodesOutsideTheLimitsBecomeAHundred) {
  struct Case {
    const char* what;
    int initial;
    int total;
  };
  const Case cases[] = {{"zero", 0, 100}, {"negative", -4, 100}, {"above the limit", 102401, 100},
                        {"one", 1, 1}, {"the limit", 102400, 102400}};
  for (const Case& c : cases) {
    Map m;
    ASSERT_EQ(m.Init(c.initial, 5), 0) << c.what;
    EXPECT_EQ(m.Total(), c.total) << c.what;
    EXPECT_EQ(m.Buckets(), c.total) << c.what;
  }
}

TEST(CKIntMap, AMapAtTheLimitCannotGrow) {
  Map m;
  ASSERT_EQ(m.Init(102400, 5), 0);
  EXPECT_EQ(m.Grow(1), -1);
  EXPECT_EQ(m.Total(), 102400);
  for (int k = 0; k < 102400; ++k) ASSERT_NE(m.Insert(k), nullptr) << k;
  EXPECT_EQ(m.Insert(102400), nullptr) << "no node left and none can be made";
  EXPECT_TRUE(m.Valid());
}

TEST(CKIntMap, SixInsertsIntoFiveGrowByTheStepAndAllAreFound) {
  Map m;
  ASSERT_EQ(m.Init(5, 5), 0);
  for (int k = 1; k <= 6; ++k) {
    Map::Node* n = m.Insert(k * 7);
    ASSERT_NE(n, nullptr);
    n->value = k;
  }
  // The sixth insert finds the 5 nodes used up and adds the step of 5, giving 10, and the bucket
  // count follows. The finds below show that keys inserted before the growth are still reached
  // after it.
  EXPECT_EQ(m.Total(), 10);
  EXPECT_EQ(m.Buckets(), 10);
  EXPECT_EQ(m.Count(), 6);
  for (int k = 1; k <= 6; ++k) {
    Map::Node* n = m.Find(k * 7);
    ASSERT_NE(n, nullptr) << k;
    EXPECT_EQ(n->value, k);
  }
  EXPECT_EQ(m.Insert(14), nullptr) << "a key already present";
  EXPECT_EQ(m.Has(15), 0);
}

TEST(CKIntMap, IterationFollowsInsertionOrderAfterARemoval) {
  Map m;
  ASSERT_EQ(m.Init(3, 3), 0);
  m.Insert(30);
  m.Insert(10);
  m.Insert(20);
  ASSERT_EQ(m.Remove(m.Find(10)), 0);
  EXPECT_EQ(keys_of(m), (std::vector<int>{30, 20}));
  EXPECT_EQ(m.Has(10), 0);
  EXPECT_EQ(m.Remove(nullptr), -1);
  ASSERT_NE(m.Insert(10), nullptr) << "the node is reused";
  EXPECT_EQ(keys_of(m), (std::vector<int>{30, 20, 10}));
  m.Clear();
  EXPECT_TRUE(keys_of(m).empty());
  EXPECT_EQ(m.Count(), 0);
  EXPECT_EQ(m.Find(30), nullptr);
}

TEST(CKIntMap, NegativeKeysTakeTheirUnsignedBucket) {
  Map m;
  ASSERT_EQ(m.Init(7, 7), 0);
  // 4294967295 is 7 * 613566756 + 3, so key -1 lands in bucket 3. Key 3 shares that bucket, and
  // the last check shows that sharing it is not enough to be found.
  EXPECT_EQ(m.BucketOf(-1), 4294967295u % 7u);
  ASSERT_NE(m.Insert(-1), nullptr);
  EXPECT_EQ(m.Has(-1), 1);
  EXPECT_EQ(m.Has(int32_t(4294967295u % 7u)), 0);
}

// Fails every allocation once the countdown has run out.
struct FailingHeap {
  static int left;
  static void* Alloc(size_t n) { return left-- > 0 ? malloc(n) : nullptr; }
  static void Free(void* p) { free(p); }
};
int FailingHeap::left = 0;

TEST(CKIntMap, ABucketArrayThatCannotBeMadeLeavesTheMapInvalid) {
  typedef CKIntMap<int, FailingHeap> FMap;
  FailingHeap::left = 1000;
  FMap m;
  ASSERT_EQ(m.Init(2, 2), 0);  // 2 nodes and the buckets
  ASSERT_NE(m.Insert(1), nullptr);
  ASSERT_NE(m.Insert(2), nullptr);
  // Both nodes are in use, so this insert has to grow by 2: the countdown lets two allocations
  // through at 2 and 1, and the bucket array meets 0 and gets null.
  FailingHeap::left = 2;  // the two new nodes, not the buckets
  EXPECT_EQ(m.Insert(3), nullptr);
  EXPECT_FALSE(m.Valid());
  EXPECT_EQ(m.Count(), 0);
  EXPECT_EQ(m.Find(1), nullptr);
  EXPECT_EQ(m.Has(2), 0);
  FailingHeap::left = 1000;
  EXPECT_EQ(m.Insert(4), nullptr);
  EXPECT_EQ(m.Grow(4), -1);
  EXPECT_EQ(m.Remove(nullptr), -1);
  EXPECT_EQ(m.First(), nullptr);

  FailingHeap::left = 0;
  FMap none;
  EXPECT_EQ(none.Init(3, 3), -1) << "no node at all";
  EXPECT_FALSE(none.Valid());
  EXPECT_EQ(none.Insert(1), nullptr);
  FailingHeap::left = 1000;
}

}  // namespace
