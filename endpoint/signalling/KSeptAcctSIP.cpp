/*
 * Runs a SIP account on a stack and port of its own. setup works out the server and tries ports
 * until a stack starts; Register then replaces the REGISTER dialog, whose reports return through
 * SIPregResult and SIPregDeleted to the base's retry and exit logic. Mailboxes hang in a linked
 * list, and requests for them are posted by id to the main loop, where the methods ending in Now
 * carry them out. Callbacks of the registration take mxAcct, the message history and dialog
 * references share SmSIPhistoryLock, and call lookup takes mxCall.
 */
#include "KSeptAcctSIP.h"

#include <string.h>

#include "common2/src/conn/api/conn_connection.h"
#include "core/KSeptBase.h"
#include "core/KSeptMLC.h"
#include "core/KsConnection.h"
#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "signalling/KSeptMailbox.h"
#include "signalling/KSeptPublishTRN.h"
#include "signalling/KSeptSIPconn.h"
#include "signalling/KSeptSIPstack.h"
#include "signalling/SM_PhoneDialog.h"
#include "signalling/SIPListenerSM.h"
#include "signalling/SmSIPmessage.h"
#include "signalling/sipconn_glue.h"
#include "sip/stack/cl2/CKCL2ConnProtoUDP.h"

namespace {

// Endpoint options the setup reads.
constexpr int kOptionSignalingQos = 4;
constexpr int kOptionPortBinding = 18;
constexpr int kOptionMacAddress = 22;

// Null while no endpoint object exists; the callers then go on with their defaults.
KsEpConfig* endpoint_options() {
  KSeptBase* base = KSeptBase::Instance();
  return base ? base->Options() : nullptr;
}

}  // namespace

KSeptAcctSIP::KSeptAcctSIP(int id)
    : KSeptAccount(id, 0),
      m_stack(nullptr),
      m_sip_port(0),
      m_tls_port(0),
      m_registration(nullptr),
      m_mailbox_head(nullptr),
      m_mailbox_tail(nullptr),
      m_rport_fix(0),
      m_history(new SmSIPhistory(SmSIPhistory::AccountKey(id), SmSIPhistory::kAccountLimit)),
      m_publish(nullptr) {
  // Without a positive option the template stays empty and "sip-reg-contact" answers null. Only
  // reg-id is filled in here, so account 3 gets ";reg-id=3", while the bracketed parts stay in the
  // text as they are.
  KsEpConfig* config = endpoint_options();
  if (config && config->GetNetworkOption(kOptionMacAddress) > 0)
    m_contact_template = CKSString::Sprintf("<sip:[dn]@[addr]:[port];[transport]>;reg-id=%d;[+sip.instance]", id);
}

KSeptAcctSIP::~KSeptAcctSIP() {
  // The exit sequence waits for the mailboxes; an account deleted before that leaves a
  // mailbox with a live dialog to that dialog's end, and deletes the others.
  while (KSeptMailbox* m = m_mailbox_head) {
    // Unlinking moves the head on, which ends the loop. The null m_account then keeps the mailbox
    // destructor from unlinking a second time and later dialog callbacks from reaching this
    // account.
    UnlinkMailbox(m);
    m->m_account = nullptr;
    // The timer holds a plain pointer to the mailbox. Removing it also lets SIPsubsDeleted delete
    // a mailbox left behind, since no retry is pending any more.
    if (m->m_retry_timer) conn_delete_timer(m->m_retry_timer);
    m->m_retry_timer = 0;
    if (!m->m_dialog) delete m;
  }
  if (m_stack) {
    // The stack stops before its ports are released below, so a port is not handed out while this
    // stack still uses it.
    m_stack->Stop();
    m_stack = nullptr;
  }
  if (KSeptBase* base = KSeptBase::Instance()) {
    if (m_sip_port > 0) base->ReleaseRTPport(m_sip_port);
    if (m_tls_port > 0) base->ReleaseRTPport(m_tls_port);
  }
  // The transaction can outlive the account, so it is told to let go of it and is not deleted
  // here.
  if (m_publish) m_publish->DetachAccount();
  m_publish = nullptr;
  delete m_history;
  m_history = nullptr;
}

SIPstackSM* KSeptAcctSIP::GetStack() { return m_stack; }

const char* KSeptAcctSIP::GetTextOption(const char* name) {
  // Both names handled here answer null when unset and do not fall through to the base. Of the
  // rport values only 1 gives a text.
  if (name && strcmp(name, "sip-via-rport") == 0) return m_rport_fix == 1 ? "fix-contact" : nullptr;
  if (name && strcmp(name, "sip-reg-contact") == 0)
    return m_contact_template.IsEmpty() ? nullptr : m_contact_template.GetString();
  return KSeptAccount::GetTextOption(name);
}

int KSeptAcctSIP::setup(const ks_account_settings* s) {
  if (!s) return -1;
  SmDNS::SetNamesResolved(true);
  KSeptBase* base = KSeptBase::Instance();
  m_ip_version = base ? base->IpPreference() : 4;
  m_state = KS_CONNECTION_NONE;
  m_error = 200;
  m_ident = m_user;
  m_rport_fix = s->rport_fix;
  ks_log(KS_LOG_INFO, "KSeptAccount(%d):setup(%s,%s%s,domain=%s,expire=%d,retry=%d)\n", m_id,
         s->server ? s->server : "NULL", s->protocol ? s->protocol : "NULL", s->ice_enabled ? ",ice" : "",
         s->domain ? s->domain : "NULL", m_expiry, m_retry_interval);
  int tls = 0;
  const int local = base ? base->CheckLocalAddress() : 1;
  // A failed local address check comes before any look at the server. It is stored in m_state and
  // m_error, and setup still returns 0.
  if (local == 0) {
    m_state = KS_CONNECTION_FAILED;
    m_error = KSEPT_ERR_CONFIGURATION;
  } else if (m_server.IsEmpty()) {
    // A positive expiry asks for registration, which needs a server. With expiry 0 the account
    // stands alone and still gets a stack and a port below.
    if (m_expiry > 0) return -1;
    m_state = KS_CONNECTION_STANDALONE;
  } else {
    // The call can change the server text, the IP version and the tls flag, so the identity is put
    // together from its results afterwards.
    m_state = BuildServerURI(m_server, m_transport.GetString(), &m_ip_version, &tls, true);
    m_ident = m_user + "@" + m_server;
  }
  KsEpConfig* config = endpoint_options();
  sm_set_listen_binding(config && config->GetNetworkOption(kOptionPortBinding) == 1);
  const int qos = config ? config->GetNetworkOption(kOptionSignalingQos) : -1;
  if (qos > 0) {
    CKCL2ConnProtoUDP().SetTOS(qos);
    // The DSCP is the upper six bits of the TOS byte and is logged in octal: 0xB8 shifted by 2 is
    // 46, printed as 56.
    ks_log(KS_LOG_INFO, "KSept:SignalingQOS(0x%02X,dscp=%o)\n", static_cast<unsigned>(qos),
           static_cast<unsigned>(qos >> 2));
  }
  if (config) {
    const char* ua = config->GetTextOption(1);
    if (ua) m_user_agent = ua;
  }
  if (s->ice_enabled) SetupSTUNTURN(s);
  // Such an account takes no port and keeps m_stack null, which Register and subscribeMailbox test
  // for.
  if (m_state == KS_CONNECTION_FAILED || m_state == KS_CONNECTION_DISABLED) return 0;
  const int srtp = ks_srtp_mode.load();
  for (;;) {
    // Each pass uses one port for one transport and leaves the other at 0: with tls set and port
    // 5061, m_tls_port is 5061 and m_sip_port 0. The loop ends when a stack starts or no port is
    // left, at once if there is no endpoint object.
    const int port = base ? base->AllocateSIPport(tls) : -1;
    if (port < 0) break;
    m_tls_port = tls ? port : 0;
    m_sip_port = tls ? 0 : port;
    ks_log(KS_LOG_INFO, "KSeptSIPstack(sip:%d,tls:%d,srtp:%X,ip:%d)\n", m_sip_port, m_tls_port,
           static_cast<unsigned>(srtp), m_ip_version);
    auto* stack = new KSeptSIPstack(this, m_sip_port, m_tls_port, srtp, m_ip_version);
    if (stack->Start() == 0) {
      // Stored only after a successful start, so a non-null m_stack means a stack that has been
      // started.
      m_stack = stack;
      return 0;
    }
    // Taken by another program: this port stays marked, the next one is tried.
    stack->Stop();
  }
  // The last port tried must not stay in these fields, or the destructor would release a port that
  // is meant to remain marked.
  m_sip_port = 0;
  m_tls_port = 0;
  ks_log(KS_LOG_ERROR, "SIPstackSM: Could not allocate SIP port\n");
  m_state = KS_CONNECTION_FAILED;
  m_error = KSEPT_ERR_SIP_PORT;
  return 0;
}

void KSeptAcctSIP::AfterStart() {
  if (m_state == KS_CONNECTION_FAILED || m_state == KS_CONNECTION_DISABLED) return;
  ks_log(KS_LOG_INFO, "ports: sip=%d,tls=%d\n", m_sip_port, m_tls_port);
}

void KSeptAcctSIP::DescribeRegistration(CKSString& out) { out = m_registration ? ",reg=yes" : ",reg=no"; }

bool KSeptAcctSIP::IsBusy() { return m_registration != nullptr || m_mailbox_head != nullptr; }

void KSeptAcctSIP::Register() {
  if (m_state == KS_CONNECTION_SHUTDOWN) return;
  if (!m_stack) {
    // A missing stack is handled as a failed registration with code 500, negated in the way
    // SIPregResult receives its errors, so the usual retry logic applies.
    ScheduleRetry(-500, nullptr, false);
    return;
  }
  // Any version other than 6 listens on IPv4.
  if (sipconn_sip_address_mode != 0) m_stack->SetListenerAddress(m_ip_version == 6 ? 6 : 4);
  if (m_registration) DestroyRegistration(m_registration);
  m_registration = nullptr;
  CKSIPDialog* dialog = NewRegistration();
  // A dialog that failed at once has reported and gone already.
  m_registration = dialog;
}

void KSeptAcctSIP::SIPregResult(CKSIPDialog*, int result) {
  ks_log(KS_LOG_DEBUG, "KSeptAccount(%d):SIPregResult(%d)\n", m_id, result);
  mxAcct.Lock();
  // Errors arrive negated: -403 looks up the text for 403. Results of 0 and above carry no text.
  ScheduleRetry(result, result < 0 ? ErrorText(-result) : nullptr, false);
  mxAcct.Unlock();
}

void KSeptAcctSIP::SIPregDeleted(CKSIPDialog* dialog) {
  ks_log(KS_LOG_DEBUG, "KSeptAccount(%d):SIPregDeleted\n", m_id);
  mxAcct.Lock();
  // A late report from a replaced dialog must not clear the pointer to its successor.
  // OnUnregistered runs in either case.
  if (dialog == m_registration) m_registration = nullptr;
  OnUnregistered();
  mxAcct.Unlock();
}

void KSeptAcctSIP::Unregister() {
  // No retry may register again once the account is shutting down.
  if (m_state == KS_CONNECTION_SHUTDOWN) DeleteRetryTimer();
  // An active registration is ended with the server first, and SIPregDeleted carries on from
  // there. Otherwise there is nothing to wait for and the exit timer is armed directly.
  if (m_registration && RegistrationActive(m_registration))
    EndRegistration(m_registration);
  else
    ArmExitTimer();
}

void KSeptAcctSIP::ReRegister() {
  if (!m_registration || !RegistrationActive(m_registration)) return;
  CKSIPDialog* old = m_registration;
  // Cleared before the old dialog is destroyed, so its SIPregDeleted finds no match here.
  m_registration = nullptr;
  DestroyRegistration(old);
  // Set after the old dialog is destroyed, so a report made during that step cannot overwrite it.
  m_state = KS_CONNECTION_TRYING;
  // The retry step is called directly below; a timer left pending would run it a second time.
  DeleteRetryTimer();
  OnRetryTimer();
}

void KSeptAcctSIP::Close(int skip) {
  KSeptAccount::Close(skip);
  // Mailboxes and their timers belong to the main loop: every one goes through '$'.
  for (KSeptMailbox* m = m_mailbox_head; m; m = m->Next()) {
    // A mailbox marked as ended raises no unsubscribe event when SIPsubsDeleted comes.
    if (skip && m->Dialog()) m->SetState(KSeptMailbox::kEnded);
    ks_mlc_post('$', m_id, m->Id(), nullptr);
  }
  if (ks_mlc_post('U', m_id, 0, nullptr) != 0 && !m_stack && !m_mailbox_head) {
    // No main loop to run the exit sequence, and nothing of the loop's to end.
    ks_log(KS_LOG_INFO, "KSeptAccount(%d): deleted at close\n", m_id);
    // The object is gone after this, so nothing below may touch a member, nor may the caller use
    // the account after Close.
    delete this;
  }
}

void KSeptAcctSIP::LinkMailbox(KSeptMailbox* m) {
  // New mailboxes go to the tail, so the head is the oldest one, which PrepareSubscribe looks at.
  m->m_prev = m_mailbox_tail;
  m->m_next = nullptr;
  if (m_mailbox_tail)
    m_mailbox_tail->m_next = m;
  else
    m_mailbox_head = m;
  m_mailbox_tail = m;
}

void KSeptAcctSIP::UnlinkMailbox(KSeptMailbox* m) {
  // The tests against head and tail make a second call for the same mailbox harmless: with both
  // links null and neither end pointing to it, nothing changes.
  if (m->m_prev)
    m->m_prev->m_next = m->m_next;
  else if (m_mailbox_head == m)
    m_mailbox_head = m->m_next;
  if (m->m_next)
    m->m_next->m_prev = m->m_prev;
  else if (m_mailbox_tail == m)
    m_mailbox_tail = m->m_prev;
  m->m_prev = m->m_next = nullptr;
}

int KSeptAcctSIP::subscribeMailbox(const ks_mailbox_settings* s, int* id) {
  ks_log(KS_LOG_DEBUG, "KSeptAccount(%d):subscribeMailbox\n", m_id);
  if (!m_stack || !s || !s->user || !*s->user) return -1;
  if (s->server && *s->server) {
    // A copy, since the call may rewrite it. Only the returned state is used; the version and tls
    // results are dropped.
    CKSString server(s->server);
    int version = m_ip_version;
    int tls = 0;
    const int state = BuildServerURI(server, s->transport, &version, &tls, false);
    if (state == KS_CONNECTION_DISABLED) {
      ks_log(KS_LOG_INFO, "subscription to %s disabled\n", s->server);
      return -1;
    }
    // setup carries on with a server in state TRYING, but a mailbox is refused, with 501 as the
    // error.
    if (state == KS_CONNECTION_TRYING) m_error = 501;
    if (state == KS_CONNECTION_TRYING || state == KS_CONNECTION_FAILED) {
      ks_log(KS_LOG_WARN, "cannot subscribe to %s (err=%d)\n", s->server, m_error);
      return -1;
    }
  }
  // The constructor links the mailbox into this account's list, so no pointer needs to be kept
  // here. Returning 0 means only that the request was handed on; the outcome follows as a
  // KS_OP_SUBSCRIBE event.
  auto* m = new KSeptMailbox(this, s);
  if (id) *id = m->Id();
  ks_mlc_post('S', m_id, m->Id(), nullptr);
  return 0;
}

int KSeptAcctSIP::unsubscribeMailbox(int id) {
  if (!FindMailbox(id)) return -1;
  ks_mlc_post('$', m_id, id, nullptr);
  return 0;
}

int KSeptAcctSIP::PrepareSubscribe() {
  KSeptMailbox* first = m_mailbox_head;
  // A first mailbox that is already subscribed stays, and -1 tells the caller not to add another.
  if (first && first->State() == KSeptMailbox::kSubscribed) return -1;
  // A failed or new first mailbox is ended on the main loop; the new one follows it.
  if (first) ks_mlc_post('$', m_id, first->Id(), nullptr);
  return 0;
}

KSeptMailbox* KSeptAcctSIP::FindMailbox(int id) {
  for (KSeptMailbox* m = m_mailbox_head; m; m = m->Next())
    if (m->Id() == id) return m;
  return nullptr;
}

void KSeptAcctSIP::SubscribeMailboxNow(int id) {
  // The posted request carries an id, not a pointer, so a mailbox that ended in the meantime is
  // not found and the request is dropped.
  if (KSeptMailbox* m = FindMailbox(id)) m->Subscribe();
}

void KSeptAcctSIP::UnsubscribeMailboxNow(int id) {
  if (KSeptMailbox* m = FindMailbox(id)) m->Unsubscribe();
}

void KSeptAcctSIP::OnIncomingMessage(SmSIPmessage* message) {
  if (!message || !m_history) return;
  m_history->RecordParsed("<<", message);
  CKSString text;
  {
    // The inner block releases the history lock before the text is logged.
    SmSIPhistoryLock lock;
    m_history->SummaryText(text);
  }
  ks_log(KS_LOG_INFO, "SIP.inc%s\n", text.GetString());
}

void KSeptAcctSIP::OnOutgoingMessage(int kind, const char* data, int length) {
  sm_history_account_outgoing(m_history, kind, data, length);
}

void KSeptAcctSIP::MoveHistory(int account_id) {
  SmSIPhistoryLock lock;
  // Find and Merge run under one lock, so the list cannot change between them through other
  // holders of it. Moving the account's history onto itself does nothing.
  SmSIPhistory* other = SmSIPhistory::Find(SmSIPhistory::AccountKey(account_id));
  if (other && other != m_history && m_history) m_history->Merge(other, false);
}

void KSeptAcctSIP::AddDialogRef(int incoming, int id) {
  SmSIPhistoryLock lock;
  m_dialog_refs.Push(incoming != 0, id);
}

int KSeptAcctSIP::FindDialogRef(const char* text) {
  SmSIPhistoryLock lock;
  return m_dialog_refs.Lookup(text);
}

// Answers 0 when no call is in the way, the call's id when it was put on hold, and -1 when the
// device stays busy.
int KSeptAcctSIP::AutoHold() {
  KSeptSIPconn* call = FindActiveCall();
  if (!call) return 0;
  mxCall.Lock();
  // The call may have gone since the walk: look it up by id.
  const int id = call->CallId();
  KSeptSIPconn* c = KSeptSIPconn::Find(id);
  const char state = c ? c->State() : 'F';
  mxCall.Unlock();
  if (!c) return 0;
  // Only state 'C' can be held. It was copied under mxCall, and hold gets the id instead of the
  // pointer because the call may end once that lock is released. A refused hold or a missing
  // connection falls through to the rejection.
  if (state == 'C') {
    ks_log(KS_LOG_INFO, "auto-hold-active(id=%d)\n", id);
    if (m_connection && m_connection->hold(id) == KS_SUCCESS) return id;
  }
  ks_log(KS_LOG_WARN, "device busy (call_id=%d,st=%c) => rejected\n", id, state);
  return -1;
}

// Passed on to NewCall, the 0 given without a stack makes it draw a fresh number.
int KSeptAcctSIP::NextDialogId() { return m_stack ? sm_next_dialog_id() : 0; }

namespace {
std::atomic<KSeptAcctSIP::LegFactory> g_leg_factory{nullptr};
}  // namespace

KSeptAcctSIP::LegFactory KSeptAcctSIP::SetLegFactory(LegFactory factory) { return g_leg_factory.exchange(factory); }

KSeptSIPconn* KSeptAcctSIP::NewCall(int flags, int dialog_id, VodoCallParams* params) {
  // Read once, so the test and the call below see the same factory even if another one is
  // installed meanwhile.
  LegFactory make = g_leg_factory;
  // A dialog already in params means an incoming call, which takes over that dialog's number.
  if (params && params->dialog) {
    if (make) return make(this, flags, params->dialog, params);
    auto* call = new KSeptSIPconn(static_cast<int>(params->dialog->GetDialogId()), this,
                                  flags | KSEPT_CALL_INCOMING, params);
    params->status = call->StatusCode();
    return call;
  }
  if (!params) return nullptr;
  if (make) return make(this, flags, nullptr, params);
  // An outgoing call gets its dialog under the id it was asked for (or a fresh one), so
  // that the call id is known before the INVITE; without a stack the call still comes
  // and fails its INVITE with 503.
  const int id = dialog_id > 0 ? dialog_id : sm_next_dialog_id();
  if (m_stack) params->dialog = new SM_PhoneDialog(m_stack, id);
  auto* call = new KSeptSIPconn(id, this, flags & ~KSEPT_CALL_INCOMING, params);
  // The leg needs the dialog in params when it is constructed, so the link back is set only now.
  // Without a stack the cast gives null and is skipped.
  if (auto* dialog = dynamic_cast<SM_PhoneDialog*>(params->dialog)) dialog->SetLeg(call);
  return call;
}
