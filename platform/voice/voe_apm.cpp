// The only source that includes the processing library's headers (see voe_apm.h).
#include "voe_apm.h"

#include <string.h>

#include <memory>

#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

namespace voeapm {
namespace {

// Drives one instance of the processing library through the small Processor interface. The setters
// switch its components on and off; after that, played-out blocks go to AnalyzeRender and captured
// ones through ProcessCapture, which writes the result back in place. Both directions copy their
// block into the same frame through Fill, so two calls must not overlap. The analog gain level is
// the other state carried from one captured block to the next.
class LibProcessor final : public Processor {
 public:
  explicit LibProcessor(webrtc::AudioProcessing* apm) : m_apm(apm) {
    m_apm->high_pass_filter()->Enable(false);
    // With drift compensation on, the library would want a drift figure before each captured
    // block, and none is supplied here.
    m_apm->echo_cancellation()->enable_drift_compensation(false);
  }

  int SetEcho(EchoKind kind) override {
    webrtc::EchoCancellation* aec = m_apm->echo_cancellation();
    webrtc::EchoControlMobile* aecm = m_apm->echo_control_mobile();
    // The two cancellers exclude each other: the old one goes first.
    if (kind != kEchoMobile && aecm->is_enabled()) aecm->Enable(false);
    if (kind == kEchoMobile && aec->is_enabled()) aec->Enable(false);
    switch (kind) {
      case kEchoOff:
        // The mobile canceller was already switched off above, so this leaves both off.
        return aec->Enable(false);
      case kEchoAecModerate:
      case kEchoAecHigh: {
        const int r = aec->Enable(true);
        if (r != 0) return r;
        return aec->set_suppression_level(kind == kEchoAecHigh ? webrtc::EchoCancellation::kHighSuppression
                                                               : webrtc::EchoCancellation::kModerateSuppression);
      }
      case kEchoMobile:
        return aecm->Enable(true);
    }
    // Reached only with a value outside the enum.
    return -1;
  }
  int SetNoise(NoiseLevel level) override {
    webrtc::NoiseSuppression* ns = m_apm->noise_suppression();
    // Handled before the table, since kNoiseOff is -1 and would index in front of it.
    if (level == kNoiseOff) return ns->Enable(false);
    static const webrtc::NoiseSuppression::Level kLevels[] = {
        webrtc::NoiseSuppression::kLow, webrtc::NoiseSuppression::kModerate, webrtc::NoiseSuppression::kHigh,
        webrtc::NoiseSuppression::kVeryHigh};
    if (level < kNoiseLow || level > kNoiseVeryHigh) return -1;
    // The level goes first: if it is refused, the component is not switched on.
    const int r = ns->set_level(kLevels[level]);
    return r != 0 ? r : ns->Enable(true);
  }
  int SetGain(GainMode mode, int target_dbfs, int gain_db, bool limiter) override {
    webrtc::GainControl* gc = m_apm->gain_control();
    if (mode == kGainOff) return gc->Enable(false);
    static const webrtc::GainControl::Mode kModes[] = {webrtc::GainControl::kAdaptiveAnalog,
                                                       webrtc::GainControl::kAdaptiveDigital,
                                                       webrtc::GainControl::kFixedDigital};
    if (mode < kGainAdaptiveAnalog || mode > kGainFixedDigital) return -1;
    // Enabled first: the settings reach the library's instance only while it exists.
    int r = gc->Enable(true);
    // Each step runs only if those before it gave 0, so the first error is returned; gain control
    // then stays on with the settings made so far.
    if (r == 0) r = gc->set_mode(kModes[mode]);
    if (r == 0) r = gc->set_analog_level_limits(0, 255);
    if (r == 0) r = gc->set_target_level_dbfs(target_dbfs);
    if (r == 0) r = gc->set_compression_gain_db(gain_db);
    if (r == 0) r = gc->enable_limiter(limiter);
    return r;
  }
  int ProcessCapture(int16_t* samples, size_t frames, int rate, int channels, int delay_ms) override {
    if (!Fill(samples, frames, rate, channels)) return -1;
    // Held to 0..500: -5 becomes 0 and 700 becomes 500.
    m_apm->set_stream_delay_ms(delay_ms < 0 ? 0 : delay_ms > 500 ? 500 : delay_ms);
    // In this mode the library wants the current level before each block and gives its suggestion
    // after it. No device volume is moved here: the suggestion is kept and handed back with the
    // next block.
    if (m_apm->gain_control()->is_enabled() && m_apm->gain_control()->mode() == webrtc::GainControl::kAdaptiveAnalog)
      m_apm->gain_control()->set_stream_analog_level(m_analog);
    const int r = m_apm->ProcessStream(&m_frame);
    if (m_apm->gain_control()->is_enabled() && m_apm->gain_control()->mode() == webrtc::GainControl::kAdaptiveAnalog)
      m_analog = m_apm->gain_control()->stream_analog_level();
    // On an error the caller's samples stay as they were.
    if (r == 0) memcpy(samples, m_frame.data_, frames * static_cast<size_t>(channels) * sizeof(int16_t));
    return r;
  }
  int AnalyzeRender(const int16_t* samples, size_t frames, int rate, int channels) override {
    if (!Fill(samples, frames, rate, channels)) return -1;
    return m_apm->AnalyzeReverseStream(&m_frame);
  }

 private:
  // Accepts exactly 10 ms of mono or stereo, such as 480 frames at 48000, that fits the frame's
  // fixed array. A refusal leaves m_frame untouched.
  bool Fill(const int16_t* samples, size_t frames, int rate, int channels) {
    const size_t n = frames * static_cast<size_t>(channels);
    if (!samples || channels < 1 || channels > 2 || n > webrtc::AudioFrame::kMaxDataSizeSamples ||
        frames != static_cast<size_t>(rate / 100))
      return false;
    m_frame.sample_rate_hz_ = rate;
    m_frame.samples_per_channel_ = frames;
    m_frame.num_channels_ = channels;
    memcpy(m_frame.data_, samples, n * sizeof(int16_t));
    return true;
  }

  // Owns the instance passed to the constructor.
  std::unique_ptr<webrtc::AudioProcessing> m_apm;
  webrtc::AudioFrame m_frame;
  // Starts in the middle of the 0..255 range set in SetGain.
  int m_analog = 128;
};

}  // namespace

// The caller owns the result. The config takes over the option objects allocated for it.
Processor* Processor::Create() {
  webrtc::Config config;
  // The sound server's latency is only estimated: the canceller finds the delay itself.
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  // The library's newer gain control (on by default) takes the mode and levels over with its
  // own analog loop; the classic one follows the modes and levels set here.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create(config);
  return apm ? new LibProcessor(apm) : nullptr;
}

}  // namespace voeapm
