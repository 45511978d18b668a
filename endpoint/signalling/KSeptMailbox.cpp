/*
 * Keeps one message-waiting subscription alive for a SIP account. Subscribe sends through a dialog
 * that is made when needed, SIPsubsResult reports changes of state and may arm a retry timer
 * leading back to Subscribe, and NOTIFY bodies become events on the account. A mailbox can delete
 * itself in Unsubscribe and SIPsubsDeleted, so callers must not use it afterwards. When the
 * account goes first it sets m_account to null, which the methods check before using it.
 */
#include "KSeptMailbox.h"

#include <string.h>

#include <mutex>

#include "common2/src/base/xkvlist.h"
#include "common2/src/conn/api/conn_connection.h"
#include "core/KSeptMLC.h"
#include "core/KsLogger.h"
#include "core/ks_events.h"
#include "signalling/KSeptAcctSIP.h"
#include "signalling/SIPstackSM.h"
#include "signalling/sm_message_summary.h"
#include "sip/stack/message/CKSIPWMessage.h"

namespace {

// Asked for when the settings give no timeout above 0.
constexpr int kDefaultExpiry = 1800;

std::once_flag g_headers_once;
XKVList* g_headers = nullptr;

}  // namespace

XKVList* KSeptMailbox::SubscribeHeaders() {
  // One list serves all mailboxes and is built once even if several threads come here together. It
  // is shared, so a caller must not free or change it.
  std::call_once(g_headers_once, [] {
    g_headers = xkvlist_new();
    xkvlist_add_string(g_headers, "Event", "message-summary");
    xkvlist_add_string(g_headers, "Accept", "application/simple-message-summary");
  });
  return g_headers;
}

KSeptMailbox::KSeptMailbox(KSeptAcctSIP* account, const ks_mailbox_settings* s)
    : m_state(kNew),
      m_id(0),
      m_expiry(kDefaultExpiry),
      m_retry_interval(account ? account->RetryInterval() : -1),
      m_account(account),
      m_retry_timer(0),
      m_dialog(nullptr),
      m_prev(nullptr),
      m_next(nullptr),
      m_first_dialog(true) {
  // The number of the first SUBSCRIBE dialog: drawn here, the dialog itself is made on
  // the main loop, which owns the stack.
  m_id = account && account->GetStack() ? sm_next_dialog_id() : 0;
  m_user = s && s->user ? s->user : "";
  m_password = s && s->password ? s->password : "";
  if (s && s->timeout > 0) m_expiry = s->timeout;
  const bool has_server = s && s->server && *s->server;
  if (has_server) {
    // User 100 with server "vm" and transport "tcp" gives "100@vm;transport=tcp". Without a server
    // the target is just "100", and the transport is ignored.
    m_subscribe_to = m_user + "@" + s->server;
    if (s->transport && *s->transport) {
      m_subscribe_to += ";transport=";
      m_subscribe_to += s->transport;
    }
  } else {
    m_subscribe_to = m_user;
  }
  // Linked after the fields are filled, so a walk over the list does not meet a half-built
  // mailbox.
  if (account) account->LinkMailbox(this);
  CKSString text = CKSString::Sprintf("KSeptMailbox(%d,user=%s,expire=%d", m_id, m_user.GetString(), m_expiry);
  if (m_retry_interval > 0) text += CKSString::Sprintf(",retry=%d", m_retry_interval);
  if (has_server) text += CKSString::Sprintf(",subscribeTo=%s", m_subscribe_to.GetString());
  ks_log(KS_LOG_INFO, "%s)\n", text.GetString());
}

KSeptMailbox::~KSeptMailbox() {
  ks_log(KS_LOG_INFO, "~KSeptMailbox(%d)\n", m_id);
  // The dialog is only forgotten, not ended: the code that deletes a mailbox does so when it has
  // no dialog or when the dialog has just gone.
  m_dialog = nullptr;
  if (m_retry_timer) conn_delete_timer(m_retry_timer);
  m_retry_timer = 0;
  if (m_account) m_account->UnlinkMailbox(this);
}

CKSString KSeptMailbox::GetUser() { return m_account ? m_account->GetUser() : CKSString(); }
VodoPC* KSeptMailbox::GetPeerConnection() { return m_account ? m_account->GetPeerConnection() : nullptr; }
SIPstackSM* KSeptMailbox::GetStack() { return m_account ? m_account->GetStack() : nullptr; }

// The mailbox signs in with its own user and password, which may differ from the account's; empty
// ones are handed out too.
bool KSeptMailbox::GetCredentials(CKSString& user, CKSString& password) {
  user = m_user;
  password = m_password;
  return true;
}

const char* KSeptMailbox::GetTextOption(const char* name) {
  // Only the user agent comes from the account. Other names answer null, so the account's contact
  // settings do not reach the subscription.
  if (name && strcmp(name, "sip-user-agent") == 0 && m_account) return m_account->GetTextOption(name);
  return nullptr;
}

XKVList* KSeptMailbox::GetListOption(const char* name) {
  return name && strcmp(name, "sip-subscribe-headers") == 0 ? SubscribeHeaders() : nullptr;
}

void KSeptMailbox::OnIncomingMessage(SmSIPmessage* message) {
  if (m_account) m_account->OnIncomingMessage(message);
}

void KSeptMailbox::OnOutgoingMessage(int kind, const char* data, int length) {
  if (m_account) m_account->OnOutgoingMessage(kind, data, length);
}

void KSeptMailbox::Subscribe() {
  // A pending retry is dropped, otherwise it would send a second SUBSCRIBE after this one.
  if (m_retry_timer) conn_delete_timer(m_retry_timer);
  m_retry_timer = 0;
  if (!m_account) return;
  if (!m_dialog) {
    // Only the first dialog is offered the number drawn in the constructor. Later ones pass 0,
    // while m_id stays the mailbox's name in events and lookups.
    m_dialog = m_account->NewSubscription(this, m_first_dialog ? m_id : 0);
    m_first_dialog = false;
  }
  if (m_dialog) m_account->SendSubscribe(m_dialog, m_subscribe_to.GetString(), m_expiry);
}

void KSeptMailbox::Unsubscribe() {
  if (m_retry_timer) conn_delete_timer(m_retry_timer);
  m_retry_timer = 0;
  if (!m_dialog) {
    delete this;
    return;
  }
  // With the interval at 0 a failing final SUBSCRIBE arms no retry, which would keep the mailbox
  // alive in SIPsubsDeleted.
  m_retry_interval = 0;
  if (m_account) m_account->EndSubscription(m_dialog);
}

void KSeptMailbox::SIPsubsResult(CKSIPDialog*, int result) {
  ks_log(KS_LOG_DEBUG, "KSeptMailbox(%d):SIPsubsResult(%d)\n", m_id, result);
  if (!m_account) return;
  if (result > 0) {
    // Successful refreshes arrive here too, and only the change to subscribed is reported.
    if (m_state != kSubscribed) {
      m_state = kSubscribed;
      m_account->ReportState(KS_OP_SUBSCRIBE, 200, "Ok", m_id);
    }
    return;
  }
  if (result == 0) return;
  if (m_state != kEnded) {
    m_state = kEnded;
    // -1 stands for a timeout and becomes 408. Other errors are negated codes: -404 is reported as
    // 404.
    if (result == -1)
      m_account->ReportState(KS_OP_SUBSCRIBE, 408, "Request timeout", m_id);
    else
      m_account->ReportState(KS_OP_SUBSCRIBE, -result, KSeptAccount::ErrorText(-result), m_id);
  }
  // Repeated failures are reported once but still lead to a retry, with at most one timer pending.
  // An interval of 30 gives 30000 ms.
  if (m_retry_interval > 0 && !m_retry_timer) {
    ks_log(KS_LOG_INFO, "KSeptMailbox(%d):retry in %dsec\n", m_id, m_retry_interval);
    m_retry_timer = conn_set_timer(m_retry_interval * 1000, &KSeptMailbox::RetryTimerFired, this);
  }
}

void KSeptMailbox::RetryTimerFired(void* data) {
  auto* m = static_cast<KSeptMailbox*>(data);
  mxAcct.Lock();
  // Cleared first, or Subscribe would delete the timer that is just firing.
  m->m_retry_timer = 0;
  m->Subscribe();
  mxAcct.Unlock();
}

void KSeptMailbox::SIPsubsDeleted(CKSIPDialog* dialog) {
  if (m_state == kSubscribed) {
    m_state = kEnded;
    if (m_account) m_account->ReportState(KS_OP_UNSUBSCRIBE, 200, "shutdown", m_id);
  }
  // The end of a dialog that is no longer the current one must not delete the mailbox.
  if (dialog != m_dialog) return;
  m_dialog = nullptr;
  // A pending retry makes a new dialog; otherwise the mailbox has ended.
  if (m_retry_timer && m_account) return;
  // The destructor takes the mailbox out of the account's list, which changes under mxAcct.
  mxAcct.Lock();
  delete this;
  mxAcct.Unlock();
}

int KSeptMailbox::OnNOTIFY(CKSIPDialog*, CKSIPWMessage* request) {
  if (!request) return 200;
  const TKSpan body = request->Body();
  return OnNotifyBody(body.ptr, body.ptr ? body.len : 0);
}

int KSeptMailbox::OnNotifyBody(const char* body, int length) {
  ks_connection_event e{};
  e.operation = KS_OP_MWI_UPDATE;
  e.code = 0;
  e.text = "NOTIFY";
  e.mailbox_id = m_id;
  // An empty NOTIFY is still answered with 200 but raises no event, so the last known message
  // state stands.
  if (!body || length <= 0) {
    ks_log(KS_LOG_INFO, "KSeptMailbox(%d): empty NOTIFY ignored\n", m_id);
    return 200;
  }
  sm_message_summary summary;
  sm_message_summary_parse(body, length, &summary);
  // The event points into the strings of summary, so they are valid only while ConnectionEvent
  // runs; a receiver that needs them longer must copy them.
  e.messages_waiting = summary.waiting.GetString();
  e.message_account = summary.account.GetString();
  e.voice_message = summary.voice.GetString();
  if (m_account) m_account->ConnectionEvent(&e);
  return 200;
}
