/*
 * Exercises a doubly linked list of header entries that also keeps a count and a running total of
 * the printed length. Entries go in at the front or the back, by id or by name, and come out
 * singly or by id, and the tests compare order, ends and totals after the changes. Names and
 * values sit in counted buffers from a buffer manager, while the entries come from a pool.
 */
#include "message/CKHdrSet.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "common2/src/base/CKSString.h"
#include "util/CKXObjectPool.h"
#include "message/ksip_header.h"

namespace {
// Copies s with its terminating zero; callers pass the length without that zero to InsertHeader.
CKXPtr<char> text(CKSIPBufferManager& m, const char* s) {
  CKXPtr<char> b;
  m.AllocBuffer(b, static_cast<int>(strlen(s)) + 1);
  memcpy(b.Get(), s, strlen(s) + 1);
  return b;
}

std::vector<int> ids(const CKHdrSet& set) {
  std::vector<int> out;
  for (CKXPtr<CKHdrInfo> e(set.First()); !e.IsEmpty(); e = CKXPtr<CKHdrInfo>(e->m_next)) out.push_back(e->m_id);
  return out;
}
}  // namespace

TEST(CKHdrSet, FrontInsertionReversesAndTotalsStayExact) {
  CKSIPBufferManager manager;
  // Read before the set exists and compared after the inner block has destroyed it, so entries
  // alive elsewhere do not disturb the check.
  int live = ksip_hdr_info_pool().LiveCount();
  {
    CKHdrSet set(&manager);
    CKXPtr<char> none;
    // The last argument chooses the end: false inserts at the front, so Via, To, From come out as
    // 7, 6, 1.
    for (int id : {KSIP_HDR_VIA, KSIP_HDR_TO, KSIP_HDR_FROM}) ASSERT_EQ(set.InsertHeader(id, none, 0, text(manager, "v"), 1, false), 0);
    EXPECT_EQ(ids(set), (std::vector<int>{7, 6, 1}));
    EXPECT_EQ(set.Last()->m_id, 1);
    EXPECT_TRUE(set.Last()->m_next.IsEmpty());
    EXPECT_TRUE(set.First()->m_prev.IsEmpty());
    // printed length: name, ": ", value, CR LF
    EXPECT_EQ(set.TotalLength(), (4 + 1 + 4) + (2 + 1 + 4) + (3 + 1 + 4));

    ASSERT_EQ(set.InsertHeader(KSIP_HDR_VIA, none, 0, text(manager, "second"), 6, true), 0);
    ASSERT_EQ(set.InsertHeader(0, text(manager, "X-Ext"), 5, text(manager, "abc"), 3, true), 0);
    EXPECT_EQ(set.Count(), 5);
    // From, To and Via cost 9, 7 and 8; the second Via adds 13 and X-Ext adds 12, which makes 49.
    EXPECT_EQ(set.TotalLength(), 9 + 7 + 8 + (3 + 6 + 4) + (5 + 3 + 4));
    set.RemoveHeader(KSIP_HDR_VIA);  // both Via entries, one at each end of the run
    EXPECT_EQ(ids(set), (std::vector<int>{7, 6, 0}));
    EXPECT_EQ(set.Count(), 3);
    EXPECT_EQ(set.TotalLength(), 9 + 7 + 12);
    EXPECT_EQ(set.Last()->m_id, 0);
    set.RemoveHeader(KSIP_HDR_CSEQ);  // absent: nothing changes
    EXPECT_EQ(set.Count(), 3);
    set.Unlink(set.First());
    EXPECT_EQ(ids(set), (std::vector<int>{6, 0}));
    set.Clear();
    EXPECT_EQ(set.Count(), 0);
    EXPECT_EQ(set.TotalLength(), 0);
    EXPECT_TRUE(set.First().IsEmpty());
    EXPECT_TRUE(set.Last().IsEmpty());
    EXPECT_TRUE(set.End().IsEmpty());
    ASSERT_EQ(set.InsertHeader(KSIP_HDR_VIA, none, 0, text(manager, "v"), 1, true), 0);
  }
  EXPECT_EQ(ksip_hdr_info_pool().LiveCount(), live);  // every entry went back
}

TEST(CKHdrSet, CountedLikeMessages) {
  CKSIPBufferManager manager;
  // The set has to come from new, because the Release that reaches 0 deletes it; it must not be
  // touched after that.
  CKHdrSet* set = new CKHdrSet(&manager);
  EXPECT_EQ(set->AddRef(), 1);
  EXPECT_EQ(set->AddRef(), 2);
  EXPECT_EQ(set->Release(), 1);
  EXPECT_EQ(set->GetRefCount(), 1);
  EXPECT_EQ(set->Release(), 0);  // deleted: no owner
}

TEST(CKHdrSet, AddByIdAndByName) {
  CKSIPBufferManager manager;
  CKHdrSet set(&manager);
  EXPECT_EQ(set.AddHeader(0, CKSString("x"), true), -1);
  EXPECT_EQ(set.AddHeaderByName(CKSString(""), CKSString("x"), true), -1);
  EXPECT_EQ(set.Count(), 0);
  ASSERT_EQ(set.AddHeader(KSIP_HDR_SUBJECT, CKSString("hello"), true), 0);
  ASSERT_EQ(set.AddHeaderByName(CKSString("Via"), CKSString("v"), true), 0);  // by name: not looked up
  EXPECT_EQ(ids(set), (std::vector<int>{KSIP_HDR_SUBJECT, 0}));
  EXPECT_STREQ(set.First()->m_value.Get(), "hello");
  EXPECT_TRUE(set.First()->m_name.IsEmpty());
  EXPECT_STREQ(set.Last()->m_name.Get(), "Via");
  // Subject is stored by id without a name, yet its seven-letter printed name still counts: 16 + 8
  // = 24.
  EXPECT_EQ(set.TotalLength(), (7 + 5 + 4) + (3 + 1 + 4));
  CKHdrSet orphan(nullptr);
  EXPECT_EQ(orphan.AddHeader(KSIP_HDR_SUBJECT, CKSString("x"), true), -1);
}
