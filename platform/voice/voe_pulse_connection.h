// The connection to the sound server (PulseAudio) that the voice engine's device and the
// ring sound share as code: a threaded main loop of its own with one context on it.
#pragma once
#include <pulse/pulseaudio.h>

namespace webrtc {
namespace voe {

// How long a connection may take before it counts as failed.
constexpr int kPulseConnectTimeoutMs = 2000;

// The loop's lock for a scope (nothing without a loop).
struct PulseLoopLock {
  explicit PulseLoopLock(pa_threaded_mainloop* loop) : m_l(loop) {
    if (m_l) pa_threaded_mainloop_lock(m_l);
  }
  ~PulseLoopLock() {
    if (m_l) pa_threaded_mainloop_unlock(m_l);
  }
  PulseLoopLock(const PulseLoopLock&) = delete;
  PulseLoopLock& operator=(const PulseLoopLock&) = delete;
  pa_threaded_mainloop* m_l;
};

// Makes a loop and a context named client, with on_state(data) as the context's state
// callback (on the loop's thread), and waits for the context to be ready. *loop and
// *context must be null; on failure they are null again. A missing server fails at once
// (no autospawn).
bool pulse_connect(const char* client, pa_context_notify_cb_t on_state, void* data, pa_threaded_mainloop** loop,
                   pa_context** context);
// Disconnects the context and frees both (the caller has closed its streams first).
void pulse_disconnect(pa_threaded_mainloop** loop, pa_context** context);
// Under the loop lock: the context is connected.
inline bool pulse_ready(pa_context* context) { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

}  // namespace voe
}  // namespace webrtc
