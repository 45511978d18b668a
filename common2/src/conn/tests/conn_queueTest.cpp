/*
 * Checks a doubly linked queue of data blocks, each tagged with a socket, through putting,
 * getting, removing or moving by socket, and joining two queues. Nodes belong to the queue until
 * conn_queue_get hands them to the caller, who must free them. Most tests compare the sockets in
 * order and verify the links in both directions, and the last one runs several threads on one
 * queue.
 */
#include "ports/conn_queue.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

struct QueueTest : ::testing::Test {
  conn_queue q{nullptr, nullptr};
  // Frees whatever a test leaves queued, so only nodes taken out need freeing by hand.
  void TearDown() override { conn_queue_clear(&q); }
};

// Sockets in order, checking both directions of the links.
std::vector<int> sockets(const conn_queue& q) {
  std::vector<int> v;
  // Trails one node behind n, so it ends on the final node, or on null for an empty queue, and
  // must then equal q.last.
  const conn_queue_node* prev = nullptr;
  for (const conn_queue_node* n = q.first; n; prev = n, n = n->next) {
    EXPECT_EQ(n->prev, prev);
    v.push_back(n->socket);
  }
  EXPECT_EQ(q.last, prev);
  return v;
}

}  // namespace

TEST_F(QueueTest, EmptyAndOnlyNode) {
  EXPECT_EQ(conn_queue_get(&q), nullptr);
  EXPECT_EQ(q.first, nullptr);
  EXPECT_EQ(q.last, nullptr);
  EXPECT_EQ(conn_queue_is_empty(&q), 1);
  // The final 1 asks for a copy, so freeing the node never touches the string literal.
  conn_queue_node* n = conn_queue_put(&q, const_cast<char*>("abc"), 3, 7, 1);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->time, 0);
  EXPECT_EQ(memcmp(n->data, "abc", 3), 0);
  EXPECT_EQ(conn_queue_is_empty(&q), 0);
  EXPECT_EQ(conn_queue_get(&q), n);
  EXPECT_EQ(q.first, nullptr);
  EXPECT_EQ(q.last, nullptr);
  // A node taken out no longer points into the queue.
  EXPECT_EQ(n->next, nullptr);
  conn_queue_free_node(n);
}

TEST_F(QueueTest, RemoveSocketKeepsTheLinks) {
  for (int s : {1, 2, 3}) conn_queue_put(&q, nullptr, 0, s, 1);
  conn_queue_remove_socket(&q, 2);
  EXPECT_EQ(sockets(q), (std::vector<int>{1, 3}));
  // The queue is now 1 3 1 4 1, so the next removal hits both ends and the middle.
  for (int s : {1, 4, 1}) conn_queue_put(&q, nullptr, 0, s, 1);
  conn_queue_remove_socket(&q, 1);  // first, middle and last at once
  EXPECT_EQ(sockets(q), (std::vector<int>{3, 4}));
  conn_queue_remove_socket(&q, 3);
  conn_queue_remove_socket(&q, 4);
  EXPECT_EQ(sockets(q), (std::vector<int>{}));
  conn_queue_remove_socket(nullptr, 1);
}

TEST_F(QueueTest, MoveSocketKeepsBothOrders) {
  conn_queue dst{nullptr, nullptr};
  conn_queue_put(&dst, nullptr, 0, 9, 1);
  const int order[] = {5, 6, 5, 7, 5, 6};
  for (int i = 0; i < 6; ++i) {
    conn_queue_node* n = conn_queue_put(&q, nullptr, 0, order[i], 1);
    n->length = i;  // the arrival index marks each node
  }
  // Nodes 0, 2 and 4 carry socket 5 and move behind the 9 already in dst; nodes 1, 3 and 5 stay.
  // Arrival order is kept on both sides, which the socket numbers alone could not show.
  conn_queue_move_socket(&dst, &q, 5);
  EXPECT_EQ(sockets(dst), (std::vector<int>{9, 5, 5, 5}));
  EXPECT_EQ(sockets(q), (std::vector<int>{6, 7, 6}));
  std::vector<int> moved, left;
  // Starts at the second node to skip the 9, which carries no arrival index.
  for (conn_queue_node* n = dst.first->next; n; n = n->next) moved.push_back(n->length);
  for (conn_queue_node* n = q.first; n; n = n->next) left.push_back(n->length);
  EXPECT_EQ(moved, (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(left, (std::vector<int>{1, 3, 5}));
  conn_queue_move_socket(&dst, nullptr, 5);
  conn_queue_move_socket(nullptr, &q, 6);  // nothing lost without a destination
  EXPECT_EQ(sockets(q), (std::vector<int>{6, 7, 6}));
  // The fixture clears only its own queue.
  conn_queue_clear(&dst);
}

TEST_F(QueueTest, AppendMovesAllNodesAtOnce) {
  conn_queue src{nullptr, nullptr};
  conn_queue_append(&q, &src);  // empty source
  EXPECT_EQ(sockets(q), (std::vector<int>{}));
  for (int s : {1, 2}) conn_queue_put(&src, nullptr, 0, s, 1);
  conn_queue_append(&q, &src);
  EXPECT_EQ(sockets(q), (std::vector<int>{1, 2}));
  EXPECT_EQ(conn_queue_is_empty(&src), 1);
  for (int s : {3, 4}) conn_queue_put(&src, nullptr, 0, s, 1);
  // This time the target is not empty, so the joint between 2 and 3 has to be linked in both
  // directions.
  conn_queue_append(&q, &src);
  EXPECT_EQ(sockets(q), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(src.first, nullptr);
  EXPECT_EQ(src.last, nullptr);
}

TEST_F(QueueTest, NodePutWithoutCopyOwnsTheBlock) {
  // With the copy flag 0 the node takes over this very block, so it must come from malloc and must
  // not be freed here.
  char* block = static_cast<char*>(malloc(64));
  strcpy(block, "payload");
  conn_queue_node* n = conn_queue_put(&q, block, 8, 3, 0);
  EXPECT_EQ(n->data, block);
  conn_queue_node* got = conn_queue_get(&q);
  conn_queue_free_node(got);  // frees the block too (ASan reports a leak otherwise)
  conn_queue_free_node(nullptr);
}

TEST_F(QueueTest, NullQueueIsTracedAndIgnored) {
  EXPECT_EQ(conn_queue_put(nullptr, nullptr, 0, 1, 1), nullptr);
  conn_queue_put_node(nullptr, nullptr);
  conn_queue_put_node(&q, nullptr);
  // A missing queue counts as empty.
  EXPECT_EQ(conn_queue_is_empty(nullptr), 1);
  EXPECT_EQ(conn_queue_get(nullptr), nullptr);
  conn_queue_clear(nullptr);
}

TEST(ConnQueueThreads, ProducersAndConsumersLoseNothing) {
  conn_queue q{nullptr, nullptr};
  constexpr int kProducers = 4, kPerProducer = 1000, kTotal = kProducers * kPerProducer;
  std::atomic<int> taken{0};
  std::vector<std::vector<int>> seen(2);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Each id is unique: producer 2 at i = 5 gives 2005, and all of them together cover 0 to
        // 3999.
        int id = p * kPerProducer + i;
        // The copy is needed because id goes out of scope before a consumer reads it.
        conn_queue_put(&q, &id, sizeof(id), p, 1);
      }
    });
  for (int c = 0; c < 2; ++c)
    threads.emplace_back([&, c] {
      while (taken.load() < kTotal) {
        conn_queue_node* n = conn_queue_get(&q);
        // Null means empty at this moment, not finished; only the shared count of taken nodes ends
        // the loop.
        if (!n) {
          std::this_thread::yield();
          continue;
        }
        int id;
        memcpy(&id, n->data, sizeof(id));
        // Each consumer writes to its own vector, so no lock is needed, and the vectors are read
        // only after the join.
        seen[static_cast<size_t>(c)].push_back(id);
        conn_queue_free_node(n);
        taken.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  std::set<int> all;
  size_t count = 0;
  for (auto& v : seen) {
    count += v.size();
    all.insert(v.begin(), v.end());
  }
  // The total counts repeats while the set drops them, so both being 4000 means each id arrived
  // exactly once.
  EXPECT_EQ(count, static_cast<size_t>(kTotal));  // none duplicated
  EXPECT_EQ(all.size(), static_cast<size_t>(kTotal));  // none lost
  EXPECT_EQ(conn_queue_is_empty(&q), 1);
}
