/*
 * Runs a whole video engine inside one process: channel a encodes pictures and channel b decodes
 * them, with no network between. RTP from a goes through one Wire into b, and RTCP from b goes
 * through a second Wire back to a; both keep a record of the traffic, which the tests compare with
 * the engine's own statistics. Pictures come from Feed, on the test's thread, or from the test
 * camera. The wires, renderer, observer and size filter guard their records with a mutex, because
 * the engine may call them while the test reads. Tests that deliver asynchronously stop the source
 * and drain the wire before they compare totals.
 */
#include "vie_channel.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/plat_clock.h"
#include "platform/os/plat_thread.h"
#include "vie_frames.h"
#include "vie_rtp.h"
#include "webrtc_video.h"

namespace {

using namespace std::chrono_literals;

// A VP8 packet's facts as the wire shows them.
struct Vp8Facts {
  // Apart from frame_start, the fields are filled only for a packet that begins a frame; for later
  // packets of the frame they keep these defaults.
  bool frame_start = false, key = false;
  int width = 0, height = 0;
};
// Returns false only when the RTP header or the VP8 descriptor doesn't parse. A packet from the
// middle of a frame gives true with frame_start false, so callers must check both.
bool vp8_facts(const uint8_t* p, size_t n, Vp8Facts& f) {
  vie::RtpHeader h;
  vie::Vp8Descriptor d;
  if (!vie::parse_rtp(p, n, h) || !vie::parse_vp8_descriptor(p + h.header_size, h.payload_size, d)) return false;
  // The start bit alone isn't enough: it marks the beginning of a partition, and a frame can have
  // several. Only the start of partition 0 is the start of the frame, where the frame's own header
  // with the key flag and size can be read.
  f.frame_start = d.start && d.partition == 0;
  if (f.frame_start)
    vie::vp8_frame_info(p + h.header_size + d.size, h.payload_size - d.size, f.key, f.width, f.height);
  return true;
}

// Carries one channel's packets to another channel (of the same engine or another),
// dropping every 20th RTP packet when lossy; counts what went by.
class Wire : public webrtc::Transport {
 public:
  // The wire borrows to_net and doesn't own it; with a null to_net it only records.
  Wire(webrtc::ViENetwork* to_net, int to) : net(to_net), peer(to) {}
  // Records the packet first and decides afterwards whether to pass it on, so packets, rtp, frames
  // and frame_keys also cover what is dropped or cut. The sender always gets len back and so can't
  // tell a lost packet from a delivered one.
  int SendPacket(int, const void* data, size_t len) override {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    Vp8Facts f;
    bool start_of_key = false;
    {
      // The lock covers the bookkeeping alone. Delivery below may run the peer's whole receive
      // path, and a Get from another thread, or a call that comes back to this wire, must not wait
      // for it.
      std::lock_guard<std::mutex> l(mu);
      packets.emplace_back(p, p + len);
      ++rtp;
      if (vp8_facts(p, len, f) && f.frame_start) {
        ++frames;
        if (f.key) ++keys, key_width = f.width, key_height = f.height;
        frame_keys.push_back(f.key);
        start_of_key = f.key;
      }
      // rtp has already been raised for this packet, so counting starts at 1 and the packets lost
      // are the 7th, 27th, 47th and so on. The loss test recomputes this same pattern; change both
      // together.
      if (lossy && rtp % 20 == 7) {
        ++dropped;
        return static_cast<int>(len);
      }
    }
    (void)start_of_key;
    if (!net || cut) return static_cast<int>(len);
    if (async) {
      {
        // The queue takes a copy of the bytes, as delivery happens after this call has returned.
        std::lock_guard<std::mutex> l(queue_mu);
        queue.emplace_back(p, p + len);
      }
      queue_cv.notify_all();
    } else {
      net->ReceivedRTPPacket(peer, data, static_cast<int>(len), webrtc::PacketTime());
    }
    return static_cast<int>(len);
  }
  // From now on RTP reaches the peer on a thread of its own, so that the sender's thread
  // only encodes (as between two hosts).
  void StartAsync() {
    async = true;
    worker = std::thread([this] {
      std::unique_lock<std::mutex> l(queue_mu);
      while (true) {
        // The predicate also covers packets queued before the thread got here, whose notification
        // nobody was waiting for.
        queue_cv.wait(l, [&] { return stop || !queue.empty(); });
        // Stop ends the worker only once the queue is empty, so what was queued before the stop
        // still gets delivered, in order.
        if (queue.empty() && stop) return;
        std::vector<uint8_t> p = std::move(queue.front());
        queue.pop_front();
        // Delivery runs unlocked, so the sender can go on queueing while the peer decodes.
        l.unlock();
        net->ReceivedRTPPacket(peer, p.data(), static_cast<int>(p.size()), webrtc::PacketTime());
        l.lock();
      }
    });
  }
  // Delivers what is queued and goes back to delivering on the sender's thread.
  void StopAsync() {
    // Without a running worker there is nothing to do, which makes a second call, such as the
    // destructor's after a test's own, harmless.
    if (!worker.joinable()) return;
    // Cleared before the worker is stopped, so that new packets take the direct path and the queue
    // can run dry.
    async = false;
    {
      // Setting stop under the queue's lock keeps it from falling between the worker's check of
      // the predicate and its going to sleep, where the notification would be lost and join would
      // hang.
      std::lock_guard<std::mutex> l(queue_mu);
      stop = true;
    }
    queue_cv.notify_all();
    worker.join();
    // A sender that had read async as true just before it was cleared may queue a packet after the
    // worker's last look. Such leftovers are delivered here, on the caller's thread.
    std::lock_guard<std::mutex> l(queue_mu);
    for (const std::vector<uint8_t>& p : queue)
      net->ReceivedRTPPacket(peer, p.data(), static_cast<int>(p.size()), webrtc::PacketTime());
    queue.clear();
    // Lets StartAsync be called again; with stop left true a new worker would return as soon as
    // its queue was empty.
    stop = false;
  }
  ~Wire() override { StopAsync(); }
  std::atomic<bool> async{false};
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<std::vector<uint8_t>> queue;
  bool stop = false;
  std::thread worker;
  int SendRTCPPacket(int, const void* data, size_t len) override {
    // Counted once the peer has it, so that a count seen means the peer acted on it.
    if (net && !cut) net->ReceivedRTCPPacket(peer, data, static_cast<int>(len));
    vie::RtcpInfo info;
    // A packet that doesn't parse has still been passed to the peer, but it isn't counted.
    if (vie::parse_rtcp(static_cast<const uint8_t*>(data), len, info)) {
      std::lock_guard<std::mutex> l(mu);
      ++rtcp;
      plis += static_cast<int>(info.pli_media.size());
      firs += static_cast<int>(info.fir_media.size());
      // Both halves of the comma expression depend on the if. blocks therefore counts RTCP packets
      // that carry at least one report block, not the blocks themselves, and last_block is the
      // last one of the newest such packet.
      if (!info.blocks.empty()) last_block = info.blocks.back(), blocks++;
    }
    return static_cast<int>(len);
  }
  // Reads any of the int counters under the lock, as in Get(&Wire::plis). Don't call it with mu
  // held: the mutex isn't recursive.
  int Get(int Wire::*field) {
    std::lock_guard<std::mutex> l(mu);
    return this->*field;
  }
  webrtc::ViENetwork* net;
  int peer;
  std::atomic<bool> lossy{false}, cut{false};
  std::mutex mu;
  std::vector<std::vector<uint8_t>> packets;
  // One entry per frame start, in sending order, so the index is the frame's number on this wire.
  std::vector<bool> frame_keys;
  int rtp = 0, rtcp = 0, dropped = 0, frames = 0, keys = 0, plis = 0, firs = 0, blocks = 0;
  int key_width = 0, key_height = 0;
  vie::ReportBlock last_block;
};

// The left edge of the test pattern's moving square (it moves 8 pixels a frame).
int box_x(const uint8_t* y, int width, int height) {
  // Works out the row through the middle of the square, below the colour bars. For 640x480 the
  // bars take 360 rows and the box is 60 high, so the row is 360 + (480 - 360 - 60) / 2 + 30 =
  // 420.
  const int bars_h = height * 3 / 4, box = std::max(8, height / 8);
  const int row = bars_h + (height - bars_h - box) / 2 + box / 2;
  // The first luma value above 128 on that row is taken as the left edge; -1 means that none was
  // found.
  for (int x = 0; x < width; ++x)
    if (y[row * width + x] > 128) return x;
  return -1;
}

// Stores each delivered frame's byte count, timestamp and, for I420, the position of the square.
// Waiting tests are woken through cv.
class FrameRenderer : public webrtc::ExternalRenderer {
 public:
  int FrameSizeChange(unsigned w, unsigned h, unsigned) override {
    std::lock_guard<std::mutex> l(mu);
    sizes.push_back({static_cast<int>(w), static_cast<int>(h)});
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return 0;
  }
  int DeliverFrame(unsigned char* buf, int size, uint32_t ts, int64_t, void*) override {
    std::lock_guard<std::mutex> l(mu);
    frame_sizes.push_back(size);
    stamps.push_back(ts);
    // The square can only be read from a buffer laid out as I420. For 640x480 that is 460800
    // bytes; an ARGB frame of 1228800 bytes fails the comparison and leaves boxes alone.
    if (size == width * height * 3 / 2) boxes.push_back(box_x(buf, width, height));
    cv.notify_all();
    return 0;
  }
  bool IsTextureSupported() override { return false; }
  size_t Frames() {
    std::lock_guard<std::mutex> l(mu);
    return stamps.size();
  }
  // n is the total since the renderer was made, not a number of further frames, so it succeeds at
  // once if they are already there. Returns false when the bound runs out.
  bool WaitFrames(size_t n, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, bound, [&] { return stamps.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, int>> sizes;
  std::vector<int> frame_sizes, boxes;
  std::vector<uint32_t> stamps;
  int width = 0, height = 0;
};

// One object can be registered as encoder and decoder observer together. out and in hold one (fps,
// bps) pair per rate callback, in the order of arrival.
class RateObserver : public webrtc::ViEEncoderObserver, public webrtc::ViEDecoderObserver {
 public:
  void OutgoingRate(int, unsigned fps, unsigned bps) override {
    std::lock_guard<std::mutex> l(mu);
    out.push_back({fps, bps});
  }
  void SuspendChange(int, bool) override {}
  void IncomingCodecChanged(int, const webrtc::VideoCodec& c) override {
    std::lock_guard<std::mutex> l(mu);
    codecs.push_back(c.plName);
  }
  void IncomingRate(int, unsigned fps, unsigned bps) override {
    std::lock_guard<std::mutex> l(mu);
    in.push_back({fps, bps});
  }
  void DecoderTiming(int, int, int, int, int, int, int) override {
    std::lock_guard<std::mutex> l(mu);
    ++timings;
  }
  void RequestNewKeyFrame(int) override {
    std::lock_guard<std::mutex> l(mu);
    ++key_requests;
  }
  std::mutex mu;
  std::vector<std::pair<unsigned, unsigned>> out, in;
  std::vector<std::string> codecs;
  int timings = 0, key_requests = 0;
};

// Counts calls and, in bad, those whose byte count doesn't fit an I420 picture of the given width
// and height; a 64x48 picture, for example, must come with 4608 bytes. width and height are those
// of the latest call.
class FrameSizeFilter : public webrtc::ViEEffectFilter {
 public:
  int Transform(int size, unsigned char*, int64_t, unsigned, unsigned w, unsigned h) override {
    std::lock_guard<std::mutex> l(mu);
    ++calls;
    if (static_cast<size_t>(size) != vie::i420_size(static_cast<int>(w), static_cast<int>(h))) ++bad;
    width = w;
    height = h;
    return size;
  }
  std::mutex mu;
  int calls = 0, bad = 0;
  unsigned width = 0, height = 0;
};

webrtc::VideoCodec vp8(int w, int h, int fps, unsigned kbps) {
  webrtc::VideoCodec c;
  // Every setting not assigned below is zero.
  memset(&c, 0, sizeof c);
  c.codecType = webrtc::kVideoCodecVP8;
  strcpy(c.plName, "VP8");
  c.plType = 100;
  c.width = static_cast<uint16_t>(w);
  c.height = static_cast<uint16_t>(h);
  // Start and maximum are the same, so the encoder begins at its ceiling instead of working up to
  // it.
  c.startBitrate = kbps;
  c.maxBitrate = kbps;
  c.minBitrate = 30;
  // The field is an unsigned char, so fps must stay within 255.
  c.maxFramerate = static_cast<unsigned char>(fps);
  return c;
}

// Two channels of one engine, a sending to b.
class VieChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = webrtc::VideoEngine::CreateReal();
    base = webrtc::ViEBase::GetInterface(engine);
    codec = webrtc::ViECodec::GetInterface(engine);
    ext = webrtc::ViEExternalCodec::GetInterface(engine);
    net = webrtc::ViENetwork::GetInterface(engine);
    rtp = webrtc::ViERTP_RTCP::GetInterface(engine);
    render = webrtc::ViERender::GetInterface(engine);
    capture = webrtc::ViECapture::GetInterface(engine);
    image = webrtc::ViEImageProcess::GetInterface(engine);
    ASSERT_EQ(base->CreateChannel(a), 0);
    ASSERT_EQ(base->CreateChannel(b), 0);
    // Each wire is given the id of the channel it leads to, so both channels must exist by now.
    a_to_b.reset(new Wire(net, b));
    b_to_a.reset(new Wire(net, a));
    ASSERT_EQ(net->RegisterSendTransport(a, *a_to_b), 0);
    ASSERT_EQ(net->RegisterSendTransport(b, *b_to_a), 0);
  }
  // Interfaces are released before the engine is deleted. The wires are fixture members and are
  // destroyed only after this, so a channel has a valid transport up to Delete; a test that used
  // StartAsync must call StopAsync itself while net is still usable.
  void TearDown() override {
    for (webrtc::ViEInterface* i : std::initializer_list<webrtc::ViEInterface*>{base, codec, ext, net, rtp, render, capture, image})
      i->Release();
    webrtc::VideoEngine::Delete(engine);
    // The switch takes no engine, so it would otherwise stay on for the tests that follow.
    webrtc::video_enable_test_camera(false);
  }
  // A failed ASSERT here returns from this helper only; the calling test goes on and fails at its
  // own checks.
  void Vp8Pair(int w, int h, int fps, unsigned kbps) {
    ASSERT_EQ(codec->SetSendCodec(a, vp8(w, h, fps, kbps)), 0);
    ASSERT_EQ(codec->SetReceiveCodec(b, vp8(w, h, fps, kbps)), 0);
    ASSERT_EQ(base->StartSend(a), 0);
    ASSERT_EQ(base->StartReceive(b), 0);
    ASSERT_EQ(base->StartReceive(a), 0);  // for b's reports
  }
  int TestCamera() {
    webrtc::video_enable_test_camera(true);
    capture->NumberOfCaptureDevices();
    int id = -1;
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(capture->AllocateCaptureDevice(vie::kTestCameraId, static_cast<unsigned>(strlen(vie::kTestCameraId)), id), 0);
    return id;
  }
  webrtc::CaptureCapability Cap(int w, int h, int fps) {
    webrtc::CaptureCapability c;
    c.width = w;
    c.height = h;
    c.maxFPS = fps;
    c.rawType = webrtc::kVideoUnknown;
    return c;
  }
  // Frames of the test pattern straight into a's encoder, paced at fps.
  void Feed(int from, int count, int w, int h, int fps, const std::function<void(int)>& before = nullptr,
            bool noisy = false) {
    // Encodes pictures from to from + count - 1 on the calling thread. before runs with the
    // picture's number just ahead of its encoding; fps 0 means no pacing.
    vie::I420Buffer pic;
    // Deadlines are counted from this one instant, so a slow encode shortens the next sleep and
    // the delay doesn't add up.
    const auto start = std::chrono::steady_clock::now();
    // The fixed seed makes the noise the same in every run, while it moves on from picture to
    // picture. The shift by 27 leaves five bits, so a luma byte changes only in its low five bits;
    // the chroma planes aren't touched.
    uint32_t seed = 7;
    for (int n = from; n < from + count; ++n) {
      if (before) before(n);
      vie::test_pattern(pic, w, h, static_cast<uint32_t>(n));
      // Noise the encoder cannot predict: frames of many packets.
      if (noisy)
        for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
          pic.data[i] ^= static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 27);
      // 3000 ticks of the 90 kHz clock are one frame at 30 fps, whatever the pacing. A second call
      // should carry on with from where the first stopped, so that timestamps keep rising.
      ASSERT_EQ(webrtc::video_send_frame(engine, a, pic.data.data(), w, h, 3000u * n), 0);
      // At 30 fps the first picture holds until 33333 microseconds after the start and the third
      // until 100000.
      if (fps) std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * (n - from + 1) / fps));
    }
  }
  webrtc::VideoEngine* engine = nullptr;
  webrtc::ViEBase* base = nullptr;
  webrtc::ViECodec* codec = nullptr;
  webrtc::ViEExternalCodec* ext = nullptr;
  webrtc::ViENetwork* net = nullptr;
  webrtc::ViERTP_RTCP* rtp = nullptr;
  webrtc::ViERender* render = nullptr;
  webrtc::ViECapture* capture = nullptr;
  webrtc::ViEImageProcess* image = nullptr;
  int a = -1, b = -1;
  std::unique_ptr<Wire> a_to_b, b_to_a;
};

TEST_F(VieChannels, CodecListAndChannelErrors) {
  ASSERT_EQ(codec->NumberOfCodecs(), 3);
  webrtc::VideoCodec c;
  ASSERT_EQ(codec->GetCodec(0, c), 0);
  EXPECT_STREQ(c.plName, "VP8");
  EXPECT_EQ(c.plType, 100);
  EXPECT_EQ(c.width, 352);
  EXPECT_EQ(c.height, 288);
  EXPECT_EQ(c.startBitrate, 300u);
  EXPECT_EQ(c.minBitrate, 30u);
  EXPECT_EQ(c.maxBitrate, 2000u);
  EXPECT_EQ(c.maxFramerate, 30);
  ASSERT_EQ(codec->GetCodec(1, c), 0);
  EXPECT_STREQ(c.plName, "red");
  EXPECT_EQ(c.plType, 116);
  ASSERT_EQ(codec->GetCodec(2, c), 0);
  EXPECT_STREQ(c.plName, "ulpfec");
  EXPECT_EQ(c.plType, 117);
  EXPECT_EQ(codec->GetCodec(3, c), -1);
  // The table below relies on these ids: it deletes channel 1, which is b, by number.
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);

  // The rows run in order on the same engine and leave their effects behind. "not receiving" has
  // to come before "no RTCP", whose call starts receiving on a, and from the second row on channel
  // b is gone.
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  } cases[] = {
      {"StartSend on no channel", [&] { return base->StartSend(7); }, webrtc::kViEBaseInvalidChannelId},
      {"DeleteChannel twice", [&] { return base->DeleteChannel(1), base->DeleteChannel(1); }, webrtc::kViEBaseInvalidChannelId},
      {"SetSendCodec on no channel", [&] { return codec->SetSendCodec(9, vp8(640, 480, 30, 500)); },
       webrtc::kViECodecInvalidChannelId},
      {"zero size", [&] { return codec->SetSendCodec(a, vp8(0, 480, 30, 500)); }, webrtc::kViECodecInvalidCodec},
      {"FEC on", [&] { return rtp->SetFECStatus(a, true, 116, 117); }, webrtc::kViERtpRtcpNotSupported},
      {"transport twice", [&] { return net->RegisterSendTransport(a, *a_to_b); }, webrtc::kViENetworkTransportAlreadyRegistered},
      {"not receiving", [&] { return net->ReceivedRTPPacket(a, "\x80\x64\0\1\0\0\0\0\0\0\0\1x", 13, webrtc::PacketTime()); },
       webrtc::kViENetworkNotReceiving},
      {"no RTCP", [&] { return base->StartReceive(a), net->ReceivedRTCPPacket(a, "junk", 4); }, webrtc::kViENetworkInvalidArgument},
      {"audio not connected", [&] { return base->DisconnectAudioChannel(a); }, webrtc::kViEBaseAudioChannelNotConnected},
      {"no report yet", [&] {
         unsigned short f;
         unsigned cl, em, j;
         int rtt;
         return rtp->GetReceivedRTCPStatistics(a, f, cl, em, j, rtt);
       }, webrtc::kViERtpRtcpInvalidArgument},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.call(), -1) << k.what;
    EXPECT_EQ(base->LastError(), k.error) << k.what;
  }
  // Only switching FEC on is refused; switching it off succeeds.
  EXPECT_EQ(rtp->SetFECStatus(a, false, 0, 0), 0);
  // With an audio channel connected, the disconnect that failed in the table now works.
  EXPECT_EQ(base->ConnectAudioChannel(a, 3), 0);
  EXPECT_EQ(base->DisconnectAudioChannel(a), 0);
  EXPECT_EQ(rtp->SetRembStatus(a, true, true), 0);
  // The lowest free id comes back.
  int again = -1;
  EXPECT_EQ(base->CreateChannel(again), 0);
  // The table deleted channel 1 while 0 is still in use, so 1 is the lowest free id.
  EXPECT_EQ(again, 1);
}

// Keeps each trace line as a string of the given length, not relying on a terminating zero.
class TraceLines : public webrtc::TraceCallback {
 public:
  void Print(int, const char* m, int n) override {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(m, static_cast<size_t>(n));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(VieChannels, Vp9IsNotBuiltAndSaysSo) {
  TraceLines lines;
  webrtc::VideoEngine::SetTraceCallback(&lines);
  webrtc::VideoEngine::SetTraceFilter(0xffff);
  webrtc::VideoCodec c = vp8(640, 480, 30, 500);
  strcpy(c.plName, "VP9");
  c.codecType = webrtc::kVideoCodecVP9;
  c.plType = 101;
  EXPECT_EQ(codec->SetSendCodec(a, c), -1);
  EXPECT_EQ(base->LastError(), webrtc::kViECodecNotSupported);
  EXPECT_EQ(codec->SetReceiveCodec(b, c), -1);
  // The callback must be taken away before lines goes out of scope, and the loop below reads lines
  // without its lock.
  webrtc::VideoEngine::SetTraceCallback(nullptr);
  webrtc::VideoEngine::SetTraceFilter(0);
  // At column 34 a trace line names the channel. Only those of channel 0, which is a, are counted,
  // so a message about the refusal on b (channel 1) doesn't raise the number.
  int found = 0;
  for (const std::string& l : lines.lines)
    if (l.find("VP9 not supported") != std::string::npos && l.compare(34, 8, "ViE ch:0") == 0) ++found;
  EXPECT_EQ(found, 1);
}

// The camera at 640x480/30 through VP8 to the far renderer, with rates and reports.
TEST_F(VieChannels, Vp8LoopFromTheTestCamera) {
  Vp8Pair(640, 480, 30, 768);
  a_to_b->StartAsync();
  FrameRenderer r;
  ASSERT_EQ(render->AddRenderer(b, webrtc::kVideoI420, &r), 0);
  ASSERT_EQ(render->StartRender(b), 0);
  RateObserver obs;
  ASSERT_EQ(codec->RegisterEncoderObserver(a, obs), 0);
  ASSERT_EQ(codec->RegisterDecoderObserver(b, obs), 0);
  // A channel takes one decoder observer; the second registration is refused, even for the same
  // object.
  EXPECT_EQ(codec->RegisterDecoderObserver(b, obs), -1);
  const int cam = TestCamera();
  ASSERT_EQ(capture->StartCapture(cam, Cap(640, 480, 30)), 0);
  ASSERT_EQ(capture->ConnectCaptureDevice(cam, a), 0);
  // Start-up time is kept out of the measured span by waiting for the first picture.
  ASSERT_TRUE(r.WaitFrames(1, 5000ms));
  const size_t first = r.Frames();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2200ms);
  const size_t got = r.Frames() - first;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The order matters for the equality below: first no new pictures, then everything queued is
  // delivered, and only then are the two totals read.
  ASSERT_EQ(capture->StopCapture(cam), 0);
  a_to_b->StopAsync();
  const int captured = webrtc::video_channel_capture_frames(engine, a);
  // Every picture the camera delivered gets through, so the far end sees the camera's
  // rate: 25 or more a second by the pictures' own timestamps, whenever the camera kept
  // its 30 (on a machine too loaded for that, the camera is what is slow).
  EXPECT_EQ(static_cast<int>(r.Frames()), captured);
  double stream_rate = 0;
  {
    std::lock_guard<std::mutex> l(r.mu);
    // n pictures span n - 1 intervals: 61 stamps across 180000 ticks give 60 * 90000 / 180000 =
    // 30. The unsigned subtraction stays right when the 32-bit timestamp wraps.
    if (r.stamps.size() > 1)
      stream_rate = (r.stamps.size() - 1) * 90000.0 / static_cast<uint32_t>(r.stamps.back() - r.stamps.front());
  }
  // Half a second is added for the time the camera ran outside the measured span. With secs at 2.2
  // the stricter check applies from 76 captured pictures on.
  if (captured / (secs + 0.5) >= 28) {
    EXPECT_GE(stream_rate, 25.0) << got << " frames in " << secs << " s";
  }
  {
    std::lock_guard<std::mutex> l(r.mu);
    ASSERT_FALSE(r.sizes.empty());
    EXPECT_EQ(r.sizes[0], std::make_pair(640, 480));
    // 640 * 480 * 3 / 2, the size of an I420 picture.
    for (int s : r.frame_sizes) EXPECT_EQ(s, 460800);
    // The difference is taken as signed so that a wrap still counts as forward: from 0xfffffff0 to
    // 0x10 is +32.
    for (size_t i = 1; i < r.stamps.size(); ++i) EXPECT_GT(static_cast<int32_t>(r.stamps[i] - r.stamps[i - 1]), 0);
    // The square moves forward from one picture to the next: counter order.
    int backwards = 0;
    for (size_t i = 1; i < r.boxes.size(); ++i) {
      // Movement is taken modulo the width. A jump from 632 to 0 gives 8, a normal step, while
      // going back by 8 gives 632, which is over half the width and counts as backwards.
      const int step = ((r.boxes[i] - r.boxes[i - 1]) % 640 + 640) % 640;
      if (r.boxes[i] < 0 || step == 0 || step > 320) ++backwards;
    }
    EXPECT_EQ(backwards, 0);
  }
  {
    std::lock_guard<std::mutex> l(obs.mu);
    // Once a second (the run took more than two), each second's own counts.
    ASSERT_GE(obs.out.size(), 2u);
    ASSERT_GE(obs.in.size(), 2u);
    EXPECT_LE(obs.out.size(), 6u);
    // Each entry must hold its own second only. The sum may miss frames sent after the last
    // report, but it can't exceed the total; running totals such as 30 and 60 would add up to 90
    // for 60 frames and fail.
    unsigned sent = 0, decoded = 0;
    for (const auto& o : obs.out) sent += o.first;
    for (const auto& i : obs.in) decoded += i.first;
    EXPECT_GT(obs.out[1].first, 0u);
    EXPECT_GT(obs.out[1].second, 0u);
    EXPECT_GT(obs.in[1].first, 0u);
    EXPECT_GT(obs.in[1].second, 0u);
    EXPECT_LE(sent, static_cast<unsigned>(a_to_b->Get(&Wire::frames)));
    EXPECT_LE(decoded, r.Frames());
    EXPECT_GE(obs.timings, 2);
    // The codec is announced once, not with each frame.
    ASSERT_EQ(obs.codecs.size(), 1u);
    EXPECT_EQ(obs.codecs[0], "VP8");
  }
  unsigned key = 0, delta = 0, rkey = 0, rdelta = 0;
  EXPECT_EQ(codec->GetSendCodecStatistics(a, key, delta), 0);
  EXPECT_EQ(codec->GetReceiveCodecStatistics(b, rkey, rdelta), 0);
  EXPECT_GE(key, 1u);
  EXPECT_EQ(key + delta, static_cast<unsigned>(a_to_b->Get(&Wire::frames)));
  EXPECT_EQ(rkey + rdelta, r.Frames());
  EXPECT_EQ(codec->DeregisterEncoderObserver(a), 0);
  EXPECT_EQ(codec->DeregisterEncoderObserver(a), -1);
}

// 5 % of the RTP packets lost: PLIs, key frames after them, and the reports.
TEST_F(VieChannels, LossBringsPliKeyFramesAndTheReportsTellIt) {
  // Many packets a second, so that a report's fraction lost is near the wire's 5 %.
  Vp8Pair(640, 480, 30, 2000);
  ASSERT_EQ(rtp->SetKeyFrameRequestMethod(b, webrtc::kViEKeyFrameRequestPliRtcp), 0);
  FrameRenderer r;
  // ARGB output, so the frame sizes checked at the end are 640 * 480 * 4 = 1228800 bytes.
  ASSERT_EQ(render->AddRenderer(b, webrtc::kVideoARGB, &r), 0);
  ASSERT_EQ(render->StartRender(b), 0);
  RateObserver obs;
  ASSERT_EQ(codec->RegisterDecoderObserver(b, obs), 0);
  // Set before the first packet, so that the drop pattern can be recomputed from packet 1.
  a_to_b->lossy = true;
  // For each frame: the PLIs a had seen before it was encoded.
  std::vector<int> plis_before;
  Feed(0, 75, 640, 480, 30, [&](int) { plis_before.push_back(b_to_a->Get(&Wire::plis)); }, true);
  // What b reported while the stream ran is what the wire did.
  unsigned short fraction = 0;
  unsigned cumulative = 0, ext_max = 0, jitter = 0;
  int rtt = -1;
  ASSERT_EQ(rtp->GetReceivedRTCPStatistics(a, fraction, cumulative, ext_max, jitter, rtt), 0);
  EXPECT_NEAR(fraction, 13, 4);
  {
    // The reported total is exactly what the wire dropped up to the reported sequence number.
    std::lock_guard<std::mutex> l(a_to_b->mu);
    vie::RtpHeader h0;
    ASSERT_TRUE(vie::parse_rtp(a_to_b->packets[0].data(), a_to_b->packets[0].size(), h0));
    // Number of packets the report covers, counted from the first one sent. The cast keeps this
    // right across a wrap of the 16-bit sequence number: from 65500 to 99 is 135, plus one gives
    // 136. It holds for fewer than 65536 packets.
    const int upto = static_cast<uint16_t>(ext_max - h0.seq) + 1;
    int lost = 0;
    // i starts at 1 like the wire's own counter. With upto at 47, packets 7, 27 and 47 give 3
    // lost.
    for (int i = 1; i <= upto && i <= static_cast<int>(a_to_b->packets.size()); ++i) lost += i % 20 == 7;
    EXPECT_EQ(static_cast<int>(cumulative), lost) << "of " << upto;
    // More than 200 packets mean at least ten drops, so the exact match above isn't won on an
    // empty or tiny report.
    EXPECT_GT(upto, 200);
  }
  const int dropped = a_to_b->Get(&Wire::dropped);
  // The last report can be older than the last drops, so it may be behind the wire's total but
  // never ahead of it.
  EXPECT_LE(static_cast<int>(cumulative), dropped);
  EXPECT_GE(static_cast<int>(cumulative), dropped / 2);
  // rtt started at -1, so a value of 0 or more shows that the call filled it in.
  EXPECT_GE(rtt, 0);
  EXPECT_LT(rtt, 200);
  std::this_thread::sleep_for(300ms);
  webrtc::video_run_periodic(engine);
  ASSERT_GT(b_to_a->Get(&Wire::plis), 0);
  {
    std::lock_guard<std::mutex> l(a_to_b->mu);
    // The comparison by index needs exactly one frame on the wire per picture fed. Frames whose
    // first packet was dropped are in the list too, as the wire notes them before dropping.
    ASSERT_EQ(a_to_b->frame_keys.size(), plis_before.size());
    int checked = 0;
    // A rise between entries i - 1 and i means the PLI came in after picture i - 1 was handed over
    // and before picture i was.
    for (size_t i = 1; i < plis_before.size(); ++i)
      if (plis_before[i] > plis_before[i - 1]) {
        // A PLI that arrived while the frame before was being encoded made that one key.
        EXPECT_TRUE(a_to_b->frame_keys[i] || a_to_b->frame_keys[i - 1]) << "frame " << i << " after a PLI";
        ++checked;
      }
    // Keeps the test from passing when no PLI arrived between two pictures.
    EXPECT_GT(checked, 0);
  }
  {
    std::lock_guard<std::mutex> l(obs.mu);
    EXPECT_GT(obs.key_requests, 0);
  }
  unsigned bs = 0, ps = 0, br = 0, pr = 0;
  ASSERT_EQ(rtp->GetRTPStatistics(a, bs, ps, br, pr), 0);
  // The sender counts every packet, including those the wire dropped; the receiver's count further
  // down has to be lower by exactly the dropped ones.
  EXPECT_EQ(static_cast<int>(ps), a_to_b->Get(&Wire::rtp));
  EXPECT_GT(bs, ps * 100);
  ASSERT_EQ(rtp->GetRTPStatistics(b, bs, ps, br, pr), 0);
  EXPECT_EQ(static_cast<int>(pr), a_to_b->Get(&Wire::rtp) - dropped);
  {
    std::lock_guard<std::mutex> l(r.mu);
    ASSERT_FALSE(r.frame_sizes.empty());
    for (int s : r.frame_sizes) EXPECT_EQ(s, 1228800);
    // With 75 pictures fed and packets missing, some pictures must fail to be rendered.
    EXPECT_LT(r.frame_sizes.size(), 75u);
  }
}

// A fake external codec: three images a picture; the decoder records what it gets.
class FakeEncoder : public webrtc::VideoEncoder {
 public:
  int32_t InitEncode(const webrtc::VideoCodec* c, int32_t, uint32_t) override {
    inits++;
    width = c->width;
    return 0;
  }
  // Must be called before Encode, which uses cb without checking it.
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* c) override {
    cb = c;
    return 0;
  }
  int32_t Release() override {
    releases++;
    return 0;
  }
  int32_t Encode(const webrtc::I420VideoFrame& f, const webrtc::CodecSpecificInfo*,
                 const std::vector<webrtc::FrameType>* types) override {
    // Without a list of types the picture is taken as a delta frame.
    const bool key = types && !types->empty() && (*types)[0] == webrtc::kVideoFrameKey;
    requests.push_back(key);
    EXPECT_EQ(f.width(), 320);
    const char* parts[] = {"first-part", "second", "end"};
    for (int i = 0; i < 3; ++i) {
      webrtc::EncodedImage img;
      std::string text = std::string(parts[i]) + std::to_string(requests.size());
      // The image points into text, which lives only until the end of this loop round, so its
      // bytes are valid just for the call to Encoded. sent keeps a copy for the test to compare.
      img._buffer = reinterpret_cast<uint8_t*>(&text[0]);
      img._length = img._size = text.size();
      img._timeStamp = f.timestamp();
      // On a key picture only the last of the three images is marked as key, which lets the test
      // see that the mark goes out per image.
      img._frameType = i == 2 && key ? webrtc::kVideoFrameKey : webrtc::kVideoFrameDelta;
      sent.push_back(text);
      cb->Encoded(img, nullptr);
    }
    return 0;
  }
  int32_t SetChannelParameters(uint32_t, int) override { return 0; }
  int32_t SetRates(uint32_t, uint32_t) override { return 0; }
  int32_t SetPeriodicKeyFrames(bool) override { return 0; }
  int32_t CodecConfigParameters(uint8_t*, int32_t) override { return 0; }
  webrtc::EncodedImageCallback* cb = nullptr;
  int inits = 0, releases = 0, width = 0;
  std::vector<bool> requests;
  std::vector<std::string> sent;
};

// Hands a picture to the callback from inside Decode, so by the time Decode returns the engine's
// decoded-frame handling has been called.
class FakeDecoder : public webrtc::VideoDecoder {
 public:
  int32_t InitDecode(const webrtc::VideoCodec*, int32_t) override { return ++inits, 0; }
  int32_t Decode(const webrtc::EncodedImage& img, bool, const webrtc::CodecSpecificInfo*, int64_t) override {
    images.emplace_back(reinterpret_cast<const char*>(img._buffer), img._length);
    keys.push_back(img._frameType == webrtc::kVideoFrameKey);
    stamps.push_back(img._timeStamp);
    // A small grey picture for the renderers.
    std::vector<uint8_t> y(64 * 48, 100), uv(32 * 24, 128);
    webrtc::I420VideoFrame f;
    // The sizes fit the strides: 64 * 48 = 3072 luma bytes and 32 * 24 = 768 for each chroma
    // plane.
    f.CreateFrame(static_cast<int>(y.size()), y.data(), static_cast<int>(uv.size()), uv.data(), static_cast<int>(uv.size()),
                  uv.data(), 64, 48, 64, 32, 32);
    f.set_timestamp(img._timeStamp);
    cb->Decoded(f);
    return 0;
  }
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* c) override {
    cb = c;
    return 0;
  }
  int32_t Release() override { return ++releases, 0; }
  int32_t Reset() override { return 0; }
  int32_t SetCodecConfigParameters(const uint8_t*, int32_t) override { return 0; }
  webrtc::VideoDecoder* Copy() override { return nullptr; }
  webrtc::DecodedImageCallback* cb = nullptr;
  int inits = 0, releases = 0;
  std::vector<std::string> images;
  std::vector<bool> keys;
  std::vector<uint32_t> stamps;
};

// The width of 320 has to match the check in FakeEncoder::Encode and the size given to Feed.
webrtc::VideoCodec generic(int pt) {
  webrtc::VideoCodec c;
  memset(&c, 0, sizeof c);
  c.codecType = webrtc::kVideoCodecGeneric;
  strcpy(c.plName, "H.264");
  c.plType = static_cast<unsigned char>(pt);
  c.width = 320;
  c.height = 240;
  c.startBitrate = 100;
  c.minBitrate = 30;
  c.maxFramerate = 30;
  return c;
}

// Builds an RTP packet whose payload is one header byte, a four-byte start code and then the data.
// The receiver must strip the header byte and leave the start code in.
std::vector<uint8_t> generic_packet(uint16_t seq, uint32_t ts, bool marker, uint8_t hdr, const std::string& data) {
  std::vector<uint8_t> p;
  vie::write_rtp(p, marker, 108, seq, ts, 0x1234);
  p.push_back(hdr);
  p.insert(p.end(), {0, 0, 0, 1});
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

TEST_F(VieChannels, ExternalCodecPathBothWays) {
  FakeEncoder enc;
  FakeDecoder dec;
  // Registered before SetSendCodec picks payload type 108, so that the engine sets up this
  // encoder; inits at 1 confirms it.
  ASSERT_EQ(ext->RegisterExternalSendCodec(a, 108, &enc, false), 0);
  EXPECT_EQ(ext->RegisterExternalSendCodec(a, 108, &enc, false), -1);
  ASSERT_EQ(codec->SetSendCodec(a, generic(108)), 0);
  EXPECT_EQ(enc.inits, 1);
  ASSERT_EQ(base->StartSend(a), 0);
  a_to_b->cut = true;  // a's packets are read here, b gets the test's own
  Feed(0, 2, 320, 240, 0);
  {
    std::lock_guard<std::mutex> l(a_to_b->mu);
    // Two pictures of three images each, with every image in a packet of its own.
    ASSERT_EQ(a_to_b->packets.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      vie::RtpHeader h;
      const std::vector<uint8_t>& p = a_to_b->packets[i];
      ASSERT_TRUE(vie::parse_rtp(p.data(), p.size(), h));
      EXPECT_EQ(h.payload_type, 108);
      const uint8_t hdr = p[h.header_size];
      EXPECT_TRUE(hdr & vie::kGenericFirstBit);
      // Only the first picture was asked for as a key frame; its last image says so.
      EXPECT_EQ((hdr & vie::kGenericKeyBit) != 0, i == 2) << i;
      EXPECT_EQ(std::string(p.begin() + static_cast<long>(h.header_size) + 1, p.end()), enc.sent[i]);
    }
  }
  ASSERT_EQ(enc.requests.size(), 2u);
  EXPECT_TRUE(enc.requests[0]);
  EXPECT_FALSE(enc.requests[1]);
  // A FIR from the far end: the next picture is asked for as a key frame.
  unsigned ssrc = 0;
  // The FIR has to name the SSRC that a sends with.
  ASSERT_EQ(rtp->GetLocalSSRC(a, ssrc), 0);
  ASSERT_EQ(base->StartReceive(a), 0);
  std::vector<uint8_t> fir;
  // A compound RTCP packet begins with a report, so an empty one goes ahead of the FIR.
  vie::RtcpReport rr;
  rr.ssrc = 99;
  vie::write_rtcp_report(fir, rr);
  vie::write_fir(fir, 99, ssrc, 1);
  ASSERT_EQ(net->ReceivedRTCPPacket(a, fir.data(), static_cast<int>(fir.size())), 0);
  // Goes on from picture 2 to keep the timestamps rising. Of the two pictures only the first may
  // be asked for as key: one FIR gives one key frame.
  Feed(2, 2, 320, 240, 0);
  ASSERT_EQ(enc.requests.size(), 4u);
  EXPECT_TRUE(enc.requests[2]);
  EXPECT_FALSE(enc.requests[3]);

  // Receiving: packets of one timestamp as the media leg builds them reach the decoder
  // joined, without their header bytes.
  ASSERT_EQ(codec->SetReceiveCodec(b, generic(108)), 0);
  ASSERT_EQ(ext->RegisterExternalReceiveCodec(b, 108, &dec, false, 0), 0);
  EXPECT_EQ(dec.inits, 1);
  FrameSizeFilter filter;
  ASSERT_EQ(image->RegisterRenderEffectFilter(b, filter), 0);
  ASSERT_EQ(base->StartReceive(b), 0);
  // The length is given because the text begins with zeros; without it the string would come out
  // empty.
  const std::string sc("\0\0\0\1", 4);
  struct In {
    uint16_t seq;
    uint32_t ts;
    bool marker;
    // The lowest bit marks a key packet: alone in its picture, IDR2 with 0x03 is accepted after
    // the loss and P3 with 0x02 isn't. The PPS packet lacks the bit, and its picture is a key
    // frame all the same.
    uint8_t hdr;
    const char* data;
  } in[] = {
      {10, 9000, false, 0x03, "SPS"}, {11, 9000, false, 0x02, "PPS"}, {12, 9000, true, 0x03, "IDR"},
      {13, 12000, false, 0x02, "P1a"}, {14, 12000, true, 0x00, "P1b"},
      // 15 lost: the picture of 15000 is dropped and a key frame asked for
      {16, 15000, true, 0x00, "P2b"},
      {17, 18000, true, 0x02, "P3"},  // no key yet: dropped
      {18, 21000, true, 0x03, "IDR2"},
  };
  for (const In& k : in) {
    std::vector<uint8_t> p = generic_packet(k.seq, k.ts, k.marker, k.hdr, k.data);
    ASSERT_EQ(net->ReceivedRTPPacket(b, p.data(), static_cast<int>(p.size()), webrtc::PacketTime()), 0);
  }
  // Five pictures went in and three come out: 9000, 12000 and 21000.
  ASSERT_EQ(dec.images.size(), 3u);
  EXPECT_EQ(dec.images[0], sc + "SPS" + sc + "PPS" + sc + "IDR");
  EXPECT_TRUE(dec.keys[0]);
  EXPECT_EQ(dec.images[1], sc + "P1a" + sc + "P1b");
  EXPECT_FALSE(dec.keys[1]);
  EXPECT_EQ(dec.images[2], sc + "IDR2");
  EXPECT_TRUE(dec.keys[2]);
  EXPECT_EQ(dec.stamps[2], 21000u);
  {
    std::lock_guard<std::mutex> l(filter.mu);
    // One call for each decoded picture, in the size FakeDecoder makes, not the 320x240 of the
    // codec setting.
    EXPECT_EQ(filter.calls, 3);
    EXPECT_EQ(filter.bad, 0);
    EXPECT_EQ(filter.width, 64u);
    EXPECT_EQ(filter.height, 48u);
  }
  webrtc::video_run_periodic(engine);
  // The engine's thread may be the one sending it.
  for (int i = 0; i < 100 && b_to_a->Get(&Wire::plis) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(b_to_a->Get(&Wire::plis), 1);
  EXPECT_LE(b_to_a->Get(&Wire::plis), 2);  // asked again only after 300 ms
  // A truncated generic packet (no header byte) and junk are dropped.
  std::vector<uint8_t> empty;
  // Only an RTP header and no payload: the call still returns 0, but nothing more reaches the
  // decoder.
  vie::write_rtp(empty, true, 108, 19, 24000, 0x1234);
  EXPECT_EQ(net->ReceivedRTPPacket(b, empty.data(), static_cast<int>(empty.size()), webrtc::PacketTime()), 0);
  EXPECT_EQ(dec.images.size(), 3u);

  // Deregistering makes the engine release the codec, exactly once, while the local object still
  // exists.
  EXPECT_EQ(ext->DeRegisterExternalReceiveCodec(b, 108), 0);
  EXPECT_EQ(dec.releases, 1);
  EXPECT_EQ(ext->DeRegisterExternalSendCodec(a, 108), 0);
  EXPECT_EQ(enc.releases, 1);
  EXPECT_EQ(ext->DeRegisterExternalSendCodec(a, 108), -1);
}

TEST_F(VieChannels, RedIsUnwrappedAndUlpfecDropped) {
  Vp8Pair(320, 240, 30, 300);
  // A further SetReceiveCodec adds a payload type and doesn't replace the earlier one: VP8 on 100
  // is still needed for what the RED packets carry.
  ASSERT_EQ(codec->SetReceiveCodec(b, [] {
    webrtc::VideoCodec c = vp8(320, 240, 30, 300);
    strcpy(c.plName, "red");
    c.codecType = webrtc::kVideoCodecRED;
    c.plType = 116;
    return c;
  }()), 0);
  ASSERT_EQ(codec->SetReceiveCodec(b, [] {
    webrtc::VideoCodec c = vp8(320, 240, 30, 300);
    strcpy(c.plName, "ulpfec");
    c.codecType = webrtc::kVideoCodecULPFEC;
    c.plType = 117;
    return c;
  }()), 0);
  // b must not see the plain packets; it gets only the rewrapped ones below.
  a_to_b->cut = true;
  Feed(0, 10, 320, 240, 0);
  std::vector<std::vector<uint8_t>> sent;
  {
    std::lock_guard<std::mutex> l(a_to_b->mu);
    sent = a_to_b->packets;
  }
  // Rewrapped as RED (with a redundant block before the primary one), with a FEC packet
  // after every frame, renumbered.
  uint16_t seq = 500;
  for (const std::vector<uint8_t>& p : sent) {
    vie::RtpHeader h;
    ASSERT_TRUE(vie::parse_rtp(p.data(), p.size(), h));
    std::vector<uint8_t> red;
    // The marker is carried over, as it still tells where a frame ends. The sequence number is new
    // because the FEC packets take numbers in between.
    vie::write_rtp(red, h.marker, 116, seq++, h.timestamp, h.ssrc);
    // The first four bytes are the redundant block's header: the top bit says another header
    // follows, 100 is the payload type, then come a timestamp offset of 0 and a length of 3. The
    // last byte, with the top bit clear, announces the primary block. The length must match the
    // three bytes added next.
    red.insert(red.end(), {0x80 | 100, 0x00, 0x00, 0x03, 100});
    red.insert(red.end(), {1, 2, 3});
    red.insert(red.end(), p.begin() + static_cast<long>(h.header_size), p.end());
    ASSERT_EQ(net->ReceivedRTPPacket(b, red.data(), static_cast<int>(red.size()), webrtc::PacketTime()), 0);
    if (h.marker) {
      std::vector<uint8_t> fec;
      // The FEC packet uses up a sequence number. If the receiver threw it away without noting
      // that number, the next frame would seem to follow a loss.
      vie::write_rtp(fec, false, 117, seq++, h.timestamp, h.ssrc);
      fec.insert(fec.end(), 20, 0xee);
      ASSERT_EQ(net->ReceivedRTPPacket(b, fec.data(), static_cast<int>(fec.size()), webrtc::PacketTime()), 0);
    }
  }
  unsigned key = 0, delta = 0;
  ASSERT_EQ(codec->GetReceiveCodecStatistics(b, key, delta), 0);
  // Each of the ten pictures is decoded, and the PLI count of 0 below shows that b saw no gap.
  EXPECT_EQ(key + delta, 10u);
  webrtc::video_run_periodic(engine);
  EXPECT_EQ(b_to_a->Get(&Wire::plis), 0);
}

// The test camera at 1280x720/15 connected to a channel; restart and render filter.
TEST_F(VieChannels, CaptureDeviceFeedsTheEncoder) {
  Vp8Pair(1280, 720, 15, 1500);
  a_to_b->StartAsync();
  FrameSizeFilter filter;
  ASSERT_EQ(image->RegisterRenderEffectFilter(b, filter), 0);
  const int cam = TestCamera();
  ASSERT_EQ(capture->StartCapture(cam, Cap(1280, 720, 15)), 0);
  ASSERT_EQ(capture->ConnectCaptureDevice(cam, a), 0);
  std::this_thread::sleep_for(2000ms);
  // The encoder sends what the camera delivers (15 a second when the machine keeps up).
  const int frames = a_to_b->Get(&Wire::frames);
  const int captured = webrtc::video_channel_capture_frames(engine, a);
  EXPECT_GE(frames, captured - 1);
  EXPECT_GE(frames, 2);
  // Two seconds at 15 fps are 30 frames, with a few more for the time around the sleep.
  EXPECT_LE(frames, 34);
  if (captured >= 24) {
    EXPECT_GE(frames, 24);
  }
  EXPECT_EQ(a_to_b->Get(&Wire::key_width), 1280);
  EXPECT_EQ(a_to_b->Get(&Wire::key_height), 720);
  ASSERT_EQ(capture->DisconnectCaptureDevice(a), 0);
  // Gives a frame already on its way time to go out. The 400 ms after it would hold about six more
  // pictures if the camera were still connected.
  std::this_thread::sleep_for(200ms);
  const int stopped = a_to_b->Get(&Wire::frames);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(a_to_b->Get(&Wire::frames), stopped);
  // Drained before filter and decoder totals are compared, so that no queued packet changes them
  // in between.
  a_to_b->StopAsync();
  {
    std::lock_guard<std::mutex> l(filter.mu);
    unsigned key = 0, delta = 0;
    ASSERT_EQ(codec->GetReceiveCodecStatistics(b, key, delta), 0);
    // Every decoded picture passes the render filter exactly once.
    EXPECT_EQ(static_cast<unsigned>(filter.calls), key + delta);
    EXPECT_GE(filter.calls, stopped - 1);
    EXPECT_EQ(filter.bad, 0);
    EXPECT_EQ(filter.width, 1280u);
    EXPECT_EQ(filter.height, 720u);
  }
  // Another capability: the send codec follows, the next frame is a key frame of it.
  ASSERT_EQ(capture->StopCapture(cam), 0);
  ASSERT_EQ(capture->StartCapture(cam, Cap(640, 480, 30)), 0);
  ASSERT_EQ(codec->SetSendCodec(a, vp8(640, 480, 30, 768)), 0);
  ASSERT_EQ(capture->ConnectCaptureDevice(cam, a), 0);
  // Waits up to two seconds for the first frame after the restart.
  for (int i = 0; i < 100 && a_to_b->Get(&Wire::frames) == stopped; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GT(a_to_b->Get(&Wire::frames), stopped);
  {
    std::lock_guard<std::mutex> l(a_to_b->mu);
    // Frames 0 to stopped - 1 came before the restart, so this index is the first one after it.
    EXPECT_TRUE(a_to_b->frame_keys[static_cast<size_t>(stopped)]);
    EXPECT_EQ(a_to_b->key_width, 640);
    EXPECT_EQ(a_to_b->key_height, 480);
  }
  ASSERT_EQ(capture->StopCapture(cam), 0);
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> l(filter.mu);
  // The receive codec on b was never set again, so the new size reached the filter from the stream
  // itself.
  EXPECT_EQ(filter.width, 640u);
}

// Create, unlike CreateReal in the fixture, gives an engine that accepts calls the real one
// refuses: switching FEC on succeeds here, and four codecs are listed instead of three.
TEST(VieNullChannels, EveryChannelCallSucceeds) {
  webrtc::VideoEngine* e = webrtc::VideoEngine::Create();
  webrtc::ViEBase* base = webrtc::ViEBase::GetInterface(e);
  webrtc::ViECodec* codec = webrtc::ViECodec::GetInterface(e);
  webrtc::ViERTP_RTCP* rtp = webrtc::ViERTP_RTCP::GetInterface(e);
  int ch = -1;
  ASSERT_EQ(base->CreateChannel(ch), 0);
  EXPECT_EQ(base->StartSend(ch), 0);
  EXPECT_EQ(codec->SetSendCodec(ch, vp8(640, 480, 30, 500)), 0);
  EXPECT_EQ(codec->SendKeyFrame(ch), 0);
  EXPECT_EQ(rtp->SetFECStatus(ch, true, 116, 117), 0);
  EXPECT_EQ(codec->NumberOfCodecs(), 4);
  // A 2x2 I420 picture has 4 luma and 2 chroma bytes. The temporary vector lives until the whole
  // call has finished.
  EXPECT_EQ(webrtc::video_send_frame(e, ch, std::vector<uint8_t>(6, 0).data(), 2, 2, 0), 0);
  base->Release();
  codec->Release();
  rtp->Release();
  webrtc::VideoEngine::Delete(e);
}

}  // namespace
