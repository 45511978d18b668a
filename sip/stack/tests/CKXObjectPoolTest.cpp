/*
 * Takes header entries from the shared object pool through counted handles and checks the live
 * count, the count cells and the reuse of a freed block, then captures the trace lines a private
 * pool writes.
 */
#include "util/CKXObjectPool.h"

#include <gtest/gtest.h>

#include "message/CKHdrInfo.h"
#include "ksip_test_sink.h"
#include "util/ksip_trace.h"

TEST(CKXObjectPool, HeaderEntriesComeBackToThePool) {
  CKXObjectPool<CKHdrInfo, KSIP_PAGE_SIZE>& pool = ksip_hdr_info_pool();
  // The pool and the cell counter are not private to this test, so every later check is relative
  // to the values read here.
  int live = pool.LiveCount();
  int32_t cells = ksip_intpool_count();
  CKXPtr<CKHdrInfo> entry;
  ASSERT_FALSE(ksip_alloc_hdr_info(entry).IsEmpty());
  EXPECT_EQ(pool.LiveCount(), live + 1);
  EXPECT_EQ(entry->m_id, 0);
  EXPECT_EQ(entry->m_printedLength, 0);
  CKXPtr<CKHdrInfo> shared(entry);
  entry.Release();  // a shared handle only lowers the count
  EXPECT_EQ(pool.LiveCount(), live + 1);
  EXPECT_EQ(shared.RefCount(), 1);
  CKHdrInfo* block = shared.Get();
  shared.Release();
  EXPECT_EQ(pool.LiveCount(), live);
  // The last release gives back the handle's count cell together with the entry.
  EXPECT_EQ(ksip_intpool_count(), cells);
  CKXPtr<CKHdrInfo> again;
  ksip_alloc_hdr_info(again);
  EXPECT_EQ(again.Get(), block);  // the same block, recycled
}

TEST(CKXObjectPool, TracesAboveLevelFour) {
  CKXObjectPool<CKHdrInfo, KSIP_PAGE_SIZE> pool(0);
  KsipTestSink sink;
  ksip_set_trace_level(1, 4);
  CKHdrInfo* e = pool.Allocate(0);
  pool.Free(e);
  EXPECT_EQ(sink.Text(), "");
  ksip_set_trace_level(1, 5);
  e = pool.Allocate(0);
  pool.Free(e);
  ksip_set_trace_level(0, 0);
  EXPECT_NE(sink.Text().find("ksip:OBJPOOL[0x"), std::string::npos);
  // The number in parentheses follows the single entry: 1 while it is out, 0 once it is back.
  EXPECT_NE(sink.Text().find("]:(1): >> 0x"), std::string::npos);
  EXPECT_NE(sink.Text().find("]:(0): << 0x"), std::string::npos);
  EXPECT_NE(sink.Text().find("ksip:CKXPOOL["), std::string::npos);
}
