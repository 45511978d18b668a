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

#include "sm_tone_baresip.h"

namespace {

using sm_peer::DialFromTheAccount;
using sm_peer::HasTone;
using sm_peer::MediaLog;
using sm_peer::Setting;
using sm_peer::ToneBaresip;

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
