/*
 * Tests a heap that holds pointers to the caller's items, gives out the smallest key first and
 * writes each item's slot into its `heapIndex`. That slot lets `Remove` take out an item from any
 * position, and 0 means the item is not in the heap.
 */
#include "instance/ConnPriorityQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

struct Item {
  long long due;
  int heapIndex;
};

TEST(ConnPriorityQueue, PopsInKeyOrderAndTracksPositions) {
  std::mt19937 rng(7);
  std::vector<Item> items(1000);
  ConnPriorityQueue<Item, long long> heap;
  for (Item& item : items) {
    item.due = static_cast<long long>(rng() % 5000);
    ASSERT_TRUE(heap.Push(&item));
  }
  EXPECT_EQ(heap.Size(), 1000);
  // The capacity doubles from 128: 256, 512, then 1024, the first size that holds 1000 items
  // beside the unused slot.
  EXPECT_EQ(heap.Capacity(), 1024);
  for (const Item& item : items) {
    ASSERT_GE(item.heapIndex, 1);
    ASSERT_LE(item.heapIndex, heap.Size());
  }
  // Keys here are 0 or more, so -1 lies below the first one popped.
  long long last = -1;
  while (Item* item = heap.Pop()) {
    EXPECT_GE(item->due, last);
    EXPECT_EQ(item->heapIndex, 0) << "out of the heap";
    last = item->due;
  }
  EXPECT_EQ(heap.Size(), 0);
  EXPECT_EQ(heap.Top(), nullptr);
}

TEST(ConnPriorityQueue, RemoveFromAnyPosition) {
  std::mt19937 rng(11);
  std::vector<Item> items(500);
  ConnPriorityQueue<Item, long long> heap;
  for (Item& item : items) {
    item.due = static_cast<long long>(rng() % 100000);
    heap.Push(&item);
  }
  std::vector<long long> kept;
  for (size_t i = 0; i < items.size(); ++i) {
    // Pushes are finished before this loop, so removals hit inner nodes and leaves of a full heap.
    if (i % 3 == 1) {
      heap.Remove(&items[i]);
      EXPECT_EQ(items[i].heapIndex, 0);
    } else {
      kept.push_back(items[i].due);
    }
  }
  Item outside{1, 0};
  heap.Remove(&outside);  // not in the heap: nothing happens
  ASSERT_EQ(heap.Size(), static_cast<int>(kept.size()));
  std::sort(kept.begin(), kept.end());
  std::vector<long long> popped;
  while (Item* item = heap.Pop()) popped.push_back(item->due);
  EXPECT_EQ(popped, kept);
}

TEST(ConnPriorityQueue, GrowsWhenTheCountReachesTheLength) {
  // All keys are equal, so position depends on push order alone.
  std::vector<Item> items(128, Item{5, 0});
  ConnPriorityQueue<Item, long long> heap;
  for (int i = 0; i < 127; ++i) heap.Push(&items[static_cast<size_t>(i)]);
  EXPECT_EQ(heap.Capacity(), 128) << "index 0 is unused, so 127 fit";
  heap.Push(&items[127]);
  EXPECT_EQ(heap.Capacity(), 256);
  EXPECT_EQ(heap.Top(), &items[0]) << "equal keys are never swapped";
}

}  // namespace
