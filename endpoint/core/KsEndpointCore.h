// The endpoint API object: what a front end drives the endpoint through. It owns the
// engine (ksBase), the logger and configuration it was given, and the list of the
// application's connections. Its virtual operations are the endpoint's outgoing events
// and hooks, which the front ends override; the plain operations are lock-aware queries
// and settings on codecs, devices, volumes, calls and statistics.
//
// One API object per process. Initialize, Start, Release and Shutdown run on the GUI
// thread; the queries on the GUI thread or the main loop (HTTP connector, control link).
#pragma once
#include <stdint.h>

#include <mutex>
#include <vector>

#include "common2/src/base/CKSString.h"
#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "core/KSeptVideo.h"
#include "core/ks_events.h"
#include "core/ks_call_statistics.h"

class KsConnection;
class ksBase;
struct XKVList;

class KsEndpointCore : public IKsLoggerOwner, public IKsConfigOwner {
 public:
  KsEndpointCore();
  virtual ~KsEndpointCore();
  KsEndpointCore(const KsEndpointCore&) = delete;
  KsEndpointCore& operator=(const KsEndpointCore&) = delete;

  // The installed object; a plain one is made on first use when none was installed.
  static KsEndpointCore* Instance();
  // Installs (or with null removes) the process's API object.
  static void SetInstance(KsEndpointCore* api);

  // Life cycle.
  int Initialize(KsLogger* logger, KsEpConfig* config);
  int Start();
  void Release();
  void Shutdown();

  // Virtual operations (hooks and events).
  virtual KsConnection* CreateConnection();
  virtual int SelectHeadset(KsXML* devices);
  virtual int SelectRinger();
  virtual int SelectCamera();
  virtual void OnAudioFrame(int direction, int16_t* samples, int count, int rate, int stereo);
  virtual void OnMediaProcess(int channel, int call_id, int type, int16_t* samples, int count, int rate, int stereo);
  virtual void OnLocalVideo(int capture_id, int width, int height);
  virtual void OnRendererFrame(int renderer_id, const void* frame, int size);
  virtual void on_connection_event(ks_connection_event* event);
  virtual void on_session_event(ks_session_event* event);
  virtual void on_device_event(ks_device_event* event);
  virtual void OnIncomingInfo(int call_id, const char* content_type, const char* body);
  virtual KsLogger* GetLogger();
  virtual KsEpConfig* GetConfig();
  virtual const char* SetSdpIdentity();
  virtual void OnText(const char* text);
  virtual int KSeptTimer(int tick_ms);
  virtual void OnStopWait();
  virtual void OnLoopStopping();
  virtual XKVList* CtrlQuery(const char* name, int account_id, XKVList* request);
  virtual XKVList* CallStateReply(int code, int call_id, const char* expected_receive);
  virtual void MoveLink(int previous_link, int account_id);

  // Connection list (has its own lock: the GUI thread changes it while the main loop reads).
  void AddConnection(KsConnection* connection);
  void RemoveConnection(KsConnection* connection);
  // mode 0 account id, 1 connection id, above 1 a call id.
  KsConnection* FindConnection(int value, int mode);
  void CloseAllConnections(int skip);
  // How many connections are in either state.
  int CountConnections(int state_a, int state_b);
  void DetachLogger(KsLogger* logger) override;
  void DetachConfig(KsEpConfig* config) override;
  void OnConfigChanged(KsEpConfig* config, const char* path, const char* text, int value) override;
  int HeadsetStatus() override { return m_headset_status; }

  // Codecs.
  int SetCodecsFromConfig(KsEpConfig* config);
  int SetCodecs(const char* text);
  // 1001 any audio codec, 1005 any video codec, else the codec id.
  bool HasCodec(int code);

  // Devices (the device list's ids; 1000 and 2000 the system's defaults). The lists are
  // read under the device list's lock.
  int GetHeadsetStatus();
  // Kinds 1 inputs, 2 outputs, 3 sets, 4 cameras; rescans first when the lists are stale.
  int GetDeviceCount(int kind);
  // 0, or 4 when the index is out of range.
  int GetDeviceInfo(int kind, int index, CKSString* name, int* id);
  int GetCurrentDevice(int kind);
  int SetDevice(int device_id, int options);
  int SetDevice(int device_id, const ks_capture_format* options);
  int GetRingDevice();
  int SetRingDevice(int device_id);
  int ReleaseDevice(int kind);
  int SelectDevicesFromConfig(int flags);
  int GetRingerVolume();
  int SetRingerVolume(int volume);
  // The device-change notices of the front ends: 7 a general change, 0x8000 arrival and
  // 0x8004 removal with lparam pointing at the device interface's UTF-16 name.
  int on_WM_DEVICECHANGE(uintptr_t wparam, intptr_t lparam);
  // Retries the audio of the failed kinds in mask (1 input, 2 output) on the main loop,
  // which owns the failed-audio state and the legs; nothing without an engine.
  int RestartFailedAudio(int mask);
  // Opens the device manager's monitor (the window is not used); 0 or 4.
  int RegisterDeviceNotifications(void* window);

  // Volumes and mute.
  int GetMute(int call_id);
  int SetMute(int mute, int call_id);
  int GetSpeakerMute();
  int SetSpeakerMute(int mute);
  int GetMicVolume(int direction);
  int SetMicVolume(int volume, int direction);
  int GetSpeakerVolume(int call_id);
  int SetSpeakerVolume(int volume, int call_id);
  int SetExternalMediaMask(int mask);
  // Video (0 or 4). Call ids of 0 or less name the local picture; a call without a video
  // leg answers 4, an unknown call 2. Renderers take a raw picture type.
  int StartCapture(const ks_capture_format* options);
  int ResumeCapture(const ks_capture_format* options);
  int PauseCapture();
  int StopCapture();
  // 1 capturing, 2 paused, 0 neither, -1 without engine.
  int GetCaptureState();
  // The camera's number of capabilities (-1 unknown); one of them (0 or 4).
  int GetCaptureCapabilityCount(int camera_id);
  int GetCaptureCapability(int camera_id, int index, int* width, int* height, int* fps, int* raw);
  int AddViewport(int call_id, const ks_viewport* viewport);
  int ChangeViewport(int call_id, const ks_viewport* viewport);
  int RemoveViewport(int call_id);
  int AddRenderer(int call_id, int format);
  int RemoveRenderer(int call_id);

  // Calls.
  int GetActiveCall();
  int FindCallByState(int account_id, const char* letters);
  int FindCallByDialogRef(int account_id, const char* reference);
  // 0 and copies of the call's cached records (either may be null), refreshed first
  // while the call lasts; 4 and zeroed records when the call was never cached.
  int GetCallStatistics(int call_id, ks_call_statistics* audio, ks_call_statistics* video);
  CKSString GetAudioCodecText(int call_id);
  CKSString GetSDPtext(int call_id);
  CKSString GetSIPmessage(const char* key, int index);
  CKSString GetSIPmessageByName(const char* key, const char* name);
  // The call whose history a control-link request names: "id", else "ps" by state, else
  // "dlg" ("dev" the account's own history, else a dialog reference), else the letters.
  int FindHistoryCall(XKVList* request, int account_id, const char* letters);

  ksBase* Engine() const { return m_engine; }

 protected:
  template <typename Op>
  int VideoOperation(int call_id, Op op);
  // The microphone/speaker patterns (or the headset); the bits selected.
  int SelectAudio(KsXML* section, int flags);

  int m_headset_status;
  // The kinds the last SelectDevicesFromConfig selected.
  int m_selected_kinds = 0;
  std::mutex m_connections_lock;
  std::vector<KsConnection*> m_connections;
  ksBase* m_engine;
  KsLogger* m_logger;
  KsEpConfig* m_config;
};

// The statistics cache (12 entries, under mxCall).
constexpr int KS_STATS_CACHE_SIZE = 12;
// Refreshes the call's entry when missing or older than 6 ms; takes mxCall.
void ks_refresh_call_statistics(int call_id);
class KSeptSIPconn;
// Stores the call's records under mxCall (also called by the call at its end).
void ks_store_call_statistics(int call_id, KSeptSIPconn* call);
// Empties the cache (tests).
void ks_clear_call_statistics();
// The status reply of the control link: the code as a key-only pair, then "st".
XKVList* ks_ctrl_reply_status(int code, const char* text);
// The control link's reply 200 with "id".
XKVList* ks_ctrl_reply_id(int id);
// A reply with the code, "id" when above 0 and the list under its name (taken over).
XKVList* ks_ctrl_reply_list(int code, int id, const char* name, XKVList* list);
// The product word ("KSept") and version text that SetSdpIdentity set for the SDP
// descriptions (empty before).
void ks_sdp_identity(const char** product, const char** version);
// Appends one codec's value part: "=(pt=%d,fmtp='%s')", "=(pt=%d)", "=(fmtp='%s')" or nothing.
void ks_codec_params_text(CKSString* out, int payload_type, const char* fmtp);
