/*
 * Keeps an account signed in at an HTTP gateway and receives its events by long polling. Each
 * request leaves through SendRequest with a kind, and that kind comes back to OnResponse or
 * OnConnectionFailed, which choose the next step. A successful SignIn supplies the client id used
 * in the later paths and starts the /wait loop. The shared state is m_state: 'a' signed in, 't'
 * fetching TURN credentials, '&' signing in again, '-' ended and '!' stopped by a poll error.
 */
#include "KrtcClient.h"

#include <inttypes.h>
#include <string.h>
#include <strings.h>
#include <time.h>

// GCC 12 warns inside <regex>'s own code under the sanitizers (a known false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <regex>
#include <string>

#include "common2/src/base/xkvlist.h"
#include "common2/src/conn/api/conn_connection.h"
#include "core/KSeptBase.h"
#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "signalling/KSeptSIPconn.h"
#include "signalling/SmHTTPconn.h"
#include "signalling/VodoDN.h"
#include "signalling/sm_base64.h"

namespace {

// Where the gateway's shared key of token sign-ins is configured.
const char kSharedKeyPath[] = "policy:endpoint:gateway_shared_key";

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

// Finds the pattern anywhere in the text. The matches point into that text, so it must outlive
// them and stay unchanged while they are read; a temporary string would not do.
bool search(const std::string& text, const char* pattern, std::smatch* m) {
  return std::regex_search(text, *m, std::regex(pattern));
}

}  // namespace

// The state starts at 0, not signed in, and a TURN expiry of 0 makes the first RequestTurnCreds
// fetch credentials.
KrtcClient::KrtcClient(const char* gateway, const char* proxy, const char* query, int use_tls, KrtcUser* account)
    : m_account(account),
      m_state(0),
      m_gateway(gateway ? gateway : ""),
      m_query(query ? query : ""),
      m_conns{},
      m_use_tls(use_tls),
      m_token_mode(0),
      m_proxy(proxy ? proxy : ""),
      m_seq(0),
      m_remote_tie_breaker(0),
      m_local_tie_breaker(0),
      m_cookies(xkvlist_new()),
      m_active_call(nullptr),
      m_turn_port(-1),
      m_turn_relay_type(0),
      m_turn_expiry(0),
      m_signing_in(false),
      m_poll_timer(0),
      m_poll_retry_ms(kFirstPollRetryMs) {}

KrtcClient::~KrtcClient() {
  // The timer holds a bare pointer to this client, so it must be gone before the object is.
  if (m_poll_timer) conn_delete_timer(m_poll_timer);
  m_poll_timer = 0;
  for (SmHTTPconn*& c : m_conns) {
    delete c;
    c = nullptr;
  }
  xkvlist_free(m_cookies);
  // A leg that outlives its client (its account went first) keeps no pointer to it.
  for (KSeptSIPconn* call : {m_active_call, m_turn_waiter, m_bye_call})
    if (call) call->DetachGateway(this);
}

// Null if the account is not a VodoDN or there is none; callers then fall back to defaults.
VodoDN* KrtcClient::Settings() const { return dynamic_cast<VodoDN*>(m_account); }

// State 0 counts as active only while a sign-in is under way; '-' and '!' do not count.
bool KrtcClient::IsActive() const {
  const char s = m_state.load();
  return s == 'a' || s == 't' || s == '&' || (s == 0 && m_signing_in);
}

// Writes the whole HTTP request as text and hands it to one of the pooled connections. A negative
// result means it was not sent and no answer will come, so callers must deal with the failure
// themselves.
int KrtcClient::SendRequest(int kind, const char* method, const char* path, const char* body) {
  ks_log(KS_LOG_INFO, "Krtc:send(DN:%s,%s:%d)\n", m_dn.GetString(), method, kind);
  if (body && strlen(body) > static_cast<size_t>(kMaxBody)) {
    ks_log(KS_LOG_ERROR, "Krtc:request body above %d bytes\n", kMaxBody);
    return -1;
  }
  CKSString r = CKSString::Sprintf("%s ", method);
  // With the prefix "v2" the path "/wait" becomes "/v2/wait".
  if (!m_path_prefix.IsEmpty()) r += CKSString::Sprintf("/%s", m_path_prefix.GetString());
  r += CKSString::Sprintf("%s HTTP/1.1\r\n", path);
  VodoDN* settings = Settings();
  const char* agent = settings ? settings->GetTextOption("sip-user-agent") : nullptr;
  r += CKSString::Sprintf(
      "Host: %s\r\nConnection: keep-alive\r\nAccept: */*\r\nOrigin: null\r\nUser-Agent: %s\r\n",
      m_gateway.GetString(), agent ? agent : "");
  bool first = true;
  // Two cookies become one header line, "Cookie: a=1; b=2"; with none the line is left out
  // altogether.
  for (XKVPair* p = m_cookies->first; p; p = p->next) {
    r += CKSString::Sprintf("%s %s=%s", first ? "Cookie:" : ";", xkvpair_key(p), xkvpair_string(p));
    first = false;
  }
  if (!first) r += "\r\n";
  if (body) {
    // The 2 covers the line end written after the body: a body of 10 bytes is announced as 12.
    r += CKSString::Sprintf("Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s\r\n",
                            static_cast<int>(strlen(body)) + 2, body);
  } else {
    r += "Content-Length: 0\r\n\r\n";
  }
  SmHTTPconn* chosen = nullptr;
  // An open connection is preferred, since it saves a new connect; only without one are the slots
  // searched for an idle connection or filled.
  for (SmHTTPconn* c : m_conns)
    if (c && c->State() == SmHTTPconn::kOpen) {
      chosen = c;
      break;
    }
  for (int i = 0; !chosen && i < kConnections; ++i) {
    // A connection whose connect failed is never used again: its slot gets a new one.
    if (m_conns[i] && m_conns[i]->State() == SmHTTPconn::kFailed) {
      delete m_conns[i];
      m_conns[i] = nullptr;
    }
    if (!m_conns[i]) m_conns[i] = new SmHTTPconn(m_gateway.GetString(), m_proxy.GetString(), m_use_tls, this);
    if (m_conns[i]->State() == SmHTTPconn::kIdle) chosen = m_conns[i];
  }
  if (!chosen) {
    ks_log(KS_LOG_ERROR, "no HTTP connection(s)\n");
    return -1;
  }
  return chosen->Send(r.GetString(), kind);
}

// The flag is cleared before the account is told, so that IsActive no longer reports this attempt
// from inside the callback. The last argument is true when trying again would not help.
void KrtcClient::SignInFailed(int result, const char* text, bool final) {
  m_signing_in = false;
  if (m_account) m_account->on_sign_in(result, text, final);
}

// The configured query decides the form. Without one, or without a sip-proxy-address in it, a
// plain GET is sent; with that address the sign-in is a POST whose body carries a token. The
// result arrives later through on_sign_in.
void KrtcClient::SignIn(const char* dn) {
  m_dn = dn ? dn : "";
  const std::string query(m_query.GetString());
  std::smatch m;
  int r;
  if (query.empty()) {
    r = SendRequest(kSignIn, "GET", (CKSString("/sign_in?") + m_dn).GetString(), nullptr);
  } else if (!search(query, "sip-proxy-address=([^&]+)", &m)) {
    r = SendRequest(kSignIn, "GET", (CKSString("/sign_in?") + m_dn + "&" + m_query).GetString(), nullptr);
  } else {
    const std::string address = m[1].str();
    const CKSString timestamp = CKSString::Sprintf("%" PRId64, now_seconds());
    CKSString body = CKSString::Sprintf("dn:%s\ntimestamp:%s\nsip-proxy-address:%s\n", m_dn.GetString(),
                                        timestamp.GetString(), address.c_str());
    VodoDN* settings = Settings();
    const char* jwt = settings ? settings->GetTextOption("jwt-token") : nullptr;
    // A configured JWT takes precedence over the shared key. The mode matters later: a poll
    // answered 401 leads to a new sign-in in mode 1, but ends the session in mode 0.
    if (jwt && *jwt) {
      m_token_mode = 0;
      body += CKSString::Sprintf("jwt-token:%s\n", jwt);
    } else {
      KSeptBase* base = KSeptBase::Instance();
      KsEpConfig* config = base ? base->Options() : nullptr;
      const char* key = config ? config->GetValueByPath(kSharedKeyPath) : nullptr;
      if (!key || !*key) {
        // Nothing to sign with: a retry would meet the same configuration.
        ks_log(KS_LOG_ERROR, "Krtc:no gateway shared key\n");
        SignInFailed(-500, "no gateway shared key", true);
        return;
      }
      m_token_mode = 1;
      // Must use the same timestamp, number and address as the body lines above, or the gateway's
      // own calculation would give another digest.
      const CKSString input = timestamp + ":" + m_dn + ":" + address.c_str();
      ks_log(KS_LOG_INFO, "HMAC:input=%s\n", input.GetString());
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int digest_length = 0;
      HMAC(EVP_sha1(), key, static_cast<int>(strlen(key)), reinterpret_cast<const unsigned char*>(input.GetString()),
           static_cast<size_t>(input.GetLength()), digest, &digest_length);
      // SHA-1 gives 20 bytes, which are 28 characters in base64 and fit with room to spare.
      char token[64];
      base64_encode(digest, static_cast<int>(digest_length), token);
      body += CKSString::Sprintf("auth-token:%s\n", token);
    }
    const int expires = settings ? settings->GetIntOption("sip-reg-expires") : -1;
    // Without settings the value is -1; that, 0 and 1 all leave the line out.
    if (expires > 1) body += CKSString::Sprintf("expires:%d\n", expires);
    body += "srtp:sdes\n";
    r = SendRequest(kSignIn, "POST", "/sign_in", body.GetString());
  }
  if (r < 0) {
    SignInFailed(-500, "Could not sent Sign-in request", false);
    return;
  }
  m_signing_in = true;
}

// If the request goes out, the state changes only when its answer or its failure arrives.
void KrtcClient::SignOut() {
  const CKSString path = CKSString::Sprintf("/sign_out?id=%s", m_client_id.GetString());
  if (SendRequest(kSignOut, "GET", path.GetString(), nullptr) < 0) {
    // Nothing can reach the gateway: the account still ends.
    m_state = '-';
    if (m_account) m_account->on_signed_out();
  }
}

void KrtcClient::Wait() {
  // A pending retry is cancelled, because this call does its work and a second poll would
  // otherwise follow.
  if (m_poll_timer) conn_delete_timer(m_poll_timer);
  m_poll_timer = 0;
  const CKSString path = CKSString::Sprintf("/wait?id=%s", m_client_id.GetString());
  if (SendRequest(kPoll, "GET", path.GetString(), nullptr) < 0) ArmPollRetry();
}

// Does nothing after the session has ended, in state '-' or '!', or while a retry is already
// pending, so there is at most one timer.
void KrtcClient::ArmPollRetry() {
  const char s = m_state.load();
  if (s == '-' || s == '!' || m_poll_timer) return;
  ks_log(KS_LOG_INFO, "Krtc:poll again in %dms\n", m_poll_retry_ms);
  m_poll_timer = conn_set_timer(m_poll_retry_ms, &KrtcClient::PollTimerFired, this);
  // The delay doubles for the next failure up to the limit kLastPollRetryMs; an answered poll sets
  // it back to the first value.
  m_poll_retry_ms = m_poll_retry_ms * 2 > kLastPollRetryMs ? kLastPollRetryMs : m_poll_retry_ms * 2;
}

void KrtcClient::PollTimerFired(void* data) {
  auto* c = static_cast<KrtcClient*>(data);
  // The timer has fired, so its id is cleared before Wait, which would otherwise try to delete it.
  c->m_poll_timer = 0;
  c->Wait();
}

// Returns 0 if the present credentials are still valid and the call can go on, and 1 if they were
// requested and the call must wait for ResumeOutgoing. The result is -491 while another request or
// another call is in the way; other negative values mean the request could not be sent.
int KrtcClient::RequestTurnCreds(KSeptSIPconn* call) {
  if (m_turn_expiry - now_seconds() > 0) return 0;
  if (m_state.load() == 't' || (m_active_call && m_active_call != call)) return -491;
  const CKSString path = CKSString::Sprintf("/get_turn_creds?id=%s", m_client_id.GetString());
  const int r = SendRequest(kTurnCreds, "GET", path.GetString(), nullptr);
  if (r < 0) return r;
  m_state = 't';
  m_turn_waiter = call;
  return 1;
}

// Runs after success and failure alike, so the waiting call is never left hanging. Waiter and
// state are reset before ResumeOutgoing, which may lead straight to a new request.
void KrtcClient::OnTurnCreds() {
  KSeptSIPconn* call = m_turn_waiter;
  m_turn_waiter = nullptr;
  if (m_state.load() == 't') m_state = 'a';
  if (call) call->ResumeOutgoing();
}

const char* KrtcClient::GetTurnString(const char* name) {
  if (!name) return nullptr;
  if (strcmp(name, "turn-host") == 0) return m_turn_host.GetString();
  if (strcmp(name, "turn-user") == 0) return m_turn_user.GetString();
  if (strcmp(name, "turn-pswd") == 0) return m_turn_password.GetString();
  return nullptr;
}

// An unknown name gives -1, the same value the port has until a sign-in supplies one.
int KrtcClient::GetTurnInt(const char* name) {
  if (!name) return -1;
  if (strcmp(name, "turn-port") == 0) return m_turn_port;
  if (strcmp(name, "turn-relay-type") == 0) return m_turn_relay_type;
  return -1;
}

// Both lines must be present, in this order and each with its line end; otherwise the old
// credentials stay as they are.
bool KrtcClient::ParseTurnCreds(const char* text) {
  const std::string t(text ? text : "");
  std::smatch m;
  if (!search(t, "TURNusername\\s*:\\s*(\\S+)\r?\nTURNpassword\\s*:\\s*(\\S+)\r?\n", &m)) return false;
  SetTurnCreds(m[1].str().c_str(), m[2].str().c_str());
  return true;
}

// The expiry is read from the front of the user name, up to the colon. At time 1000, "2000:u" is
// valid until 2000, "1005:u" is raised to 1010, and "u" without a time gets 1060. The 10 seconds
// keep fresh credentials from counting as expired at once.
void KrtcClient::SetTurnCreds(const char* user, const char* password) {
  m_turn_user = user ? user : "";
  m_turn_password = password ? password : "";
  const int64_t now = now_seconds();
  int64_t expiry = 0;
  char colon = 0;
  if (user && sscanf(user, "%" SCNd64 "%c", &expiry, &colon) == 2 && colon == ':') {
    const time_t t = static_cast<time_t>(expiry);
    struct tm local;
    char when[32] = "";
    if (localtime_r(&t, &local)) strftime(when, sizeof(when), "%H:%M:%S", &local);
    ks_log(KS_LOG_INFO, "TURN-creds(%s),expire:%s(now:%ld)\n", user, when, static_cast<long>(now));
    if (expiry < now + 10) expiry = now + 10;
  } else {
    expiry = now + 60;
  }
  m_turn_expiry = expiry;
}

// Takes the place of OnResponse for a request that got no answer, so each kind must release here
// whatever was waiting for it.
void KrtcClient::OnConnectionFailed(int kind) {
  switch (kind) {
    case kSignIn: SignInFailed(-440, nullptr, false); break;
    case kPoll: ArmPollRetry(); break;
    case kTurnCreds: OnTurnCreds(); break;
    case kMessage:
    case kBye: OnPostFailed(kind); break;
    case kSignOut:
      // The gateway cannot be told: the account ends all the same.
      m_state = '-';
      for (SmHTTPconn* c : m_conns)
        if (c && c->Handle() >= 0) c->Close();
      if (m_account) m_account->on_signed_out();
      break;
    default: break;
  }
}

// Splits the answer into status, headers and body, then acts on the kind of request it belongs to.
// Cookies are stored whatever the status is.
void KrtcClient::OnResponse(int kind, const CKSString& response) {
  const std::string text(response.GetString(), static_cast<size_t>(response.GetLength()));
  size_t eol = text.find("\r\n");
  const std::string first = text.substr(0, eol);
  // This status remains if the first line is not a proper HTTP/1.1 status line, so garbage is
  // handled as an error.
  int status = 400;
  std::string reason;
  std::smatch m;
  if (std::regex_match(first, m, std::regex("HTTP/1\\.1 (\\d+) (.+)"))) {
    status = atoi(m[1].str().c_str());
    reason = m[2].str();
  } else {
    reason = "Bad response (" + first + ")";
  }
  std::string pragma;
  std::string body;
  size_t at = eol == std::string::npos ? text.size() : eol + 2;
  // Each pass takes one header line; the empty line ends the headers and all that follows it is
  // the body.
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    if (line.empty()) {
      if (at < text.size()) body = text.substr(at);
      break;
    }
    if (search(line, "Set-Cookie: ([^,;=]+)=([^,;=]+)", &m)) {
      const std::string name = m[1].str();
      const std::string value = m[2].str();
      XKVPair* found = nullptr;
      // A cookie that is already known is replaced in the list, so each name is sent back once
      // with its latest value.
      for (XKVPair* p = m_cookies->first; p && !found; p = p->next)
        if (strcmp(xkvpair_key(p), name.c_str()) == 0) found = p;
      if (found)
        xkvlist_replace_pair(m_cookies, found, xkvpair_new_string(name.c_str(), value.c_str()));
      else
        xkvlist_add_string(m_cookies, name.c_str(), value.c_str());
    } else if (search(line, "Pragma: (\\S+)", &m)) {
      pragma = m[1].str();
    }
  }
  switch (kind) {
    case kSignIn: {
      m_signing_in = false;
      if (status >= 300) {
        if (m_account) m_account->on_sign_in(-status, reason.c_str(), status == 401);
        break;
      }
      if (!body.empty()) {
        // The value of the first name=value line is the client id: "id=42" gives "42".
        if (search(body, "[^=]+=(.+)\r?\n", &m)) m_client_id = m[1].str().c_str();
        // For "h:3478?transport=udp" the host is h, the port 3478 and the relay type 0; another
        // transport, or none, gives type 1.
        if (search(body, "turn-external-uri=([^:]+):(\\d+)\\?transport=(.+)?\r?\n", &m)) {
          m_turn_host = m[1].str().c_str();
          m_turn_port = atoi(m[2].str().c_str());
          m_turn_relay_type = m[3].str() == "udp" ? 0 : 1;
        }
        if (search(body, "path=(.+)\r?\n", &m))
          m_path_prefix = m[1].str().c_str();
        else
          m_path_prefix.Empty();
      }
      if (m_client_id.IsEmpty()) {
        if (m_account) m_account->on_sign_in(-500, "no ClientID", false);
        break;
      }
      // Set before the callback, so the account already finds the client active when it hears of
      // the sign-in.
      m_state = 'a';
      if (m_account) m_account->on_sign_in(status, reason.c_str(), false);
      Wait();
      break;
    }
    case kSignOut:
      m_state = '-';
      if (m_account) m_account->on_signed_out();
      for (SmHTTPconn* c : m_conns)
        if (c && c->Handle() >= 0) c->Close();
      break;
    case kPoll:
      m_poll_retry_ms = kFirstPollRetryMs;
      // A body of more than 2 bytes carries events. A shorter one, or a 504, means the poll ran
      // out with no news, and the next one starts at once.
      if (status == 200 && body.size() > 2) {
        OnEventText(body.c_str(), pragma.empty() ? nullptr : pragma.c_str());
        Wait();
      } else if (status == 200 || status == 504) {
        Wait();
      } else {
        // The prefix came from the sign-in that is now void, so the next one must go out without
        // it.
        m_path_prefix.Empty();
        // The session can be renewed here: state '&' keeps the client active while a new sign-in
        // runs. In mode 1 a 401 is worth this, since SignIn makes a token with a new timestamp.
        if (status == 507 || (status == 401 && m_token_mode)) {
          m_state = '&';
          SignIn(m_dn.GetString());
        } else if (status == 403 || status == 401) {
          m_state = '-';
          if (m_account) m_account->on_sign_in(-status, reason.c_str(), true);
        } else {
          // This state also stops poll retries; the false tells the account that the failure is
          // not final.
          m_state = '!';
          if (m_account) m_account->on_sign_in(-status, reason.c_str(), false);
        }
      }
      break;
    case kMessage: PostedOf(kind).path.Empty(); break;
    case kBye:
      PostedOf(kind).path.Empty();
      // Only the call that was hung up: a newer one may have started meanwhile.
      if (m_bye_call && m_bye_call == m_active_call) DropCall();
      m_bye_call = nullptr;
      break;
    case kTurnCreds:
      // An empty body is passed over without a log entry; only text that cannot be parsed is
      // logged as an error.
      if (body.empty() || !ParseTurnCreds(body.c_str())) {
        if (!body.empty()) ks_log(KS_LOG_ERROR, "KRTC error: cannot parse TURN credentials\n");
        // The call goes on with the credentials it has rather than wait for ever.
        OnTurnCreds();
        break;
      }
      OnTurnCreds();
      break;
    default: break;
  }
}
