/*
 * Pins down the string's shared, reference-counted storage and the text operations built on it.
 * Storage is observed from outside: equal GetString pointers mean one shared block, GetRefs gives
 * its owners or -1 for a locked block and for the empty sentinel, and GetAllocLength gives its
 * room. Most operations are tables of cases whose results are computed while the table is
 * initialized and compared in a loop afterwards. The formatting tests check both the text and the
 * room reserved for it, and finally compare thousands of conversions with snprintf.
 */
#include "CKSString.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tmalloc.h"

namespace {

// Atomic because the hook is process-wide and a string block may be allocated on whichever thread
// uses it.
std::atomic<int> g_allocations{0};
void* counting_alloc(size_t size) {
  ++g_allocations;
  return malloc(size);
}

// Counts the string blocks allocated while it lives.
struct AllocCounter {
  // Construction zeroes the one global count, so two counters must not overlap: the second would
  // erase the first one's count, and whichever ended first would remove the hook for both.
  AllocCounter() {
    g_allocations = 0;
    cmn_test::set_raw_alloc(counting_alloc);
  }
  ~AllocCounter() { cmn_test::set_raw_alloc(nullptr); }
  int count() const { return g_allocations.load(); }
};

// Takes the length from the string instead of searching for a NUL, so embedded NULs take part in
// comparisons where EXPECT_STREQ would stop early.
std::string bytes(const CKSString& s) { return std::string(s.GetString(), static_cast<size_t>(s.GetLength())); }

TEST(CKSString, CopiesShareTheBlock) {
  CKSString a("hello");
  AllocCounter allocs;
  CKSString b(a);
  CKSString c;
  c = a;
  EXPECT_EQ(a.GetString(), b.GetString());
  EXPECT_EQ(a.GetString(), c.GetString());
  // The block now has three owners: a, b and c.
  EXPECT_EQ(a.GetRefs(), 3);
  c = b;  // already sharing: nothing happens
  EXPECT_EQ(a.GetRefs(), 3);
  EXPECT_EQ(allocs.count(), 0);
  // Writing unshares the writer only.
  b.SetAt(0, 'j');
  // SetAt has to give b a private copy before writing, which costs the single allocation; the old
  // block drops from 3 owners to 2.
  EXPECT_EQ(allocs.count(), 1);
  EXPECT_STREQ(a, "hello");
  EXPECT_STREQ(b, "jello");
  EXPECT_EQ(a.GetRefs(), 2);
  EXPECT_EQ(b.GetRefs(), 1);
}

TEST(CKSString, EmptyStringsShareTheSentinel) {
  // Five routes to an empty string: default, empty text, null narrow text, a zero repeat count and
  // null wide text. None of them may produce a block of its own.
  CKSString a, b(""), c(static_cast<const char*>(nullptr)), d('x', 0), e(static_cast<const char16_t*>(nullptr));
  for (const CKSString* s : {&a, &b, &c, &d, &e}) {
    EXPECT_EQ(s->GetString(), CKSString::EmptySentinel()->chars());
    EXPECT_EQ(s->GetLength(), 0);
  }
  CKSString f(a);
  EXPECT_EQ(f.GetString(), a.GetString());
  // The sentinel is not counted: six strings point at it here and its refs value is still -1.
  EXPECT_EQ(CKSString::EmptySentinel()->refs, -1);
}

TEST(CKSString, LockedBlocksAreNeverShared) {
  CKSString a("abc");
  char* p = a.LockBuffer();
  // The value -1 marks the block as locked. A copy then has to duplicate the text, because the
  // holder of p may write through it at any moment, as the next lines do.
  EXPECT_EQ(a.GetRefs(), -1);
  CKSString b(a);
  EXPECT_NE(b.GetString(), a.GetString());
  p[0] = 'x';
  EXPECT_STREQ(a, "xbc");
  EXPECT_STREQ(b, "abc");
  b.SetAt(1, 'y');
  EXPECT_STREQ(a, "xbc");

  // Assigning into a locked string copies into its own buffer.
  CKSString c("zz");
  a = c;
  // The pointer handed out by LockBuffer must stay valid across an assignment, so the text is
  // copied in and c keeps its block to itself, with one owner.
  EXPECT_EQ(a.GetString(), p);
  EXPECT_STREQ(a, "zz");
  EXPECT_EQ(c.GetRefs(), 1);

  // Empty keeps the locked block with length 0.
  a.Empty();
  EXPECT_EQ(a.GetString(), p);
  EXPECT_EQ(a.GetLength(), 0);
  EXPECT_EQ(a.GetRefs(), -1);
  a.UnlockBuffer();
  EXPECT_EQ(a.GetRefs(), 1);
  // The length is already 0, so the call returns without swapping in the sentinel. Once the string
  // holds "x" and is not locked, the same call does switch to the sentinel.
  a.Empty();
  EXPECT_EQ(a.GetString(), p) << "already empty: nothing happens";
  a = "x";
  a.Empty();
  EXPECT_EQ(a.GetString(), CKSString::EmptySentinel()->chars());

  // Locking a shared string unshares it first.
  CKSString d("shared"), e(d);
  // Without the split, a write through d's locked buffer would also change e. After it e is the
  // sole owner of the old block.
  d.LockBuffer();
  EXPECT_EQ(e.GetRefs(), 1);
  EXPECT_NE(d.GetString(), e.GetString());
}

TEST(CKSString, Construction) {
  EXPECT_EQ(bytes(CKSString('a', 3)), "aaa");
  EXPECT_EQ(bytes(CKSString("a\0b", 3)), std::string("a\0b", 3));
  const unsigned char raw[] = {0xFF, 0x00, 0x41};
  EXPECT_EQ(bytes(CKSString(raw, 3)), std::string("\xFF\0A", 3));
  // A negative length gives an empty string, and so does a null pointer even when a positive
  // length comes with it.
  EXPECT_EQ(CKSString("ab", -1).GetLength(), 0);
  EXPECT_EQ(CKSString(static_cast<const char*>(nullptr), 4).GetLength(), 0);

  // This is 4 UTF-16 units, since the last character is a surrogate pair. The room is 4 * 3 = 12
  // bytes although the UTF-8 text needs only 2 + 1 + 4 = 7.
  CKSString w(u"\u00e9z\U0001F600");
  EXPECT_EQ(bytes(w), "\xC3\xA9z\xF0\x9F\x98\x80");
  EXPECT_EQ(w.GetAllocLength(), 4 * 3) << "3 bytes per UTF-16 unit";
  // A surrogate without its partner has no UTF-8 form and becomes the replacement character
  // U+FFFD, the bytes EF BF BD.
  CKSString lone(u"a\xD800");
  EXPECT_EQ(bytes(lone), "a\xEF\xBF\xBD");

  // Wide assignment reuses an unshared block that is large enough.
  CKSString x("0123456789");
  const char* block = x.GetString();
  // Two units are measured as at most 6 bytes, which fit in the block of 10, so the pointer does
  // not change.
  x = u"ab";
  EXPECT_EQ(x.GetString(), block);
  EXPECT_STREQ(x, "ab");
  x = static_cast<const char16_t*>(nullptr);
  EXPECT_EQ(x.GetLength(), 0);

  CKSString y;
  y = 'q';
  EXPECT_STREQ(y, "q");
  y = static_cast<const char*>(nullptr);
  EXPECT_EQ(y.GetLength(), 0);
  CKSString z("abc");
  // The source overlaps the destination, so the old text must not be released or overwritten
  // before it has been copied.
  z = z.GetString() + 1;  // a text inside its own block
  EXPECT_STREQ(z, "bc");
}

TEST(CKSString, Concatenation) {
  CKSString a("ab");
  a += "cd";
  a += 'e';
  a += CKSString("f");
  a += static_cast<const char*>(nullptr);
  EXPECT_STREQ(a, "abcdef");
  EXPECT_EQ(a.GetLength(), 6);
  // The appended text lives in the block that has to grow, so it must still be readable after the
  // move to a larger one.
  a += a;
  EXPECT_STREQ(a, "abcdefabcdef");

  // Appending in place while unshared and roomy.
  CKSString b;
  // Makes an empty string with room for 16 characters, so that the two appends below (5 + 3 = 8)
  // fit without a new block.
  b.GetBuffer(16);
  b.ReleaseBuffer(0);
  const char* block = b.GetString();
  b += "12345";
  // Appends "345" from the string's own text. The block stays in place, so the source pointer
  // remains valid during the copy.
  b += b.GetString() + 2;
  EXPECT_EQ(b.GetString(), block);
  EXPECT_STREQ(b, "12345345");

  // A shared block is never appended to.
  CKSString c(b);
  // c and b share one block with room to spare, yet appending in place would change b, so c must
  // move to its own block first.
  c += "x";
  EXPECT_STREQ(b, "12345345");
  EXPECT_STREQ(c, "12345345x");

  CKSString s("s");
  struct Case {
    CKSString got;
    const char* want;
  };
  const Case cases[] = {
      {s + s, "ss"}, {s + 'c', "sc"}, {'c' + s, "cs"}, {s + "t", "st"}, {"t" + s, "ts"}, {s + nullptr, "s"},
  };
  for (const Case& c2 : cases) {
    EXPECT_STREQ(c2.got, c2.want);
    // Unlike += on a roomy block, operator+ reserves no spare room: "ss" gets room for exactly 2.
    EXPECT_EQ(c2.got.GetAllocLength(), c2.got.GetLength()) << "sized exactly";
  }
}

TEST(CKSString, Extraction) {
  CKSString s("hello");
  // An extraction that covers the whole text returns the same block instead of a copy. Counts
  // beyond the length, such as 50 or 9 for 5 characters, are cut down first and so count as whole.
  EXPECT_EQ(s.Mid(0, 5).GetString(), s.GetString());
  EXPECT_EQ(s.Left(5).GetString(), s.GetString());
  EXPECT_EQ(s.Left(50).GetString(), s.GetString());
  EXPECT_EQ(s.Right(9).GetString(), s.GetString());
  EXPECT_EQ(s.Mid(0).GetString(), s.GetString());
  struct Case {
    const char* what;
    CKSString got;
    const char* want;
  };
  // A negative first is moved to 0 without shortening the count, so Mid(-2, 2) gives "he". With
  // INT_MAX, first + count would overflow an int, so the limit has to come from the characters
  // left. A null set contains no characters: including it yields nothing, excluding it yields the
  // whole text.
  const Case cases[] = {
      {"mid past the end", s.Mid(10, 3), ""},
      {"mid at the end", s.Mid(5, 3), ""},
      {"mid cut to the end", s.Mid(3, 100), "lo"},
      {"mid negative first", s.Mid(-2, 2), "he"},
      {"mid negative count", s.Mid(1, -1), ""},
      {"mid huge count", s.Mid(1, INT_MAX), "ello"},
      {"mid from", s.Mid(2), "llo"},
      {"left", s.Left(2), "he"},
      {"left negative", s.Left(-1), ""},
      {"right", s.Right(2), "lo"},
      {"right negative", s.Right(-3), ""},
      {"span including", s.SpanIncluding("eh"), "he"},
      {"span including none", s.SpanIncluding("x"), ""},
      {"span including null", s.SpanIncluding(nullptr), ""},
      {"span excluding", s.SpanExcluding("l"), "he"},
      {"span excluding null", s.SpanExcluding(nullptr), "hello"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.got, c.want) << c.what;
}

TEST(CKSString, Search) {
  CKSString s("abcabc");
  struct Case {
    const char* what;
    int got;
    int want;
  };
  // Character and text searches differ at the end of the string: a character search starting at
  // length 6 fails, while an empty text is found there, and only a start of 7 is out of range.
  // Comparison treats bytes as unsigned, so 0xFF sorts after 'a', and null sorts below the text.
  const Case cases[] = {
      {"char", s.Find('c'), 2},
      {"char from", s.Find('c', 3), 5},
      {"char start at length", s.Find('a', 6), -1},
      {"char absent", s.Find('z'), -1},
      {"nul is the terminator", CKSString("abc").Find('\0'), 3},
      {"unsigned byte", CKSString("a\xFF").Find('\xFF'), 1},
      {"reverse", s.ReverseFind('b'), 4},
      {"reverse absent", s.ReverseFind('z'), -1},
      {"one of", s.FindOneOf("xc"), 2},
      {"one of null", s.FindOneOf(nullptr), -1},
      {"text", s.Find("ca"), 2},
      {"text from", s.Find("bc", 2), 4},
      {"text null", s.Find(static_cast<const char*>(nullptr)), -1},
      {"text empty at start", s.Find("", 3), 3},
      {"text start past length", s.Find("a", 7), -1},
      {"text empty at length", s.Find("", 6), 6},
      {"compare equal", s.Compare("abcabc"), 0},
      {"compare less", s.Compare("abd"), -1},
      {"compare greater", s.Compare("ab"), 1},
      {"compare unsigned", CKSString("\xFF").Compare("a"), 1},
      {"compare null", s.Compare(nullptr), 1},
      {"collate equal", s.Collate("abcabc"), 0},
      {"collate null", s.Collate(nullptr), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(CKSString, Hash) {
  EXPECT_EQ(CKSString("a").Hash(), 97u);
  // The byte is sign-extended before it is added: 0xFF becomes -1, which is 0xFFFFFFFF as an
  // unsigned value.
  EXPECT_EQ(CKSString("\xFF").Hash(), 0xFFFFFFFFu);
  // Each step multiplies the hash by 9 and adds the next character: 97 * 9 + 98 = 971.
  EXPECT_EQ(CKSString("ab").Hash(), 97u * 9 + 98);
  EXPECT_EQ(CKSString("").Hash(), 0u);
  EXPECT_EQ(CKSString("a\0", 2).Hash(), 97u * 9) << "embedded NULs count";
  EXPECT_NE(CKSString("a\0", 2).Hash(), CKSString("a").Hash());
}

TEST(CKSString, Trim) {
  struct Case {
    const char* what;
    const char* in;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*op)(CKSString&);
    const char* want;
  };
  // Trimming '\0' from the left must stop at the terminator instead of matching it and running
  // past the text. An empty set matches nothing.
  const Case cases[] = {
      {"right blanks and tab", "ab \t  ", [](CKSString& s) { s.TrimRight(); }, "ab"},
      {"right only blanks", "   ", [](CKSString& s) { s.TrimRight(); }, ""},
      {"right inner blanks kept", "a b ", [](CKSString& s) { s.TrimRight(); }, "a b"},
      {"right char", "axx", [](CKSString& s) { s.TrimRight('x'); }, "a"},
      {"right set", "a;,;", [](CKSString& s) { s.TrimRight(";,"); }, "a"},
      {"right empty set", "a;", [](CKSString& s) { s.TrimRight(""); }, "a;"},
      {"left blanks", " \t\nab ", [](CKSString& s) { s.TrimLeft(); }, "ab "},
      {"left char", "xxa", [](CKSString& s) { s.TrimLeft('x'); }, "a"},
      {"left nul char", "a", [](CKSString& s) { s.TrimLeft('\0'); }, "a"},
      {"left set", ";,a;", [](CKSString& s) { s.TrimLeft(";,"); }, "a;"},
      {"left only blanks", "  ", [](CKSString& s) { s.TrimLeft(); }, ""},
      {"empty", "", [](CKSString& s) { s.TrimRight(); s.TrimLeft(); }, ""},
  };
  for (const Case& c : cases) {
    CKSString s(c.in);
    c.op(s);
    EXPECT_STREQ(s, c.want) << c.what;
    // The stored length must shrink together with the text; EXPECT_STREQ alone would not notice a
    // stale one.
    EXPECT_EQ(s.GetLength(), static_cast<int>(strlen(c.want))) << c.what;
  }
  // Trimming unshares; an empty set leaves the block shared.
  CKSString a(" a "), b(a);
  a.TrimLeft("");
  EXPECT_EQ(a.GetString(), b.GetString());
  a.TrimLeft();
  EXPECT_STREQ(b, " a ");
  EXPECT_STREQ(a, "a ");
}

TEST(CKSString, ReplaceText) {
  struct Case {
    const char* what;
    // Holds a std::string, not a char pointer, so that a case can carry embedded NULs and its true
    // size.
    std::string in;
    const char* old_text;
    const char* new_text;
    int count;
    std::string want;
  };
  // Matching resumes behind the match: "aaa" is replaced at 0 and continues at 2, giving "ba".
  // Inserted text is not searched again, or replacing "a" by "aa" would not end. The search also
  // continues past embedded NULs up to the stored length, so "ab\0ab" grows from 5 to 7 bytes.
  const Case cases[] = {
      {"grow", "abab", "ab", "xyz", 2, "xyzxyz"},
      {"shrink", "xyzaxyz", "xyz", "q", 2, "qaq"},
      {"remove", "a-b-c", "-", nullptr, 2, "abc"},
      {"non-overlapping", "aaa", "aa", "b", 1, "ba"},
      {"replacement holds the old text", "ab", "a", "aa", 1, "aab"},
      {"absent", "hello", "ab", "x", 0, "hello"},
      {"empty old", "hello", "", "x", 0, "hello"},
      {"null old", "hello", nullptr, "x", 0, "hello"},
      {"across embedded NULs", std::string("ab\0ab", 5), "ab", "xyz", 2, std::string("xyz\0xyz", 7)},
      {"trailing embedded NUL", std::string("ab\0", 3), "b", "cd", 1, std::string("acd\0", 4)},
  };
  for (const Case& c : cases) {
    // Each case runs twice: once where the roomy block may be edited in place, and once where a
    // second owner forbids it and must keep its old text.
    for (bool shared : {false, true}) {
      CKSString s(c.in.data(), static_cast<int>(c.in.size()));
      s.GetBuffer(64);  // room for in-place work
      CKSString other;
      if (shared) other = s;
      EXPECT_EQ(s.Replace(c.old_text, c.new_text), c.count) << c.what;
      EXPECT_EQ(bytes(s), c.want) << c.what << (shared ? " (shared)" : "");
      if (shared) {
        EXPECT_EQ(bytes(other), c.in) << c.what;
      }
    }
  }
  // A block too small is replaced by one sized for the result.
  CKSString t("abab");
  EXPECT_EQ(t.Replace("ab", "xyz"), 2);
  // The block of 4 cannot hold the 6 characters of "xyzxyz", so the new one gets room for exactly
  // 6.
  EXPECT_EQ(t.GetAllocLength(), 6);
  // No occurrence: a shared block stays shared.
  CKSString u("hello"), v(u);
  EXPECT_EQ(u.Replace("ab", "xyz"), 0);
  EXPECT_EQ(u.GetString(), v.GetString());
  // Texts that lie in the string itself.
  CKSString w("abcabc");
  // The old text is "bc" and the new one "abc", both read from the block being rewritten. They
  // must keep their values throughout, giving a + abc + a + abc.
  EXPECT_EQ(w.Replace(w.GetString() + 4, w.GetString() + 3), 2);
  EXPECT_STREQ(w, "aabcaabc");
}

TEST(CKSString, ReplaceRemoveCharacters) {
  CKSString s("a.b.c");
  EXPECT_EQ(s.Replace('.', '/'), 2);
  EXPECT_STREQ(s, "a/b/c");
  // The first slash turns into a NUL, which ends the scan, so the second slash stays and the count
  // is 1. The length is not recomputed and remains 5.
  EXPECT_EQ(s.Replace('/', '\0'), 1) << "the scan ends at the new NUL";
  EXPECT_EQ(s.GetLength(), 5);
  EXPECT_EQ(bytes(s), std::string("a\0b/c", 5));
  EXPECT_EQ(s.Replace('x', 'x'), 0);

  CKSString r("banana");
  EXPECT_EQ(r.Remove('a'), 3);
  EXPECT_STREQ(r, "bnn");
  EXPECT_EQ(r.GetLength(), 3);
  EXPECT_EQ(r.Remove('z'), 0);
  CKSString e(std::string("xax\0xb", 6).data(), 6);
  // The two x's before the NUL go. The tail, NUL included, moves down by 2, so the x behind the
  // NUL survives and the length falls from 6 to 4.
  EXPECT_EQ(e.Remove('x'), 2) << "removal stops at the first NUL";
  EXPECT_EQ(bytes(e), std::string("a\0xb", 4)) << "the rest closes up";
}

TEST(CKSString, InsertDelete) {
  struct Case {
    const char* what;
    CKSString got;
    int result;
    const char* want;
  };
  auto ins_c = [](const char* in, int at, char c, int* r) {
    CKSString s(in);
    *r = s.Insert(at, c);
    return s;
  };
  auto ins_t = [](const char* in, int at, const char* t, int* r) {
    CKSString s(in);
    *r = s.Insert(at, t);
    return s;
  };
  // One slot per case, filled by the insert helpers while the table is being initialized, so it
  // has to be declared before the table.
  int r[7];
  // Positions are clamped: -5 inserts at the front and 9 at the end. The result is the new length,
  // also when empty or null text leaves the string as it was.
  const Case cases[] = {
      {"char in the middle", ins_c("ac", 1, 'b', &r[0]), 3, "abc"},
      {"char negative position", ins_c("bc", -5, 'a', &r[1]), 3, "abc"},
      {"char past the end", ins_c("ab", 9, 'c', &r[2]), 3, "abc"},
      {"text", ins_t("ad", 1, "bc", &r[3]), 4, "abcd"},
      {"text into empty", ins_t("", 0, "xy", &r[4]), 2, "xy"},
      {"empty text", ins_t("ab", 1, "", &r[5]), 2, "ab"},
      {"null text", ins_t("ab", 1, nullptr, &r[6]), 2, "ab"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    EXPECT_STREQ(cases[i].got, cases[i].want) << cases[i].what;
    EXPECT_EQ(r[i], cases[i].result) << cases[i].what;
  }
  CKSString self("abc");
  // The source is the string being opened up at position 1; it must be read as it was before the
  // shift, giving a + abc + bc.
  self.Insert(1, self.GetString());
  EXPECT_STREQ(self, "aabcbc");

  struct Del {
    int at, count;
    const char* want;
  };
  // A position of -1 counts as 0 with the full count kept, and a count of 9 is cut to the end. A
  // position at the end, or a count of 0 or less, changes nothing.
  const Del dels[] = {{1, 2, "ade"}, {-1, 1, "bcde"}, {4, 9, "abcd"}, {5, 1, "abcde"}, {2, 0, "abcde"}, {2, -1, "abcde"}};
  for (const Del& d : dels) {
    CKSString s("abcde");
    s.Delete(d.at, d.count);
    EXPECT_STREQ(s, d.want) << d.at << "," << d.count;
    EXPECT_EQ(s.GetLength(), static_cast<int>(strlen(d.want)));
  }
}

TEST(CKSString, BufferAccess) {
  CKSString s("abc");
  char* p = s.GetBuffer(10);
  EXPECT_STREQ(p, "abc") << "the text is kept";
  EXPECT_EQ(s.GetAllocLength(), 10);
  EXPECT_EQ(s.GetLength(), 3);
  // Writing through the pointer bypasses the stored length, which is still 3 until ReleaseBuffer
  // finds the terminator and sets it to 8. An explicit argument sets the length without searching
  // and cuts the text there.
  strcpy(p, "abcdefgh");
  EXPECT_EQ(s.ReleaseBuffer(), 8);
  EXPECT_EQ(s.ReleaseBuffer(2), 2);
  EXPECT_STREQ(s, "ab");
  EXPECT_EQ(s.GetBuffer(1), p) << "large enough: same block";
  s.FreeExtra();
  EXPECT_EQ(s.GetAllocLength(), 2);
  EXPECT_STREQ(s, "ab");

  CKSString t(s);
  // Sets the length to 4 at once and puts the terminator at index 4, with no ReleaseBuffer needed
  // for that.
  char* q = t.GetBufferSetLength(4);
  EXPECT_NE(q, s.GetString()) << "shared: a new block";
  EXPECT_EQ(t.GetLength(), 4);
  EXPECT_EQ(q[4], '\0');
  EXPECT_STREQ(s, "ab");

  CKSString empty;
  // An empty string points at the shared sentinel, so releasing and trimming must leave it there.
  EXPECT_EQ(empty.ReleaseBuffer(), 0);
  empty.FreeExtra();
  EXPECT_EQ(empty.GetString(), CKSString::EmptySentinel()->chars());
}

TEST(CKSString, MoveAndEquality) {
  CKSString a("x");
  const char* block = a.GetString();
  // The cast does what std::move would: the block changes owner without a copy and the source is
  // left empty.
  CKSString b(static_cast<CKSString&&>(a));
  EXPECT_EQ(b.GetString(), block);
  EXPECT_EQ(a.GetLength(), 0);
  CKSString c;
  c = static_cast<CKSString&&>(b);
  EXPECT_EQ(c.GetString(), block);
  EXPECT_TRUE(c == CKSString("x"));
  EXPECT_TRUE(c == "x");
  EXPECT_TRUE(CKSString("a") < CKSString("b"));
  // Equality runs over the stored length, so the difference behind the NUL is seen.
  EXPECT_TRUE(CKSString("a\0b", 3) != CKSString("a\0c", 3));
}

TEST(CKSString, SharedAcrossThreads) {
  CKSString shared("shared text");
  const char* block = shared.GetString();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // Each pass adds two owners and drops them again, on 8 threads at once. A lost update of
        // the count would leave it different from 1 after the joins, or free the block while it is
        // in use.
        CKSString copy(shared);
        CKSString another;
        another = copy;
        if (another.GetString() != block) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(shared.GetRefs(), 1);
}

// ---- formatting ----

TEST(CKSStringFormat, MeasuringRules) {
  struct Case {
    const char* what;
    CKSString got;
    // The expected GetAllocLength. It is the estimate made before formatting and is not trimmed to
    // the text, so "%d" of 5 keeps room for 32.
    int reserved;
    const char* want;
  };
  // For "%5.2f" the value is measured with precision 8, and "3.14159000" has 10 characters.
  // Integers take width plus precision when that exceeds 32, as in 30 + 10 = 40, and the alternate
  // form adds 2 to give 34.
  const Case cases[] = {
      {"fixed point measured with precision + 6", CKSString::Sprintf("%5.2f", 3.14159), 10, " 3.14"},
      {"null text counts 6", CKSString::Sprintf("%s", static_cast<const char*>(nullptr)), 6, "(null)"},
      {"text at least 1", CKSString::Sprintf("%s", ""), 1, ""},
      {"text cut to precision", CKSString::Sprintf("%.2s", "abcdef"), 2, "ab"},
      {"text raised to width", CKSString::Sprintf("%8s", "ab"), 8, "      ab"},
      {"integer at least 32", CKSString::Sprintf("%d", 5), 32, "5"},
      {"integer width + precision", CKSString::Sprintf("%30.10d", 5), 40, "                    0000000005"},
      {"alternate adds 2", CKSString::Sprintf("%#x", 255), 34, "0xff"},
      {"exponent at least 128", CKSString::Sprintf("%e", 1.0), 128, "1.000000e+00"},
      {"ordinary characters and %%", CKSString::Sprintf("ab%%c"), 4, "ab%c"},
      {"character 2", CKSString::Sprintf("%c", 'q'), 2, "q"},
      {"wide text in units", CKSString::Sprintf("%ls", u"abc"), 3, "abc"},
      {"count 0", CKSString::Sprintf("a%n", static_cast<int*>(nullptr)), 1, "a"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.got, c.want) << c.what;
    EXPECT_EQ(c.got.GetAllocLength(), c.reserved) << c.what;
  }
}

TEST(CKSStringFormat, Conversions) {
  // Starts at -1 so that the check after the table shows %n really stored a value.
  int count = -1;
  long long count64 = -1;
  struct Case {
    const char* what;
    CKSString got;
    std::string want;
  };
  // Values are narrowed by their prefix: 65535 as %hd is -1, and 300 as %hhd is 300 - 256 = 44.
  // Width and precision of wide text count UTF-8 bytes: %.3ls of "a" plus the euro sign would need
  // 1 + 3 bytes, so the whole euro sign is dropped. An unknown conversion is copied out and
  // consumes no argument, which is why %d still gets 3.
  const Case cases[] = {
      {"flags", CKSString::Sprintf("[%-5d][%+d][% d][%05d][%#o]", 7, 5, 5, -42, 8), "[7    ][+5][ 5][-0042][010]"},
      {"star width", CKSString::Sprintf("[%*d]", 4, 7), "[   7]"},
      {"negative star width", CKSString::Sprintf("[%*d]", -40, 7), "[7" + std::string(39, ' ') + "]"},
      {"negative star precision", CKSString::Sprintf("[%.*s]", -1, "abc"), "[abc]"},
      {"negative star width on text", CKSString::Sprintf("[%*s]", -50, "ab"), "[ab" + std::string(48, ' ') + "]"},
      {"I64", CKSString::Sprintf("%I64d %I64u", -5000000000LL, 18446744073709551615ULL),
       "-5000000000 18446744073709551615"},
      {"ll", CKSString::Sprintf("%lld|%llx", LLONG_MIN, 255LL), "-9223372036854775808|ff"},
      {"long min", CKSString::Sprintf("%ld", LONG_MIN), "-9223372036854775808"},
      {"long then int", CKSString::Sprintf("%lu %d", ULONG_MAX, 3), "18446744073709551615 3"},
      {"short", CKSString::Sprintf("%hd %hu", 65535, 65537), "-1 1"},
      {"wide S", CKSString::Sprintf("%S", u"\u00e9z"), "\xC3\xA9z"},
      {"wide ls", CKSString::Sprintf("[%ls]", u"\u20ac\U0001F600"), "[\xE2\x82\xAC\xF0\x9F\x98\x80]"},
      {"wide lS width", CKSString::Sprintf("[%-5lS]", u"\u00e9"), "[\xC3\xA9   ]"},
      {"wide precision whole characters", CKSString::Sprintf("[%.3ls]", u"a\u20ac"), "[a]"},
      {"wide null", CKSString::Sprintf("%ls", static_cast<const char16_t*>(nullptr)), "(null)"},
      {"hS is narrow", CKSString::Sprintf("%hS", "narrow"), "narrow"},
      {"wide lc", CKSString::Sprintf("%lc", static_cast<int>(u'\u20ac')), "\xE2\x82\xAC"},
      {"wide C", CKSString::Sprintf("[%3C]", static_cast<int>(u'\u00e9')), "[ \xC3\xA9]"},
      {"wide lc surrogate", CKSString::Sprintf("%lc", 0xD800), "\xEF\xBF\xBD"},
      {"hc is narrow", CKSString::Sprintf("%hc%hC", 'a', 'b'), "ab"},
      {"hex float (outside the rules)", CKSString::Sprintf("%a", 1.0), "0x1p+0"},
      {"size_t (outside the rules)", CKSString::Sprintf("%zu|%jd|%hhd", static_cast<size_t>(7), static_cast<intmax_t>(-8), 300),
       "7|-8|44"},
      {"unknown conversion", CKSString::Sprintf("a%5yb%d", 3), "a%5yb3"},
      {"trailing percent", CKSString::Sprintf("ab%"), "ab%"},
      {"F and N prefixes", CKSString::Sprintf("%Fs%Nd", "x", 4), "x4"},
      {"long double", CKSString::Sprintf("%.2Lf|%d", 1.25L, 9), "1.25|9"},
      {"huge exponent precision", CKSString::Sprintf("%.200e", -1e-300).Left(4), "-1.0"},
      {"f of a large value", CKSString::Sprintf("%.0f", 1e300).Mid(0, 3), "100"},
      {"count", CKSString::Sprintf("abc%n%lln", &count, &count64), "abc"},
      {"pointer", CKSString::Sprintf("%p", reinterpret_cast<void*>(0x10)), "0x10"},
      {"embedded NUL ends the text", CKSString::Sprintf("a%cb", 0), "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(bytes(c.got), c.want) << c.what;
  EXPECT_EQ(count, 3);
  EXPECT_EQ(count64, 3);
  // A sign, one digit, the point, 200 digits and "e-300" make 1 + 1 + 1 + 200 + 5 = 208
  // characters, well above the floor of 128.
  EXPECT_EQ(CKSString::Sprintf("%.200e", -1e-300).GetLength(), 208);
}

TEST(CKSStringFormat, FormatReplacesTheText) {
  CKSString s("a long previous text");
  s.Format("%d", 42);
  EXPECT_STREQ(s, "42");
  EXPECT_EQ(s.GetLength(), 2);
  s.Format("");
  EXPECT_EQ(s.GetLength(), 0);
  CKSString keep("kept");
  // A null format leaves the text alone, whereas the empty format above clears it.
  keep.FormatV(nullptr, nullptr);
  EXPECT_STREQ(keep, "kept");
  // Its own text as an argument.
  CKSString self("abc");
  // With this much room the result could be written into the same block the arguments point to;
  // they must be read before that block is overwritten.
  self.GetBuffer(64);
  self.Format("<%s|%s>", self.GetString(), self.GetString() + 1);
  EXPECT_STREQ(self, "<abc|bc>");
  // A shared block is not written.
  CKSString a("one"), b(a);
  a.Format("%s!", "two");
  EXPECT_STREQ(a, "two!");
  EXPECT_STREQ(b, "one");
}

// Standard conversions give what the C library gives.
TEST(CKSStringFormat, SameAsSnprintf) {
  const char* flag_sets[] = {"", "-", "+", " ", "#", "0", "-+", "+0", " 0", "#0", "-#"};
  const char* widths[] = {"", "1", "7", "20"};
  const char* precs[] = {"", ".0", ".1", ".5", ".12"};
  int mismatches = 0;
  // The value goes through C varargs in its own type, so callers must pass exactly what the
  // conversion expects; hence the casts to unsigned and the LL suffixes below.
  auto check = [&](const std::string& f, auto v) {
    // Large enough for the longest result: 6.02e23 with "%.12f" has 24 digits, a point, 12
    // decimals and perhaps a sign, 38 characters.
    char want[512];
    snprintf(want, sizeof want, f.c_str(), v);
    CKSString got = CKSString::Sprintf(f.c_str(), v);
    // Only the first 10 differences are printed, but the count goes on and decides the final
    // check.
    if (got != want && ++mismatches <= 10) ADD_FAILURE() << f << ": [" << got.GetString() << "] libc [" << want << "]";
  };
  for (const char* fl : flag_sets)
    for (const char* w : widths)
      for (const char* p : precs) {
        // There are 11 * 4 * 5 = 220 combinations of flags, width and precision, each tried with
        // 63 conversion and value pairs.
        std::string head = std::string("%") + fl + w + p;
        for (int v : {0, 7, -7, INT_MAX, INT_MIN}) {
          check(head + "d", v);
          check(head + "i", v);
          check(head + "x", static_cast<unsigned>(v));
          check(head + "X", static_cast<unsigned>(v));
          check(head + "o", static_cast<unsigned>(v));
          check(head + "u", static_cast<unsigned>(v));
        }
        for (long long v : {0LL, -1LL, LLONG_MIN, 123456789012LL}) check(head + "lld", v);
        for (double v : {0.0, -1.5, 3.14159, 1e-7, 6.02e23}) {
          for (const char* c : {"e", "E", "f", "g", "G"}) check(head + c, v);
        }
        for (const char* v : {"", "x", "hello world"}) check(head + "s", v);
        check(head + "c", 'z');
      }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
