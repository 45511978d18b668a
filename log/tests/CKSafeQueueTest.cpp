#include "CKSafeQueue.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct Item {
  int a;
  int b;
};

TEST(CKSafeQueue, PopBatchTakesWhatHasGatheredInOrder) {
  CKSafeQueue<Item> q;
  ASSERT_EQ(0, q.Init(8));
  Item out[8];
  EXPECT_EQ(-1, q.PopBatch(out, 0));
  EXPECT_EQ(-1, q.PopBatch(nullptr, 4));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, q.Push(Item{i, -i}));
  ASSERT_EQ(3, q.PopBatch(out, 3));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(i, out[i].a);
  EXPECT_EQ(2, q.Pending());
  // The freed slots are pushable again: the ring wraps.
  for (int i = 5; i < 11; ++i) ASSERT_EQ(0, q.Push(Item{i, -i}));
  EXPECT_EQ(8, q.Count());
  ASSERT_EQ(8, q.PopBatch(out, 8));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(i + 3, out[i].a);
  EXPECT_EQ(0, q.Pending());
}

TEST(CKSafeQueue, PopBatchAgainstAPusherLosesNothing) {
  CKSafeQueue<Item> q;
  ASSERT_EQ(0, q.Init(16));
  const int kItems = 20000;
  std::thread pusher([&q] {
    for (int i = 0; i < kItems; ++i) q.Push(Item{i, 0});
  });
  int next = 0;
  Item out[7];
  while (next < kItems) {
    const int n = q.PopBatch(out, 7);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i) ASSERT_EQ(next++, out[i].a);
  }
  pusher.join();
  EXPECT_EQ(0, q.Count());
}

}  // namespace
