/*
 * Checks that the buffer manager hands out heap buffers through counted handles, that its counters
 * for each size class read zero, and that its trace lines have the expected text.
 */
#include "message/CKSIPBufferManager.h"

#include <gtest/gtest.h>
#include <string.h>

#include "util/ksip_stats.h"
#include "ksip_test_sink.h"
#include "util/ksip_trace.h"

TEST(CKSIPBufferManager, HeapBuffersAndZeroCounters) {
  CKSIPBufferManager manager;
  int32_t cells = ksip_intpool_count();
  // The sizes go from 1 up to the largest class, 4080, and then beyond it; each buffer is written
  // over its full length.
  for (int size : {1, 16, 4080, 100000}) {
    CKXPtr<char> buffer;
    ASSERT_FALSE(manager.AllocBuffer(buffer, size).IsEmpty()) << size;
    memset(buffer.Get(), 'x', static_cast<size_t>(size));
    EXPECT_EQ(buffer.RefCount(), 1);
  }
  EXPECT_EQ(ksip_intpool_count(), cells);
  uint64_t pools[KSIP_STATS_POOL_VALUES];
  ksip_stats_get_pools(&manager, pools);
  for (int i = 0; i < KSIP_BUFFER_CLASSES; ++i) {
    EXPECT_EQ(pools[i], 0u) << ksip_stats_pool_name(i);
    EXPECT_EQ(manager.BytesInUse(i), 0);
  }
  // Classes count from 0, so 4 is the fifth of 16, 32, 64, 128, 248.
  EXPECT_EQ(CKSIPBufferManager::ClassSize(4), 248);
  CKXPtr<char> refused;
  EXPECT_TRUE(manager.AllocBuffer(refused, -1).IsEmpty());
}

TEST(CKSIPBufferManager, Traces) {
  CKSIPBufferManager manager;
  KsipTestSink sink;
  ksip_set_trace_level(1, 4);
  {
    // The handle's block ends before tracing is switched off, so the buffer is also released while
    // tracing is on.
    CKXPtr<char> buffer;
    manager.AllocBuffer(buffer, 10);
  }
  manager.Allocate(-5);
  ksip_set_trace_level(0, 0);
  const std::string& t = sink.Text();
  EXPECT_NE(t.find("ksip:BUFFMNGR: (HEAP) >> 0x"), std::string::npos);
  EXPECT_NE(t.find(" [10]\n"), std::string::npos);
  EXPECT_NE(t.find("ksip:BUFFMNGR: {16=0,32=0,64=0,128=0,248=0,504=0,1016=0,2040=0,4080=0}\n"), std::string::npos);
  EXPECT_NE(t.find(" (HEAP)\n"), std::string::npos);
  EXPECT_NE(t.find("ksip:BUFFMNGR: ERROR - Failed to allocated -5 bytes from HEAP\n"), std::string::npos);
}
