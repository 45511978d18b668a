// Our own voice engine: channels (packetiser, payload table, jitter buffer, decoder), the
// mix towards the device, RFC 4733 events, VAD/DTX and RTCP with call statistics.
//
// Locks: the engine lock guards the channel table only; each channel has a state lock
// (send and receive state) and a transport lock held only around the transport calls, so
// no lock a control operation needs is held while a transport callback runs.
#include <limits.h>
#include <math.h>
#include <speex/speex_jitter.h>
#include <speex/speex_resampler.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/plat_clock.h"
#include "platform/os/plat_random.h"
#include "voe_apm.h"
#include "voe_codecs.h"
#include "voe_rtp.h"
#include "voe_trace.h"
#include "voe_wav.h"
#include "webrtc_voice.h"

namespace webrtc {
namespace {

using voe::CodecKind;
using voe::CodecSpec;
using voe::trace;

// Runs voice channels between an audio device and network transports. Captured blocks pass through
// the shared processing, then per channel through the microphone file, tap, encoder and packetiser
// to its transport. Received packets go into a channel's jitter buffer, from which playout
// requests decode, conceal or make noise before the channels are mixed. A timer thread sends the
// RTCP reports that are due. Init must come before CreateChannel, and starting or stopping a
// channel also starts or stops the device. Control calls return -1 on failure and leave one of
// these codes for LastError.
enum Error {
  kOk = 0,
  kNotInitialized = 8026,
  kBadChannel = 8002,
  kBadArgument = 8005,
  kCodecError = 8015,
  kNoTransport = 8070,
  kBadPacket = 8071,
  kDeviceError = 8090,
  kNoDevice = 8091,
  kApmError = 8100,
  kFileError = 8150,
  kFileFormat = 8151,
};

// If the system's random source fails, a value derived from the monotonic clock stands in, so
// creating a channel and timing a report never fail for want of randomness.
uint32_t random32() {
  uint32_t v = 0;
  if (plat::random_bytes(&v, sizeof(v)) != 0) v = static_cast<uint32_t>(plat::mono_ms() * 2654435761u);
  return v;
}

// 64-bit NTP time of the wall clock.
uint64_t ntp_now() {
  const int64_t ms = plat::wall_ms();
  // NTP counts seconds from 1900 and the wall clock from 1970, hence the offset. The low half is a
  // binary fraction of a second: 500 ms becomes 0x80000000.
  const uint64_t secs = static_cast<uint64_t>(ms / 1000) + 2208988800ull;
  const uint64_t frac = (static_cast<uint64_t>(ms % 1000) << 32) / 1000;
  return secs << 32 | frac;
}

// Both tables are indexed by the RFC 4733 event code: 0 to 9 are the digits, 10 is the star, 11
// the hash and 12 to 15 are A to D. Digit 5 is therefore 770 Hz with 1336 Hz. Code 16 has no
// entry, which is why it can be sent out of band only.
const int kDtmfRow[16] = {941, 697, 697, 697, 770, 770, 770, 852, 852, 852, 941, 941, 697, 770, 852, 941};
const int kDtmfCol[16] = {1336, 1209, 1336, 1477, 1209, 1336, 1477, 1209, 1336, 1477, 1209, 1477, 1633, 1633, 1633, 1633};

// Converts one continuous mono stream between two rates. The filter history lives in m_state from
// block to block, so each stream needs an instance of its own, used under the lock of its owner;
// sharing one would mix the histories of two signals.
class Resampler {
 public:
  ~Resampler() { Reset(); }
  void Reset() {
    if (m_state) speex_resampler_destroy(m_state);
    m_state = nullptr;
    m_in = m_out = 0;
  }
  // Appends n input samples converted from in_rate to out_rate to out.
  void Run(const int16_t* in, int n, int in_rate, int out_rate, std::vector<int16_t>& out) {
    if (in_rate == out_rate) {
      out.insert(out.end(), in, in + n);
      return;
    }
    // A change of either rate starts a new filter and loses the old history. If the library cannot
    // make one, nothing is appended and the next call tries again.
    if (!m_state || m_in != in_rate || m_out != out_rate) {
      Reset();
      int err = 0;
      m_state = speex_resampler_init(1, static_cast<spx_uint32_t>(in_rate), static_cast<spx_uint32_t>(out_rate), 3, &err);
      m_in = in_rate;
      m_out = out_rate;
      if (!m_state) return;
      // Drops the filter's leading zeros, which makes the first block come out a little short.
      // Callers pad it or wait for more.
      speex_resampler_skip_zeros(m_state);
    }
    // Room for the exact ratio plus some slack for samples the filter still carries: 480 samples
    // from 48000 to 16000 Hz get 176 places. Only the out_len samples really written are appended.
    std::vector<int16_t> tmp(static_cast<size_t>(n) * out_rate / in_rate + 16);
    spx_uint32_t in_len = static_cast<spx_uint32_t>(n);
    spx_uint32_t out_len = static_cast<spx_uint32_t>(tmp.size());
    speex_resampler_process_int(m_state, 0, in, &in_len, tmp.data(), &out_len);
    out.insert(out.end(), tmp.begin(), tmp.begin() + out_len);
  }

 private:
  SpeexResamplerState* m_state = nullptr;
  int m_in = 0;
  int m_out = 0;
};

struct Packet {
  std::vector<uint8_t> bytes;
};

// What a channel's 10 ms of playout came from, for the decoding call statistics.
enum OutputKind { kOutNone, kOutNormal, kOutPlc, kOutCng };

// A file or a caller's stream as a source of 10 ms mono blocks at its own rate.
struct FileSource {
  voe::WavAudio wav;       // a file: all of it
  size_t pos = 0;          // frames
  InStream* stream = nullptr;
  int rate = 8000;
  bool loop = false;
  bool mix = false;        // mixed with the microphone rather than in its place
  float scale = 1.0f;
  bool ended = false;
  Resampler rs;            // to the rate of the path it joins
  std::vector<int16_t> held;  // resampled, not yet used

  // 10 ms at the file's rate, mono, scaled; false once it ended.
  bool Next(std::vector<int16_t>& out) {
    // Rates are multiples of 100, so this is exactly 10 ms. The zero fill means that a short read
    // or the end of a file in mid-block is completed with silence.
    const size_t n = static_cast<size_t>(rate / 100);
    out.assign(n, 0);
    if (ended) return false;
    if (stream) {
      std::vector<int16_t> buf(n, 0);
      int got = stream->Read(buf.data(), n * 2);
      // Read counts bytes. When nothing comes, the stream is rewound and read once more, so a
      // stream that can rewind repeats whatever loop says; loop governs WAV files only.
      if (got <= 0 && stream->Rewind() == 0) got = stream->Read(buf.data(), n * 2);
      if (got <= 0) {
        ended = true;
        return false;
      }
      for (size_t i = 0; i < n && i < static_cast<size_t>(got) / 2; ++i) out[i] = Scaled(buf[i]);
      return true;
    }
    const size_t frames = wav.Frames();
    const size_t ch = static_cast<size_t>(wav.channels);
    for (size_t i = 0; i < n; ++i) {
      // The end is tested per frame, so a looped file wraps inside a block without a gap. Without
      // loop, the block that reaches the end is still returned with true, and the next call
      // answers false.
      if (pos >= frames) {
        if (!loop) {
          ended = true;
          break;
        }
        pos = 0;
      }
      int sum = 0;
      for (size_t c = 0; c < ch; ++c) sum += wav.samples[pos * ch + c];
      // The channels are averaged rather than summed, so the mono result stays in range before the
      // scale is applied.
      out[i] = Scaled(static_cast<int>(sum / static_cast<int>(ch)));
      ++pos;
    }
    return true;
  }
  // 10 ms at out_rate (n samples), through the resampler; false once it ended.
  bool NextAt(int out_rate, size_t n, std::vector<int16_t>& out) {
    std::vector<int16_t> block;
    // Reads blocks until n output samples are held, since a first resampled block comes out short.
    // The bound of eight keeps a resampler that yields nothing from looping here for ever.
    for (int guard = 0; held.size() < n && guard < 8; ++guard) {
      if (!Next(block)) break;
      rs.Run(block.data(), static_cast<int>(block.size()), rate, out_rate, held);
    }
    // The end is reported only after the held tail has been used; a last piece shorter than n goes
    // out padded with zeros.
    if (held.empty() && ended) return false;
    out.assign(n, 0);
    const size_t take = std::min(n, held.size());
    std::copy(held.begin(), held.begin() + static_cast<long>(take), out.begin());
    held.erase(held.begin(), held.begin() + static_cast<long>(take));
    return true;
  }
  // Rounds and then limits to 16 bits, since the scale may go up to 10: 20000 at a scale of 2
  // gives 32767 instead of wrapping round to a negative value.
  int16_t Scaled(int v) const {
    const long r = lrintf(static_cast<float>(v) * scale);
    return static_cast<int16_t>(r > 32767 ? 32767 : r < -32768 ? -32768 : r);
  }
};

// State of one call leg, held by shared_ptr: an audio or timer thread that took it from the table
// can finish its work after DeleteChannel has removed it. Most fields belong to lock; the
// transport pointer and the taps have locks of their own so that callbacks run without it.
struct Channel {
  explicit Channel(int channel_id) : id(channel_id) {
    // SSRC, sequence number and timestamp start at random values, as RTP asks, so two streams are
    // unlikely to collide.
    ssrc = random32();
    seq = static_cast<uint16_t>(random32());
    ts = random32();
    for (int& r : rec_codec) r = -1;
    for (int i = 0; i < voe::codec_count(); ++i) {
      const CodecSpec* c = voe::codec_at(i);
      if (c->pltype < 35) rec_codec[c->pltype] = i;  // static types only until registered
    }
    send_codec = 0;
    // The jitter buffer works in milliseconds, not RTP units, with a step of 10 to match one Pull
    // per 10 ms.
    jb = jitter_buffer_init(10);
  }
  ~Channel() {
    if (jb) jitter_buffer_destroy(jb);
  }

  const int id;
  std::mutex lock;
  // Send side.
  bool sending = false;
  bool receiving = false;
  bool playing = false;
  int send_codec;  // index in the list
  CodecInst send_inst{};
  std::unique_ptr<voe::AudioEncoder> encoder;
  Resampler send_rs;
  std::vector<int16_t> send_buf;
  uint32_t ssrc;
  uint16_t seq;
  uint32_t ts;
  // Asks for the RTP marker on the next speech packet. It is set when sending starts, after a
  // telephone event and when speech returns from DTX, and cleared once a speech packet is written.
  bool marker_next = true;
  bool vad = false;
  int vad_mode = 0;
  bool dtx_off = false;
  int hangover_ms = 0;
  int silence_ms = 0;  // since the last CN packet
  bool in_dtx = false;
  bool mute = false;
  float scaling = 1.0f;
  int te_pt = 101;
  // A telephone event being sent.
  int ev_code = -1;
  bool ev_oob = false;
  int ev_left_ms = 0;
  int ev_total_ms = 0;
  int ev_db = 10;
  uint32_t ev_ts = 0;
  uint32_t ev_duration = 0;
  bool ev_first = true;
  int ev_phase = 0;  // in-band tone phase, samples
  uint32_t packets_sent = 0;
  uint32_t octets_sent = 0;
  // Counts whole packets with their headers, while octets_sent counts payload alone, which is what
  // an RTCP sender report carries.
  size_t bytes_sent = 0;
  uint32_t last_rtp_ts = 0;
  // Receive side.
  int rec_codec[128];
  JitterBuffer* jb;
  // Indexed like the codec list and created by the first packet of a codec. Each decoder is kept
  // afterwards, so its state survives a switch to another codec and back.
  std::unique_ptr<voe::AudioDecoder> decoders[16];
  bool ever_received = false;
  bool have_base = false;
  uint32_t base_ts = 0;
  int base_clock = 8000;
  int cur_codec = -1;  // the decoder last used
  // Stays set from a comfort noise packet until speech is decoded again, so the gaps between noise
  // packets are filled with noise and not treated as loss.
  bool cn_mode = false;
  voe::ComfortNoise cn;
  std::vector<int16_t> leftover;  // decoded, at the decoder's rate
  int leftover_kind = 0;          // OutputKind of what it holds
  int leftover_rate = 8000;
  Resampler recv_rs;
  std::vector<int16_t> playout;  // at the device rate
  voe::RtpReceiveStats rstats;
  uint32_t remote_ssrc = 0;
  int packets_received = 0;
  // Waiting times, ms: arrival (mono clock) of packets by their JB timestamp.
  std::map<uint32_t, int64_t> arrival_of;
  std::vector<int> waits;
  int64_t last_arrival = 0;
  bool peaks = false;
  int preferred_ms = 0;
  int discarded = 0;
  int pulls_expand = 0;
  int pulls_total = 0;
  AudioDecodingCallStats calls{};
  // RTCP.
  bool rtcp = true;
  // The middle 32 bits of the peer's last sender report and our time of receiving it. RtcpTick
  // returns them as LSR and DLSR, from which the peer works out its round trip; zero means no
  // report has come yet.
  uint32_t last_sr_mid = 0;
  int64_t last_sr_at = 0;
  int64_t rtt_ms = 0;
  uint8_t remote_fraction = 0;
  int64_t next_rtcp = 0;
  // Transport.
  std::mutex transport_lock;
  Transport* transport = nullptr;
  // Receive gain control (its own processing instance, only gain control on).
  std::unique_ptr<voeapm::Processor> rx_apm;
  bool rx_agc = false;
  AgcModes rx_mode = kAgcAdaptiveDigital;
  AgcConfig rx_config{3, 9, true};
  // Files: one played into the playout, one in place of the microphone, the playout recorded.
  std::unique_ptr<FileSource> local_file;
  std::unique_ptr<FileSource> mic_file;
  std::unique_ptr<voe::WavWriter> recorder;
  // Media taps, called under tap_lock so that deregistration waits for a running call.
  std::mutex tap_lock;
  VoEMediaProcess* tap_play = nullptr;
  VoEMediaProcess* tap_rec = nullptr;
};

using ChannelPtr = std::shared_ptr<Channel>;

// Gives Receive the playing time of a packet, which tells the jitter buffer how far the next one
// should lie. Comfort noise and telephone events fall to the default of 10 ms.
int payload_ms(const CodecSpec& c, const uint8_t* p, size_t n) {
  switch (c.kind) {
    case CodecKind::kPcmu:
    case CodecKind::kPcma:
      // One byte per sample at 8000 Hz, so 160 bytes are 20 ms.
      return static_cast<int>(n / 8);
    case CodecKind::kG722:
      // G.722 also takes 8 bytes per millisecond, since each byte covers two of its 16 kHz
      // samples.
      return static_cast<int>(n / 8);
    case CodecKind::kL16:
      return static_cast<int>(n / (2 * c.channels) / 8);
    case CodecKind::kOpus: {
      // TOC-based frame count lives in libopus; 20 ms is what peers send.
      return 20;
    }
    default:
      return 10;
  }
}

// One object stands behind all the interfaces. Where the locks nest, m_device_lock comes before
// m_lock, and m_timer_lock before m_lock or a channel's lock. Channel locks are taken after m_lock
// has been released, through a copied pointer, so a busy channel does not hold up access to the
// table.
class Engine final : public VoiceEngine,
                     public VoEBase,
                     public VoEAudioProcessing,
                     public VoEHardware,
                     public VoERTP_RTCP,
                     public VoENetEqStats,
                     public VoEDtmf,
                     public VoECodec,
                     public VoEVolumeControl,
                     public VoENetwork,
                     public VoEFile,
                     public VoEExternalMedia,
                     public AudioTransport {
 public:
  // The timer thread uses this object, and destroying a std::thread that is still joinable ends
  // the process, so Terminate has to stop it first.
  ~Engine() override { Terminate(); }

  VoEInterface* TakeInterface(VoESub which) override {
    ++m_refs;
    return voe_sub_interface(this, which);
  }
  // Only counts; reaching zero does not delete the engine. One release too many is reported and
  // the count is put back to 0.
  int Release() override {
    if (--m_refs < 0) {
      m_refs = 0;
      return Fail(kBadArgument, -1, "Release", "more releases than references");
    }
    return m_refs;
  }
  int LastError() override { return m_error; }

  // VoEBase
  int Init(int layer) override {
    trace(kTraceApiCall, -1, "Init(audio_layer=%d)", layer);
    {
      // Checked before a device is made: otherwise a second Init would replace m_owned and destroy
      // the device in use.
      std::lock_guard<std::mutex> g(m_lock);
      if (m_inited) return 0;
    }
    // Layer 5 (or 7): the dummy device the layer-5 factory supplies; every other layer the
    // sound server's device. The engine owns it.
    AudioDeviceModule* device = AudioDeviceModule::Create(kDeviceModuleId, layer);
    // A missing device is not an error. Channels still receive and send RTCP, and starting them
    // succeeds because UpdateDevice has nothing to start.
    if (!device)
      Trace::Add(kTraceWarning, TraceModule::kAudioDevice, -1, "no dummy device factory: running without a device");
    m_owned.reset(device);
    return InitWith(device);
  }
  // The caller keeps ownership of this device, as m_owned is left alone. It must stay alive until
  // Terminate has returned.
  int Init(AudioDeviceModule* device) override {
    trace(kTraceApiCall, -1, "Init(device=%p)", static_cast<void*>(device));
    return InitWith(device);
  }
  int Terminate() override {
    trace(kTraceApiCall, -1, "Terminate()");
    std::thread timer;
    std::vector<ChannelPtr> gone;
    AudioDeviceModule* device = nullptr;
    {
      // Everything is moved into locals under the locks and shut down after they are released. The
      // timer and the device's threads take m_lock themselves, so joining or stopping them while
      // holding it could deadlock.
      std::lock_guard<std::mutex> d(m_device_lock);
      std::lock_guard<std::mutex> g(m_lock);
      if (!m_inited) return 0;
      m_inited = false;
      m_stop = true;
      timer = std::move(m_timer);
      for (auto& kv : m_channels) gone.push_back(kv.second);
      m_channels.clear();
      device = m_device;
      m_device = nullptr;
    }
    // m_stop is already true here, so the timer wakes, sees it and leaves its loop; without this
    // call the join could wait for seconds, or for ever with no report due.
    WakeTimer();
    if (timer.joinable()) timer.join();
    if (device) {
      if (device->Playing()) DeviceTrace("playout stopped");
      if (device->Recording()) DeviceTrace("recording stopped");
      // Both directions stop before the buffer is detached, and the device is terminated last, so
      // its threads do not lose the buffer while they are still at work.
      device->StopPlayout();
      device->StopRecording();
      device->AttachAudioBuffer(nullptr);
      device->Terminate();
    }
    // Waits on the buffer's callback lock for a running transport call, after which the device
    // side can no longer reach this engine. Only then is an owned device destroyed.
    m_buffer.RegisterAudioCallback(nullptr);
    m_owned.reset();
    for (auto& c : gone) {
      // Another thread may still hold one of these channels; taking the lock waits for its
      // transport call, and the null pointer makes it drop later packets.
      std::lock_guard<std::mutex> t(c->transport_lock);
      c->transport = nullptr;
    }
    trace(kTraceStateInfo, -1, "terminated, %zu channels deleted", gone.size());
    return 0;
  }
  int CreateChannel() override {
    trace(kTraceApiCall, -1, "CreateChannel()");
    // The lowest free number is used, so the id of a deleted channel is given out again.
    int id = 0;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (!m_inited) return Fail(kNotInitialized, -1, "CreateChannel");
      while (m_channels.count(id)) ++id;
      auto ch = std::make_shared<Channel>(id);
      // A new channel can send at once: it starts with the first codec of the list until
      // SetSendCodec chooses another.
      ch->send_inst = InstOf(*voe::codec_at(0));
      ch->encoder = voe::make_encoder(*voe::codec_at(0));
      ch->next_rtcp = plat::mono_ms() + RtcpInterval();
      m_channels[id] = ch;
    }
    // The timer may be sleeping without a time limit because there was no channel. This must stay
    // outside m_lock: the timer takes m_lock while holding its own lock, and the opposite order
    // could deadlock.
    WakeTimer();
    trace(kTraceStateInfo, id, "channel created");
    return id;
  }
  int DeleteChannel(int channel) override {
    trace(kTraceApiCall, channel, "DeleteChannel(channel=%d)", channel);
    ChannelPtr ch;
    {
      std::lock_guard<std::mutex> g(m_lock);
      auto it = m_channels.find(channel);
      if (it == m_channels.end()) return Fail(m_inited ? kBadChannel : kNotInitialized, channel, "DeleteChannel");
      // Leaves the table first, so later snapshots do not contain it; a thread that already has
      // the pointer keeps the channel alive until it is done.
      ch = it->second;
      m_channels.erase(it);
    }
    // Waits for a running transport call; none can start after this.
    {
      std::lock_guard<std::mutex> t(ch->transport_lock);
      ch->transport = nullptr;
    }
    // The device is stopped here if this was the last channel that played or sent.
    UpdateDevice();
    trace(kTraceStateInfo, channel, "channel deleted");
    return 0;
  }
  // The six start and stop calls differ only in the flag they change; SetFlag does the work,
  // including undoing a start when the device fails.
  int StartReceive(int channel) override { return SetFlag(channel, &Channel::receiving, true, "StartReceive", "receiving"); }
  int StopReceive(int channel) override { return SetFlag(channel, &Channel::receiving, false, "StopReceive", "receiving"); }
  int StartPlayout(int channel) override { return SetFlag(channel, &Channel::playing, true, "StartPlayout", "playout"); }
  int StopPlayout(int channel) override { return SetFlag(channel, &Channel::playing, false, "StopPlayout", "playout"); }
  int StartSend(int channel) override { return SetFlag(channel, &Channel::sending, true, "StartSend", "sending"); }
  int StopSend(int channel) override { return SetFlag(channel, &Channel::sending, false, "StopSend", "sending"); }

  // VoEAudioProcessing: the capture path's processing, created when a component is first on.
  int SetEcStatus(bool enable, EcModes mode) override {
    trace(kTraceApiCall, -1, "SetEcStatus(enable=%d, mode=%d)", enable, mode);
    if (mode < kEcUnchanged || mode > kEcAecm) return Fail(kBadArgument, -1, "SetEcStatus", "mode out of range", mode);
    std::lock_guard<std::mutex> g(m_apm_lock);
    const int m = mode == kEcUnchanged ? m_ec_mode : mode;
    // "Unchanged" keeps the stored mode. Mobile and conference modes have kinds of their own, and
    // the remaining modes share the moderate canceller.
    const voeapm::EchoKind kind = !enable                  ? voeapm::kEchoOff
                                  : m == kEcAecm           ? voeapm::kEchoMobile
                                  : m == kEcConference     ? voeapm::kEchoAecHigh
                                                           : voeapm::kEchoAecModerate;
    if (!Apm() || m_apm->SetEcho(kind) != 0) return Fail(kApmError, -1, "SetEcStatus", "refused by the processing");
    // Stored only after the processing has accepted the change, so GetEcStatus does not report a
    // setting that was refused. Noise suppression and gain control below follow the same order.
    m_ec = enable;
    m_ec_mode = m;
    trace(kTraceInfo, -1, "echo control %s, mode %d", enable ? "on" : "off", m);
    return 0;
  }
  int GetEcStatus(bool& enabled, EcModes& mode) override {
    std::lock_guard<std::mutex> g(m_apm_lock);
    enabled = m_ec;
    mode = static_cast<EcModes>(m_ec_mode);
    return 0;
  }
  int SetNsStatus(bool enable, NsModes mode) override {
    trace(kTraceApiCall, -1, "SetNsStatus(enable=%d, mode=%d)", enable, mode);
    if (mode < kNsUnchanged || mode > kNsVeryHighSuppression)
      return Fail(kBadArgument, -1, "SetNsStatus", "mode out of range", mode);
    std::lock_guard<std::mutex> g(m_apm_lock);
    const int m = mode == kNsUnchanged ? m_ns_mode : mode;
    // Indexed by the numeric mode, so the order and length must follow NsModes up to
    // kNsVeryHighSuppression; a change to that enumeration needs one here.
    static const voeapm::NoiseLevel kLevel[] = {voeapm::kNoiseModerate, voeapm::kNoiseModerate, voeapm::kNoiseHigh,
                                                voeapm::kNoiseLow,      voeapm::kNoiseModerate, voeapm::kNoiseHigh,
                                                voeapm::kNoiseVeryHigh};
    if (!Apm() || m_apm->SetNoise(enable ? kLevel[m] : voeapm::kNoiseOff) != 0)
      return Fail(kApmError, -1, "SetNsStatus", "refused by the processing");
    m_ns = enable;
    m_ns_mode = m;
    trace(kTraceInfo, -1, "noise suppression %s, mode %d", enable ? "on" : "off", m);
    return 0;
  }
  int GetNsStatus(bool& enabled, NsModes& mode) override {
    std::lock_guard<std::mutex> g(m_apm_lock);
    enabled = m_ns;
    mode = static_cast<NsModes>(m_ns_mode);
    return 0;
  }
  int SetAgcStatus(bool enable, AgcModes mode) override {
    trace(kTraceApiCall, -1, "SetAgcStatus(enable=%d, mode=%d)", enable, mode);
    if (mode < kAgcUnchanged || mode > kAgcFixedDigital)
      return Fail(kBadArgument, -1, "SetAgcStatus", "mode out of range", mode);
    std::lock_guard<std::mutex> g(m_apm_lock);
    const int m = mode == kAgcUnchanged ? m_agc_mode : mode;
    // Target level 3, gain 9 dB, limiter on: the same values a channel's rx_config starts with.
    if (!Apm() || m_apm->SetGain(enable ? GainOf(m) : voeapm::kGainOff, 3, 9, true) != 0)
      return Fail(kApmError, -1, "SetAgcStatus", "refused by the processing");
    m_agc = enable;
    m_agc_mode = m;
    trace(kTraceInfo, -1, "gain control %s, mode %d", enable ? "on" : "off", m);
    return 0;
  }
  int GetAgcStatus(bool& enabled, AgcModes& mode) override {
    std::lock_guard<std::mutex> g(m_apm_lock);
    enabled = m_agc;
    mode = static_cast<AgcModes>(m_agc_mode);
    return 0;
  }
  int SetRxAgcStatus(int channel, bool enable, AgcModes mode) override {
    trace(kTraceApiCall, channel, "SetRxAgcStatus(channel=%d, enable=%d, mode=%d)", channel, enable, mode);
    if (mode < kAgcUnchanged || mode > kAgcFixedDigital || mode == kAgcAdaptiveAnalog)
      return Fail(kBadArgument, channel, "SetRxAgcStatus", "mode not allowed", mode);
    return WithChannel(channel, "SetRxAgcStatus", [&](Channel& c) {
      const AgcModes m = mode == kAgcUnchanged ? c.rx_mode : mode;
      // The processing is touched only when switching on. Switching off just clears the flag,
      // which ChannelOutput checks, and keeps the instance for the next time.
      if (enable && !ApplyRx(c, m, c.rx_config))
        return Fail(kApmError, channel, "SetRxAgcStatus", "refused by the processing");
      c.rx_agc = enable;
      c.rx_mode = m;
      return 0;
    });
  }
  int GetRxAgcStatus(int channel, bool& enabled, AgcModes& mode) override {
    return WithChannel(channel, "GetRxAgcStatus", [&](Channel& c) {
      enabled = c.rx_agc;
      mode = c.rx_mode;
      return 0;
    });
  }
  int SetRxAgcConfig(int channel, AgcConfig config) override {
    trace(kTraceApiCall, channel, "SetRxAgcConfig(channel=%d, target=%u dBOv, gain=%u dB, limiter=%d)", channel,
          config.targetLeveldBOv, config.digitalCompressionGaindB, config.limiterEnable);
    if (config.targetLeveldBOv > 31 || config.digitalCompressionGaindB > 90)
      return Fail(kBadArgument, channel, "SetRxAgcConfig", "target or gain out of range");
    return WithChannel(channel, "SetRxAgcConfig", [&](Channel& c) {
      // With gain control off, the settings are only stored, and SetRxAgcStatus applies them when
      // it is next enabled. If the processing refuses them, the old ones stay.
      if (c.rx_agc && !ApplyRx(c, c.rx_mode, config))
        return Fail(kApmError, channel, "SetRxAgcConfig", "refused by the processing");
      c.rx_config = config;
      return 0;
    });
  }
  int GetRxAgcConfig(int channel, AgcConfig& config) override {
    return WithChannel(channel, "GetRxAgcConfig", [&](Channel& c) { config = c.rx_config; return 0; });
  }

  // VoEHardware: the device's lists and selection.
  int GetNumOfRecordingDevices(int& count) override { return Count(false, count); }
  int GetNumOfPlayoutDevices(int& count) override { return Count(true, count); }
  int GetRecordingDeviceName(int index, char* name, char* guid) override {
    return DeviceName(false, index, name, guid, "GetRecordingDeviceName");
  }
  int GetPlayoutDeviceName(int index, char* name, char* guid) override {
    return DeviceName(true, index, name, guid, "GetPlayoutDeviceName");
  }
  int SetRecordingDevice(int index, AudioDeviceModule::ChannelType channel) override {
    trace(kTraceApiCall, -1, "SetRecordingDevice(index=%d, channel=%d)", index, channel);
    std::lock_guard<std::mutex> d(m_device_lock);
    if (!m_device) return Fail(kNoDevice, -1, "SetRecordingDevice");
    // The range is checked before the cast, since 65536 as a 16-bit index would silently select
    // device 0.
    if (index < 0 || index > 0xFFFF || m_device->SetRecordingDevice(static_cast<uint16_t>(index)) != 0)
      return Fail(kDeviceError, -1, "SetRecordingDevice", "device refused index", index);
    return 0;
  }
  int SetPlayoutDevice(int index) override {
    trace(kTraceApiCall, -1, "SetPlayoutDevice(index=%d)", index);
    std::lock_guard<std::mutex> d(m_device_lock);
    if (!m_device) return Fail(kNoDevice, -1, "SetPlayoutDevice");
    if (index < 0 || index > 0xFFFF || m_device->SetPlayoutDevice(static_cast<uint16_t>(index)) != 0)
      return Fail(kDeviceError, -1, "SetPlayoutDevice", "device refused index", index);
    return 0;
  }

  // VoERTP_RTCP
  int SetLocalSSRC(int channel, uint32_t ssrc) override {
    trace(kTraceApiCall, channel, "SetLocalSSRC(channel=%d, ssrc=0x%08x)", channel, ssrc);
    return WithChannel(channel, "SetLocalSSRC", [&](Channel& c) { c.ssrc = ssrc; return 0; });
  }
  int SetRTCPStatus(int channel, bool enable) override {
    trace(kTraceApiCall, channel, "SetRTCPStatus(channel=%d, enable=%d)", channel, enable);
    const int r = WithChannel(channel, "SetRTCPStatus", [&](Channel& c) { c.rtcp = enable; return 0; });
    // The set of reports due has changed, so the timer must work out its sleep again. It is called
    // after WithChannel has released the channel lock, which the timer takes under its own.
    WakeTimer();
    return r;
  }
  int GetRTCPStatistics(int channel, CallStatistics& s) override {
    trace(kTraceApiCall, channel, "GetRTCPStatistics(channel=%d)", channel);
    return WithChannel(channel, "GetRTCPStatistics", [&](Channel& c) {
      memset(&s, 0, sizeof(s));
      s.fractionLost = c.rstats.LastFractionLost();
      s.cumulativeLost = c.rstats.CumulativeLost();
      s.extendedMax = c.rstats.ExtendedMax();
      s.jitterSamples = c.rstats.Jitter();
      s.rttMs = c.rtt_ms;
      s.bytesSent = c.bytes_sent;
      s.packetsSent = static_cast<int>(c.packets_sent);
      s.bytesReceived = c.rstats.Bytes();
      s.packetsReceived = c.packets_received;
      return 0;
    });
  }

  // VoENetEqStats
  int GetNetworkStatistics(int channel, NetworkStatistics& s) override {
    trace(kTraceApiCall, channel, "GetNetworkStatistics(channel=%d)", channel);
    return WithChannel(channel, "GetNetworkStatistics", [&](Channel& c) {
      memset(&s, 0, sizeof(s));
      int delay = 0;
      if (c.jb) jitter_buffer_ctl(c.jb, JITTER_BUFFER_GET_MARGIN, &delay);
      spx_int32_t avail = 0;
      if (c.jb) jitter_buffer_ctl(c.jb, JITTER_BUFFER_GET_AVALIABLE_COUNT, &avail);
      // Waiting packets are counted as 20 ms each, plus what is decoded but not played: three
      // packets and 160 samples at 16000 Hz give 70 ms.
      s.currentBufferSize = static_cast<uint16_t>(avail * 20 + static_cast<int>(c.leftover.size() * 1000 / std::max(1, c.leftover_rate)));
      s.preferredBufferSize = static_cast<uint16_t>(std::max(c.preferred_ms, delay));
      s.jitterPeaksFound = c.peaks;
      const uint32_t expected = c.rstats.Expected();
      // Rates are fractions with 14 binary places, where 16384 means everything: 1 lost of 100
      // expected gives 163. With nothing expected yet the rate is 0, which also avoids the
      // division by zero.
      s.currentPacketLossRate = expected ? static_cast<uint16_t>((static_cast<uint64_t>(c.rstats.CumulativeLost()) << 14) / expected) : 0;
      s.currentDiscardRate = expected ? static_cast<uint16_t>((static_cast<uint64_t>(c.discarded) << 14) / expected) : 0;
      s.currentExpandRate = c.pulls_total ? static_cast<uint16_t>((static_cast<uint64_t>(c.pulls_expand) << 14) / c.pulls_total) : 0;
      if (!c.waits.empty()) {
        std::vector<int> w = c.waits;
        std::sort(w.begin(), w.end());
        long sum = 0;
        for (int v : w) sum += v;
        s.meanWaitingTimeMs = static_cast<int>(sum / static_cast<long>(w.size()));
        // The samples are sorted on a copy, because c.waits must stay in order of arrival for Pull
        // to drop the oldest. For an even count this takes the upper of the two middle values.
        s.medianWaitingTimeMs = w[w.size() / 2];
        s.minWaitingTimeMs = w.front();
        s.maxWaitingTimeMs = w.back();
      } else {
        // No packet has been played yet; -1 tells this apart from a real wait of 0 ms.
        s.meanWaitingTimeMs = s.medianWaitingTimeMs = s.minWaitingTimeMs = s.maxWaitingTimeMs = -1;
      }
      return 0;
    });
  }
  int GetDecodingCallStatistics(int channel, AudioDecodingCallStats& s) override {
    trace(kTraceApiCall, channel, "GetDecodingCallStatistics(channel=%d)", channel);
    return WithChannel(channel, "GetDecodingCallStatistics", [&](Channel& c) { s = c.calls; return 0; });
  }

  // VoEDtmf
  int GetDtmfFeedbackStatus(bool& enabled, bool& direct) override {
    trace(kTraceApiCall, -1, "GetDtmfFeedbackStatus()");
    enabled = false;
    direct = false;
    return 0;
  }
  int SendTelephoneEvent(int channel, int code, bool out_of_band, int length_ms, int db) override {
    trace(kTraceApiCall, channel, "SendTelephoneEvent(channel=%d, event=%d, out_of_band=%d, length=%d ms, level=%d dB)",
          channel, code, out_of_band, length_ms, db);
    if (code < 0 || code > 16 || (!out_of_band && code == 16))
      return Fail(kBadArgument, channel, "SendTelephoneEvent", "event code out of range", code);
    if (length_ms < 100 || length_ms > 60000)
      return Fail(kBadArgument, channel, "SendTelephoneEvent", "length out of range", length_ms);
    if (db < 0 || db > 36) return Fail(kBadArgument, channel, "SendTelephoneEvent", "level out of range", db);
    return WithChannel(channel, "SendTelephoneEvent", [&](Channel& c) {
      // Capture plays the event out as audio arrives, and it runs only for sending channels, so an
      // event on a silent one would never progress.
      if (!c.sending) return Fail(kBadArgument, channel, "SendTelephoneEvent", "channel not sending");
      // Only the request is stored here. A second event sent before the first has ended replaces
      // it, with its duration and tone phase starting again from zero.
      c.ev_code = code;
      c.ev_oob = out_of_band;
      c.ev_left_ms = length_ms;
      c.ev_total_ms = length_ms;
      c.ev_db = db;
      c.ev_first = true;
      c.ev_duration = 0;
      c.ev_phase = 0;
      trace(kTraceInfo, channel, "telephone event %d %s for %d ms at -%d dBm0", code,
            out_of_band ? "out of band" : "in band", length_ms, db);
      return 0;
    });
  }
  int SetSendTelephoneEventPayloadType(int channel, unsigned char type) override {
    trace(kTraceApiCall, channel, "SetSendTelephoneEventPayloadType(channel=%d, type=%u)", channel, type);
    if (type < 96 || type > 127)
      return Fail(kBadArgument, channel, "SetSendTelephoneEventPayloadType", "payload type not dynamic", type);
    return WithChannel(channel, "SetSendTelephoneEventPayloadType", [&](Channel& c) { c.te_pt = type; return 0; });
  }

  // VoECodec
  int NumOfCodecs() override {
    trace(kTraceApiCall, -1, "NumOfCodecs()");
    return voe::codec_count();
  }
  int GetCodec(int index, CodecInst& codec) override {
    trace(kTraceApiCall, -1, "GetCodec(index=%d)", index);
    const CodecSpec* c = voe::codec_at(index);
    if (!c) return Fail(kBadArgument, -1, "GetCodec", "no codec at index", index);
    codec = InstOf(*c);
    return 0;
  }
  int SetSendCodec(int channel, const CodecInst& inst) override {
    const std::string name = NameOf(inst);
    trace(kTraceApiCall, channel, "SetSendCodec(channel=%d, codec=%s/%d, pltype=%d, pacsize=%d, channels=%d, rate=%d)",
          channel, name.c_str(), inst.plfreq, inst.pltype, inst.pacsize, inst.channels, inst.rate);
    const CodecSpec* spec = Find(inst);
    if (!spec) return Unsupported(channel, "SetSendCodec", inst);
    if (spec->kind == CodecKind::kCn || spec->kind == CodecKind::kTelephoneEvent)
      return Fail(kCodecError, channel, "SetSendCodec", "not a speech codec");
    // The packet size counts samples at the codec's name rate: 160 at 8000 Hz is 20 ms.
    const int ms = inst.pacsize * 1000 / spec->plfreq;
    // The size must be a whole multiple of 10 ms. At 8000 Hz, 160 passes because 160000 divides by
    // 80000, while 200 is 25 ms and is refused.
    const bool size_ok = inst.pacsize > 0 && inst.pacsize * 1000 % (spec->plfreq * 10) == 0 && ms >= 10 &&
                         ms <= (spec->kind == CodecKind::kOpus ? 60 : 120) && (spec->kind != CodecKind::kOpus || ms != 30);
    if (!size_ok) return Fail(kBadArgument, channel, "SetSendCodec", "packet size not allowed", inst.pacsize);
    if (inst.pltype < 0 || inst.pltype > 127)
      return Fail(kBadArgument, channel, "SetSendCodec", "payload type out of range", inst.pltype);
    // Made before the channel lock is taken, so the audio thread does not wait for it, and a
    // failure leaves the channel with its working encoder.
    auto enc = voe::make_encoder(*spec);
    if (!enc) {
      trace(kTraceCritical, channel, "SetSendCodec: the %s encoder could not be created", spec->name);
      return Fail(kCodecError, channel, "SetSendCodec", "encoder not available");
    }
    return WithChannel(channel, "SetSendCodec", [&](Channel& c) {
      // The index comes from pointer distance, which relies on the codec list being one contiguous
      // array.
      c.send_codec = static_cast<int>(spec - voe::codec_at(0));
      c.send_inst = inst;
      c.encoder = std::move(enc);
      // Samples waiting for a full packet are at the old codec's rate and would play at the wrong
      // speed in the new one, so they and the resampler's history are dropped.
      c.send_buf.clear();
      c.send_rs.Reset();
      trace(kTraceInfo, channel, "send codec %s/%d, payload type %d, %d ms packets", spec->name, spec->plfreq,
            inst.pltype, ms);
      return 0;
    });
  }
  int GetSendCodec(int channel, CodecInst& inst) override {
    trace(kTraceApiCall, channel, "GetSendCodec(channel=%d)", channel);
    return WithChannel(channel, "GetSendCodec", [&](Channel& c) { inst = c.send_inst; return 0; });
  }
  int SetRecPayloadType(int channel, const CodecInst& inst) override {
    const std::string name = NameOf(inst);
    trace(kTraceApiCall, channel, "SetRecPayloadType(channel=%d, codec=%s/%d, pltype=%d)", channel, name.c_str(),
          inst.plfreq, inst.pltype);
    const CodecSpec* spec = Find(inst);
    if (!spec) return Unsupported(channel, "SetRecPayloadType", inst);
    if (inst.pltype < -1 || inst.pltype > 127)
      return Fail(kBadArgument, channel, "SetRecPayloadType", "payload type out of range", inst.pltype);
    const int index = static_cast<int>(spec - voe::codec_at(0));
    return WithChannel(channel, "SetRecPayloadType", [&](Channel& c) {
      // A codec has at most one receive payload type, so its earlier one is removed first.
      // Whatever codec held the new number is overwritten, and a type of -1 leaves the codec
      // unregistered.
      for (int& r : c.rec_codec)
        if (r == index) r = -1;
      if (inst.pltype >= 0) c.rec_codec[inst.pltype] = index;
      if (inst.pltype >= 0)
        trace(kTraceInfo, channel, "receive payload type %d is %s/%d", inst.pltype, spec->name, spec->plfreq);
      else
        trace(kTraceInfo, channel, "receive payload type of %s/%d unregistered", spec->name, spec->plfreq);
      return 0;
    });
  }
  int SetVADStatus(int channel, bool enable, int mode, bool disable_dtx) override {
    trace(kTraceApiCall, channel, "SetVADStatus(channel=%d, enable=%d, mode=%d, disableDTX=%d)", channel, enable, mode,
          disable_dtx);
    if (mode < 0 || mode > 3) return Fail(kBadArgument, channel, "SetVADStatus", "mode out of range", mode);
    return WithChannel(channel, "SetVADStatus", [&](Channel& c) {
      c.vad = enable;
      c.vad_mode = mode;
      c.dtx_off = disable_dtx;
      return 0;
    });
  }
  int GetVADStatus(int channel, bool& enabled, int& mode, bool& disabled) override {
    trace(kTraceApiCall, channel, "GetVADStatus(channel=%d)", channel);
    return WithChannel(channel, "GetVADStatus", [&](Channel& c) {
      enabled = c.vad;
      mode = c.vad_mode;
      disabled = c.dtx_off;
      return 0;
    });
  }

  // VoEVolumeControl
  int GetInputMute(int channel, bool& muted) override {
    trace(kTraceApiCall, channel, "GetInputMute(channel=%d)", channel);
    // Channel -1 means the whole engine. That switch is separate from the channels' own, so
    // turning it off leaves individually muted channels muted.
    if (channel == -1) return muted = m_all_mute, 0;
    return WithChannel(channel, "GetInputMute", [&](Channel& c) { muted = c.mute; return 0; });
  }
  int SetInputMute(int channel, bool muted) override {
    trace(kTraceApiCall, channel, "SetInputMute(channel=%d, mute=%d)", channel, muted);
    if (channel == -1) return m_all_mute = muted, 0;
    return WithChannel(channel, "SetInputMute", [&](Channel& c) { c.mute = muted; return 0; });
  }
  int GetSystemOutputMute(bool& muted) override { return muted = m_out_mute, 0; }
  int SetSystemOutputMute(bool muted) override {
    trace(kTraceApiCall, -1, "SetSystemOutputMute(mute=%d)", muted);
    return m_out_mute = muted, 0;
  }
  int GetMicVolume(unsigned& v) override { return GetVolume(false, v, "GetMicVolume"); }
  int SetMicVolume(unsigned v) override { return SetVolume(false, v, "SetMicVolume"); }
  int GetSpeakerVolume(unsigned& v) override { return GetVolume(true, v, "GetSpeakerVolume"); }
  int SetSpeakerVolume(unsigned v) override { return SetVolume(true, v, "SetSpeakerVolume"); }
  int SetChannelOutputVolumeScaling(int channel, float scaling) override {
    trace(kTraceApiCall, channel, "SetChannelOutputVolumeScaling(channel=%d, scaling=%.2f)", channel, scaling);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(scaling >= 0 && scaling <= 10))
      return Fail(kBadArgument, channel, "SetChannelOutputVolumeScaling", "scaling out of range");
    return WithChannel(channel, "SetChannelOutputVolumeScaling", [&](Channel& c) { c.scaling = scaling; return 0; });
  }

  // VoENetwork
  int RegisterExternalTransport(int channel, Transport& transport) override {
    trace(kTraceApiCall, channel, "RegisterExternalTransport(channel=%d)", channel);
    ChannelPtr ch = Get(channel);
    if (!ch) return FailNoChannel(channel, "RegisterExternalTransport");
    std::lock_guard<std::mutex> t(ch->transport_lock);
    // Only the address is kept, so the transport must live until it is deregistered. Neither call
    // may come from inside this channel's transport callback, which already runs under
    // transport_lock.
    ch->transport = &transport;
    return 0;
  }
  int DeRegisterExternalTransport(int channel) override {
    trace(kTraceApiCall, channel, "DeRegisterExternalTransport(channel=%d)", channel);
    ChannelPtr ch = Get(channel);
    if (!ch) return FailNoChannel(channel, "DeRegisterExternalTransport");
    std::lock_guard<std::mutex> t(ch->transport_lock);
    ch->transport = nullptr;
    return 0;
  }
  // Packets from the network: faults are the peer's, traced as warnings.
  int ReceivedRTPPacket(int channel, const void* data, size_t len) override {
    ChannelPtr ch = Get(channel);
    if (!ch) return FailNoChannel(channel, "ReceivedRTPPacket");
    voe::RtpHeader h;
    if (!voe::rtp_parse(static_cast<const uint8_t*>(data), len, h))
      return Fail(kBadPacket, channel, "ReceivedRTPPacket", "not an RTP packet", static_cast<int>(len), kTraceWarning);
    trace(kTraceStream, channel, "received RTP pt=%d seq=%u ts=%u ssrc=0x%08x marker=%d len=%zu", h.pt, h.seq, h.ts,
          h.ssrc, h.marker, len);
    std::lock_guard<std::mutex> g(ch->lock);
    // Dropped with success, as a peer may well send before or after we listen. Such packets do not
    // enter the statistics.
    if (!ch->receiving) {
      trace(kTraceDebug, channel, "not receiving: RTP packet dropped");
      return 0;
    }
    const int index = ch->rec_codec[h.pt];
    if (index < 0)
      return Fail(kBadPacket, channel, "ReceivedRTPPacket", "payload type not registered", h.pt, kTraceWarning);
    Receive(*ch, h, *voe::codec_at(index), index, len);
    return 0;
  }
  int ReceivedRTCPPacket(int channel, const void* data, size_t len) override {
    ChannelPtr ch = Get(channel);
    if (!ch) return FailNoChannel(channel, "ReceivedRTCPPacket");
    std::lock_guard<std::mutex> g(ch->lock);
    voe::RtcpInfo info;
    // Our own SSRC goes in so that the parser can pick the report block about this stream.
    if (!voe::rtcp_parse(static_cast<const uint8_t*>(data), len, ch->ssrc, info))
      return Fail(kBadPacket, channel, "ReceivedRTCPPacket", "not an RTCP packet", static_cast<int>(len), kTraceWarning);
    trace(kTraceStream, channel, "received RTCP %s len=%zu", info.has_sr ? "SR" : "RR", len);
    if (info.has_sr) {
      ch->last_sr_mid = info.sr_ntp_mid;
      ch->last_sr_at = plat::mono_ms();
    }
    if (info.has_block) {
      ch->remote_fraction = info.block.fraction_lost;
      if (info.block.lsr) {
        // Round trip is now minus the time of our report minus the peer's holding time, in units
        // of 1/65536 s: a result of 6554 becomes 100 ms.
        const uint32_t now = static_cast<uint32_t>(ntp_now() >> 16);
        const uint32_t rtt = now - info.block.lsr - info.block.dlsr;
        // Rounding or a clock step can make the difference slightly negative, which wraps to a
        // huge unsigned number; such a result is ignored and the last RTT stays.
        if (rtt < 0x7FFFFFFF) ch->rtt_ms = static_cast<int64_t>((static_cast<uint64_t>(rtt) * 1000) >> 16);
      }
      trace(kTraceInfo, channel, "RTCP report: fraction lost %u/256, cumulative lost %u, jitter %u, RTT %lld ms",
            info.block.fraction_lost, info.block.cumulative_lost, info.block.jitter, static_cast<long long>(ch->rtt_ms));
    }
    return 0;
  }
  // VoEFile
  int StartPlayingFileLocally(int channel, const char* file, bool loop, FileFormats format, float scaling, int start_ms,
                              int stop_ms) override {
    trace(kTraceApiCall, channel, "StartPlayingFileLocally(channel=%d, file=%s, loop=%d, format=%d, scaling=%.2f)", channel,
          file ? file : "(null)", loop, format, scaling);
    if (start_ms != 0 || stop_ms != 0) return Fail(kBadArgument, channel, "StartPlayingFileLocally", "start or stop point");
    std::unique_ptr<FileSource> src;
    // The whole file is read before the channel lock is taken, so disk access does not hold up the
    // audio thread. The same holds for a microphone file.
    if (OpenFile(channel, "StartPlayingFileLocally", file, format, loop, scaling, &src) != 0) return -1;
    return WithChannel(channel, "StartPlayingFileLocally", [&](Channel& c) {
      c.local_file = std::move(src);
      trace(kTraceInfo, channel, "playing %s locally (%d Hz, %s)", file, c.local_file->rate, loop ? "looped" : "once");
      return 0;
    });
  }
  int StopPlayingFileLocally(int channel) override {
    trace(kTraceApiCall, channel, "StopPlayingFileLocally(channel=%d)", channel);
    return WithChannel(channel, "StopPlayingFileLocally", [&](Channel& c) { c.local_file.reset(); return 0; });
  }
  int IsPlayingFileLocally(int channel) override {
    return WithChannel(channel, "IsPlayingFileLocally", [&](Channel& c) {
      return c.local_file && !c.local_file->ended ? 1 : 0;
    });
  }
  int StartPlayingFileAsMicrophone(int channel, const char* file, bool loop, bool mix, FileFormats format,
                                   float scaling) override {
    trace(kTraceApiCall, channel, "StartPlayingFileAsMicrophone(channel=%d, file=%s, loop=%d, mix=%d, format=%d)", channel,
          file ? file : "(null)", loop, mix, format);
    std::unique_ptr<FileSource> src;
    if (OpenFile(channel, "StartPlayingFileAsMicrophone", file, format, loop, scaling, &src) != 0) return -1;
    src->mix = mix;
    return WithChannel(channel, "StartPlayingFileAsMicrophone", [&](Channel& c) {
      c.mic_file = std::move(src);
      return 0;
    });
  }
  int StartPlayingFileAsMicrophone(int channel, InStream* stream, bool mix, FileFormats format, float scaling) override {
    trace(kTraceApiCall, channel, "StartPlayingFileAsMicrophone(channel=%d, stream=%p, mix=%d, format=%d)", channel,
          static_cast<void*>(stream), mix, format);
    const char* op = "StartPlayingFileAsMicrophone";
    if (!stream) return Fail(kBadArgument, channel, op, "no stream");
    // These formats carry no header, so the rate comes from the format alone; any other format
    // leaves 0 and is refused.
    const int rate = format == kFileFormatPcm8kHzFile    ? 8000
                     : format == kFileFormatPcm16kHzFile ? 16000
                     : format == kFileFormatPcm32kHzFile ? 32000
                                                         : 0;
    if (!rate) return Fail(kFileFormat, channel, op, "stream format not supported", format);
    if (!(scaling >= 0 && scaling <= 10)) return Fail(kBadArgument, channel, op, "scaling out of range");
    auto src = std::make_unique<FileSource>();
    // The stream stays the caller's and is read on the capture thread, so it must live until
    // StopPlayingFileAsMicrophone has returned.
    src->stream = stream;
    src->rate = rate;
    src->mix = mix;
    src->scale = scaling;
    return WithChannel(channel, op, [&](Channel& c) {
      c.mic_file = std::move(src);
      return 0;
    });
  }
  int StopPlayingFileAsMicrophone(int channel) override {
    trace(kTraceApiCall, channel, "StopPlayingFileAsMicrophone(channel=%d)", channel);
    // Reads happen under the same channel lock, so once this returns no read of a caller's stream
    // is running or can begin.
    return WithChannel(channel, "StopPlayingFileAsMicrophone", [&](Channel& c) { c.mic_file.reset(); return 0; });
  }
  int IsPlayingFileAsMicrophone(int channel) override {
    return WithChannel(channel, "IsPlayingFileAsMicrophone", [&](Channel& c) {
      return c.mic_file && !c.mic_file->ended ? 1 : 0;
    });
  }
  int StartRecordingPlayout(int channel, const char* file, CodecInst* compression, int max_bytes) override {
    trace(kTraceApiCall, channel, "StartRecordingPlayout(channel=%d, file=%s)", channel, file ? file : "(null)");
    const char* op = "StartRecordingPlayout";
    if (compression) return Fail(kFileFormat, channel, op, "only uncompressed recording");
    if (max_bytes != -1) return Fail(kBadArgument, channel, op, "size limit not supported", max_bytes);
    // Asked before the file is opened, so a wrong channel number does not create or overwrite a
    // file.
    if (!Get(channel)) return FailNoChannel(channel, op);
    auto w = std::make_unique<voe::WavWriter>();
    const char* why = nullptr;
    if (!w->Open(file, kRecordRate, 1, &why)) return Fail(kFileError, channel, op, why);
    return WithChannel(channel, op, [&](Channel& c) {
      c.recorder = std::move(w);
      trace(kTraceInfo, channel, "recording playout to %s", file);
      return 0;
    });
  }
  int StopRecordingPlayout(int channel) override {
    trace(kTraceApiCall, channel, "StopRecordingPlayout(channel=%d)", channel);
    return WithChannel(channel, "StopRecordingPlayout", [&](Channel& c) { c.recorder.reset(); return 0; });
  }

  // VoEExternalMedia: per-channel playback and recording taps.
  int RegisterExternalMediaProcessing(int channel, ProcessingTypes type, VoEMediaProcess& tap) override {
    trace(kTraceApiCall, channel, "RegisterExternalMediaProcessing(channel=%d, type=%d)", channel, type);
    return SetTap(channel, type, &tap, "RegisterExternalMediaProcessing");
  }
  int DeRegisterExternalMediaProcessing(int channel, ProcessingTypes type) override {
    trace(kTraceApiCall, channel, "DeRegisterExternalMediaProcessing(channel=%d, type=%d)", channel, type);
    return SetTap(channel, type, nullptr, "DeRegisterExternalMediaProcessing");
  }

  // AudioTransport: one captured 10 ms block fans out to every sending channel.
  int32_t RecordedDataIsAvailable(const int16_t* samples, size_t n, size_t channels, uint32_t rate) override {
    if (!samples || n == 0 || channels == 0 || channels > 8 || rate < 8000 || rate > 48000) {
      Trace::Add(kTraceWarning, TraceModule::kAudioDevice, -1, "recorded block refused: %zu samples, %zu channels, %u Hz",
                 n, channels, rate);
      return -1;
    }
    std::vector<int16_t> mono(n);
    for (size_t i = 0; i < n; ++i) {
      int sum = 0;
      for (size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
      // Averaging the channels keeps the result within 16 bits without clipping.
      mono[i] = static_cast<int16_t>(sum / static_cast<int>(channels));
    }
    int mic_rate = static_cast<int>(rate);
    // Done once for all channels. It may replace the block and set mic_rate to 16000, so the
    // length and rate must be taken from here on and not from the arguments.
    ProcessCapture(mono, mic_rate);
    const std::vector<ChannelPtr> all = Snapshot();
    std::vector<int16_t> block;
    for (const ChannelPtr& ch : all) {
      int block_rate = mic_rate;
      {
        std::lock_guard<std::mutex> g(ch->lock);
        if (!ch->sending) continue;
        // Each channel works on a copy, because its file and its tap may change the samples.
        block = mono;
        if (ch->mic_file) MicFromFile(*ch, block, &block_rate);
      }
      // The tap runs without the channel lock, so it may call the engine's control methods for
      // this channel.
      Tap(*ch, false, block, block_rate);
      std::vector<Packet> out;
      {
        std::lock_guard<std::mutex> g(ch->lock);
        // Sending is checked again since StopSend may have come while the tap ran.
        if (!ch->sending) continue;
        Capture(*ch, block, block_rate, out);
      }
      // Packets are collected under the lock and sent after it, so a transport that calls back
      // into the channel does not deadlock.
      Send(*ch, out, false);
    }
    return 0;
  }
  // Playout: 10 ms from every channel in playout state, mixed.
  int32_t NeedMorePlayData(size_t n, size_t channels, uint32_t rate, int16_t* out, size_t& n_out) override {
    n_out = 0;
    if (!out || channels == 0 || channels > 8) {
      Trace::Add(kTraceWarning, TraceModule::kAudioDevice, -1, "playout request refused: %zu channels", channels);
      return -1;
    }
    // Summed in 32 bits and limited only at the end, so two loud channels that partly cancel each
    // other are not clipped on the way.
    std::vector<int32_t> mix(n, 0);
    std::vector<int16_t> block;
    for (const ChannelPtr& ch : Snapshot()) {
      float scaling;
      {
        std::lock_guard<std::mutex> g(ch->lock);
        if (!ch->playing) continue;
        Pull(*ch, static_cast<int>(n), static_cast<int>(rate), block);
        ChannelOutput(*ch, block, static_cast<int>(rate));
        scaling = ch->scaling;
      }
      Tap(*ch, true, block, static_cast<int>(rate));
      // The channel's volume is applied after its tap and its recording, so both get the samples
      // unscaled.
      for (size_t i = 0; i < n; ++i) mix[i] += static_cast<int32_t>(lrintf(block[i] * scaling));
    }
    std::vector<int16_t> mixed(n);
    for (size_t i = 0; i < n; ++i) {
      // Muting replaces the mix after the channels were pulled, so jitter buffers keep moving and
      // sound returns without a backlog.
      int32_t v = m_out_mute ? 0 : mix[i];
      v = std::min<int32_t>(32767, std::max<int32_t>(-32768, v));
      mixed[i] = static_cast<int16_t>(v);
      for (size_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<int16_t>(v);
    }
    // The canceller is given what is really played, after muting and limiting: 30000 plus 10000
    // reaches it as 32767.
    AnalyzeRender(mixed, static_cast<int>(rate));
    n_out = n;
    return 0;
  }

 private:
  static constexpr int kProcessRate = 16000;  // the capture path's processing rate
  static constexpr int kRecordRate = 16000;   // recorded playout files

  // Under m_apm_lock: the processing, made when first asked for.
  bool Apm() {
    // Created once and kept. If creation fails, the next request tries again.
    if (!m_apm) m_apm.reset(voeapm::Processor::Create());
    return m_apm != nullptr;
  }
  static voeapm::GainMode GainOf(int mode) {
    // The default is adaptive digital: the device's analog level is not steered here.
    return mode == kAgcAdaptiveAnalog ? voeapm::kGainAdaptiveAnalog
           : mode == kAgcFixedDigital ? voeapm::kGainFixedDigital
                                      : voeapm::kGainAdaptiveDigital;
  }
  // Under the channel lock.
  static bool ApplyRx(Channel& c, AgcModes mode, const AgcConfig& config) {
    if (!c.rx_apm) c.rx_apm.reset(voeapm::Processor::Create());
    return c.rx_apm && c.rx_apm->SetGain(GainOf(mode), config.targetLeveldBOv, config.digitalCompressionGaindB,
                                         config.limiterEnable) == 0;
  }
  // The processing is given these rates only. At a device rate such as 44100 ChannelOutput skips
  // the receive gain control.
  static bool ApmRate(int rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }

  // The capture block through echo control, noise suppression and gain control, at the
  // processing rate; mono and rate change with it.
  void ProcessCapture(std::vector<int16_t>& mono, int& rate) {
    std::lock_guard<std::mutex> g(m_apm_lock);
    // With every component off, the block keeps its original rate and the resampling is saved.
    if (!m_apm || !(m_ec || m_ns || m_agc)) return;
    std::vector<int16_t> at;
    m_cap_rs.Run(mono.data(), static_cast<int>(mono.size()), rate, kProcessRate, at);
    at.resize(kProcessRate / 100, 0);  // the resampler's start-up gives a little less
    // The summed playout and recording delay tells the echo canceller how far apart the played
    // sound and its echo are. If the call fails, the block is still passed on.
    const int r = m_apm->ProcessCapture(at.data(), at.size(), kProcessRate, 1, m_buffer.TotalDelayMs());
    if (r != 0) trace(kTraceWarning, -1, "capture processing failed (%d)", r);
    mono.swap(at);
    rate = kProcessRate;
  }
  // The played-out mix, for the echo canceller.
  void AnalyzeRender(const std::vector<int16_t>& mixed, int rate) {
    std::lock_guard<std::mutex> g(m_apm_lock);
    if (!m_apm || !m_ec) return;
    std::vector<int16_t> at;
    // The played signal has a resampler of its own, since a filter shared with the capture side
    // would blend both signals.
    m_rev_rs.Run(mixed.data(), static_cast<int>(mixed.size()), rate, kProcessRate, at);
    at.resize(kProcessRate / 100, 0);
    m_apm->AnalyzeRender(at.data(), at.size(), kProcessRate, 1);
  }
  // Under the channel lock: the file in place of (or mixed with) the microphone.
  static void MicFromFile(Channel& c, std::vector<int16_t>& block, int* rate) {
    FileSource& f = *c.mic_file;
    std::vector<int16_t> file;
    if (f.mix) {
      // When mixing, the file is brought to the microphone's rate, and after its end the
      // microphone simply goes on alone.
      if (!f.NextAt(*rate, block.size(), file)) return;
      for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<int16_t>(std::min(32767, std::max(-32768, block[i] + file[i])));
      return;
    }
    // In place of the microphone the block takes the file's own rate and length, and Capture
    // converts it. After the end the microphone stays replaced until the file is stopped.
    if (!f.Next(file)) {
      block.assign(block.size(), 0);  // ended: silence, as the file has nothing more
      return;
    }
    block.swap(file);
    *rate = f.rate;
  }
  // Under the channel lock: receive gain control, the local file and the recording.
  static void ChannelOutput(Channel& c, std::vector<int16_t>& block, int rate) {
    if (c.rx_agc && c.rx_apm && ApmRate(rate)) {
      const int r = c.rx_apm->ProcessCapture(block.data(), block.size(), rate, 1, 0);
      if (r != 0) trace(kTraceWarning, c.id, "receive gain control failed (%d)", r);
    }
    // Added after the gain control, so the file keeps the level its own scale gave it.
    if (c.local_file) {
      std::vector<int16_t> file;
      if (c.local_file->NextAt(rate, block.size(), file))
        for (size_t i = 0; i < block.size(); ++i)
          block[i] = static_cast<int16_t>(std::min(32767, std::max(-32768, block[i] + file[i])));
    }
    // Comes last, so the recording holds the received speech and the local file together. A failed
    // write ends the recording while playout goes on.
    if (c.recorder && !c.recorder->Write(block.data(), block.size(), rate)) {
      trace(kTraceError, c.id, "recording playout: write failed, recording stopped");
      c.recorder.reset();
    }
  }
  void Tap(Channel& c, bool playback, std::vector<int16_t>& block, int rate) {
    std::lock_guard<std::mutex> t(c.tap_lock);
    VoEMediaProcess* tap = playback ? c.tap_play : c.tap_rec;
    // The tap gets the block itself, so what it writes there goes on to the encoder or the mix. It
    // must not change this channel's taps from inside the call, since tap_lock is held.
    if (tap) tap->Process(c.id, playback ? kPlaybackPerChannel : kRecordingPerChannel, block.data(), block.size(), rate, false);
  }
  int SetTap(int channel, ProcessingTypes type, VoEMediaProcess* tap, const char* op) {
    if (type != kPlaybackPerChannel && type != kRecordingPerChannel)
      return Fail(kBadArgument, channel, op, "only per-channel playback and recording", type);
    ChannelPtr ch = Get(channel);
    if (!ch) return FailNoChannel(channel, op);
    // Waits for a running call; none can start with the old tap after this.
    std::lock_guard<std::mutex> t(ch->tap_lock);
    (type == kPlaybackPerChannel ? ch->tap_play : ch->tap_rec) = tap;
    return 0;
  }
  int OpenFile(int channel, const char* op, const char* file, FileFormats format, bool loop, float scaling,
               std::unique_ptr<FileSource>* out) {
    if (!Get(channel)) return FailNoChannel(channel, op);
    if (format != kFileFormatWavFile) return Fail(kFileFormat, channel, op, "format not supported", format);
    if (!(scaling >= 0 && scaling <= 10)) return Fail(kBadArgument, channel, op, "scaling out of range");
    auto src = std::make_unique<FileSource>();
    const char* why = nullptr;
    if (!voe::wav_read_file(file, &src->wav, &why)) {
      trace(kTraceError, channel, "%s: %s: %s", op, file ? file : "(null)", why ? why : "refused");
      return Fail(kFileError, channel, op, why);
    }
    // 10 ms must be a whole number of samples: 44100 Hz gives 441, but 22050 Hz is refused.
    if (src->wav.sample_rate > 48000 || src->wav.sample_rate % 100 != 0)
      return Fail(kFileFormat, channel, op, "sample rate not supported", src->wav.sample_rate);
    src->rate = src->wav.sample_rate;
    src->loop = loop;
    src->scale = scaling;
    *out = std::move(src);
    return 0;
  }

  int Count(bool playout, int& count) {
    count = 0;
    std::lock_guard<std::mutex> d(m_device_lock);
    const char* op = playout ? "GetNumOfPlayoutDevices" : "GetNumOfRecordingDevices";
    if (!m_device) return Fail(kNoDevice, -1, op);
    const int n = playout ? m_device->PlayoutDevices() : m_device->RecordingDevices();
    // A device that cannot enumerate answers -1, which is different from a valid count of zero.
    if (n < 0) return Fail(kDeviceError, -1, op, "the device cannot list");
    count = n;
    return 0;
  }
  int DeviceName(bool playout, int index, char* name, char* guid, const char* op) {
    // Both strings are emptied first, so each failing path leaves the caller with valid, empty
    // text.
    NoDevice(name, guid);
    std::lock_guard<std::mutex> d(m_device_lock);
    if (!m_device) return Fail(kNoDevice, -1, op);
    if (index < 0 || index > 0xFFFF) return Fail(kBadArgument, -1, op, "no such device", index);
    const uint16_t i = static_cast<uint16_t>(index);
    if ((playout ? m_device->PlayoutDeviceName(i, name, guid) : m_device->RecordingDeviceName(i, name, guid)) != 0)
      return Fail(kBadArgument, -1, op, "no such device", index);
    return 0;
  }
  // 0..255 onto the device's own range, linearly.
  int SetVolume(bool speaker, unsigned v, const char* op) {
    trace(kTraceApiCall, -1, "%s(volume=%u)", op, v);
    if (v > 255) return Fail(kBadArgument, -1, op, "volume out of range", static_cast<int>(v));
    std::lock_guard<std::mutex> d(m_device_lock);
    if (!m_device) return Fail(kNoDevice, -1, op);
    uint32_t lo = 0, hi = 0;
    const bool range = speaker ? m_device->MinSpeakerVolume(&lo) == 0 && m_device->MaxSpeakerVolume(&hi) == 0
                               : m_device->MinMicrophoneVolume(&lo) == 0 && m_device->MaxMicrophoneVolume(&hi) == 0;
    if (!range || hi <= lo) return Fail(kDeviceError, -1, op, "the device has no volume");
    // Rounded to the nearest step, in 64 bits so that a wide range does not overflow. On a range
    // of 0 to 100, 128 gives (12800 + 127) / 255 = 50.
    const uint32_t level = lo + static_cast<uint32_t>((static_cast<uint64_t>(hi - lo) * v + 127) / 255);
    if ((speaker ? m_device->SetSpeakerVolume(level) : m_device->SetMicrophoneVolume(level)) != 0)
      return Fail(kDeviceError, -1, op, "the device refused the volume");
    return 0;
  }
  int GetVolume(bool speaker, unsigned& v, const char* op) {
    std::lock_guard<std::mutex> d(m_device_lock);
    if (!m_device) return Fail(kNoDevice, -1, op);
    uint32_t lo = 0, hi = 0, level = 0;
    const bool ok = speaker ? m_device->MinSpeakerVolume(&lo) == 0 && m_device->MaxSpeakerVolume(&hi) == 0 &&
                                  m_device->SpeakerVolume(&level) == 0
                            : m_device->MinMicrophoneVolume(&lo) == 0 && m_device->MaxMicrophoneVolume(&hi) == 0 &&
                                  m_device->MicrophoneVolume(&level) == 0;
    if (!ok || hi <= lo) return Fail(kDeviceError, -1, op, "the device has no volume");
    level = std::min(hi, std::max(lo, level));  // the server allows more than 100 %
    // The inverse of SetVolume with the same rounding: level 50 on a range of 0 to 100 gives
    // (12750 + 50) / 100 = 128, the value that was set.
    v = static_cast<unsigned>((static_cast<uint64_t>(level - lo) * 255 + (hi - lo) / 2) / (hi - lo));
    return 0;
  }

  // Holding m_device_lock throughout keeps two Init calls, or Init and Terminate, from
  // overlapping. The buffer is attached before the device's Init so that its threads find it. A
  // failing device Init is only traced: the engine still counts as initialised.
  int InitWith(AudioDeviceModule* device) {
    // The device calls run outside the engine lock: the device's threads hold the buffer's
    // locks while they call into the engine, which takes it.
    std::lock_guard<std::mutex> d(m_device_lock);
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_inited) return 0;
    }
    if (device) {
      // Audio moves between the device and this engine through the buffer, in 10 ms blocks.
      m_buffer.RegisterAudioCallback(this);
      device->AttachAudioBuffer(&m_buffer);
      if (device->Init() != 0) Trace::Add(kTraceError, TraceModule::kAudioDevice, -1, "device Init failed");
    }
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_device = device;
      m_inited = true;
      // Cleared before the thread starts; a value left from an earlier Terminate would end the
      // timer loop at once.
      m_stop = false;
      m_timer = std::thread([this] { TimerLoop(); });
    }
    trace(kTraceStateInfo, -1, "initialised, %s", device ? "with an audio device" : "without an audio device");
    return 0;
  }
  // Runs f with the channel locked and returns its result, or -1 for an unknown channel. The lock
  // is not recursive, so f must not call anything that takes it again, such as UpdateDevice or
  // another WithChannel on the same channel.
  template <typename F>
  int WithChannel(int channel, const char* op, F f) {
    ChannelPtr ch = Get(channel);
    if (!ch) return FailNoChannel(channel, op);
    std::lock_guard<std::mutex> g(ch->lock);
    return f(*ch);
  }
  ChannelPtr Get(int channel) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_channels.find(channel);
    return it == m_channels.end() ? nullptr : it->second;
  }
  // Copies the pointers so that callers can walk the channels, take their locks and call out
  // without holding m_lock.
  std::vector<ChannelPtr> Snapshot() {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<ChannelPtr> v;
    for (auto& kv : m_channels) v.push_back(kv.second);
    return v;
  }
  static const char* ErrorText(int error) {
    switch (error) {
      case kNotInitialized: return "engine not initialised";
      case kBadChannel: return "no such channel";
      case kBadArgument: return "invalid argument";
      case kCodecError: return "codec not supported";
      case kNoTransport: return "no transport";
      case kBadPacket: return "invalid packet";
      case kDeviceError: return "audio device error";
      case kNoDevice: return "no audio device";
      case kApmError: return "audio processing error";
      case kFileError: return "file not playable";
      case kFileFormat: return "file format not supported";
      default: return "error";
    }
  }
  // Stores the reason for LastError and traces it: "<operation>: <reason>[: <detail>[ <value>]] (error <n>)".
  int Fail(int error, int channel, const char* op, const char* detail = nullptr, int value = INT_MIN,
           int level = kTraceError) {
    // Set even when tracing is off. A later success does not clear it, so LastError means
    // something only after a call has returned -1.
    m_error = error;
    if (!Trace::Enabled(level)) return -1;
    char extra[96] = "";
    if (detail && value != INT_MIN)
      snprintf(extra, sizeof(extra), ": %s %d", detail, value);
    else if (detail)
      snprintf(extra, sizeof(extra), ": %s", detail);
    trace(level, channel, "%s: %s%s (error %d)", op, ErrorText(error), extra, error);
    return -1;
  }
  // Takes m_lock to tell an unknown channel from an engine that was not initialised, so it must
  // not be called with that lock held.
  int FailNoChannel(int channel, const char* op) {
    bool inited;
    {
      std::lock_guard<std::mutex> g(m_lock);
      inited = m_inited;
    }
    return Fail(inited ? kBadChannel : kNotInitialized, channel, op, inited ? "channel" : nullptr,
                inited ? channel : INT_MIN);
  }
  // A codec the list does not hold; iLBC, iSAC and RED are named as not built here.
  int Unsupported(int channel, const char* op, const CodecInst& inst) {
    const std::string name = NameOf(inst);
    if (voe::codec_not_built(name.c_str()))
      trace(kTraceError, channel, "%s: %s/%d not supported (no codec library)", op, name.c_str(), inst.plfreq);
    else
      trace(kTraceError, channel, "%s: %s/%d not supported", op, name.c_str(), inst.plfreq);
    m_error = kCodecError;
    return -1;
  }
  int Accepted(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!Trace::Enabled(kTraceApiCall)) return 0;
    char text[128];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    trace(kTraceApiCall, -1, "%s", text);
    return 0;
  }
  static void DeviceTrace(const char* what) { Trace::Add(kTraceStateInfo, TraceModule::kAudioDevice, -1, "%s", what); }
  static std::string NameOf(const CodecInst& inst) {
    // The name may fill its array without a terminating zero, so the length is bounded by the
    // array.
    return std::string(inst.plname, strnlen(inst.plname, sizeof(inst.plname)));
  }
  static int NoDevice(char* name, char* guid) {
    if (name) name[0] = 0;
    if (guid) guid[0] = 0;
    return -1;
  }
  static CodecInst InstOf(const CodecSpec& c) {
    CodecInst i;
    memset(&i, 0, sizeof(i));
    i.pltype = c.pltype;
    snprintf(i.plname, sizeof(i.plname), "%s", c.name);
    i.plfreq = c.plfreq;
    i.pacsize = c.pacsize;
    i.channels = c.channels;
    i.rate = c.rate;
    return i;
  }
  static const CodecSpec* Find(const CodecInst& inst) {
    return voe::codec_find(NameOf(inst).c_str(), inst.plfreq, inst.channels);
  }
  int SetFlag(int channel, bool Channel::*flag, bool on, const char* op, const char* what) {
    trace(kTraceApiCall, channel, "%s(channel=%d)", op, channel);
    bool changed = false;
    const int r = WithChannel(channel, op, [&](Channel& c) {
      // The first packet of a new sending period carries the marker; a repeated StartSend does not
      // set it again.
      if (flag == &Channel::sending && on && !c.sending) c.marker_next = true;
      changed = c.*flag != on;
      c.*flag = on;
      return 0;
    });
    if (r != 0) return r;
    if (changed) trace(kTraceStateInfo, channel, "%s %s", what, on ? "started" : "stopped");
    // Runs with no channel lock held, since it locks each channel in turn. It also runs when the
    // flag did not change.
    const int failed = UpdateDevice();
    const bool play = flag == &Channel::playing, send = flag == &Channel::sending;
    // Only the side this call asked for matters: a recording failure does not undo StartPlayout.
    // Without a device UpdateDevice reports no failure, so the channel counts as started.
    if (on && ((play && (failed & kPlayFailed)) || (send && (failed & kRecordFailed)))) {
      // The channel does not count as started when its device did not start.
      WithChannel(channel, op, [&](Channel& c) { c.*flag = false; return 0; });
      return Fail(kDeviceError, channel, op, play ? "the playout device did not start" : "the recording device did not start");
    }
    return r;
  }
  enum { kPlayFailed = 1, kRecordFailed = 2 };
  // The device plays and records while at least one channel needs it; answers the starts
  // that failed.
  int UpdateDevice() {
    // The need is gathered first and the device lock taken after the last channel lock is
    // released, so the two kinds are not nested here.
    bool play = false, record = false;
    for (const ChannelPtr& ch : Snapshot()) {
      std::lock_guard<std::mutex> g(ch->lock);
      play = play || ch->playing;
      record = record || ch->sending;
    }
    std::lock_guard<std::mutex> g(m_device_lock);
    AudioDeviceModule* d = m_device;
    if (!d) return 0;
    int failed = 0;
    // Initialisation is skipped when the device is running or already prepared. A failure is only
    // traced here; the start that follows decides what the caller is told.
    if (play && !d->Playing() && !d->PlayoutIsInitialized() && d->InitPlayout() != 0)
      Trace::Add(kTraceError, TraceModule::kAudioDevice, -1, "InitPlayout failed");
    if (record && !d->Recording() && !d->RecordingIsInitialized() && d->InitRecording() != 0)
      Trace::Add(kTraceError, TraceModule::kAudioDevice, -1, "InitRecording failed");
    if (play && !d->Playing() && !DeviceStep(d->StartPlayout(), "playout started", "StartPlayout")) failed |= kPlayFailed;
    if (!play && d->Playing()) DeviceStep(d->StopPlayout(), "playout stopped", "StopPlayout");
    if (record && !d->Recording() && !DeviceStep(d->StartRecording(), "recording started", "StartRecording"))
      failed |= kRecordFailed;
    if (!record && d->Recording()) DeviceStep(d->StopRecording(), "recording stopped", "StopRecording");
    return failed;
  }

  static bool DeviceStep(int32_t result, const char* done, const char* op) {
    if (result == 0)
      DeviceTrace(done);
    else
      Trace::Add(kTraceError, TraceModule::kAudioDevice, -1, "%s failed (%d)", op, result);
    return result == 0;
  }

  // Turns one captured block into zero or more packets, under the channel lock. Samples gather in
  // send_buf at the coder's rate until a packet is full, so 20 ms packets come out on every second
  // 10 ms block.
  void Capture(Channel& c, const std::vector<int16_t>& mono, int rate, std::vector<Packet>& out) {
    const CodecSpec& spec = *voe::codec_at(c.send_codec);
    std::vector<int16_t> block = mono;
    // Muting sends silence rather than stopping the stream, so timestamps and packets keep their
    // pace. Event tones are written afterwards and are still heard.
    if (c.mute || m_all_mute) std::fill(block.begin(), block.end(), 0);
    const int block_ms = static_cast<int>(block.size() * 1000 / static_cast<size_t>(rate));
    const uint32_t step10 = static_cast<uint32_t>(spec.rtp_clock / 100);
    // In-band event: the two tones replace the audio.
    if (c.ev_code >= 0 && !c.ev_oob) {
      // Each tone gets half the amplitude, so their sum stays within full scale: at 10 dB each
      // peaks at about 5181.
      const double amp = 32767.0 * pow(10.0, -c.ev_db / 20.0) / 2;
      // The phase counter lives in the channel, so the sine waves join up across blocks without
      // clicks.
      for (size_t i = 0; i < block.size(); ++i, ++c.ev_phase) {
        const double t = static_cast<double>(c.ev_phase) / rate;
        block[i] = static_cast<int16_t>(amp * (sin(2 * M_PI * kDtmfRow[c.ev_code] * t) + sin(2 * M_PI * kDtmfCol[c.ev_code] * t)));
      }
      c.ev_left_ms -= block_ms;
      if (c.ev_left_ms <= 0) c.ev_code = -1;
    }
    c.send_rs.Run(block.data(), static_cast<int>(block.size()), rate, spec.sample_rate, c.send_buf);
    // Converts the packet size from the name rate to coder samples and to timestamp units. A size
    // of 320 at plfreq 16000, with sample_rate 16000 and rtp_clock 8000, gives a frame of 320 and
    // a step of 160.
    const size_t frame = static_cast<size_t>(c.send_inst.pacsize) * spec.sample_rate / spec.plfreq;
    const uint32_t ts_step = static_cast<uint32_t>(c.send_inst.pacsize) * spec.rtp_clock / spec.plfreq;
    // Out-of-band event: RFC 4733 packets every 10 ms... sent per packet period.
    if (c.ev_code >= 0 && c.ev_oob) {
      // Audio is still collected and thrown away during the event: it serves as the clock, giving
      // one event packet for each packet period.
      if (c.send_buf.size() < frame) return;
      c.send_buf.erase(c.send_buf.begin(), c.send_buf.begin() + static_cast<long>(frame));
      // RFC 4733 keeps the timestamp of the event's start in all its packets; only the duration
      // field grows.
      if (c.ev_first) c.ev_ts = c.ts;
      c.ev_duration += ts_step;
      c.ev_left_ms -= static_cast<int>(frame * 1000 / static_cast<size_t>(spec.sample_rate));
      const bool end = c.ev_left_ms <= 0;
      // The last packet goes out three times, each with its own sequence number, so that one loss
      // does not hide the end. An event of 100 ms with 20 ms packets takes four packets and then
      // three copies.
      const int copies = end ? 3 : 1;
      for (int k = 0; k < copies; ++k) {
        Packet p;
        p.bytes.resize(16);
        voe::rtp_write_header(p.bytes.data(), c.ev_first, c.te_pt, c.seq++, c.ev_ts, c.ssrc);
        p.bytes[12] = static_cast<uint8_t>(c.ev_code);
        // The top bit marks the end of the event, and the low six bits hold the level in dB below
        // full scale.
        p.bytes[13] = static_cast<uint8_t>((end ? 0x80 : 0) | (c.ev_db & 0x3F));
        p.bytes[14] = static_cast<uint8_t>(c.ev_duration >> 8);
        p.bytes[15] = static_cast<uint8_t>(c.ev_duration);
        c.ev_first = false;
        Count(c, p, c.ev_ts);
        out.push_back(std::move(p));
      }
      // The stream's own timestamp moves on underneath, so speech after the event starts at its
      // true time.
      c.ts += ts_step;
      if (end) {
        trace(kTraceInfo, c.id, "telephone event %d ended, duration %u", c.ev_code, c.ev_duration);
        c.ev_code = -1;
        c.marker_next = true;
      }
      return;
    }
    (void)step10;
    while (c.send_buf.size() >= frame) {
      std::vector<int16_t> pcm(c.send_buf.begin(), c.send_buf.begin() + static_cast<long>(frame));
      c.send_buf.erase(c.send_buf.begin(), c.send_buf.begin() + static_cast<long>(frame));
      const int frame_ms = static_cast<int>(frame * 1000 / static_cast<size_t>(spec.sample_rate));
      bool speech = true;
      if (c.vad) {
        // A higher mode demands a louder frame before it counts as speech: level 52 is speech in
        // modes 0 and 1 but not in 2 and 3.
        static const int kThreshold[4] = {60, 55, 50, 45};  // level byte: lower is louder
        const int level = voe::cn_level_of(pcm.data(), static_cast<int>(pcm.size()));
        if (level < kThreshold[c.vad_mode]) {
          // Keeps word endings: after the last loud frame, quiet ones still count as speech for
          // 200 ms, which is ten frames of 20 ms.
          c.hangover_ms = 200;
        } else if (c.hangover_ms > 0) {
          c.hangover_ms -= frame_ms;
        } else {
          speech = false;
        }
        // With DTX disabled, a quiet frame falls through and is encoded like speech.
        if (!speech && !c.dtx_off) {
          // DTX: a SID on entering silence and every 100 ms after.
          if (!c.in_dtx) trace(kTraceInfo, c.id, "DTX: silence, comfort noise at level %d", level);
          if (!c.in_dtx || c.silence_ms >= 100) {
            Packet p;
            p.bytes.resize(13);
            const int cn_pt = spec.sample_rate == 16000 ? 98 : 13;
            voe::rtp_write_header(p.bytes.data(), false, cn_pt, c.seq++, c.ts, c.ssrc);
            p.bytes[12] = static_cast<uint8_t>(level);
            Count(c, p, c.ts);
            out.push_back(std::move(p));
            c.silence_ms = 0;
          }
          c.in_dtx = true;
          c.silence_ms += frame_ms;
          // Time passes during silence while the sequence number does not, so the receiver sees a
          // pause and not lost packets.
          c.ts += ts_step;
          continue;
        }
      }
      if (c.in_dtx) {
        c.marker_next = true;
        trace(kTraceInfo, c.id, "DTX: speech again after %d ms", c.silence_ms);
      }
      c.in_dtx = false;
      Packet p;
      p.bytes.resize(12 + 4000);
      const int n = c.encoder ? c.encoder->Encode(pcm.data(), static_cast<int>(frame), p.bytes.data() + 12, 4000) : -1;
      // A frame the encoder refuses or turns into nothing uses no sequence number, but its time
      // still passes, so later speech stays in place.
      if (n <= 0) {
        c.ts += ts_step;
        continue;
      }
      p.bytes.resize(12 + static_cast<size_t>(n));
      // The header is written after encoding, when it is certain that the packet will go out;
      // otherwise a sequence number and the marker would be used up for nothing.
      voe::rtp_write_header(p.bytes.data(), c.marker_next, c.send_inst.pltype, c.seq++, c.ts, c.ssrc);
      c.marker_next = false;
      Count(c, p, c.ts);
      c.ts += ts_step;
      out.push_back(std::move(p));
    }
  }
  // Called for each packet built, before Send, so packets dropped for want of a transport are
  // counted too. The size must be at least the 12 header bytes.
  static void Count(Channel& c, const Packet& p, uint32_t ts) {
    ++c.packets_sent;
    c.octets_sent += static_cast<uint32_t>(p.bytes.size() - 12);
    c.bytes_sent += p.bytes.size();
    c.last_rtp_ts = ts;
  }
  // The transport is called under transport_lock alone, so deregistering waits for a running call.
  // A packet the transport refuses is traced and not repeated, and the rest still go out.
  void Send(Channel& c, const std::vector<Packet>& out, bool rtcp) {
    if (out.empty()) return;
    std::lock_guard<std::mutex> t(c.transport_lock);
    if (!c.transport) {
      trace(kTraceDebug, c.id, "no transport: %zu %s packets dropped", out.size(), rtcp ? "RTCP" : "RTP");
      return;
    }
    for (const Packet& p : out) {
      int sent;
      if (rtcp)
        sent = c.transport->SendRTCPPacket(c.id, p.bytes.data(), p.bytes.size());
      else
        sent = c.transport->SendPacket(c.id, p.bytes.data(), p.bytes.size());
      if (Trace::Enabled(kTraceStream)) {
        const uint8_t* b = p.bytes.data();
        if (rtcp)
          trace(kTraceStream, c.id, "sent RTCP %s len=%zu", b[1] == 200 ? "SR" : "RR", p.bytes.size());
        else
          trace(kTraceStream, c.id, "sent RTP pt=%d seq=%u ts=%u len=%zu", b[1] & 0x7F, (b[2] << 8) | b[3],
                static_cast<uint32_t>(b[4]) << 24 | static_cast<uint32_t>(b[5]) << 16 | static_cast<uint32_t>(b[6]) << 8 | b[7], p.bytes.size());
      }
      if (sent < 0) trace(kTraceWarning, c.id, "transport refused a %s packet of %zu bytes", rtcp ? "RTCP" : "RTP", p.bytes.size());
    }
  }

  void Receive(Channel& c, const voe::RtpHeader& h, const CodecSpec& spec, int index, size_t len) {
    const int64_t now = plat::mono_ms();
    c.ever_received = true;
    ++c.packets_received;
    c.remote_ssrc = h.ssrc;
    // Arrival time in the codec's RTP clock, so the jitter estimate can subtract it directly from
    // the packet's timestamp.
    const uint32_t arrival = static_cast<uint32_t>(now * spec.rtp_clock / 1000);
    c.rstats.OnPacket(h.seq, h.ts, arrival, len);
    // Event packets share the sequence numbers, so they are counted above for the loss figures
    // before being left out of playout.
    if (spec.kind == CodecKind::kTelephoneEvent) return;  // events are not played out
    if (!c.have_base) {
      c.have_base = true;
      c.base_ts = h.ts;
      c.base_clock = spec.rtp_clock;
    }
    // The jitter buffer's time line is in ms from the first packet, kept positive.
    const int32_t d = static_cast<int32_t>(h.ts - c.base_ts);
    const uint32_t at_ms = static_cast<uint32_t>(100000 + static_cast<int64_t>(d) * 1000 / c.base_clock);
    if (c.last_arrival && now - c.last_arrival > 300) {
      // A delay peak: the buffer aims to ride out the next one.
      c.peaks = true;
      c.preferred_ms = std::max(c.preferred_ms, static_cast<int>(std::min<int64_t>(now - c.last_arrival, 1000)));
      trace(kTraceDebug, c.id, "jitter buffer: delay peak of %lld ms, preferred %d ms",
            static_cast<long long>(now - c.last_arrival), c.preferred_ms);
    }
    c.last_arrival = now;
    JitterBufferPacket p;
    memset(&p, 0, sizeof(p));
    p.data = reinterpret_cast<char*>(const_cast<uint8_t*>(h.payload));
    p.len = static_cast<spx_uint32_t>(h.payload_len);
    p.timestamp = at_ms;
    p.span = static_cast<spx_uint32_t>(std::max(10, payload_ms(spec, h.payload, h.payload_len)));
    p.sequence = h.seq;
    // The codec index travels with the packet, so it is decoded with the codec registered when it
    // arrived, even if the payload types change meanwhile.
    p.user_data = static_cast<spx_uint32_t>(index);
    // The library copies the payload, as no destroy callback is set, so the caller's data need
    // last only for this call.
    jitter_buffer_put(c.jb, &p);
    c.arrival_of[at_ms] = now;
    // Packets the jitter buffer never hands out would leave their entries behind; beyond 500 the
    // one with the lowest timestamp goes.
    if (c.arrival_of.size() > 500) c.arrival_of.erase(c.arrival_of.begin());
  }

  // Produces n samples at the device rate, under the channel lock. Decoded audio waits in leftover
  // at the decoder's rate, then passes the resampler into playout, from which the request is
  // served.
  void Pull(Channel& c, int n, int rate, std::vector<int16_t>& out) {
    if (!c.ever_received || !c.receiving) {
      ++c.calls.calls_to_silence_generator;
      out.assign(static_cast<size_t>(n), 0);
      return;
    }
    ++c.calls.calls_to_neteq;
    ++c.pulls_total;
    // 10 ms at the decoder's rate, from leftovers or the jitter buffer.
    const size_t want = static_cast<size_t>(c.leftover_rate / 100);
    // A 20 ms packet is decoded once and serves two pulls, so the jitter buffer is asked only when
    // less than 10 ms is left.
    if (c.leftover.size() < want) {
      char buf[4096];
      JitterBufferPacket p;
      memset(&p, 0, sizeof(p));
      p.data = buf;
      p.len = sizeof(buf);
      spx_int32_t offset = 0;
      const int r = jitter_buffer_get(c.jb, &p, 10, &offset);
      bool concealed = false;
      // The index must fit the decoders array. Anything else, including a late or missing packet,
      // goes the way of concealment.
      if (r == JITTER_BUFFER_OK && p.user_data < 16) {
        const CodecSpec& spec = *voe::codec_at(static_cast<int>(p.user_data));
        auto& dec = c.decoders[p.user_data];
        if (!dec) dec = voe::make_decoder(spec);
        auto w = c.arrival_of.find(p.timestamp);
        if (w != c.arrival_of.end()) {
          c.waits.push_back(static_cast<int>(plat::mono_ms() - w->second));
          if (c.waits.size() > 1000) c.waits.erase(c.waits.begin());
          c.arrival_of.erase(w);
        }
        if (spec.kind == CodecKind::kCn) {
          if (p.len >= 1) c.cn.SetLevel(p.data[0] & 0x7F);
          c.cn_mode = true;
        } else if (dec) {
          // Room for 120 ms at the codec's rate, 5760 samples at 48000 Hz.
          std::vector<int16_t> pcm(static_cast<size_t>(spec.sample_rate) * 120 / 1000);
          const int got = dec->Decode(reinterpret_cast<const uint8_t*>(p.data), p.len, pcm.data(), static_cast<int>(pcm.size()));
          if (got > 0) {
            // The leftover holds samples of a single rate, so what remains of a codec with another
            // rate is dropped before the new samples go in.
            if (spec.sample_rate != c.leftover_rate) {
              c.leftover.clear();
              c.leftover_rate = spec.sample_rate;
            }
            c.leftover.insert(c.leftover.end(), pcm.begin(), pcm.begin() + got);
            c.leftover_kind = kOutNormal;
            c.cur_codec = static_cast<int>(p.user_data);
            c.cn_mode = false;
          } else {
            trace(kTraceDebug, c.id, "decoder refused a %u-byte %s payload", p.len, spec.name);
            concealed = true;
          }
        }
      } else {
        concealed = true;
      }
      // Worked out again, since decoding may just have changed leftover_rate.
      const size_t want_now = static_cast<size_t>(c.leftover_rate / 100);
      // Comes before concealment: during DTX no packet is expected, so the missing ones are filled
      // with noise and do not raise the expand rate.
      if (c.cn_mode && c.leftover.size() < want_now) {
        std::vector<int16_t> noise(want_now);
        c.cn.Generate(noise.data(), static_cast<int>(want_now));
        c.leftover.insert(c.leftover.end(), noise.begin(), noise.end());
        c.leftover_kind = kOutCng;
      } else if (concealed && c.leftover.size() < want_now) {
        std::vector<int16_t> fill(want_now, 0);
        if (c.cur_codec >= 0 && c.decoders[c.cur_codec]) {
          const int got = c.decoders[c.cur_codec]->Conceal(fill.data(), static_cast<int>(want_now));
          // The decoder may conceal less than was asked for, and a failure becomes an empty block;
          // the zero fill of the output below covers the rest.
          fill.resize(static_cast<size_t>(std::max(got, 0)));
          c.leftover_kind = kOutPlc;
          ++c.pulls_expand;
          trace(kTraceDebug, c.id, "jitter buffer: no packet due, 10 ms concealed");
        } else {
          c.leftover_kind = kOutNone;  // the first packet is not due yet
        }
        c.leftover.insert(c.leftover.end(), fill.begin(), fill.end());
      }
    }
    // One tick per 10 ms of playout, also on pulls served from leftover; the jitter buffer would
    // otherwise lose step with the time that has really passed.
    jitter_buffer_tick(c.jb);
    // Each NetEQ call is counted by what its 10 ms came from.
    switch (c.leftover_kind) {
      case kOutNormal: ++c.calls.decoded_normal; break;
      case kOutPlc: ++c.calls.decoded_plc; break;
      case kOutCng: ++c.calls.decoded_cng; break;
      default: break;
    }
    const size_t take = std::min(c.leftover.size(), static_cast<size_t>(c.leftover_rate / 100));
    c.recv_rs.Run(c.leftover.data(), static_cast<int>(take), c.leftover_rate, rate, c.playout);
    c.leftover.erase(c.leftover.begin(), c.leftover.begin() + static_cast<long>(take));
    out.assign(static_cast<size_t>(n), 0);
    // The resampler's first output is a little short, so the end of the block may keep its zeros;
    // a surplus stays for the next pull.
    const size_t give = std::min(c.playout.size(), static_cast<size_t>(n));
    std::copy(c.playout.begin(), c.playout.begin() + static_cast<long>(give), out.begin());
    c.playout.erase(c.playout.begin(), c.playout.begin() + static_cast<long>(give));
    if (c.playout.size() > static_cast<size_t>(rate / 10)) c.playout.clear();  // never drift more than 100 ms
  }

  // RTCP every 5 s, randomised to 0.5..1.5 of it (RFC 3550 6.3.1).
  static int64_t RtcpInterval() { return 2500 + static_cast<int64_t>(random32() % 5001); }

  // The time the first RTCP report is due (mono ms), -1 when none is: no channel, none
  // with RTCP, or the reports are the tests' own.
  int64_t NextRtcpDue() {
    if (!m_rtcp_auto) return -1;
    int64_t due = -1;
    for (const ChannelPtr& ch : Snapshot()) {
      std::lock_guard<std::mutex> g(ch->lock);
      // The earliest due time wins; channels with RTCP switched off do not keep the timer awake.
      if (ch->rtcp && (due < 0 || ch->next_rtcp < due)) due = ch->next_rtcp;
    }
    return due;
  }

  // Sleeps until a report is due, and without a channel until one comes: an idle engine
  // costs no wake-ups.
  void TimerLoop() {
    // The lock is held while NextRtcpDue takes m_lock and the channel locks. WakeTimer takes this
    // lock, so it must not be called while holding one of those.
    std::unique_lock<std::mutex> lk(m_timer_lock);
    while (!m_stop) {
      // Read before the due time is worked out, so a change made after that leaves the counter
      // different and the wait returns at once instead of missing it.
      const uint64_t seen = m_timer_changes;
      const int64_t due = NextRtcpDue();
      const auto changed = [&] { return m_stop || m_timer_changes != seen; };
      if (due < 0) {
        m_timer_cv.wait(lk, changed);
      } else {
        const int64_t left = due - plat::mono_ms();
        // True means something changed, so the due time is worked out again; false means the time
        // ran out and a report is due.
        if (left > 0 && m_timer_cv.wait_for(lk, std::chrono::milliseconds(left), changed)) continue;
      }
      if (m_stop) break;
      // Sending calls the transport, which may take long or call back into the engine; with the
      // lock held, a WakeTimer from there would deadlock.
      lk.unlock();
      if (m_rtcp_auto) RtcpTick(false);
      lk.lock();
    }
  }

 public:
  // A channel, its RTCP switch or the automatic reports changed: the timer looks again.
  void WakeTimer() {
    {
      std::lock_guard<std::mutex> t(m_timer_lock);
      // Counted under the timer's lock, so the change falls either before the timer reads the
      // counter or while it waits, and is noticed in both cases.
      ++m_timer_changes;
    }
    m_timer_cv.notify_all();
  }

  // Sends the RTCP reports that are due (all of them when forced, for tests).
  void RtcpTick(bool force) {
    const int64_t now = plat::mono_ms();
    for (const ChannelPtr& ch : Snapshot()) {
      std::vector<Packet> out;
      {
        std::lock_guard<std::mutex> g(ch->lock);
        if (!ch->rtcp || (!force && now < ch->next_rtcp)) continue;
        // Moved forward even when nothing is sent below. A due time left in the past would keep
        // the timer loop running without sleep.
        ch->next_rtcp = now + RtcpInterval();
        // A channel that neither sends nor has received has nothing to report.
        if (!ch->sending && !ch->rstats.Started()) continue;
        voe::ReportBlock block{};
        const bool have_block = ch->rstats.Started();
        if (have_block) {
          block.ssrc = ch->remote_ssrc;
          block.fraction_lost = ch->rstats.TakeFractionLost();
          block.cumulative_lost = ch->rstats.CumulativeLost();
          block.extended_max = ch->rstats.ExtendedMax();
          block.jitter = ch->rstats.Jitter();
          block.lsr = ch->last_sr_mid;
          // The time since the peer's report in units of 1/65536 s: 500 ms gives 32768. Zero goes
          // with a missing report.
          block.dlsr = ch->last_sr_mid ? static_cast<uint32_t>(((now - ch->last_sr_at) << 16) / 1000) : 0;
        }
        voe::RtcpSenderInfo sender{ntp_now(), ch->last_rtp_ts, ch->packets_sent, ch->octets_sent};
        char cname[64];
        snprintf(cname, sizeof(cname), "%08x@voice", ch->ssrc);
        Packet p;
        p.bytes.resize(200);
        // Sender figures are included only while the channel sends; without them the packet is a
        // receiver report.
        const size_t n = voe::rtcp_build(p.bytes.data(), p.bytes.size(), ch->ssrc, ch->sending ? &sender : nullptr,
                                         have_block ? &block : nullptr, cname);
        if (!n) continue;
        p.bytes.resize(n);
        out.push_back(std::move(p));
      }
      // Sent after the channel lock is released, like RTP, and flagged so that Send uses the
      // transport's RTCP call.
      Send(*ch, out, true);
    }
  }

 private:
  std::mutex m_lock;
  std::map<int, ChannelPtr> m_channels;
  bool m_inited = false;
  // Held across device calls by the control methods, never by the audio callbacks, so a device may
  // join its threads while a control call waits for it.
  std::mutex m_device_lock;
  AudioDeviceModule* m_device = nullptr;
  std::unique_ptr<AudioDeviceModule> m_owned;  // a device this engine made (layer 5)
  AudioDeviceBuffer m_buffer;
  static constexpr int32_t kDeviceModuleId = 31415926;
  std::atomic<int> m_refs{0};
  std::atomic<int> m_error{0};
  std::atomic<bool> m_all_mute{false};
  std::atomic<bool> m_out_mute{false};
  // The capture path's processing (under m_apm_lock, also its resamplers and modes).
  std::mutex m_apm_lock;
  std::unique_ptr<voeapm::Processor> m_apm;
  bool m_ec = false, m_ns = false, m_agc = false;
  int m_ec_mode = kEcDefault, m_ns_mode = kNsDefault, m_agc_mode = kAgcDefault;
  // One filter for each direction, capture and played-out mix; both are used under m_apm_lock.
  Resampler m_cap_rs, m_rev_rs;
  std::thread m_timer;
  std::mutex m_timer_lock;
  std::condition_variable m_timer_cv;
  uint64_t m_timer_changes = 0;  // under m_timer_lock
  // Atomic, because Terminate sets it under the engine lock while the timer reads it under its
  // own.
  std::atomic<bool> m_stop{false};

 public:
  // Tests that force their reports hold the timer's own back.
  std::atomic<bool> m_rtcp_auto{true};
};

}  // namespace

VoiceEngine* VoiceEngine::CreateReal() { return new Engine(); }

namespace voe {
void rtcp_send_now(VoiceEngine* engine) {
  // Another kind of VoiceEngine, or null, makes the cast fail and the call do nothing. The reports
  // go out on the calling thread before this returns.
  if (Engine* e = dynamic_cast<Engine*>(engine)) e->RtcpTick(true);
}
void rtcp_auto(VoiceEngine* engine, bool on) {
  if (Engine* e = dynamic_cast<Engine*>(engine)) {
    e->m_rtcp_auto = on;
    // The switch is set first and the timer woken after it, so the timer sees the new value: off
    // makes it sleep without a limit, on makes it look for the next report.
    e->WakeTimer();
  }
}
}  // namespace voe

}  // namespace webrtc
