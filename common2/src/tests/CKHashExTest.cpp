/*
 * Checks the hash table's prime bucket sizes, its growth in blocks and its insertion-ordered node
 * list, which must survive collisions, removals and clearing.
 */
#include "CKHashEx.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CKHashEx, PrimeTableAndBuckets) {
  EXPECT_EQ(ckhash::kPrimes[0], 3u);
  EXPECT_EQ(ckhash::kPrimes[63], 13316089u);
  // Starts at 1 because each prime is compared with the one before it; strict order also rules out
  // duplicates.
  for (int i = 1; i < 64; ++i) EXPECT_LT(ckhash::kPrimes[i - 1], ckhash::kPrimes[i]) << i;
  CKHashEx<unsigned int, int> table(4096, 0.5, 1.0);
  EXPECT_EQ(table.BucketCount(), 4099u);
  EXPECT_EQ(table.NodeCount(), 4096u);
}

TEST(CKHashEx, InsertFindRemoveInInsertionOrder) {
  CKHashEx<unsigned int, int> table(4, 0.5, 1.0);
  // With 5 buckets, 7, 2, 12, 17 and 22 all leave remainder 2; with 11 the seven keys leave
  // different remainders.
  EXPECT_EQ(table.BucketCount(), 5u);
  // Colliding keys (same bucket) and growth past the first block.
  static const unsigned kKeys[] = {7, 2, 12, 17, 3, 22, 9};
  for (unsigned k : kKeys) ASSERT_NE(table.Insert(k, static_cast<int>(k) * 10), nullptr) << k;
  EXPECT_EQ(table.Insert(12, 0), nullptr) << "a present key is refused";
  EXPECT_EQ(table.NodeCount(), 8u);  // 4, then 2 and 2 more
  EXPECT_EQ(table.BucketCount(), 11u);
  for (unsigned k : kKeys) {
    ASSERT_NE(table.Find(k), nullptr) << k;
    EXPECT_EQ(table.Find(k)->value, static_cast<int>(k) * 10);
  }
  EXPECT_EQ(table.Remove(17), 0);
  EXPECT_EQ(table.Remove(17), -1);
  EXPECT_EQ(table.Find(17), nullptr);
  std::vector<unsigned> order;
  for (auto* n = table.Head(); n; n = table.Next(n)) order.push_back(n->key);
  EXPECT_EQ(order, (std::vector<unsigned>{7, 2, 12, 3, 22, 9}));
  // Passing false puts the node at the head instead of the tail.
  table.Insert(1, 1, false);
  EXPECT_EQ(table.Head()->key, 1u);
  table.Clear();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.Head(), nullptr);
  // 17 is accepted again, so a cleared table stays usable.
  EXPECT_NE(table.Insert(17, 1), nullptr);
}

}  // namespace
