/*
 * Drives the spooled queue through its three stores: the ring in memory, spill files on disk and
 * the list waiting to be written. With 2500 blocks pushed into a queue set up for 1000, the tests
 * check where the elements lie, that they come back in push order singly or in batches, and what
 * is lost when a spill file is spoiled.
 */
#include "CKSafeSpooledQueue.h"

#include <glob.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// A glob without a match returns non-zero, which counts as no files, so the tests can ask for 0
// after draining.
int spill_files(const std::string& base) {
  glob_t g;
  const int r = glob((base + "-*-*.qsp").c_str(), 0, nullptr, &g);
  const int n = r == 0 ? int(g.gl_pathc) : 0;
  globfree(&g);
  return n;
}

// The second int is the complement of the first, so a block damaged on its way through a file
// shows. Whoever pops an element frees its block.
void push_all(CKSafeSpooledQueue<TKSSQueuePackedData>* queue, int n) {
  for (int i = 0; i < n; ++i) {
    int* block = static_cast<int*>(malloc(sizeof(int) * 2));
    block[0] = i;
    block[1] = ~i;
    ASSERT_EQ(0, queue->Push(TKSSQueuePackedData{int(sizeof(int) * 2), block}));
  }
}

TEST(CKSafeSpooledQueue, SpillsPastCapacityAndPopsInPushOrder) {
  const std::string base = std::string(::testing::TempDir()) + "logstartup";
  CKSafeSpooledQueue<TKSSQueuePackedData> queue;
  ASSERT_EQ(0, queue.Init(1000, base.c_str(), 3));
  push_all(&queue, 2500);
  // 999 in the ring, 1000 in the one file and 501 on the write list make up the 2500.
  EXPECT_EQ(999, queue.InMemory());
  EXPECT_EQ(1, queue.FilesWritten());
  EXPECT_EQ(501, queue.WriteListCount());
  EXPECT_EQ(1, spill_files(base));
  EXPECT_EQ(2500, queue.Count());

  for (int i = 0; i < 2500; ++i) {
    TKSSQueuePackedData e{0, nullptr};
    ASSERT_EQ(0, queue.Pop(&e)) << i;
    ASSERT_EQ(int(sizeof(int) * 2), e.length);
    const int* block = static_cast<const int*>(e.data);
    EXPECT_EQ(i, block[0]);
    EXPECT_EQ(~i, block[1]);
    free(e.data);
  }
  EXPECT_EQ(0, queue.Count());
  EXPECT_EQ(0, spill_files(base));
}

TEST(CKSafeSpooledQueue, SpillFileWithoutMarkerIsDiscarded) {
  const std::string base = std::string(::testing::TempDir()) + "logspoiled";
  CKSafeSpooledQueue<TKSSQueuePackedData> queue;
  ASSERT_EQ(0, queue.Init(1000, base.c_str(), 3));
  push_all(&queue, 2500);
  glob_t g;
  ASSERT_EQ(0, glob((base + "-*-0.qsp").c_str(), 0, nullptr, &g));
  FILE* f = fopen(g.gl_pathv[0], "r+b");
  globfree(&g);
  ASSERT_TRUE(f);
  // Opened with r+b, the file keeps its length and only its first byte is overwritten.
  fputc(0, f);
  fclose(f);
  // The ring's 999, then the write list's 501: the spilled 1000 are gone.
  std::vector<int> got;
  TKSSQueuePackedData e{0, nullptr};
  while (queue.Count() > 0 && queue.Pop(&e) == 0) {
    got.push_back(static_cast<const int*>(e.data)[0]);
    free(e.data);
  }
  ASSERT_EQ(1500u, got.size());
  EXPECT_EQ(998, got[998]);
  // Index 999 is the first element after the ring's 0 to 998; the lost file held 999 to 1998.
  EXPECT_EQ(1999, got[999]);
  EXPECT_EQ(2499, got.back());
  EXPECT_EQ(0, spill_files(base));
}

TEST(CKSafeSpooledQueue, PopAllTakesMemoryAndRefillsInPushOrder) {
  const std::string base = std::string(::testing::TempDir()) + "logpopall";
  using Queue = CKSafeSpooledQueue<TKSSQueuePackedData>;
  Queue queue;
  ASSERT_EQ(0, queue.Init(1000, base.c_str(), 3));
  push_all(&queue, 2500);
  Queue::ElementList list;
  std::vector<int> got;
  std::vector<int> batches;
  while (queue.Count() > 0) {
    const int n = queue.PopAll(&list);
    ASSERT_GT(n, 0);
    batches.push_back(n);
    TKSSQueuePackedData e{0, nullptr};
    while (queue.TakeFrom(&list, &e)) {
      got.push_back(static_cast<const int*>(e.data)[0]);
      free(e.data);
    }
  }
  ASSERT_EQ(2500u, got.size());
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(i, got[size_t(i)]);
  // Each batch is at most what the ring holds.
  EXPECT_EQ(999, batches[0]);
  EXPECT_EQ(3u, batches.size());
  EXPECT_EQ(0, spill_files(base));
}

}  // namespace
