// A test device clocked by the test, and a test transport that hands packets to another
// channel (with loss, swaps and delay when asked) and keeps a copy of each.
#pragma once
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "voe_device_stubs.h"
#include "webrtc_voice.h"

namespace webrtc {
namespace voe {
// Runs voice engines without sound hardware or a running clock, so a test decides when audio and
// packets move. Tick feeds one captured block into the attached device buffer and pulls one
// playout block out of it, each only once that direction has been started. Packets the engine
// sends go to the transport, which copies them and holds them with a due time until Run passes
// them to the peer channel. Time there stands still between calls to Run, so a test normally
// alternates Tick and Run with a rising clock.
void rtcp_send_now(VoiceEngine* engine);
// Off: the engine's timer sends no reports of its own (the test forces them).
void rtcp_auto(VoiceEngine* engine, bool on);
}
}  // namespace webrtc

// The calls every test device answers alike beyond the stubs: init states tracked, stereo
// settable, playout buffer type stored.
class TestDeviceBase : public webrtc::AudioDeviceStubs {
 public:
  // The assignment binds tighter than the comma, so the flag is set first and 0 (success) is
  // returned; the methods below use the same form.
  int32_t Init() override { return m_inited = true, 0; }
  int32_t Terminate() override { return m_inited = false, 0; }
  bool Initialized() const override { return m_inited; }
  int32_t PlayoutIsAvailable(bool* a) override { return *a = true, 0; }
  int32_t InitPlayout() override { return m_play_init = true, 0; }
  bool PlayoutIsInitialized() const override { return m_play_init; }
  int32_t RecordingIsAvailable(bool* a) override { return *a = true, 0; }
  int32_t InitRecording() override { return m_rec_init = true, 0; }
  bool RecordingIsInitialized() const override { return m_rec_init; }
  int32_t StereoPlayoutIsAvailable(bool* a) override { return *a = true, 0; }
  int32_t SetStereoPlayout(bool on) override { return m_stereo_play = on, 0; }
  int32_t StereoPlayout(bool* on) const override { return *on = m_stereo_play, 0; }
  int32_t StereoRecordingIsAvailable(bool* a) override { return *a = true, 0; }
  int32_t SetStereoRecording(bool on) override { return m_stereo_rec = on, 0; }
  int32_t StereoRecording(bool* on) const override { return *on = m_stereo_rec, 0; }
  int32_t SetPlayoutBuffer(BufferType type, uint16_t) override { return m_buffer_type = type, 0; }
  // The type is reported as last set, the size as 0 because SetPlayoutBuffer drops it; only
  // size_ms may be null.
  int32_t PlayoutBuffer(BufferType* type, uint16_t* size_ms) const override {
    *type = m_buffer_type;
    if (size_ms) *size_ms = 0;
    return 0;
  }
  int32_t PlayoutDelay(uint16_t*) const override { return 0; }

 private:
  // Atomic, so they can be set on one thread and read on another without a lock.
  std::atomic<bool> m_inited{false}, m_play_init{false}, m_rec_init{false}, m_stereo_play{false}, m_stereo_rec{false};
  BufferType m_buffer_type = kFixedBufferSize;
};

// Clocked by the test: each Tick is one 10 ms period through the engine's device buffer.
class TestDevice : public TestDeviceBase {
 public:
  explicit TestDevice(int rate = 16000) : m_rate(rate) {}
  int32_t ActiveAudioLayer(AudioLayer* layer) const override { return *layer = kPlatformDefaultAudio, 0; }
  // A null buffer detaches: it is stored before the check, and Tick then skips both directions.
  void AttachAudioBuffer(webrtc::AudioDeviceBuffer* buffer) override {
    m_buffer = buffer;
    if (!buffer) return;
    // The format must match what Tick moves: mono, m_rate / 100 samples a block, the same both
    // ways.
    buffer->SetRecordingSampleRate(static_cast<uint32_t>(m_rate));
    buffer->SetPlayoutSampleRate(static_cast<uint32_t>(m_rate));
    buffer->SetRecordingChannels(1);
    buffer->SetPlayoutChannels(1);
  }
  int32_t StartPlayout() override { return m_playing = true, 0; }
  int32_t StopPlayout() override { return m_playing = false, 0; }
  bool Playing() const override { return m_playing; }
  int32_t StartRecording() override { return m_recording = true, 0; }
  int32_t StopRecording() override { return m_recording = false, 0; }
  bool Recording() const override { return m_recording; }

  // One 10 ms period: the captured block (silence when null) and a playout pull.
  void Tick(const int16_t* captured = nullptr) {
    // 160 samples at 16000; captured must hold at least that many, as n * 2 bytes are copied from
    // it.
    const size_t n = static_cast<size_t>(m_rate / 100);
    std::vector<int16_t> block(n, 0);
    if (captured) memcpy(block.data(), captured, n * 2);
    // Read once, so both halves of the period use the same buffer even if another is attached
    // meanwhile.
    webrtc::AudioDeviceBuffer* buffer = m_buffer;
    if (buffer && m_recording) {
      buffer->SetRecordedBuffer(block.data(), n);
      buffer->DeliverRecordedData();
    }
    if (buffer && m_playing) {
      std::vector<int16_t> out(n);
      const int32_t got = buffer->RequestPlayoutData(n);
      buffer->GetPlayoutData(out.data());
      if (got > 0) played.insert(played.end(), out.begin(), out.begin() + got);
      // Counted even when no samples came, so a test can tell an empty pull from no pull.
      ++pulls;
    }
  }
  int rate() const { return m_rate; }
  // Grows with each pull and has no lock: read it on the thread that ticks.
  std::vector<int16_t> played;
  int pulls = 0;

 private:
  int m_rate;
  std::atomic<webrtc::AudioDeviceBuffer*> m_buffer{nullptr};
  std::atomic<bool> m_playing{false};
  std::atomic<bool> m_recording{false};
};

class TestTransport : public webrtc::Transport {
 public:
  TestTransport(webrtc::VoENetwork* peer, int peer_channel) : m_peer(peer), m_peer_channel(peer_channel) {}
  int SendPacket(int, const void* data, size_t len) override {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> g(m_lock);
    // Copied before Queue decides on loss, so rtp also holds the packets that are dropped.
    rtp.emplace_back(p, p + len);
    Queue(std::vector<uint8_t>(p, p + len), false);
    return static_cast<int>(len);
  }
  int SendRTCPPacket(int, const void* data, size_t len) override {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> g(m_lock);
    rtcp.emplace_back(p, p + len);
    // RTCP bypasses Queue: no loss, swap or stall of its own, but behind a stalled RTP packet it
    // still waits its turn.
    m_queue.push_back({std::vector<uint8_t>(p, p + len), true, m_now + delay_ms});
    return static_cast<int>(len);
  }
  // Delivers what is due at now_ms.
  void Run(int64_t now_ms) {
    // Collected under the lock and delivered after it is released: a peer that answers at once may
    // re-enter a send here, and m_lock is not recursive.
    std::vector<Held> due;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_now = now_ms;
      // Stops at the first packet not yet due, which keeps queue order: with due times 120 then
      // 60, the second also waits until 120.
      while (!m_queue.empty() && m_queue.front().at <= now_ms) {
        due.push_back(m_queue.front());
        m_queue.pop_front();
      }
    }
    for (const Held& h : due) {
      if (h.rtcp)
        m_peer->ReceivedRTCPPacket(m_peer_channel, h.bytes.data(), h.bytes.size());
      else
        m_peer->ReceivedRTPPacket(m_peer_channel, h.bytes.data(), h.bytes.size());
    }
  }
  // Affects RTP sent from now on; packets already queued keep their times. With the clock at 1000,
  // delay 20 and a stall until 1200, a packet is due at 1200, not 1020.
  void Stall(int64_t until_ms) { m_stall_until = until_ms; }

  // 0 loses none; 3 loses the 3rd, 6th, 9th and so on.
  int drop_every = 0;  // drop one in N RTP packets
  bool swap = false;   // swap neighbours
  int64_t delay_ms = 0;
  int dropped = 0;
  std::vector<std::vector<uint8_t>> rtp, rtcp;

 private:
  struct Held {
    std::vector<uint8_t> bytes;
    bool rtcp;
    int64_t at;
  };
  // Called with m_lock held; it changes the queue, the count and the held packets.
  void Queue(std::vector<uint8_t> bytes, bool is_rtcp) {
    ++m_count;
    if (drop_every && m_count % drop_every == 0) {
      ++dropped;
      return;
    }
    int64_t at = std::max(m_now + delay_ms, m_stall_until);
    Held h{std::move(bytes), is_rtcp, at};
    // Odd packets wait for the next one that gets through, so 1 2 3 4 arrive as 2 1 4 3. A last
    // odd packet stays held until another follows.
    if (swap && m_count % 2 == 1) {
      m_swap_held.push_back(h);
      return;
    }
    m_queue.push_back(h);
    for (Held& s : m_swap_held) {
      // The overtaken packet takes the due time of the one that passed it, so one Run can deliver
      // both.
      s.at = at;
      m_queue.push_back(s);
    }
    m_swap_held.clear();
  }
  std::mutex m_lock;
  webrtc::VoENetwork* m_peer;
  int m_peer_channel;
  std::deque<Held> m_queue;
  std::vector<Held> m_swap_held;
  // The time of the last Run, and the base for due times; 0 until the first Run.
  int64_t m_now = 0;
  int64_t m_stall_until = 0;
  int m_count = 0;
};

// Registers a transport for its own lifetime: declared after the transport, it deregisters
// first, so no engine thread (RTCP timer, capture) reaches a transport that is gone.
struct Registered {
  Registered(webrtc::VoENetwork* net, int channel, webrtc::Transport& t) : m_net(net), m_channel(channel) {
    m_net->RegisterExternalTransport(channel, t);
  }
  ~Registered() { m_net->DeRegisterExternalTransport(m_channel); }
  webrtc::VoENetwork* m_net;
  int m_channel;
};

// One engine with its device and the interfaces the tests use.
struct TestEngine {
  explicit TestEngine(int rate = 16000) : device(rate) {
    engine = webrtc::VoiceEngine::CreateReal();
    base = webrtc::VoEBase::GetInterface(engine);
    codec = webrtc::VoECodec::GetInterface(engine);
    net = webrtc::VoENetwork::GetInterface(engine);
    rtp = webrtc::VoERTP_RTCP::GetInterface(engine);
    neteq = webrtc::VoENetEqStats::GetInterface(engine);
    dtmf = webrtc::VoEDtmf::GetInterface(engine);
    volume = webrtc::VoEVolumeControl::GetInterface(engine);
    // Comes last, with the device already constructed by the initializer list.
    base->Init(&device);
  }
  // Order matters: the engine is stopped through base while that is still held, each interface got
  // in the constructor is released once, and only then is the engine deleted.
  ~TestEngine() {
    base->Terminate();
    for (webrtc::VoEInterface* i : std::vector<webrtc::VoEInterface*>{base, codec, net, rtp, neteq, dtmf, volume})
      i->Release();
    webrtc::VoiceEngine::Delete(engine);
  }
  webrtc::VoiceEngine* engine;
  webrtc::VoEBase* base;
  webrtc::VoECodec* codec;
  webrtc::VoENetwork* net;
  webrtc::VoERTP_RTCP* rtp;
  webrtc::VoENetEqStats* neteq;
  webrtc::VoEDtmf* dtmf;
  webrtc::VoEVolumeControl* volume;
  // As a member it is destroyed after the destructor's body, so it outlives the engine that uses
  // it.
  TestDevice device;
};
