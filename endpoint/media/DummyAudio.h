// The paced dummy audio device (audio layer 5): no sound card, but the engine's audio path
// runs in real time. Every 10 ms its thread "dummy" pulls 10 ms of playout (thrown away)
// and, while recording, hands 10 ms of silence to the engine as microphone input. One per
// process; its state is process-wide.
#pragma once

#include "platform/voice/voe_device_stubs.h"

class DummyAudio : public webrtc::AudioDeviceStubs {
 public:
  DummyAudio() = default;
  ~DummyAudio() override;

  // Installs the layer-5 factory of the engine's audio device module.
  static void Register();
  // One pass of the thread loop; false once playout stopped.
  static bool ThreadProcess();

  int32_t ActiveAudioLayer(AudioLayer* layer) const override;
  void AttachAudioBuffer(webrtc::AudioDeviceBuffer* buffer) override;
  int32_t Init() override;
  int32_t Terminate() override { return 0; }
  bool Initialized() const override { return true; }
  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t RecordingIsAvailable(bool* available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;
  int32_t StereoPlayoutIsAvailable(bool* available) override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool* enabled) const override;
  int32_t SetPlayoutBuffer(BufferType type, uint16_t size_ms) override;
  int32_t PlayoutBuffer(BufferType* type, uint16_t* size_ms) const override;
  int32_t PlayoutDelay(uint16_t* delay_ms) const override;
};
