/*
 * Turns requests from the front end into command lines for the main loop, and keeps the link
 * between one connection and its signalling account. A verb takes a snapshot of the call or locks
 * the account, refuses what the current state does not allow, then posts, so success usually means
 * that the command was queued and not that the call has changed. The account pointer is changed
 * under mxAcct in the constructor's counterparts connect and the destructor, while Detach takes no
 * lock of its own; calls are looked up by id under mxCall. The extern "C" functions work from a
 * call id alone, and several methods of the class merely forward to them.
 */
#include "KsConnection.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "KSeptBase.h"
#include "KSeptMLC.h"
#include "KsEndpointCore.h"
#include "KsEpConfig.h"
#include "KsLogger.h"
#include "KsXML.h"
#include "common2/src/base/tbuf.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"
#include "ks_names.h"
#include "signalling/KSeptAccount.h"
#include "signalling/KSeptSIPconn.h"

namespace {

// Gives out ids from 1000 upwards, the first being 1000 itself because the increment comes after
// the read. An id passed explicitly to the constructor does not move the counter.
std::atomic<int> g_next_connection_id{1000};

// Null counts as having no line break, so callers can pass optional texts without a test of their
// own.
bool has_line_break(const char* text) { return text && strpbrk(text, "\r\n") != nullptr; }

// What a URI's user part may carry as it is (besides letters, digits and escapes); ':'
// stays for the password form.
bool user_char_plain(unsigned char c) { return isalnum(c) || (c && strchr("-_.!~*'()&=+$;?/:", c)); }

// The destination of a new call in the form the signalling builds its Request-URI from
// ("user", "user@host", a "sip:" URI taken as "user@host"); false when no valid URI can
// come of it: blank, control characters, nothing after '@', a host with blanks. The user
// part's other characters are escaped, the command line's ',' among them.
bool dial_destination(const char* text, CKSString* out) {
  if (!text) return false;
  const char* begin = text;
  const char* end = text + strlen(text);
  while (begin < end && *begin == ' ') ++begin;
  while (end > begin && end[-1] == ' ') --end;
  if (begin == end) return false;
  // Only spaces were trimmed, so a tab at either end is refused here. The cast matters where char
  // is signed: without it, bytes from 0x80 up would be negative and be taken for control
  // characters.
  for (const char* p = begin; p < end; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return false;
  // The first '@' divides user from host. A second one lands in the host part and is refused
  // there.
  const char* at = static_cast<const char*>(memchr(begin, '@', static_cast<size_t>(end - begin)));
  // The prefix goes only when at least one character stands between it and the '@': "sip:100@host"
  // becomes "100@host". Without an '@', as in "sip:100", it stays part of the user text.
  if (at && end - begin > 4 && strncasecmp(begin, "sip:", 4) == 0 && begin + 4 < at) begin += 4;
  CKSString escaped;
  const char* user_end = at ? at : end;
  for (const char* p = begin; p < user_end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // An escape that is already complete is kept, so "%2C" is not escaped twice, while a lone '%'
    // becomes "%25". The length test keeps both hex digits inside the user part. A ',' becomes
    // "%2C", which stops it from starting an option in the command line.
    if (user_char_plain(c) || (c == '%' && user_end - p > 2 && isxdigit(static_cast<unsigned char>(p[1])) &&
                               isxdigit(static_cast<unsigned char>(p[2]))))
      escaped += CKSString(p, 1);
    else
      escaped += CKSString::Sprintf("%%%02X", c);
  }
  if (at) {
    // The host is checked and not escaped: a ',' in it would be read as the start of an option.
    // *out is written after this check, so a refused destination leaves the caller's string as it
    // was.
    const CKSString host(at + 1, static_cast<int>(end - at - 1));
    if (host.IsEmpty() || strpbrk(host.GetString(), " ,@\"<>")) return false;
    escaped += "@" + host;
  }
  *out = escaped;
  return true;
}

// What the verbs read of a call under mxCall.
struct CallView {
  // The defaults are what a caller gets for an unknown call, so found has to be tested before the
  // other fields mean anything.
  bool found = false;
  // The call's one-letter state, the same letters that session_state_of translates.
  char state = 0;
  bool has_video = false;
  bool pending = false;
  int next_dialog = 0;
};

// Copies what is needed while mxCall is held and hands out no pointer to the call. The call may
// change or end as soon as the lock is released, so a check based on the result is a first filter
// and no guarantee for the moment the command runs.
CallView look_at(int call_id) {
  CallView v;
  ks_log(KS_LOG_DEBUG, "mxCall.lock(id=%d,th=%u)", call_id, ks_thread_id());
  mxCall.Lock();
  if (KSeptSIPconn* call = KSeptSIPconn::Find(call_id)) {
    v.found = true;
    v.state = call->State();
    v.has_video = call->HasVideo();
    v.pending = call->RequestPending();
    v.next_dialog = call->NextDialogId();
  }
  mxCall.Unlock();
  // The "not-found" format has no conversion, so the thread id passed with it is ignored.
  ks_log(KS_LOG_DEBUG, v.found ? "mxCall.unlocked(%u)\n" : "mxCall.not-found\n", ks_thread_id());
  return v;
}

// Builds the options that follow the destination in a command line, each with its own leading
// comma. With extra_headers "A: b" and video 0 the result is ",x=A: b,no-video"; with null options
// it is empty.
CKSString options_text(const ks_dial_options* options) {
  CKSString text;
  if (options && options->extra_headers && *options->extra_headers) {
    text += ",x=";
    text += options->extra_headers;
  }
  // Only 0 turns video off. Any other value adds nothing to the line.
  if (options && options->video == 0) text += ",no-video";
  return text;
}

// Maps a state letter to the public session state. '<' and '>' still count as connected, because a
// video offer under way does not end the talk. A letter not listed gives KS_SESSION_UNKNOWN.
int session_state_of(char letter) {
  switch (letter) {
    case '<':
    case '>':
    case 'C': return KS_SESSION_CONNECTED;
    case 'F': return KS_SESSION_DISCONNECTED;
    case 'H': return KS_SESSION_HELD;
    case 'R':
    case 'r': return KS_SESSION_ALERTING;
    case 'a':
    case 'i': return KS_SESSION_IN_PROGRESS;
    default: return KS_SESSION_UNKNOWN;
  }
}

}  // namespace

// A negative id asks for a generated one. The object enters the core's list here, so
// FindConnection can return it before it has an account.
KsConnection::KsConnection(int id)
    : m_account(nullptr), m_id(id < 0 ? g_next_connection_id++ : id), m_proxy_index(0), m_mailbox_id(0) {
  KsEndpointCore::Instance()->AddConnection(this);
  ks_log(KS_LOG_DEBUG, "KsConn(%d)created(%p)\n", m_id, static_cast<void*>(this));
}

// The account outlives this pointer, so it is told to forget the connection before it is closed;
// otherwise it could report to an object that is being destroyed. All of this happens under
// mxAcct, and the core's list is left after that lock is released, so the two locks are not nested
// here.
KsConnection::~KsConnection() {
  mxAcct.Lock();
  KSeptAccount* account = m_account;
  // Atomic because GetAccountId and GetState read the pointer without taking mxAcct.
  __atomic_store_n(&m_account, nullptr, __ATOMIC_RELEASE);
  if (account) {
    account->SetConnection(nullptr);
    account->Close(1);
  }
  mxAcct.Unlock();
  KsEndpointCore::Instance()->RemoveConnection(this);
  ks_log(KS_LOG_DEBUG, "KsConn(%d)deleted(%p)\n", m_id, static_cast<void*>(this));
}

// Reads user, server and protocol from the set's attributes, then runs preconfig and connect in
// that order, since connect uses the user that preconfig stores. A missing server or protocol is
// passed on as null.
int KsConnection::open(KsXML* set, KsXML* proxy_section) {
  const char* user = nullptr;
  const char* server = nullptr;
  const char* protocol = nullptr;
  if (set && set->attributes) {
    int flag = 0;
    user = xkvlist_get_string(set->attributes, "user", &flag);
    server = xkvlist_get_string(set->attributes, "server", &flag);
    protocol = xkvlist_get_string(set->attributes, "protocol", &flag);
  }
  ks_log(KS_LOG_INFO, "KsConn(%d)open(user:%s)\n", m_id, user ? user : "NULL");
  const int r = preconfig(user, proxy_section);
  // A set without a user ends here with KS_INVALID_ARG, before an account exists.
  if (r != 0) return r;
  return connect(server, protocol, proxy_section);
}

int KsConnection::preconfig(const char* user, KsXML* proxy_section) {
  m_proxy_index = 0;
  CKSString suffix;
  if (proxy_section && proxy_section->name) {
    suffix += ",";
    suffix += proxy_section->name;
    // The number starts after the fifth character: "proxy2" gives 2. A name of five characters or
    // fewer leaves 0, and so does text that atoi cannot read. GetProxySection builds the name
    // again from this index.
    if (strlen(proxy_section->name) > 5) m_proxy_index = atoi(proxy_section->name + 5);
  }
  ks_log(KS_LOG_INFO, "KsConn(%d)preconfig(user:%s%s)\n", m_id, user ? user : "NULL", suffix.GetString());
  // The proxy index has been set by now, but the user and address keep their earlier values.
  if (!user) return KS_INVALID_ARG;
  m_user = user;
  // Stands in as the address until connect replaces it with the account's own identity.
  m_address = user;
  return KS_SUCCESS;
}

// Finds the section through the index stored by preconfig, so preconfig comes first. Without it
// the index is 0 and "proxy0" is looked up.
int KsConnection::connect_configured(const char* server, const char* protocol) {
  return connect(server, protocol, GetProxySection());
}

// Creates the account and queues its connection. KS_SUCCESS says that the main loop accepted the
// command; whether the server can be reached shows later in the account's state.
int KsConnection::connect(const char* server, const char* protocol, KsXML* proxy_section) {
  CKSString printed;
  if (proxy_section) {
    // The section is printed for the log line alone, and the text is taken over before tbuf_free
    // gives the buffer up.
    char memory[1024];
    tbuf_t buffer;
    tbuf_init(&buffer, memory, sizeof(memory), 1);
    KsXML::Print(proxy_section, &buffer, 0, false);
    printed = buffer.data;
    tbuf_free(&buffer);
  } else {
    printed = "WARNING: no proxyN section";
  }
  ks_log(KS_LOG_INFO, "KsConn(%d)connect(%s,%s)\n%s\n", m_id, server ? server : "NULL",
         protocol ? protocol : "NULL", printed.GetString());
  ks_account_settings settings;
  // Cleared first, so that without a configuration the remaining settings are zero or null and not
  // stack contents.
  memset(&settings, 0, sizeof(settings));
  KsEpConfig* config = KsEndpointCore::Instance()->GetConfig();
  if (config) config->GetAccountOptions(proxy_section, &settings);
  // Set after GetAccountOptions so that the arguments win over the section, even when they are
  // null. The user pointer refers to m_user's own text.
  settings.server = server;
  settings.user = m_user.GetString();
  settings.protocol = protocol;
  ks_log(KS_LOG_DEBUG, "mxAcct.create(th=%u)\n", ks_thread_id());
  mxAcct.Lock();
  // Test and creation share one hold of mxAcct; otherwise two threads could both find no account
  // and create one each.
  if (m_account) {
    mxAcct.Unlock();
    return KS_ALREADY_INITIALIZED;
  }
  ks_log(KS_LOG_DEBUG, "mxAcct.locked(%u)\n", ks_thread_id());
  int id = -1;
  KSeptAccount* account = ks_account_alloc(&id, m_id, &settings);
  if (!account) {
    mxAcct.Unlock();
    ks_log(KS_LOG_DEBUG, "mxAcct.cannot-create\n");
    return KS_FAILURE;
  }
  // The release store pairs with the acquire loads in GetAccountId and GetState, so a reader that
  // sees the pointer also sees the finished account.
  __atomic_store_n(&m_account, account, __ATOMIC_RELEASE);
  // Done before the post, so the account knows its connection by the time the main loop handles
  // the 'C' command.
  account->SetConnection(this);
  m_address = account->Ident();
  // The account connects on the main loop, which owns the SIP stack it builds.
  const int posted = ks_mlc_post('C', id, 0, nullptr);
  if (posted != 0) {
    // No main loop to connect it: the account goes again.
    __atomic_store_n(&m_account, nullptr, __ATOMIC_RELEASE);
    // Goes back to the configured user, since the identity belonged to the account that is being
    // given up.
    m_address = m_user;
    account->SetConnection(nullptr);
    account->Close(1);
  }
  ks_log(KS_LOG_DEBUG, "mxAcct.unlocked(%u)\n", ks_thread_id());
  mxAcct.Unlock();
  return posted == 0 ? KS_SUCCESS : KS_FAILURE;
}

// Closes the account but does not clear m_account itself; while the pointer is set, another
// connect returns KS_ALREADY_INITIALIZED.
void KsConnection::disconnect(int skip) {
  mxAcct.Lock();
  if (m_account) m_account->Close(skip);
  mxAcct.Unlock();
}

// KS_DISABLED covers a missing account, a missing mailbox section and a missing configuration; a
// negative PrepareSubscribe gives KS_ALREADY_INITIALIZED. The first argument is ignored.
int KsConnection::subscribe(int, int* mailbox_id) {
  ks_log(KS_LOG_INFO, "KsConn(%d)subscribe\n", m_id);
  mxAcct.Lock();
  KSeptAccount* account = m_account;
  int r = KS_SUCCESS;
  if (!account) {
    r = KS_DISABLED;
  } else if (account->PrepareSubscribe() < 0) {
    r = KS_ALREADY_INITIALIZED;
  } else {
    KsXML* mailbox = KsXML::FindChild(GetProxySection(), "mailbox");
    KsEpConfig* config = KsEndpointCore::Instance()->GetConfig();
    if (!mailbox || !config) {
      r = KS_DISABLED;
    } else {
      ks_mailbox_settings settings;
      memset(&settings, 0, sizeof(settings));
      config->GetMailboxOptions(mailbox, &settings);
      // The account writes the id straight into m_mailbox_id, the value that unsubscribe later
      // passes back.
      if (account->subscribeMailbox(&settings, &m_mailbox_id) < 0) r = KS_FAILURE;
    }
  }
  mxAcct.Unlock();
  // The caller's variable is written on success alone.
  if (r == KS_SUCCESS && mailbox_id) *mailbox_id = m_mailbox_id;
  return r;
}

int KsConnection::unsubscribe() {
  ks_log(KS_LOG_INFO, "KsConn(%d)unsubscribe\n", m_id);
  mxAcct.Lock();
  // An id of 0 stands for no subscription and fails without asking the account. If the account
  // refuses, the id is kept, so the caller can try again.
  const bool ok = m_account && m_mailbox_id && m_account->unsubscribeMailbox(m_mailbox_id) >= 0;
  if (ok) m_mailbox_id = 0;
  mxAcct.Unlock();
  return ok ? KS_SUCCESS : KS_FAILURE;
}

// Events pass through to the core, so an application can handle them in a class derived from
// either one.
void KsConnection::on_connection_event(ks_connection_event* event) {
  KsEndpointCore::Instance()->on_connection_event(event);
}

void KsConnection::on_session_event(ks_session_event* event) { KsEndpointCore::Instance()->on_session_event(event); }

void KsConnection::OnHook(int) {}

// The account's identity while there is an account, otherwise the address last stored. It is
// fetched under mxAcct because the account may be taken away by another thread.
CKSString KsConnection::GetUser() {
  mxAcct.Lock();
  CKSString r = m_account ? m_account->Ident() : m_address;
  mxAcct.Unlock();
  return r;
}

// The account pointer goes on the main loop (Detach) while callers on other threads read it.
int KsConnection::GetAccountId() {
  // One load serves both the test and the use, so the pointer cannot turn null between them.
  KSeptAccount* a = __atomic_load_n(&m_account, __ATOMIC_ACQUIRE);
  return a ? a->Id() : -1;
}

int KsConnection::GetState() {
  KSeptAccount* a = __atomic_load_n(&m_account, __ATOMIC_ACQUIRE);
  return a ? a->GetState() : 0;
}

int KsConnection::GetMailboxState() { return 0; }

// An index of 2 looks for "proxy2" in the "proxies" part of the configuration. The result is null
// when the core has no configuration.
KsXML* KsConnection::GetProxySection() {
  KsEpConfig* config = KsEndpointCore::Instance()->GetConfig();
  if (!config) return nullptr;
  CKSString name = CKSString::Sprintf("proxy%d", m_proxy_index);
  return config->Section("proxies", name);
}

int KsConnection::GetCallState(int call_id) {
  const CallView v = look_at(call_id);
  return v.found ? session_state_of(v.state) : KS_SESSION_UNKNOWN;
}

// An unknown call, a null header name and a header without a value can all end in an empty string,
// so the caller cannot tell them apart.
CKSString KsConnection::GetCallProperty(int call_id, const char* header) {
  mxCall.Lock();
  KSeptSIPconn* call = KSeptSIPconn::Find(call_id);
  CKSString r = call && header ? call->GetHeader(header) : CKSString();
  mxCall.Unlock();
  return r;
}

// Returns -1 without an account, 0 when the kind is neither "play" nor "record", and 1 when a file
// name was stored.
int KsConnection::SetMediaFile(const char* kind, const char* file) {
  mxAcct.Lock();
  int r = -1;
  if (m_account) {
    r = 0;
    if (kind && strcmp(kind, "play") == 0) m_account->m_play_file = file, r = 1;
    if (kind && strcmp(kind, "record") == 0) m_account->m_record_file = file, r = 1;
  }
  mxAcct.Unlock();
  return r;
}

// Breaks the link in both directions, the account's side first, and does not close the account. A
// later connect can then create a new one.
void KsConnection::Detach() {
  if (m_account) m_account->SetConnection(nullptr);
  __atomic_store_n(&m_account, nullptr, __ATOMIC_RELEASE);
}

// Checks the texts first, then lets the account put its other calls on hold, and queues the new
// call last. A bad destination therefore disturbs no call in progress.
int KsConnection::dial(const char* destination, const ks_dial_options* options, long* dialog_id) {
  ks_log(KS_LOG_INFO, "KsConn(%d)dial(%s)\n", m_id, destination ? destination : "NULL");
  CKSString target;
  if (!dial_destination(destination, &target)) {
    ks_log(KS_LOG_WARN, "KsConn(%d)dial: no SIP address in the destination\n", m_id);
    return KS_INVALID_ARG;
  }
  // dial_destination has dealt with the destination only, so the headers need their own test.
  if (options && has_line_break(options->extra_headers)) return KS_INVALID_ARG;
  mxAcct.Lock();
  KSeptAccount* account = m_account;
  if (!account) {
    mxAcct.Unlock();
    return KS_DISABLED;
  }
  // A negative result refuses the call before a dialog id is asked for.
  if (account->AutoHold() < 0) {
    mxAcct.Unlock();
    return KS_DEVICE_BUSY;
  }
  const int account_id = account->Id();
  const long dialog = account->NextDialogId();
  mxAcct.Unlock();
  // For "100@host", video 0 and dialog id 7 the text is "100@host,no-video,dlgID=7,retry=1".
  CKSString text = target + options_text(options) + CKSString::Sprintf(",dlgID=%ld,retry=1", dialog);
  if (ks_mlc_post('N', account_id, 0, text) != 0) return KS_FAILURE;
  // Written only once the command is queued, so a caller does not wait for a dialog that was never
  // requested.
  if (dialog_id) *dialog_id = dialog;
  return KS_SUCCESS;
}

// A null video leaves the choice open and is logged as -1; only a given 0 adds ",no-video". Call 5
// without video gives the line "a:5,no-video".
int KsConnection::answer(int call_id, const int* video) {
  ks_log(KS_LOG_INFO, "KsConn(%d)answer(%d,video=%s)\n", m_id, call_id, ks_bool_name(video ? *video : -1));
  mxAcct.Lock();
  KSeptAccount* account = m_account;
  const int hold = account ? account->AutoHold() : 0;
  mxAcct.Unlock();
  // The pointer is only compared with null here, which needs no lock.
  if (!account) return KS_DISABLED;
  if (hold < 0) return KS_DEVICE_BUSY;
  CKSString line = CKSString::Sprintf("a:%d", call_id);
  if (video && *video == 0) line += ",no-video";
  return ks_mlc_send_line(line) == 0 ? KS_SUCCESS : KS_FAILURE;
}

// The call is not looked up, so an id that no longer exists also returns KS_SUCCESS if the command
// could be posted.
int KsConnection::hangup(int call_id) {
  ks_log(KS_LOG_INFO, "KsConn(%d)hangup(%d)\n", m_id, call_id);
  return ks_mlc_post('x', call_id, -1, nullptr) == 0 ? KS_SUCCESS : KS_FAILURE;
}

int KsConnection::hold(int call_id) {
  ks_log(KS_LOG_INFO, "KsConn(%d)hold(%d)\n", m_id, call_id);
  if (!m_account) return KS_DISABLED;
  return ks_hold(call_id);
}

// The call's own state is checked before AutoHold runs, so a call that cannot be retrieved does
// not cause another one to be held.
int KsConnection::retrieve(int call_id) {
  ks_log(KS_LOG_INFO, "KsConn(%d)retrieve(%d)\n", m_id, call_id);
  if (!m_account) return KS_DISABLED;
  const CallView v = look_at(call_id);
  if (!v.found) return KS_INVALID_ARG;
  if (v.pending) {
    ks_log(KS_LOG_WARN, "ks_retrieve(%d): SIP transaction in progress => rejected\n", call_id);
    return KS_DEVICE_BUSY;
  }
  if (v.state != 'H') return KS_DEVICE_BUSY;
  // The account may have gone since the first test, so the pointer is read again under the lock. A
  // missing account counts as nothing to hold.
  mxAcct.Lock();
  const int hold = m_account ? m_account->AutoHold() : 0;
  mxAcct.Unlock();
  if (hold < 0) return KS_DEVICE_BUSY;
  return ks_mlc_post('t', call_id, 1, nullptr) == 0 ? KS_SUCCESS : KS_FAILURE;
}

// This and the wrappers below go by call id and do not look at m_account.
int KsConnection::send_dtmf(int call_id, const char* digits) { return ks_send_dtmf(call_id, digits); }
int KsConnection::send_sip_info(int call_id, const char* type, const char* body) {
  return ks_send_sip_info(call_id, type, body);
}
int KsConnection::one_step_transfer(int call_id, const char* destination) {
  return ks_1step_xfer(call_id, destination);
}
int KsConnection::transfer_init(int call_id, const char* destination, const ks_dial_options* options,
                                long* dialog_id) {
  return ks_xfer_init(call_id, destination, options, dialog_id);
}
int KsConnection::transfer_complete(int call_id, int other) { return ks_xfer_complete(call_id, other); }
int KsConnection::answer_video_offer(int call_id, int accept) { return ks_answer_video_offer(call_id, accept); }
int KsConnection::send_video_offer(int call_id) { return ks_send_video_offer(call_id); }
int KsConnection::remove_video_stream(int call_id) { return ks_remove_video_stream(call_id); }

CKSString ks_info_description(const char* content_type, const char* body) {
  CKSString escaped(body ? body : "");
  // The pair has to be replaced before the single characters, or each CR LF would turn into two
  // marks. "a\r\nb" gives one mark between a and b.
  escaped.Replace("\r\n", "\xC2\xBB");
  escaped.Replace("\n", "\xE2\x80\xBA");
  // A lone CR would end the command line too.
  escaped.Replace("\r", "\xE2\x80\xBA");
  XKVList* list = xkvlist_new();
  xkvlist_add_string(list, "type", content_type ? content_type : "");
  xkvlist_add_string(list, "body", escaped);
  // The text is allocated for the caller and released with free, apart from the list. A null
  // result becomes an empty description.
  char* text = xkvlist_to_text(list);
  CKSString r(text ? text : "");
  free(text);
  xkvlist_free(list);
  return r;
}

// Accepts the plain connected state 'C' and nothing else: while a video offer is open ('<' or '>')
// the hold is refused as busy.
extern "C" int ks_hold(int call_id) {
  const CallView v = look_at(call_id);
  if (!v.found) return KS_INVALID_ARG;
  if (v.state != 'C') {
    ks_log(KS_LOG_WARN, "ks_hold(%d,st=%c),rejected\n", call_id, v.state);
    return KS_DEVICE_BUSY;
  }
  return ks_mlc_post('h', call_id, 1, nullptr) == 0 ? KS_SUCCESS : KS_FAILURE;
}

// Unlike most of its neighbours this acts on the call directly under mxCall and posts nothing, so
// the result is the call's own answer. With ks_dtmf_log_filter set the log shows "x" in place of
// the digits.
extern "C" int ks_send_dtmf(int call_id, const char* digits) {
  ks_log(KS_LOG_INFO, "ks_send_dtmf(%d,%s)\n", call_id, !digits ? "NULL" : ks_dtmf_log_filter ? "x" : digits);
  if (has_line_break(digits)) return KS_INVALID_ARG;
  mxCall.Lock();
  KSeptSIPconn* call = KSeptSIPconn::Find(call_id);
  const int r = call ? call->DTMF(digits) : -1;
  mxCall.Unlock();
  return call && r >= 0 ? KS_SUCCESS : KS_FAILURE;
}

// Only the content type is tested for line breaks, because the body's are replaced in
// ks_info_description. The call is not looked up first.
extern "C" int ks_send_sip_info(int call_id, const char* content_type, const char* body) {
  ks_log(KS_LOG_INFO, "ks_send_sip_info(%d,content-type=%s)\n", call_id, content_type ? content_type : "NULL");
  if (has_line_break(content_type)) return KS_INVALID_ARG;
  CKSString description = ks_info_description(content_type, body);
  return ks_mlc_post('I', call_id, -1, description) == 0 ? KS_SUCCESS : KS_FAILURE;
}

// The destination goes out as given, without the escaping or the options that ks_xfer_init
// applies; line breaks are the one thing refused in it.
extern "C" int ks_1step_xfer(int call_id, const char* destination) {
  ks_log(KS_LOG_INFO, "ks_1step_xfer(%d,%s)\n", call_id, destination ? destination : "NULL");
  if (!destination || has_line_break(destination)) return KS_INVALID_ARG;
  const CallView v = look_at(call_id);
  if (!v.found) return KS_INVALID_ARG;
  if (v.state != 'C' && v.state != 'H') return KS_DEVICE_BUSY;
  return ks_mlc_post('1', call_id, -1, destination) == 0 ? KS_SUCCESS : KS_FAILURE;
}

// Starts the second call of a transfer from a connected or held one. The text has the same form as
// dial's, but the command is addressed to the existing call, and the dialog id comes from that
// call's snapshot.
extern "C" int ks_xfer_init(int call_id, const char* destination, const ks_dial_options* options, long* dialog_id) {
  ks_log(KS_LOG_INFO, "ks_xfer_init(%d,%s)\n", call_id, destination ? destination : "NULL");
  CKSString target;
  if (!dial_destination(destination, &target) || (options && has_line_break(options->extra_headers)))
    return KS_INVALID_ARG;
  const CallView v = look_at(call_id);
  if (!v.found) return KS_INVALID_ARG;
  if (v.state != 'C' && v.state != 'H') return KS_DEVICE_BUSY;
  const long dialog = v.next_dialog;
  CKSString text = target + options_text(options) + CKSString::Sprintf(",dlgID=%ld,retry=1", dialog);
  if (ks_mlc_post('2', call_id, -1, text) != 0) return KS_FAILURE;
  if (dialog_id) *dialog_id = dialog;
  return KS_SUCCESS;
}

// The two calls are read one after the other, each under its own hold of mxCall. The other call
// has to be on hold, while the first may be connected or held.
extern "C" int ks_xfer_complete(int call_id, int other_call_id) {
  ks_log(KS_LOG_INFO, "ks_xfer_complete(%d,%d)\n", call_id, other_call_id);
  const CallView v = look_at(call_id);
  if (!v.found) return KS_INVALID_ARG;
  const CallView other = look_at(other_call_id);
  if ((v.state != 'C' && v.state != 'H') || !other.found || other.state != 'H') return KS_DEVICE_BUSY;
  // The command is addressed to the other call and carries the first as its argument:
  // ks_xfer_complete(5, 6) posts '9' for call 6 with 5.
  return ks_mlc_post('9', other_call_id, call_id, nullptr) == 0 ? KS_SUCCESS : KS_FAILURE;
}

extern "C" int ks_answer_video_offer(int call_id, int accept) {
  ks_log(KS_LOG_INFO, "ks_answer_video_offer(%d,accept=%s)\n", call_id, ks_bool_name(accept));
  mxCall.Lock();
  KSeptSIPconn* call = KSeptSIPconn::Find(call_id);
  const char state = call ? call->State() : 0;
  // The timer goes before the state is judged, so it is stopped even when the answer is then
  // refused.
  if (call) call->DeleteVideoOfferTimer();
  mxCall.Unlock();
  if (!call) return KS_INVALID_ARG;
  if (state != '<') return KS_FAILURE;
  // Any nonzero accept becomes 1 and zero becomes 2: accepting for call 12 gives "A:12+1",
  // declining gives "A:12+2".
  CKSString line = CKSString::Sprintf("A:%d+%d", call_id, accept ? 1 : 2);
  return ks_mlc_send_line(line) == 0 ? KS_SUCCESS : KS_FAILURE;
}

extern "C" int ks_send_video_offer(int call_id) {
  ks_log(KS_LOG_INFO, "ks_send_video_offer(%d)\n", call_id);
  const CallView v = look_at(call_id);
  if (!v.found) return KS_INVALID_ARG;
  // Video can be offered only in plain 'C' and only when the call has none yet.
  if (v.state != 'C' || v.has_video) return KS_FAILURE;
  return ks_mlc_post('+', call_id, -1, nullptr) == 0 ? KS_SUCCESS : KS_FAILURE;
}

extern "C" int ks_remove_video_stream(int call_id) {
  ks_log(KS_LOG_INFO, "ks_remove_video_stream(%d)\n", call_id);
  const CallView v = look_at(call_id);
  if (!v.found) return KS_INVALID_ARG;
  // In state '>' the request passes whether or not the call has video yet; in 'C' there must be
  // video to remove.
  if (!(v.state == '>' || (v.state == 'C' && v.has_video))) return KS_FAILURE;
  return ks_mlc_post('-', call_id, -1, nullptr) == 0 ? KS_SUCCESS : KS_FAILURE;
}
