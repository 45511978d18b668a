// The paced dummy audio device (audio layer 5): no sound card, but the engine's audio path
// runs in real time. Every 10 ms its thread "dummy" pulls 10 ms of playout (thrown away)
// and, while recording, hands 10 ms of silence to the engine as microphone input. One per
// process; its state is process-wide.
#pragma once

#include "platform/voice/webrtc_voice.h"

class DummyAudio : public webrtc::AudioDeviceModule {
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
  int16_t PlayoutDevices() override { return -1; }
  int16_t RecordingDevices() override { return -1; }
  int32_t PlayoutDeviceName(uint16_t, char*, char*) override { return -1; }
  int32_t RecordingDeviceName(uint16_t, char*, char*) override { return -1; }
  int32_t SetPlayoutDevice(uint16_t) override { return -1; }
  int32_t SetRecordingDevice(uint16_t) override { return -1; }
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
  int32_t SetAGC(bool) override { return 0; }
  bool AGC() const override { return false; }
  int32_t SetWaveOutVolume(uint16_t, uint16_t) override { return -1; }
  int32_t WaveOutVolume(uint16_t*, uint16_t*) const override { return -1; }
  int32_t InitSpeaker() override { return -1; }
  bool SpeakerIsInitialized() const override { return false; }
  int32_t InitMicrophone() override { return -1; }
  bool MicrophoneIsInitialized() const override { return false; }
  int32_t SpeakerVolumeIsAvailable(bool*) override { return -1; }
  int32_t SetSpeakerVolume(uint32_t) override { return -1; }
  int32_t SpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MaxSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MinSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t SpeakerVolumeStepSize(uint16_t*) const override { return -1; }
  int32_t MicrophoneVolumeIsAvailable(bool*) override { return -1; }
  int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
  int32_t MicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MaxMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MinMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MicrophoneVolumeStepSize(uint16_t*) const override { return -1; }
  int32_t SpeakerMuteIsAvailable(bool*) override { return -1; }
  int32_t SetSpeakerMute(bool) override { return -1; }
  int32_t SpeakerMute(bool*) const override { return -1; }
  int32_t MicrophoneMuteIsAvailable(bool*) override { return -1; }
  int32_t SetMicrophoneMute(bool) override { return -1; }
  int32_t MicrophoneMute(bool*) const override { return -1; }
  int32_t MicrophoneBoostIsAvailable(bool*) override { return -1; }
  int32_t SetMicrophoneBoost(bool) override { return -1; }
  int32_t MicrophoneBoost(bool*) const override { return -1; }
  int32_t StereoPlayoutIsAvailable(bool* available) override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool* enabled) const override;
  int32_t SetPlayoutBuffer(BufferType type, uint16_t size_ms) override;
  int32_t PlayoutBuffer(BufferType* type, uint16_t* size_ms) const override;
  int32_t PlayoutDelay(uint16_t* delay_ms) const override;
  int32_t RecordingDelay(uint16_t*) const override { return -1; }
  int32_t CPULoad(uint16_t*) const override { return -1; }
  bool PlayoutWarning() const override { return false; }
  bool PlayoutError() const override { return false; }
  bool RecordingWarning() const override { return false; }
  bool RecordingError() const override { return false; }
  void ClearPlayoutWarning() override {}
  void ClearPlayoutError() override {}
  void ClearRecordingWarning() override {}
  void ClearRecordingError() override {}
};
