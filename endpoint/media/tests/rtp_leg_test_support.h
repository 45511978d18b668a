// The RTP leg tests' shared pieces: a leg that records what it receives, the connection
// library started once on the test thread, the captured log lines (the stamp written as
// "STAMP"), polling, free port ranges and mirrored SDES keys.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <srtp2/srtp.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common2/src/base/cmn_log.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/api/conn_connection.h"
#include "media/RTPconn.h"
#include "pcap_test_support.h"
#include "platform/ice/plat_ice.h"
#include "signalling/SmCryptoDescr.h"
#include "signalling/sipconn_glue.h"

namespace rtp_test {

using Bytes = std::vector<uint8_t>;

struct Line {
  int level;
  std::string text;
};

inline std::mutex& lines_lock() {
  static std::mutex m;
  return m;
}
inline std::vector<Line>& lines() {
  static std::vector<Line> v;
  return v;
}
inline int capture(void*, int level, const char* format, va_list args) {
  std::string f = format ? format : "";
  for (size_t at; (at = f.find("%.3T")) != std::string::npos;) f.replace(at, 4, "STAMP");
  char text[4096];
  vsnprintf(text, sizeof text, f.c_str(), args);
  std::lock_guard<std::mutex> lock(lines_lock());
  lines().push_back({level, text});
  return 0;
}
inline std::string all_lines() {
  std::lock_guard<std::mutex> lock(lines_lock());
  std::string out;
  for (const Line& l : lines()) out += l.text;
  return out;
}
inline int count_lines(const std::string& part) {
  std::lock_guard<std::mutex> lock(lines_lock());
  int n = 0;
  for (const Line& l : lines())
    if (l.text.find(part) != std::string::npos) ++n;
  return n;
}
inline bool has_line(const std::string& part) { return count_lines(part) > 0; }
inline int level_of(const std::string& part) {
  std::lock_guard<std::mutex> lock(lines_lock());
  for (const Line& l : lines())
    if (l.text.find(part) != std::string::npos) return l.level;
  return -1;
}
inline void clear_lines() {
  std::lock_guard<std::mutex> lock(lines_lock());
  lines().clear();
}

// A leg that keeps what reaches its handlers.
class TestLeg : public RTPconn {
 public:
  explicit TestLeg(long id, int version = 4) : RTPconn(id), version_(version) {}
  ~TestLeg() override {
    CloseRtpPort();
    CloseRtcpPort();
  }
  bool OpenPorts() override { return rtp_open_port_pair(this, version_); }
  CKSString Name() override { return CKSString::Sprintf("RTP(leg=%ld)", m_leg_id); }
  void OnRTP(conn_queue_node* node) override { Keep(&rtp, node); }
  void OnRTCP(conn_queue_node* node) override { Keep(&rtcp, node); }
  bool IsCodecSet() override { return false; }
  // Towards another leg's ports on 127.0.0.1, both directions.
  void Toward(const RTPconn& peer) {
    SmIPaddr a;
    const uint8_t lo[4] = {127, 0, 0, 1};
    a.SetIPv4(lo, 0);
    setup(a, peer.RtpPort(), peer.RtcpPort(), 0x600, 101, 101);
  }
  std::vector<Bytes> rtp, rtcp;

 private:
  static void Keep(std::vector<Bytes>* into, conn_queue_node* node) {
    into->emplace_back(reinterpret_cast<uint8_t*>(node->data), reinterpret_cast<uint8_t*>(node->data) + node->length);
    conn_queue_free_node(node);
  }
  int version_;
};

// One main-loop step: the connection library's queue, then the ICE poll (which flushes
// the legs' ICE queues).
inline void tick(int ms = 2) {
  conn_run(CONN_MAIN_LOOP_FLAGS, nullptr, ms);
  if (plat_ice_is_owner()) plat_ice_poll(nullptr);
}
inline bool poll_until(const std::function<bool()>& done, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    tick();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

using media_test::udp_port_free;
inline bool range_free(int first, int count) {
  for (int p = first; p < first + count; ++p)
    if (!udp_port_free(p)) return false;
  return true;
}
// An even first port of count free ports, away from the ranges other tests name.
inline int free_range(int count) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    const int base = 30000 + 2 * static_cast<int>((getpid() * 7919u + attempt * 104729u) % 10000u);
    if (range_free(base, count)) return base;
  }
  return 0;
}

// A UDP socket of the test on 127.0.0.1 (port 0: any); -1 when the port is taken.
inline int bound_socket(int port, int* bound_port = nullptr) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  if (bound_port) *bound_port = ntohs(a.sin_port);
  return s;
}
inline void send_raw(int s, int port, const Bytes& bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}
// Everything that arrives on a test socket within ms.
inline std::vector<Bytes> drain_raw(int s, int ms) {
  std::vector<Bytes> out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    tick(1);
    // Everything queued, not one datagram per step: on a loaded machine a step takes
    // longer than a millisecond and a picture's packets would pile up behind it.
    uint8_t buffer[9000];
    for (ssize_t n; (n = recv(s, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) out.emplace_back(buffer, buffer + n);
  }
  return out;
}

// An RTP packet: version 2, the payload type, sequence number, timestamp and SSRC, then
// payload bytes that count up from the sequence number.
inline Bytes rtp_packet(int payload_type, uint16_t sequence, uint32_t ssrc, int total) {
  Bytes p(static_cast<size_t>(total), 0);
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>(payload_type);
  p[2] = static_cast<uint8_t>(sequence >> 8);
  p[3] = static_cast<uint8_t>(sequence);
  const uint32_t ts = sequence * 160u;
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 12; i < total; ++i) p[static_cast<size_t>(i)] = static_cast<uint8_t>(sequence + i);
  return p;
}
// An RTCP sender report (28 bytes) with the packet count.
inline Bytes rtcp_sender_report(uint32_t ssrc, uint32_t packets) {
  Bytes p(28, 0);
  p[0] = 0x80;
  p[1] = 200;
  p[3] = 6;
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[20 + i] = static_cast<uint8_t>(packets >> (24 - 8 * i));
  p[27] = 0x40;
  return p;
}
inline uint16_t sequence_of(const Bytes& p) { return p.size() >= 4 ? static_cast<uint16_t>(p[2] << 8 | p[3]) : 0; }

// An SDES descriptor with a key whose bytes start at seed.
inline std::unique_ptr<SmCryptoDescr> sdes(uint8_t seed, int flags = SM_CRYPTO_SDES) {
  std::unique_ptr<SmCryptoDescr> d(new SmCryptoDescr());
  uint8_t key[SM_CRYPTO_KEY_LENGTH];
  for (int i = 0; i < SM_CRYPTO_KEY_LENGTH; ++i) key[i] = static_cast<uint8_t>(seed + 7 * i);
  d->SetKey(key);
  d->m_tag = 1;
  d->m_flags = flags;
  return d;
}

// The connection library and libsrtp once for the program, on the test thread; each test
// gets the log captured, 127.0.0.1 as media address and a range of its own.
class LegTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool started = false;
    if (started) return;
    started = true;
    srtp_init();
    CONN_STARTUP_INFO info = {};
    info.provider = CONN_PROVIDER_SELECT;
    ConnLib* lib = nullptr;
    ASSERT_EQ(0, ConnStartup(&info, nullptr, &lib));
  }
  void SetUp() override {
    clear_lines();
    cmn_set_log_callback(nullptr, capture);
    const uint8_t lo[4] = {127, 0, 0, 1};
    sipconn_local[0].rtp.SetIPv4(lo, 0);
    sipconn_local[0].rtp_text = "127.0.0.1";
  }
  void TearDown() override {
    // The deferred closes of this test's legs run before the next test.
    poll_until([] { return false; }, 20);
    rtp_set_srtp_create(nullptr);
    cmn_set_log_callback(nullptr, nullptr);
  }
  // A range of count free ports; false (the test skips) when none was found.
  bool UseFreeRange(int count) {
    base_ = free_range(count);
    if (!base_) return false;
    rtp_set_port_range(base_, base_ + count - 1);
    rtp_set_port_cursor(0);
    return true;
  }
  int base_ = 0;
};

}  // namespace rtp_test
