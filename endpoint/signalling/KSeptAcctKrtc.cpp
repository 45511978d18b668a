/*
 * Runs an account against a WebRTC gateway, with a KrtcClient doing the work of a SIP stack. setup
 * splits the server text and stores what the client needs, Register makes the client on first use
 * and signs in, and the answers come back through on_sign_in and on_signed_out, which pass them to
 * the base account under mxAcct. NewCall ties calls to that same client, so it needs an earlier
 * Register. Close and Unregister lead to the exit timer or a sign-out, and ExitStep deletes the
 * client.
 */
#include "KSeptAcctKrtc.h"

#include <string.h>
#include <strings.h>

#include "common2/src/base/cmn_text.h"
#include "core/KSeptMLC.h"
#include "core/KsConnection.h"
#include "core/KsLogger.h"
#include "core/ks_names.h"
#include "signalling/KSeptSIPconn.h"
#include "signalling/SIPstackSM.h"

namespace {

// A proxy text for the log: any user and password before '@' hidden.
CKSString loggable_proxy(const CKSString& proxy) {
  const int at = proxy.ReverseFind('@');
  if (at < 0) return proxy;
  const int scheme = proxy.Find("://");
  // A "://" found behind the '@' is no scheme prefix; hiding then starts at the first character.
  const int start = scheme >= 0 && scheme < at ? scheme + 3 : 0;
  return proxy.Left(start) + "*****" + proxy.Mid(at);
}

}  // namespace

KSeptAcctKrtc::KSeptAcctKrtc(int id) : KSeptAccount(id, 0), m_client(nullptr) {}

KSeptAcctKrtc::~KSeptAcctKrtc() {
  delete m_client;
  m_client = nullptr;
}

int KSeptAcctKrtc::GetIntOption(const char* name) {
  if (name && m_client && strncmp(name, "turn", 4) == 0) {
    const int v = m_client->GetTurnInt(name);
    // Zero, a negative number or (below) an empty text means that the gateway named no value, and
    // the configured one from the base is used.
    if (v > 0) return v;
  }
  return KSeptAccount::GetIntOption(name);
}

const char* KSeptAcctKrtc::GetTextOption(const char* name) {
  if (name && m_client && strncmp(name, "turn", 4) == 0) {
    const char* v = m_client->GetTurnString(name);
    if (v && *v) return v;
  }
  return KSeptAccount::GetTextOption(name);
}

int KSeptAcctKrtc::setup(const ks_account_settings* s) {
  if (!s) return -1;
  // The search starts at index 1, so a leading '?' is not a separator and the cut cannot leave an
  // empty server. "host/a?k=v" is cut at 6 into server "host/a" and query "k=v".
  const int question = m_server.GetLength() > 1 ? m_server.Find('?', 1) : -1;
  if (question > 0) {
    m_query = m_server.Mid(question + 1);
    m_server = m_server.Left(question);
  }
  m_ice_prepared = 1;
  m_ip_version = 4;
  if (m_expiry <= 0) m_expiry = 1;
  m_proxy = s->http_proxy ? s->http_proxy : "";
  ks_log(KS_LOG_INFO, "KSeptAccount(%d):setup(%s,%s%s,retry=%d)\n", m_id, s->server ? s->server : "NULL",
         m_transport.GetString(),
         m_proxy.IsEmpty() ? "" : CKSString::Sprintf(",proxy=%s", loggable_proxy(m_proxy).GetString()).GetString(),
         m_retry_interval);
  if (cmn_stricmp(m_transport.GetString(), "https") != 0)
    ks_log(KS_LOG_WARN, "KSeptAccount(%d):gateway reached without TLS (%s)\n", m_id, m_server.GetString());
  // Built after the cut, so the query text does not become part of the identity.
  m_ident = CKSString::Sprintf("%s:%s@%s", m_transport.GetString(), m_user.GetString(), m_server.GetString());
  m_state = KS_CONNECTION_NONE;
  if (m_server.IsEmpty()) return -1;
  SetupSTUNTURN(s);
  return 0;
}

void KSeptAcctKrtc::Register() {
  // The client keeps the server, proxy and query it was made with; later calls only sign in again
  // on the same object until ExitStep deletes it.
  if (!m_client) {
    const int https = cmn_stricmp(m_transport.GetString(), "https") == 0 ? 1 : 0;
    m_client = new KrtcClient(m_server.GetString(), m_proxy.GetString(), m_query.GetString(), https, this);
  }
  m_client->SignIn(m_user.GetString());
}

void KSeptAcctKrtc::Unregister() {
  // A retry still pending during shutdown would sign the account in again.
  if (m_state == KS_CONNECTION_SHUTDOWN) DeleteRetryTimer();
  if (!m_client || !m_client->IsActive()) {
    ArmExitTimer();
    return;
  }
  // A sign-in still under way has no client id to sign out with: its answer decides
  // (on_sign_in signs out after a success and ends the account after a failure).
  if (m_client->ClientId().IsEmpty() && m_client->State() == 0) {
    ks_log(KS_LOG_INFO, "KSeptAccount(%d):krtc:sign-out waits for the sign-in\n", m_id);
    return;
  }
  m_client->SignOut();
}

void KSeptAcctKrtc::Close(int skip) {
  KSeptAccount::Close(skip);
  KrtcClient* client = m_client;
  if (client && client->IsActive())
    ks_mlc_post('U', m_id, 0, nullptr);
  else
    ArmExitTimer();
}

void KSeptAcctKrtc::ExitStep() {
  delete m_client;
  // With m_client null IsBusy answers false, and this holds before the base step runs.
  m_client = nullptr;
  KSeptAccount::ExitStep();
}

// An active call is not put on hold here, unlike in the SIP account: -1 refuses the new call, 0
// lets it through.
int KSeptAcctKrtc::AutoHold() { return FindActiveCall() ? -1 : 0; }

int KSeptAcctKrtc::NextDialogId() { return sm_next_dialog_id(); }

// The mask 0xDF000 clears bits 12 to 16, 18 and 19; bit 17 and the rest stay as the base reports
// them.
uint32_t KSeptAcctKrtc::GetMediaCaps() { return KSeptAccount::GetMediaCaps() & ~kVideoCodecBits; }

KSeptSIPconn* KSeptAcctKrtc::NewCall(int flags, int dialog_id, VodoCallParams* params) {
  if (!params || !m_client) return nullptr;
  const bool incoming = (flags & kVodoCallIncoming) != 0;
  // Local copies, because params takes plain pointers into these strings while the call is
  // constructed.
  const CKSString call_id = m_client->GetCallID();
  const CKSString peer = m_client->Peer();
  params->gateway = m_client;
  if (incoming) {
    params->call_id = call_id.GetString();
    params->remote_party = peer.GetString();
  }
  const int id = dialog_id > 0 ? dialog_id : NextDialogId();
  // Gateway calls are audio only.
  auto* call = new KSeptSIPconn(id, this, (incoming ? KSEPT_CALL_INCOMING : 0) | KSEPT_CALL_NO_VIDEO, params);
  // The pointers lead into locals that end with this method, so they are cleared before the caller
  // gets params back.
  params->call_id = nullptr;
  params->remote_party = nullptr;
  params->status = call->StatusCode();
  return call;
}

int KSeptAcctKrtc::OnGatewayRequest(const char* name, const char* destination) {
  if (!name || cmn_stricmp(name, "INVITE") != 0) return 2;
  KsConnection* connection = Connection();
  if (!connection) return -1;
  long dialog_id = 0;
  return connection->dial(destination, nullptr, &dialog_id);
}

void KSeptAcctKrtc::on_sign_in(int result, const char* text, bool final) {
  ks_log(KS_LOG_INFO, "KSeptAccount(%d):krtc:on_sign_in(%d%s)\n", m_id, result, final ? ",final" : "");
  mxAcct.Lock();
  // A close that came while the sign-in was under way: a failed one ends the account
  // here (a success is signed out by the retry logic).
  if (m_state == KS_CONNECTION_SHUTDOWN && result <= 0) {
    DeleteRetryTimer();
    ArmExitTimer();
  } else {
    ScheduleRetry(result, text, final);
  }
  mxAcct.Unlock();
}

void KSeptAcctKrtc::on_signed_out() {
  ks_log(KS_LOG_INFO, "KSeptAccount(%d):krtc:on_signed_out\n", m_id);
  mxAcct.Lock();
  OnUnregistered();
  mxAcct.Unlock();
}
