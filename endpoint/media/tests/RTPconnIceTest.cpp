// The legs' ICE through the adapter: two legs of ours on 127.0.0.1 (roles, SDP
// attributes, the send queue and its flush, RTCP on component 1), the remote candidate
// rules, hold and stop, TURN through coturn, and senders on other threads.
#include <atomic>
#include <set>

#include "rtp_leg_test_support.h"
#include "signalling/SmSDP.h"
#include "testsupport/peer_process.h"

using namespace rtp_test;

namespace {

// Records the components the events name.
struct FakeCall : KSeptIceOwner {
  // Not owned: it must outlive the leg's use of it. Null stands for a call without a remote
  // description, as for the side that makes the offer.
  const SmSDP* remote = nullptr;
  std::vector<int> gathered, gathering_failed, failed;
  const SmSDP* RemoteSDP() const override { return remote; }
  void OnCandidateGatheringDone(int component) override { gathered.push_back(component); }
  void OnCandidateGatheringFailed(int component) override { gathering_failed.push_back(component); }
  void OnIceFailed(int component) override { failed.push_back(component); }
};

// Returns the values in list order. An attribute without a string value, such as rtcp-mux, yields
// an empty string, so the size of the result still tells whether it is present.
std::vector<std::string> Attrs(const SmSDP& sdp, int kind, const char* name) {
  std::vector<std::string> out;
  // The list is null when that media has no attributes; the result is then empty.
  XKVList* list = sdp.GetMediaAttrs(kind);
  for (XKVPair* p = list ? list->first : nullptr; p; p = p->next)
    if (xkvpair_key_kind(p) == XKV_KEY_TEXT && strcmp(xkvpair_key(p), name) == 0)
      out.push_back(xkvpair_type(p) == XKV_STRING ? xkvpair_string(p) : "");
  return out;
}

// Short timers and few retransmissions make connectivity checks that get no answer fail quickly,
// which the test with the silent candidates depends on.
pj_ice_strans_cfg FastChecks() {
  pj_ice_strans_cfg cfg;
  pj_ice_strans_cfg_default(&cfg);
  cfg.check_initial_timeout_ms = 50;
  cfg.check_max_retransmissions = 3;
  return cfg;
}

class IceLegTest : public LegTest {
 protected:
  // A static function here hides the one in LegTest, so that one must be called by name. The ICE
  // platform is initialised once for the suite, before a leg sets up a transport.
  static void SetUpTestSuite() {
    LegTest::SetUpTestSuite();
    plat_ice_set_log_writer(nullptr, 0);
    plat_ice_init_result r;
    ASSERT_EQ(PJ_SUCCESS, plat_ice_init(&r));
  }
  void SetUp() override {
    LegTest::SetUp();
    // Reserves 40 ports starting at base_; the candidate test checks its ports against that range.
    // A skip in SetUp also keeps the test body from running.
    if (!UseFreeRange(40)) GTEST_SKIP() << "no free range";
  }
  // Offerer a (controlling) and answerer b (controlled), candidates exchanged through
  // the SDP attributes; both negotiated.
  void Negotiate(TestLeg& a, TestLeg& b, FakeCall& ca, FakeCall& cb, const pj_ice_strans_cfg& cfg) {
    // A failed ASSERT leaves just this helper, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(a.OpenPorts());
    ASSERT_TRUE(b.OpenPorts());
    a.Toward(b);
    b.Toward(a);
    ASSERT_EQ(0, a.setup_pjnath(&cfg, &ca, 1));
    // State 1 is gathering. It moves to 3 once candidates are there, to 4 when the remote side is
    // set and to 5 when the checks have succeeded.
    EXPECT_EQ(1, a.IceState());
    // The flag and the pointer must be set before b.setup_pjnath, because b takes its role from
    // the remote description. The offer carries no ICE attributes yet at this point.
    offer.m_is_offer = 1;
    cb.remote = &offer;
    ASSERT_EQ(0, b.setup_pjnath(&cfg, &cb, 1));
    // Gathering finishes asynchronously while poll_until runs the loop. Local candidates can be
    // written to the SDP after that.
    ASSERT_TRUE(poll_until([&] { return !ca.gathered.empty() && !cb.gathered.empty(); }, 10000)) << all_lines();
    EXPECT_EQ(1, ca.gathered[0]);
    EXPECT_EQ(3, a.IceState());
    EXPECT_EQ(3, b.IceState());
    // Each leg writes its candidates into its own description and then reads the other's, so both
    // writes come before both reads.
    a.AddLocalCandidates(&offer, SM_MEDIA_AUDIO);
    b.AddLocalCandidates(&answer, SM_MEDIA_AUDIO);
    b.IceSetupRemote(&offer, SM_MEDIA_AUDIO);
    a.IceSetupRemote(&answer, SM_MEDIA_AUDIO);
    EXPECT_EQ(4, a.IceState());
    EXPECT_EQ(4, b.IceState());
    ASSERT_TRUE(poll_until([&] { return a.IceState() == 5 && b.IceState() == 5; }, 15000)) << all_lines();
  }
  // googletest makes a new fixture object for each test, so both descriptions start empty every
  // time.
  SmSDP offer, answer;
};

}  // namespace

TEST(RtpIceCandidates, TextsAndParse) {
  pj_ice_sess_cand c;
  snprintf(c.foundation, sizeof c.foundation, "%s", "1");
  c.comp_id = 1;
  c.prio = 2130706431u;
  snprintf(c.addr, sizeof c.addr, "%s", "127.0.0.1");
  c.port = 9004;
  EXPECT_STREQ("1 1 udp 2130706431 127.0.0.1 9004 typ host", rtp_ice_write_candidate(c).GetString());
  c.type = 3;
  EXPECT_STREQ("1 1 udp 2130706431 127.0.0.1 9004 typ relay", rtp_ice_write_candidate(c).GetString());
  // Without an address there is no candidate line to write, and the result is an empty text.
  c.addr[0] = '\0';
  EXPECT_STREQ("", rtp_ice_write_candidate(c).GetString());
  // Names and numbers must map back to each other for all five values from 0 to 4.
  for (int t = 0; t <= 4; ++t) EXPECT_EQ(t, rtp_ice_cand_type_id(rtp_ice_cand_type_name(t))) << t;
  EXPECT_STREQ("null", rtp_ice_cand_type_name(9));
  // Parsing the type name ignores case, although the writer produces lower case.
  EXPECT_EQ(3, rtp_ice_cand_type_id("RELAY"));

  // two tells the parser whether RTCP has its own component; without it a candidate for component
  // 2 is refused. In rows with usable 0 the later columns are placeholders that the loop skips.
  struct Case {
    const char* value;
    bool two;
    int usable;
    int type;
    unsigned comp;
    const char* addr;
    unsigned port;
  } cases[] = {
      {"abc 1 udp 2130706431 192.0.2.1 5000 typ host", false, 1, 0, 1, "192.0.2.1", 5000},
      {"abc 1 UDP 1694498815 203.0.113.9 6000 typ srflx raddr 10.0.0.1 rport 5000", false, 1, 1, 1, "203.0.113.9",
       6000},
      {"x 1 udp 5 2001:db8::1 7000 typ relay", false, 1, 3, 1, "2001:db8::1", 7000},
      {"abc 2 udp 2130706430 192.0.2.1 5001 typ host", false, 0, 0, 0, "", 0},  // RTCP with one component
      {"abc 2 udp 2130706430 192.0.2.1 5001 typ host", true, 1, 0, 2, "192.0.2.1", 5001},
      {"abc 1 udp 2130706431 192.0.2.1 5000 typ foo", false, 0, 0, 0, "", 0},
      {"abc 1 udp 2130706431 192.0.2.1 70000 typ host", false, 0, 0, 0, "", 0},
      {"abc 1 udp 2130706431 192.0.2.1 x typ host", false, 0, 0, 0, "", 0},
      {"abc 1 udp", false, 0, 0, 0, "", 0},
      {"", false, 0, 0, 0, "", 0},
  };
  for (const Case& k : cases) {
    pj_ice_sess_cand r;
    // The same text with component 2 gives 0 or 1 depending on two alone. Port 70000 is refused
    // because it doesn't fit 16 bits.
    ASSERT_EQ(k.usable, rtp_ice_parse_candidate(&r, k.value, k.two)) << k.value;
    if (!k.usable) continue;
    EXPECT_EQ(k.type, r.type) << k.value;
    EXPECT_EQ(k.comp, r.comp_id) << k.value;
    EXPECT_STREQ(k.addr, r.addr) << k.value;
    EXPECT_EQ(k.port, r.port) << k.value;
  }
  pj_ice_sess_cand r;
  ASSERT_EQ(1, rtp_ice_parse_candidate(&r, "fnd 1 udp 1694498815 203.0.113.9 6000 typ srflx", false));
  EXPECT_STREQ("fnd", r.foundation);
  EXPECT_EQ(1694498815u, r.prio);
}

TEST_F(IceLegTest, TwoLegsNegotiateAndMediaWaitsForThePoll) {
  TestLeg a(14), b(24);
  FakeCall ca, cb;
  ASSERT_NO_FATAL_FAILURE(Negotiate(a, b, ca, cb, FastChecks()));
  // The offerer is controlling, and the one who answers a full ICE offer is controlled. The
  // ice-lite test covers the exception.
  EXPECT_EQ(PJ_ICE_SESS_ROLE_CONTROLLING, a.IceRole());  // our offer
  EXPECT_EQ(PJ_ICE_SESS_ROLE_CONTROLLED, b.IceRole());   // answer to a full-ICE offer
  EXPECT_EQ(2, rtp_ice_leg_count());
  // The offer's attributes.
  ASSERT_EQ(1u, Attrs(offer, 0, "ice-ufrag").size());
  ASSERT_EQ(1u, Attrs(offer, 0, "ice-pwd").size());
  EXPECT_EQ(1u, Attrs(offer, 0, "rtcp-mux").size());
  const std::vector<std::string> cands = Attrs(offer, 0, "candidate");
  ASSERT_FALSE(cands.empty());
  for (const std::string& c : cands) {
    // "<foundation> 1 udp <priority> 127.0.0.1 <port> typ host"
    char foundation[40], address[64], typ[8], type[8];
    unsigned priority = 0;
    int port = 0, consumed = 0;
    // The %n conversion isn't counted in the result, hence 6. It stores how far the scan came, and
    // the next check uses that to prove that nothing follows the type. The widths are one less
    // than the arrays, leaving room for the terminating zero.
    ASSERT_EQ(6, sscanf(c.c_str(), "%39s 1 udp %u %63s %d %7s %7s%n", foundation, &priority, address, &port, typ,
                        type, &consumed))
        << c;
    EXPECT_EQ(c.size(), static_cast<size_t>(consumed)) << c;
    EXPECT_STREQ("127.0.0.1", address);
    EXPECT_STREQ("typ", typ);
    EXPECT_STREQ("host", type);
    // A host candidate must name a port from the range the fixture reserved, not one that the ICE
    // library picked.
    EXPECT_GE(port, base_);
    EXPECT_LE(port, base_ + 39);
  }
  EXPECT_TRUE(has_line("RTPleg[14]:add-local-candidates(audio:1),count=" + std::to_string(cands.size()) + "\n"));
  EXPECT_TRUE(has_line("RTPleg[24]:ice-setup-remote(mt=0,count=" + std::to_string(cands.size()) + ")\n"));
  EXPECT_TRUE(has_line("RTPleg[14]:on_ice_complete(init,0:")) << all_lines();
  EXPECT_TRUE(has_line("RTPleg[14]:on_ice_complete(negotiation,0:"));
  EXPECT_TRUE(has_line("ICEstate:5(running)\n"));
  // From state 4 on packets wait in the queue and leave in order at the next poll.
  std::vector<Bytes> sent;
  // Nothing in this loop polls, so every SendRTP succeeds by queueing. That is why all 20 packets
  // are still in a's queue afterwards and b has received none.
  for (int i = 0; i < 20; ++i) {
    sent.push_back(rtp_packet(0, static_cast<uint16_t>(300 + i), 0xABC, 172));
    ASSERT_TRUE(a.SendRTP(sent.back().data(), 172));
  }
  EXPECT_EQ(20u, a.IceQueued());
  EXPECT_TRUE(b.rtp.empty());
  ASSERT_TRUE(poll_until([&] { return b.rtp.size() == 20; }, 5000));
  EXPECT_EQ(0u, a.IceQueued());
  // Checks the order by sequence number, 300 to 319; the comparison after it covers the complete
  // bytes.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(300 + i, sequence_of(b.rtp[static_cast<size_t>(i)])) << i;
  EXPECT_EQ(sent, b.rtp);
  // RTCP shares component 1 and is told apart by its packet type.
  const Bytes report = rtcp_sender_report(0xABC, 20);
  ASSERT_TRUE(a.SendRTCP(report.data(), 28));
  ASSERT_TRUE(poll_until([&] { return b.rtcp.size() == 1; }, 5000));
  EXPECT_EQ(report, b.rtcp[0]);
  // The report must not turn up among the RTP packets as well: the count stays at 20.
  EXPECT_EQ(20u, b.rtp.size());
  EXPECT_TRUE(ca.failed.empty());
  // Teardown.
  a.DestroyIce();
  EXPECT_TRUE(has_line("SIPconn:pjnath_pool:cap=")) << all_lines();
  EXPECT_EQ(0, a.IceState());
  EXPECT_EQ(nullptr, a.IceTransport());
  // b still has its transport, so the number of ICE legs falls from 2 to 1.
  EXPECT_EQ(1, rtp_ice_leg_count());
  // Without ICE the leg sends from its own socket again.
  ASSERT_TRUE(a.SendRTP(sent[0].data(), 172));
  // The result is the number of bytes sent, here the whole 172-byte packet. It is there at once,
  // without a poll, since the queue belongs to the ICE path.
  EXPECT_EQ(172, a.LastResult());
}

TEST_F(IceLegTest, SrtpOverIce) {
  TestLeg a(15), b(25);
  FakeCall ca, cb;
  ASSERT_NO_FATAL_FAILURE(Negotiate(a, b, ca, cb, FastChecks()));
  auto ka = sdes(9), kb = sdes(90);
  // The two legs get the same keys in swapped order, so what one protects with, the other
  // unprotects with. The received packets must therefore equal the plain ones that were sent.
  ASSERT_EQ(0, a.SetupCrypto(ka.get(), kb.get()));
  ASSERT_EQ(0, b.SetupCrypto(kb.get(), ka.get()));
  const Bytes p = rtp_packet(0, 1, 0x99, 172);
  const Bytes r = rtcp_sender_report(0x99, 1);
  ASSERT_TRUE(b.SendRTP(p.data(), 172));
  ASSERT_TRUE(b.SendRTCP(r.data(), 28));
  ASSERT_TRUE(poll_until([&] { return a.rtp.size() == 1 && a.rtcp.size() == 1; }, 5000)) << all_lines();
  EXPECT_EQ(p, a.rtp[0]);
  EXPECT_EQ(r, a.rtcp[0]);
}

// Normally the answerer is controlled. An ice-lite peer doesn't run checks of its own, so a full
// agent has to take the controlling role even when it answers.
TEST_F(IceLegTest, AnswerToAnIceLiteOfferRunsControlling) {
  TestLeg leg(34);
  FakeCall call;
  SmSDP lite;
  lite.m_is_offer = 1;
  // ice-lite is a session-level attribute, so it isn't set on the audio media.
  lite.SetMediaAttr(SM_MEDIA_SESSION, "ice-lite", nullptr);
  call.remote = &lite;
  ASSERT_TRUE(leg.OpenPorts());
  ASSERT_EQ(0, leg.setup_pjnath(nullptr, &call, 1));
  // A repeated call while gathering is harmless and returns 0. Once the session exists, in state
  // 3, the same call is refused with -1.
  EXPECT_EQ(0, leg.setup_pjnath(nullptr, &call, 1));  // gathering under way
  ASSERT_TRUE(poll_until([&] { return !call.gathered.empty(); }, 10000));
  EXPECT_EQ(PJ_ICE_SESS_ROLE_CONTROLLING, leg.IceRole());
  // A session already initialised is not set up twice.
  EXPECT_EQ(-1, leg.setup_pjnath(nullptr, &call, 1));
  EXPECT_TRUE(has_line("setup_pjnath(leg=34):unexpected-state(3)\n"));
}

TEST_F(IceLegTest, RemoteCandidateRulesHoldAndNoCandidates) {
  TestLeg leg(44);
  FakeCall call;
  ASSERT_TRUE(leg.OpenPorts());
  const pj_ice_strans_cfg cfg = FastChecks();
  // The last argument is the number that the events report back, here 2. It doesn't add an RTCP
  // component: the remote candidate for component 2 is still ignored below.
  ASSERT_EQ(0, leg.setup_pjnath(&cfg, &call, 2));
  ASSERT_TRUE(poll_until([&] { return !call.gathered.empty(); }, 10000));
  // 20 usable candidates that never answer, one for RTCP and one of an unknown type:
  // the first 16 usable ones are used.
  SmSDP remote;
  remote.SetMediaAttr(SM_MEDIA_SESSION, "ice-ufrag", "sessionlevel");
  remote.SetMediaAttr(SM_MEDIA_AUDIO, "ice-ufrag", "abcd");
  remote.SetMediaAttr(SM_MEDIA_AUDIO, "ice-pwd", "0123456789012345678901");
  remote.SetMediaAttr(SM_MEDIA_AUDIO, "candidate", "r 2 udp 100 127.0.0.1 1001 typ host");
  remote.SetMediaAttr(SM_MEDIA_AUDIO, "candidate", "r 1 udp 100 127.0.0.1 1003 typ bogus");
  // Gives ports 1100 to 1138 in steps of two. With the two unusable lines before them there are 22
  // candidates, of which 16 are taken.
  for (int i = 0; i < 20; ++i)
    remote.SetMediaAttr(SM_MEDIA_AUDIO, "candidate",
                        ("r" + std::to_string(i) + " 1 udp 100 127.0.0.1 " + std::to_string(1100 + 2 * i) + " typ host")
                            .c_str());
  leg.IceSetupRemote(&remote, SM_MEDIA_AUDIO);
  EXPECT_TRUE(has_line("RTPleg[44]:ice-setup-remote(mt=0,count=16)\n")) << all_lines();
  EXPECT_EQ(4, leg.IceState());
  // Nothing answers: the checks fail and the call hears of it.
  ASSERT_TRUE(poll_until([&] { return !call.failed.empty(); }, 20000)) << all_lines();
  // The number is the one passed to setup_pjnath, not the component of a candidate.
  EXPECT_EQ(2, call.failed[0]);
  EXPECT_TRUE(has_line("RTPleg[44]:on_ice_complete(negotiation,"));

  // A remote hold removes ICE.
  leg.StopIce();
  SmIPaddr any;
  ASSERT_TRUE(any.Resolve(2, "0.0.0.0", false));
  leg.setup(any, 4000, 4001, 0x600, 0, 0);
  leg.IceSetupRemote(&remote, SM_MEDIA_AUDIO);
  EXPECT_TRUE(has_line("RTPleg[44]:remove-ice(SDP:hold)\n"));
  EXPECT_EQ(0, leg.IceState());
  EXPECT_EQ(nullptr, leg.IceTransport());

  // No usable candidate removes it too.
  TestLeg other(54);
  FakeCall call2;
  ASSERT_TRUE(other.OpenPorts());
  ASSERT_EQ(0, other.setup_pjnath(&cfg, &call2, 1));
  ASSERT_TRUE(poll_until([&] { return !call2.gathered.empty(); }, 10000));
  SmSDP empty;
  // The one candidate is for component 2, which this leg doesn't use, so the usable count is 0 and
  // the leg goes back to working without ICE.
  empty.SetMediaAttr(SM_MEDIA_AUDIO, "candidate", "r 2 udp 100 127.0.0.1 1001 typ host");
  other.IceSetupRemote(&empty, SM_MEDIA_AUDIO);
  EXPECT_TRUE(has_line("RTPleg[54]:ice-setup-remote(mt=0,count=0)\n"));
  EXPECT_TRUE(has_line("RTPleg[54]:remove-ice(no-candidates)\n"));
  EXPECT_EQ(0, other.IceState());
  // Both legs of this test have lost their transport, one through the hold and one for lack of
  // candidates.
  EXPECT_EQ(0, rtp_ice_leg_count());
}

TEST_F(IceLegTest, StopKeepsTheCredentialsForTheNextSession) {
  TestLeg leg(64);
  FakeCall call;
  ASSERT_TRUE(leg.OpenPorts());
  ASSERT_EQ(0, leg.setup_pjnath(nullptr, &call, 2));
  ASSERT_TRUE(poll_until([&] { return !call.gathered.empty(); }, 10000));
  SmSDP first;
  leg.AddLocalCandidates(&first, SM_MEDIA_VIDEO);
  EXPECT_TRUE(has_line("RTPleg[64]:add-local-candidates(video:1),count="));
  ASSERT_EQ(PJ_SUCCESS, leg.StopIce());
  // State 2 means that the candidates are gathered but no session runs. Stopping keeps the
  // transport, unlike DestroyIce, which returns to state 0.
  EXPECT_EQ(2, leg.IceState());
  EXPECT_STREQ(Attrs(first, 1, "ice-ufrag")[0].c_str(), leg.SavedUfrag().GetString());
  // The result 1 tells the caller that no gathering event needs to be awaited, while 0 means that
  // gathering has started. State 3 is therefore checked without polling.
  EXPECT_EQ(1, leg.setup_pjnath(nullptr, &call, 2));  // gathered already: the session starts at once
  EXPECT_EQ(3, leg.IceState());
  SmSDP second;
  leg.AddLocalCandidates(&second, SM_MEDIA_VIDEO);
  // Unchanged credentials keep an SDP that was already sent valid for the restarted session.
  EXPECT_EQ(Attrs(first, 1, "ice-ufrag"), Attrs(second, 1, "ice-ufrag"));
  EXPECT_EQ(Attrs(first, 1, "ice-pwd"), Attrs(second, 1, "ice-pwd"));
  leg.RemoveIceAttributes(&second, SM_MEDIA_VIDEO);
  // These are the names that AddLocalCandidates can leave in the media section; none may remain,
  // or the peer would still see an ICE offer.
  for (const char* name : {"ice-ufrag", "ice-pwd", "rtcp-mux", "candidate"})
    EXPECT_TRUE(Attrs(second, 1, name).empty()) << name;
  // Closing the port destroys the transport.
  leg.CloseRtpPort();
  EXPECT_EQ(0, leg.IceState());
  EXPECT_TRUE(has_line("SIPconn:pjnath_pool:cap="));
}

TEST_F(IceLegTest, GatheringWithoutCallIsOnlyLogged) {
  TestLeg leg(74);
  ASSERT_TRUE(leg.OpenPorts());
  ASSERT_EQ(0, leg.setup_pjnath(nullptr, nullptr, 1));
  // With no call to notify, the end of gathering shows up just in the log, so the test waits for
  // that line. The leg then stays in state 1.
  ASSERT_TRUE(poll_until([&] { return has_line("no SIPconn associated"); }, 10000));
  EXPECT_EQ(1, level_of("no SIPconn associated"));
  EXPECT_EQ(1, leg.IceState());
}

TEST_F(IceLegTest, CreationFailureLeavesTheLegWithoutIce) {
  TestLeg leg(84);
  FakeCall call;
  ASSERT_TRUE(leg.OpenPorts());
  pj_ice_strans_cfg cfg;
  pj_ice_strans_cfg_default(&cfg);
  cfg.stun.server = "stun.example.com";  // names are the glue's to resolve
  // The failure comes back at once as -1, with no event to wait for, and the leg has no half-made
  // transport afterwards.
  EXPECT_EQ(-1, leg.setup_pjnath(&cfg, &call, 1));
  EXPECT_TRUE(has_line("RTPleg[84]:ICE-error(")) << all_lines();
  EXPECT_EQ(0, leg.IceState());
  EXPECT_EQ(nullptr, leg.IceTransport());
}

// Senders on two threads while the main-loop thread replaces keys and flushes the queue.
TEST_F(IceLegTest, SendersOnOtherThreadsWhileTheLoopReplacesKeysAndFlushes) {
  TestLeg a(16), b(26);
  FakeCall ca, cb;
  ASSERT_NO_FATAL_FAILURE(Negotiate(a, b, ca, cb, FastChecks()));
  auto ka = sdes(5), kb = sdes(50);
  ASSERT_EQ(0, a.SetupCrypto(ka.get(), kb.get()));
  ASSERT_EQ(0, b.SetupCrypto(kb.get(), ka.get()));
  std::atomic<int> running{2};
  // The sequence numbers run from 0 to 299 and from 400 to 699. Since the two ranges don't
  // overlap, a number seen twice means a packet delivered twice.
  auto sender = [&](uint16_t first) {
    for (int i = 0; i < 300; ++i) {
      const Bytes p = rtp_packet(0, static_cast<uint16_t>(first + i), 0xC0FFEE, 172);
      a.SendRTP(p.data(), 172);
      if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    --running;
  };
  std::thread one(sender, 0), two(sender, 400);
  int replaced = 0;
  while (running.load() > 0) {
    if (replaced < 20) {
      // Sets the same keys again, so b can go on decrypting while a's crypto state is replaced
      // under the senders. The limit of 20 keeps the later rounds to flushing alone.
      ASSERT_EQ(0, a.SetupCrypto(ka.get(), kb.get()));
      ++replaced;
    }
    // Runs the loop on this thread, which is what empties the queue that the two senders fill.
    tick(1);
  }
  one.join();
  two.join();
  // Bursts that a stalled loop flushes at once may overflow the receiving socket on a
  // loaded machine: nearly all must come, every one that comes must decrypt, none twice.
  poll_until([&] { return b.rtp.size() == 600; }, 3000);
  // The wait above may time out without failing the test; 540 of 600 packets, or 90 percent, are
  // enough.
  EXPECT_GE(b.rtp.size(), 540u);
  EXPECT_EQ(0, count_lines("SRTP(fd="));
  std::set<uint16_t> seen;
  for (const Bytes& p : b.rtp) seen.insert(sequence_of(p));
  // The set drops repeated sequence numbers, so equal sizes prove that no packet came twice.
  EXPECT_EQ(b.rtp.size(), seen.size());
  EXPECT_EQ(0u, a.IceQueued());
}

// ---- TURN through coturn -------------------------------------------------------------

namespace {

struct Coturn {
  int port = 0;
  std::unique_ptr<sp_test::PeerProcess> process;
  bool Start(const std::string& log) {
    // A listening port whose TCP side someone else holds keeps coturn retrying its bind for
    // seconds: start again on another port until both sides listen.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (StartOn(log, attempt)) return true;
      // Stops the failed server before the next attempt. After the fifth, process is kept so that
      // the test can print its output.
      if (attempt < 4) process.reset();  // the last one stays for its output
    }
    return false;
  }
  bool StartOn(const std::string& log, int attempt) {
    // The UDP range free and the listening port's TCP side too; each attempt looks
    // elsewhere (the plain range search gives one process the same range every time).
    int base = 0;
    for (int k = 0; k < 400 && !base; ++k) {
      // Yields even ports from 30000 to 49998. The process id separates test processes running
      // side by side, k moves to another port within a search, and attempt shifts the start of the
      // search.
      const int b = 30000 + 2 * static_cast<int>((getpid() * 7919u + (k + 50u * attempt) * 104729u) % 10000u);
      // The 24 ports cover the listening port at base and the relay range from base + 4 to base +
      // 23 given to the server below.
      if (range_free(b, 24) && !sp_test::loopback_port_taken(b, false)) base = b;
    }
    if (!base) return false;
    port = base;
    sp_test::PeerOptions o;
    o.output = log;
    o.stopSignal = SIGTERM;
    o.stopGraceMs = 3000;
    process.reset(new sp_test::PeerProcess(
        {"timeout", "90", "turnserver", "-n", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(port),
         "--relay-ip=127.0.0.1", "--min-port=" + std::to_string(base + 4), "--max-port=" + std::to_string(base + 23),
         "--lt-cred-mech", "--user=u:p", "--realm=test", "--no-tls", "--no-dtls", "--no-cli",
         "--allow-loopback-peers", "--log-file=stdout", "-v", "--pidfile=" + log + ".pid",
         // Its own user database: coturns running side by side must not share the default one.
         "--userdb=" + log + ".db"},
        o));
    if (!process->Started()) return false;
    // Waits up to 100 * 50 ms = 5 seconds for both the UDP and the TCP side to be bound; a server
    // with one side missing counts as not started.
    for (int i = 0; i < 100; ++i) {
      if (sp_test::loopback_port_taken(port, true) && sp_test::loopback_port_taken(port, false)) return true;
      usleep(50000);
    }
    return false;
  }
};

// Allows more time than FastChecks, 100 ms instead of 50 and five retransmissions instead of
// three. force_relay restricts the leg to relay candidates, so media can't take the direct
// loopback path and pass without the server.
pj_ice_strans_cfg TurnCfg(int port, const char* password) {
  pj_ice_strans_cfg cfg = FastChecks();
  cfg.check_initial_timeout_ms = 100;
  cfg.check_max_retransmissions = 5;
  cfg.turn.server = "127.0.0.1";
  cfg.turn.port = static_cast<unsigned>(port);
  cfg.turn.conn_type = PJ_TURN_TP_UDP;
  cfg.turn.username = "u";
  cfg.turn.password = password;
  cfg.turn.cfg.addr = "127.0.0.1";
  cfg.force_relay = true;
  return cfg;
}

}  // namespace

TEST_F(IceLegTest, RelayedThroughCoturn) {
  if (system("command -v turnserver >/dev/null 2>&1") != 0) GTEST_SKIP() << "coturn missing";
  Coturn turn;
  sp_test::command_output(std::string("mkdir -p '") + TEST_BINARY_DIR + "'");
  // The process id keeps the log apart from that of another run, and with it the pid file and the
  // user database, whose names are built from it.
  const std::string log = std::string(TEST_BINARY_DIR) + "/rtp_leg_coturn_" + std::to_string(getpid()) + ".log";
  ASSERT_TRUE(turn.Start(log)) << (turn.process ? turn.process->Output() : std::string("no coturn started"));
  TestLeg a(17), b(27);
  FakeCall ca, cb;
  ASSERT_NO_FATAL_FAILURE(Negotiate(a, b, ca, cb, TurnCfg(turn.port, "p")));
  // A host candidate in this list would mean that force_relay had no effect.
  for (const std::string& c : Attrs(offer, 0, "candidate")) EXPECT_NE(std::string::npos, c.find(" typ relay")) << c;
  const Bytes p = rtp_packet(0, 77, 0x7E, 172);
  ASSERT_TRUE(a.SendRTP(p.data(), 172));
  ASSERT_TRUE(b.SendRTP(p.data(), 172));
  ASSERT_TRUE(poll_until([&] { return a.rtp.size() == 1 && b.rtp.size() == 1; }, 5000));
  EXPECT_EQ(p, b.rtp[0]);

  // A wrong password: no relay candidate, the call hears of the gathering failure.
  TestLeg c(37);
  FakeCall cc;
  ASSERT_TRUE(c.OpenPorts());
  const pj_ice_strans_cfg bad = TurnCfg(turn.port, "wrong");
  // Setup itself succeeds, because the server refuses the password later, during the allocation.
  ASSERT_EQ(0, c.setup_pjnath(&bad, &cc, 1));
  // Waiting for either event makes an unexpected success fail at the next check right away instead
  // of after 20 seconds.
  ASSERT_TRUE(poll_until([&] { return !cc.gathering_failed.empty() || !cc.gathered.empty(); }, 20000));
  ASSERT_EQ(1u, cc.gathering_failed.size());
  EXPECT_EQ(1, cc.gathering_failed[0]);
  EXPECT_TRUE(has_line("RTPleg[37]:on_ice_complete(init,"));
  // The password is never in a line of ours.
  EXPECT_EQ(std::string::npos, all_lines().find("wrong"));
  // The server is stopped before its log is read, so that its output is complete.
  turn.process->Stop();
  const std::string coturn = sp_test::command_output("cat '" + log + "'");
  // An ALLOCATE entry in the server's own log confirms that the relay really went through coturn.
  EXPECT_NE(std::string::npos, coturn.find("ALLOCATE")) << coturn.substr(0, 2000);
}
