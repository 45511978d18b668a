// One 10 ms capture block at 48 kHz through the engine's capture path (resampling to 16 kHz,
// echo control, noise suppression and gain control, then the fan-out to four sending PCMU
// channels), against the same blocks through a bare speexdsp resampler and the processing
// library's bare ProcessStream (the processing adapter's pass-through entry): the engine's
// overhead around the processing.
#include <benchmark/benchmark.h>
#include <math.h>
#include <speex/speex_resampler.h>

#include <memory>
#include <vector>

#include "platform/voice/tests/voe_test_helper.h"
#include "voe_apm.h"

namespace {

// Speech-like: three partials under a 4 Hz envelope, with a little noise.
std::vector<int16_t> speech(int rate, int n) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  unsigned seed = 1;
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double env = 0.5 + 0.5 * sin(2 * M_PI * 4 * t);
    const double noise = (static_cast<double>(rand_r(&seed)) / RAND_MAX - 0.5) * 300;
    v[static_cast<size_t>(i)] = static_cast<int16_t>(
        env * 6000 * (sin(2 * M_PI * 300 * t) + 0.5 * sin(2 * M_PI * 700 * t) + 0.3 * sin(2 * M_PI * 1100 * t)) / 1.8 +
        noise);
  }
  return v;
}

class Discard : public webrtc::Transport {
 public:
  int SendPacket(int, const void*, size_t len) override { return ++packets, static_cast<int>(len); }
  int SendRTCPPacket(int, const void*, size_t len) override { return static_cast<int>(len); }
  int packets = 0;
};

void EngineCapture(benchmark::State& state) {
  TestEngine e(48000);
  webrtc::VoEAudioProcessing* apm = webrtc::VoEAudioProcessing::GetInterface(e.engine);
  apm->SetEcStatus(true, webrtc::kEcAec);
  apm->SetNsStatus(true, webrtc::kNsModerateSuppression);
  apm->SetAgcStatus(true, webrtc::kAgcAdaptiveDigital);
  webrtc::CodecInst pcmu;
  e.codec->GetCodec(0, pcmu);
  Discard sink;
  std::vector<int> channels;
  for (int i = 0; i < 4; ++i) {
    const int ch = e.base->CreateChannel();
    e.net->RegisterExternalTransport(ch, sink);
    e.codec->SetSendCodec(ch, pcmu);
    e.base->StartSend(ch);
    channels.push_back(ch);
  }
  const std::vector<int16_t> in = speech(48000, 48000);
  size_t at = 0;
  for (auto _ : state) {
    e.device.Tick(&in[at]);
    at = (at + 480) % in.size();
  }
  for (int ch : channels) e.net->DeRegisterExternalTransport(ch);
  apm->Release();
  state.counters["packets"] = sink.packets;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EngineCapture)->Unit(benchmark::kMicrosecond);

void BareProcessStream(benchmark::State& state) {
  std::unique_ptr<voeapm::Processor> p(voeapm::Processor::Create());
  p->SetEcho(voeapm::kEchoAecModerate);
  p->SetNoise(voeapm::kNoiseModerate);
  p->SetGain(voeapm::kGainAdaptiveDigital, 3, 9, true);
  int err = 0;
  SpeexResamplerState* rs = speex_resampler_init(1, 48000, 16000, 3, &err);
  const std::vector<int16_t> in = speech(48000, 48000);
  std::vector<int16_t> out(160);
  size_t at = 0;
  for (auto _ : state) {
    spx_uint32_t in_len = 480, out_len = 160;
    speex_resampler_process_int(rs, 0, &in[at], &in_len, out.data(), &out_len);
    p->ProcessCapture(out.data(), 160, 16000, 1, 0);
    benchmark::DoNotOptimize(out.data());
    at = (at + 480) % in.size();
  }
  speex_resampler_destroy(rs);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareProcessStream)->Unit(benchmark::kMicrosecond);

}  // namespace
