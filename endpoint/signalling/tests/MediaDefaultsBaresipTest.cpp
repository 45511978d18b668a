// Calls through the harness started with no media switch at all, as the program places
// them: engine-driven legs, the audio layer the sound server gives (a PulseAudio daemon of
// the test's own with a 700 Hz source and a null sink), the dummy device when no server
// answers, the sound server's device kept when a layer is named, and the capture engine
// without a camera and with the test-pattern camera. baresip answers (or dials) with its
// 1000 Hz sine and dumps what it heard.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/plat_clock.h"
#include "platform/video/vie_frames.h"
#include "sm_tone_baresip.h"
#include "testsupport/pulse_daemon.h"

namespace {

using sm_peer::FreeRtpPair;
using sm_peer::HasTone;
using sm_peer::LegCounters;
using sm_peer::ReadLeg;
using sm_peer::RtpRange;
using sm_peer::MediaLog;
using sm_peer::Setting;
using sm_peer::ToneBaresip;

// The configuration of one account whose server is baresip, calls auto-answered, our RTP
// on one port pair of its own.
sm_peer::EndpointConfig call_config(const ToneBaresip& far, int rtp_port) {
  sm_peer::EndpointConfig config;
  config.server = "127.0.0.1:" + std::to_string(far.port);
  config.sip_port_min = config.sip_port_max = sm_test::free_port();
  config.proxy = Setting("reg_timeout", "0");
  config.endpoint = RtpRange(rtp_port);
  config.session = Setting("auto_answer", "1") + Setting("auto_answer_delay", "0");
  config.domains = "<domain name=\"codecs\"><section name=\"enabled\">" + Setting("audio", "pcmu,telephone-event") +
                   "</section></domain>\n";
  // The device's trace lines (warnings among them) in our log.
  config.diagnostics = Setting("log_options_provider", "(webrtc=(dbi))");
  return config;
}

// baresip's configuration lines for VP8 calls: fakevideo's picture out, fakevideo's display
// of what it decodes.
const char kVideoPeer[] =
    "module fakevideo.so\nmodule vp8.so\nvideo_source fakevideo,nil\nvideo_display fakevideo,nil\n";

// The same with VP8 beside PCMU and two port pairs: one for the audio leg, one for the
// video leg.
sm_peer::EndpointConfig video_call_config(const ToneBaresip& far) {
  int rtp_port = FreeRtpPair();
  for (int i = 0; i < 50 && (sp_test::loopback_port_taken(rtp_port + 2, true) ||
                             sp_test::loopback_port_taken(rtp_port + 3, true));
       ++i)
    rtp_port = FreeRtpPair();
  sm_peer::EndpointConfig config = call_config(far, rtp_port);
  config.endpoint = Setting("rtp_port_min", std::to_string(rtp_port)) + Setting("rtp_port_max", std::to_string(rtp_port + 3));
  config.domains = "<domain name=\"codecs\"><section name=\"enabled\">" + Setting("audio", "pcmu,telephone-event") +
                   Setting("video", "vp8") + "</section></domain>\n";
  return config;
}

// The call id of the n-th connected call ("session <id> 2 ...", n from 1), -1 when none
// comes.
int connected_call(sm_peer::Harness& ep, int n = 1) {
  for (int waited = 0; waited < 20000; waited += 50) {
    std::istringstream lines(ep.Output());
    int seen = 0;
    for (std::string line; std::getline(lines, line);) {
      int id = 0, state = 0;
      if (sscanf(line.c_str(), "session %d %d ", &id, &state) == 2 && state == 2 && ++seen == n) return id;
    }
    usleep(50000);
  }
  return -1;
}

// Sets an environment variable for the harnesses started while it lives.
struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    const char* old = getenv(name);
    m_had = old != nullptr;
    if (old) m_old = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (m_had)
      setenv(m_name, m_old.c_str(), 1);
    else
      unsetenv(m_name);
  }
  const char* m_name;
  bool m_had = false;
  std::string m_old;
};

// A socket path where nothing listens, in a folder of the test's own.
std::string nowhere_server(const std::string& dir) {
  sp_test::command_output("mkdir -p '" + dir + "/nopulse'");
  return "unix:" + dir + "/nopulse/native";
}

bool have_tools() {
  return system("command -v baresip >/dev/null && command -v tshark >/dev/null && command -v parec >/dev/null") == 0 &&
         sp_test::PulseDaemon::Available();
}

}  // namespace

// With a sound server: both call directions connect, baresip hears the server's 700 Hz
// source, our null sink plays baresip's 1000 Hz, the log names the server's layer and the
// engine-driven leg's start, and the leg verb finds a voice channel with traffic.
TEST(MediaDefaults, SoundServerCarriesCallsBothWays) {
  if (!have_tools()) GTEST_SKIP() << "baresip, tshark, parec or pulseaudio missing";
  const std::string dir = sm_peer::Scratch("media-defaults-pulse");
  sp_test::PulseDaemon pulse;
  ASSERT_TRUE(pulse.Start(120));
  ASSERT_GE(pulse.Load("module-null-sink sink_name=callsink"), 0);
  ASSERT_GE(pulse.Load("module-sine-source source_name=tone frequency=700"), 0);
  pulse.Run("set-default-sink callsink");
  pulse.Run("set-default-source tone");
  unsetenv("KCTI_AUDIO_LAYER");
  ToneBaresip far(dir, "");
  ASSERT_TRUE(far.ready) << far.process.Output();
  const int rtp_port = FreeRtpPair();
  const sm_peer::EndpointConfig config = call_config(far, rtp_port);
  sm_peer::Harness ep(dir, config);
  ASSERT_TRUE(ep.WaitFor("event 0 200", 20000)) << ep.Output();

  int calls = 0;
  for (bool incoming : {false, true}) {
    SCOPED_TRACE(incoming ? "incoming" : "outgoing");
    const size_t dumps = atoi(sp_test::command_output("ls '" + far.folder + "/dump' | grep -c -- '-dec.wav$'").c_str());
    if (incoming)
      far.process.Send("/dial sip:1001@127.0.0.1:" + std::to_string(config.sip_port_min) + "\n");
    else
      ep.Send("dial 0 2002");
    const int call = connected_call(ep, ++calls);
    ASSERT_GT(call, 0) << ep.Output() << far.process.Output();
    sleep(1);
    // What our null sink plays, bounded: raw 16-bit mono.
    const std::string raw = dir + "/sink-" + std::to_string(call) + ".raw";
    sp_test::command_output("PULSE_SERVER=" + pulse.Server() +
                            " timeout 2 parec -d callsink.monitor --raw --format=s16le --rate=8000 --channels=1 > '" +
                            raw + "' 2>/dev/null");
    const LegCounters leg = ReadLeg(ep, call);
    EXPECT_EQ(1, leg.found) << ep.Output();
    EXPECT_GE(leg.channel, 0);
    EXPECT_GT(leg.sent, 0);
    EXPECT_GT(leg.engine_received, 0);
    ep.Send("hangup " + std::to_string(call));
    ASSERT_TRUE(ep.WaitFor("session " + std::to_string(call) + " 3 ")) << ep.Output();
    const std::string bytes = sm_test::ReadFile(raw);
    std::vector<int16_t> played(bytes.size() / 2);
    memcpy(played.data(), bytes.data(), played.size() * 2);
    ASSERT_GT(played.size(), 8000u) << raw;
    EXPECT_GT(goertzel_power(played, 8000, 1000), 100 * goertzel_power(played, 8000, 1200)) << raw;
    // baresip's dump of this call: the newest one.
    usleep(500000);
    const std::string heard = sp_test::command_output("ls -t '" + far.folder + "/dump/' | grep -- '-dec.wav$' | head -1 | tr -d '\\n'");
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(dumps + 1, static_cast<size_t>(atoi(sp_test::command_output("ls '" + far.folder + "/dump' | grep -c -- '-dec.wav$'").c_str())));
    EXPECT_GE(sm_peer::ToneCoverage(far.folder + "/dump/" + heard, 700), 0.8) << heard;
  }
  const std::string log = MediaLog(dir);
  EXPECT_NE(std::string::npos, log.find("AudioLayer=0:default")) << log;
  EXPECT_EQ(std::string::npos, log.find("no-sound-server"));
  EXPECT_NE(std::string::npos, log.find("):start-audio"));
  ep.Quit();
}

// No sound server and no layer named: the dummy device is announced, the call connects
// with one RTP stream each way on the wire, and what we record holds baresip's 1000 Hz.
// The leg verb finds the engine-driven leg with a voice channel.
TEST(MediaDefaults, WithoutASoundServerTheDummyDeviceRunsTheCall) {
  if (!have_tools()) GTEST_SKIP() << "baresip, tshark, parec or pulseaudio missing";
  const std::string dir = sm_peer::Scratch("media-defaults-dummy");
  ScopedEnv server("PULSE_SERVER", nowhere_server(dir));
  unsetenv("KCTI_AUDIO_LAYER");
  ToneBaresip far(dir, "");
  ASSERT_TRUE(far.ready) << far.process.Output();
  const int rtp_port = FreeRtpPair();
  sm_peer::Harness ep(dir, call_config(far, rtp_port));
  ASSERT_TRUE(ep.WaitFor("event 0 200", 20000)) << ep.Output();
  const std::string recorded = dir + "/heard.wav";
  ep.Send("media 0 record " + recorded);
  ASSERT_TRUE(ep.WaitFor("media 1")) << ep.Output();
  const std::string pcap = dir + "/rtp.pcap";
  sp_test::PeerProcess capture;
  capture.Start(sp_test::shell("exec timeout 30 tshark -i lo -f 'udp port " + std::to_string(rtp_port) + "' -q -w '" +
                               pcap + "' > '" + dir + "/tshark.out' 2>&1"));
  for (int i = 0; i < 200 && sm_test::ReadFile(dir + "/tshark.out").find("Capture started") == std::string::npos; ++i)
    usleep(50000);
  ep.Send("dial 0 2002");
  const int call = connected_call(ep);
  ASSERT_GT(call, 0) << ep.Output() << far.process.Output();
  sleep(3);
  const LegCounters leg = ReadLeg(ep, call);
  EXPECT_EQ(1, leg.found) << "the audio leg is a KSeptRTPconn" << ep.Output();
  EXPECT_GE(leg.channel, 0) << "with a voice channel";
  EXPECT_GT(leg.sent, 0);
  EXPECT_GT(leg.engine_received, 0);
  ep.Send("hangup " + std::to_string(call));
  ASSERT_TRUE(ep.WaitFor("session " + std::to_string(call) + " 3 ")) << ep.Output();
  usleep(300000);
  kill(capture.Pid(), SIGINT);
  capture.Wait(10000);
  const std::string log = MediaLog(dir);
  EXPECT_EQ(1, sm_peer::Occurrences(log, "VoE:no-sound-server(fallback:dummy)")) << log;
  EXPECT_NE(std::string::npos, log.find("AudioLayer=5:dummy"));
  EXPECT_NE(std::string::npos, log.find("):start-audio"));
  const std::string streams = sp_test::command_output("timeout 30 tshark -r '" + pcap + "' -d udp.port==" +
                                                      std::to_string(rtp_port) + ",rtp -q -z rtp,streams 2>/dev/null");
  int each_way = 0;
  std::istringstream in(streams);
  for (std::string line; std::getline(in, line);)
    if (line.find("127.0.0.1") != std::string::npos && line.find("g711U") != std::string::npos) ++each_way;
  EXPECT_EQ(2, each_way) << streams;
  ep.Quit();
  EXPECT_TRUE(HasTone(recorded, 1000)) << recorded;
}

// DTMF by RFC 4733 on an engine-driven leg: with telephone-event agreed at a payload type
// other than the engine's usual 101, each digit goes on the wire as event packets of that
// type from our RTP port, the marker on the first packet only, growing durations on one
// timestamp, and the end packet sent three times.
TEST(MediaDefaults, DtmfGoesOutAsTelephoneEventsOfTheAgreedType) {
  if (!have_tools()) GTEST_SKIP() << "baresip, tshark, parec or pulseaudio missing";
  const std::string dir = sm_peer::Scratch("media-defaults-rfc4733");
  ScopedEnv layer("KCTI_AUDIO_LAYER", "5");
  ToneBaresip far(dir, "");
  ASSERT_TRUE(far.ready) << far.process.Output();
  const int rtp_port = FreeRtpPair();
  sm_peer::EndpointConfig config = call_config(far, rtp_port);
  config.session += Setting("dtmf_method", "rfc2833");
  config.domains = "<domain name=\"codecs\"><section name=\"enabled\">" + Setting("audio", "pcmu,telephone-event") +
                   "</section><section name=\"telephone-event\">" + Setting("payload_type", "110") +
                   "</section></domain>\n";
  sm_peer::Harness ep(dir, config);
  ASSERT_TRUE(ep.WaitFor("event 0 200", 20000)) << ep.Output();
  const std::string pcap = dir + "/rtp.pcap";
  sp_test::PeerProcess capture;
  capture.Start(sp_test::shell("exec timeout 30 tshark -i lo -f 'udp src port " + std::to_string(rtp_port) +
                               "' -q -w '" + pcap + "' > '" + dir + "/tshark.out' 2>&1"));
  for (int i = 0; i < 200 && sm_test::ReadFile(dir + "/tshark.out").find("Capture started") == std::string::npos; ++i)
    usleep(50000);
  ep.Send("dial 0 2002");
  const int call = connected_call(ep);
  ASSERT_GT(call, 0) << ep.Output() << far.process.Output();
  usleep(500000);
  ep.Send("dtmf " + std::to_string(call) + " 5");
  ASSERT_TRUE(ep.WaitFor("dtmf 0")) << ep.Output();
  usleep(600000);
  ep.Send("dtmf " + std::to_string(call) + " #");
  usleep(600000);
  ep.Send("hangup " + std::to_string(call));
  ASSERT_TRUE(ep.WaitFor("session " + std::to_string(call) + " 3 ")) << ep.Output();
  usleep(200000);
  kill(capture.Pid(), SIGINT);
  capture.Wait(10000);
  ep.Quit();
  const std::string log = MediaLog(dir);
  EXPECT_EQ(std::string::npos, log.find("NTE payload not negotiated")) << log;
  // One line per event packet: payload type, marker, event, end, timestamp, duration.
  const std::string fields = sp_test::command_output(
      "timeout 30 tshark -r '" + pcap + "' -d udp.port==" + std::to_string(rtp_port) +
      ",rtp -o rtpevent.event_payload_type_value:110 -Y rtpevent -T fields -E separator=' ' -e rtp.p_type -e rtp.marker -e rtpevent.event_id "
      "-e rtpevent.end_of_event -e rtp.timestamp -e rtpevent.duration 2>/dev/null");
  struct Packet {
    int pt, marker, event, end;
    unsigned long ts;
    int duration;
  };
  std::vector<Packet> packets;
  std::istringstream in(fields);
  for (std::string line; std::getline(in, line);) {
    Packet p{};
    ASSERT_EQ(6, sscanf(line.c_str(), "%d %d %d %d %lu %d", &p.pt, &p.marker, &p.event, &p.end, &p.ts, &p.duration))
        << line;
    packets.push_back(p);
  }
  ASSERT_FALSE(packets.empty()) << "no telephone-event packet left our port\n" << log;
  // Split into events by timestamp; each must be one whole event.
  std::vector<std::vector<Packet>> events;
  for (const Packet& p : packets) {
    if (events.empty() || events.back().front().ts != p.ts) events.emplace_back();
    events.back().push_back(p);
  }
  ASSERT_EQ(2u, events.size()) << fields;
  const int expected_event[2] = {5, 11};
  for (size_t e = 0; e < events.size(); ++e) {
    const std::vector<Packet>& ev = events[e];
    SCOPED_TRACE("event " + std::to_string(e) + "\n" + fields);
    ASSERT_GE(ev.size(), 4u);
    int ends = 0;
    for (size_t i = 0; i < ev.size(); ++i) {
      EXPECT_EQ(110, ev[i].pt);
      EXPECT_EQ(expected_event[e], ev[i].event);
      EXPECT_EQ(i == 0 ? 1 : 0, ev[i].marker) << "packet " << i;
      if (i > 0 && !ev[i - 1].end) {
        EXPECT_GT(ev[i].duration, ev[i - 1].duration);
      }
      if (ev[i].end) {
        ++ends;
        EXPECT_EQ(ev[i].duration, ev.back().duration);
      } else {
        EXPECT_EQ(0, ends) << "a packet after the end";
      }
    }
    EXPECT_EQ(3, ends);
    // 160 ms at 8 kHz.
    EXPECT_EQ(1280, ev.back().duration);
  }
}

// A named layer without a sound server keeps the server's device: no fallback, the device's
// trace says the server is away, and the call still connects with our RTP going out.
TEST(MediaDefaults, NamedLayerWithoutASoundServerKeepsTheServersDevice) {
  if (!have_tools()) GTEST_SKIP() << "baresip, tshark, parec or pulseaudio missing";
  const std::string dir = sm_peer::Scratch("media-defaults-named");
  ScopedEnv server("PULSE_SERVER", nowhere_server(dir));
  ScopedEnv layer("KCTI_AUDIO_LAYER", "0");
  ToneBaresip far(dir, "");
  ASSERT_TRUE(far.ready) << far.process.Output();
  sm_peer::Harness ep(dir, call_config(far, FreeRtpPair()));
  ASSERT_TRUE(ep.WaitFor("event 0 200", 20000)) << ep.Output();
  ep.Send("dial 0 2002");
  const int call = connected_call(ep);
  ASSERT_GT(call, 0) << ep.Output() << far.process.Output();
  sleep(2);
  ep.Send("hangup " + std::to_string(call));
  ASSERT_TRUE(ep.WaitFor("session " + std::to_string(call) + " 3 ")) << ep.Output();
  const std::string output = ep.Quit();
  EXPECT_NE(std::string::npos, output.find("stopped")) << output;
  const std::string log = MediaLog(dir);
  EXPECT_EQ(std::string::npos, log.find("no-sound-server")) << log;
  EXPECT_NE(std::string::npos, log.find("VoE:Init(0:default)"));
  EXPECT_NE(std::string::npos, log.find("sound server not reachable")) << log;
  EXPECT_NE(std::string::npos, log.find("):start-audio"));
  // The engine's voice channel was set up and its start reported, failed devices and all.
  EXPECT_NE(std::string::npos, log.find("VoE:audio-started(ch:")) << log;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("|ERR ") != std::string::npos) {
      EXPECT_TRUE(line.find("SetDevice(") != std::string::npos || line.find("Start") != std::string::npos ||
                  line.find("ErrorReported") != std::string::npos)
          << line;
    }
}

// The capture engine by default on a machine without a camera: nothing captures, and an
// incoming call from baresip that offers VP8 video connects and carries audio both ways;
// our answer takes its video to receive or refuses it with port 0. The video glue logs no
// error from start to stop.
TEST(MediaDefaults, VideoOfferWithoutACameraIsAnsweredAndTheAudioRuns) {
  if (!have_tools()) GTEST_SKIP() << "baresip, tshark, parec or pulseaudio missing";
  if (system("ls /dev/video* >/dev/null 2>&1") == 0) GTEST_SKIP() << "a camera is present";
  const std::string dir = sm_peer::Scratch("media-defaults-video");
  ScopedEnv server("PULSE_SERVER", nowhere_server(dir));
  unsetenv("KCTI_AUDIO_LAYER");
  ToneBaresip far(dir, "", kVideoPeer);
  ASSERT_TRUE(far.ready) << far.process.Output();
  const sm_peer::EndpointConfig config = video_call_config(far);
  sm_peer::Harness ep(dir, config);
  ASSERT_TRUE(ep.WaitFor("event 0 200", 20000)) << ep.Output();
  ep.Send("capture");
  EXPECT_TRUE(ep.WaitFor("capture 0")) << ep.Output();
  const std::string recorded = dir + "/heard.wav";
  ep.Send("media 0 play music/tl:X");
  ep.Send("media 0 record " + recorded);
  far.process.Send("/dial sip:1001@127.0.0.1:" + std::to_string(config.sip_port_min) + "\n");
  const int call = connected_call(ep);
  ASSERT_GT(call, 0) << ep.Output() << far.process.Output();
  sleep(3);
  ep.Send("hangup " + std::to_string(call));
  ASSERT_TRUE(ep.WaitFor("session " + std::to_string(call) + " 3 ")) << ep.Output();
  const std::string output = ep.Quit();
  EXPECT_NE(std::string::npos, output.find("stopped")) << output;
  EXPECT_TRUE(HasTone(recorded, 1000)) << recorded;
  usleep(500000);
  const std::string heard = far.Heard();
  ASSERT_FALSE(heard.empty());
  EXPECT_GE(sm_peer::ToneCoverage(far.folder + "/dump/" + heard, 700), 0.8) << heard;
  // baresip's trace: its offer's video line first, our answer's second.
  const std::string trace = far.process.Output();
  const size_t offer = trace.find("m=video ");
  ASSERT_NE(std::string::npos, offer) << trace;
  const size_t answer = trace.find("m=video ", offer + 1);
  ASSERT_NE(std::string::npos, answer) << trace;
  const std::string line = trace.substr(answer, trace.find('\n', answer) - answer);
  const bool refused = line.compare(0, 10, "m=video 0 ") == 0;
  const std::string log = MediaLog(dir);
  if (refused) {
    EXPECT_NE(std::string::npos, log.find("Video stream disabled")) << log;
  } else {
    const std::string section = trace.substr(answer, trace.find("\n\n", answer) - answer);
    std::string lower = section;
    for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(std::string::npos, lower.find("vp8/90000")) << section;
    EXPECT_EQ(std::string::npos, section.find("a=sendonly")) << section;
    EXPECT_EQ(std::string::npos, section.find("a=inactive")) << section;
    EXPECT_NE(std::string::npos, log.find("):start-video")) << log;
  }
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);)
    if (l.find("|ERR ") != std::string::npos) {
      EXPECT_EQ(std::string::npos, l.find("ViE")) << l;
      EXPECT_EQ(std::string::npos, l.find("video")) << l;
      EXPECT_EQ(std::string::npos, l.find("Video")) << l;
    }
}

namespace {

// What baresip's statistics at a call's end ("rtp_stats yes") say of a stream it received:
// packets and average bit rate, both -1 when the block is missing.
struct ReceivedStream {
  int packets = -1;
  double kbps = -1;
};

ReceivedStream baresip_received(const std::string& trace, const std::string& media) {
  ReceivedStream r;
  const size_t at = trace.rfind("\n" + media + " ");
  if (at == std::string::npos || trace.find("Transmit:", at) == std::string::npos) return r;
  unsigned sent = 0, received = 0;
  double sent_kbps = 0, received_kbps = 0;
  const size_t packets = trace.find("packets:", at);
  const size_t rate = trace.find("avg. bitrate:", at);
  if (packets != std::string::npos && sscanf(trace.c_str() + packets, "packets: %u %u", &sent, &received) == 2)
    r.packets = static_cast<int>(received);
  if (rate != std::string::npos &&
      sscanf(trace.c_str() + rate, "avg. bitrate: %lf %lf", &sent_kbps, &received_kbps) == 2)
    r.kbps = received_kbps;
  return r;
}

// The last "video <frames> <w>x<h> bars=<n> order=<n>" line of the harness after asking.
struct VideoCount {
  int frames = -1, width = 0, height = 0, bars = -1, order = -1;
};
VideoCount read_video(sm_peer::Harness& ep, int call) {
  const size_t before = ep.Output().size();
  ep.Send("video " + std::to_string(call));
  VideoCount v;
  for (int waited = 0; waited < 5000; waited += 20) {
    const std::string out = ep.Output();
    const size_t at = out.find("\nvideo ", before > 0 ? before - 1 : 0);
    if (at != std::string::npos && out.find('\n', at + 1) != std::string::npos) {
      sscanf(out.c_str() + at, "\nvideo %d %dx%d bars=%d order=%d", &v.frames, &v.width, &v.height, &v.bars, &v.order);
      return v;
    }
    usleep(20000);
  }
  return v;
}

// The luma of the eight bars of a PNG picture (read with ffmpeg as grey samples), at a
// quarter of its height; empty when it cannot be read.
std::vector<int> png_bars(const std::string& png, int width, int height) {
  const std::string raw = png + ".gray";
  if (system(("timeout 60 ffmpeg -v error -y -i '" + png + "' -f rawvideo -pix_fmt gray '" + raw + "'").c_str()) != 0)
    return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < static_cast<size_t>(width) * height) return {};
  std::vector<int> bars;
  for (int i = 0; i < 8; ++i)
    bars.push_back(static_cast<unsigned char>(bytes[static_cast<size_t>(height / 4) * width + (2 * i + 1) * width / 16]));
  return bars;
}

// The far side's pictures in our renderer of the call: counted for a few seconds after a
// second of settling; the last count, and the frames per second in between.
VideoCount video_rate(sm_peer::Harness& ep, int call, double* fps) {
  sleep(1);
  const VideoCount first = read_video(ep, call);
  const int64_t start = plat::mono_ms();
  sleep(4);
  const VideoCount second = read_video(ep, call);
  const double seconds = (plat::mono_ms() - start) / 1000.0;
  *fps = (second.frames - first.frames) / seconds;
  return second;
}

// baresip's snapshot of the next picture it decodes from us, as a PNG in the folder;
// empty when none comes.
std::string snapshot_of_ours(ToneBaresip& far, const std::string& dir) {
  const std::string snapshot = dir + "/snap.png";
  far.process.Send("/snapshot_recv " + snapshot + "\n");
  for (int i = 0; i < 100; ++i) {
    if (system(("test -s '" + snapshot + "'").c_str()) == 0) return snapshot;
    usleep(50000);
  }
  return "";
}

// The test pattern's eight bars in a 640x480 snapshot, each within 12 of its luma.
void expect_pattern_bars(const std::string& png, const std::string& trace) {
  ASSERT_FALSE(png.empty()) << "baresip wrote no snapshot\n" << trace;
  const std::vector<int> bars = png_bars(png, 640, 480);
  ASSERT_EQ(8u, bars.size()) << "no 640x480 picture at " << png << "\n" << trace;
  for (int i = 0; i < 8; ++i)
    EXPECT_NEAR(vie::test_pattern_bar(i).y, bars[static_cast<size_t>(i)], 12) << "bar " << i << " of " << png;
}

// The codec settings of a video call: the audio and video entries, H.264 as mode 1.
std::string video_codecs(const std::string& audio, const std::string& video) {
  return "<domain name=\"codecs\"><section name=\"enabled\">" + Setting("audio", audio) + Setting("video", video) +
         "</section><section name=\"h264\">" + Setting("fmtp", "profile-level-id=42e01f;packetization-mode=1") +
         "</section></domain>\n";
}

// A harness registered, its cameras listed and the test pattern capturing.
void start_capture(sm_peer::Harness& h) {
  ASSERT_TRUE(h.WaitFor("event 0 200", 20000)) << h.Output();
  h.Send("cameras");
  ASSERT_TRUE(h.WaitFor("\ncameras ")) << h.Output();
  h.Send("capture start");
  ASSERT_TRUE(h.WaitFor("capture start 0")) << h.Output();
}

}  // namespace

// With the test-pattern camera listed, the capture started as the front end's preview does
// and a video call placed to baresip: our offer carries VP8, the call's video leg sends the
// camera's pictures and baresip decodes them (its display opens at the camera's 640x480,
// its snapshot shows the pattern's bars and its statistics at the call's end count the
// video it received), and baresip's 640x480 pictures reach our renderer at its rate.
TEST(MediaDefaults, TestCameraVideoCallSendsVp8ThatBaresipDecodes) {
  if (!have_tools()) GTEST_SKIP() << "baresip, tshark, parec or pulseaudio missing";
  if (system("ls /dev/video* >/dev/null 2>&1") == 0) GTEST_SKIP() << "a camera is present";
  const std::string dir = sm_peer::Scratch("media-defaults-camera");
  ScopedEnv server("PULSE_SERVER", nowhere_server(dir));
  ScopedEnv camera("KS_HARNESS_TEST_CAMERA", "1");
  unsetenv("KCTI_AUDIO_LAYER");
  // Its statistics of each stream at the call's end; its pictures at our camera's size and
  // rate.
  ToneBaresip far(dir, "",
                  std::string(kVideoPeer) + "module snapshot.so\nvideo_size 640x480\nvideo_fps 30\nrtp_stats yes\n");
  ASSERT_TRUE(far.ready) << far.process.Output();
  const sm_peer::EndpointConfig config = video_call_config(far);
  sm_peer::Harness ep(dir, config);
  ASSERT_TRUE(ep.WaitFor("event 0 200", 20000)) << ep.Output();
  ep.Send("cameras");
  ASSERT_TRUE(ep.WaitFor("\ncameras ")) << ep.Output();
  EXPECT_NE(std::string::npos, ep.Output().find(" Test pattern camera\n")) << ep.Output();
  ep.Send("capture start");
  ASSERT_TRUE(ep.WaitFor("capture start 0")) << ep.Output();
  ep.Send("capture");
  EXPECT_TRUE(ep.WaitFor("capture 1")) << ep.Output();
  ep.Send("dial 0 2002");
  const int call = connected_call(ep);
  ASSERT_GT(call, 0) << ep.Output() << far.process.Output();
  EXPECT_TRUE(ep.WaitFor("session " + std::to_string(call) + " 2 1 ")) << "has video\n" << ep.Output();
  double fps = 0;
  const VideoCount far_video = video_rate(ep, call, &fps);
  const std::string snapshot = snapshot_of_ours(far, dir);
  ep.Send("hangup " + std::to_string(call));
  ASSERT_TRUE(ep.WaitFor("session " + std::to_string(call) + " 3 ")) << ep.Output();
  // baresip prints its statistics when the call has ended.
  ASSERT_TRUE(far.process.WaitForOutput("avg. bitrate:", 5000)) << far.process.Output();
  usleep(200000);
  const std::string output = ep.Quit();
  EXPECT_NE(std::string::npos, output.find("stopped")) << output;
  const std::string trace = far.process.Output();
  // Our offer (the first video line of baresip's trace) names VP8.
  const size_t offer = trace.find("m=video ");
  ASSERT_NE(std::string::npos, offer) << trace;
  std::string section = trace.substr(offer, trace.find("\n\n", offer) - offer);
  for (char& ch : section) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(std::string::npos, section.find("vp8/90000")) << section;
  // The size our leg encodes at, and the size baresip's decoder gave its display.
  const std::string log = MediaLog(dir);
  EXPECT_NE(std::string::npos, log.find("KSept:CaptureStarted(id=")) << log;
  EXPECT_NE(std::string::npos, log.find("):start-video")) << log;
  const size_t out = log.find("):video-codec-out=VP8(");
  ASSERT_NE(std::string::npos, out) << log;
  unsigned sent_width = 0, sent_height = 0;
  EXPECT_EQ(2, sscanf(log.c_str() + out, "):video-codec-out=VP8(pt=%*d)%ux%u", &sent_width, &sent_height))
      << log.substr(out, 80);
  const size_t shown = trace.find("video: receiving with resolution ");
  ASSERT_NE(std::string::npos, shown) << "baresip decoded no picture\n" << trace;
  unsigned width = 0, height = 0;
  EXPECT_EQ(2, sscanf(trace.c_str() + shown, "video: receiving with resolution %u x %u", &width, &height));
  EXPECT_EQ(640u, width);
  EXPECT_EQ(480u, height);
  EXPECT_EQ(sent_width, width);
  EXPECT_EQ(sent_height, height);
  const ReceivedStream video = baresip_received(trace, "video");
  EXPECT_GT(video.packets, 0) << trace;
  EXPECT_GT(video.kbps, 0) << trace;
  EXPECT_EQ(std::string::npos, trace.find("vp8: decode")) << trace;
  expect_pattern_bars(snapshot, trace);
  // baresip's pictures in our renderer, at its rate.
  EXPECT_EQ(640, far_video.width) << output;
  EXPECT_EQ(480, far_video.height) << output;
  EXPECT_GE(fps, 25.0) << far_video.frames << " frames";
}


// A video call with H.264 to baresip (its avcodec module: libx264 out, FFmpeg's decoder
// in) with the test-pattern camera: the answer takes H.264 in mode 1, pictures go both
// ways, ours decode at the size we send with the pattern's bars in place, and baresip's
// 640x480 pictures reach our renderer at its frame rate.
TEST(MediaDefaults, TestCameraH264CallWithBaresip) {
  if (!have_tools()) GTEST_SKIP() << "baresip, tshark, parec or pulseaudio missing";
  if (system("test -f /usr/lib/baresip/modules/avcodec.so") != 0) GTEST_SKIP() << "baresip-ffmpeg missing";
  if (system("ls /dev/video* >/dev/null 2>&1") == 0) GTEST_SKIP() << "a camera is present";
  const std::string dir = sm_peer::Scratch("media-defaults-h264");
  ScopedEnv server("PULSE_SERVER", nowhere_server(dir));
  ScopedEnv camera("KS_HARNESS_TEST_CAMERA", "1");
  unsetenv("KCTI_AUDIO_LAYER");
  ToneBaresip far(dir, "",
                  "module fakevideo.so\nmodule avcodec.so\nmodule snapshot.so\nvideo_source fakevideo,nil\n"
                  "video_display fakevideo,nil\nvideo_size 640x480\nvideo_fps 30\n");
  ASSERT_TRUE(far.ready) << far.process.Output();
  sm_peer::EndpointConfig config = video_call_config(far);
  config.domains = video_codecs("pcmu,telephone-event", "h264");
  sm_peer::Harness ep(dir, config);
  ASSERT_NO_FATAL_FAILURE(start_capture(ep));
  ep.Send("dial 0 2002");
  const int call = connected_call(ep);
  ASSERT_GT(call, 0) << ep.Output() << far.process.Output();
  EXPECT_TRUE(ep.WaitFor("session " + std::to_string(call) + " 2 1 ")) << "has video\n" << ep.Output();
  double fps = 0;
  const VideoCount far_video = video_rate(ep, call, &fps);
  const std::string snapshot = snapshot_of_ours(far, dir);
  ep.Send("hangup " + std::to_string(call));
  ASSERT_TRUE(ep.WaitFor("session " + std::to_string(call) + " 3 ")) << ep.Output();
  const std::string output = ep.Quit();
  EXPECT_NE(std::string::npos, output.find("stopped")) << output;
  const std::string trace = far.process.Output();
  const std::string log = MediaLog(dir);
  // The size our leg encodes at, and the size baresip's decoder gave its display.
  const size_t out = log.find("):video-codec-out=H.264(pt=108)");
  ASSERT_NE(std::string::npos, out) << log;
  unsigned sent_width = 0, sent_height = 0;
  EXPECT_EQ(2, sscanf(log.c_str() + out, "):video-codec-out=H.264(pt=108)%ux%u", &sent_width, &sent_height));
  EXPECT_NE(std::string::npos, log.find("H264codec:configure(108,108,packetization-mode=1;profile-level-id=42e01f) pkt-mode:1"))
      << log;
  const size_t shown = trace.find("video: receiving with resolution ");
  ASSERT_NE(std::string::npos, shown) << "baresip decoded no picture\n" << trace;
  unsigned width = 0, height = 0;
  EXPECT_EQ(2, sscanf(trace.c_str() + shown, "video: receiving with resolution %u x %u", &width, &height));
  EXPECT_EQ(640u, width);
  EXPECT_EQ(480u, height);
  EXPECT_EQ(sent_width, width);
  EXPECT_EQ(sent_height, height);
  // baresip's pictures in our renderer, at its rate.
  EXPECT_GE(far_video.frames, 0) << output;
  EXPECT_EQ(640, far_video.width) << output;
  EXPECT_EQ(480, far_video.height) << output;
  EXPECT_GE(fps, 25.0) << far_video.frames << " frames";
  // Our picture as baresip decoded it: the pattern's bars.
  expect_pattern_bars(snapshot, trace);
}

// baresip dials us with its video offer (avcodec's H.264 in modes 0 and 1 on pt 96 and 97,
// or VP8) and we answer with the test-pattern camera: the answer takes H.264 on pt 97 in
// mode 1 (its mode 0 entry differs from our configured mode), the call has video,
// baresip's 640x480 pictures reach our renderer at its rate, and ours reach its display at
// the camera's 640x480 with the pattern's bars in its snapshot.
TEST(MediaDefaults, BaresipDialsUsWithVideo) {
  if (!have_tools()) GTEST_SKIP() << "baresip, tshark, parec or pulseaudio missing";
  if (system("test -f /usr/lib/baresip/modules/avcodec.so") != 0) GTEST_SKIP() << "baresip-ffmpeg missing";
  if (system("ls /dev/video* >/dev/null 2>&1") == 0) GTEST_SKIP() << "a camera is present";
  for (const std::string video : {"h264", "vp8"}) {
    SCOPED_TRACE(video);
    const std::string dir = sm_peer::Scratch("media-defaults-incoming-" + video);
    ScopedEnv server("PULSE_SERVER", nowhere_server(dir));
    ScopedEnv camera("KS_HARNESS_TEST_CAMERA", "1");
    unsetenv("KCTI_AUDIO_LAYER");
    ToneBaresip far(dir, "",
                    std::string("module fakevideo.so\nmodule ") + (video == "h264" ? "avcodec.so" : "vp8.so") +
                        "\nmodule snapshot.so\nvideo_source fakevideo,nil\nvideo_display fakevideo,nil\n"
                        "video_size 640x480\nvideo_fps 30\n");
    ASSERT_TRUE(far.ready) << far.process.Output();
    sm_peer::EndpointConfig config = video_call_config(far);
    config.domains = video_codecs("pcmu,telephone-event", video);
    sm_peer::Harness ep(dir, config);
    ASSERT_NO_FATAL_FAILURE(start_capture(ep));
    far.process.Send("/dial sip:1001@127.0.0.1:" + std::to_string(config.sip_port_min) + "\n");
    const int call = connected_call(ep);
    ASSERT_GT(call, 0) << ep.Output() << far.process.Output();
    EXPECT_TRUE(ep.WaitFor("session " + std::to_string(call) + " 2 1 ")) << "has video\n" << ep.Output();
    double fps = 0;
    const VideoCount far_video = video_rate(ep, call, &fps);
    const std::string snapshot = snapshot_of_ours(far, dir);
    ep.Send("hangup " + std::to_string(call));
    ASSERT_TRUE(ep.WaitFor("session " + std::to_string(call) + " 3 ")) << ep.Output();
    const std::string output = ep.Quit();
    const std::string trace = far.process.Output();
    const std::string log = MediaLog(dir);
    // baresip's trace: its offer's video line first, our answer's second.
    const size_t offer = trace.find("m=video ");
    ASSERT_NE(std::string::npos, offer) << trace;
    const size_t answer = trace.find("m=video ", offer + 1);
    ASSERT_NE(std::string::npos, answer) << trace;
    const std::string line = trace.substr(answer, trace.find_first_of("\r\n", answer) - answer);
    EXPECT_NE(0, line.compare(0, 10, "m=video 0 ")) << line;
    if (video == "h264") {
      EXPECT_NE(std::string::npos, line.find(" RTP/")) << line;
      EXPECT_EQ("97", line.substr(line.rfind(' ') + 1)) << "only the mode 1 entry: " << line;
      // Mode 0 differs from our configured mode 1; mode 1 scores level 31 twice plus the mode.
      EXPECT_NE(std::string::npos, log.find("H264codec:score(packetization-mode=0;profile-level-id=42e01f) -1")) << log;
      EXPECT_NE(std::string::npos, log.find("H264codec:score(packetization-mode=1;profile-level-id=42e01f) 63")) << log;
      EXPECT_NE(std::string::npos, log.find("H264codec:configure(97,97,packetization-mode=1;profile-level-id=42e01f) pkt-mode:1"))
          << log;
      EXPECT_NE(std::string::npos, log.find("):video-codec-out=H.264(pt=97)")) << log;
    }
    EXPECT_EQ(640, far_video.width) << output;
    EXPECT_EQ(480, far_video.height) << output;
    EXPECT_GE(fps, 25.0) << far_video.frames << " frames";
    // Our pictures as baresip shows them: the camera's size and the pattern's bars.
    EXPECT_NE(std::string::npos, trace.find("video: receiving with resolution 640 x 480 ")) << trace;
    expect_pattern_bars(snapshot, trace);
  }
}

// Video calls between two harnesses of ours, each account's server the other's address,
// the test-pattern camera on both, once with only H.264 and once with only VP8: the call
// has video, each side shows the other's pattern at its steady rate with the bars in
// place and the box moving on; hold and retrieve stop and start the video channel and
// the pictures come again.
TEST(MediaDefaults, VideoCallsBetweenTwoHarnesses) {
  if (system("ls /dev/video* >/dev/null 2>&1") == 0) GTEST_SKIP() << "a camera is present";
  ScopedEnv camera("KS_HARNESS_TEST_CAMERA", "1");
  ScopedEnv layer("KCTI_AUDIO_LAYER", "5");
  const std::string videos[] = {"h264", "vp8"};
  for (const std::string& video : videos) {
    SCOPED_TRACE(video);
    const int sip_a = sm_test::free_port();
    int sip_b = sm_test::free_port();
    while (sip_b == sip_a) sip_b = sm_test::free_port();
    const int rtp_a = FreeRtpPair();
    const int rtp_b = FreeRtpPair({rtp_a, rtp_a + 2});
    auto config = [&](int own, int other, int rtp) {
      sm_peer::EndpointConfig c;
      c.server = "127.0.0.1:" + std::to_string(other);
      c.sip_port_min = c.sip_port_max = own;
      c.proxy = Setting("reg_timeout", "0");
      c.endpoint = Setting("rtp_port_min", std::to_string(rtp)) + Setting("rtp_port_max", std::to_string(rtp + 3));
      c.session = Setting("auto_answer", "1") + Setting("auto_answer_delay", "0");
      c.domains = video_codecs("pcmu", video);
      return c;
    };
    const std::string dir_a = sm_peer::Scratch("two-harnesses-a-" + video);
    const std::string dir_b = sm_peer::Scratch("two-harnesses-b-" + video);
    sm_peer::Harness a(dir_a, config(sip_a, sip_b, rtp_a));
    sm_peer::Harness b(dir_b, config(sip_b, sip_a, rtp_b));
    for (sm_peer::Harness* h : {&a, &b}) ASSERT_NO_FATAL_FAILURE(start_capture(*h));
    a.Send("dial 0 1001");
    const int call_a = connected_call(a), call_b = connected_call(b);
    ASSERT_GT(call_a, 0) << a.Output() << b.Output();
    ASSERT_GT(call_b, 0) << a.Output() << b.Output();
    EXPECT_TRUE(a.WaitFor("session " + std::to_string(call_a) + " 2 1 ")) << a.Output();
    EXPECT_TRUE(b.WaitFor("session " + std::to_string(call_b) + " 2 1 ")) << b.Output();
    sleep(1);
    const VideoCount a0 = read_video(a, call_a), b0 = read_video(b, call_b);
    // 10 s of the camera's 30 fps: at least 200 pictures on each side (two programs
    // encoding and decoding on a loaded machine lose a few).
    sleep(10);
    const VideoCount a1 = read_video(a, call_a), b1 = read_video(b, call_b);
    for (const VideoCount* v : {&a1, &b1}) {
      const VideoCount& before = v == &a1 ? a0 : b0;
      EXPECT_GE(v->frames - before.frames, 200) << before.frames << " then " << v->frames;
      EXPECT_EQ(8, v->bars);
      EXPECT_GE(v->order - before.order, (v->frames - before.frames) * 3 / 4);
      // The camera's size, not the codec record's own.
      EXPECT_EQ(640, v->width);
      EXPECT_EQ(480, v->height);
    }
    // The engine's statistics lines: the channel sends and receives at about the camera's
    // rate. Their mean over the call (the first two left out, the start) is compared: a
    // single second can hold a burst after a stall on a loaded machine.
    for (const std::string& dir : {dir_a, dir_b}) {
      const std::string log = MediaLog(dir);
      std::vector<int> outs, ins;
      for (size_t at = log.find("vie:checkpoint"); at != std::string::npos; at = log.find("vie:checkpoint", at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        // A line may carry one rate alone (a second report of the other flushes it): each
        // rate counts wherever it stands, else a stall's low second drops out of the mean
        // and only the burst after it stays.
        const size_t out = line.find(",out["), in = line.find(",inc[");
        if (out != std::string::npos) outs.push_back(atoi(line.c_str() + line.find("]=", out) + 2));
        if (in != std::string::npos) ins.push_back(atoi(line.c_str() + line.find("]=", in) + 2));
      }
      ASSERT_GT(outs.size(), 4u) << dir;
      ASSERT_GT(ins.size(), 4u) << dir;
      // Each side's send codec took the size and rate the camera delivers.
      const size_t sent = log.find(std::string("):video-codec-out=") + (video == "h264" ? "H.264(" : "VP8("));
      ASSERT_NE(std::string::npos, sent) << dir;
      const std::string sent_text = log.substr(sent, log.find('\n', sent) - sent);
      EXPECT_NE(std::string::npos, sent_text.find(")640x480,768kbps")) << sent_text;
      const auto mean = [](const std::vector<int>& v) {
        return std::accumulate(v.begin() + 2, v.end(), 0.0) / static_cast<double>(v.size() - 2);
      };
      EXPECT_GE(mean(outs), 20.0) << dir;
      EXPECT_LE(mean(outs), 33.0) << dir;
      EXPECT_GE(mean(ins), 20.0) << dir;
      EXPECT_LE(mean(ins), 33.0) << dir;
    }
    // Hold and retrieve: the channel goes and comes again; the pictures follow.
    a.Send("hold " + std::to_string(call_a));
    ASSERT_TRUE(a.WaitFor("hold 0")) << a.Output();
    sleep(1);
    a.Send("retrieve " + std::to_string(call_a));
    ASSERT_TRUE(a.WaitFor("retrieve 0")) << a.Output();
    sleep(1);
    const VideoCount a2 = read_video(a, call_a);
    sleep(2);
    const VideoCount a3 = read_video(a, call_a);
    EXPECT_GE(a3.frames - a2.frames, 20) << a2.frames << " then " << a3.frames << "\n" << a.Output();
    const std::string log_a = MediaLog(dir_a);
    const size_t stopped = log_a.find("ViE:video-stopped(ch:");
    ASSERT_NE(std::string::npos, stopped) << "the hold stops the channel\n" << log_a;
    EXPECT_NE(std::string::npos, log_a.find("ViE:create-channel(ch:", stopped)) << "the retrieve makes it anew";
    a.Send("hangup " + std::to_string(call_a));
    EXPECT_TRUE(a.WaitFor("session " + std::to_string(call_a) + " 3 ")) << a.Output();
    a.Quit();
    b.Quit();
  }
}
