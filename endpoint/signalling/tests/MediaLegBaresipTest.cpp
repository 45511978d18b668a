// Calls whose audio runs through our own voice engine (dummy audio layer) and the
// engine-driven media legs, with baresip as the far end on loopback: our 700 Hz test
// tone is in what baresip heard, baresip's 1000 Hz sine in what we recorded, in clear
// and with SDES-SRTP.
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <vector>

#include "platform/voice/voe_codecs.h"
#include "sm_tone_baresip.h"

namespace {

using sm_peer::DialFromTheAccount;
using sm_peer::HasTone;
using sm_peer::MediaLog;
using sm_peer::Setting;
using sm_peer::ToneBaresip;

}  // namespace

namespace {

// One call of the codec matrix: the codec we enable, SDES-SRTP or not, ICE or not, and
// who dials.
struct MatrixCall {
  const char* name;
  const char* codec;
  bool srtp;
  bool ice;
  bool incoming;
  // Our RTP ports are 9000 + 100 * slot and up: a capture of the whole range, which calls
  // of other cases running meanwhile share, tells this call's streams by our port.
  int slot;
};

// The media port and first payload type of the n-th "m=audio" line of a SIP trace.
bool matrix_media_line(const std::string& trace, int n, int* port, int* pt) {
  size_t at = std::string::npos;
  for (int i = 0; i <= n; ++i) {
    at = trace.find("m=audio ", at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos) return false;
  }
  const size_t profile = trace.find("RTP/", at);
  const size_t fmt = profile == std::string::npos ? profile : trace.find(' ', profile);
  if (fmt == std::string::npos) return false;
  *port = atoi(trace.c_str() + at + 8);
  *pt = atoi(trace.c_str() + fmt + 1);
  return true;
}

// One direction of a capture (its two ports decoded as RTP: tshark takes some, such as
// 9956, for other protocols): packets, payload types seen, sequence gaps, and whether
// the G.711 payloads of its packets decode to the tone.
struct MatrixWire {
  int packets = 0;
  std::set<int> types;
  int lost = 0;
  bool tone = false;
};

MatrixWire matrix_read_wire(const std::string& pcap, int from, int to, int pt_for_tone, double hz) {
  MatrixWire w;
  const std::string fields = sp_test::command_output(
      "timeout 30 tshark -r '" + pcap + "' -d udp.port==" + std::to_string(from) + ",rtp -d udp.port==" +
      std::to_string(to) + ",rtp -Y 'rtp && udp.srcport==" + std::to_string(from) +
      " && udp.dstport==" + std::to_string(to) + "' -T fields -e rtp.p_type -e rtp.seq -e rtp.payload 2>/dev/null");
  std::istringstream lines(fields);
  std::string line;
  std::vector<int16_t> samples;
  int first = -1, last = -1;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    int pt = -1, seq = -1;
    std::string payload;
    if (!(in >> pt >> seq)) continue;
    in >> payload;
    ++w.packets;
    w.types.insert(pt);
    // Loopback keeps the order: the last sequence number less the first, less the count.
    if (first < 0) first = seq;
    last = seq;
    if ((pt == 0 || pt == 8) && pt == pt_for_tone) {
      for (size_t i = 0; i + 1 < payload.size(); i += 2) {
        if (payload[i] == ':') ++i;
        const uint8_t v = static_cast<uint8_t>(strtol(payload.substr(i, 2).c_str(), nullptr, 16));
        samples.push_back(pt == 8 ? webrtc::voe::pcma_decode(v) : webrtc::voe::pcmu_decode(v));
      }
    }
  }
  if (w.packets) w.lost = static_cast<uint16_t>(last - first + 1) - w.packets;
  if (samples.size() > 8000) w.tone = sm_peer::WindowsWithTone(samples, 8000, 0, hz) > 0.5;
  return w;
}

// Test names and failures show the case by its name.
void PrintTo(const MatrixCall& c, std::ostream* os) { *os << c.name; }

}  // namespace

class MediaLegBaresipCall : public ::testing::TestWithParam<MatrixCall> {};

// Our 700 Hz test tone is in what baresip heard over at least 80 % of the call, and
// baresip's 1000 Hz in what we recorded; on the wire both directions carry the
// negotiated payload type without loss, and with SRTP the G.711 payloads are not the tone.
TEST_P(MediaLegBaresipCall, TonesBothWays) {
  const MatrixCall& c = GetParam();
  const std::string dir = sm_peer::Scratch(std::string("media-baresip-") + c.name);
  std::string params = std::string(";audio_codecs=") + c.codec;
  if (c.srtp) params += ";mediaenc=srtp-mand";
  if (c.ice) params += ";medianat=ice";
  if (!c.incoming) params += ";answermode=auto";
  ToneBaresip far(dir, params,
                  "module g722.so\nmodule opus.so\nmodule ice.so\nrtp_ports 9000-9999\n"
                  "opus_stereo no\nopus_sprop_stereo no\n");
  ASSERT_TRUE(far.ready) << far.process.Output();
  sm_peer::EndpointConfig config;
  config.server = "127.0.0.1:" + std::to_string(far.port);
  config.sip_port_min = config.sip_port_max = sm_test::free_port();
  config.proxy = Setting("reg_timeout", "0");
  const int rtp_base = 9000 + 100 * c.slot;
  config.endpoint = Setting("rtp_port_min", std::to_string(rtp_base)) + Setting("rtp_port_max", std::to_string(rtp_base + 99));
  config.session = Setting("auto_answer", "1") + Setting("auto_answer_delay", "0");
  config.domains = "<domain name=\"codecs\"><section name=\"enabled\">" +
                   Setting("audio", std::string(c.codec) + ",telephone-event") + "</section></domain>\n";
  config.system = std::string("<section name=\"security\">") + Setting("use_srtp", c.srtp ? "force" : "disabled") +
                  "</section>";
  // ICE is an account's setting, in its proxy's nat section.
  if (c.ice) config.proxy += "<section name=\"nat\">" + Setting("ice_enabled", "1") + "</section>";
  std::unique_ptr<sm_peer::Harness> harness = sm_peer::EngineHarness(dir, config);
  sm_peer::Harness& ep = *harness;
  ASSERT_TRUE(ep.WaitFor("event 0 200", 20000)) << ep.Output();
  const std::string recorded = dir + "/heard.wav";
  ep.Send("media 0 play music/tl:X");
  ep.Send("media 0 record " + recorded);
  ASSERT_TRUE(ep.WaitFor("media 1")) << ep.Output();
  // Everything of the RTP port range on loopback; the call's own ports are picked later.
  const std::string pcap = dir + "/rtp.pcap";
  sp_test::PeerProcess capture;
  capture.Start(sp_test::shell("exec timeout 60 tshark -i lo -f 'udp portrange 9000-9999' -q -w '" + pcap + "' > '" +
                               dir + "/tshark.out' 2>&1"));
  // "Capturing on" comes before the capture runs.
  for (int i = 0; i < 200 && sp_test::command_output("cat '" + dir + "/tshark.out' 2>/dev/null").find("Capture started") ==
                                 std::string::npos;
       ++i)
    usleep(50000);
  int call = 21;
  if (c.incoming) {
    far.process.Send("/dial sip:1001@127.0.0.1:" + std::to_string(config.sip_port_min) + "\n");
    ASSERT_TRUE(ep.WaitFor(" 2 0 ", 20000)) << ep.Output() << far.process.Output();
    const std::string out = ep.Output();
    const size_t at = out.rfind("session ", out.find(" 2 0 "));
    ASSERT_NE(std::string::npos, at) << out;
    call = atoi(out.c_str() + at + 8);
  } else {
    ASSERT_TRUE(DialFromTheAccount(ep, dir, call));
    ASSERT_TRUE(ep.WaitFor("session 21 2 0 ", 20000)) << ep.Output() << far.process.Output();
  }
  sleep(4);
  ep.Send("hangup " + std::to_string(call));
  ASSERT_TRUE(ep.WaitFor("session " + std::to_string(call) + " 3 ")) << ep.Output();
  usleep(500000);
  kill(capture.Pid(), SIGINT);
  capture.Wait(10000);
  const std::string ours = MediaLog(dir);
  EXPECT_NE(std::string::npos, ours.find("):start-audio")) << ours;
  if (c.srtp) {
    EXPECT_NE(std::string::npos, ours.find("setup-crypto-ok"));
  }
  if (c.ice) {
    EXPECT_NE(std::string::npos, far.process.Output().find("a=candidate:"));
  }
  EXPECT_EQ(std::string::npos, ours.find("WARNING: playback error"));
  const std::string heard = far.Heard();
  ASSERT_FALSE(heard.empty()) << sp_test::command_output("ls -l '" + far.folder + "/dump'");
  EXPECT_GE(sm_peer::ToneCoverage(far.folder + "/dump/" + heard, 700), 0.8) << heard;
  const std::string output = ep.Quit();
  EXPECT_NE(std::string::npos, output.find("stopped")) << output;
  EXPECT_TRUE(HasTone(recorded, 1000)) << recorded;

  // baresip's trace has the offer's m line first and the answer's second; who sent
  // which follows from the direction.
  const std::string trace = far.process.Output();
  int offer_port = 0, offer_pt = -1, answer_port = 0, answer_pt = -1;
  ASSERT_TRUE(matrix_media_line(trace, 0, &offer_port, &offer_pt)) << trace;
  ASSERT_TRUE(matrix_media_line(trace, 1, &answer_port, &answer_pt)) << trace;
  const int our_port = c.incoming ? answer_port : offer_port;
  const int their_port = c.incoming ? offer_port : answer_port;
  const MatrixWire sent = matrix_read_wire(pcap, our_port, their_port, answer_pt, 700);
  const MatrixWire got = matrix_read_wire(pcap, their_port, our_port, answer_pt, 1000);
  for (const MatrixWire* w : {&sent, &got}) {
    const std::string which = std::string(w == &sent ? "ours" : "theirs") + " (ports " + std::to_string(our_port) + ", " +
                              std::to_string(their_port) + ")";
    EXPECT_GT(w->packets, 100) << which;
    EXPECT_EQ(std::set<int>{answer_pt}, w->types) << which;
    EXPECT_EQ(0, w->lost) << which;
  }
  if (answer_pt == 0 || answer_pt == 8) {
    // In the clear the payloads are the tones; encrypted they are noise.
    EXPECT_EQ(!c.srtp, sent.tone);
    EXPECT_EQ(!c.srtp, got.tone);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, MediaLegBaresipCall,
                         ::testing::Values(MatrixCall{"pcmu_clear_out", "pcmu", false, false, false, 0},
                                           MatrixCall{"pcmu_srtp_in", "pcmu", true, false, true, 1},
                                           MatrixCall{"pcma_clear_in", "pcma", false, false, true, 2},
                                           MatrixCall{"pcma_srtp_out", "pcma", true, false, false, 3},
                                           MatrixCall{"g722_clear_out", "g722", false, false, false, 4},
                                           MatrixCall{"g722_srtp_in", "g722", true, false, true, 5},
                                           MatrixCall{"opus_clear_in", "opus", false, false, true, 6},
                                           MatrixCall{"opus_srtp_out", "opus", true, false, false, 7},
                                           MatrixCall{"pcmu_ice_out", "pcmu", false, true, false, 8}),
                         [](const ::testing::TestParamInfo<MatrixCall>& info) { return std::string(info.param.name); });

// baresip stops (SIGSTOP) in a running call: with rtp_inactivity_timeout 5 our leg hangs
// the call up about 5 s after the last packet it had, with end status 408.
TEST(MediaLegBaresip, SilentPeerIsHungUpAfterTheInactivityTimeout) {
  const std::string dir = sm_peer::Scratch("media-baresip-inactive");
  ToneBaresip far(dir, "");
  ASSERT_TRUE(far.ready);
  sm_peer::EndpointConfig config;
  config.server = "127.0.0.1:" + std::to_string(far.port);
  config.sip_port_min = config.sip_port_max = sm_test::free_port();
  config.proxy = Setting("reg_timeout", "0");
  config.endpoint = Setting("rtp_inactivity_timeout", "5");
  config.domains = "<domain name=\"codecs\"><section name=\"enabled\">" + Setting("audio", "pcmu,pcma") +
                   "</section></domain>\n";
  std::unique_ptr<sm_peer::Harness> harness = sm_peer::EngineHarness(dir, config);
  sm_peer::Harness& ep = *harness;
  ASSERT_TRUE(ep.WaitFor("event 0 200", 20000)) << ep.Output();
  ASSERT_TRUE(DialFromTheAccount(ep, dir, 22));
  ASSERT_TRUE(ep.WaitFor("session 22 2 0 ")) << ep.Output() << far.process.Output();
  sleep(2);
  EXPECT_EQ(std::string::npos, MediaLog(dir).find("):inactivity timeout"));
  // The baresip of this test only: its folder is in its command line.
  const int pid = atoi(sp_test::command_output("pgrep -f -- '^baresip -f " + far.folder + " ' | head -1").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(0, kill(pid, SIGSTOP));
  const auto stopped = std::chrono::steady_clock::now();
  const bool ended = ep.WaitFor("session 22 3 ", 15000);
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  kill(pid, SIGCONT);
  ASSERT_TRUE(ended) << ep.Output();
  EXPECT_GT(after, 4.0);
  EXPECT_LT(after, 8.0);
  EXPECT_NE(std::string::npos, MediaLog(dir).find("KSeptRTPconn(224):inactivity timeout")) << MediaLog(dir);
  // Running again, baresip takes the retransmitted BYE, which gives the end status.
  EXPECT_TRUE(far.process.WaitForOutput("Reason: SIP;cause=408", 10000)) << far.process.Output();
  ep.Quit();
}
