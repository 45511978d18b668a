// The control API's services on the connector. Main-loop thread, one request at a time.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "KsConnector.h"
#include "common2/src/base/cmn_text.h"
#include "endpoint/core/KsConnection.h"
#include "endpoint/core/KsXML.h"

namespace {

// The values double as row numbers of kOperations, because OperationCommon switches on what
// find_row returns. Both lists must keep the same order and grow together.
enum { kOpChangeTheme = 0, kOpWindowsOptions, kOpReleaseActiveSessions, kOpActiveCallUUIDs };
const char* const kOperations[] = {"ChangeTheme", "WindowsOptions", "ReleaseActiveSessions", "ActiveCallUUIDs"};
// The first part of an option key has to match one of these, or UpdateOptions skips the option.
const char* const kOptionDomains[] = {"policy", "system", "proxies", "codecs"};
// Diagnostics options that UpdateOptions compares as integers; those in kTextLogging are compared
// as text without regard to case. A difference in either group raises m_logging_changed.
const char* const kNumericLogging[] = {"enable_logging", "log_level"};
const char* const kTextLogging[] = {"log_file",      "log_options_endpoint", "log_options_provider",
                                    "logger_type",   "log_segment",          "log_expire",
                                    "log_time_convert", "log_time_format"};

// A null text matches nothing, so callers may pass a name that is not there.
bool begins_with(const char* text, const char* word) { return text && strncmp(text, word, strlen(word)) == 0; }

// Gives the index of the first row that the name starts with, or -1. The name may go on after the
// row's text, so a row that is the beginning of another one has to stand behind it.
template <size_t N>
int find_row(const char* name, const char* const (&rows)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (begins_with(name, rows[i])) return static_cast<int>(i);
  return -1;
}

// Unlike find_row, this wants the whole name to be equal.
template <size_t N>
bool is_one_of(const std::string& name, const char* const (&rows)[N]) {
  for (const char* r : rows)
    if (name == r) return true;
  return false;
}

void service(const char* name) { ks_log(KS_LOG_INFO, "HTTP SERVICE: /%s", name); }

// Maps 0..100 to 0..255 and hands -1 through unscaled. The division truncates: 50 gives 12750 /
// 100 = 127.
int to_endpoint_volume(int percent) { return percent == -1 ? -1 : percent * 255 / 100; }
// The way back truncates too, so a volume set as 50 and stored as 127 reads as 12700 / 255 = 49,
// while 0 and 100 come back exactly.
int to_percent(int volume) { return volume == -1 ? -1 : volume * 100 / 255; }

// A member's text: a string as it is, a number as its decimal text (a numeric option is
// not silently emptied), anything else empty.
CKSString value_text(XKVPair* p) {
  switch (xkvpair_type(p)) {
    case XKV_STRING: {
      const char* s = xkvpair_string(p);
      return s ? s : "";
    }
    case XKV_INT: return CKSString::Sprintf("%d", xkvpair_int(p));
    // The cast makes the argument fit %lld whatever type the platform uses for 64-bit integers.
    case XKV_INT64: return CKSString::Sprintf("%lld", static_cast<long long>(xkvpair_int64(p)));
    default: return CKSString();
  }
}

// The text between the next two double quotes from *at on, moving *at past the second;
// false when no item opens there, with *broken set when one opens but never closes.
bool next_quoted(const char* text, size_t* at, std::string* item, bool* broken) {
  // With ["a","b"] the first call finds quotes at 1 and 3, yields a and leaves *at at 4; the
  // second yields b and leaves 8; the third finds no quote and returns false. *at never passes the
  // terminator, so the next search stays inside the text.
  const char* open = strchr(text + *at, '"');
  if (!open) return false;
  const char* close = strchr(open + 1, '"');
  // The flag is only ever raised here, so the caller has to start it as false.
  if (!close) {
    *broken = true;
    return false;
  }
  item->assign(open + 1, static_cast<size_t>(close - open - 1));
  *at = static_cast<size_t>(close + 1 - text);
  return true;
}

}  // namespace

XKVList* KsConnector::Ping() {
  service("Ping");
  const int active = ActiveSessions();
  ks_log(KS_LOG_DEBUG,
         "Ping(): Ping received by client application. SIPEndpoint is in %s state and has %d active RTP sessions",
         m_connections_table.GetIsEndpointActive() ? "Active" : "Inactive", active);
  // The timer is stopped before the check below, so a ping that arrives while connections are
  // disabled leaves it stopped; otherwise the stop and start give the client a fresh period.
  StopPingTimer();
  XKVList* list = xkvlist_new();
  if (!m_connections_enabled) return list;
  StartPingTimer(false);
  // The ping that finds the counter at 0 reports nothing and leaves the change flags set, so a
  // pending change goes out with the following one.
  if (m_ping_counter > 0) ReportChanges(list, "Ping()");
  ++m_ping_counter;
  return list;
}

// Each flag is cleared as its entry is added, so a change is told once, by whichever of Ping and
// GetSIPEndpointParameters gets here first. The value is the one at reporting time: several
// changes between two pings become one entry with the latest state.
void KsConnector::ReportChanges(XKVList* list, const char* who) {
  if (m_headset_changed) {
    ks_log(KS_LOG_DEBUG, "%s -- HeadsetStatus: %s", who, m_headset_available ? "true" : "false");
    xkvlist_add_string(list, "HeadsetStatus", m_headset_available ? "true" : "false");
    m_headset_changed = false;
  }
  if (m_mute_changed) {
    ks_log(KS_LOG_DEBUG, "%s -- MicrophoneMuted: %s", who, m_microphone_muted ? "true" : "false");
    xkvlist_add_string(list, "MicrophoneMuted", m_microphone_muted ? "true" : "false");
    m_mute_changed = false;
  }
}

CKSString KsConnector::GetDnSIP() {
  service("GetDnSIP");
  // The list maps address to user, so the first pair's value is the DN and its key, which
  // GetServerSIP returns, is the server. Both stay empty until the endpoint is active, even though
  // a registration is already stored.
  if (!m_dn_list || !m_dn_list->first || !m_connections_table.GetIsEndpointActive()) return CKSString();
  const char* user = xkvpair_type(m_dn_list->first) == XKV_STRING ? xkvpair_string(m_dn_list->first) : nullptr;
  return user ? user : "";
}

CKSString KsConnector::GetServerSIP() {
  service("GetServerSIP");
  if (!m_dn_list || !m_dn_list->first || !m_connections_table.GetIsEndpointActive()) return CKSString();
  return xkvpair_key(m_dn_list->first);
}

XKVList* KsConnector::GetOptions() {
  service("GetOptions");
  // From here on the client counts as one that the ping expiry may unregister.
  if (!m_options) m_options = xkvlist_new();
  // A copy, because SetOptions frees the held list when the next one arrives.
  return xkvlist_copy(m_options);
}

int KsConnector::GetPingPeriod() {
  service("GetPingPeriod");
  return m_ping_period;
}

CKSString KsConnector::GetVersionNumber() {
  service("GetVersionNumber");
  return ks_connector_version();
}

XKVList* KsConnector::GetSIPEndpointParameters() {
  service("GetSIPEndpointParameters");
  if (!m_out_parameters) m_out_parameters = xkvlist_new();
  // The statistics and alarm entries are added to a copy, so they last for one answer and do not
  // pile up in m_out_parameters.
  XKVList* list = xkvlist_copy(m_out_parameters);
  if (m_vq_alarm_switch) {
    const int call = GetActiveCall();
    // The quality figures appear only with an active call whose statistics could be read and hold
    // valid local values; otherwise the keys are left out rather than sent as zero.
    if (call > 0 && GetCallStatistics(call, &m_audio_stats, nullptr) == 0 && m_audio_stats.local_valid > 0) {
      xkvlist_add_double(list, "Local_Inter_MOS", m_audio_stats.mos_interval);
      xkvlist_add_double(list, "Local_MOS", m_audio_stats.mos_total);
      xkvlist_add_int(list, "Rtt_Ms", m_audio_stats.rtt_ms);
    }
    // Bit 1 marks an alarm change not yet told. It is cleared here once reported, and since this
    // sits under the alarm switch, a change stays pending while the switch is off.
    if (m_change_bits & 1) {
      xkvlist_add_string(list, "VQ_Alarm_On", m_vq_alarm ? "true" : "false");
      m_change_bits &= ~1;
    }
  }
  // For a client that polls the parameters and has not called Ping, this request counts as the
  // ping and restarts the timer. Once Ping has raised its counter, this branch leaves the timer
  // and the change flags to it. Its own counter holds changes back on the first round, as in Ping.
  if (m_connections_enabled && m_ping_counter == 0) {
    ks_log(KS_LOG_DEBUG,
           "GetSIPEndpointParameters(): Ping received by client application. SIPEndpoint is in %s state and has %d "
           "active RTP sessions",
           m_connections_table.GetIsEndpointActive() ? "Active" : "Inactive", ActiveSessions());
    StopPingTimer();
    StartPingTimer(false);
    if (m_parameter_ping_counter > 0) ReportChanges(list, "GetSIPEndpointParameters()");
    ++m_parameter_ping_counter;
  }
  return list;
}

bool KsConnector::GetIsHeadsetAvailable() {
  service("GetIsHeadsetAvailable");
  return GetHeadsetStatus() == 1;
}

bool KsConnector::GetIsMicrophoneMuted() {
  service("GetIsMicrophoneMuted");
  return IsMicrophoneMuted();
}

int KsConnector::GetSpeakerVolume() {
  service("GetSpeakerVolume");
  // The base class name is required: the service of the same name without arguments hides the
  // core's version that takes one.
  return to_percent(KsEndpointCore::GetSpeakerVolume(0));
}

int KsConnector::GetMicrophoneVolume() {
  service("GetMicrophoneVolume");
  return to_percent(KsEndpointCore::GetMicVolume(0));
}

bool KsConnector::GetIsSpeakerMuted() {
  service("GetIsSpeakerMuted");
  return GetSpeakerMute() == 1;
}

int KsConnector::GetNbActiveCalls() {
  service("GetNbActiveCalls");
  return ActiveSessions();
}

bool KsConnector::GetIsEndpointActive() {
  service("GetIsEndpointActive");
  return m_connections_table.GetIsEndpointActive();
}

CKSString KsConnector::GetSpeakerName() {
  service("GetSpeakerName");
  const int current = GetCurrentDevice(KS_DEVICE_SPEAKER);
  // An id of 0 or below is taken as no current device, which gives an empty name.
  if (current <= 0) return CKSString();
  const int n = GetDeviceCount(KS_DEVICE_SPEAKER);
  // The core lists devices by index but names the current one by id, hence the search. Each probe
  // is given the members to fill, so after a search without a match they may describe some other
  // device.
  for (int i = 0; i < n; ++i)
    if (GetDeviceInfo(KS_DEVICE_SPEAKER, i, &m_speaker_name, &m_speaker_id) == 0 && m_speaker_id == current)
      return m_speaker_name;
  return CKSString();
}

CKSString KsConnector::GetMicrophoneName() {
  service("GetMicrophoneName");
  const int current = GetCurrentDevice(KS_DEVICE_MICROPHONE);
  if (current <= 0) return CKSString();
  const int n = GetDeviceCount(KS_DEVICE_MICROPHONE);
  for (int i = 0; i < n; ++i)
    if (GetDeviceInfo(KS_DEVICE_MICROPHONE, i, &m_microphone_name, &m_microphone_id) == 0 &&
        m_microphone_id == current)
      return m_microphone_name;
  return CKSString();
}

const KsConnOperation* KsConnector::GetResult() {
  service("GetResult");
  // The connector keeps ownership. The pointer is null until a result was set and is valid until
  // the next SetResult deletes the object.
  return m_result;
}

XKVList* KsConnector::CurrentSession() {
  service("CurrentSession");
  XKVList* list = xkvlist_new();
  const char* name = GetEndpointParameter("username");
  // The key is present even without a configured user name, with an empty value.
  xkvlist_add_string(list, "username", name ? name : "");
  return list;
}

bool KsConnector::Login(const char* authorization) {
  // The header holds the token, so a fixed mask is logged in its place.
  ks_log(KS_LOG_INFO, "HTTP SERVICE: /Login -- authHeader = %s", "*****");
  // Cleared before the header is checked, so a failed login also drops the token of an earlier
  // one.
  m_login_token.Empty();
  const char* bearer = authorization ? strstr(authorization, "Bearer ") : nullptr;
  if (!authorization || !*authorization || !bearer) return false;
  // Skips the 7 characters of "Bearer " including its blank; further blanks around the token are
  // trimmed, so "Bearer  abc " stores abc.
  CKSString token(bearer + 7);
  token.TrimLeft();
  token.TrimRight();
  m_login_token = token;
  return true;
}

XKVList* KsConnector::GetActiveCallUUIDs() {
  service("GetActiveCallUUIDs");
  return GetRemainingCallUUIDs(true);
}

void KsConnector::Dispose() {
  service("Dispose");
  // Like UnregisterDn, this keeps the default arm_exit of true; only the replacement of a
  // registration in RegisterDn passes false.
  LocalUnregisterDn();
}

bool KsConnector::MuteMicrophone() {
  service("MuteMicrophone");
  // Read before any call is touched, since the comparison below needs the state from before the
  // request.
  const bool before = m_microphone_muted;
  for (int i = 0; i < m_sessions.GetCount(); ++i) SetMute(1, m_sessions.GetCallIdAt(i));
  on_connector_event(3, 0);
  const bool muted = IsMicrophoneMuted();
  // The client hears of the change with its next ping.
  if (muted != before) m_mute_changed = true;
  // The answer is the state read back from the calls, not the requested one, so the client can see
  // when muting had no effect.
  return muted;
}

bool KsConnector::UnmuteMicrophone() {
  service("UnmuteMicrophone");
  const bool before = m_microphone_muted;
  for (int i = 0; i < m_sessions.GetCount(); ++i) SetMute(0, m_sessions.GetCallIdAt(i));
  on_connector_event(3, 0);
  const bool muted = IsMicrophoneMuted();
  if (muted != before) m_mute_changed = true;
  // Inverted against MuteMicrophone: true means that the request succeeded and the microphone is
  // now open.
  return !muted;
}

bool KsConnector::MuteSpeaker() {
  service("MuteSpeaker");
  // Already muted counts as success and raises no event. A real change is told to the front end
  // only: no flag is set for the next ping, as ReportChanges covers just the headset and the
  // microphone.
  if (GetSpeakerMute() == 1) return true;
  SetSpeakerMute(1);
  on_connector_event(3, 0);
  return GetSpeakerMute() == 1;
}

bool KsConnector::UnmuteSpeaker() {
  service("UnmuteSpeaker");
  // Any status other than 1 counts as not muted, here and in the result below.
  if (GetSpeakerMute() != 1) return true;
  SetSpeakerMute(0);
  on_connector_event(3, 0);
  return GetSpeakerMute() != 1;
}

void KsConnector::SetOptions(XKVList* options) {
  service("SetOptions");
  // Takes ownership of the new list, which therefore must not be the one already held. The list is
  // replaced, not merged, but values that an earlier list wrote into the configuration stay there
  // unless the new one names them again. Null is accepted and makes UpdateOptions return with a
  // warning.
  if (m_options) xkvlist_free(m_options);
  m_options = options;
  UpdateOptions();
}

void KsConnector::UpdateOptions() {
  ks_log(KS_LOG_INFO, "UpdateOptions()");
  // Reset first, so the flag describes this pass alone, also when there are no options.
  m_logging_changed = false;
  if (!m_options) {
    ks_log(KS_LOG_WARN, "UpdateOptions() -- No options to configure");
    return;
  }
  KsXML* diagnostics = m_config ? m_config->Section("system", "diagnostics") : nullptr;
  int count = 0;
  for (XKVPair* p = m_options->first; p; p = p->next) {
    const char* key = xkvpair_key_kind(p) == XKV_KEY_TEXT ? xkvpair_key(p) : nullptr;
    // Keys that are not text, are empty, start with a dot, have no dot or name a foreign domain
    // are passed over silently and are not counted.
    if (!key || !*key || key[0] == '.') continue;
    const std::string path = key;
    const size_t dot = path.find('.');
    if (dot == std::string::npos) continue;
    const std::string domain = path.substr(0, dot);
    if (find_row(domain.c_str(), kOptionDomains) < 0) continue;
    const size_t dot2 = path.find('.', dot + 1);
    // system.diagnostics.log_level splits into system, diagnostics and log_level. With only two
    // parts the name is empty; with more than three, the name keeps the remaining dots.
    const std::string section = path.substr(dot + 1, dot2 == std::string::npos ? std::string::npos : dot2 - dot - 1);
    const std::string name = dot2 == std::string::npos ? std::string() : path.substr(dot2 + 1);
    const CKSString received = value_text(p);
    std::string value = received.GetString();
    if (domain == "system" && section == "diagnostics") {
      if (is_one_of(name, kNumericLogging)) {
        // The guard keeps a change found earlier: without it, a later option with an unchanged
        // value would set the flag back to false. The comparison has to come before SetByPath
        // below, which overwrites the old value.
        if (!m_logging_changed)
          m_logging_changed = atoi(value.c_str()) != KsXML::GetInt(diagnostics, name.c_str(), -1);
      } else if (is_one_of(name, kTextLogging)) {
        const char* current = KsXML::GetValue(diagnostics, name.c_str());
        // A setting that is missing compares as empty, so receiving an empty text for it is no
        // change.
        if (!current) current = "";
        // Compared first as received, then without blanks. If "a b" arrives while "ab" is
        // configured, the second comparison matches and no change is flagged, yet the squeezed
        // "ab" is what gets written.
        if (cmn_stricmp(value.c_str(), current) != 0) {
          std::string squeezed;
          for (char c : value)
            if (c != ' ') squeezed += c;
          value = squeezed;
          if (cmn_stricmp(value.c_str(), current) != 0) {
            m_logging_changed = true;
            if (name == "log_file") {
              ks_log(KS_LOG_DEBUG, "UpdateOptions() -- log_file new value: %s", value.c_str());
              // Halves doubled backslashes in the path. The search resumes one past the surviving
              // backslash so that it is not paired again: a run of four becomes two, not one.
              for (size_t at = value.find("\\\\"); at != std::string::npos; at = value.find("\\\\", at + 1))
                value.erase(at, 1);
              ks_log(KS_LOG_DEBUG, "UpdateOptions() -- log_file new value: %s", value.c_str());
            }
          }
        }
      }
    }
    // Without a configuration, status 4 sends each option down the failure path, so it is logged
    // and not counted.
    const int status = m_config ? m_config->SetByPath(key, value.c_str()) : 4;
    if (status != 0) {
      // Both the last part and the whole key are tested, so a secret is masked in the log
      // whichever of them reveals it.
      const bool secret = KsXML::IsSecretName(name.c_str()) || KsXML::IsSecretName(key);
      ks_log(KS_LOG_ERROR, "Failed to update option: %s=%s -- status: %d", key,
             secret ? "*****" : received.GetString(), status);
    } else {
      ++count;
    }
  }
  // Read after the loop so that the options just written count; the tray sees the result through
  // the atomic.
  m_headset_required = ReadHeadsetRequired();
  const CKSString dump = m_config ? m_config->ToText(false) : CKSString("NULL");
  ks_log(KS_LOG_INFO, "Configuration() -- %d options udpated:\n%s", count, dump.GetString());
}

void KsConnector::SetPingPeriod(int ms) {
  service("SetPingPeriod");
  // Only stores the value; a timer that is already running is not touched here.
  m_ping_period = ms;
}

void KsConnector::SetSIPEndpointParameters(XKVList* parameters) {
  service("SetSIPEndpointParameters");
  if (m_parameters_set) {
    // The first list wins while m_parameters_set holds. Ownership passes to this method in either
    // case, so a refused list is freed here.
    if (parameters) xkvlist_free(parameters);
    return;
  }
  if (m_endpoint_parameters) xkvlist_free(m_endpoint_parameters);
  m_endpoint_parameters = parameters ? parameters : xkvlist_new();
  int flag = 0;
  XKVPair* enforce = xkvlist_find(m_endpoint_parameters, "EnforceHeadsetUsage", &flag);
  // Without the key, m_enforce_headset keeps its value. With it, only the three spellings below
  // switch it on; a numeric 1 becomes the text "1" and switches it off.
  if (enforce) {
    const CKSString v = value_text(enforce);
    m_enforce_headset = v.Compare("true") == 0 || v.Compare("True") == 0 || v.Compare("TRUE") == 0;
  }
  SetSIPEndpointOutParameterString("EndpointStatus", m_connections_table.GetIsEndpointActive()
                                                          ? "EndpointStatus_Ready"
                                                          : "EndpointStatus_NotReady");
  m_parameters_set = true;
}

void KsConnector::SetSpeakerVolume(int percent) {
  service("SetSpeakerVolume");
  KsEndpointCore::SetSpeakerVolume(to_endpoint_volume(percent), 0);
  ks_log(KS_LOG_DEBUG, "Setting speaker volume is compeleted with result:");
}

void KsConnector::SetMicrophoneVolume(int percent) {
  service("SetMicrophoneVolume");
  SetMicVolume(to_endpoint_volume(percent), 0);
  ks_log(KS_LOG_DEBUG, "Setting volume is compeleted with result:");
}

// Walks both texts in step: ["h1","h2"] with ["u1","u2"] gives h1 -> u1 and h2 -> u2. The shorter
// text ends the pairing. The caller owns the returned list.
XKVList* KsConnector::RegisterDnConnections(const char* addresses, const char* users) {
  if (!addresses || !users || !*addresses || !*users) return nullptr;
  XKVList* pairs = xkvlist_new();
  size_t a = 0, u = 0;
  bool broken = false;
  for (;;) {
    std::string address, user;
    if (!next_quoted(addresses, &a, &address, &broken)) break;
    if (!next_quoted(users, &u, &user, &broken)) break;
    if (address.empty() || user.empty()) {
      broken = true;
      break;
    }
    xkvlist_add_string(pairs, address.c_str(), user.c_str());
  }
  // One unclosed quote or empty item discards the pairs already read, so a damaged request never
  // registers part of its DNs.
  if (broken || xkvlist_is_empty(pairs)) {
    xkvlist_free(pairs);
    return nullptr;
  }
  return pairs;
}

bool KsConnector::RegisterDn(const char* addresses, const char* users) {
  service("RegisterDn");
  // Parsed before anything is changed, so unusable input leaves the current registration as it
  // was.
  XKVList* pairs = RegisterDnConnections(addresses, users);
  if (!pairs) return false;
  if (m_dn_list) {
    // A registration in use is not replaced: the client has to unregister first. One that is
    // stored but not active gives way to the new list.
    if (m_connections_table.GetIsEndpointActive()) {
      xkvlist_free(pairs);
      return false;
    }
    // The restart below carries the new list; a quit after it would lose it.
    LocalUnregisterDn(false);
  }
  m_dn_list = pairs;
  // Without the front end's handler nothing can carry out the restart, so the answer is false,
  // although the list is already stored.
  if (!HasExitHandler()) return false;
  ks_log(KS_LOG_INFO, "RegisterDn() -- Need to restart SIP Endpoint Core with updated configuration");
  RequestExit(KS_EXIT_RESTART_CORE);
  return true;
}

bool KsConnector::UnregisterDn() {
  service("UnregisterDn");
  return LocalUnregisterDn();
}

// Shared by Stream and SetResult; the return value tells whether the operation was recognised and
// accepted. It neither keeps nor deletes op, which must not be null: Stream deletes it afterwards,
// SetResult holds on to it.
bool KsConnector::OperationCommon(KsConnOperation* op, const char* who, bool stream) {
  const char* name = op->operation.GetString();
  switch (find_row(name, kOperations)) {
    case kOpChangeTheme: ks_log(KS_LOG_INFO, "%s -- Operation %s Not Implemented", who, name); return true;
    case kOpWindowsOptions:
      if (op->parameters) {
        ks_log(KS_LOG_INFO, "%s -- Operation %s Not Implemented", who, name);
        return true;
      }
      ks_log(KS_LOG_INFO, "%s -- Operation %s: No Parameters Error", who, name);
      return false;
    case kOpReleaseActiveSessions: ReleaseActiveSessions(op->parameter); return true;
    case kOpActiveCallUUIDs:
      // Only a streamed request triggers this; a result that carries the same operation name is
      // just accepted.
      if (stream) GetRemainingCallUUIDs(false);
      return true;
    default: ks_log(KS_LOG_DEBUG, "%s -- Ignoring Operation %s: it is unknown operation", who, name); return false;
  }
}

bool KsConnector::Stream(KsConnOperation* operation) {
  service("Stream");
  if (!operation) return false;
  const bool r = OperationCommon(operation, "Stream()", true);
  // Stream owns the operation, so it is deleted on success and failure alike, after the outcome is
  // saved.
  delete operation;
  return r;
}

void KsConnector::SetResult(KsConnOperation* operation) {
  service("SetResult");
  // The previous result goes first, which ends the life of any pointer GetResult handed out. Null
  // simply clears it. The new one is kept even when its operation is unknown, as the outcome below
  // is not used.
  delete m_result;
  m_result = operation;
  if (operation) OperationCommon(operation, "Result()", false);
}

void KsConnector::ReleaseActiveCallsUUIDs(const char* uuids) {
  ks_log(KS_LOG_INFO, "HTTP SERVICE: /ReleaseActiveCallsUUIDs -- uuids: [%s]", uuids ? uuids : "");
  std::string text = uuids ? uuids : "";
  std::string bare;
  for (char c : text)
    if (c != ' ' && c != '\t') bare += c;
  // Blanks are removed only for this test, so null, an empty text and "[ ]" all mean every call.
  // Text that holds something else but no quoted item releases nothing.
  if (bare.empty() || bare == "[]") {
    ReleaseActiveSessions(nullptr);
    return;
  }
  size_t at = 0;
  bool broken = false;
  std::string item;
  // Empty items must be skipped, because ReleaseActiveSessions takes an empty UUID as a request to
  // end all calls. Items are released as they are read, so those before an unclosed quote still
  // take effect.
  while (next_quoted(text.c_str(), &at, &item, &broken))
    if (!item.empty()) ReleaseActiveSessions(item.c_str());
}

void KsConnector::ReleaseActiveSessions(const char* uuid) {
  ks_log(KS_LOG_INFO, "KsConnector::ReleaseActiveSessions(uuid: %s)", uuid ? uuid : "");
  // Hang-ups only post commands: the table changes with the events that follow.
  for (int i = 0; i < m_sessions.GetCount(); ++i) {
    const int call = m_sessions.GetCallIdAt(i);
    ks_log(KS_LOG_INFO, "KsConnector::ReleaseCall(callId: %d)", call);
    KsConnection* c = FindConnection(call, 2);
    // A call for which no connection is found is skipped; the loop goes on with the rest.
    if (!c) continue;
    if (uuid && *uuid) {
      const CKSString own = c->GetCallProperty(call, "X-Korvane-CallUUID");
      // Only a call with a different UUID is spared. One that carries no UUID cannot be told apart
      // and is hung up as well.
      if (!own.IsEmpty() && own.Compare(uuid) != 0) continue;
    }
    c->hangup(call);
    ks_log(KS_LOG_DEBUG, "Releasing call with id: %d", call);
  }
}
