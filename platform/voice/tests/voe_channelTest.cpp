// Two engines' channels cross-wired through a test transport, clocked by test devices.
#include <gtest/gtest.h>

#include <memory>

#include "tests/voe_test_helper.h"
#include "tests/voe_tone_helper.h"
#include "platform/os/plat_clock.h"
#include "voe_rtp.h"

using namespace webrtc;

namespace {

// The fake clock drives RTCP times, jitter and waiting times with the test's own 10 ms steps.
struct FakeClock {
  // Fixed start values make every run see the same times. The destructor clears the fake clock so
  // that it does not outlast the Pair.
  FakeClock() { plat::fake_clock_set(1700000000000, 1000000); }
  ~FakeClock() { plat::fake_clock_clear(); }
};

// Engines A and B with one channel each, using the same codec and sending to each other. Tests
// change settings on either side, call Run to move time on, then look at the packets kept by the
// transports and the samples played by B's device.
struct Pair {
  explicit Pair(int codec_index) {
    a_ch = a.base->CreateChannel();
    b_ch = b.base->CreateChannel();
    // Each transport is built on the receiving side and registered with the sending side, so both
    // channels must exist before either transport.
    a_to_b = std::make_unique<TestTransport>(b.net, b_ch);
    b_to_a = std::make_unique<TestTransport>(a.net, a_ch);
    a.net->RegisterExternalTransport(a_ch, *a_to_b);
    b.net->RegisterExternalTransport(b_ch, *b_to_a);
    a.codec->GetCodec(codec_index, inst);
    EXPECT_EQ(a.codec->SetSendCodec(a_ch, inst), 0);
    EXPECT_EQ(b.codec->SetSendCodec(b_ch, inst), 0);
    // Each side also registers the codec for receiving, so that it knows the payload type the
    // other one sends.
    EXPECT_EQ(a.codec->SetRecPayloadType(a_ch, inst), 0);
    EXPECT_EQ(b.codec->SetRecPayloadType(b_ch, inst), 0);
    // Fixed and different, so a test can tell from a header or report block whose stream it
    // belongs to.
    a.rtp->SetLocalSSRC(a_ch, 0x11223344);
    b.rtp->SetLocalSSRC(b_ch, 0x55667788);
    for (TestEngine* e : {&a, &b}) {
      const int ch = e == &a ? a_ch : b_ch;
      e->base->StartReceive(ch);
      e->base->StartPlayout(ch);
      e->base->StartSend(ch);
    }
  }
  // The transports are declared after the engines and so are destroyed before them. Unregistering
  // first keeps the engines from holding a transport that is gone.
  ~Pair() {
    a.net->DeRegisterExternalTransport(a_ch);
    b.net->DeRegisterExternalTransport(b_ch);
  }
  // ms of A's tone (B silent) through both devices.
  void Run(int ms, double hz = 1000) {
    // Time moves in whole 10 ms steps and a remainder is dropped: Run(1500) is 150 steps. At 16
    // kHz each step carries 160 samples.
    const int rate = a.device.rate();
    for (int t = 0; t < ms / 10; ++t, now += 10) {
      std::vector<int16_t> block(static_cast<size_t>(rate / 100));
      for (size_t i = 0; i < block.size(); ++i)
        block[i] = hz > 0 ? static_cast<int16_t>(8000 * sin(2 * M_PI * hz * static_cast<double>(phase++) / rate)) : 0;
      // The clock moves before the devices tick, so both engines work at the new time. The
      // transports run last, so a packet that Run hands over is heard at the next tick at the
      // earliest.
      plat::fake_clock_advance(10);
      a.device.Tick(block.data());
      b.device.Tick();
      a_to_b->Run(now);
      b_to_a->Run(now);
    }
  }
  // Declared first, so the fake time is set before the engines are built and cleared only after
  // they are destroyed.
  FakeClock clock;
  TestEngine a, b;
  int a_ch, b_ch;
  CodecInst inst;
  std::unique_ptr<TestTransport> a_to_b, b_to_a;
  // The transports' time line in ms, counted from 0 apart from the fake clock but moved in the
  // same steps.
  int64_t now = 0;
  // Counts tone samples across calls to Run, so the sine goes on without a jump between them. It
  // stands still while hz is 0.
  long phase = 0;
};

// The final n samples, or all of them when there are fewer; the min keeps the start iterator from
// going before begin.
std::vector<int16_t> last(const std::vector<int16_t>& v, size_t n) {
  return std::vector<int16_t>(v.end() - static_cast<long>(std::min(n, v.size())), v.end());
}

}  // namespace

class VoeTone : public ::testing::TestWithParam<int> {};

TEST_P(VoeTone, ToneSentByAPlaysOutAtB) {
  Pair p(GetParam());
  p.Run(1500);
  // The last 16000 samples are one second at 16 kHz, which leaves the first 500 ms with its
  // start-up silence out of the measurement.
  EXPECT_GE(tone_margin_db(last(p.b.device.played, 16000), 16000, 1000), 30.0) << p.inst.plname;
  // RTP headers: pt, fixed SSRC, sequence +1, timestamp + packet length in RTP clock.
  const auto& pk = p.a_to_b->rtp;
  ASSERT_GT(pk.size(), 50u);
  // A 16 kHz codec is expected to count RTP time at 8 kHz, as G.722 does: 320 samples give 320 *
  // 8000 / 16000 = 160. At other rates the step is the packet length itself, such as 960 at 48
  // kHz.
  const uint32_t step = static_cast<uint32_t>(p.inst.pacsize) * (p.inst.plfreq == 16000 ? 8000 : p.inst.plfreq) / p.inst.plfreq;
  voe::RtpHeader prev{};
  for (size_t i = 0; i < pk.size(); ++i) {
    voe::RtpHeader h;
    ASSERT_TRUE(voe::rtp_parse(pk[i].data(), pk[i].size(), h));
    EXPECT_EQ(h.pt, p.inst.pltype);
    EXPECT_EQ(h.ssrc, 0x11223344u);
    EXPECT_EQ(h.marker, i == 0);
    if (i) {
      // The cast back to 16 bits makes the wrap from 65535 to 0 count as a step of 1.
      EXPECT_EQ(static_cast<uint16_t>(h.seq - prev.seq), 1);
      EXPECT_EQ(h.ts - prev.ts, step);
    }
    prev = h;
  }
  AudioDecodingCallStats calls{};
  ASSERT_EQ(p.b.neteq->GetDecodingCallStatistics(p.b_ch, calls), 0);
  // Every pull by the device is answered by either NetEQ or the silence generator, so the two
  // counts must add up to the pulls.
  EXPECT_EQ(calls.calls_to_neteq + calls.calls_to_silence_generator, p.b.device.pulls);
  EXPECT_LE(calls.calls_to_silence_generator, 4);  // until the first packet is in
  EXPECT_EQ(calls.decoded_plc, 0);
  EXPECT_GT(calls.decoded_normal, 0);
  // Each NetEQ call is one 10 ms of output, counted by its kind: on a clean path nearly all
  // are normal (the leg's receive-quality rate (normal + PLC) / NetEQ calls stays >= 0.9).
  EXPECT_LE(calls.decoded_normal + calls.decoded_plc + calls.decoded_cng + calls.decoded_plc_cng, calls.calls_to_neteq);
  // Nine tenths in whole numbers: with 146 NetEQ calls, at least 132 have to be normal or PLC.
  EXPECT_GE(10 * (calls.decoded_normal + calls.decoded_plc), 9 * calls.calls_to_neteq);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VoeTone, ::testing::Values(0, 1, 2, 3, 4, 5));

TEST(VoeTone, TimestampStepsFollowTheCodecClock) {
  const struct {
    int index;
    // Written out rather than computed, as a check on the formula in the tone test: 160 is 20 ms
    // at 8 kHz and 960 is 20 ms at 48 kHz.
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

namespace {

struct Event {
  voe::RtpHeader h;
  int code, volume, duration;
  bool end;
};

std::vector<Event> events_of(const std::vector<std::vector<uint8_t>>& pk, int pt) {
  std::vector<Event> v;
  for (const auto& b : pk) {
    voe::RtpHeader h;
    if (!voe::rtp_parse(b.data(), b.size(), h) || h.pt != pt || h.payload_len != 4) continue;
    // Unpacks the four-byte event: code, then the end bit and a six-bit volume, then a big-endian
    // duration. A second byte of 0x8A means end with volume 10, and 0x05 0x00 is a duration of
    // 1280.
    v.push_back({h, h.payload[0], h.payload[1] & 0x3F, h.payload[2] << 8 | h.payload[3], (h.payload[1] & 0x80) != 0});
  }
  return v;
}

}  // namespace

TEST(VoeDtmf, OutOfBandEventGivesRfc4733Packets) {
  Pair p(0);
  // Both start as true, so the checks for false prove that the call wrote them.
  bool enabled = true, direct = true;
  EXPECT_EQ(p.a.dtmf->GetDtmfFeedbackStatus(enabled, direct), 0);
  EXPECT_FALSE(enabled);
  EXPECT_FALSE(direct);
  EXPECT_EQ(p.a.dtmf->SetSendTelephoneEventPayloadType(p.a_ch, 100), 0);
  p.Run(100);
  ASSERT_EQ(p.a.dtmf->SendTelephoneEvent(p.a_ch, 11, true, 160, 10), 0);
  p.Run(400);
  const auto ev = events_of(p.a_to_b->rtp, 100);
  // 160 ms at 8 kHz is 1280 units. Packets every 20 ms add 160 each, so eight reach 1280; the
  // eighth has the end bit and is repeated twice, making ten.
  ASSERT_EQ(ev.size(), 10u);  // growing to 1280, the last three are the end packets
  for (size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].code, 11);
    EXPECT_EQ(ev[i].volume, 10);
    EXPECT_EQ(ev[i].h.marker, i == 0);
    // All packets of one event carry the timestamp of its start; only the duration grows.
    EXPECT_EQ(ev[i].h.ts, ev[0].h.ts);
    EXPECT_EQ(ev[i].duration, static_cast<int>(i < 8 ? 160 * (i + 1) : 1280)) << i;
    EXPECT_EQ(ev[i].end, i >= 7);
  }
  // Audio packets resume after the event, with the marker set and a later timestamp.
  voe::RtpHeader after;
  const auto& last_pk = p.a_to_b->rtp.back();
  ASSERT_TRUE(voe::rtp_parse(last_pk.data(), last_pk.size(), after));
  EXPECT_EQ(after.pt, 0);
  // The signed difference stays right if the timestamp wraps. More than 1280 means that audio
  // resumes beyond the event's end.
  EXPECT_GT(static_cast<int32_t>(after.ts - ev[0].h.ts), 1280);
}

TEST(VoeDtmf, BadEventsAreRefused) {
  Pair p(0);
  // Each row has one value that must be refused: codes 17 and -1, a length of 50 ms, a level of
  // 37, and code 16 in band, where an event needs a tone pair to play.
  const struct {
    int code, ms, db;
    bool oob;
  } bad[] = {{17, 160, 10, true}, {-1, 160, 10, true}, {1, 50, 10, true}, {1, 160, 37, true}, {16, 160, 10, false}};
  for (const auto& b : bad) {
    EXPECT_EQ(p.a.dtmf->SendTelephoneEvent(p.a_ch, b.code, b.oob, b.ms, b.db), -1) << b.code;
    EXPECT_NE(p.a.dtmf->LastError(), 0);
  }
  EXPECT_EQ(p.a.dtmf->SendTelephoneEvent(99, 1, true, 160, 10), -1);
  // 13 is the static payload type of comfort noise, so events may not take it.
  EXPECT_EQ(p.a.dtmf->SetSendTelephoneEventPayloadType(p.a_ch, 13), -1);
}

TEST(VoeDtmf, InBandEventPlaysBothTones) {
  Pair p(0);
  // Silence first, so that the first loud sample found after start belongs to the event and not to
  // the tone Run plays by default.
  p.Run(200, 0);
  const size_t start = p.b.device.played.size();
  ASSERT_EQ(p.a.dtmf->SendTelephoneEvent(p.a_ch, 11, false, 160, 10), 0);
  p.Run(500, 0);
  const auto& out = p.b.device.played;
  // Find where the tone starts at B, then look at its middle and after its end.
  size_t onset = start;
  while (onset < out.size() && abs(out[onset]) < 500) ++onset;
  ASSERT_LT(onset, out.size());
  // From 20 ms to 140 ms after the onset at 16 samples per ms, clear of both edges of the tone.
  std::vector<int16_t> mid(out.begin() + static_cast<long>(onset + 320), out.begin() + static_cast<long>(onset + 2240));
  // 941 Hz and 1477 Hz are the DTMF pair for the # key, which is event code 11.
  EXPECT_GE(tone_margin_db(mid, 16000, 941), 20.0);
  EXPECT_GE(tone_margin_db(mid, 16000, 1477), 20.0);
  // About 160 ms: loud through 140 ms, quiet from 200 ms.
  size_t end = onset;
  // Keeps the last loud sample instead of stopping at the first quiet one, because a tone passes
  // through zero many times while it plays.
  for (size_t i = onset; i < out.size(); ++i)
    if (abs(out[i]) >= 500) end = i;
  const double ms = static_cast<double>(end - onset) / 16.0;
  EXPECT_NEAR(ms, 160, 25);
}

TEST(VoeDtx, SilenceAfterSpeechGivesComfortNoiseOnly) {
  for (bool dtx : {true, false}) {
    Pair p(0);
    // The last argument switches DTX off, hence the negation. With VAD on and DTX off, silence
    // must still go out as ordinary speech packets.
    ASSERT_EQ(p.a.codec->SetVADStatus(p.a_ch, true, 1, !dtx), 0);
    bool on = false, off = true;
    int mode = -1;
    ASSERT_EQ(p.a.codec->GetVADStatus(p.a_ch, on, mode, off), 0);
    EXPECT_TRUE(on);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(off, !dtx);
    p.Run(1000);
    const size_t speech_end = p.a_to_b->rtp.size();
    p.Run(2000, 0);
    int cn = 0, speech = 0;
    // 2000 ms of silence is 100 packets of 20 ms. Skipping 15 leaves about 85, which is why at
    // least 80 are expected without DTX.
    for (size_t i = speech_end + 15; i < p.a_to_b->rtp.size(); ++i) {  // past the hangover
      voe::RtpHeader h;
      ASSERT_TRUE(voe::rtp_parse(p.a_to_b->rtp[i].data(), p.a_to_b->rtp[i].size(), h));
      (h.pt == 13 ? cn : speech)++;
    }
    if (dtx) {
      EXPECT_GT(cn, 5);
      EXPECT_EQ(speech, 0);
      AudioDecodingCallStats calls{};
      p.b.neteq->GetDecodingCallStatistics(p.b_ch, calls);
      EXPECT_GT(calls.decoded_cng, 0);
    } else {
      EXPECT_EQ(cn, 0);
      EXPECT_GE(speech, 80);
    }
  }
  TestEngine e;
  const int ch = e.base->CreateChannel();
  EXPECT_EQ(e.codec->SetVADStatus(ch, true, 4, false), -1);
}

TEST(VoeStats, LossReorderAndDelayShowInTheStatistics) {
  Pair p(0);
  // A timer report just before the forced ones would leave them a short interval, whose
  // fraction lost is not the 10 % of the whole run.
  voe::rtcp_auto(p.a.engine, false);
  voe::rtcp_auto(p.b.engine, false);
  // Every tenth packet from A is lost and others are swapped. With 100 ms of delay each way the
  // round trip should be 200 ms.
  p.a_to_b->drop_every = 10;
  p.a_to_b->swap = true;
  p.a_to_b->delay_ms = 100;
  p.b_to_a->delay_ms = 100;
  p.Run(6000);
  // A's round trip needs a report from B that refers to A's sender report. Each 150 ms run
  // outlasts the 100 ms delay, so the SR lands before B answers and the answer lands before the
  // statistics are read.
  voe::rtcp_send_now(p.a.engine);  // A's SR
  p.Run(150);
  voe::rtcp_send_now(p.b.engine);  // B's RR answers it
  p.Run(150);
  p.a.base->StopSend(p.a_ch);  // let the packets in flight land
  p.Run(300);
  CallStatistics bs{}, as{};
  ASSERT_EQ(p.b.rtp->GetRTCPStatistics(p.b_ch, bs), 0);
  ASSERT_EQ(p.a.rtp->GetRTCPStatistics(p.a_ch, as), 0);
  EXPECT_NEAR(static_cast<double>(bs.cumulativeLost), p.a_to_b->dropped, 1);
  // RTCP gives the fraction in 256ths: 10 % is 25.6, so about 26.
  EXPECT_NEAR(bs.fractionLost, 26, 3);
  EXPECT_NEAR(static_cast<double>(as.rttMs), 200, 20);
  EXPECT_GT(bs.packetsReceived, 250);
  EXPECT_GT(as.packetsSent, 280);
  // 172 bytes is the 12-byte RTP header plus 160 bytes of payload.
  EXPECT_GT(as.bytesSent, 280u * 172);
  NetworkStatistics ns{};
  ASSERT_EQ(p.b.neteq->GetNetworkStatistics(p.b_ch, ns), 0);
  EXPECT_GT(ns.currentExpandRate, 0);
  // NetEQ rates are in Q14, where 16384 is 100 %, so 10 % is about 1638.
  EXPECT_NEAR(ns.currentPacketLossRate, 16384 / 10, 300);
  EXPECT_EQ(ns.currentPreemptiveRate, 0);
  EXPECT_EQ(ns.currentAccelerateRate, 0);
  EXPECT_EQ(ns.clockDriftPPM, 0);
  EXPECT_LE(ns.minWaitingTimeMs, ns.medianWaitingTimeMs);
  EXPECT_LE(ns.medianWaitingTimeMs, ns.maxWaitingTimeMs);
  EXPECT_GT(ns.maxWaitingTimeMs, 0);
  AudioDecodingCallStats calls{};
  p.b.neteq->GetDecodingCallStatistics(p.b_ch, calls);
  EXPECT_GT(calls.decoded_plc, 0);
  EXPECT_FALSE(ns.jitterPeaksFound);
  // A 500 ms stall: the peak is found and the buffer grows.
  const uint16_t before = ns.preferredBufferSize;
  // Sending was stopped above, so it has to start again before a stall can have any effect.
  p.a.base->StartSend(p.a_ch);
  p.Run(500);
  p.a_to_b->Stall(p.now + 500);
  p.Run(1000);
  ASSERT_EQ(p.b.neteq->GetNetworkStatistics(p.b_ch, ns), 0);
  EXPECT_TRUE(ns.jitterPeaksFound);
  EXPECT_GT(ns.preferredBufferSize, before);
}

TEST(VoeStats, PlayoutWithoutPacketsCountsTheSilenceGenerator) {
  TestEngine e;
  const int ch = e.base->CreateChannel();
  e.base->StartReceive(ch);
  e.base->StartPlayout(ch);
  // 300 ms of playout with nothing received: all 30 pulls must come from the silence generator and
  // none may reach NetEQ.
  for (int i = 0; i < 30; ++i) e.device.Tick();
  AudioDecodingCallStats calls{};
  ASSERT_EQ(e.neteq->GetDecodingCallStatistics(ch, calls), 0);
  EXPECT_EQ(calls.calls_to_silence_generator, 30);
  EXPECT_EQ(calls.calls_to_neteq, 0);
  // The device stops when no channel plays.
  EXPECT_TRUE(e.device.Playing());
  e.base->StopPlayout(ch);
  EXPECT_FALSE(e.device.Playing());
}

namespace {

double rms(const std::vector<int16_t>& v) {
  double sum = 0;
  for (int16_t s : v) sum += static_cast<double>(s) * s;
  return v.empty() ? 0 : sqrt(sum / static_cast<double>(v.size()));
}

// Walks a compound RTCP packet: the packet types in order, and the first SDES item type.
std::vector<int> rtcp_types(const std::vector<uint8_t>& p, int* sdes_item = nullptr) {
  std::vector<int> types;
  size_t at = 0;
  while (at + 4 <= p.size()) {
    types.push_back(p[at + 1]);
    // The first SDES item follows the 4-byte header and the 4-byte SSRC, so its type is at offset
    // 8.
    if (p[at + 1] == 202 && sdes_item && at + 8 < p.size()) *sdes_item = p[at + 8];
    // The length field counts 32-bit words less one: a receiver report with one block has 7 there
    // and takes 4 * (7 + 1) = 32 bytes.
    at += 4 * (static_cast<size_t>(p[at + 2] << 8 | p[at + 3]) + 1);
  }
  return types;
}

}  // namespace

TEST(VoeStats, ReportsAreSrWhileSendingRrOtherwiseAndOffWhenSwitchedOff) {
  Pair p(0);
  // Once B sends no audio it has nothing for a sender report, so its report must be the receiver
  // kind.
  p.b.base->StopSend(p.b_ch);
  p.Run(300);
  voe::rtcp_send_now(p.a.engine);
  voe::rtcp_send_now(p.b.engine);
  ASSERT_FALSE(p.a_to_b->rtcp.empty());
  ASSERT_FALSE(p.b_to_a->rtcp.empty());
  int item = 0;
  // 200 is a sender report, 201 a receiver report and 202 the source description.
  EXPECT_EQ(rtcp_types(p.a_to_b->rtcp.back(), &item), (std::vector<int>{200, 202}));
  EXPECT_EQ(item, 1);  // CNAME
  // A reference into the transport's list, which another packet could move in memory, so it is
  // read only before the next report is requested.
  const std::vector<uint8_t>& rr = p.b_to_a->rtcp.back();
  EXPECT_EQ(rtcp_types(rr), (std::vector<int>{201, 202}));
  EXPECT_EQ(rr[0] & 0x1F, 1);  // one report block, about A
  ASSERT_GE(rr.size(), 12u);
  // The first report block starts at byte 8, after the header and B's own SSRC, and opens with the
  // SSRC it reports on.
  EXPECT_EQ((static_cast<uint32_t>(rr[8]) << 24 | static_cast<uint32_t>(rr[9]) << 16 | static_cast<uint32_t>(rr[10]) << 8 | rr[11]), 0x11223344u);
  const size_t sent = p.b_to_a->rtcp.size();
  ASSERT_EQ(p.b.rtp->SetRTCPStatus(p.b_ch, false), 0);
  voe::rtcp_send_now(p.b.engine);
  EXPECT_EQ(p.b_to_a->rtcp.size(), sent);
}

TEST(VoeTone, ScalingAndMuteShapeWhatPlaysOut) {
  Pair p(0);
  p.Run(600);
  const double plain = rms(last(p.b.device.played, 3200));
  ASSERT_GT(plain, 1000);
  ASSERT_EQ(p.b.volume->SetChannelOutputVolumeScaling(p.b_ch, 2.0f), 0);
  p.Run(200);
  // Only the last 100 ms of the 200 ms run are measured, which leaves out audio from before the
  // change. Doubling the tone's peak of 8000 gives 16000, well inside 16 bits, so no clipping
  // spoils the ratio.
  EXPECT_NEAR(rms(last(p.b.device.played, 1600)), 2 * plain, 0.1 * plain);
  ASSERT_EQ(p.b.volume->SetChannelOutputVolumeScaling(p.b_ch, 0.0f), 0);
  p.Run(200);
  EXPECT_EQ(rms(last(p.b.device.played, 1600)), 0);
  ASSERT_EQ(p.b.volume->SetChannelOutputVolumeScaling(p.b_ch, 1.0f), 0);
  // A muted sends silence (its packets keep flowing).
  ASSERT_EQ(p.a.volume->SetInputMute(p.a_ch, true), 0);
  const size_t before = p.a_to_b->rtp.size();
  p.Run(300);
  // 300 ms is 15 packets of 20 ms; asking for more than 10 leaves some slack.
  EXPECT_GT(p.a_to_b->rtp.size(), before + 10);
  // A small bound instead of exact zero, since the silence still passes through the codec and
  // NetEQ; a scale of 0 at B, by contrast, must give exact zeros.
  EXPECT_LT(rms(last(p.b.device.played, 1600)), plain / 100);
  ASSERT_EQ(p.a.volume->SetInputMute(p.a_ch, false), 0);
  p.Run(300);
  EXPECT_GT(rms(last(p.b.device.played, 1600)), plain / 2);
}
