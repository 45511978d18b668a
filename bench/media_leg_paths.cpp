// The media leg's packet paths with Opus and SRTP, on our voice engine (dummy audio
// layer) over loopback:
//   BM_LegSendPacket     what the engine's send thread calls for each packet
//                        (KSeptRTPconn::SendPacket: parse, payload-type check, protect, sendto)
//   BM_LegSendReceive    the same and, on the other leg, the main loop's receive up to
//                        OnRTP handing the unprotected packet to the engine
//   BM_LegCallRealTime   two legs in a call for 10 s, the engines sending real Opus
//                        packets at their own pace; counts the packets of both paths
// The synthetic packets of the first two carry 160 bytes of payload (64 kbit/s in 20 ms).
// Instructions per packet: run the third under callgrind and divide the inclusive
// instructions of KSeptRTPconn::SendPacket and KSeptRTPconn::OnRTP by its counters
// (scripts/bench.sh --callgrind does this).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <srtp2/srtp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "common2/src/base/cmn_log.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/api/conn_connection.h"
#include "media/KSeptCodec.h"
#include "media/KSeptRTPconn.h"
#include "media/ksept_codecs.h"
#include "media/sm_codec.h"
#include "signalling/KSeptSIPconn.h"
#include "signalling/SmCryptoDescr.h"
#include "signalling/sipconn_glue.h"

namespace {

constexpr int kPayload = 160;
constexpr int kOpusPt = 111;

int quiet(void*, int, const char*, va_list) { return 0; }

class PathLeg : public KSeptRTPconn {
 public:
  PathLeg(long id, KSeptVoiceEngine* voice) : KSeptRTPconn(0, id, nullptr), m_voice(voice) {}
  ~PathLeg() override { Stop(true); }
  // Counted here: the leg's own counters restart at each checkpoint.
  int SendPacket(int channel_id, const void* data, size_t length) override {
    sends.fetch_add(1);
    return KSeptRTPconn::SendPacket(channel_id, data, length);
  }
  void OnRTP(conn_queue_node* node) override {
    ++receives;
    KSeptRTPconn::OnRTP(node);
  }
  std::atomic<long> sends{0};
  long receives = 0, accepted = 0;

 protected:
  KSeptVoiceEngine* Voice() const override { return m_voice; }
  int EngineReceivedRTP(const uint8_t* data, int length) override {
    const int status = KSeptRTPconn::EngineReceivedRTP(data, length);
    if (status == 0) ++accepted;
    return status;
  }

 private:
  KSeptVoiceEngine* m_voice;
};

bool udp_free(int port) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return free;
}

// An even first port of count free ones.
int free_range(int count) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    const int base = 40000 + 2 * static_cast<int>((getpid() * 7919u + attempt * 104729u) % 8000u);
    bool all = true;
    for (int p = base; p < base + count && all; ++p) all = udp_free(p);
    if (all) return base;
  }
  return 0;
}

std::unique_ptr<SmCryptoDescr> sdes(uint8_t seed) {
  std::unique_ptr<SmCryptoDescr> d(new SmCryptoDescr());
  uint8_t key[SM_CRYPTO_KEY_LENGTH];
  for (int i = 0; i < SM_CRYPTO_KEY_LENGTH; ++i) key[i] = static_cast<uint8_t>(seed + 7 * i);
  d->SetKey(key);
  d->m_tag = 1;
  d->m_flags = SM_CRYPTO_SDES;
  return d;
}

KSeptVoiceEngine* engine() {
  static KSeptVoiceEngine* voice = [] {
    cmn_set_log_callback(nullptr, quiet);
    srtp_init();
    CONN_STARTUP_INFO info = {};
    info.provider = CONN_PROVIDER_SELECT;
    ConnLib* lib = nullptr;
    ConnStartup(&info, nullptr, &lib);
    const uint8_t lo[4] = {127, 0, 0, 1};
    sipconn_local[0].rtp.SetIPv4(lo, 0);
    sipconn_local[0].rtp_text = "127.0.0.1";
    setenv("KCTI_AUDIO_LAYER", "5", 1);
    ksept_voice_use_real_engine(true);
    auto* v = new KSeptVoiceEngine();
    if (v->Init() != 0) {
      delete v;
      return static_cast<KSeptVoiceEngine*>(nullptr);
    }
    ksept_engine_codecs_build();
    return v;
  }();
  return voice;
}

void run_loop_for(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) conn_run(CONN_MAIN_LOOP_FLAGS, nullptr, 2);
}

// Two legs with Opus and mirrored SDES keys; a toward b, b toward sink (a port nobody
// reads) unless both talk to each other.
struct LegPair {
  explicit LegPair(bool both_ways) {
    KSeptVoiceEngine* voice = engine();
    const int base = free_range(8);
    if (!voice || !base) return;
    rtp_set_port_range(base, base + 7);
    rtp_set_port_cursor(0);
    a.reset(new PathLeg(701, voice));
    b.reset(new PathLeg(702, voice));
    if (!a->OpenPorts() || !b->OpenPorts()) return;
    SmIPaddr lo;
    const uint8_t bytes[4] = {127, 0, 0, 1};
    lo.SetIPv4(bytes, 0);
    // b's own packets in the one-way pairs go to a socket that only holds them.
    sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(base + 6));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink, reinterpret_cast<sockaddr*>(&at), sizeof at);
    const int b_to = both_ways ? a->LocalRtpPort() : base + 6;
    if (a->Configure(lo, b->LocalRtpPort(), b->LocalRtpPort() + 1, 0x600, kOpusPt, kOpusPt) != 0 ||
        b->Configure(lo, b_to, b_to + 1, 0x600, kOpusPt, kOpusPt) != 0)
      return;
    for (PathLeg* leg : {a.get(), b.get()}) {
      KSeptCodec* opus = KSeptSIPconn::CreateCodec(SM_CODEC_OPUS);
      opus->Configure(kOpusPt, kOpusPt, nullptr);
      if (leg->SetCodec(opus) != 0) return;
    }
    auto ka = sdes(1), kb = sdes(100);
    if (a->SetupSRTP(ka.get(), kb.get()) != 0 || b->SetupSRTP(kb.get(), ka.get()) != 0) return;
    if (both_ways) a->play = "music/tl:X";
    // The sending leg's own engine channel runs only when both talk: the synthetic
    // packets are then the only ones b receives.
    if ((both_ways && a->Start() != 200) || b->Start() != 200) return;
    ready = true;
  }
  ~LegPair() {
    a.reset();
    b.reset();
    // The channels' deferred deletes run on the loop.
    run_loop_for(1100);
    if (sink >= 0) close(sink);
  }
  std::unique_ptr<PathLeg> a, b;
  int sink = -1;
  bool ready = false;
};

std::vector<uint8_t> opus_packet(uint16_t sequence) {
  std::vector<uint8_t> p(12 + kPayload);
  p[0] = 0x80;
  p[1] = kOpusPt;
  p[2] = static_cast<uint8_t>(sequence >> 8);
  p[3] = static_cast<uint8_t>(sequence);
  const uint32_t ts = sequence * 960u;
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  p[8] = 0x5e;
  p[11] = 0x11;
  p[12] = 0x78;  // an Opus TOC byte: SILK/CELT hybrid 20 ms, mono, one frame
  for (size_t i = 13; i < p.size(); ++i) p[i] = static_cast<uint8_t>(sequence + i);
  return p;
}

void BM_LegSendPacket(benchmark::State& state) {
  LegPair legs(false);
  if (!legs.ready) {
    state.SkipWithError("the legs did not start (no engine or no free ports)");
    return;
  }
  uint16_t sequence = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> p = opus_packet(sequence++);
    if (legs.a->SendPacket(0, p.data(), p.size()) < 0) {
      state.SkipWithError("SendPacket failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["sent"] = static_cast<double>(legs.a->sends.load());
}
BENCHMARK(BM_LegSendPacket);

void BM_LegSendReceive(benchmark::State& state) {
  LegPair legs(false);
  if (!legs.ready) {
    state.SkipWithError("the legs did not start (no engine or no free ports)");
    return;
  }
  uint16_t sequence = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> p = opus_packet(sequence++);
    const long before = legs.b->receives;
    legs.a->SendPacket(0, p.data(), p.size());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (legs.b->receives == before && std::chrono::steady_clock::now() < until)
      conn_run(CONN_MAIN_LOOP_FLAGS, nullptr, 1);
    if (legs.b->receives == before) {
      state.SkipWithError("a packet did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["received"] = static_cast<double>(legs.b->receives);
  state.counters["accepted"] = static_cast<double>(legs.b->accepted);
}
BENCHMARK(BM_LegSendReceive);

void BM_LegCallRealTime(benchmark::State& state) {
  for (auto _ : state) {
    LegPair legs(true);
    if (!legs.ready) {
      state.SkipWithError("the legs did not start (no engine or no free ports)");
      return;
    }
    run_loop_for(10000);
    state.counters["sent"] = static_cast<double>(legs.a->sends.load() + legs.b->sends.load());
    state.counters["received"] = static_cast<double>(legs.a->receives + legs.b->receives);
    state.counters["accepted"] = static_cast<double>(legs.a->accepted + legs.b->accepted);
  }
}
BENCHMARK(BM_LegCallRealTime)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
