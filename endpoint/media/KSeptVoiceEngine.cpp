/*
 * Runs the audio side of calls on the voice engine: engine start-up and shutdown, a channel per
 * leg, the ring tone, mute and volume, and taps on the audio. SetupChannel prepares a channel and
 * binds it to its leg, a start thread runs StartAudio, and StopAudio or ReleaseChannel takes it
 * down, with deletion left to a timer. Packets from the engine find their leg through g_channels.
 * Slow device calls run on helper threads, which Terminate joins or waits for before it releases
 * the interfaces. Locks nest in a fixed order: voe_lock before g_map_lock, and g_engine_lock
 * before an engine's m_ring_lock.
 */
#include "KSeptVoiceEngine.h"

#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "DummyAudio.h"
#include "KSeptCodec.h"
#include "common2/src/base/CKMutex.h"
#include "common2/src/base/CKThread.h"
#include "common2/src/base/cmn_thread.h"
#include "common2/src/conn/api/conn_connection.h"
#include "core/KSeptBase.h"
#include "core/KSeptMLC.h"
#include "core/KsEndpointCore.h"
#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "core/ks_names.h"
#include "core/ks_time.h"
#include "ksept_codecs.h"
#include "platform/voice/voe_pulse_device.h"

namespace {

std::atomic<bool> g_real_engine{true};

// Holds a CKMutex for its scope.
class CKMutexLock {
 public:
  explicit CKMutexLock(CKMutex& m) : m_mutex(m) { m_mutex.Lock(); }
  ~CKMutexLock() { m_mutex.Unlock(); }
  CKMutexLock(const CKMutexLock&) = delete;
  CKMutexLock& operator=(const CKMutexLock&) = delete;

 private:
  CKMutex& m_mutex;
};

// The voice-engine lock: the channel map and every leg's audio state. The start thread
// holds it across the three engine starts.
CKMutex& voe_lock() {
  // Allocated once and never deleted, so threads still running while static objects are destroyed
  // find a valid mutex.
  static CKMutex* m = new CKMutex();
  return *m;
}

// The channel map; written under the voice-engine lock and this reader lock, read on the
// engine's threads under the reader lock alone. The engine's packets reach their leg with
// the reader lock held, so a leg unbound by its final stop (and deleted after) is never
// in use by an engine thread any more.
std::shared_mutex g_map_lock;
std::map<int, KSeptVoiceLeg*> g_channels;

// The lookup itself; the caller holds g_map_lock.
KSeptVoiceLeg* bound_leg(int channel) {
  auto it = g_channels.find(channel);
  return it == g_channels.end() ? nullptr : it->second;
}

// The reader lock is gone when the pointer is returned, so it alone does not keep the leg bound.
// The callers hold the voice-engine lock, under which bindings are changed, for as long as they
// use the leg.
KSeptVoiceLeg* leg_of(int channel) {
  std::shared_lock<std::shared_mutex> lock(g_map_lock);
  return bound_leg(channel);
}

// A null leg removes the binding. The exclusive lock waits for packets now being handed over, so
// once an unbind returns no engine thread is inside that leg's transport.
void bind(int channel, KSeptVoiceLeg* leg) {
  std::unique_lock<std::shared_mutex> lock(g_map_lock);
  if (leg)
    g_channels[channel] = leg;
  else
    g_channels.erase(channel);
}

// The initialised engine and the epoch of its Init: timers armed for an engine find out
// here whether it is still the one they were armed for. Held while a timer's callback
// calls into the engine, so Terminate waits for a callback that runs. Taken before an
// engine's ring-tone lock, never after it.
std::mutex g_engine_lock;
KSeptVoiceEngine* g_current = nullptr;
// 0 stands for no live engine. Epochs are counted from 1, so a timer's epoch cannot match it by
// chance.
uint64_t g_live_epoch = 0;
uint64_t g_epochs = 0;

std::atomic<ksept_voe_start_gate_t> g_start_gate{nullptr};

struct StartArg {
  KSeptVoiceEngine* voice;
  int channel;
};
// There is one start thread for the whole process, and it reads g_start_arg through a pointer. The
// argument may therefore be overwritten only after JoinStartThread has waited for the previous
// thread.
CKThread* g_start_thread = nullptr;
StartArg g_start_arg;

int start_main(void* p) {
  StartArg* a = static_cast<StartArg*>(p);
  a->voice->StartAudio(a->channel);
  return 0;
}

void report_default(int started, int failed, int error) { ks_device_local_audio_started(started, failed, error); }
std::atomic<ksept_audio_report_t> g_report{&report_default};

void defer_default(int ms, void (*callback)(void*), void* data) { conn_set_timer(ms, callback, data); }
std::atomic<ksept_voe_defer_t> g_defer{&defer_default};

class KSeptRTPtransp : public webrtc::Transport {
 public:
  // Reports the full length even when the leg is gone or its transport sends nothing, so a packet
  // arriving after an unbind does not look like a send error to the engine. The lock is held
  // through the transport's call, which keeps bind from finishing meanwhile.
  int SendPacket(int channel, const void* data, size_t len) override {
    std::shared_lock<std::shared_mutex> lock(g_map_lock);
    KSeptVoiceLeg* leg = bound_leg(channel);
    if (leg && leg->transport)
      leg->transport->SendPacket(channel, data, len);
    else
      ks_log(KS_LOG_WARN, "late-RTP(ch:%d),dropped\n", channel);
    return static_cast<int>(len);
  }
  int SendRTCPPacket(int channel, const void* data, size_t len) override {
    std::shared_lock<std::shared_mutex> lock(g_map_lock);
    KSeptVoiceLeg* leg = bound_leg(channel);
    if (leg && leg->transport)
      leg->transport->SendRTCPPacket(channel, data, len);
    else
      ks_log(KS_LOG_WARN, "late-RTCP(ch:%d),dropped\n", channel);
    return static_cast<int>(len);
  }
  ~KSeptRTPtransp() override = default;
};

// A transport that discards: the temporary and persistent channels send nowhere.
class KSeptBH : public webrtc::Transport {
 public:
  int SendPacket(int, const void*, size_t len) override { return static_cast<int>(len); }
  int SendRTCPPacket(int, const void*, size_t len) override { return static_cast<int>(len); }
  ~KSeptBH() override = default;
};

class KSeptAudioObserver : public webrtc::AudioDeviceObserver {
 public:
  // Device errors use the third argument of the report, 1 for recording and 2 for playout, with
  // both start masks 0. StartAudio's results use the masks and leave the third at 0.
  void OnErrorIsReported(ErrorCode error) override {
    if (error == kRecordingError) {
      ks_log(KS_LOG_ERROR, "VoE:RecordingErrorReported\n");
      g_report.load()(0, 0, 1);
    } else if (error == kPlayoutError) {
      ks_log(KS_LOG_ERROR, "VoE:PlaybackErrorReported\n");
      g_report.load()(0, 0, 2);
    }
  }
  void OnWarningIsReported(WarningCode) override {}
  ~KSeptAudioObserver() override = default;
};

class KSeptMediaProcess : public webrtc::VoEMediaProcess {
 public:
  // The call id is looked up anew for each block of audio, and is -1 once the channel is unbound.
  void Process(int channel, webrtc::ProcessingTypes type, int16_t audio10ms[], size_t length, int samplingFreq,
               bool isStereo) override {
    KsEndpointCore::Instance()->OnMediaProcess(channel, ksept_voe_call_of_channel(channel), static_cast<int>(type),
                                               audio10ms, static_cast<int>(length), samplingFreq, isStereo ? 1 : 0);
  }
  ~KSeptMediaProcess() override = default;
};
KSeptMediaProcess g_media_process;

KSeptRTPtransp* g_transport = nullptr;  // created with the first channel, kept
KSeptBH g_bh;
KSeptAudioObserver g_observer;

void sleep_ms(int ms) {
  // nanosleep writes the time left back into t when a signal interrupts it, so the loop sleeps
  // just the remainder. For 1500 ms, t starts as 1 s and 500000000 ns.
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

// Logs a negative result and carries on; it never returns or changes the flow. It reads m_base, so
// it fits only in members, and static functions log by hand. The do-while makes it a single
// statement, which lets it follow an if without braces.
#define VOE_CHECK(iface, call, name)                                                          \
  do {                                                                                        \
    if ((call) < 0) ks_log(KS_LOG_ERROR, iface ":%s error %d\n", name, m_base ? m_base->LastError() : -1); \
  } while (0)

struct DeleteArg {
  uint64_t epoch;
  int channel;
};

// Timer callback for a channel after its final stop. It owns its argument and frees it whether or
// not the engine is still there.
void delete_channel(void* p) {
  DeleteArg* a = static_cast<DeleteArg*>(p);
  {
    // Held through the delete, so Terminate cannot release the base interface halfway through it.
    std::lock_guard<std::mutex> g(g_engine_lock);
    // A terminated engine took its channels with it.
    webrtc::VoEBase* base = a->epoch == g_live_epoch && g_current ? g_current->Base() : nullptr;
    if (base) {
      if (base->DeleteChannel(a->channel) < 0)
        ks_log(KS_LOG_ERROR, "VoEBase:%s error %d\n", "DeleteChannel", base->LastError());
      ks_log(KS_LOG_INFO, "VoE:channel-deleted(ch:%d)\n", a->channel);
    }
  }
  delete a;
}

// The epoch itself travels in the pointer value. Nothing is allocated, so a timer that is deleted
// before it fires leaves nothing to free.
void ring_timer_fired(void* p) {
  const uint64_t epoch = reinterpret_cast<uintptr_t>(p);
  std::lock_guard<std::mutex> g(g_engine_lock);
  if (epoch == g_live_epoch && g_current) g_current->OnRingTimer();
}

struct TmpArg {
  KSeptVoiceEngine* voice;
  int channel;
};

int tmp_close_main(void* p) {
  TmpArg* a = static_cast<TmpArg*>(p);
  // TmpChanEnded has to be the last use of the engine: once the count falls to zero, Terminate may
  // go on and the engine object may be destroyed.
  a->voice->TmpChanClose(a->channel);
  a->voice->TmpChanEnded();
  delete a;
  return 0;
}

}  // namespace

void ksept_voice_use_real_engine(bool real) { g_real_engine = real; }
void ksept_voe_set_audio_report(ksept_audio_report_t report) { g_report = report ? report : &report_default; }
// A null function brings back the default, so callers of g_defer and g_report need no null test.
void ksept_voe_set_defer(ksept_voe_defer_t defer) { g_defer = defer ? defer : &defer_default; }
webrtc::Transport* ksept_voe_transport() { return g_transport; }
webrtc::AudioDeviceObserver* ksept_voe_observer() { return &g_observer; }
webrtc::VoEMediaProcess* ksept_voe_media_process() { return &g_media_process; }
void ksept_voe_set_start_gate(ksept_voe_start_gate_t gate) { g_start_gate = gate; }

void ksept_voe_ring_step(int step) {
  // Takes the engine lock first and the ring-tone lock inside RingTimerStep, which is the required
  // order.
  std::lock_guard<std::mutex> g(g_engine_lock);
  if (g_current) g_current->RingTimerStep(step);
}

int ksept_voe_audio_state(int channel) {
  // StartAudio holds this lock through its three engine calls, so the query can wait for a start
  // in progress. It then sees the state from before or after the start. -1 means the channel is
  // not bound.
  CKMutexLock lock(voe_lock());
  KSeptVoiceLeg* leg = leg_of(channel);
  return leg ? leg->audio_state : -1;
}

namespace {
const int kToneHz[26] = {300,  600,  1200, 2400, 2600, 2800, 3000, 3400, 3200, 2200, 2100, 2000, 1900,
                         1800, 1700, 1600, 1500, 1400, 1300, 1100, 1000, 900,  800,  700,  500,  400};
}  // namespace

// 'C' is index 2 and gives 1200. Other characters, lower-case letters and the terminator among
// them, give 700, the same as 'X'.
int EpiToneStream::Frequency(char letter) { return letter >= 'A' && letter <= 'Z' ? kToneHz[letter - 'A'] : 700; }

EpiToneStream::EpiToneStream(char letter) {
  const double f = Frequency(letter);
  // 80 samples at 8000 Hz last 10 ms. The frequencies are all multiples of 100 Hz, so each
  // completes whole cycles in that time, 7 of them for 700 Hz, and the buffer can repeat without a
  // jump. A new frequency must keep to multiples of 100. The amplitude is 0.3 of 32767.
  for (int i = 0; i < 80; ++i) m_period[i] = static_cast<int16_t>(9830.1 * sin(i * 2 * M_PI * f / 8000));
}

// The tone has no end: len bytes are always delivered. Each read begins at the first sample, so
// reads of whole 160-byte periods join up smoothly.
int EpiToneStream::Read(void* buf, size_t len) {
  if (!buf) return -1;
  uint8_t* out = static_cast<uint8_t*>(buf);
  size_t n = len;
  // With len 320 the loop copies one period and leaves 160 for the copy after it. Because the test
  // is "greater than", the last copy has between 1 and 160 bytes, or none when len is 0.
  while (n > sizeof(m_period)) {
    memcpy(out, m_period, sizeof(m_period));
    out += sizeof(m_period);
    n -= sizeof(m_period);
  }
  memcpy(out, m_period, n);
  return static_cast<int>(len);
}

namespace {
// A DN or call id as it may appear in a file name.
void append_safe(CKSString* out, const char* text) {
  // A slash turns into an underscore, so "12/34" becomes "12_34" and cannot add a folder. Dots are
  // kept, which is why ksept_record_path still has to look for "..".
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    *out += ok ? c : '_';
  }
}
}  // namespace

bool ksept_record_path(const char* pattern, const char* dn, int call_id, CKSString* out) {
  *out = "";
  if (!pattern) return false;
  // Enough for the longest 32-bit value, 11 characters with its sign, and the terminator.
  char id[16];
  snprintf(id, sizeof(id), "%d", call_id);
  // Only the inserted values are filtered; the pattern's own characters, slashes included, are
  // copied as they are. "rec/$DN-$ID.wav" with DN "+49 30" and call 7 gives "rec/+49_30-7.wav".
  for (const char* p = pattern; *p;) {
    if (strncmp(p, "$DN", 3) == 0) {
      append_safe(out, dn ? dn : "");
      p += 3;
    } else if (strncmp(p, "$ID", 3) == 0) {
      append_safe(out, id);
      p += 3;
    } else {
      *out += *p++;
    }
  }
  // ".." as a whole path part would leave the folder the pattern names.
  const char* t = out->GetString();
  // Checked on the finished text, since a DN of ".." could form such a part only after insertion:
  // "rec/$DN/a.wav" becomes "rec/../a.wav" and is refused, while "a..b" passes. After a refusal
  // out still holds the path, which the caller logs.
  for (const char* p = t; (p = strstr(p, "..")) != nullptr; p += 2) {
    const bool start = p == t || p[-1] == '/';
    const bool end = p[2] == 0 || p[2] == '/';
    if (start && end) return false;
  }
  return true;
}

ksept_audio_layer ksept_audio_layer_decode(int value) {
  ksept_audio_layer out{0, false, 0};
  // One number carries three settings: thousands are the persistent channel's bits, a hundreds
  // digit of 5 asks for the keepalive thread, and the rest is the layer. 3502 sets keepalive and
  // leaves 3002, which splits into bits 3 and layer 2.
  if (value % 1000 / 100 == 5) {
    out.keepalive = true;
    value -= 500;
  }
  if (value > 999) {
    out.perchan_bits = value / 1000;
    value %= 1000;
  }
  // 7 is another way to write 5. Values outside the accepted ones, such as 3 or 4, fall back to 0.
  out.layer = value == 5 || value == 7 ? 5 : (value >= 0 && value <= 2) ? value : 0;
  return out;
}

const char* ksept_audio_layer_name(int layer) {
  static const char* const names[] = {"default", "wave", "core", "alsa", "pulse", "dummy"};
  return layer >= 0 && layer <= 5 ? names[layer] : "unsupported";
}

bool ksept_voe_audio_started(int channel) {
  CKMutexLock lock(voe_lock());
  KSeptVoiceLeg* leg = leg_of(channel);
  return leg && leg->audio_state == KSEPT_AUDIO_STARTED;
}

int ksept_voe_call_of_channel(int channel) {
  // Takes just the reader lock, so engine threads can call it while a start thread holds the
  // voice-engine lock. The leg is read before the lock is released.
  std::shared_lock<std::shared_mutex> lock(g_map_lock);
  auto it = g_channels.find(channel);
  return it == g_channels.end() ? -1 : it->second->call_id;
}

KSeptVoiceEngine::KSeptVoiceEngine()
    : m_engine(nullptr),
      m_base(nullptr),
      m_codec(nullptr),
      m_dtmf(nullptr),
      m_file(nullptr),
      m_network(nullptr),
      m_volume(nullptr),
      m_external(nullptr),
      m_rtp(nullptr),
      m_apm(nullptr),
      m_device(nullptr),
      m_layer(0),
      m_ringtone_channel(-1),
      m_media_mask(0),
      m_perchan_state(0),
      m_perchan_bits(0),
      m_perchan_channel(-1) {
  DummyAudio::Register();
}

KSeptVoiceEngine::~KSeptVoiceEngine() { Terminate(); }

int KSeptVoiceEngine::Init() {
  // A second Init on a live engine succeeds and changes nothing; its settings are not read again.
  if (m_engine) return 0;
  m_engine = g_real_engine ? webrtc::VoiceEngine::CreateReal() : webrtc::VoiceEngine::Create();
  if (!m_engine) {
    ks_log(KS_LOG_ERROR, "VoiceEngine:Create failed\n");
    return -1;
  }
  m_base = webrtc::VoEBase::GetInterface(m_engine);
  m_codec = webrtc::VoECodec::GetInterface(m_engine);
  m_dtmf = webrtc::VoEDtmf::GetInterface(m_engine);
  m_file = webrtc::VoEFile::GetInterface(m_engine);
  m_network = webrtc::VoENetwork::GetInterface(m_engine);
  m_volume = webrtc::VoEVolumeControl::GetInterface(m_engine);
  m_external = webrtc::VoEExternalMedia::GetInterface(m_engine);
  m_rtp = webrtc::VoERTP_RTCP::GetInterface(m_engine);
  m_apm = webrtc::VoEAudioProcessing::GetInterface(m_engine);

  int configured = -1;
  if (KSeptBase* b = KSeptBase::Instance())
    if (KsEpConfig* o = b->Options()) configured = o->GetNetworkOption(15);
  // An option of 0 counts as a choice, even though the environment variable may still replace it
  // below. That matters for the dummy fallback, which is taken only when neither source named a
  // layer.
  bool named = configured >= 0;
  if (configured < 1) {
    const char* env = getenv("KCTI_AUDIO_LAYER");
    if (env && *env) {
      configured = atoi(env);
      named = true;
    }
  }
  ksept_audio_layer decoded = ksept_audio_layer_decode(configured < 0 ? 0 : configured);
  if (decoded.perchan_bits) {
    // Any state other than 0 tells ksept_perchan_open that a persistent channel is wanted. It is
    // not opened here.
    m_perchan_state = 3;
    m_perchan_bits = decoded.perchan_bits;
  }
  ks_log(KS_LOG_INFO, "VoE:Init(%d:%s)\n", configured, ksept_audio_layer_name(decoded.layer));
  // Nobody chose a layer and no sound server answers: the paced dummy device keeps the
  // calls' media running in real time. A chosen layer waits for its server instead.
  if (g_real_engine && !named && !plat::sound_server_reachable()) {
    decoded.layer = 5;
    ks_log(KS_LOG_WARN, "VoE:no-sound-server(fallback:dummy)\n");
  }
  // Layers 0, 1 and 2 all play through the sound server's device here.
  // The null engine keeps its own devices (the sound server's, as the device list sees them).
  m_device = g_real_engine ? webrtc::AudioDeviceModule::Create(31415926, decoded.layer) : nullptr;
  m_layer = decoded.layer;
  if (m_base) {
    // With a device module of its own the engine is given that object; otherwise it gets the layer
    // number and makes its own choice.
    const int rc = m_device ? m_base->Init(m_device) : m_base->Init(decoded.layer);
    if (rc < 0) ks_log(KS_LOG_ERROR, "VoEBase:%s error %d\n", "Init", m_base->LastError());
  }
  if (m_device) {
    m_device->RegisterEventObserver(&g_observer);
    webrtc::AudioDeviceModule::AudioLayer active = webrtc::AudioDeviceModule::kPlatformDefaultAudio;
    m_device->ActiveAudioLayer(&active);
    ks_log(KS_LOG_INFO, "AudioLayer=%d:%s\n", static_cast<int>(active), ksept_audio_layer_name(active));
  }
  ksept_engine_register(m_engine, nullptr);
  {
    // The engine becomes visible to timer callbacks only here, after its interfaces are in place.
    // The new epoch makes timers from an earlier Init miss, even if the same object is initialised
    // again.
    std::lock_guard<std::mutex> g(g_engine_lock);
    m_epoch = ++g_epochs;
    g_live_epoch = m_epoch;
    g_current = this;
  }
  if (decoded.keepalive) {
    // Set before the thread starts, because KeepaliveMain tests it at once and would leave if it
    // were still false.
    m_keepalive_run = true;
    m_keepalive = new CKThread(&KeepaliveMain, 0, this, 0);
    if (m_keepalive->Start() != 0) {
      ks_log(KS_LOG_ERROR, "VoE:keepalive-thread failed\n");
      // Clearing the pointer keeps Terminate from joining a thread that never ran.
      delete m_keepalive;
      m_keepalive = nullptr;
    }
  }
  return 0;
}

int KSeptVoiceEngine::KeepaliveMain(void* p) {
  KSeptVoiceEngine* self = static_cast<KSeptVoiceEngine*>(p);
  pthread_setname_np(pthread_self(), "keepalive");
  // No multimedia scheduler class to join here: the thread only holds its place until
  // Terminate stops it.
  ks_log(KS_LOG_INFO, "VoE:keepalive-started\n");
  // The flag is tested with the lock held and the wait gives the lock up while sleeping, so
  // Terminate can clear the flag and wake the thread. The one-second timeout merely tests it
  // again.
  std::unique_lock<std::mutex> g(self->m_keepalive_lock);
  while (self->m_keepalive_run) self->m_keepalive_wake.wait_for(g, std::chrono::milliseconds(1000));
  return 0;
}

// Order carries this method: timers are cut off first, then the threads that use the interfaces
// are waited for, and only then are the interfaces released. Without an engine it returns at once,
// so the destructor may follow an explicit call.
void KSeptVoiceEngine::Terminate() {
  if (!m_engine) return;
  {
    // Waits for a timer callback that is running and turns away later ones. Without this a late
    // ring timer could start a new close thread after JoinRingThreads has finished.
    std::lock_guard<std::mutex> g(g_engine_lock);
    if (g_current == this) {
      g_current = nullptr;
      g_live_epoch = 0;
    }
  }
  // A close timer still pending finds the epoch gone; its id is the main loop's to drop.
  JoinRingThreads();
  {
    // Reset after the join, because the ring threads read m_ringtone_channel without the lock.
    std::lock_guard<std::mutex> g(m_ring_lock);
    m_ring_timer = 0;
    m_ringing = false;
    m_ring_open = false;
    m_ringtone_channel = -1;
  }
  // StartAudio calls through m_base on that thread, so it has to end before the interfaces go.
  JoinStartThread();
  {
    // Each temporary channel's closer sleeps 200 ms before it uses m_base, so this can hold
    // shutdown up for about that long.
    std::unique_lock<std::mutex> g(m_tmp_lock);
    m_tmp_done.wait(g, [this] { return m_tmp_pending == 0; });
  }
  if (m_perchan_state == 5) PerchanClose();
  if (m_base) m_base->Terminate();
  webrtc::VoEInterface* parts[] = {m_base, m_codec, m_dtmf, m_file, m_network, m_volume, m_external, m_rtp, m_apm};
  for (webrtc::VoEInterface* p : parts) {
    if (p && p->Release() < 0) ks_log(KS_LOG_ERROR, "VoiceEngine:%s error %d\n", "Release", p->LastError());
  }
  m_base = nullptr;
  m_codec = nullptr;
  m_dtmf = nullptr;
  m_file = nullptr;
  m_network = nullptr;
  m_volume = nullptr;
  m_external = nullptr;
  m_rtp = nullptr;
  m_apm = nullptr;
  ksept_engine_unregister(m_engine, nullptr);
  webrtc::VoiceEngine::Delete(m_engine);
  // The device is deleted after the engine that was initialised with it, and its observer is taken
  // off first.
  if (m_device) m_device->RegisterEventObserver(nullptr);
  delete m_device;
  m_device = nullptr;
  if (m_keepalive) {
    {
      // Changing the flag under the lock means the thread cannot miss the wake-up between its test
      // and its wait.
      std::lock_guard<std::mutex> g(m_keepalive_lock);
      m_keepalive_run = false;
    }
    m_keepalive_wake.notify_all();
    m_keepalive->Join();
    delete m_keepalive;
    m_keepalive = nullptr;
  }
}

int KSeptVoiceEngine::CreateChannel(KSeptVoiceLeg*) {
  if (!m_base) return -1;
  const int channel = m_base->CreateChannel();
  VOE_CHECK("VoEBase", channel, "CreateChannel");
  ks_log(KS_LOG_INFO, "VoE:create-channel(ch:%d)\n", channel);
  {
    CKMutexLock lock(voe_lock());
    // One transport object serves the channels of all legs; it tells them apart by the channel
    // number the engine passes. The lock keeps two callers from creating it twice.
    if (!g_transport) g_transport = new KSeptRTPtransp();
  }
  if (m_network) VOE_CHECK("VoENetwork", m_network->RegisterExternalTransport(channel, *g_transport),
                           "RegisterExternalTransport");
  if (m_codec) {
    // No dynamic receive types until the negotiated ones are registered.
    const int n = m_codec->NumOfCodecs();
    for (int i = 0; i < n; ++i) {
      webrtc::CodecInst c;
      // Payload types from 96 up are RTP's dynamic range, whose meaning is negotiated per call.
      // Fixed types up to 95 stay as the engine has them.
      if (m_codec->GetCodec(i, c) != 0 || c.pltype <= 95) continue;
      c.pltype = -1;
      VOE_CHECK("VoECodec", m_codec->SetRecPayloadType(channel, c), "SetRecPayloadType");
    }
  }
  return channel;
}

// Registers the negotiated receive type, and the comfort-noise type when the codec has one.
// CreateChannel took the dynamic types away, so this has to come after it. A leg without a codec
// or a receive record changes nothing.
void KSeptVoiceEngine::SetRecvCodec(int channel, KSeptVoiceLeg* leg) {
  const KSeptCodec* codec = leg->codec;
  if (!codec || !codec->AudioRecv() || !m_codec) return;
  const webrtc::CodecInst& in = *codec->AudioRecv();
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):audio-codec-in=%s/%d(pt=%d)\n", leg->leg_id, in.plname, in.plfreq,
         in.pltype);
  VOE_CHECK("VoECodec", m_codec->SetRecPayloadType(channel, in), "SetRecPayloadType");
  if (const webrtc::CodecInst* cn = codec->CnRecord()) {
    ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):audio-codec-in=CN(pt=%d)\n", leg->leg_id, cn->pltype);
    VOE_CHECK("VoECodec", m_codec->SetRecPayloadType(channel, *cn), "SetRecPayloadType");
  }
}

void KSeptVoiceEngine::SetSendCodec(int channel, KSeptVoiceLeg* leg) {
  const KSeptCodec* codec = leg->codec;
  if (!codec || !codec->AudioSend() || !m_codec) return;
  const webrtc::CodecInst& out = *codec->AudioSend();
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):audio-codec-out=%s/%d(pt=%d)\n", leg->leg_id, out.plname, out.plfreq,
         out.pltype);
  VOE_CHECK("VoECodec", m_codec->SetSendCodec(channel, out), "SetSendCodec");
}

// Works from numbered endpoint options, preferring the engine's own set to the endpoint's. With no
// options each one reads as -1, which turns VAD off and leaves the receive gain control alone.
void KSeptVoiceEngine::SetAudioProcessing(int channel, KSeptVoiceLeg* leg) {
  if (KSeptBase* base = KSeptBase::Instance()) base->SetAudioProcessing();
  KsEpConfig* options = m_options ? m_options : KSeptBase::Instance() ? KSeptBase::Instance()->Options() : nullptr;
  auto option = [options](int n) { return options ? options->GetEndpointOption(n) : -1; };
  int dtx = option(7);
  const int vad_level = option(8);
  if (leg->codec && leg->codec->CodecId() == 6) dtx = 0;  // G.729 does its own VAD and DTX
  if (m_codec) {
    // The last argument asks for DTX to be disabled, so false with VAD on lets silence suppression
    // work. The status is read back below because the log should show what the engine took on.
    const int rc = dtx > 0 ? m_codec->SetVADStatus(channel, true, vad_level, false)
                           : m_codec->SetVADStatus(channel, false, 0, false);
    VOE_CHECK("VoECodec", rc, "SetVADStatus");
    bool enabled = false, disabled_dtx = false;
    int mode = 0;
    VOE_CHECK("VoECodec", m_codec->GetVADStatus(channel, enabled, mode, disabled_dtx), "GetVADStatus");
    ks_log(KS_LOG_INFO, "KSeptRTPconn(%d):VAD(%s/%d),DTX(%s),%s\n", static_cast<int>(leg->leg_id),
           enabled ? "on" : "off", mode, disabled_dtx ? "off" : "on", rc == 0 ? "ok" : "fail");
  }
  const int agc_mode = option(23);
  if (agc_mode < 1 || !m_apm) return;
  const int set = m_apm->SetRxAgcStatus(channel, true, static_cast<webrtc::AgcModes>(agc_mode));
  VOE_CHECK("VoEAudioProc", set, "SetRxAgcStatus");
  bool enabled = false;
  webrtc::AgcModes mode = webrtc::kAgcUnchanged;
  VOE_CHECK("VoEAudioProc", m_apm->GetRxAgcStatus(channel, enabled, mode), "GetRxAgcStatus");
  // The cast turns an unset -1 into 65535, which fails the range test like any other bad value. So
  // an unset target becomes 3 and an unset gain becomes 9.
  const unsigned target = static_cast<uint16_t>(option(25));
  const unsigned gain = static_cast<uint16_t>(option(24));
  webrtc::AgcConfig config{static_cast<unsigned short>(target >= 1 && target <= 10 ? target : 3),
                           static_cast<unsigned short>(gain >= 2 && gain <= 20 ? gain : 9), true};
  VOE_CHECK("VoEAudioProc", m_apm->SetRxAgcConfig(channel, config), "SetRxAgcConfig");
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%d):RxAGC(%s/%d),%s\n", static_cast<int>(leg->leg_id), enabled ? "on" : "off",
         static_cast<int>(mode), set == 0 ? "ok" : "fail");
  // If the gain control was refused, reading back its configuration would tell nothing, so the log
  // ends here.
  if (set != 0) return;
  webrtc::AgcConfig read{};
  VOE_CHECK("VoEAudioProc", m_apm->GetRxAgcConfig(channel, read), "GetRxAgcConfig");
  ks_log(KS_LOG_INFO, "  target:%udBov,gain:%udB,limiter:%s\n", read.targetLeveldBOv, read.digitalCompressionGaindB,
         read.limiterEnable ? "on" : "off");
}

// Everything the channel needs is set before the start thread exists: codecs, event type, files,
// SSRC, volume and processing. The caller gets the channel id back while the audio may still be
// starting; the outcome reaches it through the audio report.
int KSeptVoiceEngine::SetupChannel(int* channel_out, KSeptVoiceLeg* leg) {
  const int channel = CreateChannel(leg);
  if (channel_out) *channel_out = channel;
  leg->channel = channel;
  SetRecvCodec(channel, leg);
  SetSendCodec(channel, leg);
  // The telephone-event type must lie in the dynamic range. Any other value means it was not
  // negotiated, and the channel is left as it is.
  if (m_dtmf && leg->te_payload_type >= 96 && leg->te_payload_type <= 127)
    VOE_CHECK("VoEDTMF", m_dtmf->SetSendTelephoneEventPayloadType(channel, static_cast<unsigned char>(leg->te_payload_type)),
              "SetSendTelephoneEventPayloadType");
  StartMediaTexts(channel, leg);
  if (m_rtp) VOE_CHECK("VoERTP_RTCP", m_rtp->SetLocalSSRC(channel, leg->local_ssrc), "SetLocalSSRC");
  leg->ApplyVolumeAndMute();
  SetAudioProcessing(channel, leg);
  // Done before taking the lock, since an earlier start thread may need that lock to finish.
  JoinStartThread();
  CKMutexLock lock(voe_lock());
  // The lock is held until return, so the new thread waits in StartAudio until the binding and
  // state are complete. Without the binding it would find no leg and give up.
  bind(channel, leg);
  leg->audio_state = KSEPT_AUDIO_SETUP;
  g_start_arg = StartArg{this, channel};
  g_start_thread = new CKThread(&start_main, 0, &g_start_arg, 0);
  if (g_start_thread->Start() != 0) ks_log(KS_LOG_ERROR, "VoE:start-thread(ch:%d) failed\n", channel);
  return 0;
}

// Sets up what the leg plays in place of the microphone and where its playout is recorded. It runs
// before the start, so the file or tone is ready when sending begins.
void KSeptVoiceEngine::StartMediaTexts(int channel, KSeptVoiceLeg* leg) {
  if (!m_file) return;
  const char* play = leg->play.GetString();
  if (strncmp(play, "music/tl:", 9) == 0) {
    // "music/tl:C" picks the 1200 Hz tone. With nothing after the colon this reads the terminator,
    // which gives 700 Hz and is logged as X.
    const char letter = play[9];
    delete leg->tone;
    // The leg owns the stream and the engine reads from it while the channel sends, so
    // ReleaseChannel deletes it only after StopAudio.
    leg->tone = new EpiToneStream(letter);
    ks_log(KS_LOG_INFO, "VoE:playing-epi-tone(%c)\n", letter >= 'A' && letter <= 'Z' ? letter : 'X');
    VOE_CHECK("VoEFile", m_file->StartPlayingFileAsMicrophone(channel, leg->tone, false, webrtc::kFileFormatPcm8kHzFile, 1.0),
              "StartPlayingFileAsMicrophone");
  } else if (*play) {
    ks_log(KS_LOG_INFO, "VoE:playing-from-file(%s)\n", play);
    VOE_CHECK("VoEFile", m_file->StartPlayingFileAsMicrophone(channel, play, true, false, webrtc::kFileFormatWavFile, 1.0),
              "StartPlayingFileAsMicrophone");
  }
  if (!leg->record.IsEmpty()) {
    CKSString path;
    if (!ksept_record_path(leg->record.GetString(), leg->dn.GetString(), leg->call_id, &path)) {
      ks_log(KS_LOG_ERROR, "VoE:recording-refused(%s)\n", path.GetString());
      return;
    }
    ks_log(KS_LOG_INFO, "VoE:recording-to-file(%s)\n", path.GetString());
    VOE_CHECK("VoEFile", m_file->StartRecordingPlayout(channel, path.GetString(), nullptr, -1), "StartRecordingPlayout");
  }
}

// The pointer is taken and cleared under the lock, so just one caller gets to join it. The join
// itself runs without the lock, because StartAudio needs that lock and waiting with it held would
// deadlock.
void KSeptVoiceEngine::JoinStartThread() {
  CKThread* t = nullptr;
  {
    CKMutexLock lock(voe_lock());
    t = g_start_thread;
    g_start_thread = nullptr;
  }
  if (!t) return;
  t->Join();
  delete t;
}

// Starts audio again on a channel that is already set up, for instance after a stop that was not
// final. 0 says the thread started, not that audio runs; an unbound channel makes the thread give
// up.
int KSeptVoiceEngine::StartAudioAsync(int channel) {
  if (!m_base || channel < 0) return -1;
  JoinStartThread();
  CKMutexLock lock(voe_lock());
  g_start_arg = StartArg{this, channel};
  g_start_thread = new CKThread(&start_main, 0, &g_start_arg, 0);
  return g_start_thread->Start() == 0 ? 0 : -1;
}

void KSeptVoiceEngine::StartAudio(int channel) {
  // Called before the lock is taken, so a gate that blocks does not hold up other users of the
  // legs.
  if (ksept_voe_start_gate_t gate = g_start_gate) gate(channel);
  int failed = 0;
  {
    CKMutexLock lock(voe_lock());
    KSeptVoiceLeg* leg = leg_of(channel);
    // A stop that came between creating this thread and this point has set STOPPING, or unbound
    // the leg, and the start is dropped without a report.
    if (!leg || leg->audio_state == KSEPT_AUDIO_STOPPING || !m_base) {
      ks_log(KS_LOG_INFO, "VoE:start-audio(ch:%d)-aborted\n", channel);
      return;
    }
    ks_log(KS_LOG_INFO, "VoE:start-audio-async(ch:%d)\n", channel);
    int64_t t0 = ks_time_ms64();
    const int recv = m_base->StartReceive(channel);
    VOE_CHECK("VoEBase", recv, "StartReceive");
    int64_t t1 = ks_time_ms64();
    const int play = m_base->StartPlayout(channel);
    VOE_CHECK("VoEBase", play, "StartPlayout");
    int64_t t2 = ks_time_ms64();
    const int send = m_base->StartSend(channel);
    VOE_CHECK("VoEBase", send, "StartSend");
    int64_t t3 = ks_time_ms64();
    // Bit 2 is playout and bit 1 is sending. If only playout fails, failed is 2 and the report
    // gets ~2 & 3 = 1 as started. A failed receive is only logged.
    if (play != 0) failed |= 2;
    if (send != 0) failed |= 1;
    ks_log(KS_LOG_INFO, "VoE:audio-started(ch:%d),recv:%s(%dms),play:%s(%dms),send:%s(%dms)\n", channel,
           recv == 0 ? "ok" : "failed", static_cast<int>(t1 - t0), play == 0 ? "ok" : "failed",
           static_cast<int>(t2 - t1), send == 0 ? "ok" : "failed", static_cast<int>(t3 - t2));
    leg->audio_state = KSEPT_AUDIO_STARTED;
  }
  // SetExternalMediaMask touches started legs only, so a leg that starts later picks the current
  // mask up here.
  if (m_media_mask) AddExternalMedia(m_media_mask, channel);
  g_report.load()(~failed & 3, failed, 0);
}

// Three steps: mark the leg as stopping, wait for the start thread, then stop the channel. If the
// start already holds the lock, the first step waits for its engine calls; otherwise the mark
// makes the start give up. Either way no start can follow the stop.
int KSeptVoiceEngine::StopAudio(int channel, int final_stop) {
  if (!m_base || channel < 0) return -1;
  const int64_t t0 = ks_time_ms64();
  {
    CKMutexLock lock(voe_lock());
    if (KSeptVoiceLeg* leg = leg_of(channel)) leg->audio_state = KSEPT_AUDIO_STOPPING;
  }
  JoinStartThread();
  CKMutexLock lock(voe_lock());
  // Back to SETUP, so that StartAudioAsync can start the leg again after a stop that was not
  // final.
  if (KSeptVoiceLeg* leg = leg_of(channel)) leg->audio_state = KSEPT_AUDIO_SETUP;
  StopChannelAudio(channel, final_stop);
  ks_log(KS_LOG_INFO, "VoE:audio-stopped(ch:%d,%dms%s)\n", channel, static_cast<int>(ks_time_ms64() - t0),
         final_stop ? ",final" : "");
  return 0;
}

// Expects the voice-engine lock to be held, as the unbinding below changes the channel map.
void KSeptVoiceEngine::StopChannelAudio(int channel, int final_stop) {
  VOE_CHECK("VoEBase", m_base->StopPlayout(channel), "StopPlayout");
  VOE_CHECK("VoEBase", m_base->StopSend(channel), "StopSend");
  VOE_CHECK("VoEBase", m_base->StopReceive(channel), "StopReceive");
  if (m_rtp) VOE_CHECK("VoERTP_RTCP", m_rtp->SetRTCPStatus(channel, false), "SetRTCPStatus");
  if (!final_stop) return;
  // From here late packets are dropped with a log line, and the leg may be deleted by its owner.
  bind(channel, nullptr);
  // The channel itself lives one more second. The epoch goes along so that the callback skips it
  // if the engine was terminated in between, even when a new engine has a channel of the same
  // number.
  g_defer.load()(1000, &delete_channel, new DeleteArg{m_epoch, channel});
}

// Opens a channel that plays and sends into nothing and closes itself after about 200 ms on a
// thread of its own. ReleaseChannel opens it before stopping a leg's channel, so the engine still
// has an active channel during that stop.
int KSeptVoiceEngine::TmpChanOpen() {
  if (!m_base) return -1;
  const int channel = m_base->CreateChannel();
  VOE_CHECK("VoEBase", channel, "CreateChannel");
  if (channel < 0) return channel;
  if (m_rtp) VOE_CHECK("VoERTP_RTCP", m_rtp->SetRTCPStatus(channel, false), "SetRTCPStatus");
  VOE_CHECK("VoEBase", m_base->StartPlayout(channel), "StartPlayout");
  if (m_network) VOE_CHECK("VoENetwork", m_network->RegisterExternalTransport(channel, g_bh), "RegisterExternalTransport");
  VOE_CHECK("VoEBase", m_base->StartSend(channel), "StartSend");
  ks_log(KS_LOG_INFO, "VoE:tmp-chan-open(ch:%d)\n", channel);
  {
    // Counted before the thread starts. Otherwise the closer could finish first, and Terminate
    // could see zero while a thread is about to use the engine.
    std::lock_guard<std::mutex> g(m_tmp_lock);
    ++m_tmp_pending;
  }
  TmpArg* arg = new TmpArg{this, channel};
  if (cmn_thread_start(&tmp_close_main, arg, nullptr, 0, 0) != 0) {
    // No thread: close it here rather than leave the channel open for good.
    delete arg;
    // The caller now sleeps the 200 ms itself, and the count still has to come down or Terminate
    // would wait for good.
    TmpChanClose(channel);
    TmpChanEnded();
  }
  return channel;
}

void KSeptVoiceEngine::TmpChanClose(int channel) {
  const int64_t t0 = ks_time_ms64();
  sleep_ms(200);
  // Stays valid through the calls below, because Terminate waits for the pending count before it
  // releases the interface.
  webrtc::VoEBase* base = m_base;
  if (!base) return;
  if (base->StopSend(channel) < 0) ks_log(KS_LOG_ERROR, "VoEBase:%s error %d\n", "StopSend", base->LastError());
  if (base->StopPlayout(channel) < 0) ks_log(KS_LOG_ERROR, "VoEBase:%s error %d\n", "StoptPlayout", base->LastError());
  if (base->DeleteChannel(channel) < 0) ks_log(KS_LOG_ERROR, "VoEBase:%s error %d\n", "DeleteChannel", base->LastError());
  ks_log(KS_LOG_INFO, "VoE:tmp-chan-closed(ch:%d,%dms)\n", channel, static_cast<int>(ks_time_ms64() - t0));
}

void KSeptVoiceEngine::TmpChanEnded() {
  std::lock_guard<std::mutex> g(m_tmp_lock);
  --m_tmp_pending;
  // Notified with the lock held, so Terminate cannot pass its wait, and the engine cannot be
  // destroyed, before notify_all is done.
  m_tmp_done.notify_all();
}

// Final stop for a leg. Setting the channel to -1 makes a repeated call return at once.
void KSeptVoiceEngine::ReleaseChannel(KSeptVoiceLeg* leg) {
  if (!leg || leg->channel < 0) return;
  TmpChanOpen();
  StopAudio(leg->channel, 1);
  leg->channel = -1;
  delete leg->tone;
  leg->tone = nullptr;
}

// Opens the channel that stays for the engine's lifetime, with playout for bit 2 and sending for
// bit 1. A configured 3000 gives bits 3, so both start. An open channel, state 5, is not opened
// again.
int KSeptVoiceEngine::PerchanOpen() {
  ks_log(KS_LOG_INFO, "PerchanOpen(%s,dev=%d000)\n", ks_connection_state_name(m_perchan_state), m_perchan_bits);
  if (m_perchan_state == 5 || !m_base) return 0;
  const int channel = m_base->CreateChannel();
  VOE_CHECK("VoEBase", channel, "CreateChannel");
  m_perchan_channel = channel;
  int bad = 0;
  if (m_perchan_bits & 2) {
    if (m_rtp) VOE_CHECK("VoERTP_RTCP", m_rtp->SetRTCPStatus(channel, false), "SetRTCPStatus");
    const int rc = m_base->StartPlayout(channel);
    VOE_CHECK("VoEBase", rc, "StartPlayout");
    ks_log(KS_LOG_INFO, "perchan-playout-started(ch=%d,rc:%d)\n", channel, rc);
    bad |= rc != 0;
  }
  if (m_perchan_bits & 1) {
    if (m_network) VOE_CHECK("VoENetwork", m_network->RegisterExternalTransport(channel, g_bh), "RegisterExternalTransport");
    const int rc = m_base->StartSend(channel);
    VOE_CHECK("VoEBase", rc, "StartSend");
    ks_log(KS_LOG_INFO, "perchan-recording-started(rc:%d)\n", rc);
    bad |= rc != 0;
  }
  // State 5 needs every requested part to have started, and it is the state in which Terminate
  // closes the channel. One failure gives 4.
  m_perchan_state = bad ? 4 : 5;
  return 0;
}

// Stops just the parts the bits asked for, mirroring PerchanOpen, before deleting the channel.
void KSeptVoiceEngine::PerchanClose() {
  if (!m_base || m_perchan_channel < 0) return;
  if (m_perchan_bits & 1) VOE_CHECK("VoEBase", m_base->StopSend(m_perchan_channel), "StopSend");
  if (m_perchan_bits & 2) VOE_CHECK("VoEBase", m_base->StopPlayout(m_perchan_channel), "StoptPlayout");
  m_perchan_state = 6;
  VOE_CHECK("VoEBase", m_base->DeleteChannel(m_perchan_channel), "DeleteChannel");
  m_perchan_channel = -1;
}

namespace {

// Kinds of KSeptBase::GetDevice.
constexpr int kMicrophone = 1;
constexpr int kSpeaker = 2;

// False when the endpoint engine has no device of the kind selected. Without an endpoint
// engine (the glue on its own), and on the null engine (which has no device module and keeps
// its controls whatever is selected), the engine's current devices serve.
bool has_device(webrtc::AudioDeviceModule* module, int kind) {
  KSeptBase* b = KSeptBase::Instance();
  return !module || !b || b->GetDevice(kind) >= 0;
}

}  // namespace

// Returns 1 or 0, or -1 when no microphone is selected or the device cannot answer. Without a
// device module the question goes to the volume interface, where channel -1 means the whole
// engine.
int KSeptVoiceEngine::GetMicrophoneMute() {
  if (!has_device(m_device, kMicrophone)) return -1;
  if (!m_device) {
    bool muted = false;
    if (!m_volume || m_volume->GetInputMute(-1, muted) != 0) return 0;
    return muted ? 1 : 0;
  }
  try {
    bool muted = false;
    if (m_device->MicrophoneMute(&muted) < 0) return -1;
    return muted ? 1 : 0;
  } catch (...) {
    ks_log(KS_LOG_ERROR, "VoE:GetMicrophoneMute FAILED, assuming unmuted\n");
    return 0;
  }
}

// Only 1 mutes; other values unmute, except -1, which is refused with -2. A missing device gives
// -1 and an exception from the device -3.
int KSeptVoiceEngine::SetMicrophoneMute(int mute) {
  if (!has_device(m_device, kMicrophone)) return -1;
  if (mute == -1) return -2;
  ks_log(KS_LOG_INFO, "VoE:MicrophoneMute(%s)\n", ks_bool_name(mute == 1));
  if (!m_device) return m_volume && m_volume->SetInputMute(-1, mute == 1) == 0 ? 0 : -1;
  try {
    return m_device->SetMicrophoneMute(mute == 1);
  } catch (...) {
    ks_log(KS_LOG_ERROR, "VoE:SetMicrophoneMute FAILED\n");
    return -3;
  }
}

// Follows GetMicrophoneMute, but on the null engine it reads the system output mute, which takes
// no channel.
int KSeptVoiceEngine::GetSpeakerMute() {
  if (!has_device(m_device, kSpeaker)) return -1;
  if (!m_device) {
    bool muted = false;
    if (!m_volume || m_volume->GetSystemOutputMute(muted) != 0) return 0;
    return muted ? 1 : 0;
  }
  try {
    bool muted = false;
    if (m_device->SpeakerMute(&muted) < 0) return -1;
    return muted ? 1 : 0;
  } catch (...) {
    ks_log(KS_LOG_ERROR, "VoE:GetSpeakerMute FAILED, assuming unmuted\n");
    return 0;
  }
}

// Uses the same values and return codes as SetMicrophoneMute.
int KSeptVoiceEngine::SetSpeakerMute(int mute) {
  if (!has_device(m_device, kSpeaker)) return -1;
  if (mute == -1) return -2;
  ks_log(KS_LOG_INFO, "VoE:SpeakerMute(%s)\n", ks_bool_name(mute == 1));
  if (!m_device) return m_volume && m_volume->SetSystemOutputMute(mute == 1) == 0 ? 0 : -1;
  try {
    return m_device->SetSpeakerMute(mute == 1);
  } catch (...) {
    ks_log(KS_LOG_ERROR, "VoE:SetSpeakerMute FAILED\n");
    return -3;
  }
}

// Unlike mute, volume goes through the volume interface on both kinds of engine. A negative engine
// result is passed on, so a caller must treat anything below 0 as failure and not just -1.
int KSeptVoiceEngine::GetMicVolume() {
  if (!has_device(m_device, kMicrophone)) return -1;
  unsigned v = 0;
  if (!m_volume) return -1;
  const int rc = m_volume->GetMicVolume(v);
  if (rc < 0) ks_log(KS_LOG_ERROR, "VoEVolumeCtrl:%s error %d\n", "GetMicVolume", LastError());
  return rc < 0 ? rc : static_cast<int>(v);
}

int KSeptVoiceEngine::SetMicVolume(int volume) {
  if (!has_device(m_device, kMicrophone)) return -1;
  // Negative values are refused before the cast below, which would turn -1 into 4294967295.
  if (volume < 0 || !m_volume) return -1;
  ks_log(KS_LOG_INFO, "VoE:SetMicVolume(%d)\n", volume);
  const int rc = m_volume->SetMicVolume(static_cast<unsigned>(volume));
  if (rc < 0) ks_log(KS_LOG_ERROR, "VoEVolumeCtrl:%s error %d\n", "SetMicVolume", LastError());
  return rc < 0 ? rc : 0;
}

// The selection test is for the speaker, so this can fail while the microphone's volume still
// reads well.
int KSeptVoiceEngine::GetSpeakerVolume() {
  if (!has_device(m_device, kSpeaker)) return -1;
  unsigned v = 0;
  if (!m_volume) return -1;
  const int rc = m_volume->GetSpeakerVolume(v);
  if (rc < 0) ks_log(KS_LOG_ERROR, "VoEVolumeCtrl:%s error %d\n", "GetSpeakerVolume", LastError());
  return rc < 0 ? rc : static_cast<int>(v);
}

int KSeptVoiceEngine::SetSpeakerVolume(int volume) {
  if (!has_device(m_device, kSpeaker)) return -1;
  if (volume < 0 || !m_volume) return -1;
  ks_log(KS_LOG_INFO, "VoE:SetSpeakerVolume(%d)\n", volume);
  const int rc = m_volume->SetSpeakerVolume(static_cast<unsigned>(volume));
  if (rc < 0) ks_log(KS_LOG_ERROR, "VoEVolumeCtrl:%s error %d\n", "SetSpeakerVolume", LastError());
  return rc < 0 ? rc : 0;
}

// Applies only the difference between the masks. Going from 1 to 2 removes bit 1 and adds bit 2 on
// each started leg. A failure gives 4, but the remaining legs are still done.
int KSeptVoiceEngine::SetExternalMediaMask(int mask) {
  if (!m_engine) return -1;
  const int old = m_media_mask;
  m_media_mask = mask;
  int rc = 0;
  CKMutexLock lock(voe_lock());
  std::map<int, KSeptVoiceLeg*> channels;
  {
    std::shared_lock<std::shared_mutex> map_lock(g_map_lock);
    // The copy lets the engine calls below run without the map lock. The voice-engine lock is
    // still held, so the bindings and legs in the copy stay good.
    channels = g_channels;
  }
  for (const auto& c : channels) {
    if (c.second->audio_state != KSEPT_AUDIO_STARTED) continue;
    if ((old & ~mask) && RemoveExternalMedia(old & ~mask, c.first) < 0) rc = 4;
    if ((mask & ~old) && AddExternalMedia(mask & ~old, c.first) < 0) rc = 4;
  }
  return rc;
}

// Bit 1 taps the recorded side and bit 2 the playout side, both into the one shared processor. The
// second is tried even if the first fails, and a negative result from either is returned.
int KSeptVoiceEngine::AddExternalMedia(int bits, int channel) {
  if (!m_external) return -1;
  int rc = 0;
  if (bits & 1) {
    const int r = m_external->RegisterExternalMediaProcessing(channel, webrtc::kRecordingPerChannel, g_media_process);
    VOE_CHECK("VoEExternalMedia", r, "RegisterExternalMediaProcessing");
    if (r < 0) rc = r;
  }
  if (bits & 2) {
    const int r = m_external->RegisterExternalMediaProcessing(channel, webrtc::kPlaybackPerChannel, g_media_process);
    VOE_CHECK("VoEExternalMedia", r, "RegisterExternalMediaProcessing");
    if (r < 0) rc = r;
  }
  return rc;
}

// Takes the same bits as AddExternalMedia and reports failure the same way.
int KSeptVoiceEngine::RemoveExternalMedia(int bits, int channel) {
  if (!m_external) return -1;
  int rc = 0;
  if (bits & 1) {
    const int r = m_external->DeRegisterExternalMediaProcessing(channel, webrtc::kRecordingPerChannel);
    VOE_CHECK("VoEExternalMedia", r, "DeRegisterExternalMediaProcessing");
    if (r < 0) rc = r;
  }
  if (bits & 2) {
    const int r = m_external->DeRegisterExternalMediaProcessing(channel, webrtc::kPlaybackPerChannel);
    VOE_CHECK("VoEExternalMedia", r, "DeRegisterExternalMediaProcessing");
    if (r < 0) rc = r;
  }
  return rc;
}

namespace {
void join_delete(CKThread* t) {
  if (!t) return;
  t->Join();
  delete t;
}
}  // namespace

// Starts a looping tone, or replaces the one that plays. Its channel is made on first use and kept
// until Terminate. The caller gets true once the start thread runs; opening the playout happens
// there.
bool KSeptVoiceEngine::PlayRingtone(const char* file, double scaling) {
  if (!m_base || !m_file) return false;
  if (!file || !*file) {
    ks_log(KS_LOG_WARN, "VoE:ringtone-failed(%s)\n", file ? file : "");
    return false;
  }
  int channel;
  bool was_ringing;
  CKThread* close;
  CKThread* start;
  {
    std::lock_guard<std::mutex> g(m_ring_lock);
    if (m_ringtone_channel < 0) {
      const int ch = m_base->CreateChannel();
      VOE_CHECK("VoEBase", ch, "CreateChannel");
      if (ch < 0) return false;
      if (m_rtp) VOE_CHECK("VoERTP_RTCP", m_rtp->SetRTCPStatus(ch, false), "SetRTCPStatus");
      m_ringtone_channel = ch;
    }
    channel = m_ringtone_channel;
    was_ringing = m_ringing;
    // From here a close timer that fires leaves the channel playing.
    m_ringing = true;
    close = m_ring_close;
    m_ring_close = nullptr;
    start = m_ring_start;
    m_ring_start = nullptr;
  }
  // Called with the ring-tone lock released, because on the loop thread this runs RingTimerStep,
  // which takes that lock itself.
  RingStep(KSEPT_RING_CANCEL);
  // Both threads must end before a new start: a close still running could otherwise stop the
  // playout after it has been opened again.
  join_delete(close);
  join_delete(start);
  const int rc = m_file->StartPlayingFileLocally(channel, file, true, webrtc::kFileFormatWavFile,
                                                 static_cast<float>(scaling), 0, 0);
  if (rc != 0) {
    ks_log(KS_LOG_WARN, "VoE:ringtone-failed(%s)\n", file);
    bool open;
    {
      std::lock_guard<std::mutex> g(m_ring_lock);
      // Puts back the state from before the call, so that a failed replacement does not count as
      // ringing.
      m_ringing = was_ringing;
      open = m_ring_open;
    }
    // The tone before, if any, plays on; an open playout whose close was cancelled above
    // closes as after a stop.
    if (!was_ringing && open) RingStep(KSEPT_RING_ARM);
    return false;
  }
  ks_log(KS_LOG_INFO, "VoE:ringtone-play(%s,ch:%d)\n", file, channel);
  std::lock_guard<std::mutex> g(m_ring_lock);
  m_ring_open = true;
  m_ring_start = new CKThread(&RingStartMain, 0, this, 0);
  if (m_ring_start->Start() != 0) {
    ks_log(KS_LOG_ERROR, "VoE:ringtone-start-thread failed\n");
    delete m_ring_start;
    m_ring_start = nullptr;
    return false;
  }
  return true;
}

// Reads the interface and channel without a lock. That holds because Terminate joins this thread
// before it changes either.
int KSeptVoiceEngine::RingStartMain(void* p) {
  KSeptVoiceEngine* self = static_cast<KSeptVoiceEngine*>(p);
  webrtc::VoEBase* base = self->m_base;
  const int channel = self->m_ringtone_channel;
  const int64_t t0 = ks_time_ms64();
  if (base->StartPlayout(channel) < 0) ks_log(KS_LOG_ERROR, "VoEBase:%s error %d\n", "StartPlayout", base->LastError());
  ks_log(KS_LOG_INFO, "VoE:ringtone-started(ch:%d,%dms)\n", channel, static_cast<int>(ks_time_ms64() - t0));
  return 0;
}

int KSeptVoiceEngine::RingCloseMain(void* p) {
  KSeptVoiceEngine* self = static_cast<KSeptVoiceEngine*>(p);
  webrtc::VoEBase* base = self->m_base;
  const int channel = self->m_ringtone_channel;
  const int64_t t0 = ks_time_ms64();
  // Only the playout ends here. The channel remains and is used for the next tone.
  if (base->StopPlayout(channel) < 0) ks_log(KS_LOG_ERROR, "VoEBase:%s error %d\n", "StopPlayout", base->LastError());
  ks_log(KS_LOG_INFO, "VoE:ringtone-channel-closed(ch:%d,%dms)\n", channel, static_cast<int>(ks_time_ms64() - t0));
  return 0;
}

// Silences the tone at once but leaves the playout open and arms the close timer, so a tone that
// follows within 500 ms finds it still open. When nothing rings it returns early and does not arm
// the timer again.
void KSeptVoiceEngine::StopRingtone() {
  CKThread* start;
  int channel;
  {
    std::lock_guard<std::mutex> g(m_ring_lock);
    if (!m_ringing || m_ringtone_channel < 0) return;
    m_ringing = false;
    channel = m_ringtone_channel;
    start = m_ring_start;
    m_ring_start = nullptr;
  }
  // The start has to finish first, or its StartPlayout could run after this stop.
  join_delete(start);
  VOE_CHECK("VoEFile", m_file->StopPlayingFileLocally(channel), "StopPlayingFileLocally");
  RingStep(KSEPT_RING_ARM);
}

// ConnLib's timers belong to the main-loop thread: other threads post the step there.
void KSeptVoiceEngine::RingStep(int step) {
  // A posted step runs later, when ringing may have changed. RingTimerStep and OnRingTimer
  // therefore test m_ringing again and do not rely on the step alone.
  if (ks_mlc_on_loop_thread()) {
    RingTimerStep(step);
    return;
  }
  if (ks_mlc_post('r', -1, step, nullptr) == 0) return;
  // No main loop: nothing would fire a timer, so the playout closes now.
  if (step == KSEPT_RING_ARM) OnRingTimer();
}

void KSeptVoiceEngine::RingTimerStep(int step) {
  std::lock_guard<std::mutex> g(m_ring_lock);
  // Either step first drops the pending timer, so there is at most one, and arming again starts
  // the 500 ms afresh.
  if (m_ring_timer) conn_delete_timer(m_ring_timer);
  m_ring_timer = 0;
  // If StopRingtone posts an arm and PlayRingtone begins before the loop runs it, m_ringing is
  // true again and no timer is set.
  if (step != KSEPT_RING_ARM || m_ringing || m_ringtone_channel < 0) return;
  m_ring_timer = conn_set_timer(500, &ring_timer_fired, reinterpret_cast<void*>(static_cast<uintptr_t>(m_epoch)));
  if (!m_ring_timer) ks_log(KS_LOG_ERROR, "VoE:ringtone-timer failed\n");
}

// Closes the playout on a thread of its own, because the caller is the main loop or holds the
// engine lock. It returns without closing if a tone has started since the timer was armed.
void KSeptVoiceEngine::OnRingTimer() {
  CKThread* old;
  {
    std::lock_guard<std::mutex> g(m_ring_lock);
    m_ring_timer = 0;
    if (m_ringing || m_ringtone_channel < 0) return;
    old = m_ring_close;
    m_ring_close = nullptr;
  }
  join_delete(old);
  std::lock_guard<std::mutex> g(m_ring_lock);
  // Tested a second time because the lock was released for the join, and PlayRingtone may have run
  // in that gap.
  if (m_ringing) return;
  m_ring_open = false;
  m_ring_close = new CKThread(&RingCloseMain, 0, this, 0);
  if (m_ring_close->Start() != 0) {
    ks_log(KS_LOG_ERROR, "VoE:ringtone-close-thread failed\n");
    delete m_ring_close;
    m_ring_close = nullptr;
  }
}

// Takes both pointers under the lock and joins outside it, leaving null so that no one joins the
// same thread twice.
void KSeptVoiceEngine::JoinRingThreads() {
  CKThread* start;
  CKThread* close;
  {
    std::lock_guard<std::mutex> g(m_ring_lock);
    start = m_ring_start;
    close = m_ring_close;
    m_ring_start = nullptr;
    m_ring_close = nullptr;
  }
  join_delete(start);
  join_delete(close);
}

int KSeptVoiceEngine::SendTelephoneEvent(int channel, int event_code) {
  // Sent out of band as an RTP event, lasting 160 ms with an attenuation of 10 dB. Without the
  // DTMF interface the result is -1.
  return m_dtmf ? m_dtmf->SendTelephoneEvent(channel, event_code, true, 160, 10) : -1;
}

int KSeptVoiceEngine::LastError() { return m_base ? m_base->LastError() : -1; }

int ksept_perchan_open(KSeptVoiceEngine* voice) {
  // State 0 means the audio layer setting asked for no persistent channel. The result is 0 in
  // every case; PerchanState tells whether it opened.
  if (voice && voice->PerchanState() != 0) voice->PerchanOpen();
  return 0;
}
