// The endpoint engine: one object per process that owns what the accounts and calls
// share: the voice and video engine glue, the start-up configuration (log categories,
// local addresses, SIP and RTP port ranges, timeouts, TLS and SRTP), the codec list, the
// selected devices, the port bitmap of SIP listeners and RTP legs, and the main loop's
// start and stop. Accounts and calls reach it through KSeptBase::Instance.
//
// ksBase is the concrete engine: its hooks forward to the endpoint API object.
//
// Construction, configuration, Start and Stop run on the GUI thread; the local-address
// check on the main loop. The settings are written only then and read without locks.
#pragma once
#include <stdint.h>

#include <atomic>
#include <vector>

#include "common2/src/base/CKSString.h"
#include "core/SmDoNotCopy.h"
#include "core/ks_events.h"
#include "core/ks_settings.h"
#include "core/KSeptVideo.h"
#include "media/KSeptVideoEngine.h"
#include "media/KSeptVoiceEngine.h"
#include "media/ksept_codecs.h"
#include "media/sm_codec.h"

class KSeptAccount;
class KSeptCameraSource;
class KSeptSIPconn;
class KSeptTraceCallback;
struct KSeptDevEntry;
struct KSeptVoiceLeg;
class KsEndpointCore;
class KsEpConfig;
class KsLogger;
struct XKVList;

// Engine states.
enum {
  KSEPT_CONFIGURED = 0,
  KSEPT_STARTED = 1,
  KSEPT_CONFIG_FAILURE = 4,
  KSEPT_ADDRESS_PENDING = 5,
  KSEPT_NOT_CONFIGURED = 6,
};

// The TLS texts the SIP stack reads (process-wide).
struct ks_tls_texts {
  CKSString sec_protocol;
  CKSString certificate;
  CKSString certificate_key;
  CKSString trusted_ca;
  CKSString cipher_list;
  CKSString tls_crl;
  CKSString tls_target_name_check;
};
extern ks_tls_texts ks_tls_settings;
// The SRTP mode of use_srtp (0xA until parsed).
extern std::atomic<int> ks_srtp_mode;
// Transaction time-outs in ms (timer F and the INVITE's); 0 keeps the stack's 32 s.
extern std::atomic<int> ks_sip_timer_f_ms;
extern std::atomic<int> ks_sip_invite_timeout_ms;
// Client-side port range of outgoing SIP TCP connections; 0 when not set.
extern std::atomic<int> ks_tcp_port_min;
extern std::atomic<int> ks_tcp_port_max;
// DTMF digits are logged as "x".
extern std::atomic<bool> ks_dtmf_log_filter;
// The three minimum intervals between the media layer's RTP trace lines, and its dump switch.
extern std::atomic<int> ks_rtp_trace_interval[3];
extern std::atomic<bool> ks_rtp_trace_detail;
// The rtpt level itself (0..5): the codec traces write at 4 and 5.
extern std::atomic<int> ks_rtp_trace_level;

class KSeptBase : private SmDoNotCopy {
 public:
  KSeptBase(KsLogger* logger, KsEpConfig* options);
  virtual ~KSeptBase();

  // Hooks (ksBase forwards 4..8 to the API object).
  virtual int OnAccountCreated(KSeptAccount* account);
  virtual void OnAccountDeleted(int account_id);
  virtual void OnSessionEvent(ks_session_event* event, KSeptSIPconn* call);
  virtual void OnConnectionEvent(ks_connection_event* event);
  virtual void OnDeviceEvent(ks_device_event* event);
  virtual void OnIncomingInfo(KSeptSIPconn* call, const char* content_type, const char* body);
  virtual void OnRendererFrame(int renderer_id, const void* frame, int size);
  virtual void OnLocalVideo(int capture_id, int width, int height);

  static KSeptBase* Instance();

  void InitEngines();
  int Configure(const ks_endpoint_settings* settings);
  int SetTlsSettings(const ks_endpoint_settings* settings);
  int SetSrtpMode(const char* text);
  int Start();
  void Stop();
  void ReleaseAllAccounts();
  void DeleteAllCalls();
  // 1 usable (states 0 and 1), 0 state 4, -1 otherwise.
  int CheckLocalAddress();
  void SelectLocalAddress();
  int AllocateSIPport(int tls);
  // Test-and-set of a port's bit: true when it was free (and is now taken).
  bool TakePort(int port);
  void ReleaseRTPport(int port);
  static KSeptVoiceEngine* GetVoiceEngine();
  static KSeptVideoEngine* GetVideoEngine();

  // The codec list (codecs are set from a list text).
  int SetCodecs(const char* text);
  XKVList* CodecList() const { return m_codecs; }
  uint32_t CodecMask() const { return m_codec_mask; }

  // Devices by the device list's ids (1000 and 2000: the system's default input and
  // output). SetDevice: 0 or -1; GetDevice (kind 1, 2 or 4): the id, or -1 when none is
  // selected or its device is gone. Run on the API caller's thread or the main loop.
  int SetDevice(int device_id, const void* capture_options = nullptr);
  int GetDevice(int kind);
  int SetRingDevice(int device_id);
  int GetRingDevice();
  void ReleaseDevice();
  // 0..100; 0, or -1 outside.
  int RingerVolume(int volume);
  int GetRingerVolume() const { return m_ringer_volume; }
  double RingerScale() const { return m_ringer_scale; }
  bool RingSwitch() const { return m_ring_switch != 0; }
  // Retries failed audio (direction bits 1 recording, 2 playout).
  void RestartFailedAudio(int bits);
  uint32_t FailedAudio() const { return m_failed_audio; }
  // The device-failure handling of ks_device_init_failed and ks_device_local_audio_started.
  void OnDeviceInitFailed(int mask);
  void OnLocalAudioStarted(int started, int failed, int error);
  void SetLegAdded() { m_leg_added = 1; }
  void OnRetryTimer();
  void CancelRetryTimer();
  // The follow-ups of a device scan (forgotten devices, re-selection, "E").
  void OnDevicesScanned(int changes, int mode);
  webrtc::VoEHardware* VoiceHardware() const { return m_voe_hw; }

  // Gain control, echo control and noise suppression from agc_mode, echo_control and
  // noise_suppression (the voice glue calls it when it sets up audio).
  void SetAudioProcessing();

  // The audio media legs whose audio the device failure handling stops and starts again.
  // Adding one lets the next recording or playout failure be retried. Main loop.
  void AddRTPconn(KSeptVoiceLeg* leg);
  void RemoveRTPconn(KSeptVoiceLeg* leg);

  // Ring tones: kind 1 ringing (ringing_file), 2 ringback (ringback_file); a timeout of
  // 1 ms or more stops the tone. Any thread; the timer is armed on the main loop.
  void StartRingtone(int kind, int timeout_ms);
  void StopRingtone();
  int RingKind() const { return m_ring_kind; }
  // Moves playout to the ringer when ringing_enabled asks for it and rings.
  void RingingPolicy(int timeout_ms);
  // An incoming call rings: false when another call is in use.
  bool OnRinging(KSeptSIPconn* call);
  // 0, or -1 when a call is in use.
  int PlayRinger(int timeout_ms);
  // The ring-tone timer step on the main loop (0: delete only).
  void OnRingTimerStep(int timeout_ms);
  void OnRingTimer();
  // The engine's steps of the main loop's 'W'.
  void OnLoopStep(int step, int argument);
  // Stops the audio of every leg whose audio runs (main loop).
  void StopRunningAudio();

  // Video: the camera by the device list's entry, capture, viewports and renderers of the
  // local picture (leg null) or of a leg's channel.
  int SetCamera(const KSeptDevEntry& camera, const ks_capture_format* wanted);
  int AllocateCaptureDevice(int camera_id, const char* unique_id);
  void ReleaseCaptureDevice();
  int StartCapture(const ks_capture_format* wanted);
  // Starts capture with the active capability, connecting the video legs; 0 or -1.
  int StartTheCapture();
  int StopCapture();
  int PauseCapture();
  int ResumeCapture(const ks_capture_format* wanted);
  int GetCaptureState();
  int NumberOfCapabilities(int camera_id);
  int GetCapability(int camera_id, int index, ks_capture_format* out);
  int AddViewport(KSeptVideoLeg* leg, const ks_viewport* viewport);
  int ChangeViewport(KSeptVideoLeg* leg, const ks_viewport* viewport);
  int RemoveViewport(KSeptVideoLeg* leg, bool forget);
  int AddRenderer(KSeptVideoLeg* leg, webrtc::RawVideoType format);
  int RemoveRenderer(KSeptVideoLeg* leg, bool delete_it);
  void AddRendererFiltered(KSeptVideoLeg* leg, bool re_add);
  void AttachRenderer(KSeptVideoLeg* leg);
  void AttachCapture(KSeptVideoLeg* leg, int channel);
  void DetachCapture(KSeptVideoLeg* leg, int channel);
  // The capability capture runs with (null: the engine's choice).
  const webrtc::CaptureCapability* ActiveCapability() const { return m_active_cap; }
  // The format the send codecs follow: the active capability, else what the engine's
  // choice delivered at the last start of the allocated camera; null without either.
  const webrtc::CaptureCapability* CaptureFormat() const {
    return m_active_cap ? m_active_cap : m_have_started_cap ? &m_started_cap : nullptr;
  }
  int CaptureId() const { return m_capture; }
  int CameraId() const { return m_camera; }
  KSeptVideoLeg* VideoLegs() const { return m_video_legs; }
  // The camera's entry went away at a scan.
  void OnCameraGone();

  int State() const { return m_state; }
  int IpPreference() const { return m_ip_versions; }
  int SipPortMin() const { return m_sip_port_min; }
  int SipPortMax() const { return m_sip_port_max; }
  int RtpPortMin() const { return m_rtp_port_min; }
  int RtpPortMax() const { return m_rtp_port_max; }
  int RtpInactivityMs() const { return m_rtp_inactivity_ms; }
  const CKSString& PublicAddress() const { return m_public_address; }
  const CKSString& LocalAddressText() const { return m_local_text; }
  bool Started() const { return m_started; }
  KsLogger* Logger() const { return m_logger; }
  KsEpConfig* Options() const { return m_options; }
  uint32_t TraceFilter() const { return m_trace_filter; }
  int CategoryLevel() const { return m_ksept_level; }

  // The local-address timer's period.
  static constexpr int kAddressCheckMs = 10240;

 protected:
  // Chooses the capability of the camera for the wanted format (which learns the choice).
  bool ChooseCapability(int camera_id, ks_capture_format* wanted);
  bool DiffersFromActive(const ks_capture_format& wanted) const;
  void StartCaptureWithRenderers(const ks_capture_format* wanted);
  // The render id of the leg's channel or of the capture; -1 with the line logged.
  int RenderTarget(const char* operation, KSeptVideoLeg* leg, int level);
  void ArmRingTimer(int timeout_ms);
  // Selects an output for playout (the speaker); 0 or -1.
  int SetPlayout(int id, int engine_index, const char* name);
  // Chooses the family again; false when none works.
  bool ChooseFamily();
  void ArmAddressTimer();

  uint32_t m_address_timer;
  XKVList* m_codecs;
  uint32_t m_codec_mask;
  int m_microphone;
  int m_speaker;
  int m_ringer;
  int m_speaker_restore;
  int m_camera;
  int m_capture;
  uint8_t m_capture_active;
  uint8_t m_capture_paused;
  uint8_t m_ring_switch;
  uint32_t m_failed_audio;
  uint32_t m_retry_timer = 0;
  int m_leg_added;
  int m_ringer_volume;
  double m_ringer_scale;
  uint32_t m_ring_timer;
  std::atomic<int> m_ring_kind;
  // The audio media legs (main loop).
  std::vector<KSeptVoiceLeg*> m_audio_legs;
  // Video: the active capability (owned), the local picture's renderer and viewport copy,
  // the legs with a video channel, the capture filter.
  webrtc::CaptureCapability* m_active_cap = nullptr;
  // What the camera delivered when it last started (kept until it is released).
  webrtc::CaptureCapability m_started_cap;
  bool m_have_started_cap = false;
  KSeptXrenderer* m_local_renderer = nullptr;
  ks_viewport* m_local_viewport = nullptr;
  KSeptVideoLeg* m_video_legs = nullptr;
  KSeptViEfilter* m_capture_filter = nullptr;
  KsEpConfig* m_options;
  int m_sip_port_min;
  int m_sip_port_max;
  int m_ip_versions;
  int m_rtp_port_min;
  int m_rtp_port_max;
  int m_rtp_inactivity_ms;
  std::atomic<int> m_state;
  CKSString m_public_address;
  CKSString m_local_text;
  bool m_started;
  KSeptVoiceEngine m_voice;
  webrtc::VoEAudioProcessing* m_voe_apm;
  webrtc::VoEHardware* m_voe_hw;
  webrtc::VoERTP_RTCP* m_voe_rtp;
  webrtc::VoENetEqStats* m_voe_neteq;
  KSeptTraceCallback* m_trace;
  KSeptVideoEngine m_video;
  KSeptCameraSource* m_cameras;
  webrtc::ViEBase* m_vie_base;
  webrtc::ViECapture* m_vie_capture;
  webrtc::ViECodec* m_vie_codec;
  webrtc::ViEExternalCodec* m_vie_external;
  webrtc::ViEImageProcess* m_vie_image;
  webrtc::ViENetwork* m_vie_network;
  webrtc::ViERender* m_vie_render;
  webrtc::ViERTP_RTCP* m_vie_rtp;

  KsLogger* m_logger;
  int m_ksept_level;
  uint32_t m_trace_filter;
  bool m_singleton;
};

class ksBase : public KSeptBase {
 public:
  ksBase(KsEndpointCore* api, KsLogger* logger, KsEpConfig* options);
  ~ksBase() override;

  void OnConnectionEvent(ks_connection_event* event) override;
  void OnDeviceEvent(ks_device_event* event) override;
  void OnIncomingInfo(KSeptSIPconn* call, const char* content_type, const char* body) override;
  void OnRendererFrame(int renderer_id, const void* frame, int size) override;
  void OnLocalVideo(int capture_id, int width, int height) override;

 private:
  KsEndpointCore* m_api;
};

// The ringtone gain of a ringer volume (0..100): 4^(v/50-1) + 0.25*(v/50-1) + 0.000001,
// limited to 0..10.
double ks_ringer_scale(int volume);
// The voice engine's recording and playout device indexes last applied (-2: none yet).
int ks_applied_recording_index();
int ks_applied_playout_index();

// The device events of the main loop's 'E' and 'F' (bits 1 microphone, 2 speaker, 4 camera)
// and the audio start report of the voice engine's start threads.
void ks_device_list_changed(int mask);
void ks_device_init_failed(int mask);
void ks_device_local_audio_started(int started, int failed, int error);
// The main loop's "V": starts capture with the active capability.
int start_the_capture();

// ConnLib's start-up as the configuration asks (provider, debug switch).
int ks_conn_startup();
// The I/O model and debug switch that Initialize read ("x-conn-provider", "x-conn-debug").
void ks_conn_set_model(int model, int debug);
int ks_conn_model();
// The model of an x-conn-provider text: default 0, select 1, poll 2, queue 3,
// asyncselect 4, epoll 7, anything else 5.
int ks_conn_model_from_text(const char* text);
