// STUN and TURN against coturn on loopback: relay candidates over UDP and TCP, a pair
// forced through the relays with data flowing (coturn's log and a capture show the
// allocation, the permissions and the relayed data), a refused password, and STUN.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <random>

#include "ice_test_support.h"
#include "testsupport/peer_port.h"
#include "testsupport/peer_process.h"

using namespace ice_test;

namespace {

// A block of UDP ports free on 127.0.0.1 when we look, for coturn's relays.
unsigned free_relay_block(unsigned count) {
  // The process id goes into the seed, so test processes started in the same second begin their
  // search at different bases.
  std::mt19937 rng(static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr)));
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The base lies in 50000 to 58999, so a block of 20 ends at 59018 at the latest, well below
    // 65535.
    const unsigned base = 50000 + rng() % 9000;
    bool free_all = true;
    // The scan stops at the first taken port. A block that passes is not reserved: another process
    // can still take a port before coturn binds it, which is one reason SetUp makes several
    // attempts.
    for (unsigned p = base; p < base + count && free_all; ++p) free_all = !sp_test::loopback_port_taken(p, true);
    if (free_all) return base;
  }
  // Zero means that 50 random blocks all had a taken port; SetUp asserts against it.
  return 0;
}

class TurnTest : public IceTest {
 protected:
  void SetUp() override {
    IceTest::SetUp();
    if (!have_program("turnserver")) GTEST_SKIP() << "coturn is not installed";
    folder = testing::TempDir() + "ice_turn_" + std::to_string(getpid());
    sp_test::command_output("mkdir -p '" + folder + "'");
    // The ports were merely free when looked at, so a coturn that does not come up is stopped and
    // tried again with newly chosen ports, up to five times.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = static_cast<unsigned>(sp_test::free_loopback_port_pair());
      relay_min = free_relay_block(20);
      // Both ends are inclusive: a base of 50000 gives relays 50000 to 50019, the 20 ports that
      // were probed.
      relay_max = relay_min + 19;
      ASSERT_NE(0u, port);
      ASSERT_NE(0u, relay_min);
      sp_test::PeerOptions o;
      o.limit = 90;
      o.output = folder + "/coturn.log";
      o.stopSignal = SIGTERM;
      o.stopGraceMs = 3000;
      o.nullInput = true;
      ASSERT_TRUE(coturn.Start(
          {"turnserver", "-n", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(port),
           "--relay-ip=127.0.0.1", "--min-port=" + std::to_string(relay_min), "--max-port=" + std::to_string(relay_max),
           "--lt-cred-mech", "--user=u:p", "--realm=test", "--no-tls", "--no-dtls", "--no-cli",
           "--allow-loopback-peers", "--log-file=stdout", "-v", "--pidfile=" + folder + "/turnserver.pid",
           "--userdb=" + folder + "/turndb"},
          o));
      // Both waits must succeed, because the tests reach the same port over UDP and over TCP.
      if (sp_test::wait_for_peer_port(coturn, static_cast<int>(port), true, 10000) &&
          sp_test::wait_for_peer_port(coturn, static_cast<int>(port), false, 5000))
        return;
      coturn.Stop();
    }
    FAIL() << "coturn did not come up: " << coturn.Output();
  }
  void TearDown() override {
    coturn.Stop();
    // After a failure the folder stays, with the coturn log and any capture in it.
    if (!HasFailure()) sp_test::command_output("rm -rf '" + folder + "'");
  }
  // The default password matches the --user option given to coturn; a test passes another one to
  // be refused.
  pj_ice_strans_cfg TurnCfg(int conn_type, const char* password = "p") {
    pj_ice_strans_cfg cfg = loopback_cfg();
    cfg.turn.server = "127.0.0.1";
    cfg.turn.port = port;
    cfg.turn.conn_type = conn_type;
    cfg.turn.username = "u";
    cfg.turn.password = password;
    return cfg;
  }
  std::vector<pj_ice_sess_cand> Relays(pj_ice_strans* st) {
    std::vector<pj_ice_sess_cand> out;
    for (const pj_ice_sess_cand& c : local_cands(st))
      if (c.type == PJ_ICE_CAND_TYPE_RELAYED) out.push_back(c);
    return out;
  }
  std::string folder;
  unsigned port = 0, relay_min = 0, relay_max = 0;
  sp_test::PeerProcess coturn;
};

TEST_F(TurnTest, TurnOverUdpAndTcpEnumeratesARelayCandidateOfCoturn) {
  for (int type : {PJ_TURN_TP_UDP, PJ_TURN_TP_TCP}) {
    SCOPED_TRACE(type == PJ_TURN_TP_UDP ? "udp" : "tcp");
    // A new Recorder per transport, so that the UDP result cannot satisfy the wait for the TCP
    // one.
    Recorder r;
    ASSERT_EQ(PJ_SUCCESS, r.Create(TurnCfg(type)));
    // Operation 0 is the end of gathering; operation 1, awaited in the relay test, is the end of
    // negotiation.
    ASSERT_TRUE(poll_until([&] { return r.Has(0); }, 15000));
    EXPECT_EQ(PJ_SUCCESS, r.Find(0)->status) << strerror_of(r.Find(0)->status);
    const std::vector<pj_ice_sess_cand> relays = Relays(r.st);
    ASSERT_EQ(1u, relays.size());
    EXPECT_STREQ("127.0.0.1", relays[0].addr);
    // A port inside the block given to coturn shows that this server allocated the relay.
    EXPECT_GE(relays[0].port, relay_min);
    EXPECT_LE(relays[0].port, relay_max);
    bool host = false;
    for (const pj_ice_sess_cand& c : local_cands(r.st)) host = host || c.type == PJ_ICE_CAND_TYPE_HOST;
    EXPECT_TRUE(host);
  }
}

TEST_F(TurnTest, AWrongPasswordFailsGatheringWithoutARelayCandidate) {
  Recorder r;
  // Create succeeds even with the wrong password: the refusal arrives later, as the status of
  // operation 0.
  ASSERT_EQ(PJ_SUCCESS, r.Create(TurnCfg(PJ_TURN_TP_UDP, "wrong")));
  ASSERT_TRUE(poll_until([&] { return r.Has(0); }, 15000));
  EXPECT_EQ(PJ_ICE_ERELAY, r.Find(0)->status);
  EXPECT_TRUE(Relays(r.st).empty());
  EXPECT_EQ(PJ_ICE_STRANS_STATE_FAILED, pj_ice_strans_get_state(r.st));
}

TEST_F(TurnTest, StunAgainstCoturnGathers) {
  pj_ice_strans_cfg cfg = loopback_cfg();
  // No TURN server is set, so no relay can appear, and a STUN binding request needs no credentials
  // here.
  cfg.stun.server = "127.0.0.1";
  cfg.stun.port = port;
  Recorder r;
  ASSERT_EQ(PJ_SUCCESS, r.Create(cfg));
  ASSERT_TRUE(poll_until([&] { return r.Has(0); }, 15000));
  EXPECT_EQ(PJ_SUCCESS, r.Find(0)->status);
  // On loopback the reflexive address is the host address itself, which libnice folds
  // into the host candidate: no srflx here (a NAT would show one).
  for (const pj_ice_sess_cand& c : local_cands(r.st)) {
    EXPECT_STREQ("127.0.0.1", c.addr);
    EXPECT_NE(PJ_ICE_CAND_TYPE_RELAYED, c.type);
  }
}

TEST_F(TurnTest, APairForcedThroughTheRelaysNegotiatesAndPassesData) {
  // dumpcap (tshark's capture engine) writes each packet to the file as it comes, which
  // tshark's own live capture does not promise before it is interrupted.
  const bool capture = have_program("tshark") && have_program("dumpcap");
  sp_test::PeerProcess dumpcap;
  const std::string pcap = folder + "/turn.pcap";
  // Reads the file while dumpcap may still be writing it. A packet cut off at the end makes tshark
  // complain, hence the discarded stderr.
  auto decoded = [&] { return sp_test::command_output("timeout 20 tshark -r '" + pcap + "' 2>/dev/null"); };
  if (capture) {
    sp_test::PeerOptions o;
    o.limit = 20;
    o.output = folder + "/dumpcap.log";
    o.stopSignal = SIGINT;
    o.stopGraceMs = 5000;
    o.nullInput = true;
    // The filter keeps the traffic between the clients and coturn's listening port; packets
    // between the two relay ports do not match it.
    ASSERT_TRUE(dumpcap.Start({"dumpcap", "-i", "lo", "-f", "udp port " + std::to_string(port), "-w", pcap}, o));
    // "Capturing on" comes before the capture runs: probe coturn's port until one shows.
    ASSERT_TRUE(dumpcap.WaitForOutput("Capturing on", 10000)) << dumpcap.Output();
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool shown = false;
    for (int i = 0; i < 150 && !shown; ++i) {
      // Five bytes are too short for a STUN header, so tshark lists the probe as plain UDP, which
      // is what the search looks for.
      sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      shown = decoded().find(" UDP ") != std::string::npos;
    }
    // Closed ahead of the assertion, which would leave the test without closing it.
    close(probe);
    ASSERT_TRUE(shown) << "the capture did not start: " << dumpcap.Output();
  }
  pj_ice_strans_cfg cfg = TurnCfg(PJ_TURN_TP_UDP);
  // With host candidates left out on both sides, data must cross both relays.
  cfg.force_relay = true;
  Recorder a, b;
  ASSERT_EQ(PJ_SUCCESS, a.Create(cfg));
  ASSERT_EQ(PJ_SUCCESS, b.Create(cfg));
  ASSERT_TRUE(poll_until([&] { return a.Has(0) && b.Has(0); }, 15000));
  ASSERT_EQ(PJ_SUCCESS, a.Find(0)->status);
  ASSERT_EQ(PJ_SUCCESS, b.Find(0)->status);
  for (Recorder* r : {&a, &b})
    for (const pj_ice_sess_cand& c : local_cands(r->st)) EXPECT_EQ(PJ_ICE_CAND_TYPE_RELAYED, c.type);
  // Both sessions are initialised before either starts, since a start needs the other side's
  // credentials; null asks for generated ones.
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_init_ice(a.st, PJ_ICE_SESS_ROLE_CONTROLLING, nullptr, nullptr));
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_init_ice(b.st, PJ_ICE_SESS_ROLE_CONTROLLED, nullptr, nullptr));
  ASSERT_EQ(PJ_SUCCESS, start_against(a.st, b.st));
  ASSERT_EQ(PJ_SUCCESS, start_against(b.st, a.st));
  ASSERT_TRUE(poll_until([&] { return a.Has(1) && b.Has(1); }, 20000));
  ASSERT_EQ(PJ_SUCCESS, a.Find(1)->status) << strerror_of(a.Find(1)->status);
  ASSERT_EQ(PJ_SUCCESS, b.Find(1)->status);
  EXPECT_EQ(PJ_ICE_STRANS_STATE_RUNNING, pj_ice_strans_get_state(a.st));
  EXPECT_EQ(PJ_ICE_STRANS_STATE_RUNNING, pj_ice_strans_get_state(b.st));

  for (int i = 0; i < 5; ++i) {
    const std::string p = "relayed " + std::to_string(i);
    ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_sendto(a.st, 1, p.data(), p.size(), nullptr, 0));
    ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_sendto(b.st, 1, p.data(), p.size(), nullptr, 0));
  }
  // Exactly five per side: a lost or a duplicated packet makes the wait time out.
  ASSERT_TRUE(poll_until([&] { return a.packets.size() == 5 && b.packets.size() == 5; }, 5000));
  EXPECT_EQ("relayed 4", b.packets.back());
  // The source is the peer's relay address on coturn.
  const std::vector<pj_ice_sess_cand> relay_of_a = Relays(a.st);
  ASSERT_EQ(1u, relay_of_a.size());
  EXPECT_EQ(std::string(relay_of_a[0].addr) + ":" + std::to_string(relay_of_a[0].port), b.sources[0]);

  // coturn writes its log in blocks: all of it is there once it has ended.
  coturn.Stop();
  const std::string log = coturn.Output();
  EXPECT_NE(std::string::npos, log.find("ALLOCATE")) << log;
  // A client may relay through permissions with indications or through a bound channel, so either
  // trace is accepted.
  EXPECT_TRUE(log.find("CREATE_PERMISSION") != std::string::npos || log.find("CHANNEL_BIND") != std::string::npos)
      << log;
  if (capture) {
    // The capture ring hands packets over in blocks: probes after the exchange push the
    // last block out (bounded).
    auto complete = [](const std::string& seen) {
      // These are the strings checked at the end, so the loop stops as soon as those checks can
      // pass.
      return seen.find("Allocate") != std::string::npos &&
             (seen.find("Data Indication") != std::string::npos || seen.find("ChannelData") != std::string::npos);
    };
    std::string seen = decoded();
    // coturn has already stopped, but the capture sees datagrams on the loopback interface whether
    // or not a socket receives them.
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 100 && !complete(seen); ++i) {
      sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      seen = decoded();
    }
    close(probe);
    dumpcap.Stop();
    EXPECT_NE(std::string::npos, seen.find("Allocate")) << seen;
    EXPECT_TRUE(seen.find("Data Indication") != std::string::npos || seen.find("ChannelData") != std::string::npos)
        << seen;
  }
}

}  // namespace
