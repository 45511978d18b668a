// The glue to the voice and video engines that the endpoint engine embeds, and the
// engines' codec lists: default payload types and the Opus, G.729 and H.264 settings that
// the configured codec list hands down. The engines come from platform/voice and
// platform/video; in this build they are the null engines.
//
// Init, Terminate and the codec set-up run on the thread that initialises the endpoint;
// the volume and mute controls on any API thread.
#pragma once
#include <stdint.h>

#include "platform/video/webrtc_video.h"
#include "platform/voice/webrtc_voice.h"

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

  // True when the file plays on a local channel; the null engine plays nothing.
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
};

class KSeptVideoEngine {
 public:
  KSeptVideoEngine();
  ~KSeptVideoEngine();
  KSeptVideoEngine(const KSeptVideoEngine&) = delete;
  KSeptVideoEngine& operator=(const KSeptVideoEngine&) = delete;

  // Creates the engine (0, or -1 when it cannot be created); Delete ends it.
  int Create();
  void Delete();
  webrtc::VideoEngine* Engine() const { return m_engine; }

 private:
  webrtc::VideoEngine* m_engine;
};

// Opens the voice engine's persistent device channel when one is configured; 0.
int ksept_perchan_open(KSeptVoiceEngine* voice);

extern "C" {

// Builds the engines' codec lists the first time engines exist; later calls do nothing.
void ksept_engine_codecs_init(void);
// The engine's default payload type of a codec id, -1 when the engines lack it.
int ksept_engine_codec_pt(int id);
// The configured Opus fmtp: its maxaveragebitrate caps the send rate (6000..64000). 0.
int ksept_opus_config(int payload_type, const char* fmtp);
// The Opus cap in bit/s (20000 until configured).
int ksept_opus_bitrate_cap(void);
// The configured G.729 fmtp: "annexb=no" turns Annex B off by default. 0.
int ksept_g729_config(int payload_type, const char* fmtp);
// 1 when G.729 starts with Annex B, 0 when the configuration turned it off.
int ksept_g729_annexb_default(void);
// The configured H.264 entry; 0, or -1 when the fmtp is not usable here.
int ksept_h264_config(int payload_type, const char* fmtp);

}  // extern "C"

// The engines whose codec lists ksept_engine_codecs_init reads; set by the glue objects.
void ksept_engine_register(webrtc::VoiceEngine* voice, webrtc::VideoEngine* video);
