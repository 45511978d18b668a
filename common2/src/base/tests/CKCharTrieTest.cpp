/*
 * Checks wildcard lookup in a character trie both while it is being built and after compaction,
 * which turns it into a read-only form. Patterns go in through Insert, whose null answer means a
 * refusal, and are looked up by NUL-terminated text or by pointer and length. Running the same
 * lookup table before and after Compact shows that both forms answer alike. Other cases cover
 * refused keys, literal tails, high bytes and very long keys.
 */
#include "CKCharTrie.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

struct Lookup {
  const char* key;
  int want;  // 0: not found
};

void expect_lookups(const CKCharTrie<int>& trie, const Lookup* cases, size_t n, const char* form) {
  for (size_t i = 0; i < n; ++i) {
    const int* v = trie.FindText(cases[i].key);
    // A miss becomes 0 before the comparison, so patterns used with these tables must store a
    // nonzero value.
    EXPECT_EQ(v ? *v : 0, cases[i].want) << form << ": '" << cases[i].key << "'";
  }
}

TEST(CKCharTrie, WildcardsBeforeAndAfterCompaction) {
  CKCharTrie<int> trie;
  static const char* const kPatterns[] = {"password", "pass?ord", "card*", "a*b?", "x?z", "x*"};
  // Values start at 1, since 0 stands for a miss: "password" gets 1 and "x*" gets 6.
  for (int i = 0; i < 6; ++i) ASSERT_NE(trie.Insert(kPatterns[i], i + 1), nullptr) << kPatterns[i];
  static const Lookup kCases[] = {
      {"password", 1},   // the exact key wins over "?"
      {"passWord", 2},   // "?" is one character
      {"pass?ord", 2},
      {"passwords", 0},
      {"pass", 0},
      {"cardnumber", 3},
      {"cardX", 3},      // "*" is one or more characters
      {"card", 0},
      {"user", 0},
      {"a*b?", 4},       // both wildcards: literal only
      {"axbc", 0},
      {"a*b", 0},
      {"xyz", 5},
      {"xz", 0},         // greedy: "?" is taken before "*" and never undone
      {"xyzw", 0},
      {"", 0},
  };
  const size_t n = sizeof kCases / sizeof kCases[0];
  expect_lookups(trie, kCases, n, "build");
  size_t nodes = trie.NodeCount();
  ASSERT_TRUE(trie.Compact());
  EXPECT_TRUE(trie.IsCompacted());
  EXPECT_EQ(trie.NodeCount(), nodes);
  expect_lookups(trie, kCases, n, "compacted");
  // A compacted trie takes no new keys, so insertions must come before Compact.
  EXPECT_EQ(trie.Insert("new", 9), nullptr);
  EXPECT_TRUE(trie.Compact());  // already compact
}

TEST(CKCharTrie, StarAloneMatchesEveryNonEmptyKey) {
  CKCharTrie<int> trie;
  ASSERT_NE(trie.Insert("*", 7), nullptr);
  for (const char* key : {"a", "anything at all", "*"}) {
    const int* v = trie.FindText(key);
    ASSERT_NE(v, nullptr) << key;
    EXPECT_EQ(*v, 7);
  }
  EXPECT_EQ(trie.FindText(""), nullptr);
  EXPECT_EQ(trie.FindText(nullptr), nullptr);
}

TEST(CKCharTrie, RefusedInserts) {
  CKCharTrie<int> trie;
  EXPECT_EQ(trie.Insert("", 1), nullptr);
  EXPECT_EQ(trie.Insert(nullptr, 1), nullptr);
  EXPECT_NE(trie.Insert("key", 1), nullptr);
  EXPECT_EQ(trie.Insert("key", 2), nullptr);
  EXPECT_NE(trie.Insert("k*y?", 3), nullptr);
  EXPECT_EQ(trie.Insert("k*y?", 4), nullptr);  // same literal tail
  // The refused second insert must leave the first value in place.
  EXPECT_EQ(*trie.FindText("key"), 1);
  EXPECT_EQ(*trie.FindText("k*y?"), 3);
}

// A literal tail is split when a later key shares its characters; both keys stay.
TEST(CKCharTrie, LiteralTailsSplit) {
  CKCharTrie<int> trie;
  ASSERT_NE(trie.Insert("ab*?", 1), nullptr);
  ASSERT_NE(trie.Insert("ab", 2), nullptr);  // ends inside the tail
  ASSERT_NE(trie.Insert("ab*?q", 3), nullptr);
  ASSERT_NE(trie.Insert("ac?*", 4), nullptr);
  // The first pass reads the build form and then compacts; the second reads the compacted form.
  for (int pass = 0; pass < 2; ++pass) {
    static const Lookup kCases[] = {{"ab*?", 1}, {"ab", 2}, {"ab*?q", 3}, {"ac?*", 4}, {"a", 0}, {"ab*", 0}};
    expect_lookups(trie, kCases, sizeof kCases / sizeof kCases[0], pass ? "compacted" : "build");
    ASSERT_TRUE(trie.Compact());
  }
}

TEST(CKCharTrie, KeysWithLengthAndAllByteValues) {
  CKCharTrie<int> trie;
  // The escape \x01 ends at "k", which is no hex digit, so the key has five bytes.
  std::string high = "\xFF\x01key";
  ASSERT_NE(trie.Insert(high.c_str(), 1), nullptr);
  ASSERT_NE(trie.Insert("k\x80", 2), nullptr);
  ASSERT_TRUE(trie.Compact());
  EXPECT_EQ(*trie.Find(high.data(), high.size()), 1);
  EXPECT_EQ(trie.Find(high.data(), high.size() - 1), nullptr);
  EXPECT_EQ(*trie.Find("k\x80zzz", 2), 2);  // only length bytes are read
  const char with_nul[] = {'k', '\0', 'x'};
  EXPECT_EQ(trie.Find(with_nul, 3), nullptr);
}

TEST(CKCharTrie, LongKeysNeedNoDeepRecursion) {
  CKCharTrie<int> trie;
  // A walk recursing once per character would go 20000 calls deep here.
  std::string key(20000, 'a');
  ASSERT_NE(trie.Insert(key.c_str(), 5), nullptr);
  ASSERT_TRUE(trie.Compact());
  EXPECT_EQ(*trie.Find(key.data(), key.size()), 5);
}

}  // namespace
