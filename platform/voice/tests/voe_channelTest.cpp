// Two engines' channels cross-wired through a test transport, clocked by test devices.
#include <gtest/gtest.h>

#include <memory>

#include "tests/voe_test_helper.h"
#include "tests/voe_tone_helper.h"
#include "voe_rtp.h"

using namespace webrtc;

namespace {

struct Pair {
  explicit Pair(int codec_index) {
    a_ch = a.base->CreateChannel();
    b_ch = b.base->CreateChannel();
    a_to_b = std::make_unique<TestTransport>(b.net, b_ch);
    b_to_a = std::make_unique<TestTransport>(a.net, a_ch);
    a.net->RegisterExternalTransport(a_ch, *a_to_b);
    b.net->RegisterExternalTransport(b_ch, *b_to_a);
    a.codec->GetCodec(codec_index, inst);
    EXPECT_EQ(a.codec->SetSendCodec(a_ch, inst), 0);
    EXPECT_EQ(b.codec->SetSendCodec(b_ch, inst), 0);
    EXPECT_EQ(a.codec->SetRecPayloadType(a_ch, inst), 0);
    EXPECT_EQ(b.codec->SetRecPayloadType(b_ch, inst), 0);
    a.rtp->SetLocalSSRC(a_ch, 0x11223344);
    b.rtp->SetLocalSSRC(b_ch, 0x55667788);
    for (TestEngine* e : {&a, &b}) {
      const int ch = e == &a ? a_ch : b_ch;
      e->base->StartReceive(ch);
      e->base->StartPlayout(ch);
      e->base->StartSend(ch);
    }
  }
  // ms of A's tone (B silent) through both devices.
  void Run(int ms, double hz = 1000) {
    const int rate = a.device.rate();
    for (int t = 0; t < ms / 10; ++t, now += 10) {
      std::vector<int16_t> block(static_cast<size_t>(rate / 100));
      for (size_t i = 0; i < block.size(); ++i)
        block[i] = hz > 0 ? static_cast<int16_t>(8000 * sin(2 * M_PI * hz * static_cast<double>(phase++) / rate)) : 0;
      a.device.Tick(block.data());
      b.device.Tick();
      a_to_b->Run(now);
      b_to_a->Run(now);
    }
  }
  TestEngine a, b;
  int a_ch, b_ch;
  CodecInst inst;
  std::unique_ptr<TestTransport> a_to_b, b_to_a;
  int64_t now = 0;
  long phase = 0;
};

std::vector<int16_t> last(const std::vector<int16_t>& v, size_t n) {
  return std::vector<int16_t>(v.end() - static_cast<long>(std::min(n, v.size())), v.end());
}

}  // namespace

class VoeTone : public ::testing::TestWithParam<int> {};

TEST_P(VoeTone, ToneSentByAPlaysOutAtB) {
  Pair p(GetParam());
  p.Run(1500);
  EXPECT_GE(tone_margin_db(last(p.b.device.played, 16000), 16000, 1000), 30.0) << p.inst.plname;
  // RTP headers: pt, fixed SSRC, sequence +1, timestamp + packet length in RTP clock.
  const auto& pk = p.a_to_b->rtp;
  ASSERT_GT(pk.size(), 50u);
  const uint32_t step = static_cast<uint32_t>(p.inst.pacsize) * (p.inst.plfreq == 16000 ? 8000 : p.inst.plfreq) / p.inst.plfreq;
  voe::RtpHeader prev{};
  for (size_t i = 0; i < pk.size(); ++i) {
    voe::RtpHeader h;
    ASSERT_TRUE(voe::rtp_parse(pk[i].data(), pk[i].size(), h));
    EXPECT_EQ(h.pt, p.inst.pltype);
    EXPECT_EQ(h.ssrc, 0x11223344u);
    EXPECT_EQ(h.marker, i == 0);
    if (i) {
      EXPECT_EQ(static_cast<uint16_t>(h.seq - prev.seq), 1);
      EXPECT_EQ(h.ts - prev.ts, step);
    }
    prev = h;
  }
  AudioDecodingCallStats calls{};
  ASSERT_EQ(p.b.neteq->GetDecodingCallStatistics(p.b_ch, calls), 0);
  EXPECT_EQ(calls.calls_to_neteq + calls.calls_to_silence_generator, p.b.device.pulls);
  EXPECT_LE(calls.calls_to_silence_generator, 4);  // until the first packet is in
  EXPECT_EQ(calls.decoded_plc, 0);
  EXPECT_GT(calls.decoded_normal, 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VoeTone, ::testing::Values(0, 1, 2, 3, 4, 5));

TEST(VoeTone, TimestampStepsFollowTheCodecClock) {
  const struct {
    int index;
    uint32_t step;
  } cases[] = {{0, 160}, {1, 160}, {2, 160}, {3, 960}};
  for (const auto& c : cases) {
    Pair p(c.index);
    p.Run(200);
    voe::RtpHeader h0, h1;
    ASSERT_GE(p.a_to_b->rtp.size(), 2u);
    ASSERT_TRUE(voe::rtp_parse(p.a_to_b->rtp[0].data(), p.a_to_b->rtp[0].size(), h0));
    ASSERT_TRUE(voe::rtp_parse(p.a_to_b->rtp[1].data(), p.a_to_b->rtp[1].size(), h1));
    EXPECT_EQ(h1.ts - h0.ts, c.step) << c.index;
  }
}
