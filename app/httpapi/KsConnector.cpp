/*
 * Runs the endpoint's life cycle and relays its events to handlers that the host application
 * registers. Initialize stores the configuration and channel, StartChannel brings up the core and
 * then, on the loop, either the channel or the connections, and StopChannel takes it all down
 * again. While connections are open, a ping timer watches for a silent client and unregisters the
 * endpoint once no call is active. Connection, session and device events update the shared tables
 * and flags, and the out-parameters carry the resulting status as text.
 */
#include "KsConnector.h"

#include <stdint.h>
#include <string.h>

#include "KsHTTPChannel.h"
#include "common2/src/base/cmn_text.h"
#include "common2/src/conn/api/conn_connection.h"
#include "endpoint/core/KSeptMLC.h"
#include "endpoint/core/KsConnection.h"
#include "endpoint/core/KsXML.h"
#include "http_service.h"

namespace {

// The host's handlers, each with the context number handed back to it. They live outside the
// connector, so they can be set before one exists and survive its deletion. A null handler is
// skipped.
struct Callbacks {
  ks_exit_application_handler_t exit = nullptr;
  int exit_context = 0;
  ks_connection_event_handler_t connection = nullptr;
  int connection_context = 0;
  ks_session_event_handler_t session = nullptr;
  int session_context = 0;
  ks_connector_event_handler_t connector = nullptr;
  int connector_context = 0;
};
Callbacks g_callbacks;
CKSString g_version;
CKSString g_user_agent;

// The ping time-out used after an unregister, in place of one derived from the ping period.
const int kImmediatePingMs = 100;
const int kExitDelayMs = 500;

void call_exit(int code) {
  // The handler gets the address of a local copy, valid only during the call.
  if (g_callbacks.exit) g_callbacks.exit(&code, g_callbacks.exit_context);
}

}  // namespace

extern "C" {
void ks_set_exit_application_handler(ks_exit_application_handler_t handler, int context) {
  g_callbacks.exit = handler;
  g_callbacks.exit_context = context;
}
void ks_set_connection_event_handler(ks_connection_event_handler_t handler, int context) {
  g_callbacks.connection = handler;
  g_callbacks.connection_context = context;
}
void ks_set_session_event_handler(ks_session_event_handler_t handler, int context) {
  g_callbacks.session = handler;
  g_callbacks.session_context = context;
}
void ks_set_connector_event_handler(ks_connector_event_handler_t handler, int context) {
  g_callbacks.connector = handler;
  g_callbacks.connector_context = context;
}
}

// Empty until Initialize has run with a configuration. The reference stays valid, but its text
// changes with the next Initialize.
const CKSString& ks_connector_version() { return g_version; }

KsConnector::KsConnector(KsLogger* logger) {
  m_logger = logger;
  // Installed ahead of the first log call below, so that message can already reach it.
  if (logger) logger->Install();
  ks_log(KS_LOG_DEBUG, "KsConnector()\n");
  SetInstance(this);
}

KsConnector::~KsConnector() {
  // Both timers hold this object as their callback data, so they must be gone before its members
  // are.
  StopPingTimer();
  if (m_exit_timer) conn_delete_timer(m_exit_timer);
  m_exit_timer = 0;
  delete m_channel;
  m_channel = nullptr;
  if (m_dn_list) xkvlist_free(m_dn_list);
  if (m_options) xkvlist_free(m_options);
  if (m_endpoint_parameters) xkvlist_free(m_endpoint_parameters);
  if (m_out_parameters) xkvlist_free(m_out_parameters);
  delete m_result;
  // The connections go before the core forgets them.
  while (m_connections_table.GetFirstConnection()) m_connections_table.RemoveFirst();
  if (Instance() == this) SetInstance(nullptr);
}

int KsConnector::Initialize(KsEpConfig* config, IKsChannel* channel) {
  ks_log(KS_LOG_INFO, "KsConnector::Initialize()");
  m_config = config;
  // The connector owns the channel and deletes a replaced one. Passing the same pointer again
  // keeps it alive.
  if (m_channel && m_channel != channel) delete m_channel;
  m_channel = channel;
  g_version = config ? config->ProductVersion() : CKSString();
  // Gives a ping time-out of 10 seconds, as StartPingTimer waits ten periods.
  m_ping_period = 1000;
  m_parameters_set = false;
  m_waiting_headset = false;
  m_enforce_headset = false;
  on_connector_event(1, 0);
  return 0;
}

namespace {
// Carries the arguments to the loop and the status back. It lives on StartChannel's stack, so
// ks_mlc_call must have finished with it before that method goes on.
struct StartWork {
  KsConnector* self;
  IKsChannel* channel;
  int status;
};
}  // namespace

int KsConnector::StartChannel(bool restart, KsLogger* logger) {
  // The front end makes a new logger only when the logging options changed.
  KsLogger* use = restart && m_logging_changed && logger ? logger : (m_logger ? m_logger : logger);
  int status = KsEndpointCore::Initialize(use, m_config);
  ks_log(KS_LOG_INFO, "KsConnector::StartChannel(restart: %s) -- version: %s", restart ? "true" : "false",
         g_version.GetString());
  if (m_config) {
    const char* ua = m_config->GetTextOption(1);
    g_user_agent = ua ? ua : "";
    http_set_user_agent(g_user_agent);
  }
  m_headset_required = ReadHeadsetRequired();
  SetSIPEndpointOutParameterString("Status", "Initializing");
  SetSIPEndpointOutParameterString("EndpointStatus", "EndpointStatus_NotReady");
  SetSIPEndpointOutParameterString("IsPingMandatory", "false");
  m_vq_alarm_switch = IsVQAlarmEnabled();
  m_vq_alarm = false;
  m_change_bits = 0;
  // On a restart this moves Status on from "Initializing", to "Initialized" or "WaitingHeadset",
  // and settles whether StartDovaConnections may open connections.
  if (restart) SetDevicesInformation();
  ks_log(KS_LOG_DEBUG, "KsConnector KsEndpointCore::Start()");
  // A failed initialisation leaves no engine; Start then reports the failure.
  status = KsEndpointCore::Start();
  ks_log(KS_LOG_DEBUG, "KsConnector KsEndpointCore::Start() done");
  if (status != 0) {
    m_channel_state = KS_CHANNEL_CORE_FAILED;
    ks_log(KS_LOG_DEBUG, "KsConnector KsEndpointCore::Start() Failed -- status: %d", status);
  } else {
    ks_log(KS_LOG_DEBUG, "KsConnector::Started");
    // The loop runs now: what touches its sockets, timers and the connector's state
    // goes through it.
    StartWork work{this, m_channel, 0};
    // A first start only opens the channel. On a restart the channel is left as it is and the
    // connections are opened instead, with status staying 0.
    if (!restart) {
      ks_mlc_call(
          [](void* data) {
            StartWork* w = static_cast<StartWork*>(data);
            w->status = w->channel ? w->channel->Start(w->self, w->self) : KS_FAILURE;
          },
          &work);
      status = work.status;
      m_channel_state = status == 0 ? KS_CHANNEL_RUNNING : KS_CHANNEL_FAILED;
    } else {
      ks_mlc_call([](void* data) { static_cast<StartWork*>(data)->self->StartDovaConnections(); }, &work);
    }
  }
  // Sent after a failure too, so the event alone doesn't mean success; the returned status tells.
  on_connector_event(2, 0);
  return status;
}

void KsConnector::StopCore() {
  ks_log(KS_LOG_INFO, "KsConnector::StopCore()");
  // Releases the core alone: the channel, the ping timer and the connector's own lists are not
  // touched here.
  Release();
  ks_log(KS_LOG_DEBUG, "KsConnector::StopCore() done");
}

void KsConnector::StopChannel() {
  ks_log(KS_LOG_INFO, "KsConnector::StopChannel()");
  if (m_channel) {
    IKsChannel* channel = m_channel;
    // Stopped on the loop first and deleted only afterwards, so the loop is no longer inside the
    // channel when it goes.
    ks_mlc_call([](void* data) { static_cast<IKsChannel*>(data)->Stop(); }, channel);
    delete channel;
    m_channel = nullptr;
  }
  // The timers go with the library that Shutdown ends.
  ks_mlc_call(
      [](void* data) {
        KsConnector* self = static_cast<KsConnector*>(data);
        self->StopPingTimer();
        if (self->m_exit_timer) conn_delete_timer(self->m_exit_timer);
        self->m_exit_timer = 0;
        while (self->m_connections_table.GetFirstConnection()) self->m_connections_table.RemoveFirst();
      },
      this);
  // Comes last, because the two loop calls above still need the running loop.
  Shutdown();
}

bool KsConnector::ReadHeadsetRequired() {
  KsEpConfig* config = m_config;
  if (!config) return true;
  // A missing setting yields -1 and so counts as required; only an explicit 0 turns the headset
  // requirement off. No configuration also means required.
  return KsXML::GetInt(config->Section("policy", "device"), "use_headset", -1) != 0;
}

bool KsConnector::IsVQAlarmEnabled() {
  if (!m_config) return false;
  const char* v = KsXML::GetValue(m_config->Section("policy", "endpoint"), "vq_alarm_threshold");
  // Only the first character is tested: "35" switches the alarm on, while "0" or an empty value
  // leaves it off.
  return v && *v && static_cast<unsigned char>(*v) > '0';
}

// Returns whether the needed devices are present, which is not the same as the Status it sets.
// With a headset required but absent and m_enforce_headset false, it returns false yet sets
// "Initialized". Only enforcement leads to "WaitingHeadset", which holds back the connections.
bool KsConnector::SetDevicesInformation() {
  ks_log(KS_LOG_INFO, "SetDevicesInformation()");
  m_waiting_headset = false;
  bool result;
  m_headset_required = ReadHeadsetRequired();
  if (m_headset_required) {
    result = GetHeadsetStatus() == 1;
  } else {
    result = GetCurrentDevice(KS_DEVICE_SPEAKER) >= 1 && GetCurrentDevice(KS_DEVICE_MICROPHONE) >= 1;
  }
  if (!result && m_enforce_headset) {
    m_waiting_headset = true;
    SetSIPEndpointOutParameterString("Status", "WaitingHeadset");
  }
  if (!m_enforce_headset || result) SetSIPEndpointOutParameterString("Status", "Initialized");
  return result;
}

void KsConnector::StartDovaConnections() {
  ks_log(KS_LOG_INFO, "KsConnector::StartDovaConnections()");
  m_ping_counter = 0;
  m_parameter_ping_counter = 0;
  m_headset_available = GetHeadsetStatus() == 1;
  ks_log(KS_LOG_DEBUG, "StartDovaConnections() -- HeadsetStatus: %s", m_headset_available ? "true" : "false");
  // Leaves the connections closed; on_device_event opens them and starts the ping timer once the
  // headset appears.
  if (m_waiting_headset) return;
  EnableConnections();
  StartPingTimer(false);
}

void KsConnector::EnableConnections() {
  if (m_dn_list) {
    int i = 0;
    // Each key is a server address and its value the user. The position in the list picks the
    // connectivity set in the configuration, so the order matters: the second entry uses set 1.
    for (XKVPair* p = m_dn_list->first; p; p = p->next, ++i) {
      const char* user = xkvpair_type(p) == XKV_STRING ? xkvpair_string(p) : "";
      EnableConnection(xkvpair_key(p), user ? user : "", i);
      ++m_enabled_connections;
    }
  }
  m_connections_enabled = true;
}

void KsConnector::EnableConnection(const char* address, const char* user, int index) {
  ks_log(KS_LOG_INFO, "KsConnector::EnableConnection() -- Server: %s -- User: %s", address, user);
  KsXML* proxy = nullptr;
  KsXML* set = m_config ? m_config->GetConnectivitySetAt(index, &proxy) : nullptr;
  if (!set) {
    ks_log(KS_LOG_ERROR, "Configuration file error -- No connection found for connection %d", index);
    return;
  }
  // User, server, protocol and token must be in the configuration before open, which receives
  // these same sections.
  m_config->SetValue(set, "user", user, -1);
  m_config->SetValue(set, "server", address, -1);
  const char* protocol = GetEndpointParameter("SipEndpointTransportProtocol");
  if (protocol && *protocol) {
    m_config->SetValue(set, "protocol", protocol, -1);
    ks_log(KS_LOG_DEBUG, "connection option 'protocol' = %s", protocol);
  }
  if (!m_login_token.IsEmpty()) {
    if (proxy) m_config->SetValue(proxy, "jwt-token", m_login_token, -1);
    // The token is a credential, so the log shows only a mask.
    ks_log(KS_LOG_DEBUG, "proxy 'jwt-token' = %s", "*****");
  }
  KsConnection* connection = m_connections_table.AddConnection(CreateConnection());
  const int r = connection ? connection->open(set, proxy) : KS_FAILURE;
  RefreshAggregate();
  ks_log(KS_LOG_INFO, "Register connection is completed with result: %d", r);
}

void KsConnector::DisableConnections() {
  // A second call does nothing until EnableConnections has set the flag again.
  if (!m_connections_enabled) return;
  m_connections_enabled = false;
  // Asks for the first connection anew each round, since RemoveFirst takes the previous one out of
  // the table. The id is logged before that, while the pointer is still good.
  while (KsConnection* c = m_connections_table.GetFirstConnection()) {
    ks_log(KS_LOG_INFO, "KsConnector::DisableConnections() -- appConnID: %d", c->Id());
    ks_log(KS_LOG_DEBUG, "Connection Closed");
    m_connections_table.RemoveFirst();
  }
  m_enabled_connections = 0;
  RefreshAggregate();
}

// Drops everything the client set up: parameters, options, kept result, login token, then
// connections and DN list. Pointers are cleared as they are freed, so it can be called repeatedly.
// Without a DN list it still clears the rest and returns true, but arms no exit timer.
bool KsConnector::LocalUnregisterDn(bool arm_exit) {
  ks_log(KS_LOG_INFO, "LocalUnregisterDn");
  StopPingTimer();
  m_parameters_set = false;
  m_waiting_headset = false;
  if (m_endpoint_parameters) xkvlist_free(m_endpoint_parameters);
  m_endpoint_parameters = nullptr;
  if (m_out_parameters) xkvlist_free(m_out_parameters);
  m_out_parameters = nullptr;
  if (m_options) xkvlist_free(m_options);
  m_options = nullptr;
  delete m_result;
  m_result = nullptr;
  // The old timer was stopped above, otherwise this call would do nothing. When the new one fires
  // after 100 ms it resets the session ID, and goes no further if no options were set meanwhile.
  StartPingTimer(true);
  m_login_token.Empty();
  if (!m_dn_list) return true;
  DisableConnections();
  xkvlist_free(m_dn_list);
  m_dn_list = nullptr;
  if (arm_exit && g_callbacks.exit) StartExitTimer();
  return true;
}

void KsConnector::StartPingTimer(bool immediate) {
  ks_log(KS_LOG_INFO, "KsConnector::StartPingTimer()");
  // A running timer is kept, not restarted; to begin a fresh wait, call StopPingTimer first.
  if (m_ping_timer) return;
  // Ten periods in 64 bits: a period set from outside must not wrap the time-out.
  int64_t ms = immediate ? kImmediatePingMs : (m_ping_period < 1 ? 0 : static_cast<int64_t>(m_ping_period) * 10);
  if (ms < 1) return;
  // A period of 300000000 would give 3000000000, above what the int argument holds, so it is cut
  // to 2147483647.
  if (ms > INT32_MAX) ms = INT32_MAX;
  m_ping_timer = conn_set_timer(static_cast<int>(ms), &KsConnector::OnPingTimer, this);
}

void KsConnector::StopPingTimer() {
  ks_log(KS_LOG_INFO, "KsConnector::StopPingTimer()");
  if (!m_ping_timer) return;
  conn_delete_timer(m_ping_timer);
  m_ping_timer = 0;
}

void KsConnector::OnPingTimer(void* data) {
  KsConnector* self = static_cast<KsConnector*>(data);
  ks_log(KS_LOG_WARN, "Ping timer for client connection expires.");
  KsHTTPChannel::ResetSessionID();
  // A one-shot timer is gone once it fired.
  self->m_ping_timer = 0;
  // No options means no client setup to tear down, so the timer isn't armed again.
  if (!self->m_options) return;
  const int active = self->ActiveSessions();
  if (active == 0) {
    ks_log(KS_LOG_DEBUG, "There is no active SIP call for the SIP Endpoint. So, close the SIP Endpoint.");
    self->LocalUnregisterDn();
  } else {
    ks_log(KS_LOG_DEBUG,
           "There are %d active calls on SIP Endpoint. Wait for the end of those calls to stop the Nolo SIP Endpoint.",
           active);
    // Looks again after another full time-out, and so on until the calls have ended.
    self->StartPingTimer(false);
  }
}

bool KsConnector::HasExitHandler() { return g_callbacks.exit != nullptr; }
void KsConnector::RequestExit(int code) { call_exit(code); }

void KsConnector::StartExitTimer() {
  ks_log(KS_LOG_INFO, "KsConnector::StartExitTimer()");
  // A repeated request doesn't extend the delay already running.
  if (m_exit_timer) return;
  m_exit_timer = conn_set_timer(kExitDelayMs, &KsConnector::OnExitTimer, this);
}

void KsConnector::OnExitTimer(void* data) {
  KsConnector* self = static_cast<KsConnector*>(data);
  ks_log(KS_LOG_WARN, "OnExitTimer()");
  self->m_exit_timer = 0;
  call_exit(KS_EXIT_QUIT);
}

void KsConnector::on_connection_event(ks_connection_event* event) {
  ks_log(KS_LOG_INFO, "KsConnector::on_connection_event()");
  // The table is brought up to date before the host's handler runs, so a handler that asks for
  // state finds this event included. The EndpointStatus text follows only after the handler
  // returns.
  m_connections_table.UpdateConnection(event);
  RefreshAggregate();
  if (g_callbacks.connection) g_callbacks.connection(event, g_callbacks.connection_context);
  SetSIPEndpointOutParameterString("EndpointStatus", m_connections_table.GetIsEndpointActive()
                                                          ? "EndpointStatus_Ready"
                                                          : "EndpointStatus_NotReady");
}

void KsConnector::on_session_event(ks_session_event* event) {
  ks_log(KS_LOG_INFO, "KsConnector::on_session_event()");
  m_sessions.UpdateSession(event);
  // The old value is tested first because IsMicrophoneMuted overwrites it on the loop. The flag
  // becomes true only when a mute has ended: stored true, now false.
  if (m_microphone_muted) {
    m_mute_changed = !IsMicrophoneMuted();
  } else {
    m_mute_changed = false;
  }
  if (m_vq_alarm_switch) {
    const int call = GetActiveCall();
    // Without an active call the alarm is off, so the end of an alarmed call also counts as a
    // change and sets bit 1.
    const bool alarm = call >= 1 && m_sessions.HasVQAlarm(call);
    if (alarm != m_vq_alarm) {
      ks_log(KS_LOG_DEBUG, "VQ Alarm changed to %s", alarm ? "true" : "false");
      m_vq_alarm = alarm;
      m_change_bits |= 1;
    }
  }
  if (g_callbacks.session) g_callbacks.session(event, g_callbacks.session_context);
}

void KsConnector::on_device_event(ks_device_event* event) {
  if (!event) return;
  ks_log(KS_LOG_INFO, "on_device_event(ks_device_event *ev) -- dev_type_bitmask: %x -- action: %d",
         static_cast<unsigned>(event->dev_type_bitmask), event->action);
  if (event->action != KS_DEVICE_LIST_CHANGED) return;
  if (m_waiting_headset) {
    SetDevicesInformation();
    // Still no headset: keep waiting. Otherwise this does the work that StartDovaConnections put
    // off.
    if (m_waiting_headset) return;
    m_headset_available = GetHeadsetStatus() == 1;
    EnableConnections();
    StartPingTimer(false);
    return;
  }
  const bool available = GetHeadsetStatus() == 1;
  ks_log(KS_LOG_DEBUG, "on_device_event() -- HeadsetStatus: %s", available ? "true" : "false");
  // A device list can change without affecting the headset, so only a real switch sets the flag
  // and raises event 3.
  if (available == m_headset_available) return;
  ks_log(KS_LOG_DEBUG, "on_device_event() -- HeadsetStatus changed.");
  m_headset_changed = true;
  m_headset_available = available;
  on_connector_event(3, 0);
}

void KsConnector::on_connector_event(int type, int value) {
  ks_log(KS_LOG_INFO, "KsConnector::on_connector_event() -- type: %d", type);
  // The event sits on the stack, so a handler must copy what it wants to keep.
  ks_connector_event event{type, value};
  if (g_callbacks.connector) g_callbacks.connector(&event, g_callbacks.connector_context);
}

void KsConnector::OnChannelEvent(int event) {
  ks_log(KS_LOG_INFO, "KsConnector::OnChannelEvent(evt: %s)", event == 0 ? "Connected" : "Disconnected");
}

bool KsConnector::IsMicrophoneMuted() {
  // The session table is the loop's.
  if (!ks_mlc_on_loop_thread()) return m_microphone_muted;
  bool muted = false;
  for (int i = 0; i < m_sessions.GetCount(); ++i)
    if (GetMute(m_sessions.GetCallIdAt(i)) == 1) muted = true;
  // One muted call is enough. With no sessions the result is false, which also clears the stored
  // value.
  m_microphone_muted = muted;
  ks_log(KS_LOG_DEBUG, "KsConnector::IsMicrophoneMuted() -- muted: %d", muted ? 1 : 0);
  return muted;
}

// Collects the UUIDs of calls that still have a connection, as keys with empty values. With
// return_list true the caller owns the list. Otherwise it replaces the kept result, which then
// owns it, and null is returned; a pointer to the former result is dead after that.
XKVList* KsConnector::GetRemainingCallUUIDs(bool return_list) {
  ks_log(KS_LOG_INFO, "KsConnector::GetRemainingCallUUIDs()");
  XKVList* list = xkvlist_new();
  for (int i = 0; i < m_sessions.GetCount(); ++i) {
    const int call = m_sessions.GetCallIdAt(i);
    KsConnection* c = FindConnection(call, 2);
    // A call without a connection, or one whose UUID is empty, is left out.
    if (!c) continue;
    ks_log(KS_LOG_DEBUG, "Session with session ID: %d and Status: %d", call, c->GetState());
    const CKSString uuid = c->GetCallProperty(call, "X-Korvane-CallUUID");
    if (uuid.IsEmpty()) continue;
    xkvlist_add_string(list, uuid, "");
    ks_log(KS_LOG_DEBUG, " CallUUID '%s' added", uuid.GetString());
  }
  if (return_list) return list;
  delete m_result;
  m_result = new KsConnOperation;
  m_result->operation = "ActiveCallUUIDs";
  m_result->parameters = list;
  return nullptr;
}

void KsConnector::SetSIPEndpointOutParameterString(const char* key, const char* value) {
  ks_log(KS_LOG_DEBUG, "KsConnector::SetSIPEndpointOutParameterString() -- key: %s -- value: %s", key ? key : "NULL",
         value ? value : "NULL");
  if (!key || !value) return;
  if (!m_out_parameters) m_out_parameters = xkvlist_new();
  // Removing the old entry first leaves one value per key, and moves an updated key to the end.
  xkvlist_delete(m_out_parameters, key);
  xkvlist_add_string(m_out_parameters, key, value);
  ks_log(KS_LOG_DEBUG, "KsConnector::SetSIPEndpointOutParameterString() done");
}

// Gives null for no list, an unknown name or a value that isn't a string. The text belongs to the
// parameter list, so it must not be freed, nor used after LocalUnregisterDn has dropped that list.
const char* KsConnector::GetEndpointParameter(const char* name) {
  if (!m_endpoint_parameters || !name) return nullptr;
  int flag = 0;
  XKVPair* p = xkvlist_find(m_endpoint_parameters, name, &flag);
  if (!p || xkvpair_type(p) != XKV_STRING) return nullptr;
  return xkvpair_string(p);
}

const CKSString& KsConnector::GetUserAgent() const { return g_user_agent; }
