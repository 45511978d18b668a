// The glue to the voice engine that the endpoint engine embeds: the engine and its
// sub-interfaces, the audio layer setting with its persistent device channel, the voice
// channels of the audio legs (set-up, the audio start thread, stop and deferred delete),
// packet routing back to the legs, device errors, microphone and speaker controls, the
// ring-tone channel, the keep-alive thread and DTMF. The engine comes from platform/voice:
// our own (the default), or the null one where ksept_voice_use_real_engine(false) asked for
// it. With no layer configured and no sound server answering at Init, our own engine plays
// through the paced dummy device.
//
// Init and Terminate run on the thread that initialises the endpoint; channel set-up, stop
// and release on the main loop; ring tones, volume and mute on any API thread.
#pragma once
#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "common2/src/base/CKSString.h"
#include "platform/voice/webrtc_voice.h"

class CKThread;
class KSeptCodec;
class KsEpConfig;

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
// Our own engine (true, the default) or the null one (false: tests whose sound server is a
// fake behind the null engine's devices) for engines initialised later.
void ksept_voice_use_real_engine(bool real);

class KSeptVoiceEngine {
 public:
  KSeptVoiceEngine();
  virtual ~KSeptVoiceEngine();
  KSeptVoiceEngine(const KSeptVoiceEngine&) = delete;
  KSeptVoiceEngine& operator=(const KSeptVoiceEngine&) = delete;

  // Creates the engine, its sub-interfaces and the audio device module of the configured
  // layer (option webrtc_audio_layer, else KCTI_AUDIO_LAYER; neither: the sound server's
  // device, or the dummy one when no server answers); 0 or -1.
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

  // The ring-tone channel: the WAV file played locally, looped, on the engine's playout
  // device, its samples scaled; true when it plays (a tone that plays is replaced). The
  // channel's playout stops 500 ms after StopRingtone unless another tone comes first.
  // Any thread: the close timer's steps go to the main loop.
  bool PlayRingtone(const char* file, double scaling);
  void StopRingtone();
  int RingtoneChannel() const { return m_ringtone_channel; }
  // Main loop: arm (KSEPT_RING_ARM) or cancel (KSEPT_RING_CANCEL) the close timer, and
  // the timer's expiry.
  void RingTimerStep(int step);
  void OnRingTimer();
  bool KeepaliveRunning() const { return m_keepalive != nullptr; }
  // Out of band, 160 ms, 10 dB; the engine's answer.
  int SendTelephoneEvent(int channel, int event_code);
  int LastError();

 private:
  void StartMediaTexts(int channel, KSeptVoiceLeg* leg);
  void RingStep(int step);
  void JoinRingThreads();
  static int RingStartMain(void* self);
  static int RingCloseMain(void* self);
  static int KeepaliveMain(void* self);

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
  // Ring tone: the threads and timer id under m_ring_lock; m_ringing from PlayRingtone to
  // StopRingtone, so that a close timer that fires late leaves a new tone playing.
  std::mutex m_ring_lock;
  CKThread* m_ring_start = nullptr;
  CKThread* m_ring_close = nullptr;
  uint32_t m_ring_timer = 0;
  bool m_ringing = false;
  bool m_ring_open = false;  // playout started and its close not yet begun
  // The keep-alive thread and what stops it.
  CKThread* m_keepalive = nullptr;
  std::mutex m_keepalive_lock;
  std::condition_variable m_keepalive_wake;
  bool m_keepalive_run = false;
  // Which Init of which engine the timers were armed for: a timer that fires after
  // Terminate finds another epoch and leaves the engine alone.
  uint64_t m_epoch = 0;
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

// Steps of the ring tone's close timer.
enum { KSEPT_RING_ARM = 1, KSEPT_RING_CANCEL = 2 };
// Main loop: a ring-tone timer step posted by another thread (opcode 'r').
void ksept_voe_ring_step(int step);
// The audio state of the leg bound to the channel, -1 when none is bound.
int ksept_voe_audio_state(int channel);
// Called by the start thread before it takes the voice-engine lock (tests hold it there).
typedef void (*ksept_voe_start_gate_t)(int channel);
void ksept_voe_set_start_gate(ksept_voe_start_gate_t gate);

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
