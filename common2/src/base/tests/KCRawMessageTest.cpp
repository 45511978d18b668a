/*
 * Checks the buffer under a message: where it comes from, how it grows and what a copy owns. A
 * message may start on memory lent by the caller, but growth and copying move the bytes into a
 * block of its own. Failed or impossible growth must leave buffer and capacity as they were, which
 * is tested by swapping in an allocator that refuses everything.
 */
#include "KCRawMessage.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace {

void* failing_realloc(void*, size_t) { return nullptr; }

// Limits the failing allocator to a scope, so it is removed even when an ASSERT leaves the test
// early.
struct FailingAlloc {
  FailingAlloc() { cmn_test::set_message_realloc(failing_realloc); }
  ~FailingAlloc() { cmn_test::set_message_realloc(nullptr); }
};

TEST(KCRawMessage, ConstructionPicksTheBuffer) {
  unsigned char memory[64];
  struct Case {
    const char* what;
    void* memory;
    int size;
    int capacity;
  };
  const Case cases[] = {
      {"default size", nullptr, 0, 1024},
      {"asked size", nullptr, 10, 10},
      {"negative size gets no buffer", nullptr, -1, 0},
      {"caller memory", memory, 64, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KCRawMessage m(c.memory, c.size);
    EXPECT_EQ(m.capacity(), c.capacity);
    EXPECT_EQ(m.used(), 0u);
    if (c.memory) {
      EXPECT_EQ(m.buffer(), c.memory);
    }
  }
  // Stays in force to the end of the test, so it must come after the cases that need real
  // allocation.
  FailingAlloc fail;
  KCRawMessage none(nullptr, 0);
  EXPECT_EQ(none.capacity(), 0);
  EXPECT_EQ(none.buffer(), nullptr);
}

// Growth adds half the capacity, and adds the need as well when that is larger than the half: 1024
// with 512 gives 1536, but 513 gives 1024 + 512 + 513 = 2049.
TEST(KCRawMessage, GrowthByHalfOrByNeed) {
  struct Case {
    int capacity;
    int need;
    int grown;
  };
  const Case cases[] = {
      {1024, 1, 1536},
      {1024, 512, 1536},
      {1024, 513, 2049},
      {0, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.need);
    // The extra byte gives data() a real address at capacity 0; a null pointer would select the
    // default buffer instead.
    std::vector<unsigned char> memory(size_t(c.capacity) + 1, 0xAB);
    KCRawMessage m(memory.data(), c.capacity);
    ASSERT_EQ(m.grow(c.need), 1);
    EXPECT_EQ(m.capacity(), c.grown);
    EXPECT_NE(m.buffer(), memory.data());
    if (c.capacity) {
      EXPECT_EQ(m.buffer()[c.capacity - 1], 0xAB);  // bytes moved along
    }
    ASSERT_EQ(m.grow(c.need), 1);                                  // the heap block reallocates
  }
}

TEST(KCRawMessage, FailedGrowthKeepsTheBuffer) {
  unsigned char memory[16] = {1, 2, 3};
  KCRawMessage m(memory, 16);
  {
    FailingAlloc fail;
    EXPECT_EQ(m.grow(1), 0);
  }
  EXPECT_EQ(m.buffer(), memory);
  EXPECT_EQ(m.capacity(), 16);
  EXPECT_EQ(m.grow(-1), 0);
  // 16 + 0x7FFFFFFF does not fit in an int, so the request is refused.
  EXPECT_EQ(m.grow(0x7FFFFFFF), 0);
  EXPECT_EQ(m.capacity(), 16);
}

TEST(KCRawMessage, CopiesNeverShareTheCallerMemory) {
  unsigned char memory[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  KCRawMessage source(memory, 8);
  KCRawMessage copy(source);
  EXPECT_NE(copy.buffer(), memory);
  EXPECT_EQ(copy.capacity(), 8);
  EXPECT_EQ(memcmp(copy.buffer(), memory, 8), 0);

  // Starts with its own larger block, so assignment has to replace it and take the capacity of the
  // source, 8.
  KCRawMessage target(nullptr, 100);
  target = source;
  EXPECT_NE(target.buffer(), memory);
  EXPECT_EQ(target.capacity(), 8);
  EXPECT_EQ(memcmp(target.buffer(), memory, 8), 0);

  unsigned char* before = target.buffer();
  KCRawMessage& self = target;
  // Self-assignment must neither release nor replace the block it would copy from.
  target = self;
  EXPECT_EQ(target.buffer(), before);
  EXPECT_EQ(target.capacity(), 8);
}

}  // namespace
