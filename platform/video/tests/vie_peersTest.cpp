// Our VP8 RTP read by ffmpeg, and GStreamer's VP8 RTP decoded by our receiver, on the
// loopback interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testsupport/peer_process.h"
#include "vie_frames.h"
#include "webrtc_video.h"

namespace {

using namespace std::chrono_literals;

// Binds to loopback and returns a descriptor the caller must close, or -1 when either the socket
// or the bind fails. Port 0 lets the kernel choose a free port, which local_port then reads back.
int udp_socket(int port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The address starts zeroed, so a failed getsockname gives port 0.
int local_port(int s) {
  sockaddr_in a = {};
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// An even port whose odd neighbour is free too (for a peer's RTP and RTCP).
int free_port_pair() {
  for (int i = 0; i < 50; ++i) {
    int s = udp_socket(0);
    int p = local_port(s);
    close(s);
    // Clearing the lowest bit rounds down to the even port, for example 40001 to 40000. That may
    // not be the port the kernel offered, so both neighbours are bound to prove them free.
    p &= ~1;
    int r = udp_socket(p), c = udp_socket(p + 1);
    const bool ok = r >= 0 && c >= 0;
    // The probes are closed before returning because the peer has to bind these ports itself.
    if (r >= 0) close(r);
    if (c >= 0) close(c);
    // Besides the reserved range, this bound rejects the 0 that a failed local_port gives.
    if (ok && p > 1024) return p;
  }
  return -1;
}

// Sends the engine's packets to a peer on loopback: RTP to the given port, RTCP to the next one.
// It never binds or receives. Both send methods ignore the channel and return what sendto does,
// the byte count or -1. The socket is owned here and closed by the destructor.
class UdpOut : public webrtc::Transport {
 public:
  explicit UdpOut(int port) : fd(socket(AF_INET, SOCK_DGRAM, 0)) {
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rtcp = to;
    rtcp.sin_port = htons(static_cast<uint16_t>(port + 1));
  }
  ~UdpOut() override { close(fd); }
  int SendPacket(int, const void* d, size_t n) override {
    return static_cast<int>(sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  }
  int SendRTCPPacket(int, const void* d, size_t n) override {
    return static_cast<int>(sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&rtcp), sizeof rtcp));
  }
  int fd;
  sockaddr_in to = {}, rtcp = {};
};

// Holds an engine with one channel and the interfaces the tests drive it through. The destructor
// releases those interfaces before deleting the engine they came from. An interface fetched
// elsewhere from the same engine needs its own Release.
class PeerEngine {
 public:
  PeerEngine() {
    engine = webrtc::VideoEngine::CreateReal();
    base = webrtc::ViEBase::GetInterface(engine);
    codec = webrtc::ViECodec::GetInterface(engine);
    net = webrtc::ViENetwork::GetInterface(engine);
    base->CreateChannel(ch);
  }
  ~PeerEngine() {
    base->Release();
    codec->Release();
    net->Release();
    webrtc::VideoEngine::Delete(engine);
  }
  webrtc::VideoEngine* engine;
  webrtc::ViEBase* base;
  webrtc::ViECodec* codec;
  webrtc::ViENetwork* net;
  int ch = -1;
};

webrtc::VideoCodec vp8_codec(int w, int h) {
  webrtc::VideoCodec c;
  // Fields not set below stay zero.
  memset(&c, 0, sizeof c);
  c.codecType = webrtc::kVideoCodecVP8;
  strcpy(c.plName, "VP8");
  // The payload type must equal the 100 in the SDP text and in the GStreamer pt option, or the two
  // sides won't match the stream.
  c.plType = 100;
  c.width = static_cast<uint16_t>(w);
  c.height = static_cast<uint16_t>(h);
  c.startBitrate = c.maxBitrate = 768;
  c.minBitrate = 30;
  c.maxFramerate = 30;
  return c;
}

TEST(ViePeers, FfmpegReadsOurVp8) {
  const int port = free_port_pair();
  ASSERT_GT(port, 0);
  const std::string dir = TEST_BINARY_DIR;
  const std::string sdp = dir + "/vp8.sdp", out = dir + "/vp8_out.y4m";
  {
    // The inner scope closes the stream, and so flushes the SDP to disk, before ffmpeg is started
    // on it.
    std::ofstream f(sdp);
    f << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=vp8\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " << port
      << " RTP/AVP 100\r\na=rtpmap:100 VP8/90000\r\n";
  }
  // Removes the output of an earlier run, which the probe could otherwise count as this one's.
  unlink(out.c_str());
  sp_test::PeerOptions opt;
  opt.limit = 60;
  opt.output = dir + "/ffmpeg_vp8.log";
  opt.nullInput = true;
  // ffmpeg ends by itself after 60 frames, and that is what stops the sending loop below.
  sp_test::PeerProcess ff({"ffmpeg", "-hide_banner", "-loglevel", "warning", "-protocol_whitelist", "file,udp,rtp",
                           "-i", sdp, "-frames:v", "60", "-y", out},
                          opt);
  ASSERT_TRUE(ff.Started());
  // UDP packets sent before the peer listens are lost, the opening key frame among them, so wait
  // up to 200 * 50 ms = 10 s.
  for (int i = 0; i < 200 && !sp_test::loopback_port_taken(port, true); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(sp_test::loopback_port_taken(port, true)) << "ffmpeg did not listen";
  PeerEngine e;
  UdpOut udp(port);
  ASSERT_EQ(e.net->RegisterSendTransport(e.ch, udp), 0);
  ASSERT_EQ(e.codec->SetSendCodec(e.ch, vp8_codec(640, 480)), 0);
  ASSERT_EQ(e.base->StartSend(e.ch), 0);
  vie::I420Buffer pic;
  const auto start = std::chrono::steady_clock::now();
  // The cap of 900 frames is about 30 s of video if ffmpeg never finishes.
  for (int n = 0; n < 900 && ff.Running(); ++n) {
    vie::test_pattern(pic, 640, 480, static_cast<uint32_t>(n));
    // RTP video runs on a 90 kHz clock, so 30 frames a second are 90000 / 30 = 3000 ticks apart.
    ASSERT_EQ(webrtc::video_send_frame(e.engine, e.ch, pic.data.data(), 640, 480, 3000u * n), 0);
    // Waiting for a time counted from the start keeps encoding time from adding up: frame 0 wakes
    // at 33 ms, frame 29 at 990 ms.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * (n + 1)));
  }
  ASSERT_EQ(ff.WaitExit(30000), 0) << sp_test::command_output("cat " + opt.output);
  int status = -1;
  const std::string probe = sp_test::command_output(
      "timeout 30 ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width,height "
      "-of csv=p=0 " + out, &status);
  ASSERT_EQ(status, 0);
  // Trailing line ends are cut off first. Empty output gives npos + 1 = 0, hence an empty string
  // and a plain mismatch.
  EXPECT_EQ(probe.substr(0, probe.find_last_not_of("\r\n") + 1), "640,480,60");
}

class PeerFrameCounter : public webrtc::ExternalRenderer {
 public:
  int FrameSizeChange(unsigned w, unsigned h, unsigned) override {
    width = w, height = h;
    return 0;
  }
  int DeliverFrame(unsigned char*, int, uint32_t, int64_t, void*) override { return ++frames, 0; }
  bool IsTextureSupported() override { return false; }
  // Atomic so that frames may be counted on one thread and read on another.
  std::atomic<int> frames{0};
  unsigned width = 0, height = 0;
};

TEST(ViePeers, GstreamerVp8IsDecodedEveryFrame) {
  // This socket stays bound from before the peer starts, so its first packets have somewhere to
  // queue.
  const int s = udp_socket(0);
  ASSERT_GE(s, 0);
  const int port = local_port(s);
  // 16 MiB of buffer holds bursts, as one lost packet could cost a frame. SO_RCVBUFFORCE may
  // exceed the system limit but needs privileges; SO_RCVBUF is the capped fallback.
  int big = 16 << 20;
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  PeerEngine e;
  webrtc::ViERender* render = webrtc::ViERender::GetInterface(e.engine);
  PeerFrameCounter r;
  ASSERT_EQ(render->AddRenderer(e.ch, webrtc::kVideoI420, &r), 0);
  ASSERT_EQ(render->StartRender(e.ch), 0);
  ASSERT_EQ(e.codec->SetReceiveCodec(e.ch, vp8_codec(320, 240)), 0);
  ASSERT_EQ(e.base->StartReceive(e.ch), 0);
  sp_test::PeerOptions opt;
  opt.limit = 60;
  opt.output = std::string(TEST_BINARY_DIR) + "/gst_vp8.log";
  opt.nullInput = true;
  sp_test::PeerProcess gst({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=150", "!", "vp8enc", "!", "rtpvp8pay",
                            "pt=100", "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(port)},
                           opt);
  ASSERT_TRUE(gst.Started());
  uint8_t buf[65536];
  int packets = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p = {s, POLLIN, 0};
    // The first idle poll after the peer's exit sets ended and the second leaves the loop, so
    // packets still queued at its exit are read.
    if (poll(&p, 1, 200) <= 0) {
      if (ended) break;  // drained after the peer ended
      ended = !gst.Running();
      continue;
    }
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) continue;
    ++packets;
    e.net->ReceivedRTPPacket(e.ch, buf, static_cast<int>(n), webrtc::PacketTime());
  }
  close(s);
  EXPECT_EQ(gst.WaitExit(5000), 0) << sp_test::command_output("cat " + opt.output);
  // A frame takes at least one packet, and a larger one is split over several.
  EXPECT_GT(packets, 150);
  EXPECT_EQ(r.frames.load(), 150);
  EXPECT_EQ(r.width, 320u);
  EXPECT_EQ(r.height, 240u);
  unsigned key = 0, delta = 0;
  e.codec->GetReceiveCodecStatistics(e.ch, key, delta);
  EXPECT_EQ(key + delta, 150u);
  // Fetched in this test rather than by PeerEngine, so it is released here, before the destructor
  // of e deletes the engine.
  render->Release();
}

}  // namespace
