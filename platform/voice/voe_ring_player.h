// The ring-tone player: a WAV file played on one output of the sound server (PulseAudio),
// its samples scaled by the ringer's gain, over and over until stopped. It has a server
// connection and a threaded main loop of its own while it plays; Start and Stop may come
// from any thread (one lock orders them).
#pragma once
#include <mutex>
#include <string>

#include "voe_wav.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace webrtc {
namespace voe {

class RingPlayer {
 public:
  RingPlayer() = default;
  ~RingPlayer();
  RingPlayer(const RingPlayer&) = delete;
  RingPlayer& operator=(const RingPlayer&) = delete;

  // Plays file on output (the server's sink name; null or "" for the server's default)
  // with the samples times scale (0..10; out-of-range values are clamped), replacing a
  // tone that plays. server null: libpulse's own choice. 0 once the stream plays, -1 with
  // LastError() telling why (file refused, no server, no such output).
  int Start(const char* file, const char* output, double scale, const char* server = nullptr);
  void Stop();
  bool Playing();
  std::string LastError();

 private:
  static void OnState(pa_context*, void* self);
  static void OnStreamState(pa_stream*, void* self);
  static void OnWrite(pa_stream* s, size_t bytes, void* self);
  void Close();  // under m_lock

  std::mutex m_lock;
  pa_threaded_mainloop* m_loop = nullptr;
  pa_context* m_context = nullptr;
  pa_stream* m_stream = nullptr;
  WavAudio m_audio;  // scaled
  size_t m_position = 0;  // in samples; the loop's thread moves it
  std::string m_error;
};

}  // namespace voe
}  // namespace webrtc
