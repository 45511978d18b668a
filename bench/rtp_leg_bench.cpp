// The RTP legs' packet path against bare libsrtp and sockets: 172-byte audio packets with
// SRTP between two legs on loopback (protect, sendto, the connection library's queue,
// unprotect) and the same packets through srtp_protect, sendto, recv and srtp_unprotect
// alone. Packets per second here; instructions per packet by hand with callgrind
// (valgrind --tool=callgrind --toggle-collect='*Loop*' ...).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <srtp2/srtp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "common2/src/base/cmn_log.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/api/conn_connection.h"
#include "media/RTPconn.h"
#include "signalling/SmCryptoDescr.h"
#include "signalling/sipconn_glue.h"

namespace {

// 12 bytes of RTP header and 160 of payload, which is 20 ms of 8 kHz audio at one byte per sample.
constexpr int kPacket = 172;

int quiet(void*, int, const char*, va_list) { return 0; }

class BenchLeg : public RTPconn {
 public:
  explicit BenchLeg(long id) : RTPconn(id) {}
  // The benchmark library may call a benchmark function several times while it settles the
  // iteration count, and each call opens new legs, so a leg closes its ports when it goes.
  ~BenchLeg() override {
    CloseRtpPort();
    CloseRtcpPort();
  }
  bool OpenPorts() override { return rtp_open_port_pair(this, 4); }
  CKSString Name() override { return CKSString::Sprintf("RTP(leg=%ld)", m_leg_id); }
  // The handler owns the node and has to free it. The count is the only sign of arrival that
  // BM_LegSendRecv gets: its loop runs until this number moves.
  void OnRTP(conn_queue_node* node) override {
    ++received;
    conn_queue_free_node(node);
  }
  void OnRTCP(conn_queue_node* node) override { conn_queue_free_node(node); }
  bool IsCodecSet() override { return true; }
  long received = 0;
};

// Fills the key with a fixed pattern, cut to 8 bits: seed 1 gives 1, 8, 15 and seed 100 gives 100,
// 107, 114, so the two directions get different keys and every run the same ones.
void key(SmCryptoDescr* d, uint8_t seed) {
  uint8_t k[SM_CRYPTO_KEY_LENGTH];
  for (int i = 0; i < SM_CRYPTO_KEY_LENGTH; ++i) k[i] = static_cast<uint8_t>(seed + 7 * i);
  d->SetKey(k);
  d->m_flags = SM_CRYPTO_SDES;
}

// Writes a whole packet of kPacket bytes. 0x80 is RTP version 2 with no padding, extension or
// CSRC, and the sequence goes in big-endian: 0x1234 becomes 0x12, 0x34. Timestamp and SSRC are the
// same in every packet, so all packets belong to one stream.
void packet(uint8_t* p, uint16_t sequence) {
  memset(p, 0x55, kPacket);
  p[0] = 0x80;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(sequence >> 8);
  p[3] = static_cast<uint8_t>(sequence);
  p[8] = 0x12;
  p[11] = 0x34;
}

// Both benchmarks call this, each maybe more than once, and the static flag keeps the process-wide
// setup to the first call.
void start_once() {
  static bool started = false;
  if (started) return;
  started = true;
  cmn_set_log_callback(nullptr, quiet);
  srtp_init();
  CONN_STARTUP_INFO info = {};
  info.provider = CONN_PROVIDER_SELECT;
  ConnLib* lib = nullptr;
  ConnStartup(&info, nullptr, &lib);
  const uint8_t lo[4] = {127, 0, 0, 1};
  sipconn_local[0].rtp.SetIPv4(lo, 0);
  // Two legs take an RTP and an RTCP port each, four at a time.
  rtp_set_port_range(47000, 47099);
}

void BM_LegSendRecv(benchmark::State& state) {
  start_once();
  BenchLeg a(1), b(2);
  if (!a.OpenPorts() || !b.OpenPorts()) {
    state.SkipWithError("no ports");
    return;
  }
  SmIPaddr lo;
  lo.Resolve(2, "127.0.0.1", false);
  // Only a is given a peer address, because packets flow from a to b alone.
  a.setup(lo, b.RtpPort(), b.RtcpPort(), 0x600, 101, 101);
  SmCryptoDescr ka, kb;
  key(&ka, 1);
  key(&kb, 100);
  // The two legs get the same keys in opposite order, so that what one protects with a key the
  // other unprotects with it.
  a.SetupCrypto(&ka, &kb);
  b.SetupCrypto(&kb, &ka);
  uint8_t p[kPacket];
  uint16_t sequence = 0;
  for (auto _ : state) {
    // The packet is written afresh with the next sequence number each round, since SRTP replay
    // protection would refuse a repeated one. After 65535 the number wraps to 0.
    packet(p, sequence++);
    // Taken before the send; the loop below then runs the connection library on this thread until
    // b has counted the packet, so one packet is under way at a time.
    const long before = b.received;
    if (!a.SendRTP(p, kPacket)) {
      state.SkipWithError("send failed");
      break;
    }
    while (b.received == before) conn_run(CONN_MAIN_LOOP_FLAGS, nullptr, 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LegSendRecv);

void BM_BareSrtpSendRecv(benchmark::State& state) {
  start_once();
  int tx = socket(AF_INET, SOCK_DGRAM, 0), rx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to);
  socklen_t n = sizeof to;
  // The bind asked for port 0, so the system chose one; this writes it back into the address that
  // sendto uses below.
  getsockname(rx, reinterpret_cast<sockaddr*>(&to), &n);
  uint8_t k[SRTP_MAX_KEY_LEN] = {};
  // The same bytes as key() makes from seed 1, the key of leg a.
  for (int i = 0; i < SM_CRYPTO_KEY_LENGTH; ++i) k[i] = static_cast<uint8_t>(1 + 7 * i);
  srtp_policy_t out{}, in{};
  for (srtp_policy_t* p : {&out, &in}) {
    srtp_crypto_policy_set_rtp_default(&p->rtp);
    srtp_crypto_policy_set_rtp_default(&p->rtcp);
    p->key = k;
    p->window_size = 1024;
    p->allow_repeat_tx = 1;
  }
  // Wildcard SSRCs let each session set up its stream from the first packet it sees, without
  // naming the SSRC that packet() writes.
  out.ssrc.type = ssrc_any_outbound;
  in.ssrc.type = ssrc_any_inbound;
  srtp_t sender = nullptr, receiver = nullptr;
  srtp_create(&sender, &out);
  srtp_create(&receiver, &in);
  // srtp_protect appends its tag in place. The default policy's tag has 10 bytes, so 182 of these
  // 188 are used.
  uint8_t p[kPacket + 16], r[kPacket + 16];
  uint16_t sequence = 0;
  for (auto _ : state) {
    packet(p, sequence++);
    // In and out value: 172 going in, 182 after srtp_protect, so it has to be set again each
    // round.
    int length = kPacket;
    srtp_protect(sender, p, &length);
    sendto(tx, p, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    int got = static_cast<int>(recv(rx, r, sizeof r, 0));
    srtp_unprotect(receiver, r, &got);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  srtp_dealloc(sender);
  srtp_dealloc(receiver);
  close(tx);
  close(rx);
}
BENCHMARK(BM_BareSrtpSendRecv);

}  // namespace
