/*
 * Carries a signalling account from creation to self-deletion. Create picks the kind and Populate
 * copies the settings in. Connect then runs the kind's setup and Start, either at once or after
 * the SRV answer. From there m_state and m_reported steer everything: timers and results move the
 * state, and the flag keeps repeated failures and repeated successes from reaching the application
 * again. Close only marks the shutdown and asks the main loop to end the calls. The exit timer
 * then polls until neither calls nor registrations remain, and deletes the object.
 */
#include "KSeptAccount.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>

#include "common2/src/base/cmn_text.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/conn/api/conn_connection.h"
#include "core/KSeptBase.h"
#include "core/KSeptCTRL.h"
#include "core/KSeptMLC.h"
#include "core/KsConnection.h"
#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "core/SmIPaddr.h"
#include "core/ks_names.h"
#include "signalling/KSeptAcctKrtc.h"
#include "signalling/KSeptAcctSIP.h"
#include "signalling/KSeptSIPconn.h"
#include "sip/stack/message/CKSIPWURI.h"
#include "sip/stack/message/ksip_status.h"

namespace {

// Swapped by SetFactory and loaded once per Create into a local, so the null test and the call see
// the same pointer.
std::atomic<KSeptAccount::Factory> g_factory{nullptr};
// Both threads may arm an exit timer: the API thread's close and the main loop.
std::mutex g_exit_timer_lock;

// Replaces the configured interval after the first reported timeout, provided the account retries
// at all.
constexpr int kFirstTimeoutRetryMs = 500;
// A 380 (or a changed local address) is retried after a minute, not at once.
constexpr int k380RetryMs = 60000;
// The pause between two looks of ExitStep while calls or the kind's own work still hold the
// account.
constexpr int kExitPollMs = 20;
// The endpoint option x-multi-sessions.
constexpr int kOptionMultiSessions = 24;

// Case-insensitive, with '-' and '_' equal.
bool scheme_is(const char* text, size_t length, const char* word) {
  // The text is not terminated at length, so the lengths must agree first; otherwise "sip" would
  // also match the start of a longer word.
  if (strlen(word) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    // Only the text is lowered, so callers must pass the word in lower case.
    char a = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    char b = word[i];
    if (a == '-') a = '_';
    if (b == '-') b = '_';
    if (a != b) return false;
  }
  return true;
}

}  // namespace

// Copies the struct whole, then points each text that is set at this object's own strings. The
// view is therefore good only while this object lives, and a plain copy of the object would still
// point at the source's strings. Do not pass the object's own view: it is cleared before it is
// read.
void KSeptAccountSettings::Assign(const ks_account_settings* from) {
  view = ks_account_settings{};
  if (!from) return;
  view = *from;
  // A null text stays null, so readers can still tell "not set" from "empty".
  auto keep = [](CKSString& store, const char*& field) {
    if (!field) return;
    store = field;
    field = store.GetString();
  };
  keep(server, view.server);
  keep(user, view.user);
  keep(password, view.password);
  keep(protocol, view.protocol);
  keep(display_name, view.display_name);
  keep(stun_server, view.stun_server);
  keep(turn_server, view.turn_server);
  keep(turn_user, view.turn_user);
  keep(turn_password, view.turn_password);
  keep(domain, view.domain);
  keep(http_proxy, view.http_proxy);
  keep(token, view.token);
}

bool KSeptAccount::ChooseKind(const char* protocol, const char* server, CKSString* transport, CKSString* kept) {
  const char* s = server ? server : "";
  bool gateway = false;
  CKSString t;
  CKSString kept_server(s);
  // The search starts at the second character, so a leading colon is not taken for an empty
  // scheme. The test of *s keeps it from reading past the end of an empty text.
  const char* colon = *s ? strchr(s + 1, ':') : nullptr;
  if ((!protocol || !*protocol) && colon) {
    const size_t n = static_cast<size_t>(colon - s);
    if (scheme_is(s, n, "sip")) {
      t = "udp";
    } else if (scheme_is(s, n, "vodo")) {
      t = "tls";
    } else if (scheme_is(s, n, "http") || scheme_is(s, n, "https")) {
      t = CKSString(s, static_cast<int>(n));
      gateway = true;
      // Skips the slashes after the colon; the loop stops at the terminator, so "http:" leaves an
      // empty server.
      const char* rest = colon + 1;
      while (*rest == '/') ++rest;
      kept_server = rest;
    }
  } else {
    t = protocol ? protocol : "";
    gateway = protocol && (cmn_stricmp(protocol, "http") == 0 || cmn_stricmp(protocol, "https") == 0);
  }
  if (transport) *transport = t;
  if (kept) *kept = kept_server;
  return gateway;
}

KSeptAccount* KSeptAccount::Create(int id, int app_id, const ks_account_settings* settings) {
  // The factory comes before the null check, so an installed one must cope with null settings
  // itself.
  if (Factory f = g_factory) return f(id, app_id, settings);
  if (!settings) return nullptr;
  CKSString transport, server;
  // Only the answer matters here; Populate derives transport and server again, so that factories
  // calling it directly get the same values.
  if (ChooseKind(settings->protocol, settings->server, &transport, &server))
    return Populate(new KSeptAcctKrtc(id), app_id, settings);
  return Populate(new KSeptAcctSIP(id), app_id, settings);
}

KSeptAccount* KSeptAccount::Populate(KSeptAccount* a, int app_id, const ks_account_settings* settings) {
  if (!a || !settings) return a;
  CKSString transport, server;
  ChooseKind(settings->protocol, settings->server, &transport, &server);
  a->m_user = settings->user ? settings->user : "";
  a->m_app_id = app_id;
  a->m_display_name = settings->display_name ? settings->display_name : "";
  a->m_domain = settings->domain ? settings->domain : "";
  a->m_password = settings->password ? settings->password : "";
  a->m_token = settings->token ? settings->token : "";
  // The working copy, which BuildServerURI later rewrites to an address; m_settings keeps the text
  // as configured.
  a->m_server = server;
  a->m_expiry = settings->expiry;
  a->m_transport = transport;
  a->m_retry_interval = settings->retry_interval;
  a->m_settings.Assign(settings);
  a->m_ident = a->m_user + "@" + a->m_server;
  ks_log(KS_LOG_INFO, "new KSeptAccount(%d,app=%d,%s,user=%s)\n", a->m_id, app_id, a->KindName(),
         a->m_user.GetString());
  return a;
}

KSeptAccount::Factory KSeptAccount::SetFactory(Factory factory) { return g_factory.exchange(factory); }

// m_reported starts at -1, nothing told yet; 0 means that success was reported last, 1 that a
// failure or the shutdown was, or that reports are suppressed. Start begins a registration only
// from KS_CONNECTION_NONE.
KSeptAccount::KSeptAccount(int id, int app_id)
    : m_id(id),
      m_app_id(app_id),
      m_ip_version(0),
      m_vodo(0),
      m_ice_prepared(0),
      m_ice_options(nullptr),
      m_expiry(1800),
      m_retry_interval(-1),
      m_reported(-1),
      m_state(KS_CONNECTION_NONE),
      m_error(0),
      m_retry_timer(0),
      m_exit_timer(0),
      m_connection(nullptr) {}

// Both timers carry this object as a raw pointer, so they must be gone before its memory is.
// Without an engine the slot and the count are given back here directly.
KSeptAccount::~KSeptAccount() {
  ks_log(KS_LOG_INFO, "~KSeptAccount(%d,%s)\n", m_id, m_ident.GetString());
  if (m_connection) m_connection->Detach();
  if (KSeptBase* base = KSeptBase::Instance()) {
    base->OnAccountDeleted(m_id);
  } else {
    ks_account_remove(m_id);
    // ExitTimerFired already holds mxAcct when it leads here, so this relies on the lock being
    // recursive.
    mxAcct.Lock();
    ks_account_count_add(-1);
    mxAcct.Unlock();
  }
  DeleteRetryTimer();
  {
    std::lock_guard<std::mutex> hold(g_exit_timer_lock);
    // The exchange takes the id and clears it in one step, under the lock that ArmExitTimer uses
    // to check and set it.
    if (const uint32_t t = m_exit_timer.exchange(0)) conn_delete_timer(t);
  }
  if (m_ice_options) xkvlist_free(m_ice_options);
  m_ice_options = nullptr;
  // The SRV node's observer list is left by the observer's own destructor.
}

bool KSeptAccount::GetCredentials(CKSString& user, CKSString& password) {
  user = m_user;
  password = m_password;
  return true;
}

// Answers -1 for an absent option, which a stored -1 cannot be told from. The expiry comes from
// the account itself and so is known before SetupSTUNTURN has built the list.
int KSeptAccount::GetIntOption(const char* name) {
  if (!name) return -1;
  if (strcmp(name, "sip-reg-expires") == 0) return m_expiry;
  if (!m_ice_options) return -1;
  int flag = 0;
  const int v = xkvlist_get_int(m_ice_options, name, &flag);
  return flag > 0 ? v : -1;
}

// The texts belong to the account or its option list: a caller must not free them, nor keep them
// past a change of the member or a rebuild of the list.
const char* KSeptAccount::GetTextOption(const char* name) {
  if (!name) return nullptr;
  if (strcmp(name, "name") == 0) return m_display_name.GetString();
  if (strcmp(name, "jwt-token") == 0) return m_token.GetString();
  if (strcmp(name, "sip-user-agent") == 0) {
    // Fetched on first use and then kept, so later changes of the configuration do not reach this
    // account. While there is no text, each call asks again.
    if (m_user_agent.IsEmpty()) {
      KSeptBase* base = KSeptBase::Instance();
      KsEpConfig* config = base ? base->Options() : nullptr;
      const char* ua = config ? config->GetTextOption(1) : nullptr;
      if (ua) m_user_agent = ua;
    }
    return m_user_agent.IsEmpty() ? nullptr : m_user_agent.GetString();
  }
  if (!m_ice_options) return nullptr;
  int flag = 0;
  const char* v = xkvlist_get_string(m_ice_options, name, &flag);
  return flag > 0 ? v : nullptr;
}

// m_vodo is set by BuildServerURI from the parsed scheme, so the answer is null until that has
// run.
const char* KSeptAccount::SecureContact() { return m_vodo ? "<vodo:[dn]@[addr]:[port]>" : nullptr; }

uint32_t KSeptAccount::GetMediaCaps() {
  KSeptBase* base = KSeptBase::Instance();
  return base ? base->CodecMask() : 0;
}

int KSeptAccount::Connect() { return Connect(m_settings.View()); }

int KSeptAccount::Connect(const ks_account_settings* settings) {
  // Closed before the main loop got to its connect.
  if (m_state == KS_CONNECTION_SHUTDOWN) return 0;
  const int r = setup(settings);
  if (r < 0) return r;
  // TRYING straight after setup means that the SRV answer is pending. Start must wait for the
  // address, and on_SRV_resolved calls it.
  if (m_state == KS_CONNECTION_TRYING) {
    ks_log(KS_LOG_INFO, "KSeptAccount(%d)wait-SRV\n", m_id);
    return 0;
  }
  return Start();
}

// Parses the server, resolves it and writes the result back only on success; each other outcome
// leaves server as it was. For port 5061 over tcp the result is the address, then ":5061", then
// ";transport=tcp". A vodo server keeps its "vodo:" prefix, since a later parse would otherwise
// put "sip:" in front and lose the scheme.
int KSeptAccount::BuildServerURI(CKSString& server, const char* transport, int* ip_version, int* tls, bool wait) {
  if (transport && *transport && cmn_stricmp(transport, "udp") != 0 && cmn_stricmp(transport, "tcp") != 0 &&
      cmn_stricmp(transport, "tls") != 0) {
    m_error = 420;
    return KS_CONNECTION_FAILED;
  }
  const bool has_transport = transport && *transport;
  CKSString text = server;
  if (strncasecmp(text.GetString(), "sip:", 4) != 0 && strncasecmp(text.GetString(), "vodo:", 5) != 0)
    text = CKSString("sip:") + server;
  // The parser works on a copy, so text stays whole for the SRV lookup. The host is copied out
  // before the buffer is released, because the URI holds it only as pointer and length.
  CKSString parsed = text;
  CKSIPWURI uri;
  char* buffer = parsed.GetBuffer(parsed.GetLength());
  if (uri.Parse(buffer, parsed.GetLength()) != 1 || !uri.m_host.IsSet() || uri.m_host.len <= 0) {
    parsed.ReleaseBuffer(parsed.GetLength());
    m_error = 484;
    return KS_CONNECTION_FAILED;
  }
  const bool vodo = uri.m_scheme == KSIP_SCHEME_VODO;
  const CKSString host(uri.m_host.ptr, uri.m_host.len);
  int port = uri.m_port;
  parsed.ReleaseBuffer(parsed.GetLength());
  m_vodo = vodo ? 1 : 0;
  if (tls) *tls = vodo || (transport && cmn_stricmp(transport, "tls") == 0) ? 1 : 0;
  CKSString address;
  int version = ip_version ? *ip_version : 0;
  // An explicit port rules out SRV: the host is resolved directly. Without a port the SRV lookup
  // supplies both address and port, and 0 from it means that the answer is still to come.
  if (port > 0) {
    SmDNS::Resolve(&address, host.GetString(), &port, true, &version);
  } else {
    const int r = SmDNS::ResolveSRV(text.GetString(), has_transport ? transport : nullptr, &address, &port, &version,
                                    wait ? this : nullptr);
    if (r == 0) return KS_CONNECTION_TRYING;
    if (r != 1) {
      m_error = KSEPT_ERR_RESOLVE;
      return KS_CONNECTION_FAILED;
    }
  }
  if (address.IsEmpty()) {
    // A host whose last label is "invalid", the reserved top-level name, counts as switched off,
    // not as a failure: "none.invalid" gives DISABLED and sets no error code.
    const char* dot = strrchr(host.GetString(), '.');
    const char* label = dot ? dot + 1 : host.GetString();
    if (cmn_stricmp(label, "invalid") == 0) return KS_CONNECTION_DISABLED;
    m_error = KSEPT_ERR_RESOLVE;
    return KS_CONNECTION_FAILED;
  }
  if (address.Compare("0.0.0.0") == 0) return KS_CONNECTION_DISABLED;
  // Written only for a definite family, so an unknown one does not overwrite what the caller had.
  if (ip_version && (version == 4 || version == 6)) *ip_version = version;
  CKSString out = vodo ? CKSString("vodo:") : CKSString();
  // A bare IPv6 address needs brackets, or the port appended next could not be told from its last
  // group.
  const bool v6 = strchr(address.GetString(), ':') != nullptr && address.GetString()[0] != '[';
  out += v6 ? CKSString("[") + address + "]" : address;
  if (port > 0) out += CKSString::Sprintf(":%d", port);
  if (has_transport && !vodo) {
    out += ";transport=";
    out += transport;
  }
  server = out;
  return 0;
}

// Rebuilds the option list from scratch, so pointers taken from the old list end here. Hosts are
// resolved now and stored as addresses; a version other than 6, including the initial 0, resolves
// as IPv4. A STUN failure does not stop the TURN part.
void KSeptAccount::SetupSTUNTURN(const ks_account_settings* s) {
  if (m_state == KS_CONNECTION_FAILED || m_state == KS_CONNECTION_DISABLED || !s) return;
  m_ice_prepared = 1;
  if (m_ice_options) xkvlist_free(m_ice_options);
  m_ice_options = xkvlist_new();
  const int family = m_ip_version == 6 ? 6 : 4;
  if (s->stun_server && *s->stun_server) {
    SmIPaddr a;
    if (a.Resolve(family, s->stun_server, false)) {
      if (s->stun_port > 0) xkvlist_add_int(m_ice_options, "stun-port", s->stun_port);
      xkvlist_add_string(m_ice_options, "stun-host", a.ToString(false));
    } else {
      ks_log(KS_LOG_ERROR, "Cannot resolve STUN server(%s,IPv%d)\n", s->stun_server, family);
    }
  }
  if (!s->turn_server || !*s->turn_server) return;
  SmIPaddr t;
  if (!t.Resolve(family, s->turn_server, false)) {
    ks_log(KS_LOG_ERROR, "Cannot resolve TURN server(%s,IPv%d)\n", s->turn_server, family);
    return;
  }
  if (s->turn_port > 0) xkvlist_add_int(m_ice_options, "turn-port", s->turn_port);
  xkvlist_add_string(m_ice_options, "turn-host", t.ToString(false));
  xkvlist_add_int(m_ice_options, "turn-relay-type", s->turn_relay_type);
  // The environment wins over the settings. Only null counts as unset, so an empty variable also
  // overrides the configured value.
  const char* user = getenv("KCTI_TURN_USERNAME");
  if (!user && s->turn_user && *s->turn_user) user = s->turn_user;
  const char* password = getenv("KCTI_TURN_PASSWORD");
  if (!password && s->turn_password && *s->turn_password) password = s->turn_password;
  if (user) xkvlist_add_string(m_ice_options, "turn-user", user);
  if (password) xkvlist_add_string(m_ice_options, "turn-pswd", password);
}

// Acts on the state that setup left. From NONE it goes to TRYING when there is an expiry to
// register with, or to STANDALONE when the expiry is 0 or less. A missing local interface also
// gives TRYING, with a zero timer through which OnRetryTimer checks again and reports.
int KSeptAccount::Start() {
  if (m_state == KS_CONNECTION_NONE) {
    KSeptBase* base = KSeptBase::Instance();
    const int local = base ? base->CheckLocalAddress() : 1;
    if (local < 0) {
      m_state = KS_CONNECTION_TRYING;
      ArmRetryTimer(0);
      ks_log(KS_LOG_INFO, "KSeptAccount(%d)%s\n", m_id, ks_connection_state_name(m_state));
      AfterStart();
      ks_log(KS_LOG_INFO, "ident: %s\n", m_ident.GetString());
      return 0;
    }
    if (m_expiry > 0) {
      m_state = KS_CONNECTION_TRYING;
      ks_mlc_post('R', m_id, 0, nullptr);
    } else {
      m_state = KS_CONNECTION_STANDALONE;
    }
  }
  ks_log(KS_LOG_INFO, "KSeptAccount(%d)%s\n", m_id, ks_connection_state_name(m_state));
  AfterStart();
  ks_log(KS_LOG_INFO, "ident: %s\n", m_ident.GetString());
  if (m_state == KS_CONNECTION_DISABLED) return KS_DISABLED;
  if (m_state == KS_CONNECTION_TRYING) return 0;
  // STANDALONE and FAILED are reported by OnRetryTimer, so the event comes from the timer and not
  // from inside the connect call.
  ArmRetryTimer(0);
  return 0;
}

// Keeps a single retry timer: a pending one is deleted, or its id would be lost and it could fire
// after the account is gone.
void KSeptAccount::ArmRetryTimer(int ms) {
  if (m_retry_timer) conn_delete_timer(m_retry_timer);
  m_retry_timer = conn_set_timer(ms, &KSeptAccount::RetryTimerFired, this);
}

void KSeptAccount::DeleteRetryTimer() {
  if (m_retry_timer) conn_delete_timer(m_retry_timer);
  m_retry_timer = 0;
}

void KSeptAccount::RetryTimerFired(void* data) {
  auto* a = static_cast<KSeptAccount*>(data);
  mxAcct.Lock();
  a->OnRetryTimer();
  mxAcct.Unlock();
}

void KSeptAccount::OnRetryTimer() {
  // The timer has fired, so its id is dropped first; ScheduleRetry arms a new one only when this
  // is 0.
  m_retry_timer = 0;
  switch (m_state) {
    case KS_CONNECTION_STANDALONE: ReportState(KS_OP_REGISTER, 200, "standalone", 0); break;
    case KS_CONNECTION_TRYING: {
      KSeptBase* base = KSeptBase::Instance();
      const int local = base ? base->CheckLocalAddress() : 1;
      if (local > 0)
        Register();
      else if (local < 0)
        ScheduleRetry(-KSEPT_ERR_INTERFACE, "Configured interface not available", false);
      break;
    }
    case KS_CONNECTION_FAILED: ReportState(KS_OP_REGISTER, m_error, ErrorText(m_error), 0); break;
    default: break;
  }
}

// Turns a registration result into state, event and next attempt. With an interval of 30, a first
// -503 gives TRYING, error 503, one event and a timer of 30000 ms; a second -503 only arms the
// timer again. A first -1 is reported as 408 and retried after 500 ms, later ones after 30000.
void KSeptAccount::ScheduleRetry(int result, const char* text, bool final) {
  if (m_state == KS_CONNECTION_SHUTDOWN) {
    // A registration that completed after the close is removed at once.
    if (result > 0) Unregister();
    return;
  }
  if (result < 0) {
    int delay = final ? 0 : (m_retry_interval > 0 ? m_retry_interval * 1000 : 0);
    // Decided before the delays below are adjusted, so neither the 500 ms nor the minute revives a
    // failure that is final or has no interval.
    m_state = delay > 0 ? KS_CONNECTION_TRYING : KS_CONNECTION_FAILED;
    m_error = result == -1 ? 408 : -result;
    // Reports only the first failure of a row; a success sets the flag to 0, so the next failure
    // is told again.
    if (m_reported != 1) {
      m_reported = 1;
      int code = -result;
      const char* what = text;
      if (result == -1) {
        code = 408;
        what = "Request timeout";
        delay = kFirstTimeoutRetryMs;
      } else if (!what || !*what) {
        what = ErrorText(code);
      }
      ReportState(KS_OP_REGISTER, code, what, 0);
    }
    if (result == -380) delay = k380RetryMs;
    if (m_state == KS_CONNECTION_TRYING && !m_retry_timer) {
      ks_log(KS_LOG_INFO, "KSeptAccount(%d):retry in %.1fsec\n", m_id, delay / 1000.0);
      ArmRetryTimer(delay);
    }
    return;
  }
  // Refreshes that succeed while the flag is already 0 pass silently.
  if (result > 0 && m_reported != 0) {
    m_reported = 0;
    m_state = KS_CONNECTION_READY;
    ReportState(KS_OP_REGISTER, 200, "Ok", 0);
  }
}

void KSeptAccount::on_SRV_resolved(int result) {
  ks_log(KS_LOG_INFO, "KSeptAccount(%d):on_SRV_resolved(%d)\n", m_id, result);
  mxAcct.Lock();
  if (result == 1) {
    int tls = 0;
    // No observer is passed this time, because the answer is already in. A FAILED state goes on to
    // Start as well, whose zero timer reports m_error.
    const int state = BuildServerURI(m_server, m_transport.GetString(), &m_ip_version, &tls, false);
    m_state = state;
    if (state != KS_CONNECTION_DISABLED) {
      // The server now has its address form, so the identity is built anew from it.
      if (state == 0) m_ident = m_user + "@" + m_server;
      Start();
      mxAcct.Unlock();
      return;
    }
  }
  m_state = KS_CONNECTION_FAILED;
  m_error = KSEPT_ERR_RESOLVE;
  ReportState(KS_OP_REGISTER, KSEPT_ERR_RESOLVE, "Could not resolve server name", 0);
  mxAcct.Unlock();
}

void KSeptAccount::Close(int skip) {
  CKSString reg;
  DescribeRegistration(reg);
  ks_log(KS_LOG_INFO, "KSeptAccount(%d):Close(skip=%s)%s%s%s\n", m_id, skip ? "true" : "false", reg.GetString(),
         m_retry_timer ? ",retry-timer" : "", m_exit_timer.load() ? ",exit-timer" : "");
  mxCalls.Lock();
  bool calls = false;
  for (KSeptSIPconn* c = KSeptSIPconn::Last(); c; c = c->Prev()) {
    if (c->AccountId() != m_id) continue;
    calls = true;
    if (skip) c->SetFinalEvent(false);
  }
  mxCalls.Unlock();
  // The calls are ended on the main loop, since this may run on another thread.
  if (calls) ks_mlc_post('X', m_id, 0, nullptr);
  // ExitStep and OnUnregistered send the shutdown event only while the flag is not 1. A failure
  // reported last leaves it at 1 too, so no shutdown event follows then either.
  if (skip) m_reported = 1;
  m_state = KS_CONNECTION_SHUTDOWN;
  // The retry timer belongs to the main loop: Unregister (posted by the kinds' close)
  // deletes it there.
}

// The zero timer makes ExitStep run from the main loop and not on the caller's stack, which
// matters because it may delete the account. Check and set share one lock, so two threads cannot
// arm two timers.
void KSeptAccount::ArmExitTimer() {
  std::lock_guard<std::mutex> hold(g_exit_timer_lock);
  if (m_exit_timer.load() == 0) m_exit_timer = conn_set_timer(0, &KSeptAccount::ExitTimerFired, this);
}

// The timer lock is released before ExitStep, which takes it again to rearm, as does the
// destructor; a std::mutex must not be locked twice by one thread. After ExitStep the account may
// be gone, so only the shared mxAcct is touched.
void KSeptAccount::ExitTimerFired(void* data) {
  auto* a = static_cast<KSeptAccount*>(data);
  {
    std::lock_guard<std::mutex> hold(g_exit_timer_lock);
    a->m_exit_timer = 0;
  }
  mxAcct.Lock();
  a->ExitStep();
  mxAcct.Unlock();
}

void KSeptAccount::ExitStep() {
  bool calls = false;
  mxCalls.Lock();
  for (KSeptSIPconn* c = KSeptSIPconn::First(); c && !calls; c = c->Next())
    if (c->AccountId() == m_id) calls = true;
  mxCalls.Unlock();
  if (!IsBusy() && !calls) {
    DeleteRetryTimer();
    if (m_reported != 1) ReportState(KS_OP_UNREGISTER, 200, "shutdown", 0);
    // Nothing may use a member after this. The timer lock is taken only further down, because the
    // destructor needs it.
    delete this;
    return;
  }
  std::lock_guard<std::mutex> hold(g_exit_timer_lock);
  if (m_exit_timer.load() == 0) m_exit_timer = conn_set_timer(kExitPollMs, &KSeptAccount::ExitTimerFired, this);
}

// Results that arrive before a close are ignored. The flag is set before the event, so ExitStep
// does not report the shutdown a second time.
void KSeptAccount::OnUnregistered() {
  if (m_state != KS_CONNECTION_SHUTDOWN) return;
  if (m_reported != 1) {
    m_reported = 1;
    ReportState(KS_OP_UNREGISTER, 200, "shutdown", 0);
  }
  ArmExitTimer();
}

void KSeptAccount::ReportState(int operation, int code, const char* text, int mailbox_id) {
  ks_connection_event e{};
  e.operation = operation;
  e.code = code;
  e.text = text;
  e.mailbox_id = mailbox_id;
  e.state = m_state;
  ConnectionEvent(&e);
}

// Fills in the ids and the current state in the caller's struct, overwriting what was there, then
// passes it to the engine and after that to the connection.
void KSeptAccount::ConnectionEvent(ks_connection_event* event) {
  if (!event) return;
  CKSString what = ks_account_op_name(event->operation);
  if (event->mailbox_id <= 0)
    what += CKSString("/") + ks_connection_state_name(m_state);
  else
    what += CKSString::Sprintf(",mbox=%d", event->mailbox_id);
  what += CKSString::Sprintf(",%d:%s", event->code, event->text ? event->text : "null");
  ks_log(KS_LOG_INFO, "KSeptAccount(%d):connection-event(%s)\n", m_id, what.GetString());
  event->connection_id = m_app_id;
  event->account_id = m_id;
  event->state = m_state;
  if (KSeptBase* base = KSeptBase::Instance()) base->OnConnectionEvent(event);
  if (m_connection) m_connection->on_connection_event(event);
}

void KSeptAccount::SessionEvent(ks_session_event* event, KSeptSIPconn* call) {
  if (!event) return;
  ks_log(KS_LOG_INFO, "KSeptAccount(%d):session-event(%s,call-id=%d)\n", m_id, ks_session_state_name(event->state),
         event->call_id);
  event->account_id = m_id;
  event->connection_id = m_app_id;
  if (KSeptBase* base = KSeptBase::Instance()) base->OnSessionEvent(event, call);
  // A control link records its calls' events before the front end acts on them, so
  // that a controller waiting for a state sees it.
  KSeptCTRL::DispatchSessionEvent(event);
  if (m_connection) m_connection->on_session_event(event);
}

// For "Ci!F" it looks for the newest call in C, then in i, then the newest not in F. Everything
// after '!' belongs to the exclusion, so the search ends there. It answers an id because the call
// may go once mxCalls is released.
int KSeptAccount::FindCall(const char* letters) {
  if (!letters) return -1;
  int r = -1;
  mxCalls.Lock();
  for (const char* p = letters; *p && r < 0; ++p) {
    if (*p == '!') {
      const char* none_of = p + 1;
      for (KSeptSIPconn* c = KSeptSIPconn::Last(); c; c = c->Prev())
        if (c->AccountId() == m_id && !strchr(none_of, c->State())) {
          r = c->CallId();
          break;
        }
      break;
    }
    for (KSeptSIPconn* c = KSeptSIPconn::Last(); c; c = c->Prev())
      if (c->AccountId() == m_id && c->State() == *p) {
        r = c->CallId();
        break;
      }
  }
  mxCalls.Unlock();
  return r;
}

void KSeptAccount::AbortCalls() {
  // The ids first: an abort may delete its call and so change the list.
  int ids[256];
  int n = 0;
  // mxCall is taken before mxCalls; keep that order. mxCalls is dropped before the aborts, which
  // may change the list.
  mxCall.Lock();
  mxCalls.Lock();
  for (KSeptSIPconn* c = KSeptSIPconn::Last(); c && n < 256; c = c->Prev())
    if (c->AccountId() == m_id) ids[n++] = c->CallId();
  mxCalls.Unlock();
  // Each id is looked up again, because an earlier abort may have removed that call too.
  for (int i = 0; i < n; ++i)
    if (KSeptSIPconn* c = KSeptSIPconn::Find(ids[i])) c->Abort();
  mxCall.Unlock();
}

// The SIP status table is asked first, so the endpoint's own codes reach the switch only when the
// table has no entry for them.
const char* KSeptAccount::ErrorText(int code) {
  if (const TKSIPStatusEntry* e = ksip_status_entry(code)) return e->reason;
  switch (code) {
    case KSEPT_ERR_CONNECTION: return "Connection failure";
    case KSEPT_ERR_INTERFACE: return "Configured interface not available";
    case KSEPT_ERR_CONFIGURATION: return "Configuration error";
    case KSEPT_ERR_RESOLVE: return "Could not resolve server name";
    case KSEPT_ERR_SIP_PORT: return "Could not allocate SIP port";
    default: return "Connectivity ERROR";
  }
}

// Walks from the opposite end of the list to FindCall. Without an engine or a configuration the
// calls of other accounts count too. mxCalls covers only the walk, not the caller's later use of
// the pointer.
KSeptSIPconn* KSeptAccount::FindActiveCall() {
  KSeptBase* base = KSeptBase::Instance();
  KsEpConfig* config = base ? base->Options() : nullptr;
  const bool own = config && config->GetNetworkOption(kOptionMultiSessions) == 1;
  KSeptSIPconn* r = nullptr;
  mxCalls.Lock();
  for (KSeptSIPconn* c = KSeptSIPconn::First(); c; c = c->Next()) {
    if (own && c->AccountId() != m_id) continue;
    if (c->InUse()) {
      r = c;
      break;
    }
  }
  mxCalls.Unlock();
  return r;
}
