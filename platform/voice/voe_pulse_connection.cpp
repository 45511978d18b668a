/*
 * Brings up a threaded PulseAudio main loop with one context on it, and tears both down again.
 * pulse_connect builds the context under the loop lock, starts the thread and polls the state; a
 * failure after the loop exists goes through pulse_disconnect, which nulls both pointers.
 */
#include "voe_pulse_connection.h"

#include <unistd.h>

namespace webrtc {
namespace voe {

bool pulse_connect(const char* client, pa_context_notify_cb_t on_state, void* data, pa_threaded_mainloop** loop,
                   pa_context** context) {
  *loop = pa_threaded_mainloop_new();
  if (!*loop) return false;
  bool ok;
  {
    PulseLoopLock l(*loop);
    *context = pa_context_new(pa_threaded_mainloop_get_api(*loop), client);
    ok = *context != nullptr;
    if (ok) {
      pa_context_set_state_callback(*context, on_state, data);
      ok = pa_context_connect(*context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }
  }
  if (!ok || pa_threaded_mainloop_start(*loop) < 0) {
    pulse_disconnect(loop, context);
    return false;
  }
  // Polled: the loop's wait has no time bound.
  for (int waited = 0;; waited += 10) {
    pa_context_state_t s;
    {
      // Held for the state read alone: the loop's thread needs the lock to advance the handshake
      // while this one sleeps.
      PulseLoopLock l(*loop);
      s = pa_context_get_state(*context);
    }
    if (s == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(s) || waited >= kPulseConnectTimeoutMs) break;
    usleep(10 * 1000);
  }
  pulse_disconnect(loop, context);
  return false;
}

void pulse_disconnect(pa_threaded_mainloop** loop, pa_context** context) {
  if (!*loop) return;
  {
    PulseLoopLock l(*loop);
    if (*context) {
      pa_context_set_state_callback(*context, nullptr, nullptr);
      pa_context_disconnect(*context);
      pa_context_unref(*context);
      *context = nullptr;
    }
  }
  // Stopping waits for the loop's thread to end, so the lock must be released before it.
  pa_threaded_mainloop_stop(*loop);
  pa_threaded_mainloop_free(*loop);
  *loop = nullptr;
}

}  // namespace voe
}  // namespace webrtc
