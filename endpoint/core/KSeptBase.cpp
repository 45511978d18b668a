/*
 * Runs the SIP endpoint from construction to shutdown around one process-wide instance. The
 * constructor claims that instance and sets up logging, InitEngines fetches the media interfaces,
 * Configure settles addresses, ports and timeouts, and Start needs a configured state before it
 * opens for calls. Stop undoes this in an order that keeps the main loop alive while accounts
 * leave and the engines alive until their interfaces are released. An address timer may
 * re-register the accounts meanwhile. ksBase passes events on to the endpoint core, and the last
 * functions choose and start the connection library's provider.
 */
#include "KSeptBase.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <srtp2/srtp.h>

#include "KSeptDevList.h"
#include "KSeptMLC.h"
#include "KSeptNotificationClient.h"
#include "KSeptTraceCallback.h"
#include "KsEndpointCore.h"
#include "KsEpConfig.h"
#include "KsLogger.h"
#include "common2/src/base/cmn_os.h"
#include "common2/src/base/cmn_text.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/api/conn_connection.h"
#include "common2/src/conn/options/ConnOptions.h"
#include "ks_local_address.h"
#include "ks_version.h"
#include "sip/stack/message/ksip_text.h"
#include "sip/stack/util/ksip_trace.h"
#include "signalling/KSeptAccount.h"
#include "signalling/KSeptSIPconn.h"
#include "signalling/sipconn_glue.h"
#include "media/RTPconn.h"
#include "KsConnection.h"

ks_tls_texts ks_tls_settings;
std::atomic<int> ks_srtp_mode{0xA};
std::atomic<int> ks_sip_timer_f_ms{0};
std::atomic<int> ks_sip_invite_timeout_ms{0};
std::atomic<int> ks_tcp_port_min{0};
std::atomic<int> ks_tcp_port_max{0};
std::atomic<bool> ks_dtmf_log_filter{false};
// These values equal the ones the constructor sets for rtpt level 1, so tracing acts the same
// before an instance exists.
std::atomic<int> ks_rtp_trace_interval[3] = {{360}, {5000}, {9999}};
std::atomic<bool> ks_rtp_trace_detail{false};
std::atomic<int> ks_rtp_trace_level{1};

namespace {

// Claimed by compare-and-exchange in the constructor and given up the same way in Stop or the
// destructor, so an object that never owned the slot cannot clear it.
std::atomic<KSeptBase*> g_instance{nullptr};
std::atomic<bool> g_srtp_ready{false};
std::mutex g_srtp_lock;

// One bit per port number, shared by SIP listeners and RTP legs.
std::mutex g_ports_lock;
// 65536 ports take 8192 bytes. Port 5061 is bit 5 of byte 632, as 632 * 8 + 5 = 5061.
std::vector<uint8_t> g_ports(65536 / 8, 0);

// Plain ints without a lock: ks_conn_set_model has to run before ks_conn_startup reads them.
int g_conn_model = 0;
int g_conn_debug = 0;

const char* model_name(int model) {
  switch (model) {
    case 1: return "select";
    case 2: return "poll";
    case 3: return "queue";
    case 4: return "asyncselect";
    case 7: return "epoll";
    default: return "default";
  }
}

// The category levels of the logger's options text, as a list.
XKVList* categories(KsLogger* logger) {
  if (!logger) return nullptr;
  const char* text = logger->OptionsText();
  if (!text || !*text) return nullptr;
  if (text[0] == '(') return xkvlist_from_text(text);
  // The list parser is given one bracketed list, so bare options such as ksip=3 become (ksip=3)
  // first.
  CKSString wrapped = CKSString("(") + text + ")";
  return xkvlist_from_text(wrapped);
}

// The result is 0 both for a missing key and for a level of 0, so callers that must tell them
// apart look at *present. Text that does not begin with a number also gives 0, through atoi.
int category_int(XKVList* list, const char* key, bool* present) {
  int flag = 0;
  *present = false;
  if (!list) return 0;
  XKVPair* p = xkvlist_find(list, key, &flag);
  if (!p) return 0;
  *present = true;
  if (xkvpair_type(p) == XKV_INT) return xkvpair_int(p);
  if (xkvpair_type(p) == XKV_STRING) return atoi(xkvpair_string(p));
  return 0;
}

void address_timer(void* data) {
  KSeptBase* base = static_cast<KSeptBase*>(data);
  // The pointer is compared before it is used, so a tick that comes after the instance gave up its
  // slot does nothing.
  if (base == KSeptBase::Instance()) base->SelectLocalAddress();
}

void release_logged(webrtc::VoEInterface*& p, const char* name) {
  if (p && p->Release() < 0) ks_log(KS_LOG_ERROR, "%s:%s error %d\n", name, "Release", p->LastError());
  p = nullptr;
}

// A template, because a reference to a pointer binds only to that exact pointer type; each video
// interface is thus released and nulled in its own member.
template <typename T>
void release_video(T*& p, const char* name) {
  if (p && p->Release() < 0) ks_log(KS_LOG_ERROR, "%s:%s error %d\n", name, "Release", p->LastError());
  p = nullptr;
}

// The interface named after "$" unless the text is one of the keywords.
CKSString named_interface(const CKSString& address) {
  // "$eth0" gives "eth0", while "$auto", in whatever case, and a plain address give an empty
  // string, which callers turn into a null interface name.
  const char* t = address.GetString();
  if (!t || t[0] != '$') return CKSString();
  static const char* kKeywords[] = {"$auto", "$host", "$FQDN", "$IPv4", "$IPv6"};
  for (const char* k : kKeywords)
    if (cmn_stricmp(t, k) == 0) return CKSString();
  return CKSString(t + 1);
}


}  // namespace

KSeptBase::KSeptBase(KsLogger* logger, KsEpConfig* options)
    : m_address_timer(0),
      m_codecs(nullptr),
      m_codec_mask(0),
      m_microphone(-1),
      m_speaker(-1),
      m_ringer(-1),
      m_speaker_restore(-1),
      m_camera(-1),
      m_capture(-1),
      m_capture_active(0),
      m_capture_paused(0),
      m_ring_switch(0),
      m_failed_audio(0),
      m_leg_added(0),
      m_ringer_volume(50),
      m_ringer_scale(1.0),
      m_ring_timer(0),
      m_ring_kind(0),
      m_options(options),
      m_sip_port_min(5060),
      m_sip_port_max(5061),
      m_ip_versions(46),
      m_rtp_port_min(9000),
      m_rtp_port_max(9999),
      m_rtp_inactivity_ms(0),
      m_state(KSEPT_NOT_CONFIGURED),
      m_started(false),
      m_voe_apm(nullptr),
      m_voe_hw(nullptr),
      m_voe_rtp(nullptr),
      m_voe_neteq(nullptr),
      m_trace(nullptr),
      m_cameras(nullptr),
      m_vie_base(nullptr),
      m_vie_capture(nullptr),
      m_vie_codec(nullptr),
      m_vie_external(nullptr),
      m_vie_image(nullptr),
      m_vie_network(nullptr),
      m_vie_render(nullptr),
      m_vie_rtp(nullptr),
      m_logger(logger),
      m_ksept_level(logger ? logger->Level() : 3),
      m_trace_filter(0),
      m_singleton(false) {
  // Read before the slot is claimed, so that an object which loses the claim still gets its own
  // ksept level.
  XKVList* cats = categories(logger);
  bool present = false;
  const int ksept = category_int(cats, "ksept", &present);
  if (present) m_ksept_level = ksept;
  KSeptBase* none = nullptr;
  // Only the first object goes on to the process-wide settings below. A later one stays usable as
  // an object, but with m_singleton false its Start fails and its Stop returns at once.
  if (!g_instance.compare_exchange_strong(none, this)) {
    if (cats) xkvlist_free(cats);
    return;
  }
  m_singleton = true;

  int ksip = category_int(cats, "ksip", &present);
  if (ksip <= 0) ksip = 2;
  ksip_set_trace_level(1, ksip);
  int pjnt = category_int(cats, "pjnt", &present);
  if (!present || pjnt < 0 || pjnt > 5) pjnt = 4;
  PjNATH_set_log_level(pjnt);
  int rtpt = category_int(cats, "rtpt", &present);
  if (!present) rtpt = 1;
  int intervals[3] = {360, 5000, 9999};
  bool detail = false;
  // The three intervals go together with the level. Level 5 has the zero intervals of level 4 and
  // adds detail; a value outside 0 to 5 is turned back into 1 and keeps the initial intervals.
  switch (rtpt) {
    case 0: intervals[0] = 1000, intervals[1] = 0x7FFFFFFF, intervals[2] = 0x7FFFFFFF; break;
    case 2:
    case 3: intervals[0] = 0, intervals[1] = 600, intervals[2] = 0; break;
    case 4: intervals[0] = intervals[1] = intervals[2] = 0; break;
    case 5: intervals[0] = intervals[1] = intervals[2] = 0, detail = true; break;
    default: rtpt = 1; break;
  }
  for (int i = 0; i < 3; ++i) ks_rtp_trace_interval[i] = intervals[i];
  ks_rtp_trace_detail = detail;
  ks_rtp_trace_level = rtpt;
  int flag = 0;
  // The keys add up: "api" with "dbi" gives 0x11 | 0x1802 = 0x1813. The nested list is read before
  // its parent is freed below.
  if (XKVList* webrtc = cats ? xkvlist_get_list(cats, "webrtc", &flag) : nullptr) {
    if (xkvlist_find(webrtc, "api", &flag)) m_trace_filter |= 0x11;
    if (xkvlist_find(webrtc, "dbi", &flag)) m_trace_filter |= 0x1802;
    if (xkvlist_find(webrtc, "datastream", &flag)) m_trace_filter |= 0x400;
  }
  if (cats) xkvlist_free(cats);

  m_video.Create();
  m_trace = new KSeptTraceCallback(logger, m_trace_filter);
  webrtc::VoiceEngine::SetTraceCallback(m_trace);
  webrtc::VideoEngine::SetTraceCallback(m_trace);
  webrtc::VoiceEngine::SetTraceFilter(m_trace_filter);
  webrtc::VideoEngine::SetTraceFilter(m_trace_filter);

  ks_log(KS_LOG_FATAL, "Korvane SIP endpoint Core %s\n", ks_core_version());
  ks_log(KS_LOG_FATAL, "built with commonlib %s, ksiplib %s\n", cmn_version(), ksip_get_version());
  ks_log(KS_LOG_FATAL, "log:ksept=%d,ksip=%d,pjnt=%d,rtpt=%d,webrtc=%04x\n", m_ksept_level, ksip, pjnt, rtpt,
         m_trace_filter);
  if (m_options) {
    const char* filter = m_options->GetValueByPath("system:diagnostics:log_filter");
    if (filter && (strstr(filter, "dtmf") || strstr(filter, "DTMF"))) {
      ks_log(KS_LOG_FATAL, "log-filter:dtmf\n");
      ks_dtmf_log_filter = true;
    }
    CKSString dump = m_options->ToText(false);
    ks_log(KS_LOG_FATAL, "configuration:\n%s\n", dump.GetString());
  }
  ks_log(KS_LOG_DEBUG, "KSeptBase(%p) created\n", static_cast<void*>(this));
}

KSeptBase::~KSeptBase() {
  if (m_codecs) xkvlist_free(m_codecs);
  m_codecs = nullptr;
  KSeptBase* self = this;
  // The exchange takes effect only if this object still holds the slot, so deleting a second
  // instance leaves the active one registered.
  g_instance.compare_exchange_strong(self, nullptr);
  ks_log(KS_LOG_DEBUG, "KSeptBase(%p) deleted\n", static_cast<void*>(this));
  m_logger = nullptr;
}

KSeptBase* KSeptBase::Instance() { return g_instance; }

int KSeptBase::OnAccountCreated(KSeptAccount*) {
  ks_account_count_add(1);
  return ks_account_count();
}

// The count drops only after the account is removed, because ReleaseAllAccounts polls the count
// and takes zero as the end of its wait.
void KSeptBase::OnAccountDeleted(int account_id) {
  ks_account_remove(account_id);
  mxAcct.Lock();
  ks_account_count_add(-1);
  mxAcct.Unlock();
}

void KSeptBase::OnConnectionEvent(ks_connection_event*) {}
void KSeptBase::OnDeviceEvent(ks_device_event*) {}
void KSeptBase::OnIncomingInfo(KSeptSIPconn*, const char*, const char*) {}
void KSeptBase::OnRendererFrame(int, const void*, int) {}
void KSeptBase::OnLocalVideo(int, int, int) {}

// An engine that fails to start leaves its interface pointers null, and later code has to test
// them before use. The voice engine comes first, since the video base is then linked to it.
void KSeptBase::InitEngines() {
  if (m_voice.Init() == 0) {
    webrtc::VoiceEngine* e = m_voice.Engine();
    m_voe_apm = webrtc::VoEAudioProcessing::GetInterface(e);
    m_voe_hw = webrtc::VoEHardware::GetInterface(e);
    m_voe_rtp = webrtc::VoERTP_RTCP::GetInterface(e);
    m_voe_neteq = webrtc::VoENetEqStats::GetInterface(e);
  }
  if (webrtc::VideoEngine* v = m_video.Engine()) {
    m_vie_base = webrtc::ViEBase::GetInterface(v);
    m_vie_capture = webrtc::ViECapture::GetInterface(v);
    m_vie_codec = webrtc::ViECodec::GetInterface(v);
    m_vie_external = webrtc::ViEExternalCodec::GetInterface(v);
    m_vie_image = webrtc::ViEImageProcess::GetInterface(v);
    m_vie_network = webrtc::ViENetwork::GetInterface(v);
    m_vie_render = webrtc::ViERender::GetInterface(v);
    m_vie_rtp = webrtc::ViERTP_RTCP::GetInterface(v);
  }
  if (m_vie_base) {
    if (m_vie_base->Init() != 0) ks_log(KS_LOG_ERROR, "ViEBase:%s error %d\n", "Init", m_vie_base->LastError());
    if (m_vie_base->SetVoiceEngine(m_voice.Engine()) != 0)
      ks_log(KS_LOG_ERROR, "ViEBase:%s error %d\n", "SetVoiceEngine", m_vie_base->LastError());
  }
  if (webrtc::VoEDtmf* dtmf = m_voice.Dtmf()) {
    bool enabled = false, direct = false;
    if (dtmf->GetDtmfFeedbackStatus(enabled, direct) != 0)
      ks_log(KS_LOG_ERROR, "VoEDTMF:%s error %d\n", "GetDtmfFeedbackStatus", dtmf->LastError());
    ks_log(KS_LOG_INFO, "feedbackDTMF=%s(%s)\n", enabled ? "true" : "false", direct ? "direct" : "@sent");
  }
  // The device list is shared by the process, so only the owning instance fills it. Stop closes it
  // when m_cameras is set.
  if (m_singleton) {
    m_cameras = ksept_vie_cameras(m_vie_capture);
    KSeptDevices::Init(m_voe_hw, m_cameras);
  }
  // Once per process; a failure lets a later engine try again.
  {
    std::lock_guard<std::mutex> lock(g_srtp_lock);
    if (!g_srtp_ready) {
      const srtp_err_status_t r = srtp_init();
      if (r != srtp_err_status_ok) {
        ks_log(KS_LOG_ERROR, "libSRTP init FAILED (err=%d)\n", static_cast<int>(r));
      } else {
        g_srtp_ready = true;
        ks_log(KS_LOG_INFO, "libSRTP init Ok\n");
      }
    }
  }
}

// Returns false, with the address and family unchanged, if no family fits the public address. On
// success the result replaces m_ip_versions, so a later call starts from that family and not from
// the configured text.
bool KSeptBase::ChooseFamily() {
  const char* address = m_public_address.IsEmpty() ? nullptr : m_public_address.GetString();
  const int family = sipconn_select_ip_family(address, address, m_ip_versions);
  if (family < 1) return false;
  m_ip_versions = family;
  ks_set_ip_version_preference(family);
  CKSString iface = named_interface(m_public_address);
  m_local_text = ks_local_address(family, iface.IsEmpty() ? nullptr : iface.GetString(), false);
  return true;
}

void KSeptBase::ArmAddressTimer() {
  // A pending timer is dropped first, so repeated calls leave one check outstanding instead of
  // several.
  if (m_address_timer) conn_delete_timer(m_address_timer);
  m_address_timer = conn_set_timer(kAddressCheckMs, address_timer, this);
}

int KSeptBase::Configure(const ks_endpoint_settings* s) {
  if (!s) return -1;
  const char* versions = s->ip_versions;
  const char* four = versions ? strchr(versions, '4') : nullptr;
  const char* six = versions ? strchr(versions, '6') : nullptr;
  // The order of the digits is the preference: "4,6" gives 46 and "6,4" gives 64. One digit gives
  // that family alone, and null or text with neither digit gives 46.
  m_ip_versions = four && six ? (four < six ? 46 : 64) : four ? 4 : six ? 6 : 46;
  ks_set_ip_version_preference(m_ip_versions);
  ks_log(KS_LOG_INFO, "KSept:Configure(%s(%s:%d),sip:%d..%d,rtp:%d..%d)\n",
         s->public_address ? s->public_address : "NULL", versions && *versions ? versions : "default", m_ip_versions,
         s->sip_port_min, s->sip_port_max, s->rtp_port_min, s->rtp_port_max);
  if (m_ip_versions != 4) {
    XKVList* options = xkvlist_from_text("(common=(enable-ipv6=\"1\"))");
    conn_configure_options("KSept", options, 0, 0);
    xkvlist_free(options);
  }
  m_public_address = s->public_address ? s->public_address : "";
  if (!ChooseFamily()) {
    // With a nonzero address mode a failed lookup is not final: the state becomes pending,
    // Configure can still return 0, and CheckLocalAddress tries again later. In mode 0 the same
    // failure ends the configuration.
    if (sipconn_sip_address_mode != 0) {
      ks_log(KS_LOG_ERROR, "Could not find interface for public_address='%s'\n", m_public_address.GetString());
      m_state = KSEPT_ADDRESS_PENDING;
    } else {
      m_state = KSEPT_CONFIG_FAILURE;
      ks_log(KS_LOG_FATAL,
             "Could not resolve public_address='%s' into\nvalid IP address.\nPlease fix the value or remove the "
             "setting for auto-configuring that parameter\n\n",
             m_public_address.GetString());
    }
  } else {
    m_state = KSEPT_CONFIGURED;
    const sipconn_local_addresses& local = sipconn_local[m_ip_versions == 6 ? 1 : 0];
    if (sipconn_sip_address_mode == 1) {
      ks_log(KS_LOG_INFO, "KSept: SIP addr %s (MAC %s)\n", local.sip_text.GetString(), ks_local_mac_text());
      ks_log(KS_LOG_INFO, "KSept: RTP addr %s\n", local.rtp_text.GetString());
    } else if (sipconn_sip_address_mode == 0) {
      ks_log(KS_LOG_INFO, "KSept: SIP addr %s (MAC %s)\n", local.sip_text.GetString(), ks_local_mac_text());
    } else {
      ks_log(KS_LOG_INFO, "KSept: SIP addr %s (MAC %s)\n", m_local_text.GetString(), ks_local_mac_text());
      ArmAddressTimer();
    }
  }
  auto bad = [](int v) { return v < 1 || v > 65535; };
  m_sip_port_min = bad(s->sip_port_min) ? 5060 : s->sip_port_min;
  // The default maximum follows the minimum that was accepted: 5060 gives 5399. A minimum near the
  // top of the range can push the sum past 65535.
  m_sip_port_max = bad(s->sip_port_max) ? m_sip_port_min + 339 : s->sip_port_max;
  m_rtp_port_min = bad(s->rtp_port_min) ? 9000 : s->rtp_port_min;
  m_rtp_port_max = bad(s->rtp_port_max) ? 9999 : s->rtp_port_max;
  // The range shrinks inwards to begin on an even port and end on an odd one, so it holds whole
  // pairs: 9001..9998 becomes 9002..9997. A range of one port ends up reversed and is refused
  // below.
  if (m_rtp_port_min & 1) ++m_rtp_port_min;
  if (!(m_rtp_port_max & 1)) --m_rtp_port_max;
  if (m_sip_port_max < m_sip_port_min) {
    ks_log(KS_LOG_FATAL,
           "SIP port range (%d..%d) is not valid\nPlease fix the configuration with valid ports and min < max\n\n",
           m_sip_port_min, m_sip_port_max);
    m_state = KSEPT_CONFIG_FAILURE;
  }
  if (m_rtp_port_max < m_rtp_port_min) {
    ks_log(KS_LOG_FATAL,
           "RTP port range (%d..%d) is not valid\nPlease fix the configuration with valid ports and min < max\n\n",
           m_rtp_port_min, m_rtp_port_max);
    m_state = KSEPT_CONFIG_FAILURE;
  }
  if (m_state != KSEPT_CONFIG_FAILURE) {
    ks_log(KS_LOG_INFO, "KSept: SIP ports %d..%d, RTP/RTCP ports %d..%d\n", m_sip_port_min, m_sip_port_max,
           m_rtp_port_min, m_rtp_port_max);
    // The media legs take their port pairs from this range.
    rtp_set_port_range(m_rtp_port_min, m_rtp_port_max);
  }
  // A negative value leaves the current timeouts alone, 0 selects the default, and 40000 is cut to
  // 32000 ms. Both timers get the same value.
  if (s->sip_transaction_timeout >= 0) {
    const int t = s->sip_transaction_timeout > 32000 ? 32000 : s->sip_transaction_timeout;
    ks_sip_timer_f_ms = t;
    ks_sip_invite_timeout_ms = t;
  }
  if (ks_sip_timer_f_ms < 1)
    ks_log(KS_LOG_INFO, "KSept: default SIP transaction timeout (32sec)\n");
  else
    ks_log(KS_LOG_INFO, "KSept: SIP transaction timeout %dms\n", ks_sip_timer_f_ms.load());
  int inactivity = s->rtp_inactivity_timeout;
  // Values below 1 or above 150 become 150, so 0 does not switch the check off. Small positive
  // ones are raised: 3 becomes 5 seconds, stored as 5000 ms.
  if (inactivity < 1 || inactivity > 150) inactivity = 150;
  if (inactivity < 5) inactivity = 5;
  ks_log(KS_LOG_INFO, "KSept: RTP inactivity timeout %d sec\n", inactivity);
  m_rtp_inactivity_ms = inactivity * 1000;
  if (m_options) {
    const int tmin = m_options->GetNetworkOption(20);
    const int tmax = m_options->GetNetworkOption(21);
    // Both limits are taken together or not at all; an unset or reversed pair keeps the values
    // already in force.
    if (tmin > 0 && tmax >= tmin && tmax < 65536) {
      ks_tcp_port_min = tmin;
      ks_tcp_port_max = tmax;
      ks_log(KS_LOG_INFO, "KSept: TCP client-side ports %d..%d\n", tmin, tmax);
    }
  }
  // A pending address counts as success here, but Start still refuses until the state is
  // configured.
  return m_state == KSEPT_CONFIG_FAILURE ? -1 : 0;
}

int KSeptBase::SetTlsSettings(const ks_endpoint_settings* s) {
  if (!s) return 0;
  auto text = [](const char* t) { return CKSString(t ? t : ""); };
  ks_tls_settings.sec_protocol = text(s->tls_protocol);
  ks_tls_settings.certificate = text(s->certificate);
  ks_tls_settings.certificate_key = text(s->certificate_key);
  ks_tls_settings.trusted_ca = text(s->trusted_cas);
  ks_tls_settings.cipher_list = text(s->cipher_list);
  ks_tls_settings.tls_crl = text(s->revocation_list);
  ks_tls_settings.tls_target_name_check = text(s->target_name_check);
  return 0;
}

int KSeptBase::SetSrtpMode(const char* text) {
  ks_srtp_mode = sm_srtp_mode_from_config(text);
  return 0;
}

int KSeptBase::Start() {
  const char* failure = nullptr;
  if (m_state == KSEPT_STARTED)
    failure = "already-started";
  else if (!m_singleton)
    failure = "wrong-inst";
  else if (!m_started && ks_mlc_start() != 0)
    failure = "main-loop-failure";
  // The main loop runs from here on even if the configuration is refused below. m_started records
  // that, so the next Start does not launch it again and Stop knows to end it.
  if (!failure) {
    m_started = true;
    if (m_state == KSEPT_CONFIG_FAILURE)
      failure = "config-failure";
    else if (m_state != KSEPT_CONFIGURED)
      failure = "not-configured";
  }
  if (failure) {
    ks_log(KS_LOG_WARN, "KSept:Start-failed(%s)\n", failure);
    return -1;
  }
  if (m_microphone < 0) SetDevice(1000);
  if (m_speaker < 0) SetDevice(2000);
  // Has to follow the speaker's selection, since the ringer falls back to whatever device that
  // gave.
  if (m_ringer < 0) m_ringer = m_speaker;
  if (!m_codecs) SetCodecs("(pcmu,pcma)");
  m_state = KSEPT_STARTED;
  ksept_perchan_open(&m_voice);
  ks_log(KS_LOG_INFO, "KSept:Start(ok)\n");
  return 0;
}

void KSeptBase::ReleaseAllAccounts() {
  KsEndpointCore* api = KsEndpointCore::Instance();
  auto wait_round = [api]() {
    mxAcct.Lock();
    const int count = ks_account_count();
    mxAcct.Unlock();
    if (count <= 0) return false;
    api->OnStopWait();
    usleep(20 * 1000);
    return true;
  };
  int i = 0;
  for (; i < 80; ++i)
    if (!wait_round()) break;
  if (m_started) ks_mlc_post('Z', -1, 0, nullptr);
  for (int j = i; j < 100; ++j)
    if (!wait_round()) break;
}

// Takes the first call again on each pass instead of walking the list, because an abort may change
// it. mxCall is held across the abort, while mxCalls covers only the list reads and is taken
// second; other code needs the same order to avoid a deadlock.
void KSeptBase::DeleteAllCalls() {
  for (;;) {
    mxCall.Lock();
    mxCalls.Lock();
    KSeptSIPconn* first = KSeptSIPconn::First();
    mxCalls.Unlock();
    if (!first) {
      mxCall.Unlock();
      return;
    }
    first->Abort();
    mxCalls.Lock();
    const bool stuck = KSeptSIPconn::First() == first;
    mxCalls.Unlock();
    mxCall.Unlock();
    if (stuck) {
      // A call that stays after its abort would hold the stop forever.
      ks_log(KS_LOG_ERROR, "KSept: call %d stays after abort\n", first->CallId());
      return;
    }
  }
}

// Gives 1 when configured or started, 0 after a configuration failure and -1 while no address is
// known. It is more than a query: in the pending state each call repeats the address lookup and
// may complete the configuration.
int KSeptBase::CheckLocalAddress() {
  if (m_state == KSEPT_ADDRESS_PENDING && ChooseFamily()) {
    m_state = KSEPT_CONFIGURED;
    if (sipconn_sip_address_mode == 2) ArmAddressTimer();
    CKSString iface = named_interface(m_public_address);
    if (!iface.IsEmpty()) m_local_text = ks_local_address(m_ip_versions, iface.GetString(), false);
  }
  const int s = m_state;
  return s == KSEPT_CONFIGURED || s == KSEPT_STARTED ? 1 : s == KSEPT_CONFIG_FAILURE ? 0 : -1;
}

void KSeptBase::SelectLocalAddress() {
  // This timer has fired, so its handle is cleared before ArmAddressTimer could try to delete it.
  m_address_timer = 0;
  CKSString iface = named_interface(m_public_address);
  CKSString now = ks_local_address(m_ip_versions, iface.IsEmpty() ? nullptr : iface.GetString(), false);
  if (now.Compare(m_local_text) != 0) {
    ks_log(KS_LOG_WARN, "** LocalIP change detected **\n old: %s\n new: %s\n", m_local_text.GetString(),
           now.GetString());
    m_local_text = now;
    if (!ChooseFamily()) m_state = KSEPT_ADDRESS_PENDING;
    // ChooseFamily stores the result of its own lookup in m_local_text. The address just logged is
    // put back, so the next tick compares against that one.
    m_local_text = now;
    // The lock is held until the last ReRegister, because the array holds bare pointers that are
    // good only while the accounts stay in place.
    mxAcct.Lock();
    KSeptAccount* accounts[KS_ACCOUNT_SLOTS];
    const int n = ks_account_list(accounts, KS_ACCOUNT_SLOTS);
    for (int i = 0; i < n; ++i) accounts[i]->ReRegister();
    mxAcct.Unlock();
  }
  // In the pending state the timer stays off; CheckLocalAddress arms it again once an address is
  // found.
  if (m_state != KSEPT_ADDRESS_PENDING) ArmAddressTimer();
}

// False means either out of range or already taken. Test and set happen under one lock, so two
// threads cannot both get the same port. The bit covers only this process: other programs' sockets
// are not seen.
bool KSeptBase::TakePort(int port) {
  if (port < 0 || port > 65535) return false;
  std::lock_guard<std::mutex> lock(g_ports_lock);
  uint8_t& byte = g_ports[static_cast<size_t>(port) >> 3];
  const uint8_t bit = static_cast<uint8_t>(1u << (port & 7));
  if (byte & bit) return false;
  byte |= bit;
  return true;
}

// Releasing a free port changes nothing, and the -1 of a failed AllocateSIPport is ignored.
void KSeptBase::ReleaseRTPport(int port) {
  if (port < 0 || port > 65535) return;
  std::lock_guard<std::mutex> lock(g_ports_lock);
  g_ports[static_cast<size_t>(port) >> 3] &= static_cast<uint8_t>(~(1u << (port & 7)));
}

int KSeptBase::AllocateSIPport(int tls) {
  const int preferred = tls ? 5061 : 5060;
  // The usual port is tried only if it lies in the configured range. After that the scan ignores
  // the kind: with 5060..5061 and 5060 taken, a non-TLS listener gets 5061.
  if (preferred >= m_sip_port_min && preferred <= m_sip_port_max && TakePort(preferred)) return preferred;
  for (int p = m_sip_port_min; p <= m_sip_port_max; ++p)
    if (TakePort(p)) return p;
  return -1;
}

// Null when no instance holds the slot, so callers have to test the result, also after Stop.
KSeptVoiceEngine* KSeptBase::GetVoiceEngine() {
  KSeptBase* b = Instance();
  return b ? &b->m_voice : nullptr;
}

KSeptVideoEngine* KSeptBase::GetVideoEngine() {
  KSeptBase* b = Instance();
  return b ? &b->m_video : nullptr;
}

void KSeptBase::Stop() {
  if (!m_singleton) return;
  // Comes before the loop is stopped, because the wait posts 'Z' to that loop and needs it to
  // answer.
  ReleaseAllAccounts();
  if (m_address_timer) {
    conn_delete_timer(m_address_timer);
    m_address_timer = 0;
  }
  if (m_started) {
    ks_log(KS_LOG_INFO, "KSeptBase: stopping main loop...\n");
    ks_mlc_post('Q', -1, 0, nullptr);
    ks_mlc_stop();
    m_started = false;
    ks_log(KS_LOG_DEBUG, "KSeptBase(%p) stopped\n", static_cast<void*>(this));
  }
  // The loop has ended: its rescan timer and the udev monitor go with it.
  KSeptDevList::Instance().CancelRescan();
  CancelRetryTimer();
  KSeptNotificationClient::Instance().CloseDeviceWatch();
  ReleaseDevice();
  OnRingTimerStep(0);
  // The exchange hands the old kind to one caller only, so the ringtone is stopped once even if
  // another thread clears it at the same time.
  if (m_ring_kind.exchange(0) != 0) m_voice.StopRingtone();
  m_ring_switch = 0;
  // The capture device went with its renderers: the local picture's objects are ours.
  delete m_local_renderer;
  m_local_renderer = nullptr;
  delete m_local_viewport;
  m_local_viewport = nullptr;
  delete m_active_cap;
  m_active_cap = nullptr;
  m_video_legs = nullptr;
  if (m_cameras) {
    // The device list was given m_cameras in InitEngines, so it is closed before that object is
    // deleted.
    KSeptDevices::Term();
    delete m_cameras;
    m_cameras = nullptr;
  }
  // Copies are needed because release_logged takes a reference to a base-class pointer, which the
  // members' own pointer types cannot bind to. It nulls just the copies; the members are cleared
  // by hand afterwards.
  webrtc::VoEInterface* apm = m_voe_apm;
  webrtc::VoEInterface* hw = m_voe_hw;
  webrtc::VoEInterface* rtp = m_voe_rtp;
  webrtc::VoEInterface* neteq = m_voe_neteq;
  release_logged(apm, "VoEAudioProc");
  release_logged(hw, "VoEHardware");
  release_logged(rtp, "VoERTP_RTCP");
  release_logged(neteq, "VoENetEqStats");
  m_voe_apm = nullptr;
  m_voe_hw = nullptr;
  m_voe_rtp = nullptr;
  m_voe_neteq = nullptr;
  // The video side lets go of the voice engine before Terminate ends it. m_vie_base is released
  // last of the video interfaces.
  if (m_vie_base && m_vie_base->SetVoiceEngine(nullptr) != 0)
    ks_log(KS_LOG_ERROR, "ViEBase:%s error %d\n", "(un)SetVoiceEngine", m_vie_base->LastError());
  release_video(m_vie_capture, "ViECapture");
  release_video(m_vie_codec, "ViECodec");
  release_video(m_vie_external, "ViEExternalCodec");
  release_video(m_vie_image, "ViEImageProcess");
  release_video(m_vie_network, "ViENetwork");
  release_video(m_vie_render, "ViERender");
  release_video(m_vie_rtp, "ViERTP_RTCP");
  release_video(m_vie_base, "ViEBase");
  m_voice.Terminate();
  // Both engines drop the callback before the object behind it is deleted; otherwise a late trace
  // line would reach freed memory.
  webrtc::VoiceEngine::SetTraceCallback(nullptr);
  webrtc::VideoEngine::SetTraceCallback(nullptr);
  delete m_trace;
  m_trace = nullptr;
  m_video.Delete();
  KSeptBase* self = this;
  // From here Instance() gives null and a new object can claim the slot. With m_singleton false, a
  // second Stop returns at once.
  g_instance.compare_exchange_strong(self, nullptr);
  m_singleton = false;
}

ksBase::ksBase(KsEndpointCore* api, KsLogger* logger, KsEpConfig* options)
    : KSeptBase(logger, options), m_api(api) {}

ksBase::~ksBase() = default;

// The whitelist is shared by the connections, so it is cleared on an unregister only when the core
// counts none from trying to ready.
void ksBase::OnConnectionEvent(ks_connection_event* event) {
  if (!event || event->operation != KS_OP_UNREGISTER || !m_api) return;
  if (m_api->CountConnections(KS_CONNECTION_TRYING, KS_CONNECTION_READY) == 0) SmDNS::ClearWhitelist();
}

void ksBase::OnDeviceEvent(ks_device_event* event) {
  if (m_api) m_api->on_device_event(event);
}

void ksBase::OnIncomingInfo(KSeptSIPconn* call, const char* content_type, const char* body) {
  // A message without a call is still passed on, with -1 as its call id.
  if (m_api) m_api->OnIncomingInfo(call ? call->CallId() : -1, content_type, body);
}

void ksBase::OnRendererFrame(int renderer_id, const void* frame, int size) {
  if (m_api) m_api->OnRendererFrame(renderer_id, frame, size);
}

void ksBase::OnLocalVideo(int capture_id, int width, int height) {
  if (m_api) m_api->OnLocalVideo(capture_id, width, height);
}

void ks_conn_set_model(int model, int debug) {
  g_conn_model = model;
  g_conn_debug = debug;
}

int ks_conn_model() { return g_conn_model; }

int ks_conn_model_from_text(const char* text) {
  struct Row {
    const char* name;
    int model;
  };
  static const Row kRows[] = {{"default", 0}, {"select", 1}, {"poll", 2}, {"epoll", 7}, {"queue", 3}, {"asyncselect", 4}};
  for (const Row& r : kRows)
    if (text && cmn_stricmp(text, r.name) == 0) return r.model;
  // Null or an unknown name gives 5, which ks_conn_startup handles by calling plain
  // conn_startup(). "default" gives 0 and leads to the queue provider instead.
  return 5;
}

int ks_conn_startup() {
  if (g_conn_debug > 0) {
    setenv("KCTI_CONN_DEBUG_ALL", "1", 1);
    // A security level already in the environment is kept, while the general debug variable above
    // is overwritten. Both are set before the library starts.
    if (!getenv("KCTI_CONN_DEBUG_SECURITY")) setenv("KCTI_CONN_DEBUG_SECURITY", "2", 1);
  }
  int r;
  if (g_conn_model == 5) {
    r = conn_startup();
  } else {
    // Nothing chosen: the completion-port provider, whose idle tick is one wait whatever
    // the number of sockets (the command channel is an external input on it).
    const int provider = g_conn_model == 0 ? CONN_PROVIDER_QUEUE : g_conn_model;
    ks_log(KS_LOG_INFO, "conn_startup_ex(0,0,%d:%s,0x%x)\n", provider, model_name(provider), 0u);
    r = conn_startup_ex(0, nullptr, provider, 0);
  }
  // KCTI_CONN_PROVIDER may have chosen another one.
  const char* queue = conn_queue_name();
  ks_log(KS_LOG_INFO, "ConnLib queue: %s\n", queue ? queue : "none");
  return r;
}
