// A gateway call between two harness processes of ours, signed in to one relaying
// stand-in gateway that names coturn as its TURN server: the engines carry a tone from A
// to B over ICE, hold and retrieve go through the messages, and A's hang-up ends both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <random>
#include <sstream>

#include "krtc_test_fixture.h"
#include "testsupport/peer_port.h"
#include "sm_harness_peer.h"
#include "sm_tone_baresip.h"

namespace {

using sm_peer::Harness;
using sm_peer::HasTone;

// The id of the first call that reached the state ("session <id> <state> ..."), -1 when
// none does in time.
int call_in_state(Harness& ep, int state, int ms = 20000) {
  for (int waited = 0; waited < ms; waited += 50) {
    std::istringstream lines(ep.Output());
    for (std::string line; std::getline(lines, line);) {
      int id = 0, s = 0;
      if (sscanf(line.c_str(), "session %d %d ", &id, &s) == 2 && s == state) return id;
    }
    usleep(50000);
  }
  return -1;
}

int lines_with(const std::string& text, const std::string& part) { return krtc_test::count_of(text, part); }

// How many calls reported the state ("session <id> <state> ...").
int calls_in_state(const std::string& output, int state) {
  std::istringstream lines(output);
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    int id = 0, s = 0;
    n += sscanf(line.c_str(), "session %d %d ", &id, &s) == 2 && s == state;
  }
  return n;
}

// coturn on loopback with one long-term user, as the ICE adapter's tests start it.
struct Coturn {
  explicit Coturn(const std::string& dir) {
    std::mt19937 rng(static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr)));
    for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
      port = sp_test::free_loopback_port_pair();
      const int relay_min = 50000 + static_cast<int>(rng() % 9000);
      sp_test::PeerOptions o;
      o.limit = 90;
      o.output = dir + "/coturn.log";
      o.stopSignal = SIGTERM;
      o.stopGraceMs = 3000;
      o.nullInput = true;
      if (!process.Start({"turnserver", "-n", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(port),
                          "--relay-ip=127.0.0.1", "--min-port=" + std::to_string(relay_min),
                          "--max-port=" + std::to_string(relay_min + 39), "--lt-cred-mech",
                          "--user=gwuser:" + std::string(kPassword), "--realm=test", "--no-tls", "--no-dtls",
                          "--no-cli", "--allow-loopback-peers", "--log-file=stdout", "-v",
                          "--pidfile=" + dir + "/turnserver.pid", "--userdb=" + dir + "/turndb"},
                         o))
        continue;
      ready = sp_test::wait_for_peer_port(process, port, true, 10000) &&
              sp_test::wait_for_peer_port(process, port, false, 5000);
      if (!ready) process.Stop();
    }
  }
  ~Coturn() { process.Stop(); }
  static constexpr char kPassword[] = "turn-secret-5917";
  int port = 0;
  bool ready = false;
  sp_test::PeerProcess process;
};

sm_peer::EndpointConfig gateway_config(const std::string& server, const std::string& dn, int rtp) {
  sm_peer::EndpointConfig c;
  c.server = server;
  c.users = {dn};
  c.protocol = "";
  c.sip_port_min = c.sip_port_max = sm_test::free_port();
  c.proxy = sm_peer::Setting("reg_timeout", "0");
  c.endpoint = sm_peer::Setting("rtp_port_min", std::to_string(rtp)) +
               sm_peer::Setting("rtp_port_max", std::to_string(rtp + 9));
  c.domains = "<domain name=\"codecs\"><section name=\"enabled\">" + sm_peer::Setting("audio", "pcmu,telephone-event") +
              "</section></domain>\n";
  return c;
}

}  // namespace

TEST(KrtcCallHarness, ToneThroughTheRelayAndCoturnHoldRetrieveHangUp) {
  if (system("command -v turnserver >/dev/null") != 0) GTEST_SKIP() << "coturn is not installed";
  const std::string dir_a = sm_peer::Scratch("krtc-call-a");
  const std::string dir_b = sm_peer::Scratch("krtc-call-b");
  Coturn turn(dir_a);
  ASSERT_TRUE(turn.ready) << turn.process.Output();
  krtc_test::Gateway gw("", "", true,
                        {"--turn", "127.0.0.1:" + std::to_string(turn.port), "--turn-user", "gwuser",
                         "--turn-password", Coturn::kPassword});
  setenv("KCTI_AUDIO_LAYER", "5", 1);
  const int rtp_a = sm_peer::FreeRtpPair();
  const int rtp_b = sm_peer::FreeRtpPair({rtp_a, rtp_a + 2, rtp_a + 4, rtp_a + 6, rtp_a + 8});
  Harness a(dir_a, gateway_config(gw.Server(), "3001", rtp_a));
  Harness b(dir_b, gateway_config(gw.Server(), "3002", rtp_b));
  unsetenv("KCTI_AUDIO_LAYER");
  ASSERT_TRUE(a.WaitFor("event 0 200", 20000)) << a.Output() << gw.Log();
  ASSERT_TRUE(b.WaitFor("event 0 200", 20000)) << b.Output() << gw.Log();
  const std::string recorded = dir_b + "/heard.wav";
  a.Send("media 0 play music/tl:X");
  ASSERT_TRUE(a.WaitFor("media 1")) << a.Output();
  b.Send("media 0 record " + recorded);
  ASSERT_TRUE(b.WaitFor("media 1")) << b.Output();

  a.Send("dial 0 3002");
  const int call_b = call_in_state(b, 1);
  ASSERT_GT(call_b, 0) << a.Output() << b.Output() << sm_peer::HarnessLog(dir_a);
  b.Send("answer " + std::to_string(call_b));
  const int call_a = call_in_state(a, 2);
  ASSERT_GT(call_a, 0) << a.Output() << sm_peer::HarnessLog(dir_a);
  ASSERT_GT(call_in_state(b, 2), 0) << b.Output();
  // ICE through the relay may take a few seconds on a loaded machine before the tone
  // flows: B's engine is to have taken 2 s of packets before the hold.
  for (int i = 0; i < 100 && sm_peer::ReadLeg(b, call_b).engine_received < 100; ++i) usleep(200000);
  EXPECT_GE(sm_peer::ReadLeg(b, call_b).engine_received, 100) << b.Output();
  sleep(1);
  a.Send("hold " + std::to_string(call_a));
  ASSERT_TRUE(b.WaitFor("session " + std::to_string(call_b) + " 5 ")) << b.Output();
  // The retrieve waits for the answer to the hold (refused while it is awaited).
  for (int i = 0; i < 20 && !a.WaitFor("retrieve 0", 300); ++i) a.Send("retrieve " + std::to_string(call_a));
  ASSERT_TRUE(a.WaitFor("retrieve 0", 100)) << a.Output();
  for (int i = 0; i < 100 && lines_with(b.Output(), "session " + std::to_string(call_b) + " 2 ") < 2; ++i)
    usleep(100000);
  EXPECT_EQ(lines_with(b.Output(), "session " + std::to_string(call_b) + " 2 "), 2) << b.Output();
  sleep(2);
  a.Send("hangup " + std::to_string(call_a));
  ASSERT_TRUE(a.WaitFor("session " + std::to_string(call_a) + " 3 ")) << a.Output();
  ASSERT_TRUE(b.WaitFor("session " + std::to_string(call_b) + " 3 ")) << b.Output();
  sleep(1);
  EXPECT_EQ(lines_with(a.Output(), "session " + std::to_string(call_a) + " 3 "), 1);
  EXPECT_EQ(lines_with(b.Output(), "session " + std::to_string(call_b) + " 3 "), 1);
  a.Quit();
  b.Quit();

  // The offer carried relay candidates of coturn's; the tone crossed.
  const std::string log = gw.Log();
  EXPECT_NE(log.find("typ relay"), std::string::npos) << log;
  EXPECT_TRUE(HasTone(recorded, 700)) << recorded;
  for (const std::string& dir : {dir_a, dir_b}) {
    const std::string text = sm_peer::HarnessLog(dir);
    EXPECT_EQ(text.find(Coturn::kPassword), std::string::npos) << dir;
    // SDES keys only masked.
    for (size_t at = text.find("inline:"); at != std::string::npos; at = text.find("inline:", at + 1))
      EXPECT_EQ(text.compare(at, 12, "inline:*****"), 0) << text.substr(at, 40);
  }
}

// No media port left (the one pair of our range is taken): the gateway's OFFER is
// refused with BYE, its INVITE with NACK, and each leg goes, reported once.
TEST(KrtcCallHarness, RefusedCallsAnswerByeAfterAnOfferAndNackAfterAnInvite) {
  const std::string dir = sm_peer::Scratch("krtc-refused");
  const int rtp = sm_peer::FreeRtpPair();
  int taken[2];
  for (int i = 0; i < 2; ++i) {
    taken[i] = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(rtp + i));
    ASSERT_EQ(0, bind(taken[i], reinterpret_cast<sockaddr*>(&a), sizeof a));
  }
  krtc_test::Gateway gw;
  // The description's line ends as JSON escapes (the queue file's own escapes become bytes).
  const std::string offer =
      "SDP\\n{\"messageType\":\"OFFER\",\"callID\":\"n1\",\"seq\":1,\"sdp\":\"v=0\\u000d\\u000a"
      "o=- 1 1 IN IP4 127.0.0.1\\u000d\\u000as=-\\u000d\\u000ac=IN IP4 127.0.0.1\\u000d\\u000a"
      "t=0 0\\u000d\\u000am=audio 4000 RTP/AVP 0\\u000d\\u000aa=rtpmap:0 PCMU/8000\\u000d\\u000a\"}\\n";
  gw.Queue("wait", "answer", 200, offer, "Pragma: peer-n");
  gw.Queue("wait", "answer", 200, "SDP\\n{\"messageType\":\"INVITE\",\"callID\":\"n2\",\"seq\":1}\\n",
           "Pragma: peer-n");
  sm_peer::EndpointConfig config = gateway_config(gw.Server(), "3101", rtp);
  config.endpoint = sm_peer::Setting("rtp_port_min", std::to_string(rtp)) +
                    sm_peer::Setting("rtp_port_max", std::to_string(rtp + 1));
  Harness ep(dir, config);
  for (int i = 0; i < 100 && calls_in_state(ep.Output(), 3) < 2; ++i) usleep(100000);
  ep.Quit();
  for (int fd : taken) close(fd);
  EXPECT_EQ(calls_in_state(ep.Output(), 1), 2) << ep.Output();
  EXPECT_EQ(calls_in_state(ep.Output(), 3), 2) << ep.Output();
  const std::string log = sm_peer::HarnessLog(dir);
  EXPECT_EQ(lines_with(log, "Krtc:REJECTED(st="), 2) << log;
  EXPECT_EQ(gw.Count("\"body\": \"BYE\\r\\n\""), 1) << gw.Log();
  EXPECT_EQ(gw.Count("\\\"messageType\\\":\\\"NACK\\\",\\\"callID\\\":\\\"n2\\\""), 1) << gw.Log();
}
