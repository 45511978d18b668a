// The device side of the engine: the real-time clock, device threads, the audio device
// buffer between a device and the engine, the module defaults and the layer-5 factory.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/os/plat_clock.h"
#include "platform/os/plat_thread.h"
#include "voe_pulse_device.h"
#include "webrtc_voice.h"

namespace webrtc {

namespace {

// Gives the engine its clock, its threads and the audio path to a device. For playout a device
// calls RequestPlayoutData, which pulls 10 ms blocks from the registered AudioTransport, then
// GetPlayoutData to copy the result out. For recording it calls SetRecordedBuffer, then
// DeliverRecordedData, which cuts the stored samples into 10 ms blocks for the same transport.
// Transport calls run under callback_lock, taken before the play or record lock, so a transport
// must not register a callback from inside them. Create picks the sound server's device or the one
// the layer-5 factory makes; the module methods at the end are defaults for devices that do not
// override them.
class RealTimeClock final : public Clock {
 public:
  int64_t TimeInMilliseconds() override { return plat::realtime_ms(); }
};

// Calls the run function over and over on its own thread until it returns false or Stop is asked
// for. m_control serialises Start and Stop. Stop joins the thread, so it must not be called from
// the run function itself.
class LoopThread final : public ThreadWrapper {
 public:
  LoopThread(RunFunction run, void* object, Priority priority, const char* name)
      : m_run(run), m_object(object), m_priority(priority) {
    snprintf(m_name, sizeof(m_name), "%s", name ? name : "");
  }
  ~LoopThread() override { Stop(); }

  bool Start() override {
    std::lock_guard<std::mutex> g(m_control);
    // A thread whose run function has returned false still counts as started here; Stop must join
    // it before Start can succeed again.
    if (m_thread || !m_run) return false;
    m_stop = false;
    m_granted = false;
    if (plat::thread_create(&m_thread, &LoopThread::Entry, this, 0) != 0) {
      m_thread = nullptr;
      return false;
    }
    return true;
  }
  bool Stop() override {
    std::lock_guard<std::mutex> g(m_control);
    if (!m_thread) return true;
    // The flag is read between two runs only, so Stop waits for the current run to finish. A run
    // function that blocks without end would block Stop as well.
    m_stop = true;
    plat::thread_join(m_thread);
    m_thread = nullptr;
    return true;
  }
  bool RunsAtRequestedPriority() const override { return m_granted; }

 private:
  static void Entry(void* arg) {
    LoopThread* self = static_cast<LoopThread*>(arg);
    if (self->m_name[0]) plat::thread_set_own_name(self->m_name);
    if (self->m_priority == kHighestPriority) {
      const int err = plat::thread_set_own_priority_highest();
      if (err != 0)
        Trace::Add(kTraceWarning, TraceModule::kAudioDevice, -1,
                   "thread %s: highest priority refused (%s), running at normal priority", self->m_name,
                   strerror(err));
      // The result is known only once the new thread has tried, so RunsAtRequestedPriority may
      // still answer false just after Start. A refusal is not fatal: the loop runs at normal
      // priority.
      self->m_granted = err == 0;
    } else {
      self->m_granted = true;
    }
    while (!self->m_stop && self->m_run(self->m_object)) {
    }
  }

  RunFunction m_run;
  void* m_object;
  Priority m_priority;
  char m_name[32];
  std::mutex m_control;
  plat::Thread* m_thread = nullptr;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_granted{false};
};

std::atomic<AudioDeviceModule::Factory> g_dummy_factory{nullptr};

void not_supported(const char* op) {
  Trace::Add(kTraceWarning, TraceModule::kAudioDevice, -1, "%s not supported on this platform", op);
}

constexpr size_t kMaxChannels = 2;

// Rates must be multiples of 100 so that 10 ms is a whole number of samples: 44100 gives 441,
// while 22050 is refused.
bool rate_ok(uint32_t hz) { return hz >= 8000 && hz <= 48000 && hz % 100 == 0; }

}  // namespace

Clock* Clock::GetRealTimeClock() {
  static RealTimeClock clock;
  return &clock;
}

ThreadWrapper* ThreadWrapper::CreateThread(RunFunction run, void* object, Priority priority, const char* name) {
  if (!run) return nullptr;
  return new LoopThread(run, object, priority, name);
}

// Each side keeps interleaved samples of its own format; a change of format drops them.
struct AudioDeviceBuffer::State {
  std::mutex callback_lock;  // held across engine calls, so detaching waits for them
  AudioTransport* transport = nullptr;

  mutable std::mutex play_lock;
  uint32_t play_rate = 8000;
  size_t play_channels = 1;
  std::vector<int16_t> play_held;   // pulled from the engine, not yet requested
  std::vector<int16_t> play_ready;  // the last request
  size_t play_ready_frames = 0;

  mutable std::mutex rec_lock;
  uint32_t rec_rate = 8000;
  size_t rec_channels = 1;
  std::vector<int16_t> rec_held;
  // Atomic, so the engine can read the delay from inside a transport call without taking one of
  // the buffer's locks.
  std::atomic<int> total_delay{0};
};

AudioDeviceBuffer::AudioDeviceBuffer() : m_state(new State) {}
AudioDeviceBuffer::~AudioDeviceBuffer() { delete m_state; }

int32_t AudioDeviceBuffer::RegisterAudioCallback(AudioTransport* transport) {
  std::lock_guard<std::mutex> g(m_state->callback_lock);
  m_state->transport = transport;
  return 0;
}

int32_t AudioDeviceBuffer::SetRecordingSampleRate(uint32_t hz) {
  if (!rate_ok(hz)) return -1;
  std::lock_guard<std::mutex> g(m_state->rec_lock);
  if (m_state->rec_rate != hz) m_state->rec_held.clear();
  m_state->rec_rate = hz;
  return 0;
}
int32_t AudioDeviceBuffer::SetPlayoutSampleRate(uint32_t hz) {
  if (!rate_ok(hz)) return -1;
  std::lock_guard<std::mutex> g(m_state->play_lock);
  if (m_state->play_rate != hz) m_state->play_held.clear();
  m_state->play_rate = hz;
  return 0;
}
int32_t AudioDeviceBuffer::SetRecordingChannels(size_t channels) {
  if (channels < 1 || channels > kMaxChannels) return -1;
  std::lock_guard<std::mutex> g(m_state->rec_lock);
  if (m_state->rec_channels != channels) m_state->rec_held.clear();
  m_state->rec_channels = channels;
  return 0;
}
int32_t AudioDeviceBuffer::SetPlayoutChannels(size_t channels) {
  if (channels < 1 || channels > kMaxChannels) return -1;
  std::lock_guard<std::mutex> g(m_state->play_lock);
  if (m_state->play_channels != channels) m_state->play_held.clear();
  m_state->play_channels = channels;
  return 0;
}
uint32_t AudioDeviceBuffer::RecordingSampleRate() const {
  std::lock_guard<std::mutex> g(m_state->rec_lock);
  return m_state->rec_rate;
}
uint32_t AudioDeviceBuffer::PlayoutSampleRate() const {
  std::lock_guard<std::mutex> g(m_state->play_lock);
  return m_state->play_rate;
}
size_t AudioDeviceBuffer::RecordingChannels() const {
  std::lock_guard<std::mutex> g(m_state->rec_lock);
  return m_state->rec_channels;
}
size_t AudioDeviceBuffer::PlayoutChannels() const {
  std::lock_guard<std::mutex> g(m_state->play_lock);
  return m_state->play_channels;
}

// Fills play_ready with n frames for GetPlayoutData. Engine blocks are 10 ms whatever n is, and
// the surplus waits in play_held: 1024 frames at 48000 Hz mono pull three blocks of 480 and leave
// 416 for the next request.
int32_t AudioDeviceBuffer::RequestPlayoutData(size_t n) {
  State& s = *m_state;
  std::lock_guard<std::mutex> cb(s.callback_lock);
  std::lock_guard<std::mutex> g(s.play_lock);
  const size_t ch = s.play_channels;
  s.play_ready.clear();
  s.play_ready_frames = 0;
  if (n == 0 || n > s.play_rate) return -1;
  // Silence is laid down before anything can fail, so GetPlayoutData still hands out n frames of
  // it after a missing transport or a refused block.
  s.play_ready.assign(n * ch, 0);
  s.play_ready_frames = n;
  if (!s.transport) return -1;
  const size_t block = s.play_rate / 100;
  std::vector<int16_t> pulled(block * ch);
  while (s.play_held.size() < n * ch) {
    size_t got = 0;
    // A short block counts as a failure like an error code does, and what was held is dropped with
    // it, so the next request starts afresh.
    if (s.transport->NeedMorePlayData(block, ch, s.play_rate, pulled.data(), got) != 0 || got != block) {
      s.play_held.clear();
      return -1;
    }
    s.play_held.insert(s.play_held.end(), pulled.begin(), pulled.end());
  }
  std::copy(s.play_held.begin(), s.play_held.begin() + static_cast<long>(n * ch), s.play_ready.begin());
  s.play_held.erase(s.play_held.begin(), s.play_held.begin() + static_cast<long>(n * ch));
  return static_cast<int32_t>(n);
}

int32_t AudioDeviceBuffer::GetPlayoutData(void* out) {
  std::lock_guard<std::mutex> g(m_state->play_lock);
  if (!out) return -1;
  // The size is in bytes, two per sample. The caller's memory must hold the frames of the last
  // request times the channel count; the return value counts frames, not samples.
  if (!m_state->play_ready.empty()) memcpy(out, m_state->play_ready.data(), m_state->play_ready.size() * 2);
  return static_cast<int32_t>(m_state->play_ready_frames);
}

int32_t AudioDeviceBuffer::SetRecordedBuffer(const void* samples, size_t n) {
  std::lock_guard<std::mutex> g(m_state->rec_lock);
  if (!samples || n == 0 || n > m_state->rec_rate) return -1;
  const int16_t* p = static_cast<const int16_t*>(samples);
  const size_t count = n * m_state->rec_channels;
  // Never more than a second waits: a device that records without delivering loses the oldest.
  std::vector<int16_t>& held = m_state->rec_held;
  held.insert(held.end(), p, p + count);
  const size_t cap = static_cast<size_t>(m_state->rec_rate) * m_state->rec_channels;
  // Both sizes are multiples of the channel count, so the cut falls between frames and left and
  // right stay in place.
  if (held.size() > cap) held.erase(held.begin(), held.begin() + static_cast<long>(held.size() - cap));
  return 0;
}

// Hands over the whole 10 ms blocks and returns how many there were. With 1000 mono frames held at
// 48000 Hz it delivers two blocks of 480 and keeps 40 for the next call.
int32_t AudioDeviceBuffer::DeliverRecordedData() {
  State& s = *m_state;
  std::lock_guard<std::mutex> cb(s.callback_lock);
  std::vector<int16_t> blocks;
  size_t block, ch;
  uint32_t rate;
  {
    std::lock_guard<std::mutex> g(s.rec_lock);
    rate = s.rec_rate;
    ch = s.rec_channels;
    block = rate / 100;
    const size_t whole = s.rec_held.size() / (block * ch) * (block * ch);
    if (!s.transport) return -1;
    // The blocks are moved out under rec_lock and delivered after it is released, so a device can
    // go on storing samples while the engine works on these.
    blocks.assign(s.rec_held.begin(), s.rec_held.begin() + static_cast<long>(whole));
    s.rec_held.erase(s.rec_held.begin(), s.rec_held.begin() + static_cast<long>(whole));
  }
  int32_t delivered = 0;
  for (size_t at = 0; at < blocks.size(); at += block * ch, ++delivered)
    s.transport->RecordedDataIsAvailable(blocks.data() + at, block, ch, rate);
  return delivered;
}

void AudioDeviceBuffer::SetVQEData(int play_delay_ms, int rec_delay_ms) {
  m_state->total_delay = std::max(0, play_delay_ms) + std::max(0, rec_delay_ms);
}
int AudioDeviceBuffer::TotalDelayMs() const { return m_state->total_delay; }

// Layers 0, 1 and 2 (and the unknown ones, which fall back to the default) all mean the
// sound server here: the Windows layers have no meaning on this system.
AudioDeviceModule* AudioDeviceModule::Create(int32_t id, int layer) {
  // Only the last three digits choose the layer, so 1007 counts as 7.
  layer %= 1000;
  if (layer != kDummyAudio && layer != 7) return voe::pulse_device_create(id);
  Factory f = g_dummy_factory.load();
  return f ? f(id) : nullptr;
}
void AudioDeviceModule::SetDummyDeviceFactory(Factory factory) { g_dummy_factory = factory; }
AudioDeviceModule::Factory AudioDeviceModule::DummyDeviceFactory() { return g_dummy_factory.load(); }

int32_t AudioDeviceModule::RegisterEventObserver(AudioDeviceObserver*) { return 0; }
int32_t AudioDeviceModule::SetRecordingSampleRate(uint32_t) {
  not_supported("SetRecordingSampleRate");
  return -1;
}
int32_t AudioDeviceModule::RecordingSampleRate(uint32_t*) const {
  not_supported("RecordingSampleRate");
  return -1;
}
int32_t AudioDeviceModule::SetPlayoutSampleRate(uint32_t) {
  not_supported("SetPlayoutSampleRate");
  return -1;
}
int32_t AudioDeviceModule::PlayoutSampleRate(uint32_t*) const {
  not_supported("PlayoutSampleRate");
  return -1;
}
int32_t AudioDeviceModule::SetLoudspeakerStatus(bool) {
  not_supported("SetLoudspeakerStatus");
  return -1;
}
int32_t AudioDeviceModule::GetLoudspeakerStatus(bool*) const {
  not_supported("GetLoudspeakerStatus");
  return -1;
}
int32_t AudioDeviceModule::ResetAudioDevice() {
  not_supported("ResetAudioDevice");
  return -1;
}
int32_t AudioDeviceModule::SoundDeviceControl(unsigned, unsigned, unsigned, unsigned) {
  not_supported("SoundDeviceControl");
  return -1;
}
int32_t AudioDeviceModule::EnableBuiltInAEC(bool) {
  not_supported("EnableBuiltInAEC");
  return -1;
}
bool AudioDeviceModule::BuiltInAECIsEnabled() const {
  not_supported("BuiltInAECIsEnabled");
  return false;
}

}  // namespace webrtc
