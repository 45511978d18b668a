/*
 * Runs one call of an account from placement or arrival through answer, hold and video offers to
 * its end, over a SIP dialog or a gateway client. A one-letter state steers it ('i' not yet
 * connected, 'r' and 'R' ringing, 'a' answered, 'C' connected, 'H' held, '<' and '>' video offers,
 * 'F' finished), and ReportEvent tells the account of changes. Work that must wait for ICE
 * candidates or gateway credentials is parked in the pending fields until GatheringResult or
 * ResumeOutgoing takes it up. Calls are kept in a list under mxCalls and in a tree by id under
 * mxCall; where both are held, mxCall is taken first. Abort and NewINVITE can delete the call, so
 * a caller must not use it afterwards.
 */
#include "KSeptSIPconn.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <ctype.h>

#include <atomic>
#include <string>

#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"
#include "common2/src/conn/api/conn_connection.h"
#include "core/KSeptBase.h"
#include "core/KSeptMLC.h"
#include "core/KsConnection.h"
#include "core/KsEndpointCore.h"
#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "media/KSeptCodec.h"
#include "media/KSeptH264codec.h"
#include "media/sm_codec.h"
#include "signalling/KSeptAccount.h"
#include "signalling/KrtcClient.h"
#include "signalling/SIPstackSM.h"
#include "signalling/SM_PhoneDialog.h"
#include "signalling/SmSDP.h"
#include "signalling/SmSIPhistory.h"
#include "signalling/SmSIPmessage.h"
#include "signalling/VERIZ_Auth.h"
#include "signalling/VodoDN.h"
#include "sip/dialog/CKSIPDialogInvite.h"
#include "sip/stack/message/CKHdrSet.h"
#include "sip/stack/message/CKSIPWMessage.h"

// Finds calls by id, is guarded by mxCall, and is made by whichever of InitCallTable and
// TableInsert runs first. A call can be in the list but not here: an outgoing call enters the tree
// only when its creation timer fires, and Find misses it until then.
cmn_tree_t* ks_call_tree = nullptr;

namespace {

// The global call list, in creation order (under mxCalls).
KSeptSIPconn* g_first = nullptr;
KSeptSIPconn* g_last = nullptr;
std::atomic<KSeptSIPconn::MakeCallHook> g_make_call{nullptr};
std::atomic<ksept_media_leg_factory_t> g_leg_factory{nullptr};

// The answer priority the SDP answer builder reads ("offer" or "config").
std::atomic<bool> g_offer_priority{false};

// Session options by number (the configuration's table).
enum {
  kOptAutoAcceptVideo = 2,
  kOptAutoAnswer = 1,
  kOptHeadsetCode = 4,
  kOptRingingEnabled = 11,
  kOptAutoAnswerDelay = 16,
  kOptRejectWhenBusy = 17,
  kOptSessionsForBusy = 18,
  kOptBusyCode = 19,
  kOptRingbackEnabled = 20,
  kOptHoldMethod = 22,
};
// Endpoint options by number.
enum { kOptAnswerPriority = 17, kOptVqThreshold = 23 };

const char* leg_state(KSeptMediaLeg* leg) { return leg ? leg->StateName() : "null"; }
bool leg_active(KSeptMediaLeg* leg) { return leg && strcmp(leg->StateName(), "active") == 0; }

CKSString utc_now() {
  char text[32];
  time_t now = time(nullptr);
  struct tm t;
  gmtime_r(&now, &t);
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
  return CKSString(text);
}

// The host of a server text: "sip:user@host:port;params", "[v6]:port", "host".
CKSString server_host(const char* server) {
  // The scheme and the user part are skipped, then the host runs to the first delimiter:
  // "sip:100@pbx:5060;lr" gives "pbx". Null gives an empty string.
  if (!server) return CKSString();
  const char* p = server;
  if (strncasecmp(p, "sips:", 5) == 0) p += 5;
  else if (strncasecmp(p, "sip:", 4) == 0) p += 4;
  if (const char* at = strchr(p, '@')) p = at + 1;
  // An IPv6 host contains colons of its own, so it is cut at the closing bracket and not at ':'.
  // Without that bracket the result is empty, which FromOwnServer passes over.
  if (*p == '[') {
    const char* end = strchr(p, ']');
    return end ? CKSString(p + 1, static_cast<int>(end - p - 1)) : CKSString();
  }
  const char* end = p;
  while (*end && *end != ':' && *end != ';' && *end != '>' && *end != '/') ++end;
  return CKSString(p, static_cast<int>(end - p));
}

// The user part of a From URI text.
CKSString uri_user(const char* text) {
  if (!text) return CKSString();
  // "sips:" does not contain "sip:", so it needs its own search. A text with neither scheme is
  // returned whole.
  const char* p = strstr(text, "sip:");
  if (!p) p = strstr(text, "sips:");
  if (!p) return CKSString(text);
  p = strchr(p, ':') + 1;
  const char* at = strchr(p, '@');
  const char* end = p;
  while (*end && *end != '@' && *end != '>' && *end != ';') ++end;
  // With no '@', or one that comes only after a '>' or ';', the part up to the delimiter is taken:
  // "<sip:100@pbx>" gives "100", and "<sip:pbx>" gives "pbx".
  if (!at || at > end + 0) return CKSString(p, static_cast<int>(end - p));
  return CKSString(p, static_cast<int>(at - p));
}

}  // namespace

// Returns the factory that was set before, so that a caller can put it back. With null, CreateLeg
// goes back to ksept_create_media_leg.
ksept_media_leg_factory_t ksept_set_media_leg_factory(ksept_media_leg_factory_t factory) {
  return g_leg_factory.exchange(factory);
}

// ---- creation -----------------------------------------------------------------------

KSeptSIPconn::KSeptSIPconn(int call_id, int account_id)
    : SIPconnector(call_id, 0, nullptr),
      m_account_id(account_id),
      m_state('i'),
      m_has_video(false),
      m_request_pending(false),
      m_bare(true),
      m_history(new SmSIPhistory(call_id, 0)),
      m_prev(nullptr),
      m_next(nullptr) {
  m_history->SetOwner(this);
  // mxCall is held while LinkGlobal takes mxCalls. MuteAll nests the two in the same order; the
  // reverse order anywhere could deadlock with it.
  mxCall.Lock();
  TableInsert();
  LinkGlobal();
  mxCall.Unlock();
}

KSeptSIPconn::KSeptSIPconn(int call_id, KSeptAccount* account, int flags, VodoCallParams* params)
    : SIPconnector(call_id, 0, nullptr),
      m_account_id(account ? account->Id() : 0),
      m_account(account),
      m_state((flags & KSEPT_CALL_INCOMING) ? 'r' : 'i'),
      m_has_video(false),
      m_request_pending(false),
      m_outgoing(!(flags & KSEPT_CALL_INCOMING)),
      m_history(new SmSIPhistory(call_id, 0)),
      m_prev(nullptr),
      m_next(nullptr) {
  m_history->SetOwner(this);
  m_leg_id = call_id;
  m_ice_enabled = account ? account->IceEnabled() : 0;
  if (params && params->gateway) {
    // Gateway calls always run ICE, through the TURN server the gateway names.
    m_krtc = params->gateway;
    m_ice_enabled = 1;
    if (params->call_id) m_sip_call_id = params->call_id;
    if (params->remote_party) m_remote_party = params->remote_party;
  }
  ks_log(KS_LOG_INFO, "new KSeptSIPconn(%d%s%s,ice=%d)\n", call_id, m_outgoing ? ",out" : ",inc",
         (flags & KSEPT_CALL_NO_VIDEO) ? ",no-video" : "", m_ice_enabled);
  // A dialog of another type is ignored, and the call then starts with no dialog of its own.
  if (params && params->dialog)
    if (auto* dialog = dynamic_cast<SM_PhoneDialog*>(params->dialog)) {
      m_dialog = dialog;
      dialog->SetMinSDPCode(183);
    }
  // The call takes over the INVITE of an incoming call and clears the caller's pointer, so that
  // only the destructor here deletes it. For an outgoing call the message stays with the caller.
  if (params && params->message && !m_outgoing) {
    m_initial_invite = params->message;
    params->message = nullptr;
  }
  m_start_time = utc_now();
  if (account) account->AddDialogRef(m_outgoing ? 0 : 1, call_id);
  // SessionOption gives -1 when there is no configuration, and -1 has every bit set. The test for
  // > 0 keeps that from being read as "bit 1 is on".
  if (m_outgoing && m_dialog && (SessionOption(kOptRingbackEnabled) & 1) && SessionOption(kOptRingbackEnabled) > 0)
    m_dialog->AddOptionFlags(KSIP_DIOPT_100REL);
  ks_log(KS_LOG_DEBUG, "mxCalls.locked(%u)\n", ks_thread_id());
  // The call must be in the list before SetupIncoming runs, because the busy check there counts
  // this call too.
  LinkGlobal();
  ks_log(KS_LOG_DEBUG, "mxCalls.unlocked(%u)\n", ks_thread_id());
  if (KSeptBase* base = KSeptBase::Instance()) {
    m_media_mask = base->CodecMask();
    m_codecs = base->CodecList();
    if (KsEpConfig* config = base->Options()) {
      const char* priority = config->GetTextOption(kOptAnswerPriority);
      // This flag is shared by the whole process and set again from the configuration as each such
      // call is made, so the newest call's reading holds for the older ones as well.
      g_offer_priority = priority && strcasecmp(priority, "offer") == 0;
      const char* threshold = config->GetTextOption(kOptVqThreshold);
      const float mos = threshold ? static_cast<float>(atof(threshold)) : 0.0f;
      // Text that is not a number becomes 0 in atof and falls outside 1 to 5, so the member keeps
      // its default; "3.6" is taken over.
      if (mos >= 1.0f && mos <= 5.0f) m_mos_threshold = mos;
    }
  }
  ks_log(KS_LOG_INFO, "answer-SDP-priority=%s,MOS-threshold=%.1f\n", g_offer_priority ? "offer" : "config",
         static_cast<double>(m_mos_threshold));
  if (!m_outgoing) SetupIncoming(params);
  // This comes after the mask was copied from the core, which would otherwise put the video bits
  // back.
  if (flags & KSEPT_CALL_NO_VIDEO) m_media_mask &= ~SM_VIDEO_CODEC_MASK;
}

// Decides what an incoming call is answered with and leaves it in m_status_code: a busy or refusal
// code of at least 400, 180 to let it ring, or 200 to answer at once. The checks run in that
// order, and each return ends the decision. The account hears of the call as alerting before any
// of them, so a refused call is reported as well.
void KSeptSIPconn::SetupIncoming(VodoCallParams* params) {
  (void)params;
  if (m_initial_invite) {
    if (const char* id = m_initial_invite->GetHeader("Call-ID")) m_sip_call_id = id;
    if (const char* from = m_initial_invite->GetHeader("From")) m_remote_party = uri_user(from);
  }
  mxCall.Lock();
  TableInsert();
  mxCall.Unlock();
  ReportEvent(KS_SESSION_ALERTING, -1, -1);
  if (SessionOption(kOptRejectWhenBusy) > 0) {
    int sessions = SessionOption(kOptSessionsForBusy);
    if (sessions <= 0) sessions = 1;
    const int live = CountLive();
    // The count includes this call, so the limit is on calls in total: with a limit of 1, a lone
    // call gives 1 < 1 and goes on, while a second one gives 1 < 2 and is refused. A missing or
    // non-positive limit counts as 1.
    if (sessions < live) {
      int code = SessionOption(kOptBusyCode);
      // An unset option arrives as -1, and a code below 400 would not refuse the call, so both
      // become 486 (Busy Here).
      if (code < 400) code = 486;
      m_status_code = code;
      ks_log(KS_LOG_INFO, "KSeptSIPconn:busy(count=%d),code=%d\n", live, code);
      return;
    }
  }
  int decision = SessionOption(kOptAutoAnswer);
  const bool active = m_account && m_account->FindActiveCall();
  // A running call overrides the option: 2 is neither refuse nor auto-answer, so the new call only
  // rings.
  if (active) decision = 2;
  ks_log(KS_LOG_INFO, "KSeptSIPconn:should-answer? %s\n",
         decision == 2 ? "no (active call)" : decision == 1 ? "true" : decision == 0 ? "false" : "unknown");
  if (decision == 0) {
    int code = SessionOption(kOptHeadsetCode);
    if (code < 400) code = 480;
    m_status_code = code;
    return;
  }
  if (decision != 1) {
    m_status_code = 180;
    return;
  }
  // Only the account's own server may have the call answered unasked: anyone else who
  // reaches the port would otherwise open the user's microphone.
  if (!FromOwnServer()) {
    ks_log(KS_LOG_WARN, "KSeptSIPconn:auto-answer refused (source %s)\n",
           m_dialog ? m_dialog->RemoteSourceHost().GetString() : "");
    m_status_code = 180;
    return;
  }
  const int delay = SessionOption(kOptAutoAnswerDelay);
  ks_log(KS_LOG_INFO, "KSeptSIPconn:auto-answer-delay? %d\n", delay);
  if (delay <= 0) {
    m_state = 'a';
    m_status_code = 200;
  } else {
    // The call rings during the delay. The timer carries the call id and not a pointer, because
    // the call may be gone when it fires; AutoAnswerFired looks the id up again.
    m_status_code = 180;
    m_auto_answer_timer =
        conn_set_timer(delay, &KSeptSIPconn::AutoAnswerFired, reinterpret_cast<void*>(static_cast<intptr_t>(m_call_id)));
  }
  // Reached only by calls that are to be answered automatically: unless the option allows it,
  // nobody's camera is offered without a user's decision. A call that just rings keeps its video
  // bits.
  if (SessionOption(kOptAutoAcceptVideo) == 0) m_media_mask &= ~SM_VIDEO_CODEC_MASK;
}

// Compares addresses and not names, and leaves ports out of it. The source must equal the
// account's server, its first peer server, or a target found through SRV for udp, tcp or tls. A
// missing dialog, an empty source or a name that does not resolve counts as no match, so a failure
// leads to ringing and not to an automatic answer.
bool KSeptSIPconn::FromOwnServer() {
  if (!m_dialog || !m_account) return false;
  const CKSString source = m_dialog->RemoteSourceHost();
  if (source.IsEmpty()) return false;
  SmIPaddr from;
  const int family = m_account->IpVersion() == 6 ? 6 : 4;
  if (!from.Resolve(family, source.GetString(), false)) return false;
  const CKSString servers[2] = {m_account->Server(), m_account->PeerServer(0)};
  for (const CKSString& s : servers) {
    const CKSString host = server_host(s.GetString());
    if (host.IsEmpty()) continue;
    SmIPaddr a;
    if (a.Resolve(family, host.GetString(), false) && a.Equals(from)) return true;
  }
  // The best targets the SRV answers named for the server.
  const CKSString host = server_host(m_account->Server().GetString());
  for (const char* transport : {"udp", "tcp", "tls"}) {
    CKSString address;
    int port = 0;
    SmIPaddr a;
    if (SmDNS::TryResolveSRV(host.GetString(), transport, &address, &port) == 1 &&
        a.Resolve(family, address.GetString(), false) && a.Equals(from))
      return true;
  }
  return false;
}

KSeptSIPconn::~KSeptSIPconn() {
  // Read before EndOfCall clears the flag: it tells whether the end had already been handled by an
  // earlier EndOfCall, for the last log line.
  const bool reported = !m_disconnect_pending;
  EndOfCall();
  // The member is cleared before Detach, so that code reached from there finds no gateway on this
  // call.
  if (KrtcClient* krtc = m_krtc) {
    m_krtc = nullptr;
    krtc->Detach(this);
  }
  if (m_audio_leg) m_audio_leg->Stop(true);
  if (m_video_leg) m_video_leg->Stop(true);
  {
    // The history and its times, then the finished copy that the API still reads.
    SmSIPhistoryLock lock;
    SmSIPhistory* kept = m_history->Retire();
    CKSString summary;
    kept->SummaryText(summary);
    XKVList* times = kept->Timings();
    char* times_text = xkvlist_to_text(times);
    ks_log(KS_LOG_INFO, "SIPhistory:%s\n", summary.GetString());
    ks_log(KS_LOG_INFO, "SIPtimes:%s\n", times_text ? times_text : "NULL");
    free(times_text);
    xkvlist_free(times);
    delete m_history;
    m_history = nullptr;
  }
  mxCall.Lock();
  // Only the call's own entry is removed. If another call already held the same id, TableInsert
  // left that one in place, and it must stay findable.
  if (m_in_tree && ks_call_tree && cmn_tree_find(ks_call_tree, CMN_TREE_INT_KEY(m_call_id)) == this) {
    ks_log(KS_LOG_DEBUG, "mxCall.delete(id=%d,th=%u)\n", m_call_id, ks_thread_id());
    cmn_tree_delete(ks_call_tree, CMN_TREE_INT_KEY(m_call_id));
  }
  // No verb reaches the call while its legs go.
  if (m_audio_leg) DeleteLeg(m_audio_leg);
  if (m_video_leg) DeleteLeg(m_video_leg);
  mxCall.Unlock();
  mxCalls.Lock();
  if (m_linked) {
    if (m_prev)
      m_prev->m_next = m_next;
    else if (g_first == this)
      g_first = m_next;
    if (m_next)
      m_next->m_prev = m_prev;
    else if (g_last == this)
      g_last = m_prev;
  }
  mxCalls.Unlock();
  // These timers carry a raw pointer to the call, so they have to be gone before its memory is. A
  // timer that has fired has set its id to 0 and is skipped here.
  for (uint32_t* t : {&m_video_offer_timer, &m_drop_timer, &m_creation_timer})
    if (*t) conn_delete_timer(*t), *t = 0;
  if (m_auto_answer_timer) conn_delete_timer(m_auto_answer_timer);
  xkvlist_free(m_extra_headers);
  delete m_initial_invite;
  if (!m_bare) ks_log(KS_LOG_INFO, "~KSeptSIPconn(%d%s):done\n", m_call_id, reported ? ",skip-event" : "");
}

void KSeptSIPconn::TableInsert() {
  ks_log(KS_LOG_DEBUG, "mxCall.create(id=%d,th=%u)\n", m_call_id, ks_thread_id());
  if (!ks_call_tree) ks_call_tree = cmn_tree_new_int(nullptr);
  // The first call with an id keeps it. A later one with the same id is not entered, and its
  // m_in_tree is not set here.
  if (!cmn_tree_find(ks_call_tree, CMN_TREE_INT_KEY(m_call_id))) {
    cmn_tree_insert(ks_call_tree, CMN_TREE_INT_KEY(m_call_id), this);
    m_in_tree = true;
  }
  ks_log(KS_LOG_DEBUG, "mxCall.created(id=%d)\n", m_call_id);
}

void KSeptSIPconn::LinkGlobal() {
  mxCalls.Lock();
  m_prev = g_last;
  if (g_last)
    g_last->m_next = this;
  else
    g_first = this;
  g_last = this;
  m_linked = true;
  mxCalls.Unlock();
}

int KSeptSIPconn::SessionOption(int number) {
  KSeptBase* base = KSeptBase::Instance();
  KsEpConfig* config = base ? base->Options() : nullptr;
  // -1 stands for a missing configuration, which is why callers test for > 0 or for an exact value
  // before they look at single bits.
  return config ? config->GetEndpointOption(number) : -1;
}

// ---- options --------------------------------------------------------------------------

CKSString KSeptSIPconn::TextOption(const char* name) {
  const char* v = m_account ? m_account->GetTextOption(name) : nullptr;
  return v ? CKSString(v) : CKSString();
}

int KSeptSIPconn::IntOption(const char* name, int fallback) {
  const int v = m_account ? m_account->GetIntOption(name) : -1;
  // -1 is the mark for "not set", so an option whose real value is -1 also yields the fallback.
  return v == -1 ? fallback : v;
}

int KSeptSIPconn::SdpOptionWord() {
  if (m_krtc) return 14;
  SIPstackSM* stack = m_dialog ? m_dialog->Stack() : nullptr;
  return stack ? stack->SRTPMode() : 0;
}

void KSeptSIPconn::SetReasonText(const char* text) { SIPconnector::SetReasonText(text); }

int KSeptSIPconn::HoldMethod() {
  if (m_krtc) return 1;
  const int m = SessionOption(kOptHoldMethod);
  // Any value other than 1 or 2, including the -1 of a missing configuration, selects method 0.
  return m == 1 || m == 2 ? m : 0;
}

// ---- session events ----------------------------------------------------------------

void KSeptSIPconn::ReportEvent(int code, int has_video, int local_hold) {
  // A video flag of -1 means "as last known". Connected with 1 stores 1, and a later disconnect
  // with -1 is then reported with 1. Held and in-progress events forget the stored value after
  // using it, so the connected event of LeaveHeld, which passes -1, goes out as -1 and leaves
  // m_has_video as it was.
  if (code == KS_SESSION_CONNECTED) m_answered = true;
  if (has_video == -1) has_video = m_media_indicator;
  if ((code == KS_SESSION_CONNECTED || code == KS_SESSION_MEDIA_ACCEPTED || code == KS_SESSION_MEDIA_REJECTED) &&
      has_video != -1)
    m_media_indicator = has_video;
  if (code == KS_SESSION_IN_PROGRESS || code == KS_SESSION_HELD) {
    m_hold_origin = local_hold;
    m_media_indicator = -1;
  }
  if (has_video >= 0) m_has_video = has_video != 0;
  if (!m_account) return;
  // The event points to this local struct and to the call's own strings. They are valid only while
  // SessionEvent runs, so a receiver that needs them later has to copy them.
  ks_call_flags flags{has_video, local_hold, -1};
  ks_session_event e{};
  e.call_id = m_call_id;
  e.sip_call_id = m_sip_call_id.GetString();
  e.remote_party = m_remote_party.GetString();
  e.state = code;
  e.flags = &flags;
  m_account->SessionEvent(&e, this);
}

// ---- timers -------------------------------------------------------------------------

void KSeptSIPconn::ArmTimer(uint32_t& id, int code, int ms) {
  // A nonzero id means the timer is already running, and the second request is dropped. OnTimer
  // therefore sets the id to 0 first, or the timer could not be armed again.
  if (id) return;
  // The timer takes a plain function, and a lambda that captures the code cannot become one. Each
  // code thus needs a lambda of its own.
  switch (code) {
    case 100:
      id = conn_set_timer(ms, [](void* d) { static_cast<KSeptSIPconn*>(d)->OnTimer(100); }, this);
      break;
    case 111:
      id = conn_set_timer(ms, [](void* d) { static_cast<KSeptSIPconn*>(d)->OnTimer(111); }, this);
      break;
    default:
      id = conn_set_timer(ms, [](void* d) { static_cast<KSeptSIPconn*>(d)->OnTimer(120); }, this);
      break;
  }
}

void KSeptSIPconn::OnTimer(int code) {
  switch (code) {
    case 100:
      m_creation_timer = 0;
      mxCall.Lock();
      // From here on Find can reach an outgoing call. The entry is made before the event, so that
      // a receiver that answers with a command by id finds the call.
      TableInsert();
      mxCall.Unlock();
      ReportEvent(KS_SESSION_IN_PROGRESS, -1, 0);
      break;
    case 111:
      m_video_offer_timer = 0;
      // Left undecided: rejected as if the user had said no.
      AnswerVideoOffer(2);
      break;
    default:
      // The id is cleared before the call goes, so the destructor does not delete a timer that has
      // fired. Abort ends in that destructor, which takes mxCall again, so the lock has to be
      // recursive. No member may be touched after it.
      m_drop_timer = 0;
      mxCall.Lock();
      Abort();
      mxCall.Unlock();
      break;
  }
}

void KSeptSIPconn::AutoAnswerFired(void* data) {
  const int id = static_cast<int>(reinterpret_cast<intptr_t>(data));
  mxCall.Lock();
  KSeptSIPconn* call = Find(id);
  if (call) call->m_auto_answer_timer = 0;
  mxCall.Unlock();
  if (!call) return;
  // This call is still ringing and is not counted as in use, so a positive result is another call
  // that was taken during the delay. In that case this one just goes on ringing.
  const int active = FindInUse();
  if (active > 0) {
    ks_log(KS_LOG_INFO, "auto-answer(%d):aborted(active=%d)\n", id, active);
    return;
  }
  ks_mlc_post('a', id, 0, "");
}

// ---- lists and queries ----------------------------------------------------------------

bool KSeptSIPconn::InUse() const {
  // Ringing ('r', 'R'), held ('H') and finished ('F') calls are not in use, so a held call does
  // not stop another from being answered automatically.
  switch (m_state) {
    case '<':
    case '>':
    case 'C':
    case 'a':
    case 'i':
      return true;
    default:
      return false;
  }
}

void KSeptSIPconn::InitCallTable() {
  mxCall.Lock();
  if (!ks_call_tree) ks_call_tree = cmn_tree_new_int(nullptr);
  mxCall.Unlock();
}

KSeptSIPconn* KSeptSIPconn::Find(int call_id) {
  // Takes no lock. The destructor removes the entry under mxCall, so the caller has to hold that
  // lock for as long as it uses the pointer.
  if (!ks_call_tree) return nullptr;
  return static_cast<KSeptSIPconn*>(cmn_tree_find(ks_call_tree, CMN_TREE_INT_KEY(call_id)));
}

KSeptSIPconn* KSeptSIPconn::First() { return g_first; }
KSeptSIPconn* KSeptSIPconn::Last() { return g_last; }

int KSeptSIPconn::CountLive() {
  mxCalls.Lock();
  int n = 0;
  for (KSeptSIPconn* c = g_first; c; c = c->m_next)
    if (c->m_state != 'F') ++n;
  mxCalls.Unlock();
  return n;
}

KSeptSIPconn* KSeptSIPconn::FindByState(char state) {
  // Walks the list without taking mxCalls, unlike CountLive and FindInUse; the caller must see to
  // it that no call is linked or removed meanwhile.
  for (KSeptSIPconn* c = g_first; c; c = c->m_next)
    if (c->m_state == state) return c;
  return nullptr;
}

int KSeptSIPconn::MuteAll(int mute) {
  // Returns 0 or the negative number of calls that could not be set. A call without an audio leg
  // counts as one, since SetMute gives -1 for it: three calls, one of them without audio, give -1
  // if the others succeed.
  mxCall.Lock();
  mxCalls.Lock();
  int failed = 0;
  for (KSeptSIPconn* c = g_first; c; c = c->m_next)
    if (c->SetMute(mute) < 0) ++failed;
  mxCalls.Unlock();
  mxCall.Unlock();
  return -failed;
}

int KSeptSIPconn::FindInUse() {
  mxCalls.Lock();
  // Three kinds of result: the id of the first call in use, 0 when there are unfinished calls but
  // none is in use, and -1 when there are none or all have finished.
  int r = -1;
  for (KSeptSIPconn* c = g_first; c; c = c->m_next) {
    if (c->InUse()) {
      r = c->CallId();
      break;
    }
    if (c->State() != 'F') r = 0;
  }
  mxCalls.Unlock();
  return r;
}

int KSeptSIPconn::MakeCall(KSeptAccount* account, const char* text) {
  // The hook is read once into a local, so a change by another thread between the test and the
  // call cannot turn it into null.
  MakeCallHook hook = g_make_call;
  if (hook) return hook(account, text);
  return Place(account, text);
}

KSeptSIPconn::MakeCallHook KSeptSIPconn::SetMakeCallHook(MakeCallHook hook) { return g_make_call.exchange(hook); }

KSeptVideoLeg* KSeptSIPconn::VideoLeg() { return dynamic_cast<KSeptVideoLeg*>(SIPconnector::VideoLeg()); }

KSeptCodec* KSeptSIPconn::CreateCodec(int codec_id) {
  switch (codec_id) {
    case 6: return new KSeptG729codec();
    case 14: return new KSeptH264codec();
    case 7: return new KSeptOpusCodec();
    default: return new KSeptCodec(codec_id);
  }
}

SMcodecBase* KSeptSIPconn::MakeCodec(int codec_id) { return CreateCodec(codec_id); }

CKSString KSeptSIPconn::GetHeader(const char* name) {
  const char* v = m_initial_invite && name ? m_initial_invite->GetHeader(name) : nullptr;
  return v ? CKSString(v) : CKSString();
}

CKSString KSeptSIPconn::GetCallInfo(const char* expected) {
  CKSString audio = "*";
  CKSString video = ";video:ok";
  if (expected) {
    // The expected text is split at ";video" and each half is judged by its own leg. With
    // "pcmu;video:ok", an audio class of 0 and a video class of 1 the result is "_;video:ok". No
    // audio leg or a negative class gives an empty audio half, and a video class below 1 drops the
    // video half.
    const char* v = strstr(expected, ";video");
    audio = v ? CKSString(expected, static_cast<int>(v - expected)) : CKSString(expected);
    video = v ? CKSString(v) : CKSString();
  }
  const int a = m_audio_leg ? m_audio_leg->ReceiveClass() : -1;
  if (a < 0)
    audio = "";
  else if (a == 0)
    audio = "_";
  else if (a == 1)
    audio = "~";
  if (!m_video_leg || m_video_leg->ReceiveClass() < 1) video = "";
  return audio + video;
}

CKSString KSeptSIPconn::GetCodecText(bool video) {
  KSeptMediaLeg* leg = video ? m_video_leg : m_audio_leg;
  if (!leg || !leg->CodecName()) return CKSString();
  std::string name = leg->CodecName();
  // The cast is needed because tolower is undefined for negative values, which a plain char may
  // hold. "OPUS" at 48000 comes out as "opus/48000".
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return CKSString::Sprintf("%s/%d", name.c_str(), leg->CodecClock());
}

CKSString KSeptSIPconn::AudioCodecName() {
  return m_audio_leg && m_audio_leg->CodecName() ? CKSString(m_audio_leg->CodecName()) : CKSString();
}
CKSString KSeptSIPconn::VideoCodecName() {
  return m_video_leg && m_video_leg->CodecName() ? CKSString(m_video_leg->CodecName()) : CKSString();
}
CKSString KSeptSIPconn::GetAudioCodecText() { return GetCodecText(false); }
CKSString KSeptSIPconn::GetSDPtext() { return m_remote_sdp ? m_remote_sdp->Print() : CKSString(); }

int KSeptSIPconn::GetMute() { return m_audio_leg ? (m_audio_leg->GetMute() ? 1 : 0) : -1; }
// Only the value 1 mutes; any other number, also a negative one, switches the sound on again.
// Without an audio leg the result is -1.
int KSeptSIPconn::SetMute(int mute) { return m_audio_leg ? m_audio_leg->SetMute(mute == 1) : -1; }
int KSeptSIPconn::GetVolume() { return m_audio_leg ? m_volume : -1; }
int KSeptSIPconn::SetVolume(int volume) {
  if (!m_audio_leg) return -1;
  const int r = m_audio_leg->SetVolume(volume & 0xFFFF);
  // The volume is remembered only when the leg accepted it, so GetVolume does not show a setting
  // that failed.
  if (r >= 0) m_volume = volume;
  return r;
}

void KSeptSIPconn::DeleteVideoOfferTimer() {
  if (m_video_offer_timer) conn_delete_timer(m_video_offer_timer);
  m_video_offer_timer = 0;
}
int KSeptSIPconn::NextDialogId() { return m_account ? m_account->NextDialogId() : 0; }

// ---- media legs -----------------------------------------------------------------------

KSeptMediaLeg* KSeptSIPconn::CreateLeg(int kind) {
  // The last digit tells the legs of a call apart: call 7 has 74 for audio and 75 for video, and
  // call 8 starts at 84, so neighbouring calls do not collide.
  const long id = static_cast<long>(m_call_id) * 10 + kind + 4;
  ksept_media_leg_factory_t make = g_leg_factory;
  KSeptMediaLeg* leg = make ? make(kind, id, static_cast<KSeptIceOwner*>(this))
                            : ksept_create_media_leg(kind, id, static_cast<KSeptIceOwner*>(this));
  if (!leg) return nullptr;
  // A leg that cannot open its ports is deleted here, so callers get either null or a leg whose
  // ports are open.
  if (!leg->OpenPorts()) {
    delete leg;
    return nullptr;
  }
  return leg;
}

void KSeptSIPconn::DeleteLeg(KSeptMediaLeg* leg) {
  // The members are cleared before the delete, so that anything that looks at the call while the
  // leg is being destroyed finds null and not a half-destroyed leg.
  if (leg == m_audio_leg) m_audio_leg = nullptr;
  if (leg == m_video_leg) m_video_leg = nullptr;
  delete leg;
}

int KSeptSIPconn::LegSetUp(int kind, KSeptMediaLeg* leg) {
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):wrap-up(audio=%s,video=%s)\n", m_call_id, leg_state(m_audio_leg),
         leg_state(m_video_leg));
  if (!leg) return 200;
  if (m_krtc && m_local_sdp) {
    // Gateway peers learn the stream's SSRC from the description.
    const uint32_t ssrc = leg->LocalSSRC();
    const CKSString value = CKSString::Sprintf("%u", ssrc);
    m_local_sdp->SetMediaAttr(kind == 1 ? SM_MEDIA_VIDEO : SM_MEDIA_AUDIO, "ssrc", value.GetString());
    // The stored text is dropped after the attribute changes, since it no longer matches the
    // description.
    m_local_sdp->m_raw.Empty();
    ks_log(KS_LOG_DEBUG, "+ ssrc(%s):%u=0x%x\n", kind == 1 ? "video" : "audio", ssrc, ssrc);
  }
  return 200;
}

// ---- the dialog's questions -----------------------------------------------------------

void KSeptSIPconn::SetDialog(SM_PhoneDialog* dialog) {
  SmCallLeg::SetDialog(dialog);
  // The constructor sets the same minimum, so a dialog attached later behaves like one given at
  // creation.
  if (dialog) dialog->SetMinSDPCode(183);
}

int KSeptSIPconn::RecordIncoming(CKSIPWMessage* message, bool foreign) {
  RecordIncoming(foreign ? "<+" : "<<", message);
  return 0;
}

int KSeptSIPconn::RecordOutgoing(int method_or_code, bool foreign, const char* text, int length) {
  RecordOutgoing(foreign ? "+>" : ">>", method_or_code, text, length);
  return 0;
}

void KSeptSIPconn::RecordIncoming(const char* prefix, CKSIPWMessage* message) {
  // The destructor sets m_history to null once the history is retired, and messages that still
  // arrive after that are not recorded.
  if (m_history) m_history->Record(prefix, message);
}

void KSeptSIPconn::RecordOutgoing(const char* prefix, int code, const char* bytes, int length) {
  if (m_history) m_history->RecordEvent(prefix, code, bytes, length);
}

int KSeptSIPconn::GetExtraHeaders(int method_or_code, SM_PhoneDialog* dialog, CKHdrSet*& headers) {
  headers = nullptr;
  // A refusal says why (the text the offer/answer step left), once.
  SIPstackSM* stack = dialog ? dialog->Stack() : nullptr;
  // Codes below 300 get no header, and neither does a refusal without a text. A refusal with 488
  // and the text "no codec" gives SIP;cause=488;text="no codec". The value is built before the
  // text is cleared, and clearing it keeps it out of the next response.
  if (method_or_code >= 300 && method_or_code < 700 && !ReasonText().IsEmpty() && stack) {
    headers = stack->EnsureHeaderSet(nullptr);
    const CKSString value = CKSString::Sprintf("SIP;cause=%d;text=\"%s\"", method_or_code, ReasonText().GetString());
    headers->AddHeaderByName("Reason", value, true);
    SIPconnector::SetReasonText(nullptr);
  }
  return 0;
}

int KSeptSIPconn::CheckReINVITE(SM_PhoneDialog*, CKSIPWMessage*) { return 200; }
int KSeptSIPconn::AcceptReplacement(SM_PhoneDialog*) { return 200; }


int KSeptSIPconn::on_dialog_event(int event, SM_PhoneDialog*, TKSIPTransactionDescriptor* info) {
  switch (event) {
    case 2: {
      CKSIPWMessage* response = m_dialog ? m_dialog->GetLastResponse() : nullptr;
      const int status = response ? response->GetStatusCode() : 0;
      // Only an authentication challenge is answered with a second INVITE; other statuses are left
      // alone here.
      if (status == 401 || status == 407) AuthRetry(info);
      break;
    }
    case 3:
    case 40:
    case 42:
      m_request_pending = false;
      if (!m_retry_command.IsEmpty()) {
        // The command is copied and the member emptied before it is sent, so one stored command
        // runs at most once. Its closing newline is taken off first: "h:7+1\n" is sent as "h:7+1".
        CKSString line = m_retry_command;
        m_retry_command.Empty();
        ks_log(KS_LOG_DEBUG, "KSept1pcc(retry):%s", line.GetString());
        if (line.GetLength() > 0 && line.GetString()[line.GetLength() - 1] == '\n')
          line = CKSString(line.GetString(), line.GetLength() - 1);
        ks_mlc_send_line(line.GetString());
      }
      break;
    case 7: case 19: case 20: case 26: case 29: case 36: case 37:
    case 56: case 57: case 63: case 65: case 74: case 75:
      // After one of these events the stored command is dropped, so a later event 3, 40 or 42
      // finds nothing to repeat.
      m_retry_command.Empty();
      break;
    case 33:
      nextDTMF();
      break;
    case 34:
      m_request_pending = false;
      break;
    case 64:
      StartEarlyMedia();
      break;
    default:
      break;
  }
  return 0;
}

int KSeptSIPconn::on_dialog_accepted() {
  const int ring = SessionOption(kOptRingingEnabled);
  ks_log(KS_LOG_INFO, "on_dialog_accepted(ring=%d,status=%d)\n", ring, m_status_code);
  // A status of 200 or more means SetupIncoming has already answered or refused the call, and it
  // must not be shown as ringing.
  if (ring < 1 || m_status_code >= 200) return 0;
  if (Is3pcc()) {
    ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):no-ringing-ev(3pcc)\n", m_call_id);
    return 0;
  }
  // Bit 1 wins over the others: with 3 the event is reported and the state stays 'r', while with 2
  // or 4 there is no event and 'r' becomes 'R'.
  if (ring & 1) {
    ReportEvent(KS_SESSION_RINGING, m_video_offer, -1);
  } else if (ring & 6) {
    // The ring tone itself belongs to the core's device handling.
    if (m_state == 'r') m_state = 'R';
  }
  return 0;
}

bool KSeptSIPconn::Is3pcc() {
  // Two signs are enough on their own: the origin field of the remote description, or an
  // Alert-Info header naming the service with either ':' or '='.
  if (m_remote_sdp && m_remote_sdp->m_origin == "Korvane/3pcc") return true;
  const char* alert = m_initial_invite ? m_initial_invite->GetHeader("Alert-Info") : nullptr;
  return alert && (strstr(alert, "service:3pcc") || strstr(alert, "service=3pcc"));
}

// ---- answer, hang-up, end -----------------------------------------------------------

int KSeptSIPconn::Answer(int video) {
  const bool no_video = video == 0;
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):Answer(st:%c%s)\n", m_call_id, State(), no_video ? ",no-video" : "");
  switch (m_state) {
    case '<':
    case '>':
      m_state = 'C';
      break;
    case 'R':
    case 'r':
      m_state = 'a';
      break;
    default:
      // In any other state there is nothing to answer, so a repeated Answer does nothing and
      // returns 0.
      return 0;
  }
  if (m_local_sdp) {
    KSeptBase* base = KSeptBase::Instance();
    const uint32_t core_mask = base ? base->CodecMask() : m_media_mask;
    const bool wish = (core_mask & SM_VIDEO_CODEC_MASK) && !no_video;
    const bool has = (m_local_sdp->m_mask & SM_VIDEO_CODEC_MASK) != 0;
    ks_log(KS_LOG_INFO, "ourSDPcodecs=%s(%s-video)%s\n", sm_media_opts_text(m_local_sdp->m_mask).GetString(),
           has ? "has" : "no", wish ? ",need-video" : ",do-not-need");
    // The description is remade only when its video part differs from what is wanted now. With
    // Answer(0) on a description that has video, wish is false and has is true: the video bits go,
    // the video leg is closed, and a new description without video is made.
    if (wish != has) {
      if (wish) {
        m_media_mask = core_mask;
      } else {
        m_media_mask &= ~SM_VIDEO_CODEC_MASK;
        CloseLeg(1, m_video_leg);
      }
      // With a remote description the new one has to be an answer to it; without one the call
      // makes an offer of its own.
      if (m_remote_sdp) {
        if (!RebuildAnswer()) ks_log(KS_LOG_ERROR, "cannot rebuild loc_offer_SDP\n");
      } else {
        int code = 0;
        our_offer_SDP(code, false);
      }
      if (m_local_sdp) {
        SetMediaDirection(m_local_sdp, 0, m_audio_leg, SC_DIR_NONE);
        SetMediaDirection(m_local_sdp, 1, m_video_leg, SC_DIR_NONE);
      }
    }
  } else {
    int code = 0;
    our_offer_SDP(code, false);
  }
  const int ice = check_ICE(false);
  // A result of 0 means the response has to wait, so 200 is put in the queue; with 200 it goes out
  // now, as a gateway message or through the dialog.
  if (ice == 0) {
    queue_INVITE_response(200);
  } else if (ice == 200) {
    if (m_krtc) {
      m_krtc->SendMessage("auto");
    } else {
      // The dialog gets the description first, because the 200 response has to carry it.
      if (m_local_sdp) HandSDPToDialog(m_local_sdp);
      if (m_dialog) m_dialog->RespondToINVITE(200, true);
    }
  } else {
    ks_log(KS_LOG_ERROR, "KSeptSIPconn(%d):ICE-failed(%d)\n", m_call_id, ice);
  }
  return 0;
}

bool KSeptSIPconn::RebuildAnswer() {
  if (!m_remote_sdp) return false;
  // The old description is an input to the new one, so it is deleted only after the new one
  // exists. On failure it stays in place and the call can go on with it.
  SmSDP* answer = MakeAnswerFor(m_remote_sdp, m_local_sdp);
  if (!answer) return false;
  delete m_local_sdp;
  m_local_sdp = answer;
  return true;
}

int KSeptSIPconn::on_dialog_ACKed() {
  const int base = SIPconnector::on_dialog_ACKed();
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):on_dialog_ACKed(%d,state=%c,audio=%s,video=%s)\n", m_call_id, base, State(),
         leg_state(m_audio_leg), leg_state(m_video_leg));
  // The ACK of a later re-INVITE also arrives here. A call that is connected or held has been
  // reported already and must not be announced again.
  if (m_state == 'C' || m_state == 'H') return base;
  // StartEarlyMedia mutes the microphone of an outgoing call until it is answered; this is where
  // it is opened.
  if (m_state == 'i' && m_audio_leg && m_audio_leg->GetMute()) m_audio_leg->SetMute(false);
  const bool video = leg_active(m_video_leg);
  if (!video) m_media_mask &= ~SM_VIDEO_CODEC_MASK;
  m_state = 'C';
  m_status_code = 200;
  ReportEvent(KS_SESSION_CONNECTED, video ? 1 : 0, -1);
  return base;
}

int KSeptSIPconn::OnEarlySDP(SmSDP* sdp) {
  // The description is used only when bit 4 is set; otherwise it is deleted here, because the
  // callee owns it. The result is 200 either way, so unwanted early media does not fail the call.
  if (SessionOption(kOptRingbackEnabled) > 0 && (SessionOption(kOptRingbackEnabled) & 4)) {
    if (SIPconnector::on_SDP_offer(sdp) == 200) StartEarlyMedia();
    return 200;
  }
  delete sdp;
  return 200;
}

void KSeptSIPconn::StartEarlyMedia() {
  const int ringback = SessionOption(kOptRingbackEnabled);
  // Bit 1 or bit 4 allows early media, so 2 alone does not. It also needs an outgoing call that is
  // not connected, an audio leg and a remote description; without one of them nothing happens, and
  // a later event may try again.
  if (m_state != 'i' || ringback <= 0 || !(ringback & 5) || !m_audio_leg || !m_remote_sdp) return;
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):early-media(audio=%s)\n", m_call_id, leg_state(m_audio_leg));
  // The base version is named outright: the override here would set 'C' and report the call as
  // connected before anyone has answered.
  SIPconnector::on_dialog_ACKed();
  m_audio_leg->SetMute(true);
}

int KSeptSIPconn::Drop() {
  CKSString what;
  if (m_dialog) {
    what = CKSString::Sprintf("st=%c:%x", State(), m_dialog->GetState());
    SM_PhoneDialog* other = m_dialog->Previous() ? m_dialog->Previous() : m_dialog->Next();
    if (other) what += CKSString::Sprintf(",ref=%d", static_cast<int>(other->GetDialogId()));
  }
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):Drop(%s)\n", m_call_id, what.GetString());
  if (m_bare) {
    Abort();
    return 0;
  }
  // The call is deleted from the timer and not here, so the caller can still use it after Drop
  // returns. A second Drop finds the timer armed and adds nothing.
  ArmTimer(m_drop_timer, 120, 0);
  return 0;
}

void KSeptSIPconn::Abort() {
  if (m_bare) {
    delete this;
    return;
  }
  // The final event goes out first, while the dialog and the legs still exist; then the dialogs
  // are ended and cut from the call, and the object is deleted last.
  EndOfCall();
  if (SM_PhoneDialog* dialog = m_dialog) {
    // The neighbouring dialog is looked up before EndCall, since ending the first may change the
    // links between them.
    SM_PhoneDialog* other = dialog->Previous() ? dialog->Previous() : dialog->Next();
    const int cause = m_end_status > 0 ? m_end_status : 200;
    dialog->EndCall(m_account, cause);
    if (other) other->EndCall(m_account, cause);
    // The dialogs finish their hang-up without the call: whoever aborts (the drop timer,
    // an account's or the engine's stop) finds the call gone when Abort returns.
    if (dialog->Leg() == this) dialog->SetLeg(nullptr);
    if (other && other->Leg() == this) other->SetLeg(nullptr);
  } else if (KrtcClient* krtc = m_krtc) {
    // The gateway client may already be serving another call, and a BYE must not end that one.
    if (krtc->ActiveCall() == this) krtc->SendBye();
  }
  delete this;
}

void KSeptSIPconn::EndOfCall() {
  if (m_bare) return;
  ks_store_call_statistics(m_call_id, this);
  if (!m_disconnect_pending) return;
  // Abort runs this and then the destructor runs it again. Clearing the flag first makes the
  // report and the final event happen once, while the statistics are stored on each pass.
  m_disconnect_pending = 0;
  // The state changes before the event is sent, so CountLive and FindInUse no longer count this
  // call when a receiver asks them.
  m_state = 'F';
  m_stop_time = utc_now();
  BuildVQReport();
  if (m_final_event) ReportEvent(KS_SESSION_DISCONNECTED, -1, -1);
}

// ---- placement --------------------------------------------------------------------------

int KSeptSIPconn::Place(KSeptAccount* account, const char* text) {
  if (!account || !text) return -1;
  const char* retry_at = strstr(text, ",retry=");
  const char* dialog_at = strstr(text, ",dlgID=");
  const char* novideo_at = strstr(text, ",no-video");
  const int budget = retry_at ? atoi(retry_at + 7) : 0;
  const int dialog_id = dialog_at ? atoi(dialog_at + 7) : 0;
  // The destination ends at the first option, which holds only if they come in the order no-video,
  // dlgID, retry. "200,no-video,dlgID=5,retry=2" gives the destination "200", dialog 5 and a
  // budget of 2; both offsets of 7 are the length of the option names with their signs.
  const char* end = novideo_at ? novideo_at : dialog_at ? dialog_at : retry_at ? retry_at : text + strlen(text);
  const CKSString destination(text, static_cast<int>(end - text));
  VodoCallParams params;
  KSeptSIPconn* call = account->NewCall(novideo_at ? KSEPT_CALL_NO_VIDEO : 0, dialog_id, &params);
  if (!call) {
    ks_log(KS_LOG_ERROR, "cannot create KSeptSIPconn\n");
    return -1;
  }
  // The command to repeat is this one with its budget lowered by one. For account 3, "200,retry=2"
  // becomes "N:3,200,retry=1", and "200,retry=1" becomes "N:3,200" with no further retry, so the
  // chain ends.
  if (budget > 0) {
    CKSString line = CKSString::Sprintf("N:%d,", account->Id());
    line += retry_at ? CKSString(text, static_cast<int>(retry_at - text)) : CKSString(text);
    if (budget - 1 > 0) line += CKSString::Sprintf(",retry=%d", budget - 1);
    line += "\n";
    call->m_retry_command = line;
  }
  if (KrtcClient* krtc = call->m_krtc) {
    // The gateway's TURN credentials first: the ICE agent of the offer needs them.
    const int turn = krtc->RequestTurnCreds(call);
    // A negative result ends the attempt, a positive one means the credentials are on their way
    // and parks the destination for ResumeOutgoing, and 0 lets the offer be made right away.
    if (turn < 0) {
      call->NewINVITE(destination.GetString(), "KRTC error");
      return 0;
    }
    if (turn > 0) {
      call->m_pending_destination = destination;
      return 0;
    }
  }
  call->SendOffer(destination, "SDP error(%d)");
  return 0;
}

void KSeptSIPconn::SendOffer(const CKSString& destination, const char* offer_failure) {
  int code = 0;
  SmSDP* offer = our_offer_SDP(code, true);
  // There are three outcomes: an offer is sent at once, a missing offer with code 0 during
  // gathering is parked for GatheringResult, and anything else ends the attempt. NewINVITE may
  // delete the call, so no member is used after it.
  if (offer) {
    const int r = SendINVITE(destination.GetString());
    if (r != 0) NewINVITE(destination.GetString(), FailureText(r).GetString());
  } else if (code == 0 && m_gathering) {
    m_pending_destination = destination;
  } else {
    NewINVITE(destination.GetString(), CKSString::Sprintf(offer_failure, code).GetString());
  }
}

CKSString KSeptSIPconn::FailureText(int result) const {
  if (m_krtc && result == 502) return "KRTC error";
  return CKSString::Sprintf("failed(%d)", result);
}

void KSeptSIPconn::OnGatewayMessageLost() {
  // Only an outgoing call that has not been answered is ended by this; an established call goes
  // on.
  if (m_outgoing && m_state == 'i' && !m_answered) NewINVITE(m_remote_party.GetString(), "KRTC error");
}

void KSeptSIPconn::do_send_ICE_queued_resp(int code) {
  if (!m_krtc) {
    SIPconnector::do_send_ICE_queued_resp(code);
    return;
  }
  ks_log(KS_LOG_INFO, "Krtc:do_send_ICE_queued_resp(%d)\n", code);
  // Codes below 200 send nothing to the gateway, and a refusal sends a BYE only if this is the
  // gateway's active call.
  if (code == 200)
    m_krtc->SendMessage("auto");
  else if (code > 200 && m_krtc->ActiveCall() == this)
    m_krtc->SendBye();
}

CKHdrSet* KSeptSIPconn::RequestHeaders() {
  SIPstackSM* stack = m_dialog ? m_dialog->Stack() : nullptr;
  return stack ? stack->AddUserAgent(m_account, m_extra_headers, nullptr) : nullptr;
}

int KSeptSIPconn::SendINVITE(const char* destination_text) {
  // Returns 0 once the request is out, and a negative number or a 5xx code when it is not; callers
  // therefore test for != 0. The remote party and the call id are stored only on success.
  if (KrtcClient* krtc = m_krtc) {
    const int started = krtc->StartCall(this, destination_text);
    if (started < 0) return started;
    if (krtc->SendMessage("OFFER") < 0) return 502;
    m_media_indicator = 0;
    m_remote_party = destination_text ? destination_text : "";
    m_sip_call_id = krtc->GetCallID();
    // The delay is 0, so the in-progress event does not come from inside this call but from the
    // timer, after the caller has finished with it.
    ArmTimer(m_creation_timer, 100, 0);
    return 0;
  }
  SIPstackSM* stack = m_dialog ? m_dialog->Stack() : nullptr;
  if (!stack || !m_account) return 503;
  m_account->AddViaRport(m_dialog);
  CKSString destination = destination_text ? destination_text : "";
  // Text after ",x=" is a list of extra headers: "200,x=..." dials "200". The list is read before
  // destination is assigned, because x points into the old string.
  if (const char* x = strstr(destination.GetString(), ",x=")) {
    xkvlist_free(m_extra_headers);
    m_extra_headers = xkvlist_from_text(x + 3);
    destination = CKSString(destination.GetString(), static_cast<int>(x - destination.GetString()));
  }
  CKSString host, via, uri_text, contact;
  int port = 0, type = 0;
  CKSIPWEndPoint from, to;
  CKSIPWURI uri;
  const int r = stack->dialogParams(m_account, nullptr, destination.GetString(), host, port, type, via, from, nullptr,
                                    to, nullptr, uri, &uri_text);
  if (r < 0) return r;
  stack->BuildContact(contact, m_account->GetUser().GetString(), type, nullptr);
  HandSDPToDialog(m_local_sdp);
  const CKSString body = m_local_sdp ? m_local_sdp->Print() : CKSString();
  const int sent = m_dialog->InitiateCall(&uri, &from, &to, contact.GetString(), via.GetString(), "application/sdp",
                                          body.GetString(), RequestHeaders(), type, host.GetString(), port);
  if (sent < 0) return sent;
  m_media_indicator = m_local_sdp && m_local_sdp->FindMedia(1, 0xFFFFFFFFu) ? 1 : 0;
  m_remote_party = destination;
  m_sip_call_id = m_dialog->GetCallId();
  // Kept for AuthRetry, whose digest has to be computed over the same URI that the request was
  // sent to.
  m_request_uri = uri_text;
  ArmTimer(m_creation_timer, 100, 0);
  return 0;
}

void KSeptSIPconn::NewINVITE(const char* destination, const char* reason) {
  if (destination) ks_log(KS_LOG_ERROR, "KSeptSIPconn:NewINVITE(%s) %s\n", destination, reason ? reason : "");
  // Ends an attempt that failed. With a dialog the end runs through it; without one the call is
  // deleted here, so callers return straight away. A null destination only leaves out the log
  // line.
  if (m_dialog) {
    m_dialog->EndCall(m_account);
    return;
  }
  delete this;
}

void KSeptSIPconn::ResumeOutgoing() {
  // 'H' here is a retrieve that waited for new credentials. The mark is cleared first because
  // Retrieve may set it again; if it stayed, each resume would start another retrieve.
  if (m_pending_reinvite == 'H') {
    m_pending_reinvite = 0;
    Retrieve(1);
    return;
  }
  if (m_pending_destination.IsEmpty()) return;
  // A local copy is needed because the member is emptied before the offer is made, and SendOffer
  // may park the destination in it again or delete the call.
  const CKSString destination = m_pending_destination;
  m_pending_destination.Empty();
  SendOffer(destination, "failed(%d)");
}

void KSeptSIPconn::GatheringResult(int result) {
  const char* work = !m_pending_destination.IsEmpty() ? "newINV" : nullptr;
  // Kept in a variable of its own so that the pointer taken from it stays valid until the log line
  // is written.
  CKSString reinv = CKSString::Sprintf("reINV:%c", m_pending_reinvite ? m_pending_reinvite : '-');
  if (!work) work = m_pending_reinvite ? reinv.GetString() : "-";
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):candidate-gathering-%s(%s)\n", m_call_id,
         result < 0 ? "failed" : result == 0 ? "done" : "success", work);
  if (result >= 0) {
    // An INVITE that has not been sent comes first, then a video offer, then another re-INVITE;
    // only with none of them waiting, and the call acknowledged, does the ICE agent start.
    if (!m_pending_destination.IsEmpty()) {
      const CKSString destination = m_pending_destination;
      m_pending_destination.Empty();
      const int r = SendINVITE(destination.GetString());
      if (r != 0) NewINVITE(destination.GetString(), FailureText(r).GetString());
    } else if (m_pending_reinvite == '>') {
      SendVideoReINVITE('>');
    } else if (m_pending_reinvite) {
      m_pending_reinvite = 0;
      SendReINVITE();
    } else if (m_acked) {
      start_ICE_agent();
    }
  } else if (!m_pending_destination.IsEmpty()) {
    m_pending_destination.Empty();
    NewINVITE(nullptr, nullptr);
  }
}

void KSeptSIPconn::AuthRetry(TKSIPTransactionDescriptor*) {
  // Credentials are sent once. If they are challenged again they were refused, and repeating them
  // would go round without end.
  if (m_auth_sent) {
    ks_log(KS_LOG_WARN, "KSeptSIPconn(%d):authentication-FAILED\n", m_call_id);
    return;
  }
  CKSIPWMessage* response = m_dialog ? m_dialog->GetLastResponse() : nullptr;
  if (!response || !m_account) return;
  VERIZ_Auth auth(m_account);
  CKSString answer;
  if (auth.AnswerChallenge("INVITE", m_request_uri.GetString(), response, answer) < 0) return;
  CKHdrSet* headers = RequestHeaders();
  if (!headers) return;
  sip_put_credentials(*headers, answer);
  // Set only after the answer and the headers exist, so an early return above does not use up the
  // one attempt.
  m_auth_sent = true;
  const CKSString body = m_local_sdp ? m_local_sdp->Print() : CKSString();
  m_dialog->ResendINVITE("application/sdp", body.IsEmpty() ? nullptr : body.GetString(), headers);
}

// ---- hold, retrieve, remote descriptions ----------------------------------------------

int KSeptSIPconn::SendReINVITE() {
  if (!m_local_sdp || (!m_krtc && !m_dialog)) return -1;
  // The peer recognises a changed description by a higher session version. The stored text goes
  // too, so that Print writes the new version.
  ++m_local_sdp->m_session_version;
  m_local_sdp->m_raw = CKSString();
  // A gateway call's new description goes out as a call message, not a re-INVITE.
  if (m_krtc) return m_krtc->SendMessage("OFFER");
  HandSDPToDialog(m_local_sdp);
  const CKSString body = m_local_sdp->Print();
  return m_dialog->SendReINVITE("application/sdp", body.GetString(), RequestHeaders());
}

int KSeptSIPconn::Hold(int budget) {
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):Hold\n", m_call_id);
  // The answer is built anew from the remote description before the hold direction is set; if that
  // fails, nothing is sent and the state stays as it was.
  if (m_remote_sdp && !RebuildAnswer()) return 0;
  if (!m_local_sdp) return 0;
  SetHoldDirection(m_local_sdp, HoldMethod());
  SendReINVITE();
  // The budget counts the tries left: call 7 with 2 stores "h:7+1", and with 0 nothing is stored.
  if (budget > 0) m_retry_command = CKSString::Sprintf("h:%d+%d\n", m_call_id, budget - 1);
  // The mark for a hold caused by the peer holds for one Hold only, so it is read and then
  // cleared.
  const int local_hold = m_hold_by_peer ? 0 : 1;
  m_hold_by_peer = false;
  // A call that is already held sends its description again but reports nothing new.
  // m_request_pending makes on_SDP_offer take the next answer as the reply to this hold.
  if (m_state != 'H') {
    EnterHeld(local_hold);
    m_request_pending = true;
    StopICE();
  }
  return 0;
}

int KSeptSIPconn::Retrieve(int budget) {
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):Retrieve\n", m_call_id);
  if (m_krtc) {
    const int turn = m_krtc->RequestTurnCreds(this);
    if (turn < 0) {
      ks_log(KS_LOG_ERROR, "KRTC error(%d)\n", turn);
      return 0;
    }
    if (turn > 0) {
      // Goes on from ResumeOutgoing once the new credentials are in.
      m_pending_reinvite = 'H';
      return 0;
    }
  }
  // The codecs last agreed are offered again; the call's own mask serves only when the description
  // has none.
  SmSDP* offer = m_local_sdp ? MakeReOffer(m_local_sdp, m_local_sdp->m_mask ? m_local_sdp->m_mask : m_media_mask, 0)
                             : nullptr;
  if (!offer) {
    ks_log(KS_LOG_ERROR, "cannot make new loc_offer_SDP\n");
    return 0;
  }
  // It remains the same session for the peer, so the id and version are carried over and
  // SendReINVITE raises the version: 4 goes out as 5. Both are read before the old description is
  // deleted.
  offer->m_session_id = m_local_sdp->m_session_id;
  offer->m_session_version = m_local_sdp->m_session_version;
  delete m_local_sdp;
  m_local_sdp = offer;
  SetActiveDirection(m_local_sdp);
  const int ice = check_ICE(true);
  if (ice == 0) {
    // With 0 the re-INVITE has to wait for candidates. The mark is not 0, so GatheringResult sends
    // it when they are there.
    m_pending_reinvite = m_state;
  } else if (ice == 200) {
    SendReINVITE();
  } else {
    return ice;
  }
  if (budget > 0) m_retry_command = CKSString::Sprintf("t:%d+%d\n", m_call_id, budget - 1);
  return 0;
}

int KSeptSIPconn::on_SDP_offer(SmSDP* sdp) {
  // The reply to a hold is stored and goes no further, so it cannot restart the media of a held
  // call. An offer takes the normal way even while a hold is pending.
  if (m_request_pending && sdp && !sdp->m_is_offer) {
    delete m_remote_sdp;
    m_remote_sdp = sdp;
    ks_log(KS_LOG_WARN, "KSeptSIPconn(%d):hold-answer-SDP-ignored\n", m_call_id);
    m_request_pending = false;
    // A transfer that had to wait for the hold goes on now; the mode is cleared so that it is
    // posted once.
    if (m_xfer_mode) {
      ks_mlc_post('3', m_call_id, m_xfer_mode, nullptr);
      m_xfer_mode = 0;
    }
    return 200;
  }
  return SIPconnector::on_SDP_offer(sdp);
}

CKSString KSeptSIPconn::AudioWhere(const SmSDP* sdp) {
  const SmSDPcodec* audio = sdp ? sdp->FindMedia(0, 0xFFFFFFFFu) : nullptr;
  if (!audio) return CKSString();
  // An address given for the audio stream itself goes before the one for the whole session.
  const SmIPaddr& a = audio->address.IsUnset() ? sdp->m_address : audio->address;
  return CKSString::Sprintf("%s:%d", a.ToString(true).GetString(), audio->port);
}

int KSeptSIPconn::IsHoldSDP(const SmSDP* sdp) { return SIPconnector::IsHoldSDP(sdp, HoldMethod()); }

int KSeptSIPconn::handle_remote_SDP() {
  const int hold = IsHoldSDP(m_remote_sdp);
  if (m_remote_sdp && m_remote_sdp->m_is_offer && hold <= 0) {
    // A new stream: new SSRCs and SRTP keys.
    if (m_audio_leg) m_audio_leg->RenewSSRC();
    if (m_video_leg) m_video_leg->RenewSSRC();
    if (m_local_sdp)
      for (int kind = 0; kind < 2; ++kind) {
        SmCryptoDescr& d = m_local_sdp->m_crypto[kind];
        // Keys are renewed only where a crypto line is in use (a tag above 0) and bit 1 of its
        // flags is set; the tag itself stays the same.
        if (d.m_tag > 0 && (d.m_flags & 1)) d.initSRTP(d.m_tag);
      }
  }
  const int media = OnMediaEvent();
  // Anything but 0 means OnMediaEvent has settled the description, and it must not be handled a
  // second time below.
  if (media != 0) return media;
  const int result = SIPconnector::handle_remote_SDP();
  if (result > 200) return result;
  // Stored only after OnMediaEvent has compared the new place with the old one, and only for a
  // description that was accepted.
  m_audio_where = AudioWhere(m_remote_sdp);
  switch (m_state) {
    case 'C':
      if (hold > 0) {
        SetHoldDirection(m_local_sdp, hold);
        EnterHeld(0);
      }
      break;
    case 'H':
      if (hold <= 0) {
        KSeptSIPconn* active = m_account ? m_account->FindActiveCall() : nullptr;
        // Only one call may be active in the account. When the far end takes this call off hold
        // during another one, the answer is 486 and the call stays held.
        if (active && active != this) {
          ks_log(KS_LOG_WARN, "cannot retrieve, active SIPconn(id=%d,st=%c)\n", active->CallId(), active->State());
          return 486;
        }
        SetActiveDirection(m_local_sdp);
        LeaveHeld();
      } else if (m_hold_origin == 0 && m_remote_sdp && m_remote_sdp->m_is_offer) {
        // Still held by the far end: the answer stays in kind.
        SetHoldDirection(m_local_sdp, hold);
      }
      break;
    case 'R':
    case 'a':
    case 'r':
      m_video_offer = m_video_leg ? 1 : m_video_offer;
      ReportEvent(KS_SESSION_MEDIA_OFFER, m_video_offer, -1);
      break;
    default:
      break;
  }
  return result;
}

int KSeptSIPconn::OnMediaEvent() {
  if (m_state != '>' && m_state != 'C') return 0;
  const char was = m_state;
  const bool had_video = leg_active(m_video_leg);
  // An answered or refused video offer leaves '>' in any case; the old state is kept in was, since
  // the branches below depend on it.
  m_state = 'C';
  KSeptBase* base = KSeptBase::Instance();
  const uint32_t core_mask = base ? base->CodecMask() : m_media_mask;
  const bool remote_video = m_remote_sdp && (m_remote_sdp->m_mask & SM_VIDEO_CODEC_MASK);
  // No new video to decide on: the peer offers none, it is running already, the core has no video
  // codecs, or the call is being held. Returning 0 leaves the rest to the normal handling, after a
  // report if running video was dropped or an own offer was not taken.
  if (!remote_video || had_video || !(core_mask & SM_VIDEO_CODEC_MASK) || IsHoldSDP(m_remote_sdp) > 0) {
    if (had_video && !remote_video) {
      m_media_mask &= ~SM_VIDEO_CODEC_MASK;
      ReportEvent(KS_SESSION_MEDIA_REJECTED, 0, -1);
    } else if (was == '>') {
      ReportEvent(KS_SESSION_MEDIA_REJECTED, had_video ? 1 : 0, -1);
    }
    return 0;
  }
  const CKSString now = AudioWhere(m_remote_sdp);
  // When the audio moves to another address or port in the same description, the far end has
  // changed its stream, perhaps to another device. This is not treated as a question to the user
  // about video.
  if (was == 'C' && m_audio_leg && !m_audio_where.IsEmpty() && now != m_audio_where) {
    ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):audio-stream-moved(%s->%s)\n", m_call_id, m_audio_where.GetString(),
           now.GetString());
    return 0;
  }
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):%s(%s)\n", m_call_id, was == '>' ? "offer_accepted" : "new_video_offer",
         sm_media_opts_text(m_remote_sdp->m_mask & SM_VIDEO_CODEC_MASK).GetString());
  if (was == '>' || SessionOption(kOptAutoAcceptVideo) == 1) {
    m_media_mask = core_mask;
    const int r = SIPconnector::handle_remote_SDP();
    // If the legs cannot be set up with video, the video bits are taken out again so that the mask
    // matches what the account is told.
    if (r > 200) {
      m_media_mask &= ~SM_VIDEO_CODEC_MASK;
      ReportEvent(KS_SESSION_MEDIA_REJECTED, 0, -1);
    } else {
      ReportEvent(KS_SESSION_MEDIA_ACCEPTED, 1, -1);
    }
    return r;
  }
  m_state = '<';
  ReportEvent(KS_SESSION_OFFER_WAITING, 1, -1);
  // The user has 30 seconds; then OnTimer answers in their place. Until then 180 is returned,
  // which is a provisional code and leaves the offer open.
  ArmTimer(m_video_offer_timer, 111, 30000);
  return 180;
}

void KSeptSIPconn::EnterHeld(int local_hold) {
  m_state = 'H';
  if (m_audio_leg) m_audio_leg->Hold();
  if (m_video_leg) m_video_leg->Hold();
  // local_hold tells who holds, 1 for this side and 0 for the far end. ReportEvent keeps it in
  // m_hold_origin, and handle_remote_SDP reads it there when another hold offer comes.
  ReportEvent(KS_SESSION_HELD, leg_active(m_video_leg) ? 1 : 0, local_hold);
}

void KSeptSIPconn::LeaveHeld() {
  // The legs run again before the state changes and the event goes out, so a receiver of the
  // connected event finds the media resumed.
  if (m_audio_leg) m_audio_leg->Resume();
  if (m_video_leg) m_video_leg->Resume();
  m_state = 'C';
  ReportEvent(KS_SESSION_CONNECTED, -1, -1);
}
