// 300 test-pattern pictures at 640x480 and 768 kbps through the endpoint's H.264 objects:
// KSeptH264encoder::Encode with the packetiser, then each payload behind a start code as
// the media leg hands it on, Reframe and KSeptH264decoder::Decode; against the same
// pictures through the kit alone and through bare openh264 calls (as video_bench does).
// CPU ms per picture of each (ms_per_picture), the objects' overhead over the kit and over
// bare openh264, and as an outside reference in the same run ffmpeg's libx264 (ultrafast,
// zerolatency, baseline; 4:2:0, as testsrc's RGB would make libx264 refuse Baseline)
// encoding as many testsrc pictures: its user CPU per picture.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "endpoint/media/KSeptH264codec.h"
#include "endpoint/media/ksept_codecs.h"
#include "h264_bare.h"
#include "platform/h264kit/h264kit.h"
#include "platform/video/vie_frames.h"

namespace {

const int kW = 640, kH = 480, kFrames = 300, kKbps = 768;

const std::vector<vie::I420Buffer>& pictures() {
  static std::vector<vie::I420Buffer> p = [] {
    std::vector<vie::I420Buffer> v(kFrames);
    for (int i = 0; i < kFrames; ++i) vie::test_pattern(v[i], kW, kH, static_cast<uint32_t>(i));
    return v;
  }();
  return p;
}

// CPU seconds of the last run of each reference variant by packetization mode, for the
// overhead counters of the objects' run.
double g_kit_s[2] = {0, 0}, g_bare_s[2] = {0, 0};

// The process's CPU seconds: on a loaded machine they vary far less than wall time (every
// variant runs on one thread).
double cpu_now() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// The encoder's payloads of one picture, each behind a start code as the leg delivers them.
struct AccessUnit : webrtc::EncodedImageCallback {
  std::vector<uint8_t> bytes;
  int payloads = 0;
  int32_t Encoded(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    bytes.insert(bytes.end(), {0, 0, 0, 1});
    bytes.insert(bytes.end(), image._buffer, image._buffer + image._length);
    ++payloads;
    return 0;
  }
};

struct Pictures : webrtc::DecodedImageCallback {
  int frames = 0;
  int32_t Decoded(webrtc::I420VideoFrame& f) override {
    ++frames;
    benchmark::DoNotOptimize(f.buffer(webrtc::I420VideoFrame::kYPlane)[0]);
    return 0;
  }
  int32_t ReceivedDecodedReferenceFrame(uint64_t) override { return 0; }
  int32_t ReceivedDecodedFrame(uint64_t) override { return 0; }
};

void BM_H264Objects(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  ksept_h264_config(108, mode ? "profile-level-id=42e01f;packetization-mode=1" : "profile-level-id=42e01f");
  const auto& pics = pictures();
  int decoded = 0, payloads = 0;
  double seconds = 0;
  for (auto _ : state) {
    const double begun = cpu_now();
    KSeptH264codec codec;
    codec.Configure(108, 108, mode ? "profile-level-id=42e01f;packetization-mode=1" : "profile-level-id=42e01f");
    webrtc::VideoCodec settings = *codec.VideoSend();
    settings.width = kW;
    settings.height = kH;
    settings.maxFramerate = 30;
    settings.startBitrate = settings.maxBitrate = kKbps;
    settings.codecSpecific.keyFrameInterval = 90;
    AccessUnit unit;
    Pictures out;
    codec.Encoder()->RegisterEncodeCompleteCallback(&unit);
    codec.Encoder()->InitEncode(&settings, 1, 65000);
    codec.Decoder()->RegisterDecodeCompleteCallback(&out);
    codec.Decoder()->InitDecode(codec.VideoRecv(), 1);
    webrtc::I420VideoFrame frame;
    for (int i = 0; i < kFrames; ++i) {
      const vie::I420Buffer& p = pics[i];
      frame.CreateFrame(kW * kH, p.y(), kW * kH / 4, p.u(), kW * kH / 4, p.v(), kW, kH, kW, kW / 2, kW / 2);
      frame.set_timestamp(3000u * static_cast<uint32_t>(i));
      unit.bytes.clear();
      codec.Encoder()->Encode(frame, nullptr, nullptr);
      webrtc::EncodedImage image;
      image._buffer = unit.bytes.data();
      image._length = image._size = unit.bytes.size();
      image._timeStamp = frame.timestamp();
      codec.Decoder()->Decode(image, false, nullptr, 0);
    }
    codec.Encoder()->Release();
    codec.Decoder()->Release();
    decoded = out.frames;
    payloads = unit.payloads;
    seconds = cpu_now() - begun;
  }
  state.counters["decoded"] = decoded;
  state.counters["payloads"] = payloads;
  state.counters["ms_per_picture"] = 1000 * seconds / kFrames;
  if (g_kit_s[mode] > 0) state.counters["overhead_vs_kit_pct"] = 100 * (seconds / g_kit_s[mode] - 1);
  if (g_bare_s[mode] > 0) state.counters["overhead_vs_bare_pct"] = 100 * (seconds / g_bare_s[mode] - 1);
  state.SetItemsProcessed(static_cast<int64_t>(kFrames) * state.iterations());  // frames per second
}

// The kit with the objects' settings: size-limited slices of 1436 bytes in mode 0.
void BM_H264Kit(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const auto& pics = pictures();
  int decoded = 0;
  double seconds = 0;
  for (auto _ : state) {
    const double begun = cpu_now();
    h264kit::EncSettings s;
    h264kit::enc_defaults(&s, sizeof s);
    s.width = kW;
    s.height = kH;
    s.time_units = 1001;
    s.time_scale = 2000 * 30;
    s.key_interval = 90;
    s.target_kbps = s.max_kbps = kKbps;
    s.size_limited_slices = mode == 0;
    s.slice_max_bytes = 1436;
    decoded = kit_encode_decode(pics, s, 1, true);
    seconds = cpu_now() - begun;
  }
  g_kit_s[mode] = seconds;
  state.counters["decoded"] = decoded;
  state.counters["ms_per_picture"] = 1000 * seconds / kFrames;
  state.SetItemsProcessed(static_cast<int64_t>(kFrames) * state.iterations());  // frames per second
}

void BM_H264Bare(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const auto& pics = pictures();
  double seconds = 0;
  for (auto _ : state) {
    const double begun = cpu_now();
    bare_openh264_run(pics, kW, kH, kKbps, mode == 0);
    seconds = cpu_now() - begun;
  }
  g_bare_s[mode] = seconds;
  state.counters["ms_per_picture"] = 1000 * seconds / kFrames;
  state.SetItemsProcessed(static_cast<int64_t>(kFrames) * state.iterations());  // frames per second
}

// ffmpeg's libx264 on as many pictures, encode only: user CPU per picture from -benchmark.
void BM_FfmpegX264Reference(benchmark::State& state) {
  double utime = -1;
  for (auto _ : state) {
    FILE* f = popen("timeout 120 ffmpeg -hide_banner -nostdin -benchmark -f lavfi -i testsrc=size=640x480:rate=30 "
                    "-frames:v 300 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline -b:v 768k "
                    "-f null - 2>&1",
                    "r");
    if (!f) break;
    char line[512];
    while (fgets(line, sizeof line, f))
      if (const char* at = strstr(line, "bench: utime=")) utime = atof(at + strlen("bench: utime="));
    pclose(f);
  }
  if (utime < 0) {
    state.SkipWithError("ffmpeg with libx264 did not run");
    return;
  }
  state.counters["utime_ms_per_picture"] = 1000 * utime / kFrames;
}

// The reference variants first: the objects' run reads their times for its overhead.
BENCHMARK(BM_H264Bare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_H264Kit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_H264Objects)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_FfmpegX264Reference)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace
