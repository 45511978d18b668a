/*
 * Plays a loaded WAV file in a loop and keeps a process-wide set of the sounds so that one call
 * can stop them all. Load fills the samples, PlayLooping opens a connection and a stream, and the
 * loop's thread then pulls the samples through OnWrite. The state callbacks clear the playing flag
 * when the server ends the stream or connection; the objects themselves stay until the next Close.
 * Each State has a lock that orders the calls on it, and Load and PlayLooping close the old stream
 * before they change what its callbacks read.
 */
#include "voe_ring_sound.h"

#include <pulse/pulseaudio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "voe_pulse_connection.h"
#include "voe_trace.h"
#include "voe_wav.h"

namespace webrtc {
namespace voe {

namespace {

constexpr int kStreamTimeoutMs = 3000;
// The server's buffer for the stream: short, so that a stop is heard at once.
constexpr int kTargetMs = 100;

void rtrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Passes id -1, so the line belongs to no channel, and the audio device module, which vtrace names
// in the head.
void rtrace(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vtrace(level, TraceModule::kAudioDevice, -1, format, ap);
  va_end(ap);
}

// Every sound of the process, for StopAllRingSounds. Lock order: this, then a sound's.
std::mutex g_all_lock;
// The set is allocated once and not deleted, so a sound destroyed during process exit still finds
// it.
std::set<RingSound*>& all_sounds() {
  static std::set<RingSound*>* sounds = new std::set<RingSound*>();
  return *sounds;
}

}  // namespace

struct RingSound::State {
  std::mutex lock;  // orders Load, PlayLooping and Stop
  WavAudio audio;
  bool loaded = false;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  size_t at = 0;  // the byte of the samples written next (the loop's thread)
  std::atomic<bool> playing{false};

  // Runs on the loop's thread and takes no State lock: Close may hold that lock while it waits for
  // the loop. Hence the atomic flag, with the freeing left to a later Close.
  static void OnContextState(pa_context* c, void* data) {
    State* self = static_cast<State*>(data);
    const pa_context_state_t s = pa_context_get_state(c);
    if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) self->playing = false;
    pa_threaded_mainloop_signal(self->loop, 0);
  }
  static void OnStreamState(pa_stream* s, void* data) {
    State* self = static_cast<State*>(data);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) self->playing = false;
    pa_threaded_mainloop_signal(self->loop, 0);
  }
  // The server asks for bytes: the samples from where the last write ended, from the
  // start again at their end.
  static void OnWrite(pa_stream* s, size_t bytes, void* data) {
    State* self = static_cast<State*>(data);
    const size_t frame = static_cast<size_t>(self->audio.channels) * sizeof(int16_t);
    const size_t total = self->audio.Frames() * frame;
    if (total == 0) return;
    // Rounds down to whole frames, with one frame as the least. For stereo (4 bytes a frame) a
    // request of 4098 becomes 4096, and one of 3 becomes 4.
    bytes = std::max(bytes - bytes % frame, frame);
    const uint8_t* samples = reinterpret_cast<const uint8_t*>(self->audio.samples.data());
    while (bytes > 0) {
      // One write stops at the end of the samples and the next goes on from the start. With total
      // 1000, at 800 and 400 bytes asked for, it writes 200, sets at to 0, writes 200 more and
      // ends with at 200. Both numbers are multiples of a frame, so the channels keep their order.
      const size_t n = std::min(bytes, total - self->at);
      if (pa_stream_write(s, samples + self->at, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      self->at = (self->at + n) % total;
      bytes -= n;
    }
  }

  // Under lock.
  void Close() {
    playing = false;
    if (stream) {
      // Holding the loop lock keeps the callbacks from running while they are removed and the
      // stream is released. The lock's scope ends before pulse_disconnect is given the loop.
      PulseLoopLock l(loop);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    pulse_disconnect(&loop, &context);
  }

  // Under lock.
  bool Open() {
    if (!pulse_connect("softphone-ring", &State::OnContextState, this, &loop, &context)) {
      rtrace(kTraceWarning, "ring sound: no sound server");
      return false;
    }
    bool ready = false;
    {
      PulseLoopLock l(loop);
      pa_sample_spec spec;
      spec.format = PA_SAMPLE_S16NE;
      spec.rate = static_cast<uint32_t>(audio.sample_rate);
      spec.channels = static_cast<uint8_t>(audio.channels);
      // Reset before the write callback is set, so every start of the tone begins at the first
      // sample.
      at = 0;
      if (pa_sample_spec_valid(&spec)) stream = pa_stream_new(context, "ring tone", &spec, nullptr);
      if (stream) {
        pa_stream_set_state_callback(stream, &State::OnStreamState, this);
        pa_stream_set_write_callback(stream, &State::OnWrite, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        // The target length in bytes: at 44100 Hz stereo, 100 ms is 4410 frames of 4 bytes, or
        // 17640. The fields set to -1 take the server's defaults.
        attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetMs * PA_USEC_PER_MSEC, &spec));
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        int r = pa_stream_connect_playback(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
        // Counts its sleeps instead of reading a clock: 600 sleeps of 5 ms reach the limit. The
        // loop lock is dropped for each sleep so that the loop's thread can move the stream's
        // state on.
        for (int waited = 0; r >= 0;) {
          const pa_stream_state_t s = pa_stream_get_state(stream);
          if (s == PA_STREAM_READY) {
            ready = true;
            break;
          }
          if (!PA_STREAM_IS_GOOD(s) || !pulse_ready(context) || waited >= kStreamTimeoutMs) break;
          pa_threaded_mainloop_unlock(loop);
          usleep(5 * 1000);
          waited += 5;
          pa_threaded_mainloop_lock(loop);
        }
      }
      // Set while the loop lock is still held. A failure reported right after the stream became
      // ready then runs its callback after this line, and its false is not overwritten.
      playing = ready;
    }
    if (!ready) {
      rtrace(kTraceError, "ring sound: the server refused the stream (%d Hz, %d channels)", audio.sample_rate,
             audio.channels);
      Close();
      return false;
    }
    return true;
  }
};

RingSound::RingSound() : m(new State()) {
  std::lock_guard<std::mutex> g(g_all_lock);
  all_sounds().insert(this);
}

RingSound::~RingSound() {
  {
    // Taking the set's lock first waits for a StopAllRingSounds in progress, which may be using
    // this sound. Once erased, the sound can no longer be reached from there. The lock is released
    // before Stop takes the sound's own.
    std::lock_guard<std::mutex> g(g_all_lock);
    all_sounds().erase(this);
  }
  Stop();
}

bool RingSound::Load(const char* path, const char** error) {
  std::lock_guard<std::mutex> g(m->lock);
  // The stream must end before the samples are dropped, since OnWrite reads them by pointer. A
  // failed load therefore leaves the sound silent and empty, not with its former file.
  m->Close();
  m->loaded = false;
  m->audio = WavAudio();
  const char* why = nullptr;
  WavAudio audio;
  if (!path || !wav_read_file(path, &audio, &why)) {
    if (error) *error = path ? why : "no file";
    return false;
  }
  // An empty tone is refused here because OnWrite would have nothing to supply.
  if (audio.Frames() == 0) {
    if (error) *error = "no samples";
    return false;
  }
  m->audio = std::move(audio);
  m->loaded = true;
  return true;
}

bool RingSound::IsLoaded() const {
  std::lock_guard<std::mutex> g(m->lock);
  return m->loaded;
}

bool RingSound::PlayLooping() {
  std::lock_guard<std::mutex> g(m->lock);
  if (!m->loaded) return false;
  // A second call while the tone plays leaves its position as it is.
  if (m->playing) return true;
  m->Close();  // a stream the server ended
  return m->Open();
}

void RingSound::Stop() {
  std::lock_guard<std::mutex> g(m->lock);
  m->Close();
}

// Reads the atomic without the lock, so the caller does not wait behind a PlayLooping that may
// hold it for seconds.
bool RingSound::IsPlaying() const { return m->playing; }

void StopAllRingSounds() {
  // Held for the whole walk, so no sound can be added or finish its destructor's erase while its
  // pointer is in use.
  std::lock_guard<std::mutex> g(g_all_lock);
  for (RingSound* sound : all_sounds()) sound->Stop();
}

}  // namespace voe
}  // namespace webrtc
