/*
 * Reads a WAV file into memory, applies the gain to its samples and feeds them in a loop to a
 * PulseAudio playback stream. Start does the work in a fixed order: close the old tone, load and
 * scale, connect the context, then the stream, and wait until the stream is ready. From then on
 * the loop's thread calls OnWrite, which copies from m_audio at m_position. Close undoes it all
 * and is shared by Start's failure paths, Stop and the destructor. m_lock orders the public calls,
 * while PulseAudio's own loop lock guards the context and stream against the loop's thread.
 */
#include "voe_ring_player.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cmath>

namespace webrtc {
namespace voe {
namespace {

constexpr int kConnectTimeoutMs = 3000;

// Rounds to the nearest integer and saturates, so a loud sample clips instead of wrapping to the
// opposite sign: 20000 at scale 2 gives 40000, stored as 32767.
int16_t scaled(int16_t sample, double scale) {
  const double v = std::lround(sample * scale);
  return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

}  // namespace

RingPlayer::~RingPlayer() { Stop(); }

void RingPlayer::OnState(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<RingPlayer*>(self)->m_loop, 0);
}

void RingPlayer::OnStreamState(pa_stream*, void* self) {
  pa_threaded_mainloop_signal(static_cast<RingPlayer*>(self)->m_loop, 0);
}

// On the loop's thread: fills what the server asks for, wrapping at the end of the file.
void RingPlayer::OnWrite(pa_stream* s, size_t bytes, void* data) {
  RingPlayer* self = static_cast<RingPlayer*>(data);
  const std::vector<int16_t>& samples = self->m_audio.samples;
  // Without samples the index below would read past the end of the vector.
  if (samples.empty()) return;
  while (bytes >= sizeof(int16_t)) {
    void* buffer = nullptr;
    size_t n = bytes;
    // n goes in as the wish and comes back as the room in the server's buffer, which may be
    // smaller, so the outer loop repeats until the request is met.
    if (pa_stream_begin_write(s, &buffer, &n) < 0 || !buffer || n < sizeof(int16_t)) return;
    int16_t* out = static_cast<int16_t*>(buffer);
    const size_t count = n / sizeof(int16_t);
    for (size_t i = 0; i < count; ++i) {
      out[i] = samples[self->m_position];
      if (++self->m_position >= samples.size()) self->m_position = 0;
    }
    if (pa_stream_write(s, buffer, count * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    bytes -= count * sizeof(int16_t);
  }
}

int RingPlayer::Start(const char* file, const char* output, double scale, const char* server) {
  std::lock_guard<std::mutex> lock(m_lock);
  // The loop's thread reads m_audio without m_lock, so the old loop must be gone before the
  // samples are replaced. A tone that plays therefore ends even when the new file is then refused.
  Close();
  const char* why = nullptr;
  WavAudio audio;
  if (!wav_read_file(file, &audio, &why)) {
    m_error = std::string("ring file: ") + (why ? why : "refused");
    return -1;
  }
  // Written as a negation so that NaN, which fails every comparison, also becomes 0 (silence).
  if (!(scale >= 0)) scale = 0;
  if (scale > 10) scale = 10;
  // Scaling once here leaves OnWrite a plain copy; a new gain needs a new Start.
  for (int16_t& s : audio.samples) s = scaled(s, scale);
  m_audio = std::move(audio);
  m_position = 0;

  m_loop = pa_threaded_mainloop_new();
  if (!m_loop) {
    m_error = "no main loop";
    return -1;
  }
  pa_threaded_mainloop_lock(m_loop);
  m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "softphone-ringtone");
  bool ok = m_context != nullptr;
  if (ok) {
    // Set before the connect so that no state change is missed.
    pa_context_set_state_callback(m_context, &RingPlayer::OnState, this);
    ok = pa_context_connect(m_context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  }
  pa_threaded_mainloop_unlock(m_loop);
  if (!ok || pa_threaded_mainloop_start(m_loop) < 0) {
    m_error = "no sound server";
    Close();
    return -1;
  }
  // Each state change signals the loop; the deadline bounds a server that never answers.
  pa_threaded_mainloop_lock(m_loop);
  const pa_usec_t deadline = pa_rtclock_now() + static_cast<pa_usec_t>(kConnectTimeoutMs) * 1000;
  bool ready = false;
  for (;;) {
    const pa_context_state_t cs = pa_context_get_state(m_context);
    // The stream can be made once the context is ready. The test on m_stream keeps later rounds of
    // the loop from making a second one.
    if (cs == PA_CONTEXT_READY && !m_stream) {
      pa_sample_spec spec;
      spec.format = PA_SAMPLE_S16LE;
      spec.rate = static_cast<uint32_t>(m_audio.sample_rate);
      spec.channels = static_cast<uint8_t>(m_audio.channels);
      m_stream = pa_stream_new(m_context, "ringtone", &spec, nullptr);
      if (!m_stream) break;
      pa_stream_set_state_callback(m_stream, &RingPlayer::OnStreamState, this);
      pa_stream_set_write_callback(m_stream, &RingPlayer::OnWrite, this);
      if (pa_stream_connect_playback(m_stream, output && *output ? output : nullptr, nullptr,
                                     static_cast<pa_stream_flags_t>(0), nullptr, nullptr) < 0)
        break;
    }
    // cs was read at the top of the round, so a lost connection ends the wait here whether or not
    // a stream exists yet.
    if (!PA_CONTEXT_IS_GOOD(cs)) break;
    if (m_stream) {
      const pa_stream_state_t ss = pa_stream_get_state(m_stream);
      if (ss == PA_STREAM_READY) {
        ready = true;
        break;
      }
      if (!PA_STREAM_IS_GOOD(ss)) break;
    }
    if (pa_rtclock_now() >= deadline) break;
    // Woken by the state callbacks; the short sleep keeps the deadline checked.
    pa_threaded_mainloop_unlock(m_loop);
    // The lock is let go during the sleep because the loop's thread needs it to advance the
    // connection; holding it would keep the states from changing.
    usleep(5 * 1000);
    pa_threaded_mainloop_lock(m_loop);
  }
  pa_threaded_mainloop_unlock(m_loop);
  if (!ready) {
    // Read before Close, which sets m_stream to null: a stream that exists means the server was
    // reached and the failure lies with the output.
    m_error = m_stream ? "output refused the stream" : "no sound server";
    Close();
    return -1;
  }
  m_error.clear();
  return 0;
}

// Does nothing without a loop, so it can be called repeatedly. The callbacks are cleared first so
// that the disconnects below cannot call back into this object.
void RingPlayer::Close() {
  if (!m_loop) return;
  pa_threaded_mainloop_lock(m_loop);
  if (m_stream) {
    pa_stream_set_write_callback(m_stream, nullptr, nullptr);
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
  }
  if (m_context) {
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
  }
  // The lock must be released before the stop, which waits for the loop's thread to end; that
  // thread may itself be waiting for the lock.
  pa_threaded_mainloop_unlock(m_loop);
  pa_threaded_mainloop_stop(m_loop);
  pa_threaded_mainloop_free(m_loop);
  m_loop = nullptr;
}

void RingPlayer::Stop() {
  std::lock_guard<std::mutex> lock(m_lock);
  Close();
}

bool RingPlayer::Playing() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_loop) return false;
  pa_threaded_mainloop_lock(m_loop);
  // A stream that the server has ended still has its pointer here, so the state is asked for as
  // well.
  const bool on = m_stream && pa_stream_get_state(m_stream) == PA_STREAM_READY;
  pa_threaded_mainloop_unlock(m_loop);
  return on;
}

std::string RingPlayer::LastError() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_error;
}

}  // namespace voe
}  // namespace webrtc
