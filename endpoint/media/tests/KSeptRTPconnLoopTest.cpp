// Two engine-driven legs of ours on loopback, each on a channel of our own voice engine
// on the dummy audio layer: the tone one plays arrives in what the other records, in
// clear and with SRTP, while the supervision runs on the main loop's timers.
#include <fcntl.h>
#include <poll.h>
#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "core/KsLogger.h"
#include "media/KSeptCodec.h"
#include "media/KSeptRTPconn.h"
#include "media/ksept_codecs.h"
#include "media/sm_codec.h"
#include "media_test_log.h"
#include "rtp_leg_test_support.h"
#include "signalling/KSeptSIPconn.h"
#include "platform/voice/tests/voe_tone_helper.h"

using namespace rtp_test;

namespace {

// A leg on the test's voice engine.
class LoopLeg : public KSeptRTPconn {
 public:
  LoopLeg(long id, KSeptVoiceEngine* voice) : KSeptRTPconn(0, id, nullptr), m_voice(voice) {}
  ~LoopLeg() override { Stop(true); }

 protected:
  KSeptVoiceEngine* Voice() const override { return m_voice; }

 private:
  KSeptVoiceEngine* m_voice;
};

// The samples and rate of a mono 16-bit file with the plain 44-byte header.
std::vector<int16_t> loop_read_wav(const std::string& path, int* rate) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples;
  if (bytes.size() < 44 || memcmp(bytes.data(), "RIFF", 4) != 0) return samples;
  *rate = static_cast<uint8_t>(bytes[24]) | static_cast<uint8_t>(bytes[25]) << 8 | static_cast<uint8_t>(bytes[26]) << 16;
  samples.resize((bytes.size() - 44) / 2);
  memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

class LoopTest : public LegTest {
 protected:
  void SetUp() override {
    LegTest::SetUp();
    ks_test::StartTestLog(config_, logger_, lines_);
    setenv("KCTI_AUDIO_LAYER", "5", 1);
    ksept_voice_use_real_engine(true);
    voice_.reset(new KSeptVoiceEngine());
    ASSERT_EQ(0, voice_->Init());
    ksept_engine_codecs_build();
  }
  void TearDown() override {
    // The channels' deferred deletes run on the loop before the engine ends.
    poll_until([] { return false; }, 1300);
    voice_.reset();
    unsetenv("KCTI_AUDIO_LAYER");
    logger_.reset();
    LegTest::TearDown();
  }
  std::unique_ptr<KsEpConfig> config_;
  std::unique_ptr<KsLogger> logger_;
  ks_test::LogLines lines_;
  std::unique_ptr<KSeptVoiceEngine> voice_;
};

}  // namespace

TEST_F(LoopTest, ToneCrossesBetweenTwoLegsInClearAndWithSrtp) {
  for (bool secure : {false, true}) {
    if (!UseFreeRange(8)) GTEST_SKIP() << "no free range";
    const std::string record = std::string(TEST_BINARY_DIR) + "/loop_" + std::to_string(getpid()) +
                               (secure ? "_srtp" : "_clear") + ".wav";
    unlink(record.c_str());
    {
      LoopLeg a(74, voice_.get()), b(84, voice_.get());
      ASSERT_TRUE(a.OpenPorts());
      ASSERT_TRUE(b.OpenPorts());
      SmIPaddr lo;
      const uint8_t bytes[4] = {127, 0, 0, 1};
      lo.SetIPv4(bytes, 0);
      ASSERT_EQ(0, a.Configure(lo, b.LocalRtpPort(), b.LocalRtpPort() + 1, 0x600, 0, 0));
      ASSERT_EQ(0, b.Configure(lo, a.LocalRtpPort(), a.LocalRtpPort() + 1, 0x600, 0, 0));
      KSeptCodec* ca = KSeptSIPconn::CreateCodec(SM_CODEC_PCMU);
      KSeptCodec* cb = KSeptSIPconn::CreateCodec(SM_CODEC_PCMU);
      ca->Configure(0, 0, nullptr);
      cb->Configure(0, 0, nullptr);
      ASSERT_EQ(0, a.SetCodec(ca));
      ASSERT_EQ(0, b.SetCodec(cb));
      if (secure) {
        auto ka = sdes(1), kb = sdes(100);
        ASSERT_EQ(0, a.SetupSRTP(ka.get(), kb.get()));
        ASSERT_EQ(0, b.SetupSRTP(kb.get(), ka.get()));
      }
      a.play = "music/tl:X";  // 700 Hz in place of the microphone
      b.record = record.c_str();
      ASSERT_EQ(200, a.Start());
      ASSERT_EQ(200, b.Start());
      EXPECT_STREQ("active", a.StateName());
      ASSERT_TRUE(poll_until([&] { return a.ReceivedPackets() >= 60 && b.ReceivedPackets() >= 60; }, 8000))
          << a.ReceivedPackets() << "/" << b.ReceivedPackets();
      // Every packet reached the engine, which took it.
      poll_until([] { return false; }, 1100);  // one checkpoint at least
      EXPECT_GE(b.ReceivedPackets(), 60);
      EXPECT_TRUE(lines_.Has("voe:checkpoint,sent[" + std::to_string(a.channel) + "]="));
      EXPECT_FALSE(lines_.Has("rejected by WebRTC"));
      EXPECT_FALSE(lines_.Has("WARNING: playback error"));
      EXPECT_EQ(0, a.DroppedClearIn() + b.DroppedClearIn());
      RTPstatistics stats;
      EXPECT_EQ(0, b.GetStatistics(&stats));
      EXPECT_EQ(a.LocalSSRC() != 0, true);
    }
    poll_until([] { return false; }, 100);
    int rate = 0;
    std::vector<int16_t> heard = loop_read_wav(record, &rate);
    ASSERT_GT(rate, 0) << record;
    ASSERT_GT(heard.size(), static_cast<size_t>(rate)) << record;
    heard.erase(heard.begin(), heard.begin() + heard.size() / 2);  // past the jitter buffer's start
    EXPECT_GT(goertzel_power(heard, rate, 700), 100 * goertzel_power(heard, rate, 500)) << (secure ? "srtp" : "clear");
    unlink(record.c_str());
  }
}

// G.729 both ways under payload type 18, with and without Annex B: the engine runs L16
// and the codec objects convert every packet.
TEST_F(LoopTest, G729ToneCrossesWithAndWithoutAnnexB) {
  for (const char* fmtp : {"annexb=no", "annexb=yes"}) {
    if (!UseFreeRange(8)) GTEST_SKIP() << "no free range";
    const std::string record = std::string(TEST_BINARY_DIR) + "/loop_g729_" + std::to_string(getpid()) + ".wav";
    unlink(record.c_str());
    {
      LoopLeg a(76, voice_.get()), b(86, voice_.get());
      ASSERT_TRUE(a.OpenPorts());
      ASSERT_TRUE(b.OpenPorts());
      SmIPaddr lo;
      const uint8_t bytes[4] = {127, 0, 0, 1};
      lo.SetIPv4(bytes, 0);
      ASSERT_EQ(0, a.Configure(lo, b.LocalRtpPort(), b.LocalRtpPort() + 1, 0x600, 0, 0));
      ASSERT_EQ(0, b.Configure(lo, a.LocalRtpPort(), a.LocalRtpPort() + 1, 0x600, 0, 0));
      KSeptCodec* ca = KSeptSIPconn::CreateCodec(SM_CODEC_G729);
      KSeptCodec* cb = KSeptSIPconn::CreateCodec(SM_CODEC_G729);
      ca->Configure(18, 18, fmtp);
      cb->Configure(18, 18, fmtp);
      ASSERT_EQ(0, a.SetCodec(ca));
      ASSERT_EQ(0, b.SetCodec(cb));
      a.play = "music/tl:X";
      b.record = record.c_str();
      ASSERT_EQ(200, a.Start());
      ASSERT_EQ(200, b.Start());
      ASSERT_TRUE(poll_until([&] { return b.ReceivedPackets() >= 60; }, 8000)) << b.ReceivedPackets();
      poll_until([] { return false; }, 300);
      // Every packet b got reached its engine, which took it: none dropped by the decode
      // step, none refused. (AcceptedPackets counts only since the last checkpoint.)
      RTPstatistics stats;
      ASSERT_EQ(0, b.GetStatistics(&stats));
      EXPECT_EQ(b.ReceivedPackets(), stats.packets_received) << fmtp;
      EXPECT_EQ(0, stats.cumulative_lost) << fmtp;
      EXPECT_FALSE(lines_.Has("rejected by WebRTC")) << fmtp;
    }
    poll_until([] { return false; }, 100);
    int rate = 0;
    std::vector<int16_t> heard = loop_read_wav(record, &rate);
    ASSERT_GT(rate, 0) << record;
    ASSERT_GT(heard.size(), static_cast<size_t>(rate)) << record;
    heard.erase(heard.begin(), heard.begin() + heard.size() / 2);
    EXPECT_GT(goertzel_power(heard, rate, 700), 100 * goertzel_power(heard, rate, 500)) << fmtp;
    unlink(record.c_str());
  }
}

namespace {

// Forwards what arrives on its socket to a port of loopback, leaving out every nth
// packet (0: none).
class LossyRelay {
 public:
  LossyRelay(int to_port, int drop_every) : to_port_(to_port), drop_every_(drop_every) {
    socket_ = bound_socket(0, &port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    if (socket_ >= 0) close(socket_);
  }
  int port() const { return port_; }
  int dropped() const { return dropped_; }

 private:
  void Run() {
    int count = 0;
    while (!stop_) {
      pollfd p{socket_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buffer[2048];
      const ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      if (drop_every_ && ++count % drop_every_ == 0) {
        ++dropped_;
        continue;
      }
      send_raw(socket_, to_port_, Bytes(buffer, buffer + n));
    }
  }
  int to_port_, drop_every_;
  int socket_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

}  // namespace

// The receiving engine counts what the relay left out, the score falls with it, and the
// sender learns the loss from the receiver's reports.
TEST_F(LoopTest, LossOnTheWayShowsInTheStatisticsAndLowersTheScore) {
  float clean_mos = 0;
  for (int drop_every : {0, 5}) {
    if (!UseFreeRange(8)) GTEST_SKIP() << "no free range";
    LoopLeg a(75, voice_.get()), b(85, voice_.get());
    ASSERT_TRUE(a.OpenPorts());
    ASSERT_TRUE(b.OpenPorts());
    LossyRelay relay(b.LocalRtpPort(), drop_every);
    ASSERT_GT(relay.port(), 0);
    SmIPaddr lo;
    const uint8_t bytes[4] = {127, 0, 0, 1};
    lo.SetIPv4(bytes, 0);
    // Only a's RTP goes through the relay; the reports go straight.
    ASSERT_EQ(0, a.Configure(lo, relay.port(), b.LocalRtpPort() + 1, 0x600, 0, 0));
    ASSERT_EQ(0, b.Configure(lo, a.LocalRtpPort(), a.LocalRtpPort() + 1, 0x600, 0, 0));
    KSeptCodec* ca = KSeptSIPconn::CreateCodec(SM_CODEC_PCMA);
    KSeptCodec* cb = KSeptSIPconn::CreateCodec(SM_CODEC_PCMA);
    ca->Configure(0, 0, nullptr);
    cb->Configure(0, 0, nullptr);
    ASSERT_EQ(0, a.SetCodec(ca));
    ASSERT_EQ(0, b.SetCodec(cb));
    a.play = "music/tl:X";
    ASSERT_EQ(200, a.Start());
    ASSERT_EQ(200, b.Start());
    ASSERT_TRUE(poll_until([&] { return b.ReceivedPackets() >= 150; }, 10000)) << b.ReceivedPackets();
    RTPstatistics stats;
    ASSERT_EQ(0, b.GetStatistics(&stats));
    EXPECT_GE(stats.packets_received, 150);
    if (drop_every == 0) {
      EXPECT_EQ(0, stats.cumulative_lost);
      EXPECT_GT(stats.mos_no_delay, 4.0f);
      clean_mos = stats.mos_no_delay;
      continue;
    }
    EXPECT_GT(relay.dropped(), 25);
    EXPECT_GT(stats.loss_ratio, 0.12f) << stats.cumulative_lost << "/" << stats.packets_received;
    EXPECT_LT(stats.loss_ratio, 0.28f) << stats.cumulative_lost << "/" << stats.packets_received;
    EXPECT_LT(stats.mos_no_delay, clean_mos - 0.5f) << stats.mos_no_delay;
    EXPECT_LE(stats.mos_delay, stats.mos_no_delay);
    // Within the reports' interval b holds a's sender report, and a the report about its
    // own stream.
    RTPstatistics heard, seen;
    EXPECT_TRUE(poll_until([&] { return b.GetStatistics(&heard) == 0 && heard.sender_report_present; }, 12000));
    if (heard.sender_report_present) {
      EXPECT_EQ(a.LocalSSRC(), heard.remote_ssrc);
      EXPECT_GT(heard.remote_packets_sent, 0);
    }
    EXPECT_TRUE(poll_until([&] { return a.GetStatistics(&seen) == 0 && seen.remote_report_present; }, 12000));
    if (seen.remote_report_present) {
      EXPECT_GT(seen.remote_cumulative_lost, 0);
    }
  }
}
