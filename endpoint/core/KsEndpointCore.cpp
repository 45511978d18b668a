/*
 * Runs the endpoint as one process-wide object: it builds and takes down the engine, tracks the
 * connections, picks devices from the configuration and passes settings to the engine or to single
 * calls. Initialize has to come before Start, since most operations fail without an engine;
 * Release undoes both, and Shutdown also deletes the logger and the configuration. Connections are
 * guarded by their own mutex and copied before they are called, accounts are used under mxAcct and
 * calls under mxCall. Control queries gather call data into key-value replies, and a small cache
 * of statistics lets a finished call still be asked about.
 */
#include "KsEndpointCore.h"

#include <string.h>
#include <strings.h>

#include <atomic>
#include <algorithm>

#include "KSeptBase.h"
#include "KSeptDevList.h"
#include "KSeptMLC.h"
#include "KSeptNotificationClient.h"
#include "KsConnection.h"
#include "KsXML.h"
#include "common2/src/base/cmn_text.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"
#include "common2/src/conn/api/conn_connection.h"
#include "ks_names.h"
#include "ks_sip_message.h"
#include "ks_stub_app.h"
#include "ks_version.h"
#include "media/sm_codec.h"
#include "signalling/KSeptAccount.h"
#include "signalling/KSeptSIPconn.h"
#include "signalling/SIPstackSM.h"
#include "signalling/SmSIPhistory.h"
#include "signalling/sipconn_glue.h"

namespace {

// The object that Instance returns. It is atomic because any thread may ask for it.
std::atomic<KsEndpointCore*> g_api{nullptr};
// ConnLib needs a start-up at process start and after Shutdown.
std::atomic<bool> g_conn_needs_startup{true};

// One call's last known figures. The entry stays after the call has ended, until its slot is
// needed for another.
struct StatsEntry {
  int call_id;
  ks_call_statistics audio;
  ks_call_statistics video;
  // When the entry was last stored, in milliseconds; ks_refresh_call_statistics judges its age by
  // this.
  int64_t time;
  bool used;
};
// Used as a ring and guarded by mxCall, like the calls whose figures it holds.
StatsEntry g_stats[KS_STATS_CACHE_SIZE];
// The slot that the next call without an entry will take.
int g_stats_cursor = 0;

// Needs mxCall held, and the pointer is good only as long as it is: afterwards the slot may go to
// another call.
StatsEntry* stats_find(int call_id) {
  for (StatsEntry& e : g_stats)
    if (e.used && e.call_id == call_id) return &e;
  return nullptr;
}

// The singleton's voice glue, or one without engine whose calls fail.
KSeptVoiceEngine* voice_of() {
  static KSeptVoiceEngine none;
  KSeptVoiceEngine* v = KSeptBase::GetVoiceEngine();
  return v ? v : &none;
}

// The SDP identity every description carries.
CKSString g_sdp_product;
// Kept in globals because ks_sdp_identity hands out pointers into both strings; these have to last
// beyond the call.
CKSString g_sdp_version;

}  // namespace

// The first core created becomes the instance. The exchange succeeds only while none is
// registered, so a later object does not push it aside; SetInstance does that.
KsEndpointCore::KsEndpointCore() : m_headset_status(-1), m_engine(nullptr), m_logger(nullptr), m_config(nullptr) {
  KsEndpointCore* none = nullptr;
  g_api.compare_exchange_strong(none, this);
}

// Release comes first, as it still needs the connection list and the engine. The logger and
// configuration are unbound but not deleted, in contrast to Shutdown.
KsEndpointCore::~KsEndpointCore() {
  if (m_engine) Release();
  {
    std::lock_guard<std::mutex> lock(m_connections_lock);
    // Only forgets the pointers; the connections themselves are not deleted.
    m_connections.clear();
  }
  if (m_logger) m_logger->BindOwner(nullptr);
  if (m_config) m_config->BindOwner(nullptr);
  KsEndpointCore* self = this;
  // Clears the registration only if it still names this object, so a successor set in the meantime
  // stays.
  g_api.compare_exchange_strong(self, nullptr);
}

// Creates a plain core when none has been registered; its constructor registers it. If another
// object was faster, that one is returned. An application with a derived core therefore has to
// create it before the first use of Instance.
KsEndpointCore* KsEndpointCore::Instance() {
  KsEndpointCore* api = g_api;
  if (api) return api;
  static KsEndpointCore* plain = new KsEndpointCore();
  return g_api ? g_api.load() : plain;
}

void KsEndpointCore::SetInstance(KsEndpointCore* api) { g_api = api; }

// Can be called again: a running engine is released first and a new one built. A failure in the
// engine settings is remembered while the later steps still run, so the caller may get KS_FAILURE
// with an engine that exists.
int KsEndpointCore::Initialize(KsLogger* logger, KsEpConfig* config) {
  // A logger or configuration that is being replaced loses its link to this core but is not
  // deleted, so it remains the caller's concern.
  if (m_logger && m_logger != logger) m_logger->BindOwner(nullptr);
  if (m_config && m_config != config) m_config->BindOwner(nullptr);
  m_logger = logger;
  m_config = config;
  if (logger) logger->BindOwner(this);
  if (config) config->BindOwner(this);
  if (m_engine) Release();
  SetSdpIdentity();
  if (logger) logger->Install();
  ks_stub_install_hooks();
  if (config) {
    KsXML* diagnostics = config->Section("system", "diagnostics");
    const char* provider = KsXML::GetValue(diagnostics, "x-conn-provider");
    int debug = KsXML::GetInt(diagnostics, "x-conn-debug", 0);
    // Anything outside 0 to 2 counts as 0.
    if (debug < 0 || debug > 2) debug = 0;
    // Without a configured provider the current model is handed back to itself, so that only the
    // debug level changes.
    ks_conn_set_model(provider ? ks_conn_model_from_text(provider) : ks_conn_model(), debug);
  }
  m_engine = new ksBase(this, logger, config);
  // The exchange lets one caller through and clears the flag in the same step. A second Initialize
  // skips the start-up unless Shutdown has set the flag again.
  if (g_conn_needs_startup.exchange(false)) ks_conn_startup();
  m_engine->InitEngines();
  ks_endpoint_settings settings;
  memset(&settings, 0, sizeof(settings));
  // These presets are in place before GetSecurityOptions runs, and they are what the engine
  // receives when there is no configuration.
  settings.sip_port_min = settings.sip_port_max = settings.rtp_port_min = settings.rtp_port_max = -1;
  settings.rtp_inactivity_timeout = settings.sip_transaction_timeout = -1;
  settings.srtp_mode = "allowed";
  if (config) config->GetSecurityOptions(&settings);
  int result = KS_SUCCESS;
  // Each of the three steps runs even if the one before it failed.
  if (m_engine->Configure(&settings) < 0) result = KS_FAILURE;
  if (m_engine->SetTlsSettings(&settings) < 0) result = KS_FAILURE;
  if (m_engine->SetSrtpMode(settings.srtp_mode) < 0) result = KS_FAILURE;
  const int codecs = SetCodecsFromConfig(nullptr);
  // A codec failure ends the start-up before any device is chosen, and its code takes the place of
  // an earlier KS_FAILURE.
  if (codecs != 0) return codecs;
  // A kind the machine has no device of is no failure of the start-up.
  int devices = SelectDevicesFromConfig(7);
  if (devices != KS_SUCCESS) {
    KSeptDevList& list = KSeptDevList::Instance();
    // With microphone and speaker selected, m_selected_kinds is 3 and missing is 4. The failure is
    // then forgiven if the list holds no camera; a camera that is present but could not be
    // selected still counts as a failure.
    const int missing = 7 & ~m_selected_kinds;
    const bool absent = (!(missing & 1) || list.Count(KSeptDevList::kInputs) == 0) &&
                        (!(missing & 2) || list.Count(KSeptDevList::kOutputs) == 0) &&
                        (!(missing & 4) || list.Count(KSeptDevList::kCameras) == 0);
    if (absent) devices = KS_SUCCESS;
  }
  // A failure of the engine settings is reported ahead of one from the devices.
  return result != KS_SUCCESS ? result : devices;
}

int KsEndpointCore::Start() {
  if (!m_engine) return KS_FAILURE;
  return m_engine->Start() == 0 ? KS_SUCCESS : KS_FAILURE;
}

// The connections are closed while the engine is still running, because their accounts need it to
// sign off; then it is stopped and deleted. A second call finds no engine and does nothing.
void KsEndpointCore::Release() {
  if (!m_engine) return;
  // The un-REGISTERs of the closing accounts end quickly.
  ks_sip_timer_f_ms = 1965;
  CloseAllConnections(1);
  m_engine->Stop();
  delete m_engine;
  m_engine = nullptr;
}

// Takes over ownership: the logger and configuration given to Initialize are deleted here, so the
// caller must not delete them or use them afterwards.
void KsEndpointCore::Shutdown() {
  Release();
  SIPstackSM::DeleteStoppedStacks();
  conn_cleanup();
  // The members are cleared before the objects are deleted, so GetLogger and GetConfig do not
  // return something half destroyed.
  KsLogger* logger = m_logger;
  KsEpConfig* config = m_config;
  m_logger = nullptr;
  m_config = nullptr;
  if (logger) {
    logger->BindOwner(nullptr);
    delete logger;
  }
  if (config) {
    config->BindOwner(nullptr);
    delete config;
  }
  // Makes the next Initialize run ks_conn_startup again, as conn_cleanup has undone the earlier
  // one.
  g_conn_needs_startup = true;
}

// The new connection adds itself to the core's list in its constructor. The caller gets the object
// and closing all connections does not delete it.
KsConnection* KsEndpointCore::CreateConnection() { return new KsConnection(-1); }
// This and the other empty handlers exist to be overridden by an application's core; the base
// class ignores the event.
void KsEndpointCore::OnAudioFrame(int, int16_t*, int, int, int) {}

// Translates the engine's type into the direction that OnAudioFrame expects: 0 becomes 2 and any
// other type becomes 1.
void KsEndpointCore::OnMediaProcess(int, int, int type, int16_t* samples, int count, int rate, int stereo) {
  OnAudioFrame(type == 0 ? 2 : 1, samples, count, rate, stereo);
}

void KsEndpointCore::OnLocalVideo(int, int, int) {}
void KsEndpointCore::OnRendererFrame(int, const void*, int) {}
void KsEndpointCore::on_connection_event(ks_connection_event*) {}
void KsEndpointCore::on_session_event(ks_session_event*) {}
void KsEndpointCore::on_device_event(ks_device_event*) {}
void KsEndpointCore::OnIncomingInfo(int, const char*, const char*) {}
KsLogger* KsEndpointCore::GetLogger() { return m_logger; }
KsEpConfig* KsEndpointCore::GetConfig() { return m_config; }

// The returned pointer belongs to the stored string and holds until the identity is set again.
const char* KsEndpointCore::SetSdpIdentity() {
  g_sdp_product = "KSept";
  g_sdp_version = ks_core_version();
  return g_sdp_version.GetString();
}

// Either argument may be null when the caller wants just one of the two.
void ks_sdp_identity(const char** product, const char** version) {
  if (product) *product = g_sdp_product.GetString();
  if (version) *version = g_sdp_version.GetString();
}

void KsEndpointCore::OnText(const char*) {}
int KsEndpointCore::KSeptTimer(int tick_ms) { return ks_mlc_tick(tick_ms); }
void KsEndpointCore::OnStopWait() {}
void KsEndpointCore::OnLoopStopping() {}

// A connection already in the list is not added twice, so one removal is enough.
void KsEndpointCore::AddConnection(KsConnection* connection) {
  std::lock_guard<std::mutex> lock(m_connections_lock);
  if (std::find(m_connections.begin(), m_connections.end(), connection) == m_connections.end())
    m_connections.push_back(connection);
}

// Removing a connection that is not in the list changes nothing. That is the normal case for one
// destroyed after CloseAllConnections has emptied the list.
void KsEndpointCore::RemoveConnection(KsConnection* connection) {
  std::lock_guard<std::mutex> lock(m_connections_lock);
  m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), connection), m_connections.end());
}

// The mode says what the value is: 1 a connection id, above 1 a call id, and anything else an
// account id. A call id is first turned into its account id, and the connection holding that
// account is returned.
KsConnection* KsEndpointCore::FindConnection(int value, int mode) {
  int account_id = value;
  if (mode > 1) {
    ks_log(KS_LOG_DEBUG, "mxCall.lock(id=%d,th=%u)", value, ks_thread_id());
    // The account id is taken under mxCall, which is released before the connection lock is
    // acquired, so the two are not held together.
    mxCall.Lock();
    KSeptSIPconn* call = KSeptSIPconn::Find(value);
    account_id = call ? call->AccountId() : -1;
    mxCall.Unlock();
    if (!call) {
      ks_log(KS_LOG_DEBUG, "mxCall.not-found\n");
      return nullptr;
    }
    ks_log(KS_LOG_DEBUG, "mxCall.unlocked(%u)\n", ks_thread_id());
  }
  // The mutex is not recursive, so the search runs over a copy and calls into the connections
  // without holding it.
  std::vector<KsConnection*> copy;
  {
    std::lock_guard<std::mutex> lock(m_connections_lock);
    copy = m_connections;
  }
  for (KsConnection* c : copy) {
    if (mode == 1 ? c->Id() == value : c->GetAccountId() == account_id) return c;
  }
  return nullptr;
}

// The swap empties the list in one step, so these connections can no longer be found through the
// core. Each is then disconnected outside the mutex, which lets the calls that follow use the list
// again. They stay allocated.
void KsEndpointCore::CloseAllConnections(int skip) {
  std::vector<KsConnection*> copy;
  {
    std::lock_guard<std::mutex> lock(m_connections_lock);
    copy.swap(m_connections);
  }
  for (KsConnection* c : copy) c->disconnect(skip);
}

// Counts connections in either of two states; passing the same state twice counts each connection
// once. One without an account reports state 0.
int KsEndpointCore::CountConnections(int a, int b) {
  std::vector<KsConnection*> copy;
  {
    std::lock_guard<std::mutex> lock(m_connections_lock);
    copy = m_connections;
  }
  int n = 0;
  for (KsConnection* c : copy) {
    const int s = c->GetState();
    if (s == a || s == b) ++n;
  }
  return n;
}

// Forgets the logger only if it is the current one, so a late call for a replaced logger does no
// harm.
void KsEndpointCore::DetachLogger(KsLogger* logger) {
  if (m_logger == logger) m_logger = nullptr;
}

// Follows the same rule as DetachLogger, for the configuration.
void KsEndpointCore::DetachConfig(KsEpConfig* config) {
  if (m_config == config) m_config = nullptr;
}

void KsEndpointCore::OnConfigChanged(KsEpConfig*, const char*, const char*, int) {}

// Asks the engine's codec mask. 1001 and 1005 ask whether any audio or any video codec is on; 0 to
// 31 name a single bit, so code 8 tests 0x100. Without an engine the mask is 0 and every answer is
// false.
bool KsEndpointCore::HasCodec(int code) {
  const uint32_t mask = m_engine ? m_engine->CodecMask() : 0;
  if (code == 1001) return (mask & SM_AUDIO_CODEC_MASK) != 0;
  if (code == 1005) return (mask & SM_VIDEO_ONLY_MASK) != 0;
  // Shifting a 32-bit value by 32 or more, or by a negative count, is undefined, so such codes
  // stop here.
  if (code < 0 || code > 31) return false;
  return (mask & (1u << code)) != 0;
}

// -1 means that no headset was asked for, 1 that one was taken by name or through "*", and 0 that
// the names gave none.
int KsEndpointCore::GetHeadsetStatus() {
  KSeptDevList::Instance().RescanIfStale();
  return m_headset_status;
}

int KsEndpointCore::GetDeviceCount(int kind) {
  KSeptDevList::Instance().RescanIfStale();
  return kind >= 1 && kind <= 4 ? KSeptDevList::Instance().Count(kind) : 0;
}

// Works on a copy of the entry, so the list can change meanwhile without affecting the results. On
// failure neither output is touched.
int KsEndpointCore::GetDeviceInfo(int kind, int index, CKSString* name, int* id) {
  KSeptDevEntry e;
  if (kind < 1 || kind > 4 || !KSeptDevList::Instance().CopyAt(kind, index, &e)) return KS_FAILURE;
  if (name) *name = e.name;
  if (id) *id = e.id;
  return KS_SUCCESS;
}

// -2 stands for no engine.
int KsEndpointCore::GetCurrentDevice(int kind) { return m_engine ? m_engine->GetDevice(kind) : -2; }

// A number cannot carry the address of a format here: the camera takes no wanted format.
int KsEndpointCore::SetDevice(int device_id, int) { return SetDevice(device_id, nullptr); }

int KsEndpointCore::SetDevice(int device_id, const ks_capture_format* options) {
  if (!m_engine) return KS_FAILURE;
  return m_engine->SetDevice(device_id, options) == 0 ? KS_SUCCESS : KS_FAILURE;
}

int KsEndpointCore::GetRingDevice() { return m_engine ? m_engine->GetRingDevice() : -2; }

int KsEndpointCore::SetRingDevice(int device_id) {
  if (!m_engine) return KS_FAILURE;
  return m_engine->SetRingDevice(device_id) == 0 ? KS_SUCCESS : KS_FAILURE;
}

// Only the camera, kind 4, is really released. The other kinds succeed without any action.
int KsEndpointCore::ReleaseDevice(int kind) {
  if (kind == 4 && m_engine) m_engine->ReleaseDevice();
  return KS_SUCCESS;
}

namespace {

// Every occurrence of a repeatable setting of the device section, in order.
std::vector<CKSString> patterns(KsXML* section, const char* name) {
  // The order in the file is the order of preference, since the callers stop at the first pattern
  // whose device can be set. Entries without a value are left out.
  std::vector<CKSString> out;
  for (KsXML* s = KsXML::FindChild(section, name); s; s = KsXML::FindNext(s))
    if (s->value) out.push_back(CKSString(s->value));
  return out;
}

}  // namespace

// Returns the kinds that were set, 1 for the microphone and 2 for the speaker. With use_headset
// on, both come from one headset and the separate device patterns are not read.
int KsEndpointCore::SelectAudio(KsXML* section, int flags) {
  int result = 0;
  if (KsXML::GetInt(section, "use_headset", 0) != 0) {
    result = SelectHeadset(section);
    if (result == 0) m_headset_status = 0;
  } else {
    m_headset_status = -1;
    KSeptDevList& list = KSeptDevList::Instance();
    KSeptDevEntry e;
    if (flags & 1)
      for (const CKSString& p : patterns(section, "audio_in_device")) {
        // A pattern without a match, or one whose device the engine refuses, leads on to the next
        // pattern.
        if (!list.CopyFind(KSeptDevList::kInputs, p.GetString(), false, &e)) continue;
        ks_log(KS_LOG_INFO, "  mic matching '%s' found\n", p.GetString());
        if (m_engine->SetDevice(e.id) == 0) {
          result |= 1;
          break;
        }
      }
    if (flags & 2)
      for (const CKSString& p : patterns(section, "audio_out_device")) {
        if (!list.CopyFind(KSeptDevList::kOutputs, p.GetString(), false, &e)) continue;
        ks_log(KS_LOG_INFO, "  speaker matching '%s' found\n", p.GetString());
        if (m_engine->SetDevice(e.id) == 0) {
          result |= 2;
          break;
        }
      }
  }
  // The last resort, also after a failed headset search: ids 1000 and 2000 are tried, but only
  // where no device is set at all. A device already in use is left in place and adds no bit to the
  // result.
  if ((flags & 1) && m_engine->GetDevice(1) < 0 && m_engine->SetDevice(1000) == 0) result |= 1;
  if ((flags & 2) && m_engine->GetDevice(2) < 0 && m_engine->SetDevice(2000) == 0) result |= 2;
  // A headset reports 3 even if only one kind was asked for; with flags 1 the result is cut to 1.
  return result & flags;
}

// Returns 3 when a microphone and speaker pair was set, otherwise 0. The status is set to 1 at the
// start and taken back where the search by name fails.
int KsEndpointCore::SelectHeadset(KsXML* section) {
  if (!m_engine) return 0;
  m_headset_status = 1;
  KSeptDevList& list = KSeptDevList::Instance();
  KSeptDevEntry e;
  bool star = false;
  for (const CKSString& p : patterns(section, "headset_name")) {
    // "*" accepts whatever pair the list offers as default. It ends the search by name, so
    // patterns written after it are not read.
    if (strcmp(p.GetString(), "*") == 0) {
      star = true;
      break;
    }
    if (!list.CopyFind(KSeptDevList::kSets, p.GetString(), true, &e)) continue;
    if (m_engine->SetDevice(e.id) == 0) {
      ks_log(KS_LOG_INFO, "  headset matching '%s' found\n", p.GetString());
      return 3;
    }
  }
  // The default pair is still tried below without a "*", but the status then stays 0, because none
  // of the named headsets was found.
  if (!star) {
    ks_log(KS_LOG_DEBUG, "none of configured headsets found\n");
    m_headset_status = 0;
  }
  const int pair = list.DefaultId(KSEPT_DEV_SET);
  if (pair > 0) {
    ks_log(KS_LOG_INFO, "  matching microphone/speaker found\n");
    if (m_engine->SetDevice(pair) == 0) return 3;
  }
  return 0;
}

// Tries the configured ringer patterns and otherwise lets the ringer follow the speaker. The
// result is 0 in every case, so a missing ringer does not make the selection fail.
int KsEndpointCore::SelectRinger() {
  if (!m_engine) return 0;
  KsXML* section = m_config ? m_config->Section("policy", "device") : nullptr;
  KSeptDevEntry e;
  for (const CKSString& p : patterns(section, "ringer_device")) {
    if (!KSeptDevList::Instance().CopyFind(KSeptDevList::kOutputs, p.GetString(), false, &e)) continue;
    ks_log(KS_LOG_INFO, "  ringer matching '%s' found\n", p.GetString());
    if (m_engine->SetRingDevice(e.id) == 0) return 0;
  }
  const int ringer = m_engine->GetRingDevice();
  const int speaker = m_engine->GetDevice(2);
  ks_log(KS_LOG_DEBUG, "now ringer:%d,speaker:%d\n", ringer, speaker);
  // Only fills an empty place: a ringer device that is already set is kept, even if it matched no
  // pattern.
  if (ringer < 0 && speaker >= 0) m_engine->SetRingDevice(speaker);
  return 0;
}

// Has no fallback as audio has: without a matching capture_device pattern no camera is set and the
// result is 0.
int KsEndpointCore::SelectCamera() {
  if (!m_engine) return 0;
  KsXML* section = m_config ? m_config->Section("policy", "device") : nullptr;
  KSeptDevEntry e;
  for (const CKSString& p : patterns(section, "capture_device")) {
    if (!KSeptDevList::Instance().CopyFind(KSeptDevList::kCameras, p.GetString(), false, &e)) continue;
    ks_log(KS_LOG_INFO, "  camera matching '%s' found\n", p.GetString());
    if (m_engine->SetDevice(e.id) == 0) return 4;
  }
  return 0;
}

// flags is a sum of 1 for the microphone, 2 for the speaker and 4 for the camera. Success needs
// every kind asked for: flags 7 with no camera selected gives 3 and so KS_FAILURE.
int KsEndpointCore::SelectDevicesFromConfig(int flags) {
  ks_log(KS_LOG_INFO, "select-devices-from-config(%d)\n", flags);
  m_selected_kinds = 0;
  if (!m_engine) return KS_FAILURE;
  KsXML* section = m_config ? m_config->Section("policy", "device") : nullptr;
  int result = 0;
  if (flags & 3) result |= SelectAudio(section, flags);
  // Comes after the audio selection, because the ringer may fall back to the speaker chosen there.
  if (flags & 2) SelectRinger();
  if (flags & 4) result |= SelectCamera();
  // Kept so that Initialize can work out which kinds are missing.
  m_selected_kinds = result;
  return result == flags ? KS_SUCCESS : KS_FAILURE;
}

int KsEndpointCore::GetRingerVolume() { return m_engine ? m_engine->GetRingerVolume() : -2; }

int KsEndpointCore::SetRingerVolume(int volume) {
  return m_engine && m_engine->RingerVolume(volume) == 0 ? KS_SUCCESS : KS_FAILURE;
}

// Passes device changes on to the device list: 7 as a general notice, 0x8000 as an arrival and
// 0x8004 as a removal. Other values are ignored, and the result is 0 in each case.
int KsEndpointCore::on_WM_DEVICECHANGE(uintptr_t wparam, intptr_t lparam) {
  ks_log(KS_LOG_INFO, "on_WM_DEVICECHANGE(%x,%lx)\n", static_cast<unsigned>(wparam), static_cast<long>(lparam));
  KSeptDevList& list = KSeptDevList::Instance();
  if (wparam == 7) {
    list.Notify(KSEPT_NOTICE_GENERAL, "");
  } else if ((wparam == 0x8000 || wparam == 0x8004) && lparam) {
    // For arrival and removal lparam is used as the address of the device's name in 16-bit
    // characters. A null address was sorted out above, so no notice is sent for it.
    const CKSString name = ks_wide_to_text(reinterpret_cast<const char16_t*>(lparam));
    list.Notify(wparam == 0x8000 ? KSEPT_NOTICE_ARRIVAL : KSEPT_NOTICE_REMOVAL, name.GetString());
  }
  return 0;
}

// The restart is done by the main loop. Success means that there is an engine, and does not tell
// whether the audio came back.
int KsEndpointCore::RestartFailedAudio(int mask) {
  if (!m_engine) return KS_FAILURE;
  ks_mlc_post('W', KSEPT_STEP_RESTART_AUDIO, mask, nullptr);
  return KS_SUCCESS;
}

// The argument is not used; the watch is opened by the notification client.
int KsEndpointCore::RegisterDeviceNotifications(void*) {
  ks_log(KS_LOG_DEBUG, "RegisterDeviceNotification...\n");
  const int r = KSeptNotificationClient::Instance().OpenDeviceWatch();
  ks_log(KS_LOG_INFO, "RegisterDeviceNotification(all):%s\n", r == 0 ? "ok" : "failed");
  return r == 0 ? KS_SUCCESS : KS_FAILURE;
}

// Ids below 1 ask for the microphone as a whole, others for one call. -1 covers both a missing
// engine and an unknown call.
int KsEndpointCore::GetMute(int call_id) {
  if (call_id < 1) return m_engine ? voice_of()->GetMicrophoneMute() : -1;
  ks_log(KS_LOG_DEBUG, "mxCall.lock(id=%d,th=%u)", call_id, ks_thread_id());
  mxCall.Lock();
  KSeptSIPconn* call = KSeptSIPconn::Find(call_id);
  const int r = call ? call->GetMute() : -1;
  mxCall.Unlock();
  ks_log(KS_LOG_DEBUG, call ? "mxCall.unlocked(%u)\n" : "mxCall.not-found\n", ks_thread_id());
  return r;
}

// A negative id mutes every call, 0 mutes the microphone itself, and a positive id mutes one call.
// Reading differs here: GetMute treats a negative id like 0.
int KsEndpointCore::SetMute(int mute, int call_id) {
  if (call_id < 0) return KSeptSIPconn::MuteAll(mute) < 0 ? KS_FAILURE : KS_SUCCESS;
  if (call_id == 0) {
    if (!m_engine) return KS_FAILURE;
    return voice_of()->SetMicrophoneMute(mute) < 0 ? KS_FAILURE : KS_SUCCESS;
  }
  mxCall.Lock();
  KSeptSIPconn* call = KSeptSIPconn::Find(call_id);
  const int r = call ? call->SetMute(mute) : -1;
  mxCall.Unlock();
  return r < 0 ? KS_FAILURE : KS_SUCCESS;
}

int KsEndpointCore::GetSpeakerMute() { return m_engine ? voice_of()->GetSpeakerMute() : -1; }

int KsEndpointCore::SetSpeakerMute(int mute) {
  if (!m_engine) return KS_FAILURE;
  return voice_of()->SetSpeakerMute(mute) < 0 ? KS_FAILURE : KS_SUCCESS;
}

// Only direction 0 is supported; another one gives -1 here and KS_FAILURE in SetMicVolume.
int KsEndpointCore::GetMicVolume(int direction) {
  if (!m_engine || direction != 0) return -1;
  return voice_of()->GetMicVolume();
}

int KsEndpointCore::SetMicVolume(int volume, int direction) {
  if (!m_engine || direction != 0) return KS_FAILURE;
  return voice_of()->SetMicVolume(volume) < 0 ? KS_FAILURE : KS_SUCCESS;
}

// Ids of 0 or less mean the speaker as a whole. For a call the value comes from the call under
// mxCall, and -1 means that it was not found.
int KsEndpointCore::GetSpeakerVolume(int call_id) {
  if (call_id <= 0) return m_engine ? voice_of()->GetSpeakerVolume() : -1;
  mxCall.Lock();
  KSeptSIPconn* call = KSeptSIPconn::Find(call_id);
  const int r = call ? call->GetVolume() : -1;
  mxCall.Unlock();
  return r;
}

int KsEndpointCore::SetSpeakerVolume(int volume, int call_id) {
  if (call_id <= 0) {
    if (!m_engine) return KS_FAILURE;
    return voice_of()->SetSpeakerVolume(volume) < 0 ? KS_FAILURE : KS_SUCCESS;
  }
  mxCall.Lock();
  KSeptSIPconn* call = KSeptSIPconn::Find(call_id);
  // A call receives the low 16 bits only, so 0x12345 arrives as 0x2345. The general speaker volume
  // above is passed on uncut.
  const int r = call ? call->SetVolume(volume & 0xFFFF) : -1;
  mxCall.Unlock();
  return r < 0 ? KS_FAILURE : KS_SUCCESS;
}

// Apart from the missing engine, the voice engine's own value is returned without being turned
// into a KS_ code.
int KsEndpointCore::SetExternalMediaMask(int mask) {
  if (!m_engine) return KS_FAILURE;
  return voice_of()->SetExternalMediaMask(mask);
}

int KsEndpointCore::GetCaptureState() { return m_engine ? m_engine->GetCaptureState() : -1; }

int KsEndpointCore::StartCapture(const ks_capture_format* options) {
  return m_engine && m_engine->StartCapture(options) == 0 ? KS_SUCCESS : KS_FAILURE;
}

int KsEndpointCore::ResumeCapture(const ks_capture_format* options) {
  // Resuming and pausing accept any result that is not negative, whereas starting and stopping
  // require exactly 0.
  return m_engine && m_engine->ResumeCapture(options) >= 0 ? KS_SUCCESS : KS_FAILURE;
}

int KsEndpointCore::PauseCapture() { return m_engine && m_engine->PauseCapture() >= 0 ? KS_SUCCESS : KS_FAILURE; }

int KsEndpointCore::StopCapture() { return m_engine && m_engine->StopCapture() == 0 ? KS_SUCCESS : KS_FAILURE; }

int KsEndpointCore::GetCaptureCapabilityCount(int camera_id) {
  return m_engine ? m_engine->NumberOfCapabilities(camera_id) : -1;
}

int KsEndpointCore::GetCaptureCapability(int camera_id, int index, int* width, int* height, int* fps, int* raw) {
  ks_capture_format f{0, 0, 0, -1};
  // The engine reports a capability it found with exactly 1. On any other result the outputs keep
  // their old values.
  if (!m_engine || m_engine->GetCapability(camera_id, index, &f) != 1) return KS_FAILURE;
  if (width) *width = f.width;
  if (height) *height = f.height;
  if (fps) *fps = f.fps;
  if (raw) *raw = f.raw_type;
  return KS_SUCCESS;
}

// The local picture for call ids of 0 or less; otherwise the call's video leg under mxCall
// (2 unknown call, 4 no video leg or the operation failed).
template <typename Op>
int KsEndpointCore::VideoOperation(int call_id, Op op) {
  if (!m_engine) return KS_FAILURE;
  // A null leg tells the operation to work on the local picture. No call is involved, so mxCall is
  // not taken.
  if (call_id <= 0) return op(static_cast<KSeptVideoLeg*>(nullptr)) >= 0 ? KS_SUCCESS : KS_FAILURE;
  mxCall.Lock();
  KSeptSIPconn* call = KSeptSIPconn::Find(call_id);
  KSeptVideoLeg* leg = call ? call->VideoLeg() : nullptr;
  // The operation runs before the unlock, because the leg belongs to the call and may be used only
  // while the call is held in place.
  const int r = !call ? KS_INVALID_ARG : !leg ? KS_FAILURE : op(leg) >= 0 ? KS_SUCCESS : KS_FAILURE;
  mxCall.Unlock();
  return r;
}

int KsEndpointCore::AddViewport(int call_id, const ks_viewport* viewport) {
  // The viewport is captured as a pointer, which is enough because VideoOperation runs the
  // operation before it returns.
  return VideoOperation(call_id, [this, viewport](KSeptVideoLeg* leg) { return m_engine->AddViewport(leg, viewport); });
}

int KsEndpointCore::ChangeViewport(int call_id, const ks_viewport* viewport) {
  return VideoOperation(call_id,
                        [this, viewport](KSeptVideoLeg* leg) { return m_engine->ChangeViewport(leg, viewport); });
}

int KsEndpointCore::RemoveViewport(int call_id) {
  return VideoOperation(call_id, [this](KSeptVideoLeg* leg) { return m_engine->RemoveViewport(leg, true); });
}

int KsEndpointCore::AddRenderer(int call_id, int format) {
  const webrtc::RawVideoType f = static_cast<webrtc::RawVideoType>(format);
  return VideoOperation(call_id, [this, f](KSeptVideoLeg* leg) { return m_engine->AddRenderer(leg, f); });
}

int KsEndpointCore::RemoveRenderer(int call_id) {
  return VideoOperation(call_id, [this](KSeptVideoLeg* leg) { return m_engine->RemoveRenderer(leg, true); });
}

int KsEndpointCore::GetActiveCall() {
  mxCalls.Lock();
  ks_log(KS_LOG_DEBUG, "mxCalls.locked(%u)\n", ks_thread_id());
  mxCalls.Unlock();
  const int r = KSeptSIPconn::FindInUse();
  ks_log(KS_LOG_DEBUG, "mxCalls.unlocked(%u)\n", ks_thread_id());
  return r;
}

// The account is looked up and searched within one hold of mxAcct, since its pointer is not good
// beyond that. The letters are passed on for the account to interpret; -1 means no account.
int KsEndpointCore::FindCallByState(int account_id, const char* letters) {
  mxAcct.Lock();
  KSeptAccount* a = ks_account_find(account_id);
  const int r = a ? a->FindCall(letters) : -1;
  mxAcct.Unlock();
  return r;
}

int KsEndpointCore::FindCallByDialogRef(int account_id, const char* reference) {
  mxAcct.Lock();
  KSeptAccount* a = ks_account_find(account_id);
  const int r = a ? a->FindDialogRef(reference) : -1;
  mxAcct.Unlock();
  return r;
}

// Refreshes a live call's figures, then answers from the cache. A finished call is therefore still
// answered until its slot is reused. Without an entry both outputs are cleared and the result is
// KS_FAILURE.
int KsEndpointCore::GetCallStatistics(int call_id, ks_call_statistics* audio, ks_call_statistics* video) {
  ks_refresh_call_statistics(call_id);
  mxCall.Lock();
  StatsEntry* e = stats_find(call_id);
  if (audio) *audio = e ? e->audio : ks_call_statistics{};
  if (video) *video = e ? e->video : ks_call_statistics{};
  mxCall.Unlock();
  return e ? KS_SUCCESS : KS_FAILURE;
}

CKSString KsEndpointCore::GetAudioCodecText(int call_id) {
  mxCall.Lock();
  KSeptSIPconn* call = KSeptSIPconn::Find(call_id);
  CKSString r = call ? call->GetAudioCodecText() : CKSString();
  mxCall.Unlock();
  return r;
}

CKSString KsEndpointCore::GetSDPtext(int call_id) {
  mxCall.Lock();
  KSeptSIPconn* call = KSeptSIPconn::Find(call_id);
  CKSString r = call ? call->GetSDPtext() : CKSString();
  mxCall.Unlock();
  return r;
}

CKSString KsEndpointCore::GetSIPmessage(const char* key, int index) { return ks_sip_message_text(key, index, nullptr); }

// The index -1 goes with a search by name, where GetSIPmessage passes an index and no name.
CKSString KsEndpointCore::GetSIPmessageByName(const char* key, const char* name) {
  return ks_sip_message_text(key, -1, name);
}

// Decides which call's history is meant. The first key present decides, in the order "id", "ps",
// "dlg"; the caller's letters apply only when there is none of them.
int KsEndpointCore::FindHistoryCall(XKVList* request, int account_id, const char* letters) {
  int flag = 0;
  XKVPair* id = request ? xkvlist_find(request, "id", &flag) : nullptr;
  // The id is returned without a check that the call exists, so a finished call can be asked for.
  // An id stored as something other than an integer is passed over.
  if (id && xkvpair_type(id) == XKV_INT) return xkvpair_int(id);
  const char* ps = request ? xkvlist_get_string(request, "ps", &flag) : nullptr;
  if (ps) {
    const char* by_state = nullptr;
    // The beginning of the word is enough, in either case: "alerting" and "ale" both search for
    // "Rr".
    if (strncasecmp(ps, "ale", 3) == 0)
      by_state = "Rr";
    else if (strncasecmp(ps, "conn", 4) == 0)
      by_state = "C";
    else if (strncasecmp(ps, "held", 4) == 0)
      by_state = "H";
    // A "ps" that is not recognised gives -1 and does not fall through to "dlg" or the default
    // letters.
    return by_state ? FindCallByState(account_id, by_state) : -1;
  }
  const char* dlg = request ? xkvlist_get_string(request, "dlg", &flag) : nullptr;
  if (dlg) {
    // The account's own history: its registrations and other requests outside calls.
    if (cmn_stricmp(dlg, "dev") == 0) return SmSIPhistory::AccountKey(account_id);
    return FindCallByDialogRef(account_id, dlg);
  }
  return FindCallByState(account_id, letters);
}

// A reply starts with the code under an empty key, and the receiver reads the outcome from there.
// The text follows as "st" and is left out when null.
XKVList* ks_ctrl_reply_status(int code, const char* text) {
  XKVList* reply = xkvlist_new();
  xkvlist_append_pair(reply, xkvpair_new_empty_ikey(code));
  if (text) xkvlist_add_string(reply, "st", text);
  return reply;
}

XKVList* ks_ctrl_reply_id(int id) {
  XKVList* reply = xkvlist_new();
  xkvlist_append_pair(reply, xkvpair_new_empty_ikey(200));
  xkvlist_add_int(reply, "id", id);
  return reply;
}

// An id of 0 or less and a null list are left out of the reply; a list without a name gets an
// empty one.
XKVList* ks_ctrl_reply_list(int code, int id, const char* name, XKVList* list) {
  XKVList* reply = xkvlist_new();
  xkvlist_append_pair(reply, xkvpair_new_empty_ikey(code));
  if (id > 0) xkvlist_add_int(reply, "id", id);
  if (list) xkvlist_add_list_ref(reply, name ? name : "", list);
  return reply;
}

// Collects the call's data under mxCall and builds the rest of the reply afterwards. Null means
// that the call is gone, which leaves it to the caller to skip it or to report an error.
XKVList* KsEndpointCore::CallStateReply(int code, int call_id, const char* expected) {
  mxCall.Lock();
  KSeptSIPconn* call = KSeptSIPconn::Find(call_id);
  if (!call) {
    mxCall.Unlock();
    return nullptr;
  }
  XKVList* reply = xkvlist_new();
  xkvlist_append_pair(reply, xkvpair_new_empty_ikey(code));
  xkvlist_add_int(reply, "id", call_id);
  const int account_id = call->AccountId();
  const char state = call->State();
  const char* ps = nullptr;
  // A state not listed, such as an open video offer, leaves ps null, and the reply then has no
  // "ps" entry.
  switch (state) {
    case 'C': ps = "connected"; break;
    case 'F': ps = "failed"; break;
    case 'H': ps = "held"; break;
    case 'R':
    case 'a':
    case 'r': ps = "alerting"; break;
    case 'i': ps = "initiated"; break;
    default: break;
  }
  // Only a connected call is asked for this information; otherwise the reply has no "Rx".
  CKSString info = state == 'C' ? call->GetCallInfo(expected) : CKSString();
  CKSString audio = call->AudioCodecName();
  CKSString video = call->VideoCodecName();
  // CtrlQuery calls this with mxAcct held, so the order there is mxAcct before mxCall. Taking
  // mxAcct below while still holding mxCall would reverse it and could deadlock.
  mxCall.Unlock();
  // The account's user, read without the call lock held.
  CKSString dn;
  // Through CtrlQuery this thread may hold mxAcct already, so the lock has to be recursive. If the
  // account has gone, "dn" is sent empty.
  mxAcct.Lock();
  if (KSeptAccount* a = ks_account_find(account_id)) dn = a->User();
  mxAcct.Unlock();
  xkvlist_add_string(reply, "dn", dn.GetString());
  if (ps) xkvlist_add_string(reply, "ps", ps);
  if (!info.IsEmpty()) {
    // Text that cannot be parsed into a list is dropped, and the rest of the reply is still sent.
    if (XKVList* rx = xkvlist_from_text(info.GetString())) xkvlist_add_list_ref(reply, "Rx", rx);
  }
  if (!audio.IsEmpty()) xkvlist_add_string(reply, "ac", audio.GetString());
  if (!video.IsEmpty()) xkvlist_add_string(reply, "vc", video.GetString());
  return reply;
}

// Answers "getSIP" with the SIP messages of one call and "query" with the state of one or more
// calls. Another name gives null, which is different from the error replies sent when a call or DN
// is not found.
XKVList* KsEndpointCore::CtrlQuery(const char* name, int account_id, XKVList* request) {
  ks_log(KS_LOG_DEBUG, "CTRL:query(%s,acct:%d)\n", name ? name : "NULL", account_id);
  int flag = 0;
  if (name && cmn_stricmp(name, "getSIP") == 0) {
    // A finished call is still found: its history outlives it.
    const int id = FindHistoryCall(request, account_id, "Ci!F");
    if (id <= 0) return ks_ctrl_reply_status(481, "call not found");
    return ks_get_sip_message(id, request);
  }
  if (!name || cmn_stricmp(name, "query") != 0) return nullptr;
  const char* expected = request ? xkvlist_get_string(request, "expectedRx", &flag) : nullptr;
  const char* ps = request ? xkvlist_get_string(request, "ps", &flag) : nullptr;
  // In a "query", "ps" holds the user to look for, while FindHistoryCall reads the same key as a
  // call state. Missing or "all", it selects a single call of the given account by its state
  // letters.
  if (!ps || cmn_stricmp(ps, "all") == 0) {
    const char* letters = request ? xkvlist_get_string(request, "st", &flag) : nullptr;
    const int call_id = FindCallByState(account_id, letters ? letters : "C!F");
    XKVList* reply = call_id > 0 ? CallStateReply(200, call_id, expected) : nullptr;
    return reply ? reply : ks_ctrl_reply_status(481, "call not found");
  }
  // Held until the replies are complete, because the account pointers in the array are valid only
  // under this lock.
  mxAcct.Lock();
  KSeptAccount* account = nullptr;
  KSeptAccount* accounts[KS_ACCOUNT_SLOTS];
  const int n = ks_account_list(accounts, KS_ACCOUNT_SLOTS);
  for (int i = 0; i < n && !account; ++i)
    if (accounts[i]->User().Compare(ps) == 0) account = accounts[i];
  if (!account) {
    mxAcct.Unlock();
    return ks_ctrl_reply_status(500, "DN not found");
  }
  // Only ids are collected under mxCalls, and the replies are built after it is released. A call
  // that ends in between gives a null reply and is skipped.
  std::vector<int> ids;
  mxCalls.Lock();
  for (KSeptSIPconn* c = KSeptSIPconn::First(); c; c = c->Next())
    if (c->AccountId() == account->Id()) ids.push_back(c->CallId());
  mxCalls.Unlock();
  XKVList* first = nullptr;
  for (int id : ids) {
    // The first call found carries 200 and the others 120, each added to the first under "+".
    // Three calls give one reply with two such entries. If the first id has gone, the next one
    // takes its place with 200.
    XKVList* r = CallStateReply(first ? 120 : 200, id, expected);
    if (!r) continue;
    if (!first)
      first = r;
    else
      xkvlist_add_list_ref(first, "+", r);
  }
  mxAcct.Unlock();
  return first ? first : ks_ctrl_reply_status(481, "call not found");
}

// Hands the history kept under the earlier link to the account, if that account still exists.
void KsEndpointCore::MoveLink(int previous_link, int account_id) {
  mxAcct.Lock();
  KSeptAccount* a = ks_account_find(account_id);
  if (a)
    a->MoveHistory(previous_link);
  else
    ks_log(KS_LOG_DEBUG, "mxAcct.not-found\n");
  mxAcct.Unlock();
}

void ks_store_call_statistics(int call_id, KSeptSIPconn* call) {
  // The call's end may come without mxCall held (the lock is recursive).
  mxCall.Lock();
  StatsEntry* e = stats_find(call_id);
  if (!e) {
    // A new call takes the slot at the cursor, even if that still holds an older call's figures.
    // The cursor goes round: after the last slot it returns to 0.
    e = &g_stats[g_stats_cursor];
    g_stats_cursor = (g_stats_cursor + 1) % KS_STATS_CACHE_SIZE;
    e->call_id = call_id;
    e->used = true;
    // Cleared because the slot may hold another call's figures, and a leg that fills nothing would
    // otherwise show them as its own.
    e->audio = ks_call_statistics{};
    e->video = ks_call_statistics{};
  }
  // A leg that is gone or has no channel fills nothing: its last figures stay.
  if (call) {
    call->statistics(0, &e->audio);
    call->statistics(1, &e->video);
  }
  // Updated even when call is null and no figure has changed.
  e->time = ks_time_ms64();
  mxCall.Unlock();
}

// Reads the figures again only for a call that still exists; the entry of a finished one keeps its
// last values. An entry up to 6 milliseconds old is used as it is, so requests in quick succession
// do not each query the legs.
void ks_refresh_call_statistics(int call_id) {
  mxCall.Lock();
  if (KSeptSIPconn* call = KSeptSIPconn::Find(call_id)) {
    StatsEntry* e = stats_find(call_id);
    if (!e || ks_time_ms64() - e->time > 6) ks_store_call_statistics(call_id, call);
  }
  mxCall.Unlock();
}

// Empties every slot and starts the ring from the beginning. Under mxCall, so that no reader sees
// a half-cleared entry.
void ks_clear_call_statistics() {
  mxCall.Lock();
  for (StatsEntry& e : g_stats) e = StatsEntry{};
  g_stats_cursor = 0;
  mxCall.Unlock();
}
