// The audio device over the sound server (PulseAudio): one threaded main loop and context,
// a playback and a record stream (S16LE, 48 kHz, mono, 10 ms requests) whose blocks move
// through the engine's device buffer, the sinks and the sources that are not monitors as
// devices (id: the server's name, name: its description), volumes and mutes of the selected
// sink and source, and failures of a stream or the connection for the observer.
//
// Locks: m_control orders the control calls (it is held across server round trips); the
// loop lock guards the context and streams. The loop's thread runs the stream callbacks,
// which call into the engine through the buffer and take neither lock of the caller's.
// The server is reached lazily: Init succeeds without one, and a start or query after the
// server went away connects again.
#include "voe_pulse_device.h"

#include <pulse/pulseaudio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "voe_pulse_connection.h"
#include "voe_trace.h"

namespace webrtc {
namespace voe {
namespace {

constexpr uint32_t kRate = 48000;
// 48000 / 100 = 480 samples, which make 960 bytes as 16-bit mono.
constexpr size_t kBlock = kRate / 100;  // samples per 10 ms
// Bounds the sum of the 5 ms sleeps in Start, so about 600 polls of the stream's state.
constexpr int kStreamTimeoutMs = 3000;

// One entry of a device list. The name goes back to the server to select the device; Name() hands
// out the description as the readable name and the name as the guid.
struct Dev {
  std::string name;
  std::string description;
};

void dtrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void dtrace(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vtrace(level, TraceModule::kAudioDevice, -1, format, ap);
  va_end(ap);
}

class PulseDevice final : public AudioDeviceModule {
 public:
  // The thread starts in the constructor's body, when the members that Notify uses are already
  // initialized.
  explicit PulseDevice(int32_t id) : m_id(id) { m_notifier = std::thread([this] { Notify(); }); }
  // Terminate comes first, so no stream or context callback can queue a report afterwards. The
  // stop flag is set under m_note_lock so that the notifier cannot miss it between its check and
  // its wait; the join then lets it finish before the members go.
  ~PulseDevice() override {
    Terminate();
    {
      std::lock_guard<std::mutex> g(m_note_lock);
      m_note_stop = true;
    }
    m_note_cv.notify_all();
    m_notifier.join();
  }

  int32_t ActiveAudioLayer(AudioLayer* layer) const override { return layer ? (*layer = kPlatformDefaultAudio, 0) : -1; }
  int32_t RegisterEventObserver(AudioDeviceObserver* observer) override { return m_observer = observer, 0; }
  void AttachAudioBuffer(AudioDeviceBuffer* buffer) override {
    // The format is set before the pointer is published below, so a running callback never picks
    // up a buffer that is not configured yet.
    if (buffer) {
      buffer->SetPlayoutSampleRate(kRate);
      buffer->SetRecordingSampleRate(kRate);
      buffer->SetPlayoutChannels(1);
      buffer->SetRecordingChannels(1);
    }
    if (!buffer) {
      // Detaching: the callbacks must be done with the old buffer when this returns.
      std::lock_guard<std::mutex> g(m_control);
      // Callbacks run with the loop's lock held, so once it is taken none is under way, and the
      // next one loads null. m_control is taken first because m_loop may change without it.
      LoopLock l(m_loop);
      m_buffer = nullptr;
      return;
    }
    m_buffer = buffer;
  }

  int32_t Init() override {
    std::lock_guard<std::mutex> g(m_control);
    m_initialized = true;
    // A missing server is no failure here: the first start says so.
    if (!ConnectLocked()) dtrace(kTraceWarning, "sound server not reachable at Init; streams start when it is");
    return 0;
  }
  // Streams go before the context they live on. A second call does no harm, as CloseStream and
  // Disconnect return early when there is nothing left to close.
  int32_t Terminate() override {
    std::lock_guard<std::mutex> g(m_control);
    CloseStream(&m_play);
    CloseStream(&m_rec);
    m_playing = m_recording = false;
    Disconnect();
    m_initialized = false;
    return 0;
  }
  bool Initialized() const override { return m_initialized; }

  int16_t PlayoutDevices() override { return Refresh(true); }
  int16_t RecordingDevices() override { return Refresh(false); }
  int32_t PlayoutDeviceName(uint16_t index, char* name, char* guid) override { return Name(true, index, name, guid); }
  int32_t RecordingDeviceName(uint16_t index, char* name, char* guid) override { return Name(false, index, name, guid); }
  int32_t SetPlayoutDevice(uint16_t index) override { return Select(true, index); }
  int32_t SetRecordingDevice(uint16_t index) override { return Select(false, index); }

  int32_t PlayoutIsAvailable(bool* available) override { return available ? (*available = true, 0) : -1; }
  // Just a flag: Start does not consult it, and Stop clears it again.
  int32_t InitPlayout() override { return m_play_init = true, 0; }
  bool PlayoutIsInitialized() const override { return m_play_init; }
  int32_t RecordingIsAvailable(bool* available) override { return available ? (*available = true, 0) : -1; }
  int32_t InitRecording() override { return m_rec_init = true, 0; }
  bool RecordingIsInitialized() const override { return m_rec_init; }

  int32_t StartPlayout() override { return Start(true); }
  int32_t StopPlayout() override { return Stop(true); }
  bool Playing() const override { return m_playing; }
  int32_t StartRecording() override { return Start(false); }
  int32_t StopRecording() override { return Stop(false); }
  bool Recording() const override { return m_recording; }

  int32_t SetAGC(bool enable) override { return m_agc = enable, 0; }
  bool AGC() const override { return m_agc; }

  int32_t SetWaveOutVolume(uint16_t, uint16_t) override { return -1; }
  int32_t WaveOutVolume(uint16_t*, uint16_t*) const override { return -1; }
  int32_t InitSpeaker() override { return 0; }
  bool SpeakerIsInitialized() const override { return true; }
  int32_t InitMicrophone() override { return 0; }
  bool MicrophoneIsInitialized() const override { return true; }

  int32_t SpeakerVolumeIsAvailable(bool* a) override { return a ? (*a = true, 0) : -1; }
  int32_t SetSpeakerVolume(uint32_t v) override { return SetVolume(true, v); }
  int32_t SpeakerVolume(uint32_t* v) const override { return GetState(true, v, nullptr); }
  // The scale runs from 0 (muted) to PA_VOLUME_NORM, 65536, which is full volume without
  // amplification. SetVolume refuses anything above it.
  int32_t MaxSpeakerVolume(uint32_t* v) const override { return v ? (*v = PA_VOLUME_NORM, 0) : -1; }
  int32_t MinSpeakerVolume(uint32_t* v) const override { return v ? (*v = PA_VOLUME_MUTED, 0) : -1; }
  int32_t SpeakerVolumeStepSize(uint16_t* s) const override { return s ? (*s = 1, 0) : -1; }
  int32_t MicrophoneVolumeIsAvailable(bool* a) override { return a ? (*a = true, 0) : -1; }
  int32_t SetMicrophoneVolume(uint32_t v) override { return SetVolume(false, v); }
  int32_t MicrophoneVolume(uint32_t* v) const override { return GetState(false, v, nullptr); }
  int32_t MaxMicrophoneVolume(uint32_t* v) const override { return v ? (*v = PA_VOLUME_NORM, 0) : -1; }
  int32_t MinMicrophoneVolume(uint32_t* v) const override { return v ? (*v = PA_VOLUME_MUTED, 0) : -1; }
  int32_t MicrophoneVolumeStepSize(uint16_t* s) const override { return s ? (*s = 1, 0) : -1; }

  int32_t SpeakerMuteIsAvailable(bool* a) override { return a ? (*a = true, 0) : -1; }
  int32_t SetSpeakerMute(bool on) override { return SetMute(true, on); }
  int32_t SpeakerMute(bool* on) const override { return GetState(true, nullptr, on); }
  int32_t MicrophoneMuteIsAvailable(bool* a) override { return a ? (*a = true, 0) : -1; }
  int32_t SetMicrophoneMute(bool on) override { return SetMute(false, on); }
  int32_t MicrophoneMute(bool* on) const override { return GetState(false, nullptr, on); }
  int32_t MicrophoneBoostIsAvailable(bool* a) override { return a ? (*a = false, 0) : -1; }
  int32_t SetMicrophoneBoost(bool) override { return -1; }
  int32_t MicrophoneBoost(bool*) const override { return -1; }

  // The streams are mono; a stereo request is refused.
  int32_t StereoPlayoutIsAvailable(bool* a) override { return a ? (*a = false, 0) : -1; }
  int32_t SetStereoPlayout(bool on) override { return on ? -1 : 0; }
  int32_t StereoPlayout(bool* on) const override { return on ? (*on = false, 0) : -1; }
  int32_t StereoRecordingIsAvailable(bool* a) override { return a ? (*a = false, 0) : -1; }
  int32_t SetStereoRecording(bool on) override { return on ? -1 : 0; }
  int32_t StereoRecording(bool* on) const override { return on ? (*on = false, 0) : -1; }

  int32_t SetPlayoutBuffer(BufferType type, uint16_t) override { return m_buffer_type = type, 0; }
  int32_t PlayoutBuffer(BufferType* type, uint16_t* size_ms) const override {
    if (!type) return -1;
    *type = m_buffer_type;
    // The size is the latency OnWrite last measured, not a configured value; the size given to
    // SetPlayoutBuffer is ignored.
    if (size_ms) *size_ms = static_cast<uint16_t>(m_play_delay.load());
    return 0;
  }
  int32_t PlayoutDelay(uint16_t* ms) const override { return ms ? (*ms = static_cast<uint16_t>(m_play_delay.load()), 0) : -1; }
  int32_t RecordingDelay(uint16_t* ms) const override { return ms ? (*ms = static_cast<uint16_t>(m_rec_delay.load()), 0) : -1; }
  int32_t CPULoad(uint16_t*) const override { return -1; }

  bool PlayoutWarning() const override { return false; }
  // Stays set until it is cleared by the caller or a later start succeeds.
  bool PlayoutError() const override { return m_play_error; }
  bool RecordingWarning() const override { return false; }
  bool RecordingError() const override { return m_rec_error; }
  void ClearPlayoutWarning() override {}
  void ClearPlayoutError() override { m_play_error = false; }
  void ClearRecordingWarning() override {}
  void ClearRecordingError() override { m_rec_error = false; }

 private:
  using LoopLock = PulseLoopLock;
  // One playback or record stream and what the callbacks need of it.
  struct Stream {
    // The callbacks get the Stream as their data and reach the device through this pointer, so
    // Start sets it before it installs any of them.
    PulseDevice* self = nullptr;
    bool playout = true;
    pa_stream* s = nullptr;
    bool closing = false;   // our own disconnect: no failure to report
    bool reported = false;  // the failure went to the observer once
  };

  bool Ready() const { return pulse_ready(m_context); }

  // Runs on the loop's thread with its lock held. pulse_connect stores the loop in m_loop before
  // it installs this callback, so m_loop can be used here even while connecting.
  static void OnContextState(pa_context* c, void* data) {
    PulseDevice* self = static_cast<PulseDevice*>(data);
    const pa_context_state_t st = pa_context_get_state(c);
    if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) {
      // The server went away: every running stream failed with it.
      self->Failed(&self->m_play);
      self->Failed(&self->m_rec);
    }
    // Wakes a Wait in progress: it checks Ready() again and gives up its operation if the
    // connection is lost.
    pa_threaded_mainloop_signal(self->m_loop, 0);
  }
  static void OnStreamState(pa_stream* s, void* data) {
    Stream* st = static_cast<Stream*>(data);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) st->self->Failed(st);
    pa_threaded_mainloop_signal(st->self->m_loop, 0);
  }
  // On the loop's thread (or under its lock): a stream we did not close has stopped.
  void Failed(Stream* st) {
    // One breakdown can arrive twice, from the stream's own state callback and from the context's.
    // The reported flag stops the second; Start resets it for a new stream. A null s means that
    // side has no stream to fail.
    if (!st->s || st->closing || st->reported) return;
    st->reported = true;
    if (st->playout) {
      m_playing = false;
      m_play_error = true;
    } else {
      m_recording = false;
      m_rec_error = true;
    }
    dtrace(kTraceError, "%s stream failed: %s", st->playout ? "playout" : "recording",
           m_context ? pa_strerror(pa_context_errno(m_context)) : "no connection");
    Report(st->playout);
  }

  // The observer hears of failures on a thread of its own: it may well stop or start
  // streams, which neither the loop's thread nor a control call holding m_control may do.
  void Report(bool playout) {
    // Takes m_note_lock alone, as callers already hold the loop lock (Failed) or m_control
    // (StartFailed). Notify holds neither while it owns this lock, so the two cannot block each
    // other.
    std::lock_guard<std::mutex> g(m_note_lock);
    m_notes.push_back(playout);
    m_note_cv.notify_all();
  }
  void Notify() {
    std::unique_lock<std::mutex> lk(m_note_lock);
    for (;;) {
      m_note_cv.wait(lk, [this] { return m_note_stop || !m_notes.empty(); });
      // An empty queue here means the stop flag ended the wait. Reports still queued at that time
      // are handed out first.
      if (m_notes.empty()) return;
      const bool playout = m_notes.front();
      m_notes.pop_front();
      // The observer is called unlocked: if it starts a stream and that fails, StartFailed queues
      // a new report from this very thread, which would deadlock on a held m_note_lock.
      lk.unlock();
      // Loaded anew for each report; without an observer the report is dropped.
      if (AudioDeviceObserver* o = m_observer)
        o->OnErrorIsReported(playout ? AudioDeviceObserver::kPlayoutError : AudioDeviceObserver::kRecordingError);
      lk.lock();
    }
  }

  // Latency in whole milliseconds, rounded down: 42700 us gives 42. It is 0 when the server has
  // sent no timing data yet or the value is negative.
  static int Ms(pa_stream* s) {
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &usec, &negative) < 0 || negative) return 0;
    return static_cast<int>(usec / 1000);
  }
  // Called from OnRead, so the playout delay reaches the buffer along with captured audio and not
  // from OnWrite.
  void PushDelays() {
    if (AudioDeviceBuffer* b = m_buffer) b->SetVQEData(m_play_delay, m_rec_delay);
  }

  // The server asks for bytes: whole 10 ms blocks from the engine (silence without one).
  static void OnWrite(pa_stream* s, size_t bytes, void* data) {
    PulseDevice* self = static_cast<Stream*>(data)->self;
    int16_t block[kBlock];
    size_t written = 0;
    // Whole blocks are written until the request is covered, so it is rounded up: 1000 bytes asked
    // for become two blocks, 1920 bytes. At least one block is written in any case.
    do {
      AudioDeviceBuffer* b = self->m_buffer;
      // Only a full block of 480 samples counts; with any other answer this block is silence,
      // which keeps the stream fed.
      if (b && b->RequestPlayoutData(kBlock) == static_cast<int32_t>(kBlock))
        b->GetPlayoutData(block);
      else
        memset(block, 0, sizeof(block));
      // With a null free callback the library copies the data, so the block on the stack can be
      // reused for the next round.
      if (pa_stream_write(s, block, sizeof(block), nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
      written += sizeof(block);
    } while (written < bytes);
    self->m_play_delay = Ms(s);
  }
  static void OnRead(pa_stream* s, size_t, void* data) {
    PulseDevice* self = static_cast<Stream*>(data)->self;
    AudioDeviceBuffer* b = self->m_buffer;
    // The bound keeps one callback from holding the loop's thread for long; what is left after 64
    // fragments waits for the next callback.
    for (int guard = 0; guard < 64 && pa_stream_readable_size(s) > 0; ++guard) {
      const void* p = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &p, &n) < 0) return;
      // Nothing was peeked, so there is nothing to drop either.
      if (n == 0) break;
      if (b) {
        // Mono, so a frame is one sample: 960 bytes are 480 frames. A fragment of 60000 frames
        // would be handed over as 48000 and then 12000.
        const size_t frames = n / sizeof(int16_t);
        if (p) {
          // At most one second per hand-over.
          for (size_t at = 0; at < frames; at += kRate)
            b->SetRecordedBuffer(static_cast<const int16_t*>(p) + at, std::min<size_t>(kRate, frames - at));
        } else {
          // A null pointer with a size marks a hole in the recording. Silence takes its place, cut
          // to one second, so a reported gap of 96000 frames allocates and passes on 48000.
          std::vector<int16_t> hole(std::min<size_t>(frames, kRate), 0);  // a gap the server reports
          b->SetRecordedBuffer(hole.data(), hole.size());
        }
      }
      // Releases the fragment; without this the next peek would return the same one. It runs
      // without a buffer too, so captured audio does not pile up.
      pa_stream_drop(s);
    }
    self->m_rec_delay = Ms(s);
    // The delays are refreshed before the delivery below, so that it runs with the current values.
    self->PushDelays();
    if (b) b->DeliverRecordedData();
  }

  // Under m_control.
  bool ConnectLocked() {
    if (m_loop) {
      // The lock covers just this check: Disconnect below stops the loop's thread, which must not
      // happen with the lock held.
      LoopLock l(m_loop);
      if (Ready()) return true;
    }
    // Clears away a dead connection, since pulse_connect wants both pointers null. It also
    // releases the streams of both directions, as they cannot outlive their context.
    Disconnect();
    return pulse_connect("softphone-voice", &PulseDevice::OnContextState, this, &m_loop, &m_context);
  }
  // Under m_control; the streams must be closed (or dead) first.
  void Disconnect() {
    if (!m_loop) return;
    {
      LoopLock l(m_loop);
      // Catches streams the caller has not closed itself, such as a dead recording stream when a
      // playout start replaces the connection.
      for (Stream* st : {&m_play, &m_rec})
        if (st->s) {
          st->closing = true;
          // Callbacks go before the disconnect, so our own teardown is not seen as a failure.
          pa_stream_set_state_callback(st->s, nullptr, nullptr);
          pa_stream_set_write_callback(st->s, nullptr, nullptr);
          pa_stream_set_read_callback(st->s, nullptr, nullptr);
          pa_stream_disconnect(st->s);
          pa_stream_unref(st->s);
          st->s = nullptr;
        }
    }
    // Outside the scope above because it takes the lock itself and then stops the thread.
    pulse_disconnect(&m_loop, &m_context);
  }
  // Under m_control and the loop lock: waits for the operation; false when it or the
  // connection failed.
  bool Wait(pa_operation* op) {
    // The library returns null when the request could not even be issued.
    if (!op) return false;
    bool ok = true;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      // A lost connection would leave the operation without an answer, so this is checked at each
      // wake-up.
      if (!Ready()) {
        // After the cancel the callback no longer runs. That matters because its data lives on the
        // stack of the function that called Wait.
        pa_operation_cancel(op);
        ok = false;
        break;
      }
      // Gives up the lock while waiting and takes it back before returning. Any signal on this
      // loop wakes it, also one for a stream, hence the loop around it.
      pa_threaded_mainloop_wait(m_loop);
    }
    ok = ok && pa_operation_get_state(op) == PA_OPERATION_DONE;
    // Drops our reference whether the operation finished or was cancelled, so callers must not
    // touch op after Wait.
    pa_operation_unref(op);
    return ok && Ready();
  }

  // Under m_control but not the loop lock, which it takes itself. Once it returns, no callback of
  // this stream is running or will run.
  void CloseStream(Stream* st) {
    if (!st->s || !m_loop) return;
    LoopLock l(m_loop);
    // Set before the disconnect, so that Failed ignores the end of a stream we close ourselves.
    st->closing = true;
    pa_stream_set_state_callback(st->s, nullptr, nullptr);
    pa_stream_set_write_callback(st->s, nullptr, nullptr);
    pa_stream_set_read_callback(st->s, nullptr, nullptr);
    pa_stream_disconnect(st->s);
    pa_stream_unref(st->s);
    st->s = nullptr;
  }

  int32_t Start(bool playout) {
    std::lock_guard<std::mutex> g(m_control);
    Stream* st = playout ? &m_play : &m_rec;
    const char* what = playout ? "playout" : "recording";
    // Starting a running stream succeeds and changes nothing.
    if (playout ? m_playing.load() : m_recording.load()) return 0;
    CloseStream(st);  // a stream that failed before
    if (!ConnectLocked()) {
      dtrace(kTraceError, "Start%s: no sound server", playout ? "Playout" : "Recording");
      StartFailed(playout);
      return -1;
    }
    // Empty when no device was selected; the connect calls then get null and the server picks its
    // default.
    const std::string device = playout ? m_sink : m_source;
    bool ready = false;
    {
      LoopLock l(m_loop);
      pa_sample_spec spec;
      spec.format = PA_SAMPLE_S16LE;
      spec.rate = kRate;
      spec.channels = 1;
      st->self = this;
      st->playout = playout;
      st->closing = false;
      // Lets Failed report again for the new stream.
      st->reported = false;
      st->s = pa_stream_new(m_context, playout ? "call playout" : "call capture", &spec, nullptr);
      if (st->s) {
        pa_stream_set_state_callback(st->s, &PulseDevice::OnStreamState, st);
        // 480 samples * 2 bytes = 960 bytes, or 10 ms.
        const uint32_t block_bytes = static_cast<uint32_t>(kBlock * sizeof(int16_t));
        pa_buffer_attr attr;
        // The value -1 leaves a field to the server. Each direction below fills in the fields that
        // matter to it.
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        // The two timing flags keep the latency data updated and interpolated in the client, so Ms
        // can read it inside a callback without waiting for the server. PA_STREAM_ADJUST_LATENCY
        // asks the server to adapt the device's latency to the sizes below.
        const pa_stream_flags_t flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        int r;
        if (playout) {
          pa_stream_set_write_callback(st->s, &PulseDevice::OnWrite, st);
          // A target of 4 * 960 = 3840 bytes holds 40 ms, refilled in requests of at least one
          // block.
          attr.tlength = 4 * block_bytes;
          attr.minreq = block_bytes;
          attr.fragsize = static_cast<uint32_t>(-1);
          r = pa_stream_connect_playback(st->s, device.empty() ? nullptr : device.c_str(), &attr, flags, nullptr,
                                         nullptr);
        } else {
          pa_stream_set_read_callback(st->s, &PulseDevice::OnRead, st);
          attr.tlength = static_cast<uint32_t>(-1);
          attr.minreq = static_cast<uint32_t>(-1);
          // Captured audio is asked for in fragments of one block, 10 ms.
          attr.fragsize = block_bytes;
          r = pa_stream_connect_record(st->s, device.empty() ? nullptr : device.c_str(), &attr, flags);
        }
        // A connect call that failed at once (r below 0) skips the polling and leaves ready false.
        for (int waited = 0; r >= 0;) {
          const pa_stream_state_t s = pa_stream_get_state(st->s);
          if (s == PA_STREAM_READY) {
            ready = true;
            break;
          }
          if (!PA_STREAM_IS_GOOD(s) || !Ready() || waited >= kStreamTimeoutMs) break;
          // The loop's thread needs the lock to move the stream to its ready state. It is taken
          // again before the next look at the state, and LoopLock expects to hold it at the end of
          // the scope.
          pa_threaded_mainloop_unlock(m_loop);
          usleep(5 * 1000);
          waited += 5;
          pa_threaded_mainloop_lock(m_loop);
        }
      }
      // Set under the same lock hold that saw the ready state. A failure that follows can only run
      // afterwards, so its cleared running flag is not overwritten here.
      if (ready) {
        (playout ? m_playing : m_recording) = true;
        (playout ? m_play_error : m_rec_error) = false;
      }
    }
    if (!ready) {
      dtrace(kTraceError, "Start%s: the server refused the %s stream on %s", playout ? "Playout" : "Recording", what,
             device.empty() ? "the default device" : device.c_str());
      // Does nothing if pa_stream_new returned null; otherwise it removes the half-open stream.
      CloseStream(st);
      StartFailed(playout);
      return -1;
    }
    dtrace(kTraceStateInfo, "%s stream on %s", what, device.empty() ? "the default device" : device.c_str());
    return 0;
  }
  // The caller gets -1 as well; this sets the error flag and lets the notifier tell the observer.
  void StartFailed(bool playout) {
    (playout ? m_play_error : m_rec_error) = true;
    Report(playout);
  }
  int32_t Stop(bool playout) {
    std::lock_guard<std::mutex> g(m_control);
    // The context stays connected, so a later start or volume query can reuse it.
    CloseStream(playout ? &m_play : &m_rec);
    (playout ? m_playing : m_recording) = false;
    (playout ? m_play_init : m_rec_init) = false;
    return 0;
  }

  // The lists, read from the server; the cached list stays when it cannot be asked.
  struct Listing {
    // Lets the static callbacks signal the loop that Refresh is waiting on.
    PulseDevice* self;
    std::vector<Dev> devices;
  };
  static void OnSink(pa_context*, const pa_sink_info* i, int eol, void* data) {
    Listing* l = static_cast<Listing*>(data);
    // The server calls once per sink with eol 0, then a last time with eol set and no entry. Null
    // strings are stored as empty ones.
    if (i && eol == 0) l->devices.push_back({i->name ? i->name : "", i->description ? i->description : ""});
    if (eol) pa_threaded_mainloop_signal(l->self->m_loop, 0);
  }
  static void OnSource(pa_context*, const pa_source_info* i, int eol, void* data) {
    Listing* l = static_cast<Listing*>(data);
    // A monitor of a sink is no microphone.
    if (i && eol == 0 && i->monitor_of_sink == PA_INVALID_INDEX)
      l->devices.push_back({i->name ? i->name : "", i->description ? i->description : ""});
    if (eol) pa_threaded_mainloop_signal(l->self->m_loop, 0);
  }
  int16_t Refresh(bool playout) {
    std::lock_guard<std::mutex> g(m_control);
    if (!ConnectLocked()) return -1;
    // The callbacks fill this on the stack; Wait returns only when the operation is finished or
    // cancelled, so they cannot write to it later.
    Listing l{this, {}};
    bool ok;
    {
      LoopLock lock(m_loop);
      ok = Wait(playout ? pa_context_get_sink_info_list(m_context, &PulseDevice::OnSink, &l)
                        : pa_context_get_source_info_list(m_context, &PulseDevice::OnSource, &l));
    }
    // Leaves before the assignment, so a partial list never replaces the cached one.
    if (!ok) return -1;
    (playout ? m_sinks : m_sources) = l.devices;
    // Capped at 32767 to fit the return type; the cached list itself keeps all entries.
    return static_cast<int16_t>(std::min<size_t>(l.devices.size(), 0x7FFF));
  }
  int32_t Name(bool playout, uint16_t index, char* name, char* guid) {
    std::vector<Dev> list;
    {
      std::lock_guard<std::mutex> g(m_control);
      list = playout ? m_sinks : m_sources;
    }
    // The server is asked only when the cache is empty. The lock is released in between because
    // Refresh takes m_control itself and the mutex is not recursive.
    if (list.empty() && Refresh(playout) > 0) {
      std::lock_guard<std::mutex> g(m_control);
      list = playout ? m_sinks : m_sources;
    }
    // Both outputs are emptied before the index check, so they hold an empty string when the call
    // fails.
    if (name) name[0] = 0;
    if (guid) guid[0] = 0;
    if (index >= list.size()) return -1;
    // Longer texts are cut to fit and still terminated. The caller's buffers must hold kNameSize
    // bytes.
    if (name) snprintf(name, kNameSize, "%s", list[index].description.c_str());
    if (guid) snprintf(guid, kNameSize, "%s", list[index].name.c_str());
    return 0;
  }
  // The data is a pair on the caller's stack: the device to signal and the result. The result
  // starts at 0, so a request that never gets an answer counts as failed.
  static void OnSuccess(pa_context*, int success, void* data) {
    std::pair<PulseDevice*, int>* r = static_cast<std::pair<PulseDevice*, int>*>(data);
    r->second = success;
    pa_threaded_mainloop_signal(r->first->m_loop, 0);
  }
  int32_t Select(bool playout, uint16_t index) {
    // Refreshes the list so that the index is checked against the current devices. It must come
    // before the lock below, which Refresh takes too.
    if ((playout ? PlayoutDevices() : RecordingDevices()) < 0) return -1;
    std::lock_guard<std::mutex> g(m_control);
    const std::vector<Dev>& list = playout ? m_sinks : m_sources;
    if (index >= list.size()) {
      dtrace(kTraceError, "Set%sDevice: no device at index %u", playout ? "Playout" : "Recording", index);
      return -1;
    }
    std::string& selected = playout ? m_sink : m_source;
    // Stored by name, since an index may point elsewhere after the next refresh. The choice stays
    // even if the move below fails, and the next start uses it.
    selected = list[index].name;
    Stream* st = playout ? &m_play : &m_rec;
    // Without a stream there is nothing to move; the selection takes effect at the next start.
    if (!st->s || !m_loop) return 0;
    // A running stream moves to the new device.
    LoopLock l(m_loop);
    if (!Ready()) return 0;
    std::pair<PulseDevice*, int> r{this, 0};
    // The server knows the stream by this index, as a sink input for playout or a source output
    // for recording.
    const uint32_t at = pa_stream_get_index(st->s);
    pa_operation* op = playout ? pa_context_move_sink_input_by_name(m_context, at, selected.c_str(), &OnSuccess, &r)
                               : pa_context_move_source_output_by_name(m_context, at, selected.c_str(), &OnSuccess, &r);
    // Two things can go wrong: the operation does not complete, or the server answers that it
    // refused the move.
    if (!Wait(op) || !r.second) {
      dtrace(kTraceError, "Set%sDevice: the stream could not move to %s", playout ? "Playout" : "Recording",
             selected.c_str());
      return -1;
    }
    dtrace(kTraceStateInfo, "%s stream moved to %s", playout ? "playout" : "recording", selected.c_str());
    return 0;
  }

  // Volume and mute of the selected device (the default when none is).
  struct State {
    explicit State(PulseDevice* d) : self(d) { pa_cvolume_init(&volume); }
    PulseDevice* self;
    // Tells an answer that carried a device from one that held just the end marker.
    bool found = false;
    pa_cvolume volume;
    int mute = 0;
  };
  // One body serves sinks and sources, because both info types have volume and mute fields of the
  // same name and type.
  template <typename Info>
  static void OnInfo(pa_context*, const Info* i, int eol, void* data) {
    State* s = static_cast<State*>(data);
    if (i && eol == 0) {
      s->found = true;
      s->volume = i->volume;
      s->mute = i->mute;
    }
    if (eol) pa_threaded_mainloop_signal(s->self->m_loop, 0);
  }
  // Requests by name need one even for the default device. The server resolves these special names
  // at each request, so they follow a change of the default.
  std::string Target(bool playout) const {
    const std::string& n = playout ? m_sink : m_source;
    return n.empty() ? (playout ? "@DEFAULT_SINK@" : "@DEFAULT_SOURCE@") : n;
  }
  // Under m_control and the loop lock.
  bool Query(bool playout, State* s) const {
    const std::string target = Target(playout);
    // The getters are const, but waiting for the server is not, hence the cast.
    PulseDevice* self = const_cast<PulseDevice*>(this);
    return self->Wait(playout ? pa_context_get_sink_info_by_name(m_context, target.c_str(), &OnInfo<pa_sink_info>, s)
                              : pa_context_get_source_info_by_name(m_context, target.c_str(), &OnInfo<pa_source_info>, s)) &&
           s->found;
  }
  int32_t GetState(bool playout, uint32_t* volume, bool* mute) const {
    // Either output may be null, but not both.
    if (!volume && !mute) return -1;
    PulseDevice* self = const_cast<PulseDevice*>(this);
    std::lock_guard<std::mutex> g(self->m_control);
    if (!self->ConnectLocked()) return -1;
    LoopLock l(m_loop);
    State s(self);
    if (!Query(playout, &s)) return -1;
    // The average over the channels: 65536 and 32768 give 49152.
    if (volume) *volume = pa_cvolume_avg(&s.volume);
    if (mute) *mute = s.mute != 0;
    return 0;
  }
  int32_t SetVolume(bool playout, uint32_t v) {
    if (v > PA_VOLUME_NORM) return -1;
    std::lock_guard<std::mutex> g(m_control);
    if (!ConnectLocked()) return -1;
    LoopLock l(m_loop);
    State s(this);
    // Asked first because the new volume must carry the device's own channel count.
    if (!Query(playout, &s)) return -1;
    pa_cvolume cv = s.volume;
    // Every channel gets the same value, so a left and right of 65536 and 32768 both become v.
    pa_cvolume_set(&cv, s.volume.channels, static_cast<pa_volume_t>(v));
    std::pair<PulseDevice*, int> r{this, 0};
    const std::string target = Target(playout);
    pa_operation* op = playout ? pa_context_set_sink_volume_by_name(m_context, target.c_str(), &cv, &OnSuccess, &r)
                               : pa_context_set_source_volume_by_name(m_context, target.c_str(), &cv, &OnSuccess, &r);
    return Wait(op) && r.second ? 0 : -1;
  }
  int32_t SetMute(bool playout, bool on) {
    std::lock_guard<std::mutex> g(m_control);
    if (!ConnectLocked()) return -1;
    LoopLock l(m_loop);
    // Unlike a volume, a mute has no channels, so no query is needed before it.
    std::pair<PulseDevice*, int> r{this, 0};
    const std::string target = Target(playout);
    pa_operation* op = playout ? pa_context_set_sink_mute_by_name(m_context, target.c_str(), on, &OnSuccess, &r)
                               : pa_context_set_source_mute_by_name(m_context, target.c_str(), on, &OnSuccess, &r);
    return Wait(op) && r.second ? 0 : -1;
  }

  const int32_t m_id;
  // Taken before the loop lock wherever both are needed. m_loop and m_context change only under
  // it, as do the device lists and the selection.
  std::mutex m_control;
  pa_threaded_mainloop* m_loop = nullptr;
  pa_context* m_context = nullptr;
  Stream m_play, m_rec;
  // As of the last successful Refresh of that direction.
  std::vector<Dev> m_sinks, m_sources;
  std::string m_sink, m_source;  // selected; "" for the server's default
  // Atomic because the stream callbacks load it without m_control. The device does not delete it.
  std::atomic<AudioDeviceBuffer*> m_buffer{nullptr};
  std::atomic<AudioDeviceObserver*> m_observer{nullptr};
  std::atomic<bool> m_initialized{false}, m_play_init{false}, m_rec_init{false};
  // Failed changes these on the loop's thread while control calls read or set them, so they are
  // atomic.
  std::atomic<bool> m_playing{false}, m_recording{false}, m_play_error{false}, m_rec_error{false};
  std::atomic<bool> m_agc{false};
  // In milliseconds, written by the stream callbacks and read by any thread that asks for a delay.
  std::atomic<int> m_play_delay{0}, m_rec_delay{0};
  BufferType m_buffer_type = kFixedBufferSize;
  // Guards m_notes and m_note_stop and nothing else; it is not held while the observer runs.
  std::mutex m_note_lock;
  std::condition_variable m_note_cv;
  std::deque<bool> m_notes;  // playout (true) or recording failures to report
  bool m_note_stop = false;
  std::thread m_notifier;
};

}  // namespace

// The caller owns the device. Creating it starts the notifier thread but makes no connection yet;
// Init or a later call does that.
AudioDeviceModule* pulse_device_create(int32_t id) { return new PulseDevice(id); }

}  // namespace voe
}  // namespace webrtc

namespace plat {

bool sound_server_reachable() {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  const bool ready = webrtc::voe::pulse_connect("softphone-probe", nullptr, nullptr, &loop, &context);
  // Returns at once after a failed attempt, which has already nulled the loop; after a good one it
  // closes the probe's connection.
  webrtc::voe::pulse_disconnect(&loop, &context);
  return ready;
}

}  // namespace plat
