/*
 * Tests what the transport base class does without a network: its initial values, the object
 * counters and trace lines of its constructor and destructor, the forwarding of events to a
 * handler, and the bounded peer host. Events are raised by calling the On methods directly. The
 * result of the handler comes back to the caller, or -1 when there is no handler.
 */
#include "transport/CKSIPTransport.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "transaction/CKSIPMessageHandler.h"
#include "util/ksip_stats.h"
#include "ksip_test_sink.h"
#include "util/ksip_trace.h"

namespace {

// Gives the operations trivial results so that the base class can be created and observed alone.
struct Bare : CKSIPTransport {
  Bare() {}
  explicit Bare(CKSIPTransportHandler* h) : CKSIPTransport(h) {}
  int Connect() override { return 0; }
  int Close() override { return 0; }
  int Send(const char*, int size) override { return size; }
};

// Returns 3 or 5 from the recorded calls, values that differ from both 0 and -1, so a test can
// tell that the transport passed the handler's own result through.
struct Handler : CKSIPTransportHandler {
  int HandleMessage(const CKXPtrCOM<CKSIPWMessage>&, CKSIPTransport*) override { return 0; }
  int HandleConnect(CKSIPTransport*) override { return Note("connect"); }
  int HandleException(CKSIPTransport*) override { return Note("exception"); }
  int HandleDisconnect(CKSIPTransport*) override { return Note("disconnect"); }
  int HandleData(const char* d, int n, CKSIPTransport*) override {
    // Takes exactly n bytes, so the data needs no terminating zero.
    calls.push_back("data:" + std::string(d, static_cast<size_t>(n)));
    return 5;
  }
  int HandleRemoved(CKSIPTransport*) override { return Note("removed"); }
  int Note(const char* what) {
    calls.push_back(what);
    return 3;
  }
  std::vector<std::string> calls;
};

TEST(CKSIPTransport, DefaultsCountsAndTraces) {
  KsipTestSink sink;
  // Tracing must be on before the object exists, since the constructor already writes a line. The
  // test sets it back to 0 at its end because the level outlives the test.
  ksip_set_trace_level(1, 3);
  uint64_t before[KSIP_STATS_OBJECT_KINDS], after[KSIP_STATS_OBJECT_KINDS];
  ksip_stats_get_objects(before);
  char expected[64];
  {
    Bare t;
    snprintf(expected, sizeof expected, "ksip:TRANSPORT[0x%lX]: new CKSIPTransport\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&t)));
    EXPECT_NE(sink.Text().find(expected), std::string::npos) << sink.Text();
    EXPECT_EQ(t.m_id, 0u);
    EXPECT_EQ(t.m_type, 2);
    EXPECT_TRUE(t.m_key.IsEmpty());
    EXPECT_STREQ(t.m_peerHost, "");
    EXPECT_STREQ(t.m_altSourceHost, "");
    EXPECT_EQ(t.m_peerPort, 0);
    EXPECT_EQ(t.m_localPort, 0);
    EXPECT_FALSE(t.IsConnected());
    EXPECT_EQ(t.m_socket, 0);
    EXPECT_EQ(t.GetHandler(), nullptr);
    // The destructor's line is prepared while t still exists, as it contains the address of t; it
    // is looked up after the block has ended and the destructor has run.
    snprintf(expected, sizeof expected, "ksip:TRANSPORT[0x%lX]:~CKSIPTransport\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&t)));
  }
  EXPECT_NE(sink.Text().find(expected), std::string::npos);
  ksip_stats_get_objects(after);
  // Differences are compared, because other transports created in the same process count too.
  EXPECT_EQ(after[KSIP_STATS_TRANSPORTS_CREATED] - before[KSIP_STATS_TRANSPORTS_CREATED], 1u);
  EXPECT_EQ(after[KSIP_STATS_TRANSPORTS_DELETED] - before[KSIP_STATS_TRANSPORTS_DELETED], 1u);
  ksip_set_trace_level(0, 0);
}

TEST(CKSIPTransport, EventsGoToTheHandler) {
  Bare none;
  EXPECT_EQ(none.OnConnect(1), -1);
  EXPECT_TRUE(none.IsConnected()) << "the flag follows the event even without handler";
  EXPECT_EQ(none.OnException(1), -1);
  EXPECT_EQ(none.OnDisconnect(1), -1);
  EXPECT_FALSE(none.IsConnected());
  EXPECT_EQ(none.OnData(1, "x", 1), -1);
  // The base SendTo does not fall back on Send, which would have returned 1 here.
  EXPECT_EQ(none.SendTo("x", 1, "h", 1), 0);

  Handler h;
  Bare t(&h);
  EXPECT_EQ(t.OnConnect(9), 3);
  EXPECT_TRUE(t.IsConnected());
  EXPECT_EQ(t.OnData(9, "abc", 3), 5);
  EXPECT_EQ(t.OnException(9), 3);
  EXPECT_TRUE(t.IsConnected()) << "the manager clears it on an exception";
  EXPECT_EQ(t.OnDisconnect(9), 3);
  EXPECT_FALSE(t.IsConnected());
  EXPECT_EQ(h.calls, (std::vector<std::string>{"connect", "data:abc", "exception", "disconnect"}));
}

TEST(CKSIPTransport, PeerHostIsCut) {
  Bare t;
  // The 300 characters exceed the buffer, so the stored name is cut to one less than its size,
  // leaving room for the terminating zero.
  std::string longHost(300, 'h');
  t.SetPeerHost(longHost.c_str());
  EXPECT_EQ(strlen(t.GetPeerHost()), static_cast<size_t>(KSIP_PEER_HOST_SIZE - 1));
  // Null empties the host instead of keeping the previous one.
  t.SetPeerHost(nullptr);
  EXPECT_STREQ(t.GetPeerHost(), "");
  t.SetPeerHost("10.0.0.1");
  EXPECT_STREQ(t.GetPeerHost(), "10.0.0.1");
}

}  // namespace
