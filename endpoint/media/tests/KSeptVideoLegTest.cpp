// Video media legs on the video engine glue: the send record's caps, a leg's channel from
// start through hold and retrieve to its end (on the null engine and on the channel
// engine, without a camera), the FEC switch, a start whose send codec cannot be set, the
// statistics, and two legs on loopback carrying VP8 pictures from one channel to the
// other in clear and with SRTP.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/KsLogger.h"
#include "media/KSeptCodec.h"
#include "media/KSeptH264codec.h"
#include "media/KSeptRTPconn.h"
#include "media/KSeptVideoEngine.h"
#include "media/ksept_codecs.h"
#include "media/sm_codec.h"
#include "platform/os/plat_clock.h"
#include "platform/video/vie_frames.h"
#include "media_test_log.h"
#include "video_pattern_screen.h"
#include "rtp_leg_test_support.h"
#include "signalling/KSeptSIPconn.h"
#include "testsupport/peer_process.h"

using namespace rtp_test;

namespace video_leg_test {

// A leg on the test's video engine; an audio leg (kind 0) gets a voice channel of its own
// without a voice engine, to be linked for lip sync.
class VlLeg : public KSeptRTPconn {
 public:
  VlLeg(int kind, long id, KSeptVideoEngine* video) : KSeptRTPconn(kind, id, nullptr), video_(video) {}
  ~VlLeg() override { Stop(true); }
  void Toward(int port, int options = 0x600) {
    SmIPaddr a;
    const uint8_t lo[4] = {127, 0, 0, 1};
    a.SetIPv4(lo, 0);
    setup(a, port, port + 1, options, 101, 101);
  }
  using KSeptRTPconn::m_fec_on;
  KSeptRTPconn* other = nullptr;

 protected:
  KSeptVideoEngine* Video() const override { return video_; }
  KSeptVoiceEngine* Voice() const override { return nullptr; }
  KSeptRTPconn* OtherLeg() override { return other; }
  int EngineSetupChannel() override { return channel = 9, 0; }
  void EngineReleaseChannel() override { channel = -1; }

 private:
  KSeptVideoEngine* video_;
};

KSeptCodec* vl_codec_of(int id, int pt_in, int pt_out) {
  KSeptCodec* c = KSeptSIPconn::CreateCodec(id);
  c->Configure(pt_in, pt_out, nullptr);
  return c;
}

// A flat I420 picture: luma y, chroma 128.
std::vector<uint8_t> vl_picture(int width, int height, uint8_t y) {
  std::vector<uint8_t> p(static_cast<size_t>(width * height * 3 / 2), 128);
  memset(p.data(), y, static_cast<size_t>(width * height));
  return p;
}

// Receives a channel's decoded pictures: their size and mean luma; counts each for the leg
// as the endpoint's renderers do.
class VlScreen : public webrtc::ExternalRenderer {
 public:
  explicit VlScreen(KSeptVideoLeg* leg) : leg_(leg) {}
  int FrameSizeChange(unsigned int width, unsigned int height, unsigned int) override {
    std::lock_guard<std::mutex> lock(mu_);
    width_ = static_cast<int>(width);
    height_ = static_cast<int>(height);
    return 0;
  }
  int DeliverFrame(unsigned char* buffer, int size, uint32_t, int64_t, void*) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      const int pixels = width_ * height_;
      if (pixels > 0 && size >= pixels) {
        long sum = 0;
        for (int i = 0; i < pixels; ++i) sum += buffer[i];
        luma_ = static_cast<int>(sum / pixels);
      }
    }
    ++frames;
    leg_->CountVideoFrame();
    return 0;
  }
  bool IsTextureSupported() override { return false; }
  std::string Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::to_string(width_) + "x" + std::to_string(height_);
  }
  int Luma() {
    std::lock_guard<std::mutex> lock(mu_);
    return luma_;
  }
  std::atomic<int> frames{0};

 private:
  KSeptVideoLeg* leg_;
  std::mutex mu_;
  int width_ = 0, height_ = 0, luma_ = -1;
};

class VideoLegFixture : public LegTest {
 protected:
  void SetUp() override {
    LegTest::SetUp();
    ks_test::StartTestLog(config_, logger_, lines_);
  }
  void TearDown() override {
    video_.reset();
    ksept_video_use_real_engine(true);
    logger_.reset();
    LegTest::TearDown();
  }
  // The engine of the test, registered for the codec objects' records.
  KSeptVideoEngine* Engine(bool real) {
    video_.reset();
    ksept_video_use_real_engine(real);
    video_.reset(new KSeptVideoEngine());
    EXPECT_EQ(0, video_->Create());
    EXPECT_EQ(0, video_->Base()->Init());
    ksept_engine_codecs_build();
    return video_.get();
  }
  std::string Of(long leg) { return "KSeptRTPconn(" + std::to_string(leg) + "):"; }
  std::unique_ptr<KsEpConfig> config_;
  std::unique_ptr<KsLogger> logger_;
  ks_test::LogLines lines_;
  std::unique_ptr<KSeptVideoEngine> video_;
};

}  // namespace video_leg_test

using namespace video_leg_test;

// The send record follows the camera: frame-rate cap, bit rate from the picture size and a
// factor of the rate, the configured limit under the rate's ceiling, the codec's minimum,
// three seconds of frames between key frames.
TEST_F(VideoLegFixture, SendCapsFollowTheCameraAndTheLimit) {
  Engine(false);
  struct Case {
    int width, height, fps, limit;
    int rate_cap, kbps, key_interval;
  } cases[] = {
      {640, 480, 30, -1, 30, 768, 90},   {352, 288, 30, -1, 30, 253, 90},  {1280, 720, 30, -1, 30, 2304, 90},
      {640, 480, 10, -1, 10, 384, 30},   {640, 480, 12, -1, 10, 384, 36},  {640, 480, 13, -1, 15, 512, 39},
      {640, 480, 25, -1, 15, 512, 75},   {640, 480, 26, -1, 30, 768, 78},  {640, 480, 8, -1, 5, 256, 24},
      {640, 480, 30, 500, 30, 500, 90},  {640, 480, 30, 9000, 30, 768, 90}, {16, 16, 5, -1, 5, 30, 15},
      {1280, 720, 30, 0, 30, 2304, 90},
  };
  for (const Case& c : cases) {
    std::unique_ptr<KSeptCodec> vp8(vl_codec_of(SM_CODEC_VP8, 100, 100));
    webrtc::CaptureCapability capture;
    capture.width = c.width;
    capture.height = c.height;
    capture.maxFPS = c.fps;
    CKSString text("x");
    ASSERT_EQ(0, set_video_codec_caps(vp8.get(), &text, &capture, c.limit));
    const webrtc::VideoCodec* r = vp8->VideoSend();
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps) +
                             " limit " + std::to_string(c.limit);
    EXPECT_EQ(c.width, r->width) << name;
    EXPECT_EQ(c.height, r->height) << name;
    EXPECT_EQ(c.rate_cap, r->maxFramerate) << name;
    EXPECT_EQ(static_cast<unsigned>(c.kbps), r->startBitrate) << name;
    EXPECT_EQ(static_cast<unsigned>(c.kbps), r->maxBitrate) << name;
    EXPECT_EQ(c.key_interval, r->codecSpecific.keyFrameInterval) << name;
    EXPECT_EQ("x," + std::to_string(c.kbps) + "kbps", std::string(text.GetString())) << name;
    EXPECT_EQ(100, r->plType) << name << ": the negotiated type stays";
  }
  // Without a camera: the record's own size at 30 frames per second.
  std::unique_ptr<KSeptCodec> vp8(vl_codec_of(SM_CODEC_VP8, 100, 100));
  CKSString text;
  ASSERT_EQ(0, set_video_codec_caps(vp8.get(), &text, nullptr, -1));
  EXPECT_EQ("352x288,253,90", std::to_string(vp8->VideoSend()->width) + "x" + std::to_string(vp8->VideoSend()->height) +
                                  "," + std::to_string(vp8->VideoSend()->startBitrate) + "," +
                                  std::to_string(vp8->VideoSend()->codecSpecific.keyFrameInterval));
  // The H.264 object's own record, without a camera.
  std::unique_ptr<KSeptCodec> h264(vl_codec_of(SM_CODEC_H264, 108, 108));
  ASSERT_EQ(0, set_video_codec_caps(h264.get(), &text, nullptr, -1));
  EXPECT_EQ("352x288@30,253,90", std::to_string(h264->VideoSend()->width) + "x" +
                                     std::to_string(h264->VideoSend()->height) + "@" +
                                     std::to_string(h264->VideoSend()->maxFramerate) + "," +
                                     std::to_string(h264->VideoSend()->startBitrate) + "," +
                                     std::to_string(h264->VideoSend()->codecSpecific.keyFrameInterval));
  // An object without a send record has nothing to size.
  std::unique_ptr<KSeptCodec> none(vl_codec_of(SM_CODEC_NTE, 101, 101));
  EXPECT_EQ(-1, set_video_codec_caps(none.get(), &text, nullptr, -1));
  EXPECT_EQ(-1, set_video_codec_caps(nullptr, &text, nullptr, -1));
}

// A leg's channel on the channel engine: created with the leg as its transport, the codecs
// from the leg's object, linked to the call's audio channel, deleted at hold, made anew at
// retrieve, gone after the leg's end.
TEST_F(VideoLegFixture, ChannelLivesFromStartToHoldAndAgainFromRetrieveToTheEnd) {
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  KSeptVideoEngine* engine = Engine(true);
  int peer_port = 0;
  const int peer = bound_socket(0, &peer_port);
  ASSERT_GE(peer, 0);
  VlLeg audio(0, 90, engine);
  audio.Toward(peer_port + 10);
  audio.SetupCodec(vl_codec_of(SM_CODEC_PCMU, 0, 0));
  ASSERT_EQ(200, audio.StartPostponed());
  ASSERT_EQ(9, audio.VoiceChannel());
  int ch = -1;
  {
    VlLeg video(1, 91, engine);
    video.other = &audio;
    ASSERT_TRUE(video.OpenPorts());
    video.Toward(peer_port);
    video.SetupCodec(vl_codec_of(SM_CODEC_VP8, 100, 100));
    ASSERT_EQ(200, video.StartPostponed());
    ASSERT_STREQ("active", video.StateName());
    ch = video.VideoChannel();
    ASSERT_GE(ch, 0);
    EXPECT_EQ(ch, video.video_channel) << "the video control's view of the channel";
    const std::string c = std::to_string(ch);
    EXPECT_TRUE(lines_.Has("ViE:create-channel(ch:" + c + ")"));
    EXPECT_TRUE(lines_.Has(Of(91) + "video-codec-in=VP8(pt=100)"));
    EXPECT_TRUE(lines_.Has(Of(91) + "video-codec-out=VP8(pt=100)352x288,253kbps"));
    EXPECT_TRUE(lines_.Has(Of(91) + "connect-audio(ch:9)-to(ch:" + c + ")"));
    webrtc::VideoCodec sent{};
    ASSERT_EQ(0, engine->Codec()->GetSendCodec(ch, sent));
    EXPECT_EQ("VP8/100 352x288 253-253kbps 30fps key:90",
              std::string(sent.plName) + "/" + std::to_string(sent.plType) + " " + std::to_string(sent.width) + "x" +
                  std::to_string(sent.height) + " " + std::to_string(sent.startBitrate) + "-" +
                  std::to_string(sent.maxBitrate) + "kbps " + std::to_string(sent.maxFramerate) + "fps key:" +
                  std::to_string(sent.codecSpecific.keyFrameInterval));
    // A picture for the channel is encoded and leaves through the leg to the far port: a
    // key frame (the start asked for one), its last packet marked.
    const std::vector<uint8_t> p = vl_picture(352, 288, 90);
    ASSERT_EQ(0, webrtc::video_send_frame(engine->Engine(), ch, p.data(), 352, 288, 3000));
    std::vector<Bytes> wire = drain_raw(peer, 150);
    ASSERT_FALSE(wire.empty());
    int marked = 0;
    for (const Bytes& b : wire) {
      ASSERT_GE(b.size(), 12u);
      if ((b[0] & 0xC0) != 0x80 || (b[1] >= 200 && b[1] <= 206)) continue;  // RTCP
      EXPECT_EQ(100, b[1] & 0x7F);
      marked += (b[1] & 0x80) != 0;
    }
    EXPECT_EQ(1, marked);
    EXPECT_GT(video.SentPackets(), 0);

    EXPECT_EQ(200, video.hold());
    EXPECT_STREQ("held", video.StateName());
    EXPECT_EQ(-1, video.VideoChannel());
    EXPECT_EQ(-1, video.video_channel);
    EXPECT_TRUE(lines_.Has(Of(91) + "disconnect-audio-from(ch:" + c + ")"));
    EXPECT_TRUE(lines_.Has("ViE:video-stopped(ch:" + c + ")"));
    EXPECT_NE(0, engine->Base()->StopSend(ch)) << "the channel is gone";
    EXPECT_EQ(200, video.retrieve());
    EXPECT_STREQ("active", video.StateName());
    ch = video.VideoChannel();
    ASSERT_GE(ch, 0);
    EXPECT_EQ(0, engine->Base()->StopSend(ch)) << "a channel of its own again";
    EXPECT_EQ(0, engine->Base()->StartSend(ch));
    EXPECT_EQ(1, video.retrieve()) << "already running";
    video.picture_fast_update();
    EXPECT_FALSE(lines_.Has("ViECodec:SendKeyFrame error"));
  }
  EXPECT_NE(0, engine->Base()->StopSend(ch)) << "the leg's end deleted its channel";
  EXPECT_EQ(2, lines_.Count("ViE:video-stopped(ch:"));
  // No engine call failed on the way.
  for (const char* interface : {"ViEBase:", "ViECodec:", "ViENetwork:", "ViERTP_RTCP:", "ViEExternalCodec:"})
    EXPECT_FALSE(lines_.Has(interface)) << interface;
  close(peer);
}

// FEC goes on with RED and FEC both negotiated, where the engine takes it; RED alone
// switches a FEC left from an earlier channel off.
TEST_F(VideoLegFixture, FecFollowsTheSupplementaryCodecs) {
  struct Case {
    bool real;
    int fec_on;
    bool refused;
  } cases[] = {{false, 1, false}, {true, 0, true}};
  for (const Case& c : cases) {
    lines_.Clear();
    KSeptVideoEngine* engine = Engine(c.real);
    VlLeg video(1, 92, engine);
    video.Toward(40100);
    video.SetupCodec(vl_codec_of(SM_CODEC_VP8, 100, 100));
    video.SetupCodecSuppl(vl_codec_of(SM_CODEC_RED_VIDEO, 116, 116));
    video.SetupCodecSuppl(vl_codec_of(SM_CODEC_ULPFEC, 117, 117));
    ASSERT_EQ(200, video.StartPostponed());
    ASSERT_STREQ("active", video.StateName());
    EXPECT_EQ(c.fec_on, video.m_fec_on) << (c.real ? "channel engine" : "null engine");
    EXPECT_EQ(c.refused, lines_.Has("ViERTP_RTCP:SetFECStatus error")) << (c.real ? "channel engine" : "null engine");
    EXPECT_TRUE(lines_.Has(Of(92) + "video-codec-in=" + sm_codec_display_name(SM_CODEC_ULPFEC) + "(pt=117)"));
    EXPECT_TRUE(lines_.Has(Of(92) + "video-codec-in=" + sm_codec_display_name(SM_CODEC_RED_VIDEO) + "(pt=116)"));
    // A renegotiation without FEC: the channel that had it goes, the next has none.
    video.SetupCodec(vl_codec_of(SM_CODEC_VP8, 100, 100));
    video.SetupCodecSuppl(vl_codec_of(SM_CODEC_RED_VIDEO, 116, 116));
    video.Refresh();
    EXPECT_STREQ(c.fec_on ? "ready" : "active", video.StateName());
    video.hold();
    video.retrieve();
    EXPECT_STREQ("active", video.StateName());
    EXPECT_EQ(0, video.m_fec_on);
  }
}

// A start whose send codec cannot be set leaves no channel behind and the leg not active.
TEST_F(VideoLegFixture, StartWithoutASendRecordDeletesTheChannel) {
  KSeptVideoEngine* engine = Engine(true);
  struct Case {
    int codec;  // 0: none installed
    std::string shown;
  } cases[] = {{0, "NULL"}, {SM_CODEC_VP9, sm_codec_display_name(SM_CODEC_VP9)}};  // the channel engine has no VP9
  for (const Case& c : cases) {
    VlLeg video(1, 93, engine);
    video.Toward(40110);
    if (c.codec) video.SetupCodec(vl_codec_of(c.codec, 108, 108));
    EXPECT_EQ(200, video.StartPostponed());
    EXPECT_STREQ("ready", video.StateName()) << c.shown;
    EXPECT_EQ(-1, video.VideoChannel()) << c.shown;
    EXPECT_TRUE(lines_.Has(Of(93) + "bad-video-codec-out(" + c.shown + ")")) << c.shown;
    // The failed start's channel id is free again.
    int next = -1;
    ASSERT_EQ(0, engine->Base()->CreateChannel(next));
    EXPECT_TRUE(lines_.Has("ViE:create-channel(ch:" + std::to_string(next) + ")")) << c.shown;
    EXPECT_EQ(0, engine->Base()->DeleteChannel(next));
  }
}

// Statistics of a video leg come from the video engine: 2 with both queries answered, -1
// while the far end has not reported yet (the packet counts are still read).
TEST_F(VideoLegFixture, StatisticsComeFromTheVideoEngine) {
  for (bool real : {false, true}) {
    KSeptVideoEngine* engine = Engine(real);
    VlLeg video(1, 94, engine);
    RTPstatistics stats;
    EXPECT_EQ(-1, video.GetStatistics(&stats)) << "no channel yet";
    EXPECT_TRUE(lines_.Has("ViERTP_RTCP:GetRTPStatistics error")) << real;
    lines_.Clear();
    video.Toward(40120);
    video.SetupCodec(vl_codec_of(SM_CODEC_VP8, 100, 100));
    ASSERT_EQ(200, video.StartPostponed());
    RTPstatistics started;
    EXPECT_EQ(real ? -1 : 2, video.GetStatistics(&started)) << real;
    EXPECT_EQ(video.LocalSSRC(), started.local_ssrc);
    EXPECT_FALSE(lines_.Has("ViERTP_RTCP:GetRTPStatistics error")) << real;
  }
}

// Two legs of ours on loopback, each on a channel of the channel engine: pictures handed
// to one channel are encoded as VP8 in the size the leg's send record names, cross the
// legs' sockets (in clear and with SRTP), are decoded by the other channel and counted for
// its leg; the reports give both legs their statistics, and a key-frame request reaches
// the encoder.
TEST_F(VideoLegFixture, PicturesCrossBetweenTwoLegsInClearAndWithSrtp) {
  KSeptVideoEngine* engine = Engine(true);
  webrtc::ViERender* render = webrtc::ViERender::GetInterface(engine->Engine());
  ASSERT_NE(nullptr, render);
  for (bool secure : {false, true}) {
    if (!UseFreeRange(8)) GTEST_SKIP() << "no free range";
    const char* variant = secure ? "srtp" : "clear";
    VlLeg a(1, 95, engine), b(1, 96, engine);
    ASSERT_TRUE(a.OpenPorts());
    ASSERT_TRUE(b.OpenPorts());
    a.Toward(b.LocalRtpPort());
    b.Toward(a.LocalRtpPort());
    a.SetupCodec(vl_codec_of(SM_CODEC_VP8, 100, 100));
    b.SetupCodec(vl_codec_of(SM_CODEC_VP8, 100, 100));
    if (secure) {
      auto ka = sdes(3), kb = sdes(130);
      ASSERT_EQ(0, a.SetupSRTP(ka.get(), kb.get()));
      ASSERT_EQ(0, b.SetupSRTP(kb.get(), ka.get()));
    }
    ASSERT_EQ(200, a.StartPostponed());
    ASSERT_EQ(200, b.StartPostponed());
    ASSERT_GE(a.VideoChannel(), 0);
    ASSERT_GE(b.VideoChannel(), 0);
    VlScreen at_a(&a), at_b(&b);
    ASSERT_EQ(0, render->AddRenderer(a.VideoChannel(), webrtc::kVideoI420, &at_a));
    ASSERT_EQ(0, render->AddRenderer(b.VideoChannel(), webrtc::kVideoI420, &at_b));
    ASSERT_EQ(0, render->StartRender(a.VideoChannel()));
    ASSERT_EQ(0, render->StartRender(b.VideoChannel()));
    // 320x240 pictures at about 30 per second; the channels send them at 352x288.
    const std::vector<uint8_t> bright = vl_picture(320, 240, 200), dark = vl_picture(320, 240, 40);
    uint32_t ts = 0;
    auto feed = [&](int frames) {
      for (int i = 0; i < frames; ++i) {
        ts += 3000;
        webrtc::video_send_frame(engine->Engine(), a.VideoChannel(), bright.data(), 320, 240, ts);
        webrtc::video_send_frame(engine->Engine(), b.VideoChannel(), dark.data(), 320, 240, ts);
        poll_until([] { return false; }, 33);
      }
    };
    feed(45);
    EXPECT_TRUE(poll_until([&] { return at_b.frames >= 30 && at_a.frames >= 30; }, 3000))
        << variant << ": " << at_a.frames << "/" << at_b.frames;
    EXPECT_EQ("352x288", at_b.Size()) << variant;
    EXPECT_NEAR(200, at_b.Luma(), 8) << variant << ": b shows a's picture";
    EXPECT_NEAR(40, at_a.Luma(), 8) << variant << ": a shows b's picture";
    EXPECT_GE(b.ReceivedPackets(), 45) << variant;
    EXPECT_FALSE(lines_.Has("rejected by WebRTC")) << variant;
    EXPECT_EQ(0, a.DroppedClearIn() + b.DroppedClearIn()) << variant;
    // The counted pictures are what the checkpoint reads as the receive class.
    bool seen = false;
    for (int i = 0; i < 4 && !seen; ++i) {
      feed(30);
      seen = b.ReceiveClass() > 0;
    }
    EXPECT_TRUE(seen) << variant;
    // Once a has reported on b's stream (and b on a's), both legs' statistics are whole.
    RTPstatistics stats;
    EXPECT_TRUE(poll_until([&] { return b.GetStatistics(&stats) == 2; }, 4000)) << variant;
    EXPECT_GE(stats.packets_received, 45) << variant;
    EXPECT_GT(stats.bytes_received, 0) << variant;
    EXPECT_GT(stats.packets_sent, 0) << variant;
    EXPECT_EQ(0, stats.cumulative_lost) << variant;
    EXPECT_EQ(a.LocalSSRC(), b.RemoteSSRC()) << variant << ": a's sender report reached b";
    // A key-frame request of the call reaches a's encoder.
    unsigned keys = 0, deltas = 0, keys_after = 0;
    ASSERT_EQ(0, engine->Codec()->GetSendCodecStatistics(a.VideoChannel(), keys, deltas));
    a.picture_fast_update();
    feed(3);
    ASSERT_EQ(0, engine->Codec()->GetSendCodecStatistics(a.VideoChannel(), keys_after, deltas));
    EXPECT_EQ(keys + 1, keys_after) << variant;
    EXPECT_EQ(0, render->RemoveRenderer(a.VideoChannel()));
    EXPECT_EQ(0, render->RemoveRenderer(b.VideoChannel()));
  }
  render->Release();
}

namespace video_leg_test {

// The send record as a 640x480 camera at 30 fps sizes it, given to the leg's channel.
void vl_send_vga(KSeptVideoEngine* engine, VlLeg* leg) {
  KSeptCodec* codec = dynamic_cast<KSeptCodec*>(leg->MainCodec());
  webrtc::CaptureCapability vga;
  vga.width = 640;
  vga.height = 480;
  vga.maxFPS = 30;
  CKSString text;
  ASSERT_EQ(0, set_video_codec_caps(codec, &text, &vga, -1));
  ASSERT_EQ(0, engine->SetSendCodec(leg->VideoChannel(), codec, leg, text.GetString()));
}

// The NAL type of an RTP packet's payload (FU-A by its inner type), -1 for RTCP.
int vl_nal_type(const Bytes& b) {
  if (b.size() < 14 || (b[1] >= 200 && b[1] <= 206)) return -1;
  const int type = b[12] & 0x1F;
  return type == 28 ? (b[13] & 0x1F) : type;
}

}  // namespace video_leg_test

// One H.264 leg toward a raw socket: the marker falls on the last packet of each access
// unit only, the first picture is an IDR picture, and a PLI or a FIR from the far side
// gives another one within a second; the stop deregisters the codecs and closes the
// encoder.
TEST_F(VideoLegFixture, H264AccessUnitsOnTheWire) {
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  KSeptVideoEngine* engine = Engine(true);
  int peer_port = 0;
  const int peer = bound_socket(0, &peer_port);
  ASSERT_GE(peer, 0);
  int ch = -1;
  {
    VlLeg video(1, 97, engine);
    ASSERT_TRUE(video.OpenPorts());
    video.Toward(peer_port);
    video.SetupCodec(vl_codec_of(SM_CODEC_H264, 108, 108));
    ASSERT_EQ(200, video.StartPostponed());
    ch = video.VideoChannel();
    ASSERT_GE(ch, 0);
    vl_send_vga(engine, &video);
    EXPECT_TRUE(lines_.Has(Of(97) + "video-codec-out=H.264(pt=108)640x480,768kbps"));
    EXPECT_TRUE(lines_.Has(").init(640x480,"));
    vie::I420Buffer picture;
    auto send = [&](uint32_t n) {
      vie::test_pattern(picture, 640, 480, n);
      ASSERT_EQ(0, webrtc::video_send_frame(engine->Engine(), ch, picture.data.data(), 640, 480, 3000 * n));
    };
    for (uint32_t n = 0; n < 4; ++n) send(n);
    std::vector<Bytes> wire = drain_raw(peer, 300);
    // Packets of one timestamp are one access unit: the marker on its last only.
    std::vector<std::pair<uint32_t, bool>> rtp;
    std::vector<int> types;
    for (const Bytes& b : wire) {
      if (vl_nal_type(b) < 0) continue;
      EXPECT_EQ(108, b[1] & 0x7F);
      rtp.emplace_back(static_cast<uint32_t>(b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7]), (b[1] & 0x80) != 0);
      types.push_back(vl_nal_type(b));
    }
    ASSERT_FALSE(rtp.empty());
    int units = 0;
    for (size_t i = 0; i < rtp.size(); ++i) {
      const bool ends = i + 1 == rtp.size() || rtp[i + 1].first != rtp[i].first;
      EXPECT_EQ(ends, rtp[i].second) << "packet " << i;
      units += ends;
    }
    EXPECT_EQ(4, units);
    EXPECT_EQ(7, types[0]) << "the stream opens with the SPS";
    EXPECT_NE(types.end(), std::find(types.begin(), types.end(), 5)) << "and an IDR picture";
    // A PLI, then a FIR (its request names our SSRC), from the far side: the next
    // pictures hold an IDR picture again, well before the periodic one 90 pictures on.
    const uint32_t ssrc = video.LocalSSRC();
    const uint8_t s0 = static_cast<uint8_t>(ssrc >> 24), s1 = static_cast<uint8_t>(ssrc >> 16),
                  s2 = static_cast<uint8_t>(ssrc >> 8), s3 = static_cast<uint8_t>(ssrc);
    const struct {
      const char* name;
      Bytes packet;
    } requests[] = {
        {"PLI", {0x81, 206, 0, 2, 0, 0, 0, 9, s0, s1, s2, s3}},
        {"FIR", {0x84, 206, 0, 4, 0, 0, 0, 9, 0, 0, 0, 0, s0, s1, s2, s3, 1, 0, 0, 0}},
    };
    uint32_t n = 4;
    for (const auto& request : requests) {
      for (const uint32_t settled = n + 3; n < settled; ++n) send(n);
      drain_raw(peer, 100);
      send_raw(peer, video.LocalRtpPort() + 1, request.packet);
      // A second of pictures at the camera's rate; on a loaded machine the pictures take
      // longer to make, so the count of pictures bounds the wait, not the clock.
      bool idr = false;
      for (const uint32_t last = n + 30; n < last && !idr; ++n) {
        poll_until([] { return false; }, 33);
        send(n);
        for (const Bytes& b : drain_raw(peer, 20)) idr = idr || vl_nal_type(b) == 5;
      }
      for (const Bytes& b : drain_raw(peer, 200)) idr = idr || vl_nal_type(b) == 5;
      EXPECT_TRUE(idr) << "an IDR picture within 30 pictures of the " << request.name;
    }
    lines_.Clear();
  }
  const std::string c = std::to_string(ch);
  EXPECT_TRUE(lines_.Has("ViE:video-stopped(ch:" + c + ")"));
  EXPECT_TRUE(lines_.Has("H264codec:unreg-in(" + c + "),pt=108"));
  EXPECT_TRUE(lines_.Has("H264codec:unreg-out(" + c + "),pt=108"));
  EXPECT_TRUE(lines_.Has(").release:0"));
  for (const char* interface : {"ViEBase:", "ViECodec:", "ViENetwork:", "ViERTP_RTCP:", "ViEExternalCodec:"})
    EXPECT_FALSE(lines_.Has(interface)) << interface;
  close(peer);
}

// Two H.264 legs of ours on loopback, each on a channel of the channel engine, sending
// 640x480 test-pattern pictures at 30 per second: in clear with packetization mode 0
// (slices cut to fit a packet) and with SRTP in mode 1 (FU-A fragments), each side shows
// a steady stream of the other's pictures with the bars in place and the box moving on.
TEST_F(VideoLegFixture, H264PicturesCrossBetweenTwoLegs) {
  KSeptVideoEngine* engine = Engine(true);
  webrtc::ViERender* render = webrtc::ViERender::GetInterface(engine->Engine());
  ASSERT_NE(nullptr, render);
  ASSERT_EQ(0, ksept_h264_config(108, "profile-level-id=42e01f"));
  struct Variant {
    bool secure;
    const char* fmtp;
  } variants[] = {{false, "profile-level-id=42e01f;packetization-mode=0"},
                  {true, "profile-level-id=42e01f;packetization-mode=1"}};
  for (const Variant& v : variants) {
    if (!UseFreeRange(8)) GTEST_SKIP() << "no free range";
    const std::string variant = std::string(v.secure ? "srtp " : "clear ") + v.fmtp;
    VlLeg a(1, 98, engine), b(1, 99, engine);
    ASSERT_TRUE(a.OpenPorts());
    ASSERT_TRUE(b.OpenPorts());
    a.Toward(b.LocalRtpPort());
    b.Toward(a.LocalRtpPort());
    for (VlLeg* leg : {&a, &b}) {
      KSeptCodec* codec = KSeptSIPconn::CreateCodec(SM_CODEC_H264);
      ASSERT_EQ(0, codec->Configure(108, 108, v.fmtp));
      leg->SetupCodec(codec);
    }
    if (v.secure) {
      auto ka = sdes(5), kb = sdes(140);
      ASSERT_EQ(0, a.SetupSRTP(ka.get(), kb.get()));
      ASSERT_EQ(0, b.SetupSRTP(kb.get(), ka.get()));
    }
    ASSERT_EQ(200, a.StartPostponed());
    ASSERT_EQ(200, b.StartPostponed());
    ASSERT_GE(a.VideoChannel(), 0);
    ASSERT_GE(b.VideoChannel(), 0);
    vl_send_vga(engine, &a);
    vl_send_vga(engine, &b);
    ks_video_test::PatternScreen at_a, at_b;
    ASSERT_EQ(0, render->AddRenderer(a.VideoChannel(), webrtc::kVideoI420, &at_a));
    ASSERT_EQ(0, render->AddRenderer(b.VideoChannel(), webrtc::kVideoI420, &at_b));
    ASSERT_EQ(0, render->StartRender(a.VideoChannel()));
    ASSERT_EQ(0, render->StartRender(b.VideoChannel()));
    vie::I420Buffer picture;
    const int64_t start = plat::mono_ms();
    uint32_t n = 0;
    // Pictures at their 30 fps times, for up to 10 s, until both sides have seen 60.
    while (plat::mono_ms() - start < 10000 && (at_a.Frames() < 60 || at_b.Frames() < 60)) {
      vie::test_pattern(picture, 640, 480, n);
      webrtc::video_send_frame(engine->Engine(), a.VideoChannel(), picture.data.data(), 640, 480, 3000 * n);
      webrtc::video_send_frame(engine->Engine(), b.VideoChannel(), picture.data.data(), 640, 480, 3000 * n);
      ++n;
      const int64_t due = start + n * 1000 / 30;
      poll_until([&] { return plat::mono_ms() >= due; }, static_cast<int>(std::max<int64_t>(1, due - plat::mono_ms())));
    }
    poll_until([&] { return at_a.Frames() >= 60 && at_b.Frames() >= 60; }, 1000);
    for (ks_video_test::PatternScreen* screen : {&at_a, &at_b}) {
      EXPECT_GE(screen->Frames(), 60) << variant << ": " << screen->Text();
      EXPECT_EQ(8, screen->Bars()) << variant << ": " << screen->Text();
      EXPECT_GE(screen->Order(), screen->Frames() * 3 / 4) << variant << ": " << screen->Text();
      EXPECT_NE(std::string::npos, screen->Text().find(" 640x480 ")) << variant << ": " << screen->Text();
    }
    EXPECT_FALSE(lines_.Has("rejected by WebRTC")) << variant;
    EXPECT_FALSE(lines_.Has("unit-dropped")) << variant;
    EXPECT_EQ(0, a.DroppedClearIn() + b.DroppedClearIn()) << variant;
    EXPECT_EQ(0, render->RemoveRenderer(a.VideoChannel()));
    EXPECT_EQ(0, render->RemoveRenderer(b.VideoChannel()));
  }
  render->Release();
  ksept_h264_set_local(KSeptH264local());
}

namespace video_leg_test {

// An H.264 leg toward a loopback port, started with the codec configured by the fmtp.
void vl_start_h264(VlLeg* leg, int port, const char* fmtp) {
  ASSERT_TRUE(leg->OpenPorts());
  leg->Toward(port);
  KSeptCodec* codec = KSeptSIPconn::CreateCodec(SM_CODEC_H264);
  ASSERT_EQ(0, codec->Configure(108, 108, fmtp));
  leg->SetupCodec(codec);
  ASSERT_EQ(200, leg->StartPostponed());
  ASSERT_GE(leg->VideoChannel(), 0);
}

bool vl_have(const char* program) {
  return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace video_leg_test

// GStreamer's H.264 senders toward one of our legs: x264enc and openh264enc behind
// rtph264pay (STAP-A with SPS and PPS, openh264enc's with six units and more, FU-A for the
// pictures); the leg's decoder shows nearly all 150 pictures at 640x480 and drops no unit.
TEST_F(VideoLegFixture, H264FromGstreamerSendersIsDecoded) {
  if (!vl_have("gst-launch-1.0") ||
      system("gst-inspect-1.0 x264enc >/dev/null 2>&1 && gst-inspect-1.0 openh264enc >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "GStreamer's x264enc or openh264enc missing";
  KSeptVideoEngine* engine = Engine(true);
  webrtc::ViERender* render = webrtc::ViERender::GetInterface(engine->Engine());
  ASSERT_NE(nullptr, render);
  ASSERT_EQ(0, ksept_h264_config(108, "profile-level-id=42e01f"));
  const char* encoders[] = {"x264enc tune=zerolatency ! video/x-h264,profile=baseline",
                            "openh264enc ! video/x-h264,profile=baseline"};
  for (const char* encoder : encoders) {
    if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
    lines_.Clear();
    int peer_port = 0;
    const int peer = bound_socket(0, &peer_port);
    ASSERT_GE(peer, 0);
    VlLeg leg(1, 89, engine);
    vl_start_h264(&leg, peer_port, "profile-level-id=42e01f;packetization-mode=1");
    if (HasFatalFailure()) return;
    ks_video_test::PatternScreen screen;
    ASSERT_EQ(0, render->AddRenderer(leg.VideoChannel(), webrtc::kVideoI420, &screen));
    ASSERT_EQ(0, render->StartRender(leg.VideoChannel()));
    sp_test::PeerOptions o;
    o.limit = 60;
    o.pipes = true;
    sp_test::PeerProcess gst({"sh", "-c",
                              std::string("exec gst-launch-1.0 -q videotestsrc is-live=true num-buffers=150 ! "
                                          "video/x-raw,width=640,height=480,framerate=30/1 ! ") +
                                  encoder +
                                  " ! rtph264pay pt=108 mtu=1200 aggregate-mode=zero-latency config-interval=-1 ! "
                                  "udpsink host=127.0.0.1 port=" + std::to_string(leg.LocalRtpPort())},
                             o);
    // The leg reads its socket while the loop turns.
    EXPECT_TRUE(poll_until([&] { return !gst.Running(); }, 50000)) << encoder;
    EXPECT_EQ(0, gst.WaitExit(1000)) << encoder << "\n" << gst.Output();
    poll_until([&] { return screen.Frames() >= 150; }, 2000);
    EXPECT_GE(screen.Frames(), 140) << encoder << ": " << screen.Text();
    EXPECT_NE(std::string::npos, screen.Text().find(" 640x480 ")) << encoder << ": " << screen.Text();
    EXPECT_FALSE(lines_.Has("unit-dropped")) << encoder;
    EXPECT_EQ(0, render->RemoveRenderer(leg.VideoChannel()));
    close(peer);
  }
  render->Release();
  ksept_h264_set_local(KSeptH264local());
}

// Our H.264 RTP to GStreamer's depayloader and openh264dec: it decodes the pictures (the
// parser between them gives the decoder the profile it asks for).
TEST_F(VideoLegFixture, H264ToGstreamerIsDecoded) {
  if (!vl_have("gst-launch-1.0") || system("gst-inspect-1.0 openh264dec >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "GStreamer's openh264dec missing";
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  KSeptVideoEngine* engine = Engine(true);
  int gst_port = 0;
  const int probe = bound_socket(0, &gst_port);
  ASSERT_GE(probe, 0);
  close(probe);
  sp_test::PeerOptions o;
  o.limit = 60;
  o.pipes = true;
  sp_test::PeerProcess gst({"sh", "-c",
                            "exec gst-launch-1.0 -v udpsrc port=" + std::to_string(gst_port) +
                                " timeout=3000000000 caps=\"application/x-rtp,media=video,encoding-name=H264,"
                                "clock-rate=90000,payload=108\" ! rtph264depay ! h264parse ! openh264dec ! "
                                "identity silent=false ! fakesink"},
                           o);
  for (int i = 0; i < 100 && !sp_test::loopback_port_taken(gst_port, true); ++i) usleep(50000);
  VlLeg leg(1, 88, engine);
  vl_start_h264(&leg, gst_port, nullptr);
  if (HasFatalFailure()) return;
  vl_send_vga(engine, &leg);
  vie::I420Buffer picture;
  for (uint32_t n = 0; n < 60; ++n) {
    vie::test_pattern(picture, 640, 480, n);
    webrtc::video_send_frame(engine->Engine(), leg.VideoChannel(), picture.data.data(), 640, 480, 3000 * n);
    poll_until([] { return false; }, 33);
  }
  // The pictures out of the decoder, one "chain" line of identity each.
  EXPECT_TRUE(poll_until([&] { return gst.Output().find("identity0: last-message") != std::string::npos; }, 5000))
      << gst.Output();
  const std::string out = gst.Output();
  leg.Stop(true);
  EXPECT_NE(std::string::npos, out.find("video/x-raw, format=(string)I420, width=(int)640, height=(int)480")) << out;
  EXPECT_EQ(std::string::npos, out.find("ERROR")) << out;
}

// Our H.264 RTP read by ffmpeg from a session description of the test's own: 90
// pictures at 640x480 whose bars are the pattern's.
TEST_F(VideoLegFixture, H264ToFfmpegIsDecoded) {
  if (!vl_have("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  KSeptVideoEngine* engine = Engine(true);
  int port = 0;
  const int probe = bound_socket(0, &port);
  ASSERT_GE(probe, 0);
  close(probe);
  port &= ~1;
  const std::string dir = "/tmp/ks_endpoint_tests/h264_ffmpeg_" + std::to_string(getpid());
  ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
  {
    FILE* sdp = fopen((dir + "/h264.sdp").c_str(), "w");
    ASSERT_NE(nullptr, sdp);
    fprintf(sdp,
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=video %d RTP/AVP 108\r\na=rtpmap:108 H264/90000\r\na=fmtp:108 packetization-mode=1\r\n",
            port);
    fclose(sdp);
  }
  const std::string yuv = dir + "/out.yuv";
  sp_test::PeerOptions o;
  o.limit = 60;
  o.pipes = true;
  sp_test::PeerProcess ffmpeg({"ffmpeg", "-v", "error", "-y", "-protocol_whitelist", "file,udp,rtp", "-i",
                               dir + "/h264.sdp", "-frames:v", "90", "-f", "rawvideo", "-pix_fmt", "yuv420p", yuv},
                              o);
  for (int i = 0; i < 100 && !sp_test::loopback_port_taken(port, true); ++i) usleep(50000);
  VlLeg leg(1, 87, engine);
  vl_start_h264(&leg, port, nullptr);
  if (HasFatalFailure()) return;
  vl_send_vga(engine, &leg);
  vie::I420Buffer picture;
  for (uint32_t n = 0; n < 200 && ffmpeg.Running(); ++n) {
    vie::test_pattern(picture, 640, 480, n);
    webrtc::video_send_frame(engine->Engine(), leg.VideoChannel(), picture.data.data(), 640, 480, 3000 * n);
    poll_until([] { return false; }, 33);
  }
  EXPECT_EQ(0, ffmpeg.WaitExit(10000)) << ffmpeg.Output();
  leg.Stop(true);
  FILE* in = fopen(yuv.c_str(), "rb");
  ASSERT_NE(nullptr, in) << ffmpeg.Output();
  const size_t frame = 640 * 480 * 3 / 2;
  std::vector<uint8_t> all;
  uint8_t chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, in)) > 0;) all.insert(all.end(), chunk, chunk + n);
  fclose(in);
  ASSERT_EQ(90 * frame, all.size());
  const uint8_t* last = all.data() + 89 * frame;
  for (int i = 0; i < 8; ++i)
    EXPECT_NEAR(vie::test_pattern_bar(i).y, last[120 * 640 + (2 * i + 1) * 640 / 16], 12) << "bar " << i;
  system(("rm -rf " + dir).c_str());
}
