// The glue to the voice engine that the endpoint engine embeds: the engine and its
// sub-interfaces, microphone and speaker controls, ring tones, audio start and DTMF. The
// engine comes from platform/voice; in this build it is the null engine.
//
// Init and Terminate run on the thread that initialises the endpoint; the volume and mute
// controls on any API thread.
#pragma once
#include <stdint.h>

#include "platform/voice/webrtc_voice.h"

namespace webrtc {
namespace voe {
class RingPlayer;
}
}  // namespace webrtc

class KSeptVoiceEngine {
 public:
  KSeptVoiceEngine();
  ~KSeptVoiceEngine();
  KSeptVoiceEngine(const KSeptVoiceEngine&) = delete;
  KSeptVoiceEngine& operator=(const KSeptVoiceEngine&) = delete;

  // Creates the engine and its sub-interfaces (audio layer from KCTI_AUDIO_LAYER); 0 or -1.
  int Init();
  // Closes the persistent channel, releases the sub-interfaces, ends the engine.
  void Terminate();

  webrtc::VoiceEngine* Engine() const { return m_engine; }
  webrtc::VoEBase* Base() const { return m_base; }
  webrtc::VoECodec* Codec() const { return m_codec; }
  webrtc::VoEDtmf* Dtmf() const { return m_dtmf; }

  // Negative answers mean failure; the mute queries answer 0 (unmuted) when the engine fails.
  int GetMicrophoneMute();
  int SetMicrophoneMute(int mute);
  int GetSpeakerMute();
  int SetSpeakerMute(int mute);
  int GetMicVolume();
  int SetMicVolume(int volume);
  int GetSpeakerVolume();
  int SetSpeakerVolume(int volume);
  int SetExternalMediaMask(int mask);
  int ExternalMediaMask() const { return m_media_mask; }

  // True when the file plays, looped, on the output the engine's playout device names (the
  // sound server's default before one is chosen), its samples scaled; a tone that plays
  // is replaced. Any thread.
  bool PlayRingtone(const char* file, double scaling);
  void StopRingtone();
  int StartAudioAsync(int channel);
  int StopAudio(int channel, int flag);
  // Out of band, 160 ms, 10 dB; the engine's answer.
  int SendTelephoneEvent(int channel, int event_code);
  int LastError();

 private:
  webrtc::VoiceEngine* m_engine;
  webrtc::VoEBase* m_base;
  webrtc::VoECodec* m_codec;
  webrtc::VoEDtmf* m_dtmf;
  webrtc::VoEVolumeControl* m_volume;
  int m_persistent_channel;
  int m_media_mask;
  webrtc::voe::RingPlayer* m_ring;
};

// Opens the voice engine's persistent device channel when one is configured; 0.
int ksept_perchan_open(KSeptVoiceEngine* voice);
