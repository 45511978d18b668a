// The calls a device without a sound card answers alike: no enumeration, no volumes,
// mutes or boosts, no AGC, no recording delay or load, never a warning or an error.
// A device derives from it and answers the rest itself.
#pragma once

#include "webrtc_voice.h"

namespace webrtc {

// Answers the sound-card questions of AudioDeviceModule for devices that have none, so that a
// derived class needs to write only the remaining methods, such as starting, stopping and buffer
// attachment. Most calls refuse with -1 and leave their output arguments untouched, so a caller
// must check the result before reading them. The engine turns these refusals into errors of its
// own: a negative device count becomes "cannot list", and a missing volume range becomes "no
// volume".
class AudioDeviceStubs : public AudioDeviceModule {
 public:
  int16_t PlayoutDevices() override { return -1; }
  int16_t RecordingDevices() override { return -1; }
  int32_t PlayoutDeviceName(uint16_t, char*, char*) override { return -1; }
  int32_t RecordingDeviceName(uint16_t, char*, char*) override { return -1; }
  int32_t SetPlayoutDevice(uint16_t) override { return -1; }
  int32_t SetRecordingDevice(uint16_t) override { return -1; }
  // Accepted with 0 whatever is asked, while AGC goes on answering false; a device with gain
  // control of its own must override both.
  int32_t SetAGC(bool) override { return 0; }
  bool AGC() const override { return false; }
  // The wave volume, speaker and microphone calls refuse as a group. A device that supports volume
  // has to override the minimum, the maximum, the getter and the setter together, because the
  // engine scales its 0..255 onto that range.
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

}  // namespace webrtc
