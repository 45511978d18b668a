#include "CKSafeQueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

// Four pushers against a ring of 4: they block on the full ring over and over, the
// popper blocks on the empty one; every element arrives once, each pusher's in order.
TEST(CKSafeQueue, PushersBlockedOnAFullRingLoseNothingAndKeepTheirOrder) {
  CKSafeQueue<Item> q;
  ASSERT_EQ(0, q.Init(4));
  const int kPushers = 4;
  const int kEach = 5000;
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p)
    pushers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) q.Push(Item{p, i});
    });
  std::vector<int> next(kPushers, 0);
  int total = 0;
  Item out[3];
  while (total < kPushers * kEach) {
    int n = 1;
    if (total % 2)
      ASSERT_EQ(0, q.Pop(&out[0]));
    else
      n = q.PopBatch(out, 3);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i) {
      ASSERT_GE(out[i].a, 0);
      ASSERT_LT(out[i].a, kPushers);
      ASSERT_EQ(next[out[i].a]++, out[i].b);
    }
    total += n;
  }
  for (std::thread& t : pushers) t.join();
  EXPECT_EQ(0, q.Count());
  EXPECT_EQ(0, q.Pending());
}

// Elements still queued at Clear are handed to Dispose, once each.
TEST(CKSafeQueue, ClearDisposesWhatIsQueued) {
  struct Counting : CKSafeQueue<Item> {
    int disposed = 0;
    void Dispose(Item&) override { ++disposed; }
  } q;
  ASSERT_EQ(0, q.Init(8));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, q.Push(Item{i, 0}));
  Item one;
  ASSERT_EQ(0, q.Pop(&one));
  q.Clear();
  EXPECT_EQ(4, q.disposed);
  EXPECT_EQ(-1, q.Push(Item{0, 0}));
}

}  // namespace
