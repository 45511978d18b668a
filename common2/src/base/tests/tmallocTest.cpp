/*
 * Drives the tmalloc family through normal use, running out of memory and the final line that ends
 * the program. The tests swap in failing_alloc as the raw allocator and a handler whose answers
 * come from a script, then run one table of allocators through the same steps. A test must set
 * g_answers, g_failures and the handler before it allocates; the fixture clears the hooks and
 * counters afterwards. Where the program has to end, the setup happens inside the death-test
 * statement, so it takes effect in the child and the parent stays untouched.
 */
#include "tmalloc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "cmn_log.h"

namespace {

// Fails the next g_failures C allocations, then allocates normally.
int g_failures = 0;
void* failing_alloc(size_t size) {
  if (g_failures > 0) {
    --g_failures;
    return nullptr;
  }
  return malloc(size);
}

// Handler answers come from a script; every call is recorded.
const int* g_answers = nullptr;
// Both the call count and the index of the next answer, so a script needs at least one answer for
// every call the test provokes.
int g_calls = 0;
std::string g_seen;
int scripted_handler(size_t size, const char* name) {
  // One entry reads like "24 tmalloc;", so two equal calls leave the same text twice.
  g_seen += std::to_string(size) + " " + name + ";";
  return g_answers[g_calls++];
}

// In the dying child the handler's calls and the sink's level go to stderr.
int loud_handler(size_t size, const char* name) {
  int answer = g_answers[g_calls++];
  // g_calls is already raised at this point, so the printed numbers start at 1.
  fprintf(stderr, "handler %d: %zu %s\n", g_calls, size, name);
  return answer;
}
int stderr_sink(void*, int level, const char* format, va_list args) {
  // The level goes in front so that the death test can check it together with the text.
  fprintf(stderr, "sink level %d: ", level);
  return vfprintf(stderr, format, args);
}

struct Allocator {
  const char* what;
  // Wrapped in a function so that the allocation runs only after the test has installed the
  // failing allocator.
  std::function<void*()> call;
  size_t size;            // what the handler is told
  // Compared literally, like last_line; the two spell the name differently in the tstrdup row, so
  // neither can be derived from the other.
  const char* name;       // as the handler sees it
  const char* last_line;  // through the sink before the end
};

const char kText[] = "seven!";  // 6 characters and the NUL
const char kBytes[5] = {1, 2, 3, 4, 5};

// The sizes are what reaches the raw allocator: tcalloc(3, 8) reports the product 24, and tstrdup
// of kText reports 7 because the NUL counts.
std::vector<Allocator> allocators() {
  return {
      {"tmalloc", [] { return tmalloc(24); }, 24, "tmalloc", "tmalloc: out of memory\n"},
      {"tmalloc of 0 asks for 1", [] { return tmalloc(0); }, 1, "tmalloc", "tmalloc: out of memory\n"},
      {"tcalloc", [] { return tcalloc(3, 8); }, 24, "tcalloc", "tcalloc: out of memory\n"},
      {"tstrdup", [] { return static_cast<void*>(tstrdup(kText)); }, 7, "tsrtdup", "tstrdup: out of memory\n"},
      {"tmemdup", [] { return tmemdup(kBytes, 5); }, 5, "tmemdup", "tmemdup: out of memory\n"},
  };
}

class Tmalloc : public ::testing::Test {
 protected:
  // GoogleTest calls this even after a failed ASSERT, so a failing allocator cannot leak into the
  // next test.
  void TearDown() override {
    cmn_test::set_raw_alloc(nullptr);
    tmalloc_set_handler(nullptr);
    cmn_test::log_reset();
    g_failures = 0;
    g_calls = 0;
    g_seen.clear();
  }
};

TEST_F(Tmalloc, BasicBlocks) {
  char* p = static_cast<char*>(tmalloc(0));
  ASSERT_NE(p, nullptr);
  p[0] = 'x';  // one usable byte
  free(p);

  unsigned char* z = static_cast<unsigned char*>(tcalloc(16, 4));
  // 16 elements of 4 bytes make the 64 bytes checked here.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(z[i], 0) << i;
  free(z);

  char* s = tstrdup("abc");
  EXPECT_STREQ(s, "abc");
  free(s);
  char* m = static_cast<char*>(tmemdup("xyz", 3));
  // tmemdup copies 3 bytes without a NUL, so the result must not be compared as a string.
  EXPECT_EQ(memcmp(m, "xyz", 3), 0);
  free(m);
}

// Null is a regular answer here, not an allocation failure: the program goes on. For tmemdup a
// zero length or a null source is enough by itself.
TEST_F(Tmalloc, EmptyInputsGiveNull) {
  EXPECT_EQ(tstrdup(nullptr), nullptr);
  EXPECT_EQ(tmemdup("abc", 0), nullptr);
  EXPECT_EQ(tmemdup(nullptr, 3), nullptr);
}

// The destination needs n + 1 bytes, as a NUL always lands at index n and a shorter source is
// padded up to it. With "ab" and n = 5, indexes 0 to 5 are written and 6 and 7 keep their '#'.
TEST(Tstrncpy, CopiesAtMostNAndTerminatesAtN) {
  struct Case {
    const char* what;
    const char* source;
    int n;
    const char expected[8];  // all 8 bytes of the destination afterwards
  };
  static const Case cases[] = {
      {"longer source cut at 3", "abcdef", 3, {'a', 'b', 'c', 0, '#', '#', '#', '#'}},
      {"shorter source padded", "ab", 5, {'a', 'b', 0, 0, 0, 0, '#', '#'}},
      {"n = 0 writes the NUL only", "abc", 0, {0, '#', '#', '#', '#', '#', '#', '#'}},
      {"exact length", "abc", 3, {'a', 'b', 'c', 0, '#', '#', '#', '#'}},
  };
  for (const Case& c : cases) {
    char dest[8];
    memset(dest, '#', sizeof(dest));
    EXPECT_EQ(tstrncpy(dest, c.source, c.n), dest) << c.what;
    EXPECT_EQ(memcmp(dest, c.expected, sizeof(dest)), 0) << c.what;
  }
  // A null pointer or a negative n must give null before anything is written; the last check shows
  // that dest still holds "zz".
  char dest[4] = "zz";
  EXPECT_EQ(tstrncpy(nullptr, "a", 1), nullptr);
  EXPECT_EQ(tstrncpy(dest, nullptr, 1), nullptr);
  EXPECT_EQ(tstrncpy(dest, "a", -1), nullptr);
  EXPECT_STREQ(dest, "zz");
}

TEST_F(Tmalloc, SetHandlerAnswersThePreviousOne) {
  EXPECT_EQ(tmalloc_set_handler(scripted_handler), nullptr);
  EXPECT_EQ(tmalloc_set_handler(loud_handler), &scripted_handler);
  EXPECT_EQ(tmalloc_set_handler(nullptr), &loud_handler);
}

// A handler that asks for retries is called once per failure, with the size and the name.
TEST_F(Tmalloc, HandlerRetriesUntilTheAllocationSucceeds) {
  // Answer 0 means try again. Two failures use two answers, the third allocation succeeds, and the
  // third answer stays unused.
  static const int answers[] = {0, 0, 0};
  for (const Allocator& a : allocators()) {
    g_answers = answers;
    g_calls = 0;
    g_seen.clear();
    g_failures = 2;
    cmn_test::set_raw_alloc(failing_alloc);
    tmalloc_set_handler(scripted_handler);
    void* p = a.call();
    ASSERT_NE(p, nullptr) << a.what;
    free(p);
    EXPECT_EQ(g_calls, 2) << a.what;
    std::string one = std::to_string(a.size) + " " + a.name + ";";
    EXPECT_EQ(g_seen, one + one) << a.what;
  }
}

TEST_F(Tmalloc, GivingUpEndsTheProgramWithTheLine) {
  // The threadsafe style runs the test binary anew for the child instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two retries, then 1 gives up. The 1000 failures below make sure no retry succeeds before the
  // script is through.
  static const int answers[] = {0, 0, 1};
  for (const Allocator& a : allocators()) {
    std::string one = std::to_string(a.size) + " " + a.name + "\n";
    // Searched for as one unbroken piece, so it also fixes the order: three handler calls, then
    // the log line.
    std::string expected = "handler 1: " + one + "handler 2: " + one + "handler 3: " + one +
                           "sink level 0: " + a.last_line;
    EXPECT_DEATH(
        {
          g_answers = answers;
          g_failures = 1000;
          cmn_test::set_raw_alloc(failing_alloc);
          tmalloc_set_handler(loud_handler);
          cmn_set_log_callback(nullptr, stderr_sink);
          a.call();
        },
        ::testing::HasSubstr(expected))
        << a.what;
  }
}

TEST_F(Tmalloc, WithoutHandlerTheLineGoesToStderr) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        g_failures = 1;
        cmn_test::set_raw_alloc(failing_alloc);
        tstrdup("x");
      },
      "tstrdup: out of memory\n");
}

}  // namespace
