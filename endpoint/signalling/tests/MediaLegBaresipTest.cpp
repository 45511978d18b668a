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

#include "sm_harness_peer.h"
#include "platform/voice/tests/voe_tone_helper.h"

namespace {

using sm_peer::Setting;

// baresip answering by itself, its sine as source, what it hears dumped to files.
struct ToneBaresip {
  ToneBaresip(const std::string& dir, const std::string& account_params) : folder(dir + "/baresip") {
    // Its TLS listener takes the next port: both must be free.
    do {
      port = sm_test::free_port();
    } while (sp_test::loopback_port_taken(port + 1, false) || sp_test::loopback_port_taken(port + 1, true));
    sp_test::command_output("mkdir -p '" + folder + "/dump'");
    std::ofstream(folder + "/config") << "poll_method epoll\n"
                                         "sip_listen 127.0.0.1:" << port << "\n"
                                         "net_interface 127.0.0.1\n"
                                         "audio_player aubridge,nil\n"
                                         "audio_alert aubridge,nil\n"
                                         "audio_source ausine,1000\n"
                                         "ausrc_srate 48000\n"
                                         "ausrc_channels 2\n"
                                         "snd_path " << folder << "/dump\n"
                                         "module_path /usr/lib/baresip/modules\n"
                                         "module stdio.so\nmodule srtp.so\nmodule g711.so\nmodule account.so\n"
                                         "module menu.so\nmodule ausine.so\nmodule aubridge.so\nmodule sndfile.so\n";
    std::ofstream(folder + "/accounts") << "<sip:2002@127.0.0.1>;regint=0;answermode=auto" << account_params << "\n";
    sp_test::PeerOptions o;
    o.pipes = true;
    o.limit = 90;
    o.stopSignal = SIGTERM;
    o.stopGraceMs = 2000;
    process.Start({"baresip", "-f", folder, "-s"}, o);
    ready = process.WaitForOutput("baresip is ready.", 10000);
  }
  ~ToneBaresip() {
    if (process.Running()) {
      process.Send("/quit\n");
      process.Wait(5000);
    }
  }
  // The file of what it decoded from us.
  std::string Heard() {
    return sp_test::command_output("ls '" + folder + "/dump/' | grep -- '-dec.wav$' | head -1 | tr -d '\\n'");
  }
  std::string folder;
  int port = 0;
  bool ready = false;
  sp_test::PeerProcess process;
};

// Mono or stereo 16-bit samples of a plain WAV file (the first channel), and its rate.
std::vector<int16_t> media_read_wav(const std::string& path, int* rate) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples;
  *rate = 0;
  if (bytes.size() < 44 || memcmp(bytes.data(), "RIFF", 4) != 0) return samples;
  size_t at = 12;
  int channels = 1;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = static_cast<uint8_t>(bytes[at + 4]) | static_cast<uint8_t>(bytes[at + 5]) << 8 |
                          static_cast<uint8_t>(bytes[at + 6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 7])) << 24;
    if (memcmp(&bytes[at], "fmt ", 4) == 0 && at + 24 <= bytes.size()) {
      channels = static_cast<uint8_t>(bytes[at + 10]);
      *rate = static_cast<uint8_t>(bytes[at + 12]) | static_cast<uint8_t>(bytes[at + 13]) << 8 |
              static_cast<uint8_t>(bytes[at + 14]) << 16;
    } else if (memcmp(&bytes[at], "data", 4) == 0) {
      const size_t end = std::min(bytes.size(), at + 8 + static_cast<size_t>(size));
      for (size_t i = at + 8; i + 2 * channels <= end; i += 2 * channels) {
        int16_t v;
        memcpy(&v, &bytes[i], 2);
        samples.push_back(v);
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  if (channels < 1) samples.clear();
  return samples;
}

// The tone stands out when it is 100 times stronger than a neighbour 200 Hz away, over
// the call after its first half second.
bool HasTone(const std::string& path, double hz) {
  int rate = 0;
  std::vector<int16_t> s = media_read_wav(path, &rate);
  if (rate <= 0 || s.size() < static_cast<size_t>(rate)) return false;
  s.erase(s.begin(), s.begin() + rate / 2);
  return goertzel_power(s, rate, hz) > 100 * goertzel_power(s, rate, hz + 200);
}

// The harness's log files (the logger names them by their start time).
std::string MediaLog(const std::string& dir) {
  return sp_test::command_output("cat '" + dir + "'/endpoint*.log 2>/dev/null | tr -d '\\000'");
}

// Dials 2002 on the given dialog id from the harness's account, whose id is in the log
// line of its first connection event; false when that line is missing.
bool DialFromTheAccount(sm_peer::Harness& ep, const std::string& dir, int dialog_id) {
  const std::string log = MediaLog(dir);
  const size_t event = log.find("):connection-event");
  const size_t open = event == std::string::npos ? event : log.rfind("KSeptAccount(", event);
  if (open == std::string::npos) {
    ADD_FAILURE() << log;
    return false;
  }
  ep.Send("post N:" + std::to_string(atoi(log.c_str() + open + 13)) + ",2002,dlgID=" + std::to_string(dialog_id));
  return true;
}

}  // namespace

TEST(MediaLegBaresip, TonesBothWaysInClearAndWithSrtp) {
  struct Case {
    const char* name;
    const char* use_srtp;
    const char* params;
  } cases[] = {{"clear", "disabled", ""}, {"srtp", "force", ";mediaenc=srtp-mand"}};
  for (const Case& c : cases) {
    const std::string dir = sm_peer::Scratch(std::string("media-baresip-") + c.name);
    ToneBaresip far(dir, c.params);
    ASSERT_TRUE(far.ready) << c.name;
    sm_peer::EndpointConfig config;
    config.server = "127.0.0.1:" + std::to_string(far.port);
    config.sip_port_min = config.sip_port_max = sm_test::free_port();
    config.proxy = Setting("reg_timeout", "0");
    config.domains = "<domain name=\"codecs\"><section name=\"enabled\">" + Setting("audio", "pcmu,pcma,telephone-event") +
                     "</section></domain>\n";
    config.system = std::string("<section name=\"security\">") + Setting("use_srtp", c.use_srtp) + "</section>";
    setenv("KS_HARNESS_ENGINE_MEDIA", "1", 1);
    setenv("KCTI_AUDIO_LAYER", "5", 1);
    sm_peer::Harness ep(dir, config);
    unsetenv("KS_HARNESS_ENGINE_MEDIA");
    unsetenv("KCTI_AUDIO_LAYER");
    ASSERT_TRUE(ep.WaitFor("event 0 200", 20000)) << ep.Output();
    const std::string recorded = dir + "/heard.wav";
    ep.Send("media 0 play music/tl:X");
    ep.Send("media 0 record " + recorded);
    ASSERT_TRUE(ep.WaitFor("media 1")) << ep.Output();
    ASSERT_TRUE(DialFromTheAccount(ep, dir, 21));
    ASSERT_TRUE(ep.WaitFor("session 21 2 0 ")) << ep.Output() << far.process.Output();
    sleep(3);
    ep.Send("hangup 21");
    ASSERT_TRUE(ep.WaitFor("session 21 3 ")) << ep.Output();
    usleep(500000);
    const std::string ours = MediaLog(dir);
    EXPECT_NE(std::string::npos, ours.find("KSeptRTPconn(214):start-audio")) << c.name;
    if (std::string(c.use_srtp) == "force") {
      EXPECT_NE(std::string::npos, ours.find("setup-crypto-ok")) << c.name;
    }
    EXPECT_EQ(std::string::npos, ours.find("WARNING: playback error")) << c.name;
    const std::string heard = far.Heard();
    ASSERT_FALSE(heard.empty()) << sp_test::command_output("ls -l '" + far.folder + "/dump'");
    EXPECT_TRUE(HasTone(far.folder + "/dump/" + heard, 700)) << c.name << " " << heard;
    ep.Quit();
    EXPECT_TRUE(HasTone(recorded, 1000)) << c.name << " " << recorded;
  }
}

// baresip stops (SIGSTOP) in a running call: with rtp_inactivity_timeout 5 our leg hangs
// the call up about 5 s after the last packet it had.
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
  setenv("KS_HARNESS_ENGINE_MEDIA", "1", 1);
  setenv("KCTI_AUDIO_LAYER", "5", 1);
  sm_peer::Harness ep(dir, config);
  unsetenv("KS_HARNESS_ENGINE_MEDIA");
  unsetenv("KCTI_AUDIO_LAYER");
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
  ep.Quit();
}
