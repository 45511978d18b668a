// WAV files as the ring tones and file playback use them: RIFF/WAVE with 16-bit PCM, mono
// or stereo (the extensible format with a PCM sub-format too). Every chunk is checked
// against the bytes there: a hostile or damaged file is refused with a reason, never read
// past its end. A data chunk longer than the file (streamed writers leave 0 or ~0 there)
// is cut to the whole frames present.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace webrtc {
namespace voe {

struct WavAudio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
  size_t Frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
};

// The largest file read (ring tones are seconds long).
constexpr size_t kWavMaxFileBytes = 64u << 20;

// true and the audio, or false with a short reason in *error.
bool wav_parse(const uint8_t* data, size_t size, WavAudio* out, const char** error);
bool wav_read_file(const char* path, WavAudio* out, const char** error);

// A RIFF/WAVE 16-bit PCM writer (mono or stereo, 8000..48000 Hz): the samples come at
// their own rate and are resampled to the file's. The header's sizes are brought up to
// date on every write, so a file cut short by a crash still reads. Not thread-safe.
class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  // Creates (or truncates) path; false with a reason.
  bool Open(const char* path, int file_rate, int channels, const char** error);
  // n frames of interleaved samples at rate (with the file's channels).
  bool Write(const int16_t* samples, size_t frames, int rate);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  size_t FramesWritten() const { return m_frames; }

 private:
  bool Header();
  int m_fd = -1;
  int m_rate = 0;
  int m_channels = 0;
  size_t m_frames = 0;
  int m_in_rate = 0;
  void* m_resampler = nullptr;  // SpeexResamplerState
};

}  // namespace voe
}  // namespace webrtc
