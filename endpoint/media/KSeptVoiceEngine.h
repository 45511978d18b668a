// The glue to the voice engine that the endpoint engine embeds: the engine and its
// sub-interfaces, the audio layer setting with its persistent device channel, the voice
// channels of the audio legs (set-up, the audio start thread, stop and deferred delete),
// packet routing back to the legs, device errors, microphone and speaker controls, ring
// tones and DTMF. The engine comes from platform/voice: the null one unless
// ksept_voice_use_real_engine switched to our own.
//
// Init and Terminate run on the thread that initialises the endpoint; channel set-up, stop
// and release on the main loop; the volume and mute controls on any API thread.
#pragma once
#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "common2/src/base/CKSString.h"
#include "platform/voice/webrtc_voice.h"

class KSeptCodec;
class KsEpConfig;

namespace webrtc {
namespace voe {
class RingPlayer;
}
}  // namespace webrtc

// Audio states of a leg.
enum { KSEPT_AUDIO_SETUP = 0, KSEPT_AUDIO_STARTED = 1, KSEPT_AUDIO_STOPPING = 4 };

// What the glue reads and writes of an audio media leg. The media leg derives from it;
// tests use it as it is.
struct KSeptVoiceLeg {
  virtual ~KSeptVoiceLeg() = default;
  long leg_id = 0;
  int call_id = -1;
  int channel = -1;
  int audio_state = KSEPT_AUDIO_SETUP;  // guarded by the voice-engine lock
  KSeptCodec* codec = nullptr;          // not owned
  int te_payload_type = -1;
  uint32_t local_ssrc = 0;
  webrtc::Transport* transport = nullptr;  // where the channel's packets go
  webrtc::InStream* tone = nullptr;        // owned; the test tone in place of the microphone
  CKSString play;                          // the account's play text
  CKSString record;                        // the account's record path
  CKSString dn;                            // the account's directory number
  // Volume and mute of the leg (the media leg's own).
  virtual void ApplyVolumeAndMute() {}
};

// The decoded audio layer setting.
struct ksept_audio_layer {
  int layer;          // 0, 1, 2 or 5
  bool keepalive;     // the multimedia keep-alive thread
  int perchan_bits;   // persistent channel: 1 recording, 2 playout, 0 none
};
ksept_audio_layer ksept_audio_layer_decode(int value);
const char* ksept_audio_layer_name(int layer);
// Our own engine (true) or the null one (false, the default) for engines initialised later.
void ksept_voice_use_real_engine(bool real);

class KSeptVoiceEngine {
 public:
  KSeptVoiceEngine();
  virtual ~KSeptVoiceEngine();
  KSeptVoiceEngine(const KSeptVoiceEngine&) = delete;
  KSeptVoiceEngine& operator=(const KSeptVoiceEngine&) = delete;

  // Creates the engine, its sub-interfaces and the audio device module of the configured
  // layer (option webrtc_audio_layer, else KCTI_AUDIO_LAYER); 0 or -1.
  int Init();
  // Closes the persistent channel, releases the sub-interfaces, ends the engine.
  void Terminate();

  webrtc::VoiceEngine* Engine() const { return m_engine; }
  webrtc::VoEBase* Base() const { return m_base; }
  webrtc::VoECodec* Codec() const { return m_codec; }
  webrtc::VoEDtmf* Dtmf() const { return m_dtmf; }
  webrtc::AudioDeviceModule* Device() const { return m_device; }
  webrtc::VoENetwork* Network() const { return m_network; }
  webrtc::VoEVolumeControl* Volume() const { return m_volume; }
  webrtc::VoERTP_RTCP* RtpRtcp() const { return m_rtp; }
  // The configuration the channel options are read from (the endpoint engine's when null).
  void SetOptions(KsEpConfig* options) { m_options = options; }
  int AudioLayer() const { return m_layer; }

  // Channels of audio legs (main loop). SetupChannel: 0.
  int SetupChannel(int* channel, KSeptVoiceLeg* leg);
  int CreateChannel(KSeptVoiceLeg* leg);
  void SetRecvCodec(int channel, KSeptVoiceLeg* leg);
  void SetSendCodec(int channel, KSeptVoiceLeg* leg);
  void SetAudioProcessing(int channel, KSeptVoiceLeg* leg);
  int StartAudioAsync(int channel);
  void StartAudio(int channel);
  int StopAudio(int channel, int final_stop);
  void StopChannelAudio(int channel, int final_stop);
  void ReleaseChannel(KSeptVoiceLeg* leg);
  void JoinStartThread();
  int TmpChanOpen();
  void TmpChanClose(int channel);
  // The close thread of a temporary channel is done with the engine.
  void TmpChanEnded();

  // Persistent device channel.
  int PerchanOpen();
  void PerchanClose();
  int PerchanState() const { return m_perchan_state; }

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
  int AddExternalMedia(int bits, int channel);
  int RemoveExternalMedia(int bits, int channel);

  // True when the file plays, looped, on the output the engine's playout device names (the
  // sound server's default before one is chosen), its samples scaled; a tone that plays
  // is replaced. Any thread.
  bool PlayRingtone(const char* file, double scaling);
  void StopRingtone();
  // Out of band, 160 ms, 10 dB; the engine's answer.
  int SendTelephoneEvent(int channel, int event_code);
  int LastError();

 private:
  void StartMediaTexts(int channel, KSeptVoiceLeg* leg);

  webrtc::VoiceEngine* m_engine;
  webrtc::VoEBase* m_base;
  webrtc::VoECodec* m_codec;
  webrtc::VoEDtmf* m_dtmf;
  webrtc::VoEFile* m_file;
  webrtc::VoENetwork* m_network;
  webrtc::VoEVolumeControl* m_volume;
  webrtc::VoEExternalMedia* m_external;
  webrtc::VoERTP_RTCP* m_rtp;
  webrtc::VoEAudioProcessing* m_apm;
  webrtc::AudioDeviceModule* m_device;
  int m_layer;
  int m_ringtone_channel;
  int m_media_mask;
  int m_perchan_state;
  int m_perchan_bits;
  int m_perchan_channel;
  webrtc::voe::RingPlayer* m_ring;
  KsEpConfig* m_options = nullptr;
  // Temporary channels whose close thread has not ended: Terminate waits for them, since
  // they still use the engine's interfaces.
  std::mutex m_tmp_lock;
  std::condition_variable m_tmp_done;
  int m_tmp_pending = 0;
};

// The test tone in place of a channel's microphone: one 10 ms period at 8000 Hz of a sine
// (amplitude 9830.1) of the letter's frequency, repeated.
class EpiToneStream : public webrtc::InStream {
 public:
  explicit EpiToneStream(char letter);
  ~EpiToneStream() override = default;
  int Read(void* buf, size_t len) override;
  int Rewind() override { return -1; }
  static int Frequency(char letter);

 private:
  int16_t m_period[80];
};

// The record path with $DN and $ID replaced by the texts (characters outside letters,
// digits, '+', '-', '.' and '_' turned into '_'); false when the result holds ".." as a
// path part.
bool ksept_record_path(const char* pattern, const char* dn, int call_id, CKSString* out);

// The media-tap object handed to the engine; it passes every frame to the endpoint core.
webrtc::VoEMediaProcess* ksept_voe_media_process();

// Opens the voice engine's persistent device channel when one is configured; 0.
int ksept_perchan_open(KSeptVoiceEngine* voice);
// True when the leg bound to the channel has its audio started.
bool ksept_voe_audio_started(int channel);
// The call id of the channel's leg, -1 when none is bound (engine threads).
int ksept_voe_call_of_channel(int channel);
// The shared transport of every leg's channel.
webrtc::Transport* ksept_voe_transport();
// The observer registered with the audio device module.
webrtc::AudioDeviceObserver* ksept_voe_observer();
// Where the start thread and the device observer report (ks_device_local_audio_started
// unless a test replaced it).
typedef void (*ksept_audio_report_t)(int started, int failed, int error);
void ksept_voe_set_audio_report(ksept_audio_report_t report);
// How the deferred channel delete is timed: a ConnLib timer on the main loop unless a
// test replaced it.
typedef void (*ksept_voe_defer_t)(int ms, void (*callback)(void*), void* data);
void ksept_voe_set_defer(ksept_voe_defer_t defer);
