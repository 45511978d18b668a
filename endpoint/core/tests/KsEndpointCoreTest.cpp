// The API object: call and connection queries, the statistics cache and the control
// link's query.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"
#include "ks_endpoint_fixture.h"
#include "platform/os/plat_clock.h"

using namespace ks_test;

namespace {

// These tests query the endpoint about TestCall objects that they create, change and delete by
// hand, with no loop running. A call answers to its id from creation to deletion, and account ids
// tie calls to connections. Call statistics sit in a cache outside the endpoint object that
// outlives the calls, so SetUp clears it and several tests query ids whose call is already gone. A
// test that uses a connection deletes its calls first and then drops the connection with its
// account.
class ApiTest : public ::testing::Test {
 protected:
  // The statistics cache is shared by the whole process and tests reuse small call ids, so records
  // left by an earlier test could answer for a call that was never queried here.
  void SetUp() override {
    ks_account_table_reset(1);
    ks_clear_call_statistics();
    KSeptAccount::SetFactory(&MakeTestAccount);
    ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")}})));
  }
  void TearDown() override { KSeptAccount::SetFactory(nullptr); }
  // A connection with its account (connected without a running loop).
  KsConnection* Connect(int id, const char* user) {
    KsConnection* c = new KsConnection(id);
    c->preconfig(user, nullptr);
    EXPECT_EQ(0, c->connect("127.0.0.1", "UDP", nullptr));
    // Discards the connect command so that it does not stay on the channel.
    channel.Read();
    return c;
  }
  // The account pointer is fetched while the connection still exists, and the account is deleted
  // under mxAcct before the connection.
  void Drop(KsConnection* c) {
    KSeptAccount* a = c->Account();
    mxAcct.Lock();
    delete a;
    mxAcct.Unlock();
    delete c;
  }
  // The text from xkvlist_to_text belongs to the caller and is released with free. A null result
  // turns into an empty string, so a comparison fails instead of crashing.
  std::string Text(XKVList* list) {
    char* t = xkvlist_to_text(list);
    std::string r = t ? t : "";
    free(t);
    return r;
  }
  Endpoint ep;
  Channel channel;
};

// The two "none" answers differ: -1 means there is no live call, 0 means calls exist but none is
// connected. A call in state 'F' no longer counts, even though its object still exists.
TEST_F(ApiTest, ActiveCall) {
  EXPECT_EQ(-1, ep.GetActiveCall());
  TestCall* held = new TestCall(4, 1, 'H');
  EXPECT_EQ(0, ep.GetActiveCall());
  TestCall* connected = new TestCall(9, 1, 'C');
  EXPECT_EQ(9, ep.GetActiveCall());
  delete connected;
  held->SetState('F');
  EXPECT_EQ(-1, ep.GetActiveCall());
  delete held;
}

TEST_F(ApiTest, CodecQueriesAndCallValues) {
  ASSERT_EQ(0, ep.SetCodecs("(pcmu)"));
  EXPECT_TRUE(ep.HasCodec(1001));
  EXPECT_FALSE(ep.HasCodec(1005));
  EXPECT_TRUE(ep.HasCodec(3));
  EXPECT_FALSE(ep.HasCodec(4));
  EXPECT_FALSE(ep.HasCodec(77));
  // With no such call, the getters answer -1 and the setter gives 4.
  EXPECT_EQ(-1, ep.GetSpeakerVolume(1234));
  EXPECT_EQ(4, ep.SetSpeakerVolume(10, 1234));
  EXPECT_EQ(-1, ep.GetMute(1234));
  TestCall* call = new TestCall(12, 1, 'C');
  EXPECT_EQ(100, ep.GetSpeakerVolume(12));
  // Only the low 16 bits of the volume reach the call: 0x12345 becomes 0x2345.
  EXPECT_EQ(0, ep.SetSpeakerVolume(0x12345, 12));
  EXPECT_EQ(0x2345, call->volume);
  EXPECT_EQ(0, ep.SetMute(1, 12));
  EXPECT_EQ(1, ep.GetMute(12));
  // Id -1 reaches call 12 without naming it; its mute goes from 1 back to 0.
  EXPECT_EQ(0, ep.SetMute(0, -1));
  EXPECT_EQ(0, call->mute);
  // The engine's own controls on the null engine.
  EXPECT_EQ(0, ep.SetMute(1, 0));
  EXPECT_EQ(1, ep.GetMute(0));
  // The engine, addressed by id 0, keeps 200 as given, with no cap at 100.
  EXPECT_EQ(0, ep.SetSpeakerVolume(200, 0));
  EXPECT_EQ(200, ep.GetSpeakerVolume(0));
  EXPECT_EQ(-1, ep.GetMicVolume(1));
  EXPECT_TRUE(ep.GetAudioCodecText(99).IsEmpty());
  delete call;
}

// The second argument says what the id is: 0 an account, 1 a connection, 2 a call. For a call the
// search goes through its account to the connection. Once dropped, the connection is no longer
// found.
TEST_F(ApiTest, FindConnection) {
  KsConnection* c = Connect(7, "5001");
  const int account_id = c->GetAccountId();
  EXPECT_EQ(c, ep.FindConnection(7, 1));
  EXPECT_EQ(c, ep.FindConnection(account_id, 0));
  EXPECT_EQ(nullptr, ep.FindConnection(4711, 2));
  TestCall* call = new TestCall(31, account_id, 'C');
  EXPECT_EQ(c, ep.FindConnection(31, 2));
  delete call;
  Drop(c);
  EXPECT_EQ(nullptr, ep.FindConnection(7, 1));
}

TEST_F(ApiTest, StatisticsCache) {
  ks_call_statistics audio, video;
  // Never cached: 4 and zeroed records.
  audio.jitter = 5;
  // Jitter was set to 5 beforehand, so the 0 shows that the record is cleared even when the query
  // fails.
  EXPECT_EQ(4, ep.GetCallStatistics(500, &audio, &video));
  EXPECT_EQ(0, audio.jitter);
  TestCall* first = new TestCall(1, 1, 'C');
  EXPECT_EQ(0, ep.GetCallStatistics(1, &audio, &video));
  EXPECT_EQ(10, audio.jitter);
  EXPECT_EQ(11, video.jitter);
  // Within 6 ms the cached copy serves.
  const int calls = first->stats_calls;
  ep.GetCallStatistics(1, &audio, &video);
  // The real clock runs here, so more than 6 ms may pass on a slow machine. One refresh asks the
  // call twice, once for audio and once for video, hence the allowance of 2.
  EXPECT_LE(first->stats_calls, calls + 2);
  // An ended call answers its last records.
  delete first;
  EXPECT_EQ(0, ep.GetCallStatistics(1, &audio, &video));
  EXPECT_EQ(10, audio.jitter);
  // Twelve other calls push it out.
  for (int id = 2; id <= 13; ++id) {
    TestCall* c = new TestCall(id, 1, 'C');
    // The query is what puts each call into the cache; its entry keeps its place after the call is
    // deleted. Ids 2 to 13 make twelve entries, enough to displace call 1.
    EXPECT_EQ(0, ep.GetCallStatistics(id, &audio, &video));
    delete c;
  }
  EXPECT_EQ(4, ep.GetCallStatistics(1, &audio, &video));
  EXPECT_EQ(0, ep.GetCallStatistics(13, &audio, &video));
}

// The records stored at the call's end are answered whole after the call is gone; a
// refresh whose legs are already gone fills nothing and keeps the figures last stored.
TEST_F(ApiTest, StatisticsOfAnEndedCall) {
  // Leg 0 is audio and leg 1 video. Audio first returns the given record while video fails; after
  // the store both fail, so any later figures can come only from the cache.
  TestCall* call = new TestCall(60, 1, 'C');
  ks_call_statistics given{};
  given.local_valid = 1;
  given.fraction_lost = 0.25f;
  given.cumulative_lost = 3;
  given.jitter = 40;
  given.packets_sent = 100;
  given.octets_sent = 16000;
  given.remote_rr_present = 1;
  given.remote_cumulative_lost = 7;
  given.rtt_ms = 20;
  given.mos_total = 4.2f;
  given.mos_interval = 4.1f;
  given.receive_present = 1;
  given.packets_received = 98;
  given.last_receive = 123456789;
  given.decoded_normal = 500;
  given.decoded_silence = 8;
  given.codec_present = 1;
  given.codec_name = "PCMU";
  call->stats_given[0] = true;
  call->stats_record[0] = given;
  call->stats_result[1] = -1;
  ks_store_call_statistics(60, call);
  call->stats_result[0] = -1;
  // Past the 6 ms in which the stored copy serves without asking the call.
  usleep(20000);
  ks_call_statistics audio, video;
  EXPECT_EQ(0, ep.GetCallStatistics(60, &audio, &video));
  // Storing asked both legs (2) and this query asked them again (4). Both failed the second time,
  // yet the query still returned 0 with the stored figures.
  EXPECT_EQ(4, call->stats_calls) << "the refresh asked the call";
  delete call;
  // Filling both records with 0xab makes any byte the query leaves unwritten show up in the
  // comparisons below.
  memset(&audio, 0xab, sizeof audio);
  memset(&video, 0xab, sizeof video);
  ASSERT_EQ(0, ep.GetCallStatistics(60, &audio, &video));
  EXPECT_EQ(0, memcmp(&given, &audio, sizeof audio)) << "every field of the stored audio record";
  const ks_call_statistics none{};
  EXPECT_EQ(0, memcmp(&none, &video, sizeof video)) << "no video leg: zeroed";
  // Either record alone.
  ks_call_statistics only{};
  EXPECT_EQ(0, ep.GetCallStatistics(60, &only, nullptr));
  EXPECT_EQ(98, only.packets_received);
  // The record still holds local_valid 1 from the audio query, so the 0 shows that it was
  // overwritten by the empty video record.
  EXPECT_EQ(0, ep.GetCallStatistics(60, nullptr, &only));
  EXPECT_EQ(0, only.local_valid);
}

// Pins the edge of the cache age with a fake clock: at 6 ms the copy still serves, at 7 ms both
// legs are asked again.
TEST_F(ApiTest, StatisticsRefreshWithinSixMs) {
  TestCall* call = new TestCall(40, 1, 'C');
  ks_call_statistics a, v;
  plat::fake_clock_set(5000, plat::mono_ms() + 1000);
  ep.GetCallStatistics(40, &a, &v);
  const int after_first = call->stats_calls;
  plat::fake_clock_advance(6);
  ep.GetCallStatistics(40, &a, &v);
  EXPECT_EQ(after_first, call->stats_calls);
  plat::fake_clock_advance(1);
  ep.GetCallStatistics(40, &a, &v);
  EXPECT_EQ(after_first + 2, call->stats_calls);
  // The fake clock is process-wide; a test that waits with usleep needs the real one back.
  plat::fake_clock_clear();
  delete call;
}

// The reply carries the first call's fields at its top level and nests each further call under a
// "+" key with code 120. States 'C', 'H' and 'R' read connected, held and alerting. Call 54
// belongs to another account and stays out. The verb is matched without regard to case, and the
// caller frees both request and reply.
TEST_F(ApiTest, ControlQueryOfAnAccountsCalls) {
  KsConnection* c = Connect(8, "5002");
  const int account_id = c->GetAccountId();
  TestCall* a = new TestCall(51, account_id, 'C');
  TestCall* b = new TestCall(52, account_id, 'H');
  TestCall* d = new TestCall(53, account_id, 'R');
  TestCall* other = new TestCall(54, account_id + 1, 'C');
  XKVList* request = xkvlist_from_text("(ps=\"5002\")");
  XKVList* reply = ep.CtrlQuery("QUERY", account_id, request);
  ASSERT_NE(nullptr, reply);
  const std::string text = Text(reply);
  EXPECT_EQ("(200,\"id\"=51,\"dn\"=\"5002\",\"ps\"=\"connected\",\"Rx\"=(\"rx\"=12),\"ac\"=\"PCMU\","
            "\"+\"=(120,\"id\"=52,\"dn\"=\"5002\",\"ps\"=\"held\",\"ac\"=\"PCMU\"),"
            "\"+\"=(120,\"id\"=53,\"dn\"=\"5002\",\"ps\"=\"alerting\",\"ac\"=\"PCMU\"))",
            text);
  xkvlist_free(reply);
  xkvlist_free(request);
  // An unknown number gives 500, while a known number whose calls are gone gives 481, as queried
  // further down.
  request = xkvlist_from_text("(ps=\"9999\")");
  reply = ep.CtrlQuery("query", account_id, request);
  EXPECT_EQ("(500,\"st\"=\"DN not found\")", Text(reply));
  xkvlist_free(reply);
  xkvlist_free(request);
  delete a;
  delete b;
  delete d;
  delete other;
  request = xkvlist_from_text("(ps=\"5002\")");
  reply = ep.CtrlQuery("query", account_id, request);
  EXPECT_EQ("(481,\"st\"=\"call not found\")", Text(reply));
  xkvlist_free(reply);
  xkvlist_free(request);
  // An unknown verb yields no reply list at all, so there is nothing to free.
  EXPECT_EQ(nullptr, ep.CtrlQuery("other", account_id, nullptr));
  Drop(c);
}

}  // namespace
