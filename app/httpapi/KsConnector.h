// The endpoint object of connector mode: an endpoint core that an agent-desktop
// application drives over the HTTP channel. It keeps the DN list a registration gave,
// opens one connection per DN when the front end restarts the core, supervises the
// client with the ping timer, ends the program through the exit timer, and reports to
// the front end through four C callbacks.
//
// Threads: Initialize, StartChannel, StopCore, StopChannel and the tray queries run on the
// front end's (GUI) thread; the services, timers and core events on the main loop. The
// few fields the tray reads are atomics; the rest belongs to the main loop, which the
// GUI thread only enters through ks_mlc_call once the loop runs.
#pragma once

#include <atomic>

#include "IKsChannel.h"
#include "IKsConnServices.h"
#include "KsConnectorTables.h"
#include "common2/src/base/CKSString.h"
#include "common2/src/base/xkvlist.h"
#include "endpoint/core/KsEndpointCore.h"

struct ks_connector_event {
  int32_t type;  // 1 initialised, 2 channel started or core restarted, 3 device or mute change
  int32_t value;
};

extern "C" {
// Each callback gets the request code (int) or the event record, then its context value.
typedef void (*ks_exit_application_handler_t)(int* code, int context);
typedef void (*ks_connection_event_handler_t)(ks_connection_event* event, int context);
typedef void (*ks_session_event_handler_t)(ks_session_event* event, int context);
typedef void (*ks_connector_event_handler_t)(ks_connector_event* event, int context);

void ks_set_exit_application_handler(ks_exit_application_handler_t handler, int context);
void ks_set_connection_event_handler(ks_connection_event_handler_t handler, int context);
void ks_set_session_event_handler(ks_session_event_handler_t handler, int context);
void ks_set_connector_event_handler(ks_connector_event_handler_t handler, int context);
}

// Exit request codes.
enum { KS_EXIT_QUIT = 0, KS_EXIT_RESTART_CORE = 1 };
// Channel states.
enum { KS_CHANNEL_NOT_STARTED = 0, KS_CHANNEL_CORE_FAILED = 1, KS_CHANNEL_FAILED = 2, KS_CHANNEL_RUNNING = 3 };

class KsConnector : public KsEndpointCore, public IKsChannelEvents, public IKsConnServices {
 public:
  explicit KsConnector(KsLogger* logger);
  ~KsConnector() override;

  // Front end (GUI thread).
  int Initialize(KsEpConfig* config, IKsChannel* channel);
  int StartChannel(bool restart, KsLogger* logger);
  void StopCore();
  void StopChannel();
  int GetChannelState() const { return m_channel_state; }
  bool IsLoggingChanged() const { return m_logging_changed; }
  int GetConnectionsState() const { return m_aggregate_state; }
  // As last read from the configuration (at each channel start and option update).
  bool IsHeadsetRequired() const { return m_headset_required; }

  // Core events.
  void on_connection_event(ks_connection_event* event) override;
  void on_session_event(ks_session_event* event) override;
  void on_device_event(ks_device_event* event) override;
  virtual void on_connector_event(int type, int value);
  void OnChannelEvent(int event) override;

  // GET services.
  XKVList* Ping() override;
  CKSString GetDnSIP() override;
  CKSString GetServerSIP() override;
  XKVList* GetOptions() override;
  int GetPingPeriod() override;
  CKSString GetVersionNumber() override;
  XKVList* GetSIPEndpointParameters() override;
  bool GetIsHeadsetAvailable() override;
  bool GetIsMicrophoneMuted() override;
  int GetSpeakerVolume() override;
  int GetMicrophoneVolume() override;
  bool GetIsSpeakerMuted() override;
  int GetNbActiveCalls() override;
  bool GetIsEndpointActive() override;
  CKSString GetSpeakerName() override;
  CKSString GetMicrophoneName() override;
  const KsConnOperation* GetResult() override;
  XKVList* CurrentSession() override;
  bool Login(const char* authorization) override;
  XKVList* GetActiveCallUUIDs() override;

  // POST services.
  void Dispose() override;
  bool MuteMicrophone() override;
  bool UnmuteMicrophone() override;
  bool MuteSpeaker() override;
  bool UnmuteSpeaker() override;
  void SetOptions(XKVList* options) override;
  void SetPingPeriod(int ms) override;
  void SetSIPEndpointParameters(XKVList* parameters) override;
  void SetSpeakerVolume(int percent) override;
  void SetMicrophoneVolume(int percent) override;
  bool RegisterDn(const char* addresses, const char* users) override;
  bool UnregisterDn() override;
  bool Stream(KsConnOperation* operation) override;
  void SetResult(KsConnOperation* operation) override;
  void ReleaseActiveCallsUUIDs(const char* uuids) override;

  // Used by the services and the timers.
  void StartPingTimer(bool immediate);
  void StopPingTimer();
  // arm_exit false: a new registration's, whose restart must not be followed by a quit.
  bool LocalUnregisterDn(bool arm_exit = true);
  // On the main loop it asks the calls; elsewhere (the tray) it gives the last answer.
  bool IsMicrophoneMuted();
  XKVList* GetRemainingCallUUIDs(bool return_list);
  void SetSIPEndpointOutParameterString(const char* key, const char* value);
  const char* GetEndpointParameter(const char* name);
  const CKSString& GetUserAgent() const;
  void UpdateOptions();
  // The quoted items of both texts paired address -> user; none when the pairing fails.
  static XKVList* RegisterDnConnections(const char* addresses, const char* users);
  void ReleaseActiveSessions(const char* uuid);

  // Inspection for the front end's tests.
  uint32_t PingTimer() const { return m_ping_timer; }
  uint32_t ExitTimer() const { return m_exit_timer; }
  const CKSString& LoginToken() const { return m_login_token; }
  XKVList* DnList() const { return m_dn_list; }
  bool ConnectionsEnabled() const { return m_connections_enabled; }
  bool WaitingForHeadset() const { return m_waiting_headset; }
  KsConnectionMgr& Connections() { return m_connections_table; }
  KsSessionMgr& Sessions() { return m_sessions; }

 private:
  bool ReadHeadsetRequired();
  bool SetDevicesInformation();
  void StartDovaConnections();
  void EnableConnections();
  void EnableConnection(const char* address, const char* user, int index);
  void DisableConnections();
  void StartExitTimer();
  bool IsVQAlarmEnabled();
  void ReportChanges(XKVList* list, const char* who);
  void RefreshAggregate() { m_aggregate_state = m_connections_table.GetAggregateState(); }
  int ActiveSessions() { return m_sessions.GetActiveCount(); }
  bool OperationCommon(KsConnOperation* operation, const char* who, bool stream);
  static bool HasExitHandler();
  static void RequestExit(int code);
  static void OnPingTimer(void* data);
  static void OnExitTimer(void* data);

  std::atomic<int> m_channel_state{KS_CHANNEL_NOT_STARTED};
  std::atomic<bool> m_logging_changed{false};
  IKsChannel* m_channel = nullptr;  // owned from Initialize
  bool m_headset_changed = false;
  bool m_headset_available = false;
  CKSString m_microphone_name;
  int m_microphone_id = -1;
  CKSString m_speaker_name;
  int m_speaker_id = -1;
  std::atomic<bool> m_microphone_muted{false};
  bool m_mute_changed = false;
  bool m_vq_alarm_switch = false;
  bool m_vq_alarm = false;
  ks_call_statistics m_audio_stats{};
  int m_enabled_connections = 0;
  bool m_connections_enabled = false;
  XKVList* m_dn_list = nullptr;
  CKSString m_login_token;
  int m_ping_period = 1000;
  XKVList* m_options = nullptr;
  bool m_parameters_set = false;
  bool m_waiting_headset = false;
  XKVList* m_endpoint_parameters = nullptr;
  XKVList* m_out_parameters = nullptr;
  int m_change_bits = 0;
  bool m_enforce_headset = false;
  KsConnOperation* m_result = nullptr;
  KsConnectionMgr m_connections_table;
  KsSessionMgr m_sessions;
  uint32_t m_ping_timer = 0;
  uint32_t m_exit_timer = 0;
  int m_ping_counter = 0;
  int m_parameter_ping_counter = 0;
  std::atomic<int> m_aggregate_state{0};
  std::atomic<bool> m_headset_required{true};
};

// The program's version text taken at Initialize, and the user agent of the last
// channel start.
const CKSString& ks_connector_version();
