// The ring tone's sound: a WAV file played in a loop on the sound server's default sink,
// apart from the voice engine and its devices, at the file's own rate and channel count.
// Each playing sound has its own connection to the server (the device's connection code).
//
// Threads: any thread (the front end's GUI thread); the server's loop thread feeds the
// stream. StopAllRingSounds may run while sounds are made and deleted on other threads.
#pragma once
#include <memory>

namespace webrtc {
namespace voe {

class RingSound {
 public:
  RingSound();
  ~RingSound();  // stops
  RingSound(const RingSound&) = delete;
  RingSound& operator=(const RingSound&) = delete;

  // Reads the file (16-bit PCM WAV, mono or stereo; wav_read_file). False with the
  // reader's reason in *error; the sound then holds nothing. A playing sound stops first.
  bool Load(const char* path, const char** error = nullptr);
  bool IsLoaded() const;
  // Starts the loop on the default sink: true once the server's stream runs (also when it
  // already did). False when nothing is loaded or the server cannot be had: at once when
  // none runs.
  bool PlayLooping();
  // Ends the stream and the connection; nothing when not playing.
  void Stop();
  // False after Stop, and once the server has ended the stream or gone.
  bool IsPlaying() const;

 private:
  struct State;
  std::unique_ptr<State> m;
};

// Stops every ring sound of the process.
void StopAllRingSounds();

}  // namespace voe
}  // namespace webrtc
