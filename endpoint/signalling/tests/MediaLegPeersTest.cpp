// The media leg against real peers, with our audio through our own voice engine (dummy
// audio layer): sipp's RTP echo gives back what we sent; a lossy relay between us and
// baresip brings the voice-quality estimate down and the call's check runs; hold stops
// the channel and retrieve builds a new one through which audio flows again.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sm_call_peer.h"
#include "sm_tone_baresip.h"

namespace {

using sm_peer::DialFromTheAccount;
using sm_peer::EngineHarness;
using sm_peer::HasTone;
using sm_peer::MediaLog;
using sm_peer::Setting;
using sm_peer::ToneBaresip;
using sm_peer::FreeRtpPair;
using sm_peer::LegCounters;
using sm_peer::ReadLeg;
using sm_peer::RtpRange;

// Waits until the harness's output holds the text at least n times.
bool WaitCount(sm_peer::Harness& ep, const std::string& text, int n, int ms = 15000) {
  for (int waited = 0; ep.Count(text) < n; waited += 50) {
    if (waited >= ms) return false;
    usleep(50000);
  }
  return true;
}

// Waits until the harness's log holds the text after the offset; its place or npos.
size_t WaitLog(const std::string& dir, const std::string& text, size_t from = 0, int ms = 10000) {
  for (int waited = 0;; waited += 50) {
    const size_t at = MediaLog(dir).find(text, from);
    if (at != std::string::npos || waited >= ms) return at;
    usleep(50000);
  }
}

sm_peer::EndpointConfig OneAccount(int server_port, int sip_port, int rtp_port, const std::string& endpoint = "") {
  sm_peer::EndpointConfig config;
  config.server = "127.0.0.1:" + std::to_string(server_port);
  config.sip_port_min = config.sip_port_max = sip_port;
  config.proxy = Setting("reg_timeout", "0");
  config.endpoint = RtpRange(rtp_port) + endpoint;
  config.domains = "<domain name=\"codecs\"><section name=\"enabled\">" + Setting("audio", "pcmu,telephone-event") +
                   "</section></domain>\n";
  return config;
}

// The estimates of the leg's voice-quality lines ("VQcpt:RTP(leg=<id>):...,MOS=<x.x>(tsf:");
// the lines of the first seconds after the start ("(dt:") carry no estimate.
std::vector<double> VoiceQualityValues(const std::string& log, long leg) {
  std::vector<double> out;
  const std::string head = "VQcpt:RTP(leg=" + std::to_string(leg) + "):";
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const size_t mos = log.find(",MOS=", at);
    const size_t end = log.find('\n', at);
    if (mos != std::string::npos && mos < end && log.find("(tsf:", mos) < end) out.push_back(atof(log.c_str() + mos + 5));
  }
  return out;
}

// A UDP relay between this machine's loopback and the loopback of another network
// namespace, where a peer runs alone. A peer's SDP names the address it receives on, so
// a relay that rewrites nothing must sit at the very address and port each side names:
// that is only possible when the two sides do not share a loopback. Here the peer's
// ports (SIP, RTP, RTCP) are mirrored on our loopback and ours inside its namespace, so
// that a packet to 127.0.0.1:x from 127.0.0.1:y leaves the relay's socket bound at y in
// the other namespace towards x there. Signalling, addresses and ports stay as they are
// on both sides; only the packets of one RTP pair are dropped (every drop_every-th, in
// each direction), RTCP keeps its reports and round-trip times whole.
class NamespaceRelay {
 public:
  NamespaceRelay(int peer_pid, const std::vector<int>& peer_ports, const std::vector<int>& our_ports, int peer_rtp,
                 int our_rtp, int drop_every)
      : m_peer_rtp(peer_rtp), m_our_rtp(our_rtp), m_drop_every(drop_every) {
    for (int port : peer_ports) {
      const int s = Bind(port);
      if (s < 0) return;
      m_here[port] = s;
    }
    const int ns = open(("/proc/" + std::to_string(peer_pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    // A thread of its own enters the namespace: sockets stay in the one they were made in.
    bool entered = false;
    std::thread([&] {
      if (setns(ns, CLONE_NEWNET) != 0) return;
      entered = true;
      for (int port : our_ports) {
        const int s = Bind(port);
        if (s >= 0) m_there[port] = s;
      }
    }).join();
    close(ns);
    if (!entered || m_there.size() != our_ports.size() || pipe2(m_stop, O_CLOEXEC) != 0) return;
    ready = true;
    m_thread = std::thread([this] { Run(); });
  }
  ~NamespaceRelay() {
    if (m_thread.joinable()) {
      const char x = 0;
      const ssize_t sent = write(m_stop[1], &x, 1);
      (void)sent;
      m_thread.join();
    }
    for (int fd : {m_stop[0], m_stop[1]})
      if (fd >= 0) close(fd);
    for (auto& s : m_here) close(s.second);
    for (auto& s : m_there) close(s.second);
  }
  bool ready = false;
  // RTP of the lossy pair: relayed and dropped, towards us and towards the peer.
  std::atomic<int> to_us{0}, dropped_to_us{0}, to_peer{0}, dropped_to_peer{0};
  // Packets from a port the relay does not mirror.
  std::atomic<int> strays{0};

 private:
  static int Bind(int port) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    if (s >= 0) close(s);
    return -1;
  }
  // Moves one datagram of the socket bound at bound_port to the other side.
  void Relay(int fd, int bound_port, bool from_us) {
    uint8_t buffer[65536];
    sockaddr_in source{};
    socklen_t n = sizeof source;
    const ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &n);
    if (got < 0) return;
    const int source_port = ntohs(source.sin_port);
    std::map<int, int>& out = from_us ? m_there : m_here;
    const auto via = out.find(source_port);
    if (via == out.end()) {
      ++strays;
      return;
    }
    const bool lossy = from_us ? bound_port == m_peer_rtp && source_port == m_our_rtp
                               : bound_port == m_our_rtp && source_port == m_peer_rtp;
    if (lossy) {
      std::atomic<int>& passed = from_us ? to_peer : to_us;
      std::atomic<int>& dropped = from_us ? dropped_to_peer : dropped_to_us;
      if ((passed + dropped + 1) % m_drop_every == 0) {
        ++dropped;
        return;
      }
      ++passed;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(bound_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(via->second, buffer, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void Run() {
    std::vector<pollfd> fds{{m_stop[0], POLLIN, 0}};
    std::vector<std::pair<int, bool>> what{{0, false}};  // bound port, from us
    for (auto& s : m_here) {
      fds.push_back({s.second, POLLIN, 0});
      what.push_back({s.first, true});
    }
    for (auto& s : m_there) {
      fds.push_back({s.second, POLLIN, 0});
      what.push_back({s.first, false});
    }
    for (;;) {
      if (poll(fds.data(), fds.size(), 1000) < 0) return;
      if (fds[0].revents) return;
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) Relay(fds[i].fd, what[i].first, what[i].second);
    }
  }

  int m_peer_rtp;
  int m_our_rtp;
  int m_drop_every;
  std::map<int, int> m_here;   // peer's port -> our socket on this loopback
  std::map<int, int> m_there;  // our port -> our socket inside the peer's namespace
  int m_stop[2] = {-1, -1};
  std::thread m_thread;
};

}  // namespace

// sipp's built-in UAS answers and echoes every RTP packet to where it came from: what
// our leg took in matches what our engine sent, within 2 %, and nothing was lost.
TEST(MediaLegPeers, SippEchoGivesBackWhatWeSent) {
  const std::string dir = sm_peer::Scratch("media-peers-echo");
  const int sip_port = sm_test::free_port();
  const int echo_port = FreeRtpPair();
  const int rtp_port = FreeRtpPair({echo_port, echo_port + 2});
  ASSERT_GT(echo_port, 0);
  ASSERT_GT(rtp_port, 0);
  sp_test::PeerProcess sipp;
  sipp.Start(sp_test::shell("timeout 60 sipp -sn uas -i 127.0.0.1 -p " + std::to_string(sip_port) + " -mp " +
                            std::to_string(echo_port) + " -rtp_echo -m 1 -nostdin > '" + dir + "/sipp.out' 2>&1"));
  for (int i = 0; i < 250 && !sp_test::loopback_port_taken(sip_port, true); ++i) usleep(20000);
  ASSERT_TRUE(sp_test::loopback_port_taken(sip_port, true)) << sm_test::ReadFile(dir + "/sipp.out");
  auto ep = EngineHarness(dir, OneAccount(sip_port, sm_test::free_port(), rtp_port));
  ASSERT_TRUE(ep->WaitFor("event 0 200", 20000)) << ep->Output();
  ep->Send("media 0 play music/tl:X");
  ASSERT_TRUE(ep->WaitFor("media 1")) << ep->Output();
  ASSERT_TRUE(DialFromTheAccount(*ep, dir, 31));
  ASSERT_TRUE(ep->WaitFor("session 31 2 0 ")) << ep->Output() << sm_test::ReadFile(dir + "/sipp.out");
  sleep(4);
  // A snapshot misses the packets still on their way; a busy machine may hold sipp back
  // a while, so a few snapshots are taken: one of them matches unless packets went lost.
  LegCounters c;
  for (int i = 0; i < 10; ++i, usleep(200000)) {
    c = ReadLeg(*ep, 31);
    if (c.found != 1 || abs(c.received - c.sent) <= c.sent / 50) break;
  }
  ep->Send("hangup 31");
  ASSERT_TRUE(ep->WaitFor("session 31 3 ")) << ep->Output();
  ASSERT_EQ(1, c.found) << ep->Output();
  EXPECT_STREQ("active", c.state);
  EXPECT_EQ(0, c.engine);
  // 4 s of 20 ms packets; the echo comes back within a millisecond on loopback.
  EXPECT_GT(c.sent, 150);
  EXPECT_LE(abs(c.received - c.sent), c.sent / 50) << "sent " << c.sent << " received " << c.received;
  EXPECT_LE(abs(c.engine_received - c.received), c.sent / 50);
  EXPECT_EQ(0, c.lost);
  ep->Quit();
  sipp.Wait(10000);
  EXPECT_EQ(0, sipp.Status()) << sm_test::ReadFile(dir + "/sipp.out");
  EXPECT_NE(std::string::npos, MediaLog(dir).find("KSeptRTPconn(314):start-audio"));
}

// Every fifth RTP packet between us and baresip is lost in the relay: the leg's estimate
// of an interval falls below 3.0 and the call's voice-quality check raises its alarm.
TEST(MediaLegPeers, LossyRelayLowersTheMosAndTheCallChecksIt) {
  int refused_status = 0;
  const std::string refused = sp_test::command_output("timeout 20 unshare -n true 2>&1", &refused_status);
  if (refused_status != 0) GTEST_SKIP() << "the kernel refuses network namespaces here: " << refused;
  const std::string dir = sm_peer::Scratch("media-peers-lossy");
  const int peer_rtp = FreeRtpPair();
  ASSERT_GT(peer_rtp, 0);
  ToneBaresip far(dir, "", "rtp_ports " + std::to_string(peer_rtp) + "-" + std::to_string(peer_rtp + 1) + "\n", true);
  ASSERT_TRUE(far.ready) << far.process.Output();
  ASSERT_GT(far.Pid(), 0);
  // Our ports are bound in its namespace too (by the relay): none of its own.
  const int our_rtp = FreeRtpPair({peer_rtp, peer_rtp + 1, far.port, far.port + 1});
  int our_sip = 0;
  for (int i = 0; i < 50 && (our_sip <= 0 || our_sip == far.port + 1 || (our_sip >= our_rtp && our_sip <= our_rtp + 1) ||
                             (our_sip >= peer_rtp && our_sip <= peer_rtp + 1));
       ++i)
    our_sip = sm_test::free_port();
  ASSERT_GT(our_rtp, 0);
  NamespaceRelay relay(far.Pid(), {far.port, peer_rtp, peer_rtp + 1}, {our_sip, our_rtp, our_rtp + 1}, peer_rtp,
                       our_rtp, 5);
  ASSERT_TRUE(relay.ready);
  auto ep = EngineHarness(dir, OneAccount(far.port, our_sip, our_rtp, Setting("vq_alarm_threshold", "3.0")));
  ASSERT_TRUE(ep->WaitFor("event 0 200", 20000)) << ep->Output();
  ep->Send("media 0 play music/tl:X");
  ASSERT_TRUE(ep->WaitFor("media 1")) << ep->Output();
  ASSERT_TRUE(DialFromTheAccount(*ep, dir, 41));
  ASSERT_TRUE(ep->WaitFor("session 41 2 0 ")) << ep->Output() << far.process.Output();
  // The first estimate comes with the first report of our engine 4 s after the start.
  const bool alarm = ep->WaitFor("session 41 11 ", 25000);
  const LegCounters c = ReadLeg(*ep, 41);
  ep->Send("hangup 41");
  ASSERT_TRUE(ep->WaitFor("session 41 3 ")) << ep->Output();
  const std::string log = MediaLog(dir);
  EXPECT_TRUE(alarm) << ep->Output();
  const std::vector<double> mos = VoiceQualityValues(log, 414);
  ASSERT_FALSE(mos.empty()) << log;
  for (double m : mos) {
    EXPECT_GE(m, 1.0);
    EXPECT_LT(m, 3.0);
  }
  EXPECT_NE(std::string::npos, log.find("KSeptSIPconn(41):VQ(mos=")) << log;
  // The relay dropped one in five both ways; our engine counted the holes.
  EXPECT_GT(relay.dropped_to_us.load(), 20);
  EXPECT_NEAR(relay.to_us.load(), 4 * relay.dropped_to_us.load(), 4);
  EXPECT_GT(relay.dropped_to_peer.load(), 20);
  EXPECT_EQ(0, relay.strays.load());
  EXPECT_EQ(1, c.found);
  EXPECT_GT(c.lost, 0);
  EXPECT_GT(c.mos, 0.9f);
  EXPECT_LT(c.mos, 3.0f);
  ep->Quit();
}

// Hold with baresip stops our channel (nothing comes in while held); retrieve builds a
// new channel, and what it records holds baresip's tone again.
TEST(MediaLegPeers, HoldStopsTheChannelAndRetrieveBuildsANewOne) {
  const std::string dir = sm_peer::Scratch("media-peers-hold");
  ToneBaresip far(dir, "");
  ASSERT_TRUE(far.ready);
  const int rtp_port = FreeRtpPair();
  ASSERT_GT(rtp_port, 0);
  auto ep = EngineHarness(dir, OneAccount(far.port, sm_test::free_port(), rtp_port));
  ASSERT_TRUE(ep->WaitFor("event 0 200", 20000)) << ep->Output();
  const std::string before = dir + "/before.wav";
  const std::string after = dir + "/after.wav";
  ep->Send("media 0 play music/tl:X");
  ep->Send("media 0 record " + before);
  ASSERT_TRUE(ep->WaitFor("media 1")) << ep->Output();
  ASSERT_TRUE(DialFromTheAccount(*ep, dir, 51));
  ASSERT_TRUE(ep->WaitFor("session 51 2 0 ")) << ep->Output() << far.process.Output();
  sleep(2);
  const LegCounters talking = ReadLeg(*ep, 51);
  EXPECT_STREQ("active", talking.state);
  EXPECT_GE(talking.channel, 0);
  EXPECT_GT(talking.received, 50);

  ep->Send("hold 51");
  ASSERT_TRUE(ep->WaitFor("hold 0")) << ep->Output();
  ASSERT_TRUE(ep->WaitFor("session 51 5 ")) << ep->Output();
  sleep(1);
  const LegCounters held = ReadLeg(*ep, 51);
  sleep(1);
  const LegCounters still = ReadLeg(*ep, 51);
  EXPECT_STREQ("held", held.state);
  EXPECT_EQ(-1, held.channel);
  EXPECT_EQ(held.received, still.received) << "packets reached a held leg";
  std::string log = MediaLog(dir);
  const size_t hold_at = log.find("KSeptRTPconn(514):hold");
  ASSERT_NE(std::string::npos, hold_at) << log;
  EXPECT_NE(std::string::npos, log.find("KSeptRTPconn(514):stop-audio\n", hold_at)) << log;
  // The engine lets the channel go a moment later.
  EXPECT_NE(std::string::npos, WaitLog(dir, "VoE:channel-deleted(ch:" + std::to_string(talking.channel) + ")", hold_at));

  // The new channel records to another file: what it has is audio after the retrieve.
  ep->Send("media 0 record " + after);
  ep->Send("retrieve 51");
  ASSERT_TRUE(ep->WaitFor("retrieve 0")) << ep->Output();
  ASSERT_TRUE(WaitCount(*ep, "session 51 2 ", 2)) << ep->Output();
  WaitLog(dir, "VoE:recording-to-file(" + after + ")", hold_at);
  sleep(3);
  const LegCounters back = ReadLeg(*ep, 51);
  EXPECT_STREQ("active", back.state);
  EXPECT_GE(back.channel, 0);
  EXPECT_GT(back.received, still.received + 50) << "no audio after the retrieve";
  ep->Send("hangup 51");
  ASSERT_TRUE(ep->WaitFor("session 51 3 ")) << ep->Output();
  log = MediaLog(dir);
  const size_t retrieve_at = log.find("KSeptRTPconn(514):retrieve");
  ASSERT_NE(std::string::npos, retrieve_at) << log;
  EXPECT_GT(retrieve_at, hold_at);
  EXPECT_NE(std::string::npos, log.find("KSeptRTPconn(514):start-audio", retrieve_at)) << log;
  EXPECT_NE(std::string::npos, log.find("VoE:create-channel(ch:", retrieve_at)) << log;
  EXPECT_NE(std::string::npos, log.find("VoE:recording-to-file(" + after + ")", retrieve_at)) << log;
  ep->Quit();
  EXPECT_TRUE(HasTone(before, 1000)) << before;
  EXPECT_TRUE(HasTone(after, 1000)) << after;
}
