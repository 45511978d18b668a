// 300 test-pattern pictures at 640x480 through a cross-wired VP8 channel pair (encode,
// packetise, assemble, decode) and through the H.264 kit (encode, decode), against the
// same pictures through bare libvpx and bare openh264 calls: pictures per second of each
// (items_per_second; ms per picture = 1000 / that), and so the adapters' overhead.
#include <benchmark/benchmark.h>
#include <string.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <vector>

#include "h264_bare.h"
#include "platform/h264kit/h264kit.h"
#include "platform/video/vie_frames.h"
#include "platform/video/webrtc_video.h"

namespace {

// Each benchmark makes one pass over the same shared pictures per iteration and reports frames
// times iterations as items, so the adapter and bare runs of a codec compare directly. In the
// channel-pair run, two Wire objects join the channels by handing packets back into the same
// engine, so sending on one channel also feeds the receiver. The bare VP8 run decodes each packet
// as soon as the encoder yields it, and the H.264 runs leave the loop over the pictures to
// helpers.
const int kW = 640, kH = 480, kFrames = 300, kKbps = 768;

// The initialiser runs on the first call only. The benchmarks call this ahead of their timed
// loops, so drawing the pictures is not measured.
const std::vector<vie::I420Buffer>& pictures() {
  static std::vector<vie::I420Buffer> p = [] {
    std::vector<vie::I420Buffer> v(kFrames);
    for (int i = 0; i < kFrames; ++i) vie::test_pattern(v[i], kW, kH, static_cast<uint32_t>(i));
    return v;
  }();
  return p;
}

// A loopback transport: a packet enters the peer channel inside the send call itself, with no
// queue, delay or loss. It borrows net, which must stay valid for as long as a channel can send
// through it.
class Wire : public webrtc::Transport {
 public:
  Wire(webrtc::ViENetwork* n, int to) : net(n), peer(to) {}
  int SendPacket(int, const void* d, size_t n) override {
    net->ReceivedRTPPacket(peer, d, static_cast<int>(n), webrtc::PacketTime());
    return static_cast<int>(n);
  }
  int SendRTCPPacket(int, const void* d, size_t n) override {
    net->ReceivedRTCPPacket(peer, d, static_cast<int>(n));
    return static_cast<int>(n);
  }
  webrtc::ViENetwork* net;
  int peer;
};

void BM_Vp8ChannelPair(benchmark::State& state) {
  webrtc::VideoEngine* e = webrtc::VideoEngine::CreateReal();
  webrtc::ViEBase* base = webrtc::ViEBase::GetInterface(e);
  webrtc::ViECodec* codec = webrtc::ViECodec::GetInterface(e);
  webrtc::ViENetwork* net = webrtc::ViENetwork::GetInterface(e);
  int a = -1, b = -1;
  base->CreateChannel(a);
  base->CreateChannel(b);
  // Each Wire names the receiving channel: what a sends enters b, and ba takes b's return traffic
  // to a.
  Wire ab(net, b), ba(net, a);
  net->RegisterSendTransport(a, ab);
  net->RegisterSendTransport(b, ba);
  webrtc::VideoCodec c;
  codec->GetCodec(0, c);
  c.width = kW;
  c.height = kH;
  c.startBitrate = c.maxBitrate = kKbps;
  codec->SetSendCodec(a, c);
  codec->SetReceiveCodec(b, c);
  base->StartSend(a);
  base->StartReceive(b);
  const auto& pics = pictures();
  for (auto _ : state) {
    // Timestamps step by 3000 ticks of a 90 kHz clock, which is 30 pictures per second; the last
    // picture carries 299 * 3000 = 897000.
    for (int i = 0; i < kFrames; ++i)
      webrtc::video_send_frame(e, a, pics[i].data.data(), kW, kH, 3000u * static_cast<uint32_t>(i));
  }
  unsigned key = 0, delta = 0;
  // Key and delta frames together should come to 300 for one iteration, so a smaller counter shows
  // that pictures were lost on the way.
  codec->GetReceiveCodecStatistics(b, key, delta);
  state.counters["decoded"] = key + delta;
  state.SetItemsProcessed(static_cast<int64_t>(kFrames) * state.iterations());  // frames per second
  base->Release();
  codec->Release();
  net->Release();
  webrtc::VideoEngine::Delete(e);
}

void BM_Vp8Bare(benchmark::State& state) {
  vpx_codec_enc_cfg_t cfg;
  vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
  cfg.g_w = kW;
  cfg.g_h = kH;
  cfg.g_timebase = {1, 90000};
  cfg.rc_target_bitrate = kKbps;
  cfg.rc_end_usage = VPX_CBR;
  // Without look-ahead the encoder returns a picture's packet right after that picture goes in,
  // which the encode-then-decode loop below counts on.
  cfg.g_lag_in_frames = 0;
  cfg.g_threads = 1;
  cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  cfg.rc_dropframe_thresh = 0;
  // Longer than the 300-picture run, so the distance limit forces no key frame within it.
  cfg.kf_max_dist = 3000;
  // The settings the channel's encoder uses.
  cfg.g_pass = VPX_RC_ONE_PASS;
  cfg.rc_min_quantizer = 2;
  cfg.rc_max_quantizer = 56;
  cfg.rc_undershoot_pct = 100;
  cfg.rc_overshoot_pct = 15;
  // The buffer sizes are in milliseconds at the target rate: 1000 ms at 768 kbit/s is 768 kbit, or
  // 96000 bytes.
  cfg.rc_buf_initial_sz = 500;
  cfg.rc_buf_optimal_sz = 600;
  cfg.rc_buf_sz = 1000;
  cfg.kf_mode = VPX_KF_AUTO;
  const auto& pics = pictures();
  for (auto _ : state) {
    // New contexts in each iteration make every pass start with a key frame; their set-up falls
    // inside the timed region.
    vpx_codec_ctx_t enc, dec;
    vpx_codec_enc_init(&enc, vpx_codec_vp8_cx(), &cfg, 0);
    vpx_codec_control(&enc, VP8E_SET_CPUUSED, -12);
    vpx_codec_control(&enc, VP8E_SET_NOISE_SENSITIVITY, 0);
    vpx_codec_control(&enc, VP8E_SET_STATIC_THRESHOLD, 1);
    // The cap is a percentage of the average frame budget: 768000 / 30 = 25600 bits, so a key
    // frame may take about 230400 bits.
    vpx_codec_control(&enc, VP8E_SET_MAX_INTRA_BITRATE_PCT, 900);
    vpx_codec_dec_cfg_t dcfg = {1, 0, 0};
    vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), &dcfg, 0);
    for (int i = 0; i < kFrames; ++i) {
      vpx_image_t img;
      // Wraps the picture without copying it. Alignment 1 matches tightly packed planes, with
      // strides of 640 for luma and 320 for chroma.
      vpx_img_wrap(&img, VPX_IMG_FMT_I420, kW, kH, 1, const_cast<uint8_t*>(pics[i].data.data()));
      vpx_codec_encode(&enc, &img, 3000 * i, 3000, 0, VPX_DL_REALTIME);
      vpx_codec_iter_t it = nullptr;
      const vpx_codec_cx_pkt_t* p;
      while ((p = vpx_codec_get_cx_data(&enc, &it)) != nullptr) {
        if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        vpx_codec_decode(&dec, static_cast<const uint8_t*>(p->data.frame.buf), static_cast<unsigned>(p->data.frame.sz),
                         nullptr, 0);
        vpx_codec_iter_t di = nullptr;
        while (vpx_image_t* out = vpx_codec_get_frame(&dec, &di)) benchmark::DoNotOptimize(out->planes[0][0]);
      }
    }
    vpx_codec_destroy(&enc);
    vpx_codec_destroy(&dec);
  }
  state.SetItemsProcessed(static_cast<int64_t>(kFrames) * state.iterations());  // frames per second
}

void BM_H264Kit(benchmark::State& state) {
  const auto& pics = pictures();
  int decoded = 0;
  for (auto _ : state) {
    h264kit::EncSettings s;
    h264kit::enc_defaults(&s, sizeof s);
    s.width = kW;
    s.height = kH;
    s.target_kbps = s.max_kbps = kKbps;
    s.size_limited_slices = 1;
    s.slice_max_bytes = 1436;
    // Overwritten on each pass, so the counter reports the last pass and not a total.
    decoded = kit_encode_decode(pics, s, 0, false);
  }
  state.counters["decoded"] = decoded;
  state.SetItemsProcessed(static_cast<int64_t>(kFrames) * state.iterations());  // frames per second
}

void BM_H264Bare(benchmark::State& state) {
  const auto& pics = pictures();
  for (auto _ : state) {
    bare_openh264_run(pics, kW, kH, kKbps, true);
  }
  state.SetItemsProcessed(static_cast<int64_t>(kFrames) * state.iterations());  // frames per second
}

// Each repetition calls the function afresh, giving five separately set-up runs of 300 pictures.
BENCHMARK(BM_Vp8Bare)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Vp8ChannelPair)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_H264Kit)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_H264Bare)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace
