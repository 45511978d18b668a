// One full device scan with 20 null sinks and 20 sine sources loaded on a PulseAudio daemon
// of its own, against `pactl list short sinks` plus `pactl list short sources` on the same
// daemon; and the longest main-loop tick while 40 modules are loaded one after another
// (the scan runs on the main-loop thread, so its time is a tick's).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "core/KSeptDevList.h"
#include "core/KSeptMLC.h"
#include "core/KsEndpointCore.h"
#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "platform/audio_devices/plat_audio_devices.h"
#include "platform/voice/webrtc_voice.h"
#include "testsupport/pulse_daemon.h"

namespace {

sp_test::PulseDaemon& daemon_with_devices() {
  static sp_test::PulseDaemon* d = [] {
    auto* p = new sp_test::PulseDaemon();
    if (!p->Start(600)) return p;
    for (int i = 0; i < 20; ++i) {
      p->LoadNullSink("bench_out" + std::to_string(i), "Bench " + std::to_string(i), "Bench Out " + std::to_string(i));
      p->LoadSineSource("bench_in" + std::to_string(i), "Bench " + std::to_string(i));
    }
    return p;
  }();
  return *d;
}

void BM_Scan(benchmark::State& state) {
  sp_test::PulseDaemon& d = daemon_with_devices();
  std::unique_ptr<plat::AudioDeviceSource> source(plat::audio_devices_open_pulse(d.Server().c_str(), "bench", 5000));
  if (!source) {
    state.SkipWithError("no PulseAudio daemon");
    return;
  }
  plat::audio_devices_set_shared(source.get());
  webrtc::VoiceEngine* engine = webrtc::VoiceEngine::Create();
  webrtc::VoEHardware* hw = webrtc::VoEHardware::GetInterface(engine);
  KSeptDevList& list = KSeptDevList::Instance();
  list.SetSources(source.get(), hw, nullptr);
  list.SetRegistered(true);
  KSeptDevice::Scan(1);
  for (auto _ : state) {
    // Every scan a full one: the lists are emptied, so both merges and the engine's listing run.
    list.Reset();
    benchmark::DoNotOptimize(KSeptDevice::Scan(0));
  }
  state.counters["inputs"] = list.Count(KSeptDevList::kInputs);
  state.counters["outputs"] = list.Count(KSeptDevList::kOutputs);
  list.SetSources(nullptr, nullptr, nullptr);
  list.SetRegistered(false);
  plat::audio_devices_set_shared(nullptr);
  hw->Release();
  webrtc::VoiceEngine::Delete(engine);
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);

void BM_PactlListShort(benchmark::State& state) {
  sp_test::PulseDaemon& d = daemon_with_devices();
  const std::string cmd = d.Pactl("list short sinks") + " >/dev/null && " + d.Pactl("list short sources") + " >/dev/null";
  for (auto _ : state)
    if (system(cmd.c_str()) != 0) state.SkipWithError("pactl failed");
}
BENCHMARK(BM_PactlListShort)->Unit(benchmark::kMillisecond);

// An API object that times every main-loop tick.
class TickTimer : public KsEndpointCore {
 public:
  int KSeptTimer(int tick_ms) override {
    const int64_t start = ks_time_ms64();
    const int r = ks_mlc_tick(tick_ms);
    const int64_t took = ks_time_ms64() - start;
    int64_t seen = longest.load();
    while (took > seen && !longest.compare_exchange_weak(seen, took)) {
    }
    return r;
  }
  std::atomic<int64_t> longest{0};
};

void BM_LongestTickDuring40Loads(benchmark::State& state) {
  sp_test::PulseDaemon& d = daemon_with_devices();
  for (auto _ : state) {
    state.PauseTiming();
    TickTimer api;
    KsEndpointCore::SetInstance(&api);
    const std::string doc = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SipEndpoint xmlns=\"") +
                            KS_XML_NAMESPACE +
                            "\">\n<Container name=\"Korvane\"><settings><domain name=\"policy\"><section "
                            "name=\"endpoint\"><setting name=\"public_address\" value=\"127.0.0.1\"/></section>"
                            "</domain></settings></Container>\n</SipEndpoint>\n";
    KsEpConfig* config = new KsEpConfig(nullptr, "Bench", "1.0");
    config->Parse(doc.data(), static_cast<int>(doc.size()));
    KsLogger* logger = new KsLogger(config);
    api.Initialize(logger, config);
    api.Start();
    usleep(200 * 1000);
    api.longest = 0;
    state.ResumeTiming();
    for (int i = 0; i < 40; ++i) d.LoadNullSink("burst" + std::to_string(i), "Burst", "Burst " + std::to_string(i));
    // The last rescan (100 ms after the last event) inside the measurement.
    usleep(400 * 1000);
    state.PauseTiming();
    state.counters["longest_tick_ms"] = static_cast<double>(api.longest.load());
    d.Run("unload-module module-null-sink");
    for (int i = 0; i < 20; ++i) {
      d.LoadNullSink("bench_out" + std::to_string(i), "Bench " + std::to_string(i), "Bench Out " + std::to_string(i));
    }
    api.Shutdown();
    KsEndpointCore::SetInstance(nullptr);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LongestTickDuring40Loads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
