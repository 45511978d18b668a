// The INVITE dialog's optional behaviours: session timers (RFC 4028), reliable
// provisional responses and PRACK (RFC 3262), the request queue, 491 handling of
// crossing re-INVITEs and automatic redirection on 3xx responses.
#include <string.h>

#include "CKSIPDialogInvite.h"
#include "CKSIPDialogManager.h"
#include "common2/src/base/conn_clock.h"
#include "ksip_dialog_util.h"
#include "sip/stack/message/CKHdrIterator.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPCTInvite.h"
#include "sip/stack/transaction/CKSIPSTInvite.h"
#include "sip/stack/transaction/CKSIPTransactionManager.h"
#include "sip/stack/util/ksip_stats.h"
#include "sip/stack/util/ksip_trace.h"

namespace {

// Statistics kinds of the dialog timers.
const int kStats491 = 8;
const int kStatsExpire = 9;
const int kStatsRefresh = 10;
// The smallest Min-SE this side sends (RFC 4028).
const int kMinSEFloor = 90;
// Seconds beyond which a session interval would overflow the timers' milliseconds.
const uint32_t kMaxInterval = 2147483;

// The span is not null-terminated, so the search is bounded by its length and ignores case. It
// matches at any position, which lets a parameter such as "refresher=uac" be found wherever it
// stands in the value. A null or empty span gives false.
bool span_contains(const TKSpan& span, const char* text) {
  size_t n = strlen(text);
  if (!span.ptr || span.len <= 0 || static_cast<size_t>(span.len) < n) return false;
  for (size_t i = 0; i + n <= static_cast<size_t>(span.len); ++i)
    if (strncasecmp(span.ptr + i, text, n) == 0) return true;
  return false;
}

// The first header of the id whose value holds the text.
bool any_header_contains(CKSIPWMessage* message, int id, const char* text) {
  // Walks through the headers with this id, not just the first, since an option tag may sit in a
  // second Supported or Require line. A missing or unparsed message counts as not containing the
  // text.
  if (!message || !message->MessageStart()) return false;
  CKHdrIterator it(message->MessageStart(), &message->Headers(), id);
  for (int found = it.Found(); found; found = it.Next())
    if (span_contains(it.GetValueSpan(), text)) return true;
  return false;
}

// Capping at 2147483 seconds keeps the later multiplication by 1000 inside a 32-bit int: 2147483 *
// 1000 = 2147483000, just below 2147483647.
int interval_of(const TKSpan& span) {
  uint32_t value = ksip_dialog_number(span);
  return static_cast<int>(value > kMaxInterval ? kMaxInterval : value);
}

// INVITE and UPDATE are the two requests that can refresh a session under RFC 4028, so every
// session timer path tests for them here.
bool is_session_method(uint32_t method) { return method == KSIP_METHOD_INVITE || method == KSIP_METHOD_UPDATE; }

// The entries of a comma-separated set, compared whole.
bool set_has(const CKSString& set, const CKSString& entry) {
  // Both length and characters must agree, so "sip:a" is not found in a set that holds just
  // "sip:ab". The comparison is case sensitive, and an empty set never matches.
  const char* p = set.GetString();
  size_t n = static_cast<size_t>(entry.GetLength());
  while (p && *p) {
    const char* end = strchr(p, ',');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len == n && strncmp(p, entry.GetString(), n) == 0) return true;
    p = end ? end + 1 : nullptr;
  }
  return false;
}

// The count is the number of commas plus one, so the empty set has to be answered separately or it
// would count as one entry.
int set_count(const CKSString& set) {
  if (set.IsEmpty()) return 0;
  int n = 1;
  for (const char* p = set.GetString(); *p; ++p) n += *p == ',';
  return n;
}

}  // namespace

// ---- session timers ----

void CKSIPDialogInvite::EnableSessionTimerAsRefresher(int interval, int min_se) {
  // Setting the active flag at once makes the next INVITE or UPDATE carry Session-Expires with
  // this side as refresher, before the peer has agreed to anything.
  m_optionFlags |= KSIP_DIOPT_SE_ENABLED | KSIP_DIOPT_SE_ACTIVE | KSIP_DIOPT_SE_REFRESHER;
  m_sessionInterval = interval;
  m_minSE = min_se;
}

// Leaves the active flag alone: timers stay permitted but unannounced until NegotiateSessionTimer
// or ApplySessionTimerResponse turns them on from the peer's message or the enforce option.
void CKSIPDialogInvite::EnableSessionTimer(int interval, int min_se) {
  m_optionFlags |= KSIP_DIOPT_SE_ENABLED;
  m_sessionInterval = interval;
  m_minSE = min_se;
}

// With the enabled flag gone, negotiation and SetSessionTimers return early. The enforce option is
// kept, but it has no effect until timers are enabled again.
void CKSIPDialogInvite::DisableSessionTimer() {
  m_optionFlags &= ~(KSIP_DIOPT_SE_ENABLED | KSIP_DIOPT_SE_ACTIVE | KSIP_DIOPT_SE_REFRESHER);
  m_sessionInterval = 0;
  m_minSE = 0;
}

// Server side of the negotiation: reads an incoming INVITE or UPDATE and settles interval, Min-SE
// and refresher. It starts no timer; OnBuildResponse announces the result in the 200 and
// StartSessionTimerAfterResponse arms the timer from the same fields.
void CKSIPDialogInvite::NegotiateSessionTimer(TKSIPTransactionDescriptor& d) {
  CKSIPWMessage* request = d.transaction ? d.transaction->GetRequest() : nullptr;
  if (!(m_optionFlags & KSIP_DIOPT_SE_ENABLED) || !request || !is_session_method(request->GetMethodId())) return;
  ksip_trace3("ksip:DLG[%d]: SE (IN REQ)\n", m_dialogId);
  TKSpan se = ksip_dialog_header(request, KSIP_HDR_SESSION_EXPIRES);
  // Both are needed: the peer must list "timer" as supported and must offer a Session-Expires.
  // Otherwise the code falls through to the enforce option.
  if (any_header_contains(request, KSIP_HDR_SUPPORTED, "timer") && se.ptr) {
    m_sessionInterval = interval_of(se);
    m_optionFlags |= KSIP_DIOPT_SE_ACTIVE;
    TKSpan min_se = ksip_dialog_header(request, KSIP_HDR_MIN_SE);
    m_minSE = min_se.ptr ? interval_of(min_se) : 0;
    // In a request "uac" is the peer. Unless the peer names itself, this side takes the refresher
    // role, also when the parameter is absent.
    if (!span_contains(se, "refresher=uac")) {
      m_optionFlags |= KSIP_DIOPT_SE_REFRESHER;
      m_expiryDelay = 0;
    } else {
      m_optionFlags &= ~KSIP_DIOPT_SE_REFRESHER;
      // Grace time in milliseconds added to the expiry while the peer refreshes: a tenth of
      // Min-SE. Min-SE 90 gives 90 * 100 = 9000 ms, and an absent Min-SE falls back to the same
      // 9000. With an interval of 1800 the session then expires after 1809000 ms.
      if (m_sessionInterval != 0) m_expiryDelay = m_minSE * 100 != 0 ? m_minSE * 100 : 9000;
    }
    ksip_trace3("ksip:DLG[%d]: SE ON: interval=%d, min timer=%d, refresher=%d, delay=%d\n", m_dialogId,
                m_sessionInterval, m_minSE, static_cast<int>(m_optionFlags & KSIP_DIOPT_SE_REFRESHER), m_expiryDelay);
    return;
  }
  // The peer offered no usable timer, so this side refreshes alone, using the interval and Min-SE
  // already stored.
  if (m_optionFlags & KSIP_DIOPT_SE_ENFORCE) {
    m_optionFlags |= KSIP_DIOPT_SE_ACTIVE | KSIP_DIOPT_SE_REFRESHER;
    ksip_trace3("ksip:DLG[%d]: SE ON - ENFORCED : interval=%d, min timer=%d, refresher=%d\n", m_dialogId,
                m_sessionInterval, m_minSE, static_cast<int>(m_optionFlags & KSIP_DIOPT_SE_REFRESHER));
  } else {
    ksip_trace3("ksip:DLG[%d]: SE OFF\n", m_dialogId);
    // The enabled flag survives, so a later INVITE or UPDATE can still switch the timer on.
    m_optionFlags &= ~(KSIP_DIOPT_SE_ACTIVE | KSIP_DIOPT_SE_REFRESHER);
  }
}

// Client side of the negotiation: takes interval and refresher from the last response to an own
// INVITE or UPDATE and, unlike the server side, arms the timer itself at the end.
void CKSIPDialogInvite::ApplySessionTimerResponse(TKSIPTransactionDescriptor& d) {
  CKSIPWMessage* response = d.transaction ? d.transaction->GetLastResponse() : nullptr;
  if (!(m_optionFlags & KSIP_DIOPT_SE_ENABLED) || !is_session_method(d.method) || !response) return;
  ksip_trace3("ksip:DLG[%d]: SE (IN RESP)\n", m_dialogId);
  TKSpan se = ksip_dialog_header(response, KSIP_HDR_SESSION_EXPIRES);
  if (se.ptr) {
    m_sessionInterval = interval_of(se);
    m_optionFlags |= KSIP_DIOPT_SE_ACTIVE;
    // In a response to an own request "uas" is the peer. Any other value, or no refresher
    // parameter, leaves the refreshing to this side.
    if (span_contains(se, "refresher=uas"))
      m_optionFlags &= ~KSIP_DIOPT_SE_REFRESHER;
    else
      m_optionFlags |= KSIP_DIOPT_SE_REFRESHER;
    ksip_trace3("ksip:DLG[%d]: SE ON: interval=%d, min timer=%d, refresher=%d\n", m_dialogId, m_sessionInterval,
                m_minSE, static_cast<int>(m_optionFlags & KSIP_DIOPT_SE_REFRESHER));
  } else if (m_optionFlags & KSIP_DIOPT_SE_ENFORCE) {
    m_optionFlags |= KSIP_DIOPT_SE_ACTIVE | KSIP_DIOPT_SE_REFRESHER;
    ksip_trace3("ksip:DLG[%d]: SE ON - ENFORCED: interval=%d, min timer=%d, refresher=%d\n", m_dialogId,
                m_sessionInterval, m_minSE, static_cast<int>(m_optionFlags & KSIP_DIOPT_SE_REFRESHER));
  } else {
    ksip_trace3("ksip:DLG[%d]: SE OFF\n", m_dialogId);
    m_optionFlags &= ~(KSIP_DIOPT_SE_ACTIVE | KSIP_DIOPT_SE_REFRESHER);
    return;
  }
  // Reached with the timer agreed or enforced; the "off" branch has returned before. An interval
  // taken from the header was capped by interval_of, so this product fits an int.
  SetSessionTimers(m_sessionInterval * 1000);
}

// Counterpart of ApplySessionTimerResponse for the answering side, relying on the fields
// NegotiateSessionTimer left behind.
void CKSIPDialogInvite::StartSessionTimerAfterResponse(TKSIPTransactionDescriptor& d) {
  if (!(m_optionFlags & KSIP_DIOPT_SE_ACTIVE) || !is_session_method(d.method)) return;
  ksip_trace3("ksip:DLG[%d]: SE (OUT RESP)\n", m_dialogId);
  // Computed in 64 bits because the grace time can push a capped interval over the int range:
  // 2147483 * 1000 + 9000 = 2147492000 is above 2147483647 and is clamped to it.
  int64_t ms = static_cast<int64_t>(m_sessionInterval) * 1000 + m_expiryDelay;
  SetSessionTimers(ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms));
}

// Arms one timer according to the role: the refresher gets the refresh timer, the other side the
// expiry timer. Each call restarts the measurement, so a successful refresh pushes the deadline
// out.
void CKSIPDialogInvite::SetSessionTimers(int timeout_ms) {
  if (!(m_optionFlags & KSIP_DIOPT_SE_ENABLED)) return;
  // The old timers go first, whichever role armed them. Without this a change of refresher would
  // leave the former role's timer running beside the new one.
  ClearSessionTimers();
  m_sessionTimerStart = conn_monotonic_ms();
  if (m_optionFlags & KSIP_DIOPT_SE_REFRESHER) {
    // Refreshing at two thirds leaves a third of the interval for the request to succeed: 1800000
    // ms gives 1200000 ms. The doubling is done in 64 bits, as it would overflow an int for
    // timeouts above 1073741823 ms.
    int timeout = static_cast<int>(static_cast<int64_t>(timeout_ms) * 2 / 3);
    m_refreshTimer = SetTimer(timeout, kRefreshTimer);
    ksip_trace3("ksip:DLG[%d]: SE: refresh timer set {id=%d,timeout=%d,arg=%d}\n", m_dialogId, m_refreshTimer,
                timeout, kRefreshTimer);
  } else {
    m_expireTimer = SetTimer(timeout_ms, kExpireTimer);
    ksip_trace3("ksip:DLG[%d]: SE: expire timer set {id=%d,timeout=%d,arg=%d}\n", m_dialogId, m_expireTimer,
                timeout_ms, kExpireTimer);
  }
}

void CKSIPDialogInvite::ClearSessionTimers() {
  // Zero means that no timer is held. A negative id is not handed to KillTimer, but it is still
  // reset to zero like a real one.
  if (m_refreshTimer != 0) {
    if (m_refreshTimer > 0) KillTimer(m_refreshTimer);
    ksip_trace3("ksip:DLG[%d]: SE: refresh timer cleared {id=%d}\n", m_dialogId, m_refreshTimer);
    m_refreshTimer = 0;
  }
  if (m_expireTimer != 0) {
    if (m_expireTimer > 0) KillTimer(m_expireTimer);
    ksip_trace3("ksip:DLG[%d]: SE: expire timer cleared {id=%d}\n", m_dialogId, m_expireTimer);
    m_expireTimer = 0;
  }
}

// The argument, not the timer id, tells which timer fired. The handler sends nothing itself: it
// raises a dialog event and leaves the refresh, the hang-up or the resend to the user.
void CKSIPDialogInvite::OnTimer(int timer_id, int argument) {
  ksip_trace3("ksip:DLG[%d]:%.3T TIMER FIRED [id=%d,arg=%d]\n", m_dialogId, timer_id, argument);
  // A timer can fire after the dialog has left the connected state or lost its id. It is then
  // counted and traced, but its event is suppressed, so the user is not asked to act on a call
  // that is no longer up.
  bool live = GetState() == kConnected && m_dialogId != 0;
  // No transaction stands behind a timer, so its events carry a blank descriptor.
  TKSIPTransactionDescriptor empty;
  switch (argument) {
    case kRefreshTimer:
      ksip_stats_timer(kStatsRefresh);
      if (live) {
        ksip_trace3("ksip:DLG[%d]: SE REFRESH\n", m_dialogId);
        FireDialogEvent(KSIP_DI_E_SE_REFRESH, &empty);
      } else {
        ksip_trace3("ksip:DLG[%d]:CONNECTED/ID=FALSE;KSIP_DI_E_SE_REFRESH SUPPRESSED\n", m_dialogId);
      }
      break;
    case kExpireTimer:
      ksip_stats_timer(kStatsExpire);
      if (live) {
        ksip_trace3("ksip:DLG[%d]: SE EXPIRE\n", m_dialogId);
        FireDialogEvent(KSIP_DI_E_SE_EXPIRE, &empty);
      } else {
        ksip_trace3("ksip:DLG[%d]:CONNECTED/ID=FALSE;KSIP_DI_E_SE_EXPIRE SUPPRESSED\n", m_dialogId);
      }
      break;
    case k491Timer:
      ksip_stats_timer(kStats491);
      if (live) {
        ksip_trace3("ksip:DLG[%d]: 491 RESEND\n", m_dialogId);
        FireDialogEvent(KSIP_DI_E_491_RESEND, &empty);
      } else {
        ksip_trace3("ksip:DLG[%d]:CONNECTED/ID=FALSE;KSIP_DI_E_491_RESEND SUPPRESSED\n", m_dialogId);
      }
      break;
    default: break;
  }
}

// ---- header hooks ----

void CKSIPDialogInvite::OnBuildRequest(int method, const char*, const char*, int, CKHdrSet& headers,
                                       TKSIPTransactionDescriptor*) {
  // Both flags must be set: enabled alone means that timers are allowed but not in use, and then
  // the request says nothing about them.
  uint32_t se = KSIP_DIOPT_SE_ENABLED | KSIP_DIOPT_SE_ACTIVE;
  if ((m_optionFlags & se) == se && is_session_method(static_cast<uint32_t>(method))) {
    m_requestSupported |= KSIP_DLGTAG_TIMER;
    CKSString value;
    // The sender of a request is the "uac", so the own refresher role is written as "uac" and the
    // peer's as "uas". In the idle state, when this side is not the refresher, the parameter is
    // left out and the answering side chooses. An interval of 1800 gives "1800;refresher=uac",
    // "1800;refresher=uas" or plain "1800".
    if (m_optionFlags & KSIP_DIOPT_SE_REFRESHER)
      value = CKSString::Sprintf("%d;%s", m_sessionInterval, "refresher=uac");
    else if (GetState() != kIdle)
      value = CKSString::Sprintf("%d;%s", m_sessionInterval, "refresher=uas");
    else
      value = CKSString::Sprintf("%d", m_sessionInterval);
    headers.AddHeader(KSIP_HDR_SESSION_EXPIRES, value, true);
    // A stored Min-SE of 0 means none and sends no header. A smaller value is raised to the RFC
    // 4028 minimum, so 30 goes out as 90 and 120 stays 120.
    if (m_minSE != 0)
      headers.AddHeader(KSIP_HDR_MIN_SE, CKSString::Sprintf("%d", m_minSE < kMinSEFloor ? kMinSEFloor : m_minSE), true);
  }
  if (method == KSIP_METHOD_INVITE && (m_optionFlags & KSIP_DIOPT_100REL) && !(m_optionFlags & KSIP_DIOPT_NO_100REL_OUT))
    m_requestSupported |= KSIP_DLGTAG_100REL;
}

void CKSIPDialogInvite::OnRequestBuilt(int method, const char*, const char*, int, CKHdrSet&,
                                       TKSIPTransactionDescriptor*, CKSIPWMessage*) {
  // Takes back the option tags that OnBuildRequest set for this one message. Both hooks test the
  // same timer flags, which therefore must not change between them, or a tag would leak into later
  // requests.
  uint32_t se = KSIP_DIOPT_SE_ENABLED | KSIP_DIOPT_SE_ACTIVE;
  if ((m_optionFlags & se) == se && is_session_method(static_cast<uint32_t>(method))) {
    m_requestSupported &= ~KSIP_DLGTAG_TIMER;
    if (!(m_optionFlags & KSIP_DIOPT_SE_REFRESHER)) m_requestRequire &= ~KSIP_DLGTAG_TIMER;
  }
  // Clears the tag without looking at the outgoing suppression flag. Clearing a bit that was never
  // set does no harm.
  if (method == KSIP_METHOD_INVITE && (m_optionFlags & KSIP_DIOPT_100REL)) m_requestSupported &= ~KSIP_DLGTAG_100REL;
}

void CKSIPDialogInvite::OnBuildResponse(TKSIPTransactionDescriptor& d, int status, const char*, const char*, int,
                                        CKHdrSet& headers, int) {
  // Roles are mirrored compared with a request: whoever sends this response is the "uas", so the
  // own refresher role is written as "uas" here.
  uint32_t se = KSIP_DIOPT_SE_ENABLED | KSIP_DIOPT_SE_ACTIVE;
  if ((m_optionFlags & se) == se) {
    if (is_session_method(d.method) && status == 200) {
      m_responseSupported |= KSIP_DLGTAG_TIMER;
      if (m_optionFlags & KSIP_DIOPT_SE_REFRESHER) {
        headers.AddHeader(KSIP_HDR_SESSION_EXPIRES, CKSString::Sprintf("%d;%s", m_sessionInterval, "refresher=uas"),
                          true);
      } else {
        headers.AddHeader(KSIP_HDR_SESSION_EXPIRES, CKSString::Sprintf("%d;%s", m_sessionInterval, "refresher=uac"),
                          true);
        // Here the peer has to do the refreshing, so the response requires the timer extension of
        // it. When this side refreshes, listing it as supported is enough.
        m_responseRequire |= KSIP_DLGTAG_TIMER;
      }
    } else if (d.method == KSIP_METHOD_INVITE && status == 422 && m_minSE != 0) {
      // A 422 rejects an interval as too small. Min-SE tells the caller the smallest one to retry
      // with, again never below 90.
      headers.AddHeader(KSIP_HDR_MIN_SE, CKSString::Sprintf("%d", m_minSE < kMinSEFloor ? kMinSEFloor : m_minSE), true);
    }
  }
  CKSIPTransaction* t = d.transaction;
  // The transaction flag comes from Check100rel, so reliability is decided per INVITE. The range
  // starts at 101 because RFC 3262 excludes 100 Trying from reliable delivery.
  if ((m_optionFlags & KSIP_DIOPT_100REL) && d.method == KSIP_METHOD_INVITE && t &&
      (t->GetFlags() & KSIP_TRN_FLAG_100REL) && status >= 101 && status <= 199) {
    m_responseRequire |= KSIP_DLGTAG_100REL;
    // Each reliable response takes the next number of its own INVITE transaction: after 5 comes 6.
    // The number is stored back at once, so the following response cannot reuse it.
    int rseq = t->GetLastRSeq() + 1;
    t->SetLastRSeq(rseq);
    headers.AddHeader(KSIP_HDR_RSEQ, CKSString::Sprintf("%d", rseq), true);
  }
}

void CKSIPDialogInvite::OnResponseBuilt(TKSIPTransactionDescriptor& d, int status, const char*, const char*, int,
                                        CKHdrSet&, int, const char*, int) {
  // Undoes the tags of OnBuildResponse under the same conditions, so that the next response,
  // perhaps to another method, starts without them.
  uint32_t se = KSIP_DIOPT_SE_ENABLED | KSIP_DIOPT_SE_ACTIVE;
  if ((m_optionFlags & se) == se && is_session_method(d.method) && status == 200) {
    m_responseSupported &= ~KSIP_DLGTAG_TIMER;
    if (!(m_optionFlags & KSIP_DIOPT_SE_REFRESHER)) m_responseRequire &= ~KSIP_DLGTAG_TIMER;
  }
  CKSIPTransaction* t = d.transaction;
  if ((m_optionFlags & KSIP_DIOPT_100REL) && d.method == KSIP_METHOD_INVITE && t &&
      (t->GetFlags() & KSIP_TRN_FLAG_100REL) && status >= 101 && status <= 199)
    m_responseRequire &= ~KSIP_DLGTAG_100REL;
}

// ---- reliable provisional responses ----

void CKSIPDialogInvite::Enable100rel() { m_optionFlags |= KSIP_DIOPT_100REL; }

// Also overrides transactions already marked, because the response hooks, HandlePRACK and
// SendPRACK test this option besides the transaction flag.
void CKSIPDialogInvite::Disable100rel() { m_optionFlags &= ~KSIP_DIOPT_100REL; }

// Decides from the incoming INVITE whether its provisional responses go out reliably, and records
// that on the transaction, where OnBuildResponse reads it. A caller that requires the extension
// and one that merely supports it are treated alike.
void CKSIPDialogInvite::Check100rel(TKSIPTransactionDescriptor& d) {
  CKSIPTransaction* t = d.transaction;
  CKSIPWMessage* request = t ? t->GetRequest() : nullptr;
  if (!(m_optionFlags & KSIP_DIOPT_100REL) || d.method != KSIP_METHOD_INVITE || !request) return;
  ksip_trace3("ksip:DLG[%d]:TRN[%d]: 100REL CHECK (IN INVITE)\n", m_dialogId, t->GetId());
  if (any_header_contains(request, KSIP_HDR_REQUIRE, "100rel")) {
    t->SetFlags(t->GetFlags() | KSIP_TRN_FLAG_100REL);
    ksip_trace3("ksip:DLG[%d]:TRN[%d]: 100REL ON (required)\n", m_dialogId, t->GetId());
  } else if (any_header_contains(request, KSIP_HDR_SUPPORTED, "100rel")) {
    t->SetFlags(t->GetFlags() | KSIP_TRN_FLAG_100REL);
    ksip_trace3("ksip:DLG[%d]:TRN[%d]: 100REL ON (supported)\n", m_dialogId, t->GetId());
  } else {
    // The flag is cleared explicitly, so the result depends on this request alone and not on what
    // the transaction held before.
    t->SetFlags(t->GetFlags() & ~KSIP_TRN_FLAG_100REL);
    ksip_trace3("ksip:DLG[%d]:TRN[%d]: 100REL OFF\n", m_dialogId, t->GetId());
  }
}

// Marks the outgoing INVITE in step with the Supported tag that OnBuildRequest writes: both depend
// on the 100rel option and its outgoing suppression. SendPRACK later refuses a transaction without
// this mark.
void CKSIPDialogInvite::Check100relOut(TKSIPTransactionDescriptor& d) {
  CKSIPTransaction* t = d.transaction;
  if (!(m_optionFlags & KSIP_DIOPT_100REL) || d.method != KSIP_METHOD_INVITE || !t) return;
  ksip_trace3("ksip:DLG[%d]:TRN[%d]: 100REL CHECK (OUT INVITE)\n", m_dialogId, t->GetId());
  if (m_optionFlags & KSIP_DIOPT_NO_100REL_OUT) {
    t->SetFlags(t->GetFlags() & ~KSIP_TRN_FLAG_100REL);
    ksip_trace3("ksip:DLG[%d]:TRN[%d]: 100REL OFF, SUPPRESSED\n", m_dialogId, t->GetId());
  } else {
    t->SetFlags(t->GetFlags() | KSIP_TRN_FLAG_100REL);
    ksip_trace3("ksip:DLG[%d]:TRN[%d]: 100REL ON\n", m_dialogId, t->GetId());
  }
}

// Resolves the RAck of an incoming PRACK to the server INVITE transaction it acknowledges and
// passes the RSeq on to it. When the header is missing, malformed or names no such INVITE, the
// PRACK's own transaction is flagged as unmatched instead.
void CKSIPDialogInvite::HandlePRACK(TKSIPTransactionDescriptor& d) {
  CKSIPTransaction* t = d.transaction;
  CKSIPWMessage* request = t ? t->GetRequest() : nullptr;
  if (!(m_optionFlags & KSIP_DIOPT_100REL) || d.method != KSIP_METHOD_PRACK || !request) return;
  ksip_trace3("ksip:DLG[%d]: 100REL(IN PRACK); TRN[%d]\n", m_dialogId, t->GetId());
  TKSpan rack = ksip_dialog_header(request, KSIP_HDR_RACK);
  if (!rack.ptr) {
    ksip_trace3("ksip:DLG[%d]: Missing RAck\n", m_dialogId);
    t->SetFlags(t->GetFlags() | KSIP_TRN_FLAG_PRACK_UNMATCHED);
    return;
  }
  // Three words: RSeq, CSeq number, method (not compared).
  TKSpan words[3];
  // Splits on blanks without copying; the words point into the message. "3 102 INVITE" yields RSeq
  // 3 and CSeq 102. Anything after the third word is ignored.
  int count = 0;
  const char* p = rack.ptr;
  const char* end = rack.ptr + rack.len;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (p < end && count < 3) {
    while (p < end && blank(*p)) ++p;
    if (p >= end) break;
    const char* start = p;
    while (p < end && !blank(*p)) ++p;
    words[count++] = TKSpan(const_cast<char*>(start), static_cast<int>(p - start));
  }
  // The method word is not compared, but it has to be present, so "3 102" is refused.
  if (count < 3) {
    ksip_trace3("ksip:DLG[%d]: Invalid RAck Value\n", m_dialogId);
    t->SetFlags(t->GetFlags() | KSIP_TRN_FLAG_PRACK_UNMATCHED);
    return;
  }
  int rseq = static_cast<int>(ksip_dialog_number(words[0]));
  uint32_t cseq = ksip_dialog_number(words[1]);
  ksip_trace3("ksip:DLG[%d]: RAck: RSeq=%d, CSeq=%d\n", m_dialogId, rseq, static_cast<int>(cseq));
  TKSIPTransactionDescriptor& invite = FindTransactionByCSeq(cseq, KSIP_TD_SERVER);
  // The kind test is what makes the downcast below valid: a CSeq lookup can also land on a server
  // transaction of another method.
  if (invite.transaction && invite.transaction->GetKind() == KSIP_TRN_SERVER_INVITE) {
    // Links the PRACK to its INVITE. The descriptor is stored before the acknowledgement is passed
    // on, so that a lookup made during that call already finds the link.
    d.user2 = invite.id;
    StoreDescriptor(d);
    int prack_id = t->GetId();
    static_cast<CKSIPSTInvite*>(invite.transaction)->AcknowledgeReliableProvisional(rseq, 0, &prack_id);
    ksip_trace3("ksip:DLG[%d]: 100REL(IN PRACK); TRN[%d] >> STI TRN[%d]\n", m_dialogId, prack_id,
                static_cast<int>(invite.id));
    return;
  }
  ksip_trace3("ksip:DLG[%d]: Unable to find STI CSeq=%d\n", m_dialogId, static_cast<int>(cseq));
  t->SetFlags(t->GetFlags() | KSIP_TRN_FLAG_PRACK_UNMATCHED);
}

int CKSIPDialogInvite::SendPRACK(TKSIPTransactionDescriptor& invite, const char* content_type, const char* body,
                                 int length, const CKHdrSet* extra, TKSIPTransactionDescriptor* info) {
  // The checks run from the dialog to the transaction, and each refuses with -1 before anything is
  // built or sent.
  if (!(m_optionFlags & KSIP_DIOPT_100REL)) {
    ksip_trace1("ksip:DLG[%d]:PRACK: 100rel is not enabled, ignored\n", m_dialogId);
    return -1;
  }
  int state = GetState();
  if (state != kCalling && state != kConnected) {
    ksip_trace1("ksip:DLG[%d]:PRACK: Wrong state %d, ignored\n", m_dialogId, state);
    return -1;
  }
  CKSIPTransaction* t = invite.transaction;
  // The descriptor must stand for an INVITE this side sent. Its own side flag and the
  // transaction's are both tested.
  if (invite.IsServer() || invite.method != KSIP_METHOD_INVITE || !t || t->IsServer()) {
    ksip_trace1("ksip:DLG[%d]:PRACK: Invalid transaction descriptor,ignored\n", m_dialogId);
    return -1;
  }
  if (!(t->GetFlags() & KSIP_TRN_FLAG_100REL)) {
    ksip_trace1("ksip:DLG[%d]:PRACK:TRN[%d]: 100REL OFF,ignored\n", m_dialogId, t->GetId());
    return -1;
  }
  // RAck repeats numbers that arrived with a provisional response, so without a response there is
  // nothing to acknowledge.
  if (!t->GetLastResponse()) {
    ksip_trace1("ksip:DLG[%d]:PRACK: No provisional response on TRN[%d],ignored\n", m_dialogId, t->GetId());
    return -1;
  }
  if (!m_factory) return -1;
  // The caller's headers are copied into a local set, since the input is const and RAck has to be
  // added to it.
  CKHdrSet headers(m_factory->BufferManager());
  if (extra) ksip_hdrset_append(headers, *extra);
  // RAck names the response by its RSeq and the INVITE by its CSeq: RSeq 3 on an INVITE with CSeq
  // 102 gives "3 102 INVITE", the form HandlePRACK reads on the other side.
  headers.AddHeader(KSIP_HDR_RACK, CKSString::Sprintf("%d %d %s", t->GetLastRSeq(), t->GetCSeq(), "INVITE"), true);
  return SendRequest(KSIP_METHOD_PRACK, content_type, body, length, &headers, info);
}

// ---- request queue ----

bool CKSIPDialogInvite::MustQueueRequest(int method) {
  // With neither queue option set, requests are sent directly, whatever the state.
  if (!(m_optionFlags & (KSIP_DIOPT_QUEUE_INVITE | KSIP_DIOPT_QUEUE_ALL))) return false;
  // A PRACK is what lets a pending INVITE finish: it never waits for it.
  if (method == KSIP_METHOD_BYE || method == KSIP_METHOD_PRACK) return false;
  // The INVITE option alone holds back just INVITEs. Other methods, apart from BYE and PRACK, wait
  // only under the queue-all option.
  if (method != KSIP_METHOD_INVITE && !(m_optionFlags & KSIP_DIOPT_QUEUE_ALL)) return false;
  // Before the dialog is connected a queueable request waits; MustDequeueRequest releases it under
  // the same state test.
  if (GetState() != kConnected) {
    ksip_trace3("ksip:DLG[%d]:MQR >> TRUE[-C]\n", m_dialogId);
    return true;
  }
  if (HasNackTransaction()) {
    ksip_trace3("ksip:DLG[%d]:MQR >> TRUE[+I]\n", m_dialogId);
    return true;
  }
  // The in-progress mark matters only with queue-all, where requests that are not INVITEs are also
  // sent one at a time.
  if ((m_optionFlags & KSIP_DIOPT_QUEUE_ALL) && m_requestInProgress) {
    ksip_trace3("ksip:DLG[%d]:MQR >> TRUE[+RQ/NI]\n", m_dialogId);
    return true;
  }
  ksip_trace3("ksip:DLG[%d]:MQR >> FALSE[-I]\n", m_dialogId);
  return false;
}

// Stores a full copy of the request, as the caller's body and headers need not outlive this call.
// DequeueRequest later sends it from that copy.
int CKSIPDialogInvite::QueueRequest(int method, const char* content_type, const char* body, int length,
                                    const CKHdrSet* extra, TKSIPTransactionDescriptor* info) {
  CKSIPDialogManager::TKDRQueueItem item;
  if (info) {
    item.descriptor.id = info->id;
    item.descriptor.flags = info->flags;
    item.descriptor.owner = info->owner;
  }
  // The transaction id is reserved now unless the caller brought one, so the caller can refer to
  // the request while it is still waiting. The flag set next marks the descriptor as carrying its
  // id.
  if (item.descriptor.id == 0 && m_transactions) item.descriptor.id = m_transactions->TakeTransactionId();
  item.descriptor.flags |= KSIP_TD_WITH_ID | KSIP_TD_QUEUED;
  item.descriptor.method = static_cast<uint32_t>(method);
  item.descriptor.side = KSIP_TD_CLIENT;
  item.method = static_cast<uint32_t>(method);
  // A null body or a length of zero or less becomes length 0, which DequeueRequest turns back into
  // a null body.
  item.bodyLength = body && length > 0 ? length : 0;
  if (content_type) item.contentType = content_type;
  if (item.bodyLength > 0) item.body = CKSString(body, length);
  if (extra && m_factory) {
    item.headers.Assign(new CKHdrSet(m_factory->BufferManager()));
    ksip_hdrset_append(*item.headers.Get(), *extra);
  }
  // Without a manager there is no queue, which counts as a failure. The caller's descriptor is
  // changed only after the push has succeeded, so on an error it still holds what was passed in.
  int rc = m_manager ? m_manager->QueuePush(m_dialogId, item) : -1;
  if (rc != 0) {
    ksip_trace1("ksip:DLG[%d]: ERROR - Failed to queue request (%s)\n", m_dialogId, ksip_method_name(method));
    return rc;
  }
  if (info) {
    info->id = item.descriptor.id;
    info->flags |= KSIP_TD_QUEUED;
  }
  ksip_trace3("ksip:DLG[%d]:%s >> QUEUE\n", m_dialogId, ksip_method_name(method));
  // Registered after the push, so a request that failed to queue leaves no descriptor behind.
  RegisterQueuedTransaction(item.descriptor);
  return rc;
}

// Asked before DequeueRequest: the dialog must be connected, no transaction may be blocking and
// something must be waiting. The queue belongs to the manager and is looked up by dialog id.
bool CKSIPDialogInvite::MustDequeueRequest() {
  if (GetState() != kConnected) {
    ksip_trace3("ksip:DLG[%d]:MDR >> FALSE[-C]\n", m_dialogId);
    return false;
  }
  if (HasNackTransaction()) {
    ksip_trace3("ksip:DLG[%d]:MDR >> FALSE[+I]\n", m_dialogId);
    return false;
  }
  if (m_manager && m_manager->QueueContains(m_dialogId)) {
    ksip_trace3("ksip:DLG[%d]:MDR >> TRUE[+Q]\n", m_dialogId);
    return true;
  }
  ksip_trace3("ksip:DLG[%d]:MDR >> FALSE[-Q]\n", m_dialogId);
  return false;
}

// The entry is taken out before it is sent. A failed send is reported through the return value and
// the entry is not put back.
int CKSIPDialogInvite::DequeueRequest() {
  CKSIPDialogManager::TKDRQueueItem item;
  if (!m_manager || m_manager->QueuePop(m_dialogId, item) != 0) {
    ksip_trace1("ksip:DLG[%d]: ERROR - Failed to get request from queue\n", m_dialogId);
    return -1;
  }
  ksip_trace3("ksip:DLG[%d]:QUEUE TRN[%d] >> %s\n", m_dialogId, static_cast<int>(item.descriptor.id),
              ksip_method_name(static_cast<int>(item.method)));
  // Queueing stored an absent content type as an empty string; here it becomes null again, as in
  // the original call.
  const char* type = item.contentType.IsEmpty() ? nullptr : item.contentType.GetString();
  const char* body = item.bodyLength > 0 ? item.body.GetString() : nullptr;
  // The stored descriptor goes along, so the request is sent under the id that QueueRequest gave
  // to the caller.
  int rc = SendRequest(static_cast<int>(item.method), type, body, item.bodyLength, item.headers.Get(),
                       &item.descriptor);
  item.Reset();
  return rc;
}

// ---- redirection ----

void CKSIPDialogInvite::AddTarget(const CKSString& uri) {
  // The comma is written between entries only, which is what set_count and PopTarget rely on.
  if (!m_targetSet.IsEmpty()) m_targetSet += ",";
  m_targetSet += uri;
}

bool CKSIPDialogInvite::PopTarget(CKSString& out) {
  // Targets leave in the order they were added: from "sip:a,sip:b" the caller gets "sip:a" and
  // "sip:b" remains. Without a comma the whole text is the last entry and the set becomes empty.
  if (m_targetSet.IsEmpty()) return false;
  int comma = m_targetSet.Find(',');
  if (comma <= 0) {
    out = m_targetSet;
    m_targetSet.Empty();
    return true;
  }
  out = m_targetSet.Left(comma);
  m_targetSet = m_targetSet.Mid(comma + 1);
  return true;
}

// Collects the Contact URIs of a 3xx response into the target set; it sends nothing, that is left
// to TryNextTarget. Any action other than 3, or a missing response, gives -1.
int CKSIPDialogInvite::Parse3xxTargets(int, int, int, int action, TKSIPTransactionDescriptor& d) {
  CKSIPWMessage* response = d.transaction ? d.transaction->GetLastResponse() : nullptr;
  if (action != 3 || !response || !response->MessageStart()) return -1;
  CKHdrIterator it(response->MessageStart(), &response->Headers(), KSIP_HDR_CONTACT);
  for (int found = it.Found(); found; found = it.Next()) {
    const int kMax = 64;
    TKSpan pieces[kMax];
    // One Contact header may list several addresses. At most 64 of them are looked at per header,
    // and the loop tests the array size again in case the returned count is larger.
    int n = ksip_dialog_split_values(it.GetValueSpan(), pieces, kMax);
    for (int i = 0; i < n && i < kMax; ++i) {
      CKSIPWEndPoint contact;
      // An entry that does not parse is skipped, and the remaining ones are still used.
      if (ksip_dialog_parse(m_factory, contact, pieces[i].ptr, pieces[i].len) != 0) continue;
      CKSString element = ksip_dialog_text(pieces[i]);
      ksip_trace3("ksip:DLGI[%d]:3XX-AUTO:Parsed(%s)\n", m_dialogId, element.GetString());
      CKSString uri = ksip_dialog_value_text(contact.m_uri);
      // An address already waiting or already tried is not added again. If target B answers with a
      // Contact of B, nothing is added and the chain ends there.
      if (uri.IsEmpty() || set_has(m_targetSet, uri) || set_has(m_triedTargets, uri)) continue;
      if (set_count(m_targetSet) >= KSIP_DI_MAX_TARGETS) {
        ksip_trace3("ksip:DLGI[%d]:3XX-AUTO:TARGET SET FULL(%s) IGNORED\n", m_dialogId, uri.GetString());
        continue;
      }
      AddTarget(uri);
    }
  }
  // Zero means the response was read, not that a target was found. An empty result shows up when
  // TryNextTarget cannot pop one.
  return 0;
}

int CKSIPDialogInvite::MessageFromText(const CKSString& text, CKXPtrCOM<CKSIPWMessage>& out) {
  if (!m_factory) return -1;
  m_factory->NewMessage(out);
  if (out.IsEmpty()) return -1;
  CKXPtr<char> buffer;
  // One byte more than the text is allocated for the terminator; the length given to the parser
  // leaves it out.
  m_factory->AllocBuffer(buffer, text.GetLength() + 1);
  if (buffer.IsEmpty()) return -1;
  memcpy(buffer.Get(), text.GetString(), static_cast<size_t>(text.GetLength()));
  buffer.Get()[text.GetLength()] = '\0';
  return out->ParseShared(buffer, text.GetLength()) == KSIP_STATE_PARSED ? 0 : -1;
}

// Sends the INVITE again to the next target, on a new client transaction that takes over the old
// one's id. A non-zero result means no redirected INVITE went out, and the caller can then report
// the failure.
int CKSIPDialogInvite::TryNextTarget(int, int, int, int, TKSIPTransactionDescriptor& d) {
  // Cleared first, so a descriptor already redirected once does not keep the mark when this
  // attempt gives up early.
  d.flags &= ~KSIP_TD_REDIRECTED;
  // Bounds the whole chain, not one response: fresh addresses in every 3xx could otherwise keep it
  // going. After 16 attempts the rest of the set is left unused.
  if (m_redirectAttempts >= KSIP_DI_MAX_REDIRECTS) {
    ksip_trace3("ksip:DLGI[%d]:3XX-AUTO:TRY-NEXT:ATTEMPT LIMIT(%d);EXIT\n", m_dialogId, m_redirectAttempts);
    return -1;
  }
  CKSString target;
  if (!PopTarget(target)) {
    ksip_trace3("ksip:DLGI[%d]:3XX-AUTO:TRY-NEXT:TARGET SET IS EMPTY;EXIT\n", m_dialogId);
    return -1;
  }
  CKSIPTransaction* old = d.transaction;
  CKSIPWMessage* request = old ? old->GetRequest() : nullptr;
  if (target.IsEmpty() || !request || !request->MessageStart() || !m_factory || !m_transactions) return -1;
  ksip_trace3("ksip:DLGI[%d]:3XX-AUTO:TRY-NEXT:TRYING(%s)\n", m_dialogId, target.GetString());
  // Recorded and counted before the target is examined, so one that fails to parse or resolve is
  // used up too and cannot come back through a later 3xx.
  if (!m_triedTargets.IsEmpty()) m_triedTargets += ",";
  m_triedTargets += target;
  ++m_redirectAttempts;
  CKSIPWURI uri;
  if (ksip_dialog_parse(m_factory, uri, target.GetString(), target.GetLength()) != 0) {
    ksip_trace3("ksip:DLGI[%d]:3XX-AUTO:TRY-NEXT:FAILED TO PARSE URI;EXIT\n", m_dialogId);
    return -1;
  }
  CKSString host;
  int port = 0;
  int type = 0;
  if (ksip_uri_get_target(&uri, host, port, type) != 0) {
    ksip_trace3("ksip:DLGI[%d]:3XX-AUTO:TRY-NEXT:FAILED TO DECODE TRANSPORT;EXIT\n", m_dialogId);
    return -1;
  }
  // A new client transaction needs a Via of its own, as responses are matched to transactions by
  // its branch.
  CKSIPWVia via;
  if (m_factory->MakeVia(via, m_viaPrefix.GetString()) != 0) {
    ksip_trace3("ksip:DLGI[%d]:3XX-AUTO:TRY-NEXT:Failed to generate first Via;EXIT\n", m_dialogId);
    return -1;
  }
  // The old text with its top Via value and its Request-URI replaced (the Via lies
  // after the Request-URI).
  const char* text = request->MessageStart();
  int length = request->MessageLength();
  const char* ruri = request->m_requestUri.ptr;
  int ruri_len = request->m_requestUri.len;
  const char* via_value = request->m_via.value;
  int via_len = request->m_via.value_length;
  // The splice below works with raw pointers, so Request-URI and Via must lie inside the text, in
  // this order and without overlap. Otherwise a copied length would be negative.
  if (!ruri || !via_value || ruri < text || via_value < ruri + ruri_len || via_value + via_len > text + length)
    return -1;
  // Several Via values can share one header line. Stopping at the first comma replaces the top
  // value and keeps the rest.
  for (int i = 0; i < via_len; ++i)
    if (via_value[i] == ',') {
      via_len = i;
      break;
    }
  // Five pieces: the method up to the Request-URI, the new target, the text up to the Via value,
  // the new Via, and the remainder including the body. All other headers, such as Call-ID and
  // CSeq, are carried over unchanged.
  CKSString rebuilt(text, static_cast<int>(ruri - text));
  rebuilt += target;
  rebuilt += CKSString(ruri + ruri_len, static_cast<int>(via_value - (ruri + ruri_len)));
  rebuilt += CKSString(via.GetText(), via.GetLength());
  rebuilt += CKSString(via_value + via_len, static_cast<int>(text + length - (via_value + via_len)));
  CKXPtrCOM<CKSIPWMessage> message;
  if (MessageFromText(rebuilt, message) != 0) {
    ksip_trace3("ksip:DLGI[%d]:3XX-AUTO:TRY-NEXT:FAILED TO PARSE UPDATED MESSAGE;EXIT\n", m_dialogId);
    return -1;
  }
  // The old transaction gives up its id first, because the new one is created under d.id. The user
  // can thus follow the call under one id across redirections.
  m_transactions->ReplaceTransactionId(old);
  CKSIPTransaction* t = m_transactions->CreateClientTransactionChecked(this, message.Get(), static_cast<int>(d.id));
  if (!t) {
    ksip_trace3("ksip:DLGI[%d]:3XX-AUTO:TRY-NEXT:Unable to aquire Client transaction;EXIT\n", m_dialogId);
    return -1;
  }
  ksip_trace3("ksip:TRN[%d]: SetTU << 0x%X;  \n", old->GetId(), 0u);
  // Detaches the old transaction, so its later events do not reach a dialog that now follows the
  // new one.
  old->SetTU(nullptr);
  // Normally the new target's address becomes the dialog's next hop; with the keep-hop option the
  // stored one stays in force.
  if (!(m_optionFlags & KSIP_DIOPT_REDIRECT_KEEP_HOP)) {
    m_transportType = type;
    m_transportHost = host;
    m_transportPort = port;
  }
  // Set directly rather than through an event, so answers to the new INVITE are handled by the
  // calling row of the table again.
  SetState(kCalling);
  ksip_dialog_keep(m_factory, m_requestUri, uri);
  m_lastRequest = message;
  m_initialRequest = message;
  // Carries marks such as 100rel over, without which SendPRACK would refuse the redirected INVITE.
  t->SetFlags(t->GetFlags() | old->GetFlags());
  d.transaction = t;
  d.flags |= KSIP_TD_REDIRECTED;
  StoreDescriptor(d);
  m_inviteDescriptor = d;
  // The address comes from the new target unless the keep-hop option is set. In that case the
  // base's GetTransport is called by its qualified name, which bypasses this class's override.
  int send_type = type;
  CKSString send_host = host;
  int send_port = port;
  if (m_optionFlags & KSIP_DIOPT_REDIRECT_KEEP_HOP) CKSIPDialog::GetTransport(send_type, send_host, send_port);
  int rc = static_cast<CKSIPClientTransaction*>(t)->SendRequest(message.Get(), send_type, send_host.GetString(),
                                                                 send_port);
  // The user hears of the redirection only once the INVITE was handed over successfully; a failed
  // send is returned without this event.
  if (rc == 0) FireDialogEvent(KSIP_DI_E_REDIRECTED, &d);
  return rc;
}
