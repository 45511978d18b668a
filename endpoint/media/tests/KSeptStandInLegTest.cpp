// The engine-less media leg: silence every 20 ms between two legs on loopback, its wire
// form, SRTP counted as authenticated, hold and remote direction stopping the stream,
// statistics from the counts, and the simulated ICE gathering.
#include <memory>

#include "media/KSeptRTPconn.h"
#include "media/KSeptStandInLeg.h"
#include "media/RTPstatistics.h"
#include "media/SMcodecBase.h"
#include "media/sm_codec.h"
#include "rtp_leg_test_support.h"
#include "signalling/SmSDP.h"

using namespace rtp_test;

namespace {

// The values work as bits: 1024 for sending plus 512 for receiving gives 1536 for both. Tests pass
// them to Configure as the direction of the remote side, so kRecvOnly is a remote that still wants
// our stream.
constexpr int kSendRecv = 1536, kRecvOnly = 512, kSendOnly = 1024;

SmIPaddr loopback(int port = 0) {
  SmIPaddr a;
  const uint8_t lo[4] = {127, 0, 0, 1};
  a.SetIPv4(lo, port);
  return a;
}

// Points the leg at a port on 127.0.0.1 with a codec of the table.
void aim(KSeptStandInLeg& leg, int rtp_port, int codec_id, int pt, int direction = kSendRecv) {
  // These assertions are fatal, but in a void helper they leave just this helper. A caller that
  // must not go on after a failure has to check for it, as Pair::Open does.
  ASSERT_EQ(0, leg.Configure(loopback(), rtp_port, rtp_port + 1, direction, pt, pt));
  ASSERT_EQ(0, leg.SetCodec(new SMcodecBase(codec_id)));
}

// Two audio legs that send to each other. A test gets no usable pair until Open has returned true.
struct Pair {
  KSeptStandInLeg a{0, 74, nullptr};
  KSeptStandInLeg b{0, 84, nullptr};
  bool Open(int codec_id = SM_CODEC_PCMU, int pt = 0) {
    // Both legs need their ports before either is aimed, because each one is configured with the
    // port number the other has bound.
    if (!a.OpenPorts() || !b.OpenPorts()) return false;
    aim(a, b.LocalRtpPort(), codec_id, pt);
    aim(b, a.LocalRtpPort(), codec_id, pt);
    // Turns a fatal failure inside aim into a false result, so that the ASSERT_TRUE around Open
    // stops the test.
    return !::testing::Test::HasFatalFailure();
  }
};

// Records which components reported. With drop_leg set, it also destroys the reporting leg from
// inside the callback, as a call that ends in its handler would.
struct Owner : KSeptIceOwner {
  void OnCandidateGatheringDone(int component) override {
    // The component is stored before the reset, since the reset destroys the leg that is making
    // this call.
    done.push_back(component);
    if (drop_leg) drop_leg->reset();
  }
  void OnCandidateGatheringFailed(int component) override {
    failed.push_back(component);
    if (drop_leg) drop_leg->reset();
  }
  std::vector<int> done, failed;
  std::unique_ptr<KSeptStandInLeg>* drop_leg = nullptr;
};

// Collects the values of one named attribute from the media section kind, in list order. A section
// without a list gives an empty vector, and a value that is not a string counts as an empty
// string, so sizes still tell how often the attribute occurs.
std::vector<std::string> attrs(const SmSDP& sdp, int kind, const char* name) {
  std::vector<std::string> out;
  XKVList* list = sdp.GetMediaAttrs(kind);
  for (XKVPair* p = list ? list->first : nullptr; p; p = p->next)
    if (xkvpair_key_kind(p) == XKV_KEY_TEXT && strcmp(xkvpair_key(p), name) == 0)
      out.push_back(xkvpair_type(p) == XKV_STRING ? xkvpair_string(p) : "");
  return out;
}

// The factory makes stand-in legs only when asked to.
class StandInLegTest : public LegTest {
 protected:
  void SetUp() override {
    LegTest::SetUp();
    ksept_media_use_engine_legs(false);
  }
  // Both settings live outside the fixture and would carry over into later tests, so they are put
  // back even where a test did not change them.
  void TearDown() override {
    ksept_media_use_engine_legs(true);
    ksept_standin_set_gathering(30, false);
    LegTest::TearDown();
  }
};

}  // namespace

TEST_F(StandInLegTest, FactoryMakesLegsOfBothKindsOnly) {
  int call = 0;
  // Kind 0 gives leg id 74 and ICE component 1, kind 1 gives 75 and component 2.
  for (int kind : {0, 1}) {
    std::unique_ptr<KSeptMediaLeg> leg(ksept_create_media_leg(kind, 70 + kind + 4, &call));
    ASSERT_NE(nullptr, leg);
    EXPECT_EQ(kind, leg->Kind());
    EXPECT_EQ(70 + kind + 4, leg->LegId());
    EXPECT_EQ(kind + 1, leg->IceComponent());
    EXPECT_EQ(&call, static_cast<KSeptStandInLeg*>(leg.get())->Owner());
    EXPECT_STREQ("idle", leg->StateName());
  }
  EXPECT_EQ(nullptr, ksept_create_media_leg(2, 76, nullptr));
  EXPECT_EQ(nullptr, ksept_create_media_leg(-1, 73, nullptr));
}

TEST_F(StandInLegTest, SilenceFramesOnTheWireInEitherLaw) {
  if (!UseFreeRange(8)) GTEST_SKIP() << "no free range";
  struct Case {
    int codec_id;
    int pt;
    uint8_t silence;
  } cases[] = {{SM_CODEC_PCMU, 0, 0xFF}, {SM_CODEC_PCMA, 8, 0xD5}};
  for (const Case& c : cases) {
    int port = 0;
    const int s = bound_socket(0, &port);
    ASSERT_GE(s, 0);
    KSeptStandInLeg leg(0, 14, nullptr);
    ASSERT_TRUE(leg.OpenPorts());
    aim(leg, port, c.codec_id, c.pt);
    EXPECT_STREQ("ready", leg.StateName());
    ASSERT_EQ(200, leg.Start());
    EXPECT_STREQ("active", leg.StateName());
    // At one frame every 20 ms, 300 ms has room for about 15. Asking for 5 leaves slack for a slow
    // machine.
    const std::vector<Bytes> got = drain_raw(s, 300);
    leg.Stop(true);
    close(s);
    ASSERT_GE(got.size(), 5u) << c.pt;
    for (size_t i = 0; i < got.size(); ++i) {
      const Bytes& p = got[i];
      // 12 bytes of RTP header plus 160 samples of one byte, which is 20 ms at 8000 Hz. The check
      // is fatal because the lines below index into the packet.
      ASSERT_EQ(172u, p.size());
      // 0x80 is RTP version 2 with no padding, extension or contributing sources, so the payload
      // starts at byte 12. The next check also demands a clear marker bit, the top bit of the
      // payload type byte.
      EXPECT_EQ(0x80, p[0]);
      EXPECT_EQ(c.pt, p[1]);
      for (size_t k = 12; k < p.size(); ++k) ASSERT_EQ(c.silence, p[k]) << k;
      const uint32_t ssrc = static_cast<uint32_t>(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11]);
      EXPECT_EQ(leg.LocalSSRC(), ssrc);
      if (i == 0) continue;
      const Bytes& q = got[i - 1];
      // The cast keeps the sum in 16 bits, so 65535 is followed by 0 should the stream wrap during
      // the test.
      EXPECT_EQ(static_cast<uint16_t>(sequence_of(q) + 1), sequence_of(p));
      const uint32_t tp = static_cast<uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]);
      const uint32_t tq = static_cast<uint32_t>(q[4] << 24 | q[5] << 16 | q[6] << 8 | q[7]);
      EXPECT_EQ(160u, tp - tq);
    }
  }
}

TEST_F(StandInLegTest, TwoLegsExchangeSilenceAtFiftyPacketsASecond) {
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  Pair pair;
  ASSERT_TRUE(pair.Open());
  EXPECT_NE(pair.a.LocalRtpPort(), pair.b.LocalRtpPort());
  // RTP sits on an even port and RTCP on the odd one after it, which is why the tests pass the
  // port plus one.
  EXPECT_EQ(0, pair.a.LocalRtpPort() % 2);
  ASSERT_EQ(200, pair.a.Start());
  ASSERT_EQ(200, pair.b.Start());
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(poll_until([&] { return pair.a.PacketsReceived() >= 25 && pair.b.PacketsReceived() >= 25; }, 5000));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // 25 frames of 20 ms take about half a second; far faster means frames were not paced.
  EXPECT_GT(seconds, 0.35);
  EXPECT_EQ(0, pair.a.PacketsAuthenticated());
  // The class is 2 while packets arrive and falls to 0 once the peer has been silent, as the end
  // of this test shows.
  EXPECT_EQ(2, pair.a.ReceiveClass());
  RTPstatistics stats;
  // The snapshot is compared for equality with the live counters, so keep these lines together
  // with no wait between them.
  ASSERT_EQ(0, pair.b.Statistics(&stats));
  EXPECT_EQ(pair.b.PacketsReceived(), stats.packets_received);
  EXPECT_EQ(pair.b.PacketsSent(), stats.packets_sent);
  // Bytes are counted as payload without the header: 25 packets give 4000.
  EXPECT_EQ(160 * stats.packets_received, stats.bytes_received);
  EXPECT_EQ(0, stats.cumulative_lost);
  EXPECT_EQ(pair.b.LocalSSRC(), stats.local_ssrc);
  EXPECT_EQ(pair.a.LocalSSRC(), stats.remote_ssrc);
  // A clean G.711 stream without known delay: R 93.1.
  EXPECT_EQ(93, stats.r_delay);
  // The usual conversion, 1 + 0.035 R + R (R - 60) (100 - R) 0.000007, gives about 4.407 for R
  // 93.1.
  EXPECT_NEAR(4.41, stats.mos_delay, 0.01);
  EXPECT_EQ(-1, pair.b.Statistics(nullptr));
  // Quiet for a second: nothing arrives any more.
  pair.b.Stop(false);
  ASSERT_TRUE(poll_until([&] { return pair.a.ReceiveClass() == 0; }, 3000));
}

TEST_F(StandInLegTest, SrtpBothWaysIsCountedAsAuthenticated) {
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  Pair pair;
  ASSERT_TRUE(pair.Open());
  auto ka = sdes(1), kb = sdes(100);
  // The first key protects what the leg sends, the second opens what it receives, so the two legs
  // take the same keys in opposite order.
  ASSERT_EQ(0, pair.a.SetupSRTP(ka.get(), kb.get()));
  ASSERT_EQ(0, pair.b.SetupSRTP(kb.get(), ka.get()));
  EXPECT_EQ(-1, pair.a.SetupSRTP(nullptr, kb.get()));
  // Set up once more after the refused call, so the exchange runs on a complete pair of keys and
  // shows that a repeated setup is accepted.
  ASSERT_EQ(0, pair.a.SetupSRTP(ka.get(), kb.get()));
  ASSERT_EQ(200, pair.a.Start());
  ASSERT_EQ(200, pair.b.Start());
  ASSERT_TRUE(poll_until([&] { return pair.a.PacketsReceived() >= 10 && pair.b.PacketsReceived() >= 10; }, 5000));
  EXPECT_EQ(pair.a.PacketsReceived(), pair.a.PacketsAuthenticated());
  EXPECT_EQ(pair.b.PacketsReceived(), pair.b.PacketsAuthenticated());
}

TEST_F(StandInLegTest, WrongInboundKeyCountsNothing) {
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  Pair pair;
  ASSERT_TRUE(pair.Open());
  auto ka = sdes(1), kb = sdes(100), wrong = sdes(55);
  ASSERT_EQ(0, pair.a.SetupSRTP(ka.get(), kb.get()));
  // Only this leg's inbound key is wrong. Its outbound key still matches, so the other leg keeps
  // authenticating packets, and that progress shows the streams ran long enough for the zero
  // counts below to mean something.
  ASSERT_EQ(0, pair.b.SetupSRTP(kb.get(), wrong.get()));
  ASSERT_EQ(200, pair.a.Start());
  ASSERT_EQ(200, pair.b.Start());
  ASSERT_TRUE(poll_until([&] { return pair.a.PacketsAuthenticated() >= 10; }, 5000));
  EXPECT_EQ(0, pair.b.PacketsReceived());
  EXPECT_EQ(0, pair.b.PacketsAuthenticated());
  EXPECT_TRUE(has_line("RTP-error")) << all_lines();
}

TEST_F(StandInLegTest, HoldRemoteDirectionAndStopSilenceTheStream) {
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  Pair pair;
  ASSERT_TRUE(pair.Open());
  ASSERT_EQ(200, pair.a.Start());
  // Tells whether b's count stands still for the given time. The first wait lets packets already
  // sent be counted, so they are not taken for new ones; 200 ms would otherwise bring about ten
  // frames.
  auto quiet_for = [&](int ms) {
    poll_until([] { return false; }, 60);  // what was under way arrives
    const long before = pair.b.PacketsReceived();
    poll_until([] { return false; }, ms);
    return pair.b.PacketsReceived() == before;
  };
  // The stream has to be seen running first, or the silence after Hold would prove nothing.
  ASSERT_TRUE(poll_until([&] { return pair.b.PacketsReceived() >= 3; }, 3000));

  ASSERT_EQ(200, pair.a.Hold());
  EXPECT_TRUE(pair.a.IsHeld());
  EXPECT_STREQ("held", pair.a.StateName());
  EXPECT_TRUE(quiet_for(200));
  ASSERT_EQ(200, pair.a.Resume());
  EXPECT_STREQ("active", pair.a.StateName());
  const long resumed = pair.b.PacketsReceived();
  ASSERT_TRUE(poll_until([&] { return pair.b.PacketsReceived() >= resumed + 3; }, 3000));

  // A remote that only sends, or a held address, gets nothing; one that receives does.
  struct Case {
    int direction;
    bool any_address;
    bool sends;
  } cases[] = {{kSendOnly, false, false}, {0, false, false}, {kSendRecv, true, false}, {kRecvOnly, false, true}};
  // The leg is reconfigured while it runs, without a stop or start. The sending case comes last,
  // so it also shows that the stream recovers from the quiet ones.
  for (const Case& c : cases) {
    SmIPaddr address = loopback();
    if (c.any_address) {
      const uint8_t any[4] = {0, 0, 0, 0};
      address.SetIPv4(any, 0);
    }
    ASSERT_EQ(0, pair.a.Configure(address, pair.b.LocalRtpPort(), pair.b.LocalRtpPort() + 1, c.direction, 0, 0));
    if (c.sends) {
      const long before = pair.b.PacketsReceived();
      EXPECT_TRUE(poll_until([&] { return pair.b.PacketsReceived() >= before + 3; }, 3000)) << c.direction;
    } else {
      EXPECT_TRUE(quiet_for(200)) << c.direction;
    }
  }

  pair.a.Stop(false);
  EXPECT_FALSE(pair.a.Started());
  EXPECT_TRUE(quiet_for(200));
  // A stop that is not final keeps the ports: the leg starts again.
  ASSERT_EQ(200, pair.a.Start());
  const long again = pair.b.PacketsReceived();
  EXPECT_TRUE(poll_until([&] { return pair.b.PacketsReceived() >= again + 3; }, 3000));
  pair.a.Stop(true);
  // A final stop gives the same 500 as a leg whose ports were not opened.
  EXPECT_EQ(500, pair.a.Start());
}

TEST_F(StandInLegTest, StartNeedsPortsAndCodec) {
  if (!UseFreeRange(2)) GTEST_SKIP() << "no free range";
  KSeptStandInLeg leg(0, 14, nullptr);
  // Ports and codec are both missing here and the answer is 500, so ports are checked first. The
  // 488 for the codec shows up once the ports are open.
  EXPECT_EQ(500, leg.Start());
  ASSERT_TRUE(leg.OpenPorts());
  EXPECT_EQ(488, leg.Start());
  EXPECT_EQ(-1, leg.SetCodec(nullptr));
  // 70000 does not fit a 16-bit port number and is refused.
  EXPECT_EQ(-1, leg.Configure(loopback(), 70000, 70001, kSendRecv, 0, 0));
  // A codec without silence of its own starts, but stays quiet.
  int port = 0;
  const int s = bound_socket(0, &port);
  aim(leg, port, SM_CODEC_G729, 18);
  EXPECT_EQ(200, leg.Start());
  EXPECT_TRUE(drain_raw(s, 150).empty());
  close(s);
}

TEST_F(StandInLegTest, StatisticsCountLossAcrossTheSequenceWrap) {
  if (!UseFreeRange(8)) GTEST_SKIP() << "no free range";
  struct Case {
    std::vector<uint16_t> sequence;
    int32_t lost;
    float fraction;
  } cases[] = {
      {{65534, 0, 3}, 3, 0.5f},  // 65535, 1 and 2 lost over the wrap
      {{10, 11, 12, 13}, 0, 0},
      // As in receiver reports: a duplicate and one older than the first fill the count.
      {{65533, 65534, 0, 65533, 2, 65532}, 0, 0},
  };
  for (const Case& c : cases) {
    // A new leg for each case, because the first sequence number it receives sets the base of the
    // count. It is not started and has no codec: receiving needs just the open ports.
    KSeptStandInLeg leg(0, 14, nullptr);
    ASSERT_TRUE(leg.OpenPorts());
    const int s = bound_socket(0);
    ASSERT_GE(s, 0);
    for (uint16_t seq : c.sequence) send_raw(s, leg.LocalRtpPort(), rtp_packet(0, seq, 0x1234, 172));
    send_raw(s, leg.LocalRtpPort(), rtcp_sender_report(0x1234, 5));  // multiplexed RTCP
    send_raw(s, leg.LocalRtpPort() + 1, rtcp_sender_report(0x1234, 5));
    // Shorter than an RTP header, so it must add to neither count.
    send_raw(s, leg.LocalRtpPort(), Bytes{1, 2, 3});
    const long count = static_cast<long>(c.sequence.size());
    ASSERT_TRUE(poll_until([&] { return leg.RtcpReceived() == 2 && leg.PacketsReceived() == count; }, 2000));
    close(s);
    RTPstatistics stats;
    ASSERT_EQ(0, leg.Statistics(&stats));
    EXPECT_EQ(count, stats.packets_received);
    EXPECT_EQ(c.lost, stats.cumulative_lost) << c.sequence[0];
    EXPECT_FLOAT_EQ(c.fraction, stats.fraction_lost) << c.sequence[0];
    EXPECT_EQ(0x1234u, stats.remote_ssrc);
    EXPECT_EQ(0, stats.packets_sent);
  }
}

TEST_F(StandInLegTest, ControlsAreRecorded) {
  KSeptStandInLeg leg(0, 14, nullptr);
  EXPECT_FALSE(leg.GetMute());
  EXPECT_EQ(0, leg.SetMute(true));
  EXPECT_TRUE(leg.GetMute());
  EXPECT_EQ(0, leg.SetVolume(80));
  EXPECT_EQ(80, leg.Volume());
  EXPECT_EQ(nullptr, leg.CodecName());
  // -1 is the answer of a leg that has neither ports nor a codec, distinct from the 0 of a stream
  // gone quiet.
  EXPECT_EQ(-1, leg.ReceiveClass());
  ASSERT_EQ(0, leg.SetCodec(new SMcodecBase(SM_CODEC_PCMA)));
  EXPECT_STREQ("pcma", leg.CodecName());
  EXPECT_EQ(8000, leg.CodecClock());
  const uint32_t ssrc = leg.LocalSSRC();
  leg.RenewSSRC();
  EXPECT_NE(ssrc, leg.LocalSSRC());
  EXPECT_EQ(0, leg.AddSupplementaryCodec(new SMcodecBase(SM_CODEC_CN)));
  EXPECT_EQ(-1, leg.AddSupplementaryCodec(nullptr));
  // The refused null codec is not counted.
  EXPECT_EQ(1u, leg.SupplementaryCodecs());
  // No handshake: the leg stays secure and says it could not.
  EXPECT_EQ(-1, leg.SetupDTLS(nullptr));
  EXPECT_TRUE(leg.Secure());
}

// ---- simulated ICE -------------------------------------------------------------------

TEST_F(StandInLegTest, GatheringReportsTheComponentAndWritesHostCandidates) {
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  // Declared before the leg and so destroyed after it: the leg holds a pointer to the owner for
  // its reports.
  Owner owner;
  pj_ice_strans_cfg config;
  pj_ice_strans_cfg_default(&config);
  KSeptStandInLeg leg(1, 75, nullptr);
  EXPECT_EQ(-1, leg.SetupIce(config, &owner));  // no ports yet
  ASSERT_TRUE(leg.OpenPorts());
  ASSERT_EQ(0, leg.SetupIce(config, &owner));
  EXPECT_EQ(1, leg.IceState());
  EXPECT_EQ(0, leg.SetupIce(config, &owner));  // under way: no second timer
  SmSDP local;
  leg.AddLocalCandidates(&local);
  EXPECT_TRUE(attrs(local, 1, "candidate").empty());  // nothing before the gathering ends
  ASSERT_TRUE(poll_until([&] { return !owner.done.empty(); }, 2000));
  // Leaves time for a second report, which would appear here if the repeated SetupIce had started
  // another timer.
  poll_until([] { return false; }, 60);
  // The leg is of kind 1, so it reports component 2, and its attributes go to media section 1.
  EXPECT_EQ(std::vector<int>{2}, owner.done);
  EXPECT_TRUE(owner.failed.empty());
  EXPECT_GE(leg.IceState(), 3);

  leg.AddLocalCandidates(&local);
  const std::vector<std::string> candidates = attrs(local, 1, "candidate");
  ASSERT_EQ(2u, candidates.size());
  // The priority is 126 * 2^24 + 65535 * 2^8 + 256 - component, the standard value for a host
  // candidate. RTP as component 1 ends in 431, RTCP as component 2 in 430. These numbers count
  // within the candidate lines and are separate from the component reported to the owner.
  EXPECT_EQ("1 1 UDP 2130706431 127.0.0.1 " + std::to_string(leg.LocalRtpPort()) + " typ host", candidates[0]);
  EXPECT_EQ("1 2 UDP 2130706430 127.0.0.1 " + std::to_string(leg.LocalRtpPort() + 1) + " typ host", candidates[1]);
  ASSERT_EQ(1u, attrs(local, 1, "ice-ufrag").size());
  // ICE asks for at least 4 characters in the user fragment and 22 in the password.
  EXPECT_GE(attrs(local, 1, "ice-ufrag")[0].size(), 4u);
  EXPECT_GE(attrs(local, 1, "ice-pwd")[0].size(), 22u);
  EXPECT_TRUE(attrs(local, 0, "candidate").empty());
  leg.RemoveIceAttributes(&local);
  EXPECT_TRUE(attrs(local, 1, "candidate").empty());
  EXPECT_TRUE(attrs(local, 1, "ice-ufrag").empty());

  // The remote's candidates run the session; a stop keeps the credentials for a restart,
  // which answers at once.
  const CKSString ufrag = leg.IceUfrag();
  SmSDP remote;
  remote.SetMediaAttr(1, "ice-ufrag", "abcd");
  remote.SetMediaAttr(1, "candidate", "1 1 UDP 2130706431 127.0.0.1 40000 typ host");
  leg.IceSetupRemote(&remote);
  EXPECT_EQ(5, leg.IceState());
  leg.StopIce();
  EXPECT_EQ(2, leg.IceState());
  // 1 instead of 0 means that nothing had to be gathered: the state is 3 at once, the user
  // fragment is unchanged, and the owner gets no second report.
  EXPECT_EQ(1, leg.SetupIce(config, &owner));
  EXPECT_EQ(3, leg.IceState());
  EXPECT_EQ(ufrag, leg.IceUfrag());
  EXPECT_EQ(1u, owner.done.size());
  // A remote without candidates ends ICE on the leg.
  SmSDP bare;
  leg.IceSetupRemote(&bare);
  EXPECT_EQ(0, leg.IceState());
}

TEST_F(StandInLegTest, GatheringFailureAndLegsEndedMeanwhile) {
  if (!UseFreeRange(6)) GTEST_SKIP() << "no free range";
  pj_ice_strans_cfg config;
  pj_ice_strans_cfg_default(&config);
  ksept_standin_set_gathering(5, true);
  {
    Owner owner;
    KSeptStandInLeg leg(0, 74, nullptr);
    ASSERT_TRUE(leg.OpenPorts());
    ASSERT_EQ(0, leg.SetupIce(config, &owner));
    ASSERT_TRUE(poll_until([&] { return !owner.failed.empty(); }, 2000));
    EXPECT_EQ(std::vector<int>{1}, owner.failed);
    EXPECT_TRUE(owner.done.empty());
    // A failed gathering puts the leg back to state 0, with no candidates to write.
    EXPECT_EQ(0, leg.IceState());
    SmSDP local;
    leg.AddLocalCandidates(&local);
    EXPECT_TRUE(attrs(local, 0, "candidate").empty());
  }
  // The owner ends the call, and so the leg, from inside its handler.
  for (bool fail : {true, false}) {
    ksept_standin_set_gathering(5, fail);
    Owner owner;
    std::unique_ptr<KSeptStandInLeg> leg(new KSeptStandInLeg(0, 74, nullptr));
    owner.drop_leg = &leg;
    ASSERT_TRUE(leg->OpenPorts());
    ASSERT_EQ(0, leg->SetupIce(config, &owner));
    // The handler resets this pointer while the leg is still inside its own report, so after
    // calling the owner the leg must not touch its members. Success and failure are both tried, as
    // each has its own callback.
    ASSERT_TRUE(poll_until([&] { return !leg; }, 2000));
  }
  // A leg destroyed or ICE dropped while gathering reports nothing.
  ksept_standin_set_gathering(20, false);
  // Outlives both legs below, so a late report would land in a live object and be seen by the
  // checks at the end.
  Owner owner;
  {
    KSeptStandInLeg leg(0, 74, nullptr);
    ASSERT_TRUE(leg.OpenPorts());
    ASSERT_EQ(0, leg.SetupIce(config, &owner));
  }
  KSeptStandInLeg kept(0, 84, nullptr);
  ASSERT_TRUE(kept.OpenPorts());
  ASSERT_EQ(0, kept.SetupIce(config, &owner));
  // Here the leg lives on and ICE alone is dropped, so the pending report must be cancelled by
  // DestroyIce and not by the destructor.
  kept.DestroyIce();
  // Well past the 20 set above, so a report that was not cancelled would have come by now.
  poll_until([] { return false; }, 100);
  EXPECT_TRUE(owner.done.empty());
  EXPECT_TRUE(owner.failed.empty());
}
