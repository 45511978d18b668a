/*
 * Stands in for a sound card by keeping the engine's audio path moving at 8000 Hz mono. Register
 * installs a factory, and the objects it makes hold no state of their own: all of them work on one
 * DummyState. StartPlayout creates the thread that loops over ThreadProcess, and StopPlayout ends
 * and joins it. Recording has no thread; it is a flag that ThreadProcess looks at, so silence is
 * delivered only while playout runs.
 */
#include "DummyAudio.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "common2/src/base/CKThread.h"

namespace {

constexpr int kSamples = 80;  // 10 ms at 8000 Hz
// Commonlib's priority for time-critical threads.
constexpr int kHighestPriority = 15;

// Shared by the API calls and the playout thread. Flags, timestamps and the engine's buffer
// pointer are atomic because both sides use them; control guards the thread pointer and the
// creation of the sample buffers. A non-null thread means playout has been started and not yet
// stopped.
struct DummyState {
  webrtc::Clock* clock = nullptr;
  std::atomic<webrtc::AudioDeviceBuffer*> buffer{nullptr};
  std::atomic<bool> play_init{false};
  std::atomic<bool> rec_init{false};
  std::atomic<bool> playing{false};
  std::atomic<bool> recording{false};
  std::atomic<int64_t> last_play{0};
  std::atomic<int64_t> last_rec{0};
  int16_t* play_buffer = nullptr;
  int16_t* rec_buffer = nullptr;
  bool stereo_play = false;
  bool stereo_rec = false;
  webrtc::AudioDeviceModule::BufferType buffer_type = webrtc::AudioDeviceModule::kFixedBufferSize;
  uint16_t buffer_ms = 0;
  std::mutex control;  // start and stop of the thread
  CKThread* thread = nullptr;
};

DummyState& state() {
  static DummyState* s = new DummyState();  // outlives every engine of the process
  return *s;
}

// Falls back to the real-time clock when Init has not run yet.
int64_t now_ms() {
  DummyState& s = state();
  if (!s.clock) s.clock = webrtc::Clock::GetRealTimeClock();
  return s.clock->TimeInMilliseconds();
}

// nanosleep writes the unslept time back into t when a signal interrupts it, so the loop sleeps
// only the rest. ms must not be negative: such a call fails every time and the loop would not end.
void sleep_ms(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

int thread_main(void*) {
  pthread_setname_np(pthread_self(), "dummy");
  while (DummyAudio::ThreadProcess()) {
  }
  return 0;
}

webrtc::AudioDeviceModule* make_dummy(int32_t) { return new DummyAudio(); }

}  // namespace

// The state is shared, so destroying one object stops playout for the whole process.
DummyAudio::~DummyAudio() { StopPlayout(); }

void DummyAudio::Register() { webrtc::AudioDeviceModule::SetDummyDeviceFactory(&make_dummy); }

int32_t DummyAudio::ActiveAudioLayer(AudioLayer* layer) const {
  if (layer) *layer = kDummyAudio;
  return 0;
}

int32_t DummyAudio::Init() {
  state().clock = webrtc::Clock::GetRealTimeClock();
  return 0;
}

void DummyAudio::AttachAudioBuffer(webrtc::AudioDeviceBuffer* buffer) {
  state().buffer = buffer;
  // With a null buffer the thread keeps its pace but moves no audio. The formats set below must
  // agree with kSamples: 80 mono samples are 10 ms only at 8000 Hz.
  if (!buffer) return;
  buffer->SetRecordingSampleRate(8000);
  buffer->SetPlayoutSampleRate(8000);
  buffer->SetRecordingChannels(1);
  buffer->SetPlayoutChannels(1);
}

int32_t DummyAudio::PlayoutIsAvailable(bool* available) {
  if (available) *available = true;
  return 0;
}
int32_t DummyAudio::InitPlayout() {
  state().play_init = true;
  return 0;
}
bool DummyAudio::PlayoutIsInitialized() const { return state().play_init; }
int32_t DummyAudio::RecordingIsAvailable(bool* available) {
  if (available) *available = true;
  return 0;
}
int32_t DummyAudio::InitRecording() {
  state().rec_init = true;
  return 0;
}
bool DummyAudio::RecordingIsInitialized() const { return state().rec_init; }

int32_t DummyAudio::StartPlayout() {
  DummyState& s = state();
  std::lock_guard<std::mutex> lock(s.control);
  if (!s.play_buffer) s.play_buffer = new int16_t[kSamples * 2]();
  if (s.thread) return 0;  // already playing
  // Backdated by one period so that the first pass is due at once: started at 1000, last_play is
  // 990 and the difference already reaches 10.
  s.last_play = now_ms() - 10;
  // Set before the thread starts, because ThreadProcess returns false while it is unset and the
  // thread would end on its first pass.
  s.playing = true;
  s.thread = new CKThread(&thread_main, 0, nullptr, kHighestPriority);
  if (s.thread->Start() != 0) {
    delete s.thread;
    s.thread = nullptr;
    s.playing = false;
    return -1;
  }
  return 0;
}

int32_t DummyAudio::StopPlayout() {
  DummyState& s = state();
  std::lock_guard<std::mutex> lock(s.control);
  // Cleared before Join, which waits for the pass in progress and its sleep to finish. Holding
  // control meanwhile cannot deadlock on ThreadProcess, which does not take it.
  s.playing = false;
  if (s.thread) {
    s.thread->Join();
    delete s.thread;
    s.thread = nullptr;
  }
  return 0;
}

bool DummyAudio::Playing() const { return state().playing; }

int32_t DummyAudio::StartRecording() {
  DummyState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.control);
    if (!s.rec_buffer) s.rec_buffer = new int16_t[kSamples * 2]();
  }
  s.last_rec = now_ms() - 10;
  // Raised last: once the thread sees the flag it writes to rec_buffer and compares last_rec, so
  // both must be ready.
  s.recording = true;
  return 0;
}

int32_t DummyAudio::StopRecording() {
  state().recording = false;
  return 0;
}

bool DummyAudio::Recording() const { return state().recording; }

bool DummyAudio::ThreadProcess() {
  DummyState& s = state();
  const int64_t now = now_ms();
  if (!s.playing) return false;
  webrtc::Trace::Add(webrtc::kTraceInfo, webrtc::TraceModule::kAudioDevice, -1, "DummyAudio:ENTER(dt=%d)",
                     static_cast<int>(now - s.last_play));
  // Read once, so that the whole pass works with the same pointer even if AttachAudioBuffer
  // changes it meanwhile.
  webrtc::AudioDeviceBuffer* buffer = s.buffer;
  if (now - s.last_play >= 10) {
    // One block per pass, also after a late wake-up: the cadence restarts from now.
    s.last_play = now;
    int32_t got = -1;
    if (buffer) {
      got = buffer->RequestPlayoutData(kSamples);
      buffer->GetPlayoutData(s.play_buffer);
    }
    webrtc::Trace::Add(webrtc::kTraceInfo, webrtc::TraceModule::kAudioDevice, -1, "DummyAudio:playout(%d)", got);
  }
  if (s.recording) {
    const int64_t t = now_ms();
    if (t - s.last_rec >= 10) {
      s.last_rec = t;
      memset(s.rec_buffer, 0, kSamples * 2 * sizeof(int16_t));
      if (buffer) {
        buffer->SetRecordedBuffer(s.rec_buffer, kSamples);
        buffer->DeliverRecordedData();
      }
    }
  }
  // Measured from the start of the block, so time spent in the engine shortens the sleep: with
  // last_play 1000 and the clock now at 1003 it sleeps 7 ms. Zero or less means the next block is
  // already due.
  const int sleep = static_cast<int>(s.last_play + 10 - now_ms());
  webrtc::Trace::Add(webrtc::kTraceInfo, webrtc::TraceModule::kAudioDevice, -1, "DummyAudio:sleep(%d)", sleep);
  if (sleep > 0) sleep_ms(sleep);
  return true;
}

int32_t DummyAudio::StereoPlayoutIsAvailable(bool* available) {
  if (available) *available = true;
  return 0;
}
// Stereo and buffer settings are only stored for the matching getters; the thread goes on with
// mono blocks of 10 ms.
int32_t DummyAudio::SetStereoPlayout(bool enable) {
  state().stereo_play = enable;
  return 0;
}
int32_t DummyAudio::StereoPlayout(bool* enabled) const {
  if (enabled) *enabled = state().stereo_play;
  return 0;
}
int32_t DummyAudio::StereoRecordingIsAvailable(bool* available) {
  if (available) *available = true;
  return 0;
}
int32_t DummyAudio::SetStereoRecording(bool enable) {
  state().stereo_rec = enable;
  return 0;
}
int32_t DummyAudio::StereoRecording(bool* enabled) const {
  if (enabled) *enabled = state().stereo_rec;
  return 0;
}
int32_t DummyAudio::SetPlayoutBuffer(BufferType type, uint16_t size_ms) {
  state().buffer_type = type;
  state().buffer_ms = size_ms;
  return 0;
}
int32_t DummyAudio::PlayoutBuffer(BufferType* type, uint16_t* size_ms) const {
  if (type) *type = state().buffer_type;
  if (size_ms) *size_ms = state().buffer_ms;
  return 0;
}
int32_t DummyAudio::PlayoutDelay(uint16_t*) const { return 0; }
