/*
 * Assembles one SIP stack and runs it from start to delayed deletion. Start opens the listeners,
 * attaches the transaction manager and gives the message factory its host word. A new server
 * transaction enters through BindServerTU, which binds it to its dialog or passes it on to be
 * answered or to open a call dialog. The core also comes here for connections; the stream ones
 * form a list, newest first, that Stop walks and Unlink repairs. The host word and the set of
 * stopped stacks are shared by the whole process, each under its own mutex.
 */
#include "SIPstackSM.h"

#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>

#include "SIPCTInviteSM.h"
#include "SIPCTNonInviteSM.h"
#include "SIPConnectionSM.h"
#include "SIPpacket.h"
#include "SM_DialogTRNout.h"
#include "SM_PhoneDialog.h"
#include "SmDNS.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/conn/api/conn_connection.h"
#include "common2/src/conn/options/ConnOptions.h"
#include "core/KSeptBase.h"
#include "core/ks_local_address.h"
#include "platform/os/plat_random.h"
#include "platform/net/plat_socket.h"
#include "signalling/sipconn_glue.h"
#include "signalling/sm_log.h"
#include "sip/dialog/CKSIPDialogInvite.h"
#include "sip/stack/message/CKHdrInfo.h"
#include "sip/stack/message/CKSIPWEndPoint.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPTransaction.h"
#include "sip/stack/transport/ksip_transport.h"
#include "sip/stack/util/ksip_trace.h"

namespace {

// Guards g_host_word, which Start fills only while it is empty, so stacks started later reuse the
// word of the first.
std::mutex g_host_word_lock;
CKSString g_host_word;

// A positive mode is taken as it is; otherwise the preference decides, and 46 stands in when that
// is not positive either. So 6 stays 6, and 0 with a preference of 0 gives 46.
int family_of(int mode) {
  if (mode > 0) return mode;
  int p = ks_ip_version_preference();
  return p > 0 ? p : 46;
}

// Four characters of the 64-character alphabet from the kernel's random source.
CKSString draw_host_word() {
  // The alphabet must keep exactly 64 characters: 256 is a multiple of 64, so the remainder below
  // picks each character equally often and cannot index past the end.
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-";
  uint8_t bytes[4] = {0, 0, 0, 0};
  // An empty result tells Start that nothing could be drawn, and it then falls back to an address.
  if (plat::random_bytes(bytes, sizeof bytes) != 0) return CKSString();
  char word[5];
  // The word is filled from its end: the bytes 0, 1, 2, 3 give "DCBA".
  for (int i = 0; i < 4; ++i) word[3 - i] = kAlphabet[bytes[i] % 64];
  word[4] = '\0';
  return CKSString(word);
}

// An empty setting leaves its key out of the list altogether, instead of adding it with an empty
// value.
void add_if_set(XKVList* list, const char* key, const CKSString& value) {
  if (!value.IsEmpty()) xkvlist_add_string(list, key, value.GetString());
}

// "key=value;..." of the text values; the private key is never written out.
CKSString list_text(XKVList* list) {
  // Walks the list with the list's own cursor, so it must not be called in the middle of another
  // walk over the same list. A nested list is written by recursion, in braces. A list holding
  // "tls" and a key gives "tls=1;certificate-key=(hidden)".
  CKSString out;
  xkvlist_rewind(list);
  while (XKVPair* pair = xkvlist_next(list)) {
    const char* key = xkvpair_key(pair);
    if (!key) continue;
    if (!out.IsEmpty()) out += ";";
    out += key;
    out += "=";
    if (XKVList* nested = xkvpair_list(pair)) {
      out += "{" + list_text(nested) + "}";
    } else if (strcmp(key, "certificate-key") == 0) {
      // This test has to stay ahead of the string branch, which would print the value.
      out += "(hidden)";
    } else if (const char* s = xkvpair_string(pair)) {
      out += s;
    } else {
      out += CKSString::Sprintf("%d", xkvpair_int(pair));
    }
  }
  return out;
}

// Stopped stacks waiting for their deletion timer, with the timer's id: a shutdown of the
// connection library before the timer fires would otherwise lose them.
std::mutex g_stopped_lock;
std::map<SIPstackSM*, uint32_t> g_stopped;

// Timer callback set by Stop. The entry leaves the map before the object is deleted, so that
// DeleteStoppedStacks cannot find a stack that is already gone.
void delete_stack(void* data) {
  auto* stack = static_cast<SIPstackSM*>(data);
  {
    std::lock_guard<std::mutex> hold(g_stopped_lock);
    g_stopped.erase(stack);
  }
  delete stack;
}

}  // namespace

// Members are built in the order of their declaration, so the family mode is resolved before the
// listeners take it, and buffers, factory and transports exist before the members that use them.
// The listeners' first argument is a connection kind (1 UDP, 0 TCP, 2 TLS), which differs from the
// transport types 1, 2 and 3 used elsewhere in the stack. No port is opened here; that is left to
// Start.
SIPstackSM::SIPstackSM(int sip_port, int tls_port, int srtp_mode, int family_mode)
    : m_family_mode(family_of(family_mode)),
      m_sip_port(sip_port),
      m_tls_port(tls_port),
      m_srtp_mode(srtp_mode),
      m_messages(&m_buffers),
      m_transports(&m_messages, this, &m_buffers),
      m_transactions(&m_messages, &m_transports, this, this),
      m_error_tu(&m_messages),
      m_dialogs(this, &m_transactions),
      m_udp(1, &m_transports, this, m_family_mode),
      m_tcp(0, &m_transports, this, m_family_mode),
      m_tls(2, &m_transports, this, m_family_mode) {
  m_wheel.SetOptions(KTIME_WHEEL_USE_LIB_TIMERS);
  m_transactions.SetNonMatchedHandler(this);
  m_transactions.SetTimerSource(&m_wheel);
  m_learned_address.Clear();
}

SIPstackSM::~SIPstackSM() {
  // Transports go back to this factory while the manager is still whole.
  m_transports.UnregisterExternalTransport(&m_udp);
  // The list lives as long as the stack, because TLS connections created at any time after Start
  // are given it.
  if (m_tls_options) xkvlist_free(m_tls_options);
  m_tls_options = nullptr;
  sm_log("SIPstack[%p]:deleted\n", static_cast<void*>(this));
}

// The map is emptied under the lock, but the stacks are deleted after it is released, so no
// destructor runs with g_stopped_lock held. Each timer goes before its stack; left armed, it would
// call delete_stack with a dangling pointer.
void SIPstackSM::DeleteStoppedStacks() {
  std::map<SIPstackSM*, uint32_t> stopped;
  {
    std::lock_guard<std::mutex> hold(g_stopped_lock);
    stopped.swap(g_stopped);
  }
  for (auto& entry : stopped) {
    conn_delete_timer(entry.second);
    delete entry.first;
  }
}

CKSString SIPstackSM::CallIdHostWord() {
  std::lock_guard<std::mutex> hold(g_host_word_lock);
  return g_host_word;
}

void SIPstackSM::ResetCallIdHostWord() {
  std::lock_guard<std::mutex> hold(g_host_word_lock);
  g_host_word.Empty();
}

// A port of 0 or less leaves out its listeners. UDP and TCP share m_sip_port and must both open,
// while a TLS failure ends the start only when m_sip_port is 0.
int SIPstackSM::Start() {
  conn_set_rebind_delay(0);
  // A dialog whose server stops answering blocks that server in the address cache.
  SM_DialogTRNout::SetBlacklistHook(&SmDNS::Blacklist);
  if (m_sip_port > 0) {
    m_udp.SetPort(m_sip_port);
    int r = m_udp.Open();
    if (!m_udp.IsOpen()) {
      // IsOpen decides about failure, not the return value. A result that is not negative is
      // turned into -1, so that the caller cannot read it as success.
      if (r >= 0) r = -1;
      sm_log("SIPstack:UDP failed (port=%d), %d\n", m_sip_port, r);
      return r;
    }
    sm_log("SIPstack:UDP started (port=%d)\n", m_sip_port);
    // A refused buffer size is only logged; the start goes on with the socket as it is.
    int size = 65535;
    int s = m_udp.GetListenSocket();
    int result = plat::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sm_log("setsockopt(%d,SOCKET,RCVBUF,%d)=%d\n", s, size, result);
    m_tcp.SetPort(m_sip_port);
    r = m_tcp.Open();
    if (!m_tcp.IsOpen()) {
      if (r >= 0) r = -1;
      sm_log("SIPstack:TCP failed (port=%d), %d\n", m_sip_port, r);
      return r;
    }
    sm_log("SIPstack:TCP started (port=%d)\n", m_sip_port);
  }
  if (m_tls_port > 0) {
    m_tls.SetPort(m_tls_port);
    XKVList* tls = sm_tls_transport_list();
    sm_log("SIPstack:transport=%s\n", list_text(tls).GetString());
    // A repeated start replaces the options list of the earlier one.
    if (m_tls_options) xkvlist_free(m_tls_options);
    m_tls_options = xkvlist_new();
    xkvlist_add_list_ref(m_tls_options, "transport", tls);
    m_tls.SetParams(m_tls_options);
    int r = m_tls.Open();
    if (!m_tls.IsOpen()) {
      if (r >= 0) r = -1;
      sm_log("SIPstack:TLS failed (port=%d), %d\n", m_tls_port, r);
      // Port 0 marks TLS as absent, for TLSPort() and for Stop, which then leaves the listener
      // alone. With SIP port 5060 and TLS port 5061 already taken, the start still returns 0 and
      // the stack runs on UDP and TCP.
      m_tls_port = 0;
      if (m_sip_port == 0) return r;
    } else {
      sm_log("SIPstack:TLS started (port=%d)\n", m_tls_port);
    }
  }
  m_transactions.Attach();
  CKSString word;
  {
    std::lock_guard<std::mutex> hold(g_host_word_lock);
    // If the random source fails, the TCP listener's IPv4 address becomes the word and is kept for
    // later stacks too. The local copy lets the log and the message factory use the word after the
    // lock is released.
    if (g_host_word.IsEmpty()) g_host_word = draw_host_word();
    if (g_host_word.IsEmpty()) g_host_word = m_tcp.GetIPv4Address();
    word = g_host_word;
  }
  sm_log("SIPstack:Initialized(%s,srtp:%X)\n", word.GetString(), static_cast<unsigned>(m_srtp_mode));
  m_messages.SetHostName(word.GetString());
  m_started = true;
  return 0;
}

// From here on the stack belongs to its timer: the caller must not delete it, since delete_stack
// or DeleteStoppedStacks will. Call it once only, as a second call would arm another timer for the
// same object.
void SIPstackSM::Stop() {
  sm_log("SIPstack[%p]:Stop\n", static_cast<void*>(this));
  const uint32_t timer = conn_set_timer(36000, delete_stack, this);
  {
    std::lock_guard<std::mutex> hold(g_stopped_lock);
    g_stopped[this] = timer;
  }
  m_udp.CloseListener();
  m_tcp.CloseListener();
  if (m_tls_port != 0) m_tls.CloseListener();
  // A close may release the connection at once: the next one is taken first.
  for (SIPConnectionSM* c = m_connections; c;) {
    SIPConnectionSM* older = c->m_older;
    sm_log("SIPconn[%d,%s] disconnected\n", c->Handle(), ksip_cl2_protocol_name(c->Kind()));
    c->Close();
    c = older;
  }
}

// The ACK to a 2xx answer is no part of the INVITE transaction, so it arrives here and is matched
// by dialog. An unknown dialog and one that is not an INVITE dialog both leave the cast null and
// are just logged.
int SIPstackSM::HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport*) {
  CKSIPWMessage* m = message.Get();
  if (m && m->IsRequest() && m->GetMethodId() == KSIP_METHOD_ACK) {
    CKSIPDialog* dialog = m_dialogs.FindInviteDialog(m);
    if (auto* invite = dynamic_cast<CKSIPDialogInvite*>(dialog)) {
      invite->AcceptACK(m);
    } else {
      sm_log("SIPstack: Unable to dispatch ACK\n");
    }
    return 0;
  }
  sm_log("SIPstack: Non-matched SIP message ignored\n");
  return 0;
}

int SIPstackSM::DeliverData(const char* bytes, int length, int connection_id, CKSIPTransport* transport) {
  if (length <= 0 || !transport) return 0;
  // The qualified name calls the base class's OnData directly, even where the transport overrides
  // it.
  return transport->CKSIPTransport::OnData(connection_id, bytes, length);
}

int SIPstackSM::SendOnConnection(const char* bytes, int length, SIPConnectionSM* connection) {
  if (!connection || !bytes || length <= 0) return -1;
  // The packet holds its own copy, so the caller may reuse its buffer after the call. The packet
  // is handed on to the connection and not deleted here.
  return connection->SendPacket(new SIPpacket(bytes, length));
}

// Masking needs the filter on and both "dtmf" and "Signal=" somewhere after the first character;
// otherwise the copy is returned unchanged, and a null text gives an empty string.
CKSString SIPstackSM::FilterTrace(const char* text) {
  CKSString out(text ? text : "");
  if (!ks_dtmf_log_filter.load() || !text) return out;
  const char* dtmf = strstr(text, "dtmf");
  if (!dtmf || dtmf == text) return out;
  const char* signal = strstr(text + 1, "Signal=");
  if (!signal) return out;
  int length = out.GetLength();
  char* p = out.GetBuffer(length);
  // Offsets found in text hold for the copy as well, and 7 is the length of "Signal=". Masking
  // stops at the first space, control or non-ASCII byte, so "Signal=5" before a line end becomes
  // "Signal=x" and the following lines stay readable.
  for (int i = static_cast<int>(signal - text) + 7; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x21 || c > 0x7e) break;
    p[i] = 'x';
  }
  out.ReleaseBuffer(length);
  return out;
}

int SIPstackSM::BindServerTU(CKSIPTransaction* transaction, CKSIPWMessage* request) {
  CKSIPDialog* dialog = m_dialogs.MatchTransaction(transaction, request);
  if (dialog) {
    // A dialog that refuses the request ends the binding with -1, and no user is set for the
    // transaction.
    if (dialog->AcceptRequest(transaction, request) != 0) return -1;
    return SetTU(transaction, dialog, request);
  }
  return AssignUnmatchedRequest(transaction, request);
}

CKSIPCTNonInvite* SIPstackSM::NewClientNonInvite() { return new SIPCTNonInviteSM(); }

CKSIPCTInvite* SIPstackSM::NewClientInvite() { return new SIPCTInviteSM(); }

int SIPstackSM::Answer(CKSIPTransaction* transaction, CKSIPWMessage* request, int status) {
  // One error TU serves all requests answered this way, so the status travels in the transaction
  // and is stored before the TU is bound.
  transaction->SetErrorStatus(status);
  SetTU(transaction, &m_error_tu, request);
  return 0;
}

int SIPstackSM::AssignUnmatchedRequest(CKSIPTransaction* transaction, CKSIPWMessage* request) {
  switch (request->GetMethodId()) {
    case KSIP_METHOD_OPTIONS:
    case KSIP_METHOD_INFO:
      return Answer(transaction, request, 200);
    case KSIP_METHOD_REGISTER:
      return Answer(transaction, request, 405);
    case KSIP_METHOD_INVITE: {
      CKSIPDialog* dialog = CreateINVITEDialog(transaction, request);
      // No dialog means either a To tag or a refusal by the new dialog's Accept; both are answered
      // with 400.
      if (!dialog) return Answer(transaction, request, 400);
      return SetTU(transaction, dialog, request);
    }
    case KSIP_METHOD_SUBSCRIBE:
    case KSIP_METHOD_SERVICE:
      return Answer(transaction, request, 501);
    default:
      // A BYE for a call that no longer exists ends up here, and 481 is SIP's code for an unknown
      // call or transaction.
      return Answer(transaction, request, 481);
  }
}

CKSIPDialog* SIPstackSM::CreateINVITEDialog(CKSIPTransaction* transaction, CKSIPWMessage* request) {
  // A To tag marks a request inside an existing dialog. Since matching found none, opening a new
  // call for it would be wrong.
  if (request->m_toValue.m_paramList.m_tag.len > 0) {
    sm_log("SIPstackSM: to-tag not empty -- INVITE rejected\n");
    return nullptr;
  }
  // The message keeps no transport of its own and its transaction gets one only after
  // this binding: until then the top Via's protocol tells the transport.
  CKSIPTransport* transport = transaction ? transaction->GetTransport() : nullptr;
  int type = transport ? transport->GetType() : request->m_topVia.m_transport;
  // Values outside the known range count as UDP, so the listener and the Contact below are chosen
  // for the same transport.
  if (type < KSIP_TRANSPORT_UDP || type > KSIP_TRANSPORT_TLS) type = KSIP_TRANSPORT_UDP;
  SIPListenerSM* listener = type == 2 ? &m_tcp : type == 3 ? &m_tls : &m_udp;
  auto* dialog = new SM_PhoneDialog(this, 0);
  // Transport type and Contact are set before Accept, during which the dialog calls back into
  // on_incoming_dialog.
  dialog->SetInviteTransportType(type);
  CKSString contact;
  dialog->SetLocalContactText(BuildContact(contact, nullptr, type, nullptr));
  if (dialog->Accept(transaction, request, listener->GetLocalAddress(request->m_sourceAddress)) != 0) {
    // Never registered: the dialog's own hold is its last.
    dialog->DESTROY();
    dialog->Release();
    return nullptr;
  }
  return dialog;
}

// The output arguments stay untouched, so on_incoming_dialog reports its initial values: no call
// leg and 0.
int SIPstackSM::OnINVITE(CKSIPDialog*, CKSIPWMessage*, const CKSString&, const CKSString&, int*, KSeptSIPconn**) {
  return 404;
}

KSeptSIPconn* SIPstackSM::on_incoming_dialog(CKSIPDialog* dialog, CKSIPWMessage* request, int* rue, int* status) {
  // The first route of the dialog, as the caller's proxy put it; a route without port
  // is to be looked up by SRV (which only fills the address cache).
  if (dialog && !dialog->GetRouteSet().First().IsEmpty()) {
    const CKXPtr<CKHdrInfo>& first = dialog->GetRouteSet().First();
    CKSString text(first->m_value.Get(), first->m_valueLength);
    CKSIPWEndPoint route;
    // The buffer taken here stays open while route is in use and is released only after the
    // lookup.
    const int n = text.GetLength();
    if (route.Parse(text.GetBuffer(n), n) == KSIP_STATE_PARSED) {
      CKSString host(route.m_uri.m_host.ptr, static_cast<int>(route.m_uri.m_host.len));
      sm_log("SIPstack:on_incoming_dialog(1stRoute=%s:%d)\n", host.GetString(), route.m_uri.m_port);
      if (route.m_uri.m_port == 0) {
        // The URI inside the brackets, so that its transport parameter picks the service.
        const char* open = strchr(text.GetString(), '<');
        const char* close = open ? strchr(open, '>') : nullptr;
        // "<sip:host;transport=tls>" gives "sip:host;transport=tls"; without a pair of brackets
        // the whole text is looked up.
        const CKSString uri = open && close ? CKSString(open + 1, static_cast<int>(close - open - 1)) : text;
        CKSString address;
        int port = 0, version = 0;
        SmDNS::ResolveSRV(uri.GetString(), nullptr, &address, &port, &version, nullptr);
      }
    }
    text.ReleaseBuffer(n);
  }
  KSeptSIPconn* call = nullptr;
  int r = 0;
  // The Request-URI may lack a user or parameters; a null pointer is replaced by an empty string
  // before the copy.
  CKSString user(request->m_uri.m_user.ptr ? request->m_uri.m_user.ptr : "", request->m_uri.m_user.len);
  CKSString params(request->m_uri.m_paramText.ptr ? request->m_uri.m_paramText.ptr : "",
                   request->m_uri.m_paramText.len);
  int result = OnINVITE(dialog, request, user, params, &r, &call);
  if (rue) *rue = r;
  if (status) *status = result;
  return call;
}

CKSIPTransport* SIPstackSM::CreateTransport(int type, const char* host, int port) {
  // Maps the transport type to the connection kind: 1 (UDP) to 1, 3 (TLS) to 2, and everything
  // else to 0 (TCP).
  const int kind = type == 1 ? 1 : type == 3 ? 2 : 0;
  auto* c = new SIPConnectionSM(kind, host, port, this);
  // Stream connections go in at the head of the list. UDP transports stay out of it, so the loop
  // in Stop does not close them.
  if (kind != 1) {
    c->m_older = m_connections;
    if (m_connections) m_connections->m_newer = c;
    m_connections = c;
  }
  if (kind == 2 && m_tls_options) {
    if (XKVList* t = xkvlist_get_list(m_tls_options, "transport", nullptr)) {
      const char* name = m_transports.TLSTargetName().GetString();
      // The options list is shared by the stack's TLS connections, so the target name is rewritten
      // for each new outgoing one. A 0 from the set call means the key is not there yet, and it is
      // added.
      if (xkvlist_set_string(t, "tls-target-name", name) == 0) xkvlist_add_string(t, "tls-target-name", name);
    }
    c->SetParams(m_tls_options);
    sm_log("TLS:%s\n", list_text(m_tls_options).GetString());
  } else if (kind == 1) {
    XKVList* p = xkvlist_new();
    // The UDP transport is given the listener's socket, so that requests can leave from the port
    // on which answers are awaited.
    xkvlist_add_int(p, "reuse-udp-listening-socket", m_udp.GetListenSocket());
    c->SetParams(p);
    xkvlist_free(p);
  }
  return c;
}

CKSIPTransport* SIPstackSM::CreateTransportForSocket(int type, int socket, void*) {
  const int kind = type == 1 ? 1 : type == 3 ? 2 : 0;
  auto* c = new SIPConnectionSM(kind, socket, this);
  if (kind != 1) {
    c->m_older = m_connections;
    if (m_connections) m_connections->m_newer = c;
    m_connections = c;
  }
  // The connection is linked and has its TLS options before Attach gives it the socket.
  if (kind == 2 && m_tls_options) c->SetParams(m_tls_options);
  c->Attach(socket);
  return c;
}

void SIPstackSM::DestroyTransport(CKSIPTransport* transport) { delete transport; }

// Joins the neighbours and moves the head when c is the newest: with C, B, A in the list, removing
// C makes B the head. The pointers are cleared at the end, so a second call for the same
// connection changes nothing.
void SIPstackSM::Unlink(SIPConnectionSM* c) {
  if (c->m_newer) c->m_newer->m_older = c->m_older;
  if (c->m_older) c->m_older->m_newer = c->m_newer;
  if (m_connections == c) m_connections = c->m_older;
  c->m_newer = c->m_older = nullptr;
}

// The settings are read anew at each call, so a changed certificate reaches a stack with its next
// Start.
XKVList* sm_tls_transport_list() {
  XKVList* tls = xkvlist_new();
  xkvlist_add_string(tls, "tls", "1");
  add_if_set(tls, "certificate", ks_tls_settings.certificate);
  add_if_set(tls, "certificate-key", ks_tls_settings.certificate_key);
  add_if_set(tls, "trusted-ca", ks_tls_settings.trusted_ca);
  add_if_set(tls, "sec-protocol", ks_tls_settings.sec_protocol);
  add_if_set(tls, "cipher-list", ks_tls_settings.cipher_list);
  add_if_set(tls, "crl", ks_tls_settings.tls_crl);
  add_if_set(tls, "tls-target-name-check", ks_tls_settings.tls_target_name_check);
  return tls;
}

int sm_next_dialog_id() { return static_cast<int>(CKSIPDialogManager::NextId()); }

int sm_register_dialog_with_id(CKSIPDialogManager* manager, CKSIPDialog* dialog, int id) {
  if (!manager || !dialog) return -1;
  return manager->RegisterDialogWithId(dialog, static_cast<uint32_t>(id));
}
