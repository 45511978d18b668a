// The audio processing library (libwebrtc-audio-processing) behind a small interface of our
// own. Its headers declare names that our engine headers declare too, in the same namespace,
// so only voe_apm.cpp includes them and this interface lives outside that namespace.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace voeapm {

enum EchoKind { kEchoOff = 0, kEchoAecModerate, kEchoAecHigh, kEchoMobile };
enum NoiseLevel { kNoiseOff = -1, kNoiseLow = 0, kNoiseModerate, kNoiseHigh, kNoiseVeryHigh };
enum GainMode { kGainOff = -1, kGainAdaptiveAnalog = 0, kGainAdaptiveDigital, kGainFixedDigital };

// One processing instance: 10 ms blocks of 16-bit interleaved samples at 8, 16, 32 or 48 kHz.
// Not thread-safe: the caller serialises calls.
class Processor {
 public:
  // Every component off; null when the library refuses.
  static Processor* Create();
  virtual ~Processor() = default;
  // 0, or the library's negative error.
  virtual int SetEcho(EchoKind kind) = 0;
  virtual int SetNoise(NoiseLevel level) = 0;
  // target: dB below full scale (0..31), gain: dB (0..90).
  virtual int SetGain(GainMode mode, int target_dbfs, int gain_db, bool limiter) = 0;
  // In place; delay_ms: from the render block's analysis to this block's capture.
  virtual int ProcessCapture(int16_t* samples, size_t frames, int rate, int channels, int delay_ms) = 0;
  // The far end (what was played out), for echo control.
  virtual int AnalyzeRender(const int16_t* samples, size_t frames, int rate, int channels) = 0;
};

}  // namespace voeapm
