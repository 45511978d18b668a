/*
 * Checks the buffer chain, a linked list of records that appends extend at the tail and pops empty
 * from the head. Copied bytes share blocks, while referenced memory, buffers with a cookie and
 * datagrams get records of their own. Appended bytes also count in a total shared by all chains,
 * so the tests compare it with a value taken at their start and expect that value again once the
 * records are popped and deleted.
 */
#include "ports/conn_buffer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <thread>
#include <vector>

#include "ports/conn_block_pool.h"
#include "platform/os/plat_clock.h"

namespace {

// Gives each test an empty chain and drains it afterwards, so a byte miscounted on the way in or
// out fails the test that caused it.
struct ChainTest : ::testing::Test {
  conn_chain_t chain;
  int64_t total_before = 0;
  void SetUp() override {
    conn_chain_init(&chain);
    total_before = conn_chain_total_bytes();
  }
  void TearDown() override {
    while (conn_buffer_t* r = conn_chain_pop(&chain)) conn_buffer_delete(r);
    EXPECT_EQ(conn_chain_total_bytes(), total_before);
  }
  int records() {
    int n = 0;
    for (conn_buffer_t* r = chain.head; r; r = r->next) ++n;
    return n;
  }
};

// The pattern repeats after 50 bytes, so data shifted by any distance that is not a multiple of 50
// fails a memcmp.
std::vector<char> bytes(int n, char seed) {
  std::vector<char> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<char>(seed + i % 50);
  return v;
}

}  // namespace

TEST_F(ChainTest, CopiesCoalesceIntoBlocks) {
  std::vector<char> a = bytes(10000, 'a'), b = bytes(10000, 'A');
  ASSERT_EQ(conn_chain_append(&chain, a.data(), 10000, 1, nullptr), 0);
  ASSERT_EQ(conn_chain_append(&chain, b.data(), 10000, 1, nullptr), 0);
  // The first copy opens a block of 16384 bytes and leaves 6384 free. The second fills those and
  // puts its other 10000 - 6384 = 3616 bytes into a new block.
  ASSERT_EQ(records(), 2);
  EXPECT_EQ(chain.head->used, 16384);
  EXPECT_EQ(chain.head->capacity, 16384);
  EXPECT_EQ(chain.tail->used, 3616);
  EXPECT_EQ(chain.tail->capacity, 16384);
  EXPECT_EQ(chain.bytes, 20000);
  EXPECT_EQ(conn_chain_total_bytes() - total_before, 20000);
  // The bytes arrive in order across the seam.
  EXPECT_EQ(memcmp(chain.head->data, a.data(), 10000), 0);
  EXPECT_EQ(memcmp(chain.head->data + 10000, b.data(), 6384), 0);
  EXPECT_EQ(memcmp(chain.tail->data, b.data() + 6384, 3616), 0);
}

TEST_F(ChainTest, LargeCopyMakesOneRecordOfItsSize) {
  std::vector<char> a = bytes(40000, 'x');
  ASSERT_EQ(conn_chain_append(&chain, a.data(), 40000, 1, nullptr), 0);
  ASSERT_EQ(records(), 1);
  // A copy larger than a block gets one record of exactly its size, not three chained blocks.
  EXPECT_EQ(chain.head->capacity, 40000);
  EXPECT_EQ(chain.head->used, 40000);
  EXPECT_NE(chain.head->data, a.data());
}

TEST_F(ChainTest, CookieNeverMergesNorCopies) {
  std::vector<char> a = bytes(100, 'a'), b = bytes(100, 'b'), c = bytes(100, 'c');
  int cookie = 0;
  ASSERT_EQ(conn_chain_append(&chain, a.data(), 100, 1, nullptr), 0);  // room left in its block
  // The cookie overrides the copy argument of 1: the record points at the caller's memory, which
  // must therefore stay valid as long as the record does. With owned at 0 that memory remains the
  // caller's to free.
  ASSERT_EQ(conn_chain_append(&chain, b.data(), 100, 1, &cookie), 0);
  ASSERT_EQ(records(), 2);
  EXPECT_EQ(chain.tail->data, b.data());
  EXPECT_EQ(chain.tail->cookie, &cookie);
  EXPECT_EQ(chain.tail->owned, 0);
  EXPECT_EQ(chain.tail->capacity, 100);
  // Nor does later copied data go into the caller's buffer.
  ASSERT_EQ(conn_chain_append(&chain, c.data(), 100, 1, nullptr), 0);
  EXPECT_EQ(records(), 3);
  // The head still has 16284 bytes free, but filling them now would put c ahead of b, so a new
  // record is opened instead.
  EXPECT_EQ(chain.head->used, 100);
  EXPECT_EQ(chain.bytes, 300);
}

TEST_F(ChainTest, WithoutCopyTheCallersDataIsReferenced) {
  std::vector<char> a = bytes(10, 'a');
  ASSERT_EQ(conn_chain_append(&chain, a.data(), 10, 0, nullptr), 0);
  EXPECT_EQ(chain.head->data, a.data());
  // With capacity equal to the used size, a later copy finds no room to write into the caller's
  // memory.
  EXPECT_EQ(chain.head->capacity, chain.head->used);
  EXPECT_EQ(conn_chain_append(&chain, nullptr, 5, 1, nullptr), 1014);
  EXPECT_EQ(conn_chain_append(&chain, a.data(), -1, 1, nullptr), 1014);
}

TEST_F(ChainTest, VectorCarriesTheCookieOnItsLastBuffer) {
  std::vector<char> a = bytes(10, 'a'), b = bytes(20, 'b');
  conn_iobuf_t v[2] = {{a.data(), 10}, {b.data(), 20}};
  int cookie = 0;
  ASSERT_EQ(conn_chain_append_vector(&chain, v, 2, &cookie), 0);
  ASSERT_EQ(records(), 2);
  // Records leave in order, so a cookie on the last buffer alone is enough to mark the end of the
  // whole vector.
  EXPECT_EQ(chain.head->cookie, nullptr);
  EXPECT_EQ(chain.head->data, a.data());  // with a cookie nothing is copied
  EXPECT_EQ(chain.tail->cookie, &cookie);
  while (conn_buffer_t* r = conn_chain_pop(&chain)) conn_buffer_delete(r);
  ASSERT_EQ(conn_chain_append_vector(&chain, v, 2, nullptr), 0);
  ASSERT_EQ(records(), 1);  // copies coalesce
  EXPECT_EQ(chain.bytes, 30);
}

TEST_F(ChainTest, DatagramsKeepTheirAddress) {
  std::vector<char> a = bytes(10, 'a'), b = bytes(20, 'b');
  conn_iobuf_t v[2] = {{a.data(), 10}, {b.data(), 20}};
  CONN_ADDRESS host;
  ConnInitHostPortAddress(&host, "h", 1);
  // A datagram needs a ready socket address: a host name with a port, or no address at all, is
  // refused with 1012.
  EXPECT_EQ(conn_chain_append_datagrams(&chain, v, 2, nullptr, &host), 1012);
  EXPECT_EQ(conn_chain_append_datagrams(&chain, v, 2, nullptr, nullptr), 1012);
  uint8_t sa[16] = {2, 0, 0x13, 0xc4, 10, 0, 0, 1};
  CONN_ADDRESS to;
  ASSERT_EQ(ConnInitSocketAddress(&to, sa, sizeof(sa)), 0);
  ASSERT_EQ(conn_chain_append_datagrams(&chain, v, 2, nullptr, &to), 0);
  ASSERT_EQ(records(), 2);  // one record each, never merged
  for (conn_buffer_t* r = chain.head; r; r = r->next) {
    EXPECT_EQ(r->addressLength, 16);
    EXPECT_EQ(memcmp(r->address, sa, 16), 0);
    // The bytes are the record's own, so the caller may reuse its buffers after the append.
    EXPECT_EQ(r->owned, 1);
  }
  EXPECT_EQ(chain.bytes, 30);
}

TEST_F(ChainTest, ExpiryByAge) {
  plat::fake_clock_set(1000000, 1);
  // An empty chain has nothing that can age, so even a limit of zero does not expire it.
  EXPECT_FALSE(conn_chain_expired(&chain, 0));
  conn_chain_append(&chain, "x", 1, 1, nullptr);
  plat::fake_clock_advance(5000);
  // The clock advances in milliseconds and the limit is in seconds. An age of exactly 5 is still
  // within a limit of 5; at 6 the chain has expired.
  EXPECT_FALSE(conn_chain_expired(&chain, 5));
  plat::fake_clock_advance(1000);
  EXPECT_TRUE(conn_chain_expired(&chain, 5));
  plat::fake_clock_clear();
}

TEST_F(ChainTest, RecordsAreCountedAndBlocksRecycled) {
  int before = conn_buffer_count();
  // Empties the cache, so the count of 1 below can only come from this record's block.
  conn_block_flush();
  conn_buffer_t* r = conn_buffer_new(16384);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(conn_buffer_count(), before + 1);
  char* data = r->data;
  conn_buffer_delete(r);
  EXPECT_EQ(conn_buffer_count(), before);
  EXPECT_EQ(conn_block_cached(), 1);
  r = conn_buffer_new(16384);
  EXPECT_EQ(r->data, data);  // the cached block comes back
  conn_buffer_delete(r);
  r = conn_buffer_wrap("abc", 3, 1, nullptr);
  EXPECT_EQ(r->used, 3);
  EXPECT_EQ(r->capacity, 3);
  EXPECT_EQ(memcmp(r->data, "abc", 3), 0);
  conn_buffer_delete(r);
}

// Each thread owns its chain (chains are used under their owner's lock); the byte
// total is shared by all of them, so lost updates would show in it.
TEST(ConnChainThreads, GlobalByteCounterStaysExact) {
  const int64_t before = conn_chain_total_bytes();
  constexpr int kThreads = 8;
  conn_chain_t chains[kThreads];
  int64_t kept[kThreads] = {0};
  std::vector<char> data(3000, 'd');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      conn_chain_t* c = &chains[t];
      conn_chain_init(c);
      for (int i = 0; i < 2000; ++i) {
        // Sizes run from 1 to 3000, and i & 1 alternates between referenced and copied appends, so
        // both paths update the total from eight threads at once. The referenced records point
        // into data, which must outlive them.
        conn_chain_append(c, data.data(), 1 + (i * 37 + t) % 3000, i & 1, nullptr);
        // Popping on every third pass mixes subtractions with the additions while the chain still
        // keeps records for the final sum.
        if (i % 3 == 0)
          if (conn_buffer_t* r = conn_chain_pop(c)) conn_buffer_delete(r);
      }
      // Each thread writes only its own slot, and the main thread reads the slots after the joins,
      // so no lock is needed.
      kept[t] = c->bytes;
    });
  }
  for (auto& th : threads) th.join();
  int64_t sum = 0;
  for (int64_t k : kept) sum += k;
  EXPECT_EQ(conn_chain_total_bytes() - before, sum);
  // Joining a thread twice throws, so the finished ones are dropped before the vector is used
  // again.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (conn_buffer_t* r = conn_chain_pop(&chains[t])) conn_buffer_delete(r);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(conn_chain_total_bytes(), before);
}
