// One second of audio through a cross-wired channel pair (encode, packetise, jitter buffer,
// decode, mix) for PCMU and opus, against the same frames through bare opus_encode /
// opus_decode, bare G.711 and a bare speexdsp jitter buffer: the engine's overhead.
#include <benchmark/benchmark.h>
#include <math.h>
#include <opus/opus.h>
#include <speex/speex_jitter.h>

#include <vector>

#include "platform/voice/tests/voe_test_helper.h"
#include "voe_codecs.h"

namespace {

// Every benchmark iteration here handles one second of audio, so the times compare directly
// although the sample rates differ. tone supplies a 1 kHz sine at amplitude 8000 to the engine,
// opus and PCMU runs, while the jitter buffer run needs only a zeroed payload. Codecs, engines and
// buffers are set up before the timed loops and keep their state across iterations.
std::vector<int16_t> tone(int rate, int n) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>(8000 * sin(2 * M_PI * 1000 * i / rate));
  return v;
}

void EnginePair(benchmark::State& state, int codec_index) {
  TestEngine a, b;
  const int ach = a.base->CreateChannel(), bch = b.base->CreateChannel();
  TestTransport ab(b.net, bch);
  Registered reg(a.net, ach, ab);
  webrtc::CodecInst c;
  a.codec->GetCodec(codec_index, c);
  a.codec->SetSendCodec(ach, c);
  // The receiver gets the same CodecInst as the sender, so both ends agree on the payload type.
  b.codec->SetRecPayloadType(bch, c);
  a.base->StartSend(ach);
  b.base->StartReceive(bch);
  b.base->StartPlayout(bch);
  const std::vector<int16_t> in = tone(16000, 16000);
  // The clock runs on across iterations while the input repeats. One second holds exactly 1000
  // periods of the tone, so the repeats join without a jump.
  int64_t now = 0;
  for (auto _ : state) {
    // 100 ticks of 10 ms, each taking 160 samples at 16 kHz; the last tick starts at sample 15840.
    for (int t = 0; t < 100; ++t, now += 10) {
      a.device.Tick(&in[static_cast<size_t>(t) * 160]);
      b.device.Tick();
      ab.Run(now);
    }
    // Emptying both records after each second keeps memory from growing with the iteration count.
    b.device.played.clear();
    ab.rtp.clear();
  }
  state.SetLabel("one channel-second per iteration");
}

void BM_EnginePairPcmu(benchmark::State& s) { EnginePair(s, 0); }
void BM_EnginePairOpus(benchmark::State& s) { EnginePair(s, 3); }

void BM_BareOpus(benchmark::State& state) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  const std::vector<int16_t> in = tone(48000, 48000);
  std::vector<int16_t> out(960);
  unsigned char pk[4000];
  for (auto _ : state) {
    // 50 frames of 960 samples are 20 ms each at 48 kHz, and use up the 48000-sample tone exactly.
    for (int f = 0; f < 50; ++f) {
      const int n = opus_encode(enc, &in[static_cast<size_t>(f) * 960], 960, pk, sizeof(pk));
      benchmark::DoNotOptimize(opus_decode(dec, pk, n, out.data(), 960, 0));
    }
  }
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
}

void BM_BarePcmu(benchmark::State& state) {
  const std::vector<int16_t> in = tone(8000, 8000);
  for (auto _ : state) {
    int sum = 0;
    // Summing makes every decoded sample count towards the result, so the compiler cannot drop the
    // work.
    for (int16_t s : in) sum += webrtc::voe::pcmu_decode(webrtc::voe::pcmu_encode(s));
    benchmark::DoNotOptimize(sum);
  }
}

void BM_BareJitterBuffer(benchmark::State& state) {
  JitterBuffer* jb = jitter_buffer_init(10);
  char payload[160] = {};
  char buf[4096];
  uint32_t ts = 100000;
  for (auto _ : state) {
    for (int f = 0; f < 50; ++f) {
      JitterBufferPacket p{};
      p.data = payload;
      p.len = sizeof(payload);
      p.timestamp = ts;
      p.span = 20;
      ts += 20;
      jitter_buffer_put(jb, &p);
      // Timestamps are in milliseconds here: one packet spans 20, so two reads of 10 use up what
      // was just put in.
      for (int k = 0; k < 2; ++k) {
        JitterBufferPacket g{};
        g.data = buf;
        // jitter_buffer_get takes the capacity in len and writes back the packet's length, so len
        // is set again before each read.
        g.len = sizeof(buf);
        spx_int32_t off = 0;
        benchmark::DoNotOptimize(jitter_buffer_get(jb, &g, 10, &off));
        jitter_buffer_tick(jb);
      }
    }
  }
  jitter_buffer_destroy(jb);
}

}  // namespace

BENCHMARK(BM_EnginePairPcmu)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnginePairOpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePcmu)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareJitterBuffer)->Unit(benchmark::kMillisecond);
