// Outside peers on 127.0.0.1: ffmpeg receives our RTP and sends its own to us, sox decodes
// our PCMU payloads. Each peer runs under timeout 30; a missing tool skips the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/voe_test_helper.h"
#include "tests/voe_tone_helper.h"
#include "voe_rtp.h"

using namespace webrtc;

namespace {

// Asks the shell through command -v and throws away the output, so only the exit status counts: 0
// means the tool is on the PATH.
bool have(const char* tool) {
  return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The zeroed address leaves the port at 0, so bind lets the kernel pick a free one and getsockname
// reads it back. The port comes out in host byte order. The caller owns the descriptor and closes
// it.
int udp_socket(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t l = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  port = ntohs(a.sin_port);
  return fd;
}

// An even free port with its neighbour free too (RTP and RTCP).
uint16_t free_port_pair() {
  for (int i = 0; i < 50; ++i) {
    uint16_t p = 0;
    const int fd = udp_socket(p);
    // Closed at once: only the number is wanted, and ffmpeg has to bind the port itself.
    close(fd);
    // Clearing the low bit rounds down to an even number, so 41235 becomes 41234.
    p &= static_cast<uint16_t>(~1u);
    if (p > 1024 && p < 65000) return p;
  }
  return 40000;
}

// Sends from a socket of its own to one loopback port and keeps a copy of what it sent. Despite
// the name, payloads holds whole packets with their RTP headers, so a reader has to parse them
// first.
struct UdpTransport : Transport {
  explicit UdpTransport(uint16_t to) {
    uint16_t mine = 0;
    fd = udp_socket(mine);
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dest.sin_port = htons(to);
  }
  ~UdpTransport() override { close(fd); }
  int SendPacket(int, const void* d, size_t n) override {
    // Copied before sendto, so the packet is kept even when nobody listens on the port.
    payloads.emplace_back(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    return static_cast<int>(sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&dest), sizeof(dest)));
  }
  // RTCP goes nowhere, yet the full length is returned so that the engine takes it as sent.
  int SendRTCPPacket(int, const void*, size_t n) override { return static_cast<int>(n); }
  int fd;
  sockaddr_in dest{};
  std::vector<std::vector<uint8_t>> payloads;
};

// Mono 16-bit samples of a WAV file (chunks walked, not assumed).
std::vector<int16_t> read_wav(const std::string& path, int& rate) {
  std::ifstream f(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> out;
  rate = 0;
  // What is not a RIFF file gives no samples and a rate of 0, which the callers' checks on the
  // rate then catch.
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0) return out;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const uint32_t len = static_cast<uint8_t>(b[at + 4]) | static_cast<uint8_t>(b[at + 5]) << 8 |
                         static_cast<uint8_t>(b[at + 6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 7])) << 24;
    const std::string id = b.substr(at, 4);
    // The sample rate stands four bytes into the chunk body, thus at + 12. Three of its four bytes
    // are read, enough for rates up to 16777215.
    if (id == "fmt " && at + 16 <= b.size())
      rate = static_cast<uint8_t>(b[at + 12]) | static_cast<uint8_t>(b[at + 13]) << 8 | static_cast<uint8_t>(b[at + 14]) << 16;
    if (id == "data") {
      // A length of all ones is a size the writer never filled in, and then the rest of the file
      // is taken. Any other length is cut to the bytes that are there. Halving gives whole samples
      // and drops an odd last byte.
      const size_t n = std::min<size_t>(len == 0xFFFFFFFFu ? b.size() : len, b.size() - at - 8) / 2;
      for (size_t i = 0; i < n; ++i)
        out.push_back(static_cast<int16_t>(static_cast<uint8_t>(b[at + 8 + 2 * i]) | static_cast<uint8_t>(b[at + 9 + 2 * i]) << 8));
      break;
    }
    // Chunks are padded to an even length: a body of 5 bytes moves on by 8 + 5 + 1 = 14.
    at += 8 + len + (len & 1);
  }
  return out;
}

bool udp_port_open(uint16_t port) {
  char hex[8];
  // The kernel's table shows ports as four upper-case hex digits after a colon, so 5004 is looked
  // for as ":138C ". The colon and the blank keep the digits from matching inside a longer field.
  // With its end mark the text takes 7 of the 8 bytes.
  snprintf(hex, sizeof(hex), ":%04X ", port);
  std::ifstream f("/proc/net/udp");
  std::string line;
  while (std::getline(f, line))
    if (line.find(hex) != std::string::npos) return true;
  return false;
}

std::string tmp_dir() {
  char t[] = "/tmp/voe_peersXXXXXX";
  return mkdtemp(t) ? t : "/tmp";
}

}  // namespace

// The parameter is an index into the engine's codec list.
class VoeToFfmpeg : public ::testing::TestWithParam<int> {};

TEST_P(VoeToFfmpeg, FfmpegFindsOurTone) {
  if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  TestEngine e;
  const int ch = e.base->CreateChannel();
  CodecInst c;
  e.codec->GetCodec(GetParam(), c);
  ASSERT_EQ(e.codec->SetSendCodec(ch, c), 0);
  const uint16_t port = free_port_pair();
  const std::string dir = tmp_dir();
  // Indexed by the same parameter as GetCodec, so the order must be that of the engine's codecs.
  // The number in front must also equal c.pltype, or the rtpmap line would describe another
  // payload type than the m= line.
  const char* rtpmap[] = {"0 PCMU/8000", "8 PCMA/8000", "9 G722/8000", "111 opus/48000/2", "105 L16/8000/1"};
  {
    // The inner scope closes the stream, so the description is on disk before ffmpeg opens it.
    std::ofstream sdp(dir + "/in.sdp");
    sdp << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=voice\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " << port << " RTP/AVP "
        << c.pltype << "\na=rtpmap:" << rtpmap[GetParam()] << "\n";
  }
  // The whitelist is needed because the SDP file makes ffmpeg open udp and rtp in turn. Mono at 16
  // kHz for every codec lets one set of checks serve them all.
  const std::string cmd = "timeout 30 ffmpeg -nostdin -loglevel error -protocol_whitelist file,udp,rtp -i " + dir +
                          "/in.sdp -t 2 -ac 1 -ar 16000 -y " + dir + "/out.wav";
  // system blocks until ffmpeg ends, so it runs beside the sending loop.
  std::thread peer([&] { EXPECT_EQ(system(cmd.c_str()), 0); });
  // Waits up to 100 * 50 ms = 5 s for the port to be bound, since packets sent earlier would be
  // lost.
  for (int i = 0; i < 100 && !udp_port_open(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  UdpTransport t(port);
  Registered reg(e.net, ch, t);
  e.base->StartSend(ch);
  long phase = 0;
  // 300 ticks of 10 ms make 3 s, one more than ffmpeg records. The sleep keeps the sending near
  // real time.
  for (int tick = 0; tick < 300; ++tick) {
    int16_t block[160];
    // phase runs on across blocks, so the sine has no jump at a block's edge.
    for (int i = 0; i < 160; ++i) block[i] = static_cast<int16_t>(8000 * sin(2 * M_PI * 1000 * (phase++) / 16000.0));
    e.device.Tick(block);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  e.base->StopSend(ch);
  // The output file is complete only after ffmpeg has ended.
  peer.join();
  int rate = 0;
  const auto pcm = read_wav(dir + "/out.wav", rate);
  ASSERT_EQ(rate, 16000);
  // Half a second at 16 kHz at least; it also makes the step of 4000 samples below valid. Those
  // 4000 are the first 250 ms, left out of the tone check.
  ASSERT_GT(pcm.size(), 8000u);
  std::vector<int16_t> tail(pcm.begin() + 4000, pcm.end());
  EXPECT_GE(tone_margin_db(tail, 16000, 1000), 30.0) << c.plname;
  system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(Codecs, VoeToFfmpeg, ::testing::Values(0, 1, 2, 3, 4));

class VoeFromFfmpeg : public ::testing::TestWithParam<const char*> {};

TEST_P(VoeFromFfmpeg, OurChannelPlaysFfmpegsTone) {
  if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const std::string codec = GetParam();
  TestEngine e;
  const int ch = e.base->CreateChannel();
  CodecInst opus;
  // Index 3 is opus, as in the rtpmap table of the sending test.
  e.codec->GetCodec(3, opus);
  opus.pltype = 97;  // what ffmpeg's RTP muxer gives opus
  ASSERT_EQ(e.codec->SetRecPayloadType(ch, opus), 0);
  uint16_t port = 0;
  const int fd = udp_socket(port);
  // 2 ms: recv must return soon without a packet too, or playout would stall until ffmpeg sends.
  timeval tv{0, 2000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  e.base->StartReceive(ch);
  e.base->StartPlayout(ch);
  const std::string rate = codec == "libopus" ? "48000" : codec == "g722" ? "16000" : "8000";
  // -re makes ffmpeg send at the pace of the clock instead of all at once. Its standard output,
  // where it prints the SDP, is dropped.
  const std::string cmd = "timeout 30 ffmpeg -nostdin -loglevel error -re -f lavfi -i sine=f=1000:d=3 -ac 1 -ar " + rate +
                          " -c:a " + codec + " -f rtp rtp://127.0.0.1:" + std::to_string(port) + " >/dev/null";
  // ffmpeg may take a while to start on a loaded machine: play out until it has sent
  // its three seconds, and judge the tone from where it begins.
  std::atomic<bool> sent{false};
  std::thread peer([&] {
    EXPECT_EQ(system(cmd.c_str()), 0);
    sent = true;
  });
  auto next = std::chrono::steady_clock::now();
  // The far end of time stands for "ffmpeg still runs".
  auto end = std::chrono::steady_clock::time_point::max();
  uint8_t buf[2048];
  while (std::chrono::steady_clock::now() < end) {
    // Once ffmpeg is done, the end is set 500 ms ahead to play what is still under way. The second
    // condition lets this happen only once; otherwise each pass would push the end further.
    if (sent && end == std::chrono::steady_clock::time_point::max())
      end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n > 0) e.net->ReceivedRTPPacket(ch, buf, static_cast<size_t>(n));
    if (std::chrono::steady_clock::now() >= next) {
      e.device.Tick();
      // Steps from the planned time and not from now, so a late pass is made up by ticks on the
      // following passes.
      next += std::chrono::milliseconds(10);
    }
  }
  peer.join();
  close(fd);
  const auto& out = e.device.played;
  size_t first = 0;
  while (first < out.size() && std::abs(out[first]) < 1000) ++first;
  // Counted from the first loud sample, 2 s at 16 kHz must follow. The window then skips half a
  // second and judges 1.5 s. If no sample is loud, first equals the size and this fails.
  ASSERT_GT(out.size(), first + 32000) << codec;
  std::vector<int16_t> mid(out.begin() + static_cast<long>(first) + 8000, out.begin() + static_cast<long>(first) + 32000);
  EXPECT_GE(tone_margin_db(mid, 16000, 1000), 30.0) << codec;
}

// The names go straight into -c:a, so they must be ffmpeg's names for its encoders.
INSTANTIATE_TEST_SUITE_P(Codecs, VoeFromFfmpeg, ::testing::Values("pcm_mulaw", "g722", "libopus"));

TEST(VoePeers, SoxDecodesOurPcmuPayloads) {
  if (!have("sox")) GTEST_SKIP() << "sox not installed";
  TestEngine e;
  const int ch = e.base->CreateChannel();
  UdpTransport t(9);  // discard port; the payloads are what counts
  Registered reg(e.net, ch, t);
  e.base->StartSend(ch);
  long phase = 0;
  // One second of audio without any sleep, as no peer is listening in real time.
  for (int tick = 0; tick < 100; ++tick) {
    int16_t block[160];
    for (int i = 0; i < 160; ++i) block[i] = static_cast<int16_t>(8000 * sin(2 * M_PI * 1000 * (phase++) / 16000.0));
    e.device.Tick(block);
  }
  const std::string dir = tmp_dir();
  {
    std::ofstream ul(dir + "/in.ul", std::ios::binary);
    for (const auto& p : t.payloads) {
      voe::RtpHeader h;
      // Only the bytes after the header go to the file; in sending order they form one plain
      // mu-law stream.
      ASSERT_TRUE(voe::rtp_parse(p.data(), p.size(), h));
      ul.write(reinterpret_cast<const char*>(h.payload), static_cast<std::streamsize>(h.payload_len));
    }
  }
  // The raw input has no header, so type, rate and channels have to be given to sox.
  ASSERT_EQ(system(("timeout 30 sox -t ul -r 8000 -c 1 " + dir + "/in.ul -b 16 " + dir + "/out.wav").c_str()), 0);
  int rate = 0;
  const auto pcm = read_wav(dir + "/out.wav", rate);
  ASSERT_EQ(rate, 8000);
  ASSERT_GT(pcm.size(), 6000u);
  EXPECT_GE(tone_margin_db(pcm, 8000, 1000), 30.0);
  system(("rm -rf " + dir).c_str());
}

namespace {

// A pcap (raw IPv4) of the packets as UDP from 127.0.0.1:40000 to 127.0.0.1:port.
void write_pcap(const std::string& path, const std::vector<std::vector<uint8_t>>& packets, uint16_t port) {
  std::ofstream f(path, std::ios::binary);
  // Numbers are written in the machine's own byte order; a pcap reader finds that order from the
  // magic number at the front.
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  u32(0xa1b2c3d4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(101);  // raw IP
  uint32_t usec = 0;
  for (const auto& p : packets) {
    // 20 bytes of IPv4 header and 8 of UDP. Fields left at zero include the UDP checksum, which in
    // IPv4 means "not computed".
    std::vector<uint8_t> ip(28 + p.size(), 0);
    const size_t total = ip.size();
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[8] = 64;
    ip[9] = 17;
    ip[12] = ip[16] = 127;
    ip[15] = ip[19] = 1;
    // Needs the other header fields filled and the checksum bytes still zero. Carries are folded
    // back in: 0x1A2B3 becomes 0xA2B3 + 1 = 0xA2B4, and its complement is stored.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    ip[20] = 40000 >> 8;
    ip[21] = 40000 & 0xFF;
    ip[22] = static_cast<uint8_t>(port >> 8);
    ip[23] = static_cast<uint8_t>(port);
    // The UDP length counts its own 8 bytes and the payload, but not the IP header.
    ip[24] = static_cast<uint8_t>((total - 20) >> 8);
    ip[25] = static_cast<uint8_t>(total - 20);
    memcpy(ip.data() + 28, p.data(), p.size());
    // The times are made up, 20 ms from packet to packet.
    usec += 20000;
    u32(1700000000 + usec / 1000000);
    u32(usec % 1000000);
    u32(static_cast<uint32_t>(total));
    u32(static_cast<uint32_t>(total));
    f.write(reinterpret_cast<const char*>(ip.data()), static_cast<std::streamsize>(total));
  }
}

}  // namespace

TEST(VoePeers, TsharkDecodesOurTelephoneEvents) {
  if (!have("tshark")) GTEST_SKIP() << "tshark not installed";
  TestEngine e;
  const int ch = e.base->CreateChannel();
  UdpTransport t(9);
  Registered reg(e.net, ch, t);
  e.base->StartSend(ch);
  // The second round shows that a changed payload type takes effect. tshark is told of 100
  // explicitly, while for 101 its own default has to do.
  for (const int pt : {101, 100}) {
    // Each capture must hold the packets of its own round only.
    t.payloads.clear();
    ASSERT_EQ(e.dtmf->SetSendTelephoneEventPayloadType(ch, static_cast<unsigned char>(pt)), 0);
    e.device.Tick();
    ASSERT_EQ(e.dtmf->SendTelephoneEvent(ch, 11, true, 160, 10), 0);
    // 300 ms, well past the end of the 160 ms event.
    for (int i = 0; i < 30; ++i) e.device.Tick();
    const std::string dir = tmp_dir();
    write_pcap(dir + "/dtmf.pcap", t.payloads, 5004);
    std::string cmd = "timeout 30 tshark -n -r " + dir + "/dtmf.pcap -d udp.port==5004,rtp ";
    if (pt != 101) cmd += "-d rtp.pt==" + std::to_string(pt) + ",rtpevent ";
    cmd += "-Y rtpevent -T fields -e rtpevent.event_id -e rtpevent.volume -e rtpevent.duration -e rtpevent.end_of_event"
           " -E separator=, > " + dir + "/out.txt 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream in(dir + "/out.txt");
    std::vector<std::string> rows;
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    // The duration counts 8 units per ms and grows by 160, or 20 ms, per packet. Seven packets
    // reach 1120; the final 1280 = 160 ms * 8 comes three times with the end flag, which makes ten
    // rows.
    ASSERT_EQ(rows.size(), 10u) << pt;
    EXPECT_EQ(rows.front(), "11,10,160,0");
    EXPECT_EQ(rows[6], "11,10,1120,0");
    for (size_t i = 7; i < 10; ++i) EXPECT_EQ(rows[i], "11,10,1280,1") << i;
    system(("rm -rf " + dir).c_str());
  }
}
