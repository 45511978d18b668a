/*
 * Keeps a line-based text link to an external controller and turns its commands into calls on the
 * endpoint. Delegate stores the controller's address and Connect opens the socket; received lines
 * then pass from OnRequest through OnLine to ParseCommand, which picks a verb method and returns
 * its reply for SendReply. Three timers drive the reconnect, the pings and the timeout of a waitSE
 * command. Links sit in a process-wide registry under one lock, so static callbacks and
 * DispatchSessionEvent can find them. Session events update the call's history record and may
 * complete a pending waitSE.
 */
#include "KSeptCTRL.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "KSeptMLC.h"
#include "KsConnection.h"
#include "KsEndpointCore.h"
#include "KsEpConfig.h"
#include "KsLogger.h"
#include "common2/src/base/cmn_text.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"
#include "common2/src/conn/api/conn_connection.h"
#include "ks_events.h"
#include "ks_names.h"
#include "ks_time.h"
#include "ks_call_statistics.h"
#include "signalling/SmSIPhistory.h"

namespace {

// ---- the link's framing: one packet per line ending in CR LF -------------------------------

int line_scan(void*, const char* data, int length) {
  // Returns the packet's length including its line end, 0 to ask for more data, or -1 to give up.
  // For "ab\r\n" the pair is found at i = 2, so the result is 4. The bound i + 1 < length keeps
  // the second character inside the buffer; a CR that arrives last is matched on the next scan,
  // once its LF is there.
  for (int i = 0; i + 1 < length; ++i)
    if (data[i] == '\r' && data[i + 1] == '\n') return i + 2;
  // A controller that never ends its line is cut off rather than buffered without end.
  return length > KSeptCTRL::kMaxLine ? -1 : 0;
}

// Hands out a pointer into the input buffer, without a copy; line_encode does the same for output.
// Neither allocates anything that would need freeing.
int line_extract(void*, const char* data, int n, char** packet, int* packet_length) {
  // The whole line with its CR LF: an empty line must still reach the link.
  *packet = const_cast<char*>(data);
  *packet_length = n;
  return 0;
}

int line_encode(void*, const char* data, int length, char** out, int* out_length) {
  // The link writes its lines with their CR LF already.
  *out = const_cast<char*>(data);
  *out_length = length;
  return 0;
}

protocol g_line_framing = {nullptr, nullptr, &line_scan, &line_extract, &line_encode, nullptr, nullptr, nullptr};

// ---- the links: every live one, and the open handles ---------------------------------------

std::recursive_mutex& links_lock() {
  // Allocated once and never deleted, like the two tables below, so links and callbacks can still
  // use it while static objects are destroyed at exit. It is recursive because
  // DispatchSessionEvent holds it while links handle an event, and code they reach may take it
  // again through is_live, file_handle or unfile_handle.
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}
std::vector<KSeptCTRL*>& all_links() {
  static std::vector<KSeptCTRL*>* links = new std::vector<KSeptCTRL*>;
  return *links;
}
std::map<int, KSeptCTRL*>& handle_table() {
  static std::map<int, KSeptCTRL*>* table = new std::map<int, KSeptCTRL*>;
  return *table;
}

// Compares the pointer's value only and never reads through it, so it may be asked about a pointer
// whose link is already gone.
bool is_live(const KSeptCTRL* link) {
  std::lock_guard<std::recursive_mutex> lock(links_lock());
  const std::vector<KSeptCTRL*>& all = all_links();
  return std::find(all.begin(), all.end(), link) != all.end();
}

// The link of a handle: from the table, else (a connect reported before the handle was
// filed) the queue its connection delivers to.
KSeptCTRL* link_of(int handle) {
  {
    std::lock_guard<std::recursive_mutex> lock(links_lock());
    auto it = handle_table().find(handle);
    if (it != handle_table().end()) return it->second;
  }
  connection* record = conn_get_connection(handle);
  if (!record || !record->queue) return nullptr;
  KSeptCTRL* link = static_cast<KSeptCTRL*>(record->queue);
  // The order matters: the pointer must be found among the live links before Handle() reads
  // through it. The handle comparison then rejects a link that has since moved to another socket.
  return is_live(link) && link->Handle() == handle ? link : nullptr;
}

void file_handle(int handle, KSeptCTRL* link) {
  std::lock_guard<std::recursive_mutex> lock(links_lock());
  handle_table()[handle] = link;
}

void unfile_handle(int handle) {
  std::lock_guard<std::recursive_mutex> lock(links_lock());
  handle_table().erase(handle);
}

// Takes the field's address so that the stored id is zeroed along with the timer. Id 0 means no
// timer, which makes repeated calls harmless; a timer callback zeroes its own field first, so a
// fired id is not deleted here later.
void delete_timer(uint32_t* id) {
  if (*id) conn_delete_timer(*id);
  *id = 0;
}

// ---- replies and arguments -----------------------------------------------------------------

XKVList* reply_status(int code, const char* text) { return ks_ctrl_reply_status(code, text); }

// Verbs compare without regard to case, '-' equal to '_'.
bool verb_is(const char* verb, const char* name) {
  // Both strings are walked together, and a shorter one stops the loop at its terminator because 0
  // differs from the other's character. "HOLD" matches "hold", while "hol" fails at the fourth
  // step.
  for (;; ++verb, ++name) {
    char a = *verb == '-' ? '_' : static_cast<char>(tolower(static_cast<unsigned char>(*verb)));
    char b = *name == '-' ? '_' : static_cast<char>(tolower(static_cast<unsigned char>(*name)));
    if (a != b) return false;
    if (!a) return true;
  }
}

// A text argument; an integer above 0 stands for its decimal text. False when absent.
bool text_arg(XKVList* command, const char* key, std::string* out) {
  // A string with no text gives "" and still counts as present, so a caller that needs content
  // must test for empty as well. The integer 100 gives "100"; 0 and negative integers count as
  // absent, as do lists and other types.
  int flag = 0;
  XKVPair* p = xkvlist_find(command, key, &flag);
  if (!p) return false;
  if (xkvpair_type(p) == XKV_STRING) {
    *out = xkvpair_string(p) ? xkvpair_string(p) : "";
    return true;
  }
  if (xkvpair_type(p) == XKV_INT && xkvpair_int(p) > 0) {
    *out = std::to_string(xkvpair_int(p));
    return true;
  }
  return false;
}

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Decides by the key's name alone, without regard to case: one of the words anywhere in it, or
// "key" at its end. "apiKey" and "userPasswordOld" match; "keys" does not.
bool secret_key(const char* key) {
  if (!key) return false;
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  static const char* const kWords[] = {"password", "pswd", "secret", "token"};
  for (const char* w : kWords)
    if (k.find(w) != std::string::npos) return true;
  return k.size() >= 3 && k.compare(k.size() - 3, 3, "key") == 0;
}

bool mask_list(XKVList* list) {
  // Matching pairs are collected first and replaced after the walk, since replacing a pair during
  // xkvlist_next would change the list under its own cursor.
  std::vector<XKVPair*> secrets;
  bool changed = false;
  xkvlist_rewind(list);
  while (XKVPair* p = xkvlist_next(list)) {
    // A secret key with no value is left alone, as there is nothing to hide. A secret key whose
    // value is a list is replaced whole, so the list is not searched further.
    if (xkvpair_key_kind(p) == XKV_KEY_TEXT && secret_key(xkvpair_key(p)) && xkvpair_type(p) != XKV_EMPTY)
      secrets.push_back(p);
    else if (xkvpair_type(p) == XKV_LIST && xkvpair_list(p))
      changed = mask_list(xkvpair_list(p)) || changed;
  }
  // The new pair is built from the old pair's key before the replacement takes place, so the key
  // is still readable at that point.
  for (XKVPair* p : secrets) xkvlist_replace_pair(list, p, xkvpair_new_string(xkvpair_key(p), "*****"));
  return changed || !secrets.empty();
}

// Frees the text that xkvlist_to_text allocated, but not the list, which stays with the caller. A
// failed conversion gives an empty string.
CKSString text_of(XKVList* list) {
  char* text = xkvlist_to_text(list);
  CKSString r(text ? text : "");
  free(text);
  return r;
}

// One leg's figures for getStats; empty when the leg reported nothing.
XKVList* stats_list(const ks_call_statistics& s) {
  // Returns a new list even when there is nothing to report, so the caller must either attach it
  // to a reply or free it. Each group has its own presence test, which lets a leg with only remote
  // reports still give remoteSR or remoteRR.
  XKVList* list = xkvlist_new();
  if (s.local_valid > 0) {
    xkvlist_add_int(list, "lost", s.cumulative_lost);
    xkvlist_add_double(list, "fraction", s.fraction_lost);
    xkvlist_add_int(list, "jitter", s.jitter);
    xkvlist_add_int(list, "pktCount", s.packets_sent);
    xkvlist_add_int(list, "octCount", s.octets_sent);
    xkvlist_add_int(list, "rtt", s.rtt_ms);
  }
  if (s.remote_sr_present) {
    XKVList* sr = xkvlist_new();
    xkvlist_add_int(sr, "pktCount", s.remote_packets_sent);
    xkvlist_add_int(sr, "octCount", s.remote_octets_sent);
    xkvlist_add_list_ref(list, "remoteSR", sr);
  }
  if (s.remote_rr_present) {
    XKVList* rr = xkvlist_new();
    xkvlist_add_int(rr, "lost", s.remote_cumulative_lost);
    xkvlist_add_double(rr, "fraction", s.remote_fraction_lost);
    xkvlist_add_int(rr, "jitter", s.remote_jitter);
    xkvlist_add_list_ref(list, "remoteRR", rr);
  }
  if (s.mos_total > 0) xkvlist_append_pair(list, xkvpair_new_double_tagged("MOS", 1, s.mos_total));
  if (s.receive_present) {
    XKVList* received = xkvlist_new();
    xkvlist_add_int(received, "pkts", s.packets_received);
    // A zero time means no packet time was recorded, so "last" is left out rather than shown as a
    // false clock time.
    if (s.last_receive != 0) {
      char last[32];
      ks_format_time(last, sizeof last, "%H:%M:%S.$ms", s.last_receive, 0);
      xkvlist_add_string(received, "last", last);
    }
    xkvlist_add_list_ref(list, "received", received);
    XKVList* decoded = xkvlist_new();
    xkvlist_add_int(decoded, "normal", s.decoded_normal);
    xkvlist_add_int(decoded, "plc", s.decoded_plc);
    xkvlist_add_int(decoded, "cng", s.decoded_cng);
    xkvlist_add_int(decoded, "silence", s.decoded_silence);
    xkvlist_add_list_ref(list, "decoded10ms", decoded);
  }
  return list;
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------

KSeptCTRL::KSeptCTRL(const char* dn, KsConnection* connection, int app_connection_id)
    : conn_queue{nullptr, nullptr}, m_dn(dn ? dn : ""), m_connection(connection), m_app_id(app_connection_id) {
  // Registers the link, which makes it visible to is_live and to DispatchSessionEvent. No socket
  // is opened until Delegate or Connect is called.
  std::lock_guard<std::recursive_mutex> lock(links_lock());
  all_links().push_back(this);
}

KSeptCTRL::~KSeptCTRL() {
  {
    // Leaving the registry comes first, so that is_live already fails for this object while the
    // socket and timers below are taken down.
    std::lock_guard<std::recursive_mutex> lock(links_lock());
    std::vector<KSeptCTRL*>& all = all_links();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
  }
  // The socket is closed here step by step and not through CloseLink, because DisconnectStep would
  // arm a reconnect timer for an object that is being destroyed.
  if (m_handle >= 0) {
    unfile_handle(m_handle);
    conn_queue_remove_socket(this, m_handle);
    conn_close(m_handle);
    m_handle = -1;
  }
  // The timers hold a bare pointer to this object, so each must be gone before the memory is.
  delete_timer(&m_reconnect_timer);
  delete_timer(&m_ping_timer);
  delete_timer(&m_wait_timer);
  if (m_pending) xkvlist_free(m_pending);
  m_pending = nullptr;
  conn_queue_clear(this);
}

NoCTRL* NoCTRL::Instance() {
  // Never deleted: it lives as long as the process.
  static NoCTRL* instance = new NoCTRL("null", nullptr, -1);
  return instance;
}

// ---- connection ------------------------------------------------------------------------------

int KSeptCTRL::Delegate(const char* host_port) {
  ks_log(KS_LOG_INFO, "CTRL:delegate(%s)\n", host_port ? host_port : "NULL");
  // The last colon splits host from port, so earlier colons stay in the host: "ctl:7000" gives
  // host "ctl" and port 7000. Without a colon the call returns -5 and leaves the present
  // connection and its address untouched.
  const char* colon = host_port ? strrchr(host_port, ':') : nullptr;
  if (!colon) return -5;
  m_host = CKSString(host_port, static_cast<int>(colon - host_port));
  // Text that is no number gives port 0, which Connect refuses. Delegate itself still returns 0
  // then; the failure is reported through OnConnectFailed.
  m_port = atoi(colon + 1);
  // A new controller replaces the old one and its retry.
  if (m_handle >= 0) {
    const int handle = m_handle;
    unfile_handle(handle);
    conn_queue_remove_socket(this, handle);
    conn_close(handle);
    m_handle = -1;
  }
  // A retry left pending would call Connect a second time and overwrite m_handle while the new
  // socket is still open.
  delete_timer(&m_reconnect_timer);
  delete_timer(&m_ping_timer);
  Connect();
  return 0;
}

void KSeptCTRL::Connect() {
  CONN_ADDRESS remote;
  int rc = -1;
  // rc keeps its -1 when the port is out of range or the address cannot be filled in, so these
  // cases share the failure path of conn_connect_to.
  if (m_port > 0 && m_port <= 65535 && conn_fill_address(&remote, 0, m_host, m_port) == 0)
    rc = conn_connect_to(CONN_MODE_ASYNC, nullptr, &remote, &KSeptCTRL::OnConnected, &KSeptCTRL::OnException,
                         &g_line_framing, this, nullptr);
  ks_log(KS_LOG_INFO, "CTRL:connect(%s:%d),rc:%d\n", m_host.GetString(), m_port, rc);
  if (rc < 0) {
    OnConnectFailed(rc);
    return;
  }
  // A non-negative rc is the handle of a connect that may still be in progress. Zero in
  // m_last_input marks that nothing has been received on this socket, which OnLine uses to
  // recognise the greeting.
  m_handle = rc;
  m_last_input = 0;
  file_handle(rc, this);
}

int KSeptCTRL::OnConnected(int handle) {
  KSeptCTRL* link = link_of(handle);
  if (!link) return 0;
  ks_log(KS_LOG_INFO, "CTRL connected (fd=%d)\n", handle);
  // Lines are delivered to OnRequest only from here on. The ping timer is not started yet; OnLine
  // does that when the greeting arrives.
  conn_set_request_handler(handle, &KSeptCTRL::OnRequest);
  link->m_last_input = 0;
  return 0;
}

int KSeptCTRL::OnException(int handle) {
  if (KSeptCTRL* link = link_of(handle)) link->CloseLink();
  return 0;
}

// Closes the socket and schedules a retry; on a link with no socket it does nothing. The exception
// callback, the ping timeout and the controller's 606 all come through here.
void KSeptCTRL::CloseLink() {
  const int handle = m_handle;
  if (handle < 0) return;
  // Out of the table first: the close's own report then finds no link.
  unfile_handle(handle);
  conn_queue_remove_socket(this, handle);
  conn_close(handle);
  // m_handle keeps its value until this step, which logs it and then resets it to -1. That reset
  // also ends the loop in OnRequest when the close came from a line being handled there.
  DisconnectStep();
}

void KSeptCTRL::DisconnectStep() {
  ks_log(KS_LOG_INFO, "CTRL disconnected (fd=%d)\n", m_handle);
  m_handle = -1;
  // The old timer is deleted before a new one is set, so at most one retry is pending per link.
  delete_timer(&m_reconnect_timer);
  m_reconnect_timer = conn_set_timer(kReconnectMs, &KSeptCTRL::OnReconnectTimer, this);
  delete_timer(&m_ping_timer);
}

void KSeptCTRL::OnReconnectTimer(void* data) {
  KSeptCTRL* link = static_cast<KSeptCTRL*>(data);
  // The timer has fired, so its id is dropped before Connect runs; Delegate or DisconnectStep
  // would otherwise try to delete it.
  link->m_reconnect_timer = 0;
  link->Connect();
}

void KSeptCTRL::OnPingTimer(void* data) {
  KSeptCTRL* link = static_cast<KSeptCTRL*>(data);
  link->m_ping_timer = 0;
  // Silence is measured from the last received line, whatever its content. Up to kPingAfterMs
  // nothing is sent, beyond it a ping goes out each period, and beyond kDropAfterMs the link is
  // closed, which schedules the reconnect.
  const int64_t silent = ks_time_ms64() - link->m_last_input;
  if (silent > kDropAfterMs) {
    ks_log(KS_LOG_WARN, "CTRL no response for %ldms\n", static_cast<long>(silent));
    link->CloseLink();
    return;
  }
  if (silent > kPingAfterMs) link->Send("#ping");
  // Each firing sets the next one. The drop path above returns before this, so a closed link is
  // left without a ping timer.
  link->m_ping_timer = conn_set_timer(kPingPeriodMs, &KSeptCTRL::OnPingTimer, link);
}

// Returns 0 once the line is handed to conn_write and -1 when there is no socket, no line or the
// write fails. The log gets the masked text, the socket the real one.
int KSeptCTRL::Send(const char* line) {
  if (m_handle < 0 || !line) return -1;
  ks_log(KS_LOG_INFO, "CTRL >> %s\n", ks_ctrl_masked(line).GetString());
  std::string out(line);
  out += "\r\n";
  return conn_write(m_handle, out.data(), static_cast<int>(out.size())) < 0 ? -1 : 0;
}

// Takes ownership of the reply and frees it even if sending fails. Null means the command has no
// answer, as for quit and the controller's numeric instructions.
void KSeptCTRL::SendReply(XKVList* reply) {
  if (!reply) return;
  Send(text_of(reply));
  xkvlist_free(reply);
}

// ---- input -----------------------------------------------------------------------------------

int KSeptCTRL::OnRequest(int handle, conn_queue* queue) {
  KSeptCTRL* link = static_cast<KSeptCTRL*>(queue);
  // The queue is the link itself, seen through its conn_queue base. It is looked up in the
  // registry before a member is read, since a late callback may name a deleted link.
  if (!queue || !is_live(link)) return 0;
  // A line may close the link (606, a verb of the front end's): the rest is dropped.
  while (link->m_handle == handle) {
    conn_queue_node* node = conn_queue_get(link);
    if (!node) break;
    // A node queued for another socket, such as one from before a reconnect, is freed without
    // being handled.
    if (node->socket == handle) link->OnLine(node->data, node->length);
    conn_queue_free_node(node);
  }
  return 0;
}

void KSeptCTRL::OnLine(const char* data, int length) {
  // The length is carried explicitly because the packet is not assumed to end in a null character.
  // The CR LF kept by line_extract is removed here.
  std::string line(data ? data : "", data && length > 0 ? static_cast<size_t>(length) : 0);
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
  const bool first = m_last_input == 0;
  const int64_t now = ks_time_ms64();
  // The value is forced to at least 1, because 0 is reserved for a socket that has received
  // nothing.
  m_last_input = now > 0 ? now : 1;
  if (line.empty()) return;
  ks_log(KS_LOG_INFO, "CTRL << %s\n", ks_ctrl_masked(line.c_str()).GetString());
  if (first) {
    // The controller's first words are its greeting, whatever they say.
    Send(CKSString::Sprintf("(delegate,dn=%s)", m_dn.GetString()));
    // Pinging starts with the greeting, and an earlier timer is removed first so that only one
    // chain of ping timers runs.
    delete_timer(&m_ping_timer);
    m_ping_timer = conn_set_timer(kPingPeriodMs, &KSeptCTRL::OnPingTimer, this);
    return;
  }
  // Only a parenthesised list is a command; the controller's own pings are not.
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line[start] != '(') return;
  XKVList* command = xkvlist_from_text(line.c_str());
  if (!command) return;
  // ParseCommand only borrows the command, which is freed right after. Whatever must outlive this
  // call has to be copied, as WaitSE does.
  if (xkvlist_count(command) > 0) SendReply(ParseCommand(command));
  xkvlist_free(command);
}

// ---- commands --------------------------------------------------------------------------------

void KSeptCTRL::MoveTo(int account_id) {
  // The core is told only about a change from one real account to another: from 3 to 7 calls
  // MoveLink(3, 7), while a first link or the same id just sets m_link.
  if (m_link >= 1 && m_link != account_id) KsEndpointCore::Instance()->MoveLink(m_link, account_id);
  m_link = account_id;
}

void KSeptCTRL::OnLink(int account_id, int acknowledge) {
  ks_log(KS_LOG_INFO, "CTRL:link(%d),prev:%d\n", account_id, m_link);
  if (acknowledge) Send("#ack:delegated");
  MoveTo(account_id);
}

void KSeptCTRL::RefreshLink() {
  // The application's connection may have changed its account since the last command, so
  // ParseCommand calls this before m_link is used to look for calls. A missing connection or an
  // account id of 0 or less leaves m_link as it was.
  KsConnection* c = m_app_id >= 0 ? KsEndpointCore::Instance()->FindConnection(m_app_id, 1) : nullptr;
  const int account_id = c ? c->GetAccountId() : -1;
  if (account_id > 0 && account_id != m_link) MoveTo(account_id);
}

int KSeptCTRL::FindCall(XKVList* command, int link, const char* letters) {
  return KsEndpointCore::Instance()->FindHistoryCall(command, link, letters);
}

CKSString KSeptCTRL::GetDialOptions() {
  // Reading the options also clears them, so a setting made through on-mkcall-once applies to one
  // call or startXfer only. Both read it after VerbConnection succeeds, so a refused verb does not
  // use it up.
  CKSString r = m_dial_options;
  m_dial_options.Empty();
  return r;
}

// The key of the first pair decides everything: an integer key is an instruction without a reply,
// a text key is a verb. The caller owns the returned reply; null means that nothing is to be sent.
XKVList* KSeptCTRL::ParseCommand(XKVList* command) {
  if (!command) return nullptr;
  xkvlist_rewind(command);
  XKVPair* first = xkvlist_next(command);
  if (!first) return nullptr;
  int flag = 0;
  if (xkvpair_key_kind(first) == XKV_KEY_INT) {
    // Instructions of the controller: no reply.
    const int code = xkvpair_int_key(first);
    // The server address is taken only once in the link's life, as m_server_count guards it. A 202
    // without a server text returns before the count is raised, so a later one can still supply
    // it.
    if (code == 202 && m_server_count == 0) {
      const char* text = xkvlist_get_string(command, "server", &flag);
      if (!text) return nullptr;
      std::string server(text);
      std::string transport;
      // Splits off the transport: "host;transport=tcp" gives server "host" and transport "tcp".
      // Without the marker the transport stays empty.
      const size_t cut = server.find(";transport=");
      if (cut != std::string::npos) {
        transport = server.substr(cut + strlen(";transport="));
        server.resize(cut);
      }
      m_server_address = server.c_str();
      m_server_transport = transport.c_str();
      // The local string hides the method of the same name, so this-> is needed to reach it.
      this->server(m_connection, m_server_address, m_server_transport);
      ++m_server_count;
    } else if (code == 606) {
      CloseLink();
    }
    return nullptr;
  }
  const char* verb = xkvpair_key(first);
  if (!verb) return nullptr;
  RefreshLink();
  XKVList* reply = nullptr;
  std::string to;
  std::string seq;
  const bool has_to = text_arg(command, "to", &to);
  const bool has_seq = text_arg(command, "seq", &seq);
  if ((has_to && has_line_break(to)) || (has_seq && has_line_break(seq))) {
    // A line end would carry a second main-loop command of the controller's making.
    reply = reply_status(400, "bad request");
  } else if (verb_is(verb, "call")) {
    reply = has_to ? call(to.c_str()) : reply_status(484, "missing destination");
  } else if (verb_is(verb, "SIPreg")) {
    reply = SIPreg();
  } else if (verb_is(verb, "SIPunreg")) {
    reply = SIPunreg();
  } else if (verb_is(verb, "SIPsub")) {
    reply = SIPsub();
  } else if (verb_is(verb, "SIPunsub")) {
    reply = SIPunsub();
  } else if (verb_is(verb, "answer") || verb_is(verb, "release") || verb_is(verb, "hold") ||
             verb_is(verb, "retrieve")) {
    const bool is_answer = verb_is(verb, "answer");
    const bool is_release = verb_is(verb, "release");
    const bool is_hold = verb_is(verb, "hold");
    const char* letters = is_answer ? "Rr" : is_release ? "Ci!F" : is_hold ? "C" : "H";
    // Each verb passes its own state letters, so a call in an unsuitable state is reported as not
    // found rather than acted on. The command goes along as well, for the search to read.
    const int id = FindCall(command, m_link, letters);
    if (id <= 0)
      reply = reply_status(481, "call not found");
    else
      reply = is_answer ? answer(id) : is_release ? release(id) : is_hold ? hold(id) : retrieve(id);
  } else if (verb_is(verb, "dtmf")) {
    if (!has_seq || seq.empty()) {
      reply = reply_status(484, "missing seq");
    } else {
      const int id = FindCall(command, m_link, "C");
      reply = id > 0 ? dtmf(id, seq.c_str()) : reply_status(481, "call not found");
    }
  } else if (verb_is(verb, "config")) {
    reply = config(command);
  } else if (verb_is(verb, "css")) {
    XKVList* sip = xkvlist_get_list(command, "sip", &flag);
    XKVList* info = sip ? xkvlist_get_list(sip, "INFO", &flag) : nullptr;
    XKVPair* pair = nullptr;
    // Only the first pair under sip, INFO is used: its key becomes the message type and its string
    // the body. Further pairs are ignored.
    if (info) {
      xkvlist_rewind(info);
      pair = xkvlist_next(info);
    }
    if (!pair || xkvpair_key_kind(pair) != XKV_KEY_TEXT || xkvpair_type(pair) != XKV_STRING) {
      reply = reply_status(400, "bad request");
    } else {
      const int id = FindCall(command, m_link, "C");
      reply = id > 0 ? INFO(id, xkvpair_key(pair), xkvpair_string(pair)) : reply_status(481, "call not found");
    }
  } else if (verb_is(verb, "blindXfer") || verb_is(verb, "startXfer")) {
    if (!has_to || to.empty()) {
      reply = reply_status(484, "missing destination");
    } else {
      const int id = FindCall(command, m_link, "C");
      if (id <= 0)
        reply = reply_status(481, "call not found");
      else
        reply = verb_is(verb, "blindXfer") ? blindXfer(id, to.c_str()) : startXfer(id, to.c_str());
    }
  } else if (verb_is(verb, "transfer")) {
    // Two calls are needed, and the held one is looked up first. If it is missing, the second
    // search is skipped and the reply names the held call as the one not found.
    const int held = KsEndpointCore::Instance()->FindCallByState(m_link, "H");
    const int id = held > 0 ? FindCall(command, m_link, "C") : -1;
    if (held <= 0)
      reply = reply_status(481, "held call not found");
    else if (id <= 0)
      reply = reply_status(481, "call not found");
    else
      reply = transfer(id, held);
  } else if (verb_is(verb, "duz")) {
    const char* op = xkvlist_get_string(command, "op", &flag);
    if (!op) {
      reply = reply_status(400, "bad request");
    } else {
      // The call id may be 0 or less here, since operations such as logtest need no call. Each
      // operation checks the id for itself.
      reply = duz(op, FindCall(command, m_link, "C!F"), command);
      if (!reply) reply = reply_status(400, "unknown op");
    }
  } else if (verb_is(verb, "quit")) {
    quit();
  } else if (verb_is(verb, "Qready")) {
    const int r = Qready();
    // Zero means delegated and a negative result means not ready yet. A positive result is itself
    // the reply code, so the default Qready gives a 501 with "delegate-failed".
    reply = r == 0 ? reply_status(200, "delegated")
            : r < 0 ? reply_status(503, "not-in-service-yet")
                    : reply_status(r, "delegate-failed");
  } else if (verb_is(verb, "query") || verb_is(verb, "getSIP")) {
    reply = KsEndpointCore::Instance()->CtrlQuery(verb, m_link, command);
  } else {
    reply = reply_status(400, "command not recognized");
  }
  // The controller's "ref" is echoed so that it can match replies to commands. The pair is copied
  // because the original is freed with the command.
  XKVPair* ref = xkvlist_find(command, "ref", &flag);
  if (reply && ref) xkvlist_append_pair(reply, xkvpair_copy(ref));
  return reply;
}

// ---- the default operations ------------------------------------------------------------------

void KSeptCTRL::OnConnectFailed(int) {}
int KSeptCTRL::Qready() { return 501; }
KsConnection* KSeptCTRL::GetConnection() { return nullptr; }
// With this default VerbConnection refuses, so the call verbs answer 503 until a derived class
// overrides both this and GetConnection.
bool KSeptCTRL::IsInService() { return false; }
void KSeptCTRL::quit() {}
int KSeptCTRL::restart() { return KS_DISABLED; }
XKVList* KSeptCTRL::SIPunreg() { return reply_status(501, "Not implemented"); }
XKVList* KSeptCTRL::SIPreg() { return reply_status(501, "Not implemented"); }
XKVList* KSeptCTRL::SIPunsub() { return reply_status(501, "Not implemented"); }
XKVList* KSeptCTRL::SIPsub() { return reply_status(501, "Not implemented"); }

// Every result other than KS_SUCCESS becomes 486, so the controller does not learn the exact
// cause.
XKVList* KSeptCTRL::VerbResult(int result, int call_id) {
  return result == KS_SUCCESS ? ks_ctrl_reply_id(call_id) : reply_status(486, "busy");
}

// Sets *refusal exactly when it returns null, and the verb then returns that refusal as its own
// reply. Being out of service gives 503; being in service without a connection gives 486.
KsConnection* KSeptCTRL::VerbConnection(XKVList** refusal) {
  if (!IsInService()) {
    *refusal = reply_status(503, "service not available");
    return nullptr;
  }
  KsConnection* connection = GetConnection();
  if (!connection) *refusal = reply_status(486, "busy");
  return connection;
}

XKVList* KSeptCTRL::call(const char* destination) {
  XKVList* refusal = nullptr;
  KsConnection* connection = VerbConnection(&refusal);
  if (!connection) return refusal;
  // The options stay in a local variable because the dial structure only points into their text,
  // which must last until dial returns.
  const CKSString options = GetDialOptions();
  const ks_dial_options dial{1, options.IsEmpty() ? nullptr : options.GetString()};
  long dialog = 0;
  const int r = connection->dial(destination, &dial, &dialog);
  return VerbResult(r, static_cast<int>(dialog));
}

XKVList* KSeptCTRL::answer(int call_id) {
  XKVList* refusal = nullptr;
  KsConnection* connection = VerbConnection(&refusal);
  return connection ? VerbResult(connection->answer(call_id, nullptr), call_id) : refusal;
}

XKVList* KSeptCTRL::release(int call_id) {
  XKVList* refusal = nullptr;
  KsConnection* connection = VerbConnection(&refusal);
  return connection ? VerbResult(connection->hangup(call_id), call_id) : refusal;
}

XKVList* KSeptCTRL::hold(int call_id) {
  XKVList* refusal = nullptr;
  KsConnection* connection = VerbConnection(&refusal);
  return connection ? VerbResult(connection->hold(call_id), call_id) : refusal;
}

XKVList* KSeptCTRL::retrieve(int call_id) {
  XKVList* refusal = nullptr;
  KsConnection* connection = VerbConnection(&refusal);
  return connection ? VerbResult(connection->retrieve(call_id), call_id) : refusal;
}

XKVList* KSeptCTRL::dtmf(int call_id, const char* digits) {
  XKVList* refusal = nullptr;
  KsConnection* connection = VerbConnection(&refusal);
  return connection ? VerbResult(connection->send_dtmf(call_id, digits), call_id) : refusal;
}

XKVList* KSeptCTRL::INFO(int call_id, const char* type, const char* body) {
  XKVList* refusal = nullptr;
  KsConnection* connection = VerbConnection(&refusal);
  return connection ? VerbResult(connection->send_sip_info(call_id, type, body), call_id) : refusal;
}

XKVList* KSeptCTRL::blindXfer(int call_id, const char* destination) {
  XKVList* refusal = nullptr;
  KsConnection* connection = VerbConnection(&refusal);
  return connection ? VerbResult(connection->one_step_transfer(call_id, destination), call_id) : refusal;
}

XKVList* KSeptCTRL::startXfer(int call_id, const char* destination) {
  XKVList* refusal = nullptr;
  KsConnection* connection = VerbConnection(&refusal);
  if (!connection) return refusal;
  const CKSString options = GetDialOptions();
  const ks_dial_options dial{1, options.IsEmpty() ? nullptr : options.GetString()};
  long dialog = 0;
  const int r = connection->transfer_init(call_id, destination, &dial, &dialog);
  // The reply carries the id of the new consultation call, not that of the call being transferred.
  return VerbResult(r, static_cast<int>(dialog));
}

XKVList* KSeptCTRL::transfer(int call_id, int held_call_id) {
  XKVList* refusal = nullptr;
  KsConnection* connection = VerbConnection(&refusal);
  return connection ? VerbResult(connection->transfer_complete(call_id, held_call_id), call_id) : refusal;
}

// A null result makes ParseCommand answer 400 "unknown op". This version gives null only for a
// null operation; an unrecognised name gets 501.
XKVList* KSeptCTRL::duz(const char* operation, int call_id, XKVList* command) {
  if (!operation) return nullptr;
  if (cmn_stricmp(operation, "logtest") == 0) {
    for (int level = KS_LOG_FATAL; level <= KS_LOG_DEBUG; ++level)
      ks_log(level, "CTRL:logtest(level=%d)\n", level);
    return reply_status(200, "ok");
  }
  if (cmn_stricmp(operation, "getStats") == 0) {
    ks_call_statistics audio{};
    ks_call_statistics video{};
    if (KsEndpointCore::Instance()->GetCallStatistics(call_id, &audio, &video) != KS_SUCCESS)
      return reply_status(404, "call not found");
    XKVList* reply = ks_ctrl_reply_id(call_id);
    XKVList* a = stats_list(audio);
    XKVList* v = stats_list(video);
    // An empty leg is left out of the reply, and its list must then be freed here because nothing
    // else holds it.
    if (xkvlist_count(a) > 0)
      xkvlist_add_list_ref(reply, "audio", a);
    else
      xkvlist_free(a);
    if (xkvlist_count(v) > 0)
      xkvlist_add_list_ref(reply, "video", v);
    else
      xkvlist_free(v);
    return reply;
  }
  if (cmn_stricmp(operation, "waitSE") == 0) return WaitSE(call_id, command);
  return reply_status(501, "Not implemented");
}

// ---- configuration ---------------------------------------------------------------------------

XKVList* KSeptCTRL::config(XKVList* command) {
  int flag = 0;
  XKVList* once = xkvlist_get_list(command, "on-mkcall-once", &flag);
  XKVList* x = once ? xkvlist_get_list(once, "x", &flag) : nullptr;
  // A dial-options command ends here, so other settings in the same command are not applied. The
  // text replaces options stored earlier and not yet used.
  if (x) {
    m_dial_options = text_of(x);
    return reply_status(200, "ok");
  }
  int count = 0;
  xkvlist_rewind(command);
  while (XKVPair* p = xkvlist_next(command)) {
    if (xkvpair_key_kind(p) != XKV_KEY_TEXT || !xkvpair_key(p)) continue;
    const char* key = xkvpair_key(p);
    int r = 0;
    if (cmn_stricmp(key, "restart") == 0) {
      r = restart();
    } else if (cmn_stricmp(key, "revert") == 0) {
      r = ReloadConfig();
    } else if (strpbrk(key, ".:")) {
      // Only keys with a dot or colon are treated as setting paths. Others, such as the verb
      // itself or "ref", are skipped and not counted, so a command with nothing else ends in 484.
      const int type = xkvpair_type(p);
      if (type == XKV_STRING)
        r = SetConfigValue(key, xkvpair_string(p) ? xkvpair_string(p) : "");
      else if (type == XKV_INT)
        r = SetConfigValue(key, std::to_string(xkvpair_int(p)).c_str());
      else if (type == XKV_EMPTY)
        r = SetConfigValue(key, "");
      else
        r = KS_FAILURE;  // a list or binary value is no setting's text
    } else {
      continue;
    }
    // A failure pulls the count far below zero, so the few successes after it cannot hide it:
    // success, failure, success gives 1, -1000, -999 and the reply is 500. The loop goes on after
    // a failure, and settings already applied are not undone.
    count = r == 0 ? count + 1 : -1000;
  }
  if (count > 0) return reply_status(200, "ok");
  if (count < 0) return reply_status(500, "config failed");
  return reply_status(484, "no config setting");
}

int KSeptCTRL::SetConfigValue(const char* path, const char* value) {
  KsEpConfig* config = KsEndpointCore::Instance()->GetConfig();
  if (!config) return KS_FAILURE;
  return config->SetByPath(path, value);
}

int KSeptCTRL::ReloadConfig() {
  KsEpConfig* config = KsEndpointCore::Instance()->GetConfig();
  if (!config) return KS_FAILURE;
  return config->Load(nullptr);
}

// ---- session events and the wait -------------------------------------------------------------

void KSeptCTRL::DispatchSessionEvent(ks_session_event* event) {
  if (!event) return;
  // Held while the links record: a link is not deleted under an event it handles.
  std::lock_guard<std::recursive_mutex> lock(links_lock());
  // Walks a copy, because a handler on this thread can pass the recursive lock and add a link,
  // which could move the vector's storage during the loop.
  const std::vector<KSeptCTRL*> links = all_links();
  for (KSeptCTRL* link : links) {
    // A link is matched by account or by application connection, so one event can reach several
    // links. The tests for positive and non-negative ids keep unset ones from matching an event's
    // own unset fields.
    const bool mine = (link->m_link > 0 && event->account_id == link->m_link) ||
                      (link->m_app_id >= 0 && event->connection_id == link->m_app_id);
    if (mine) link->OnSessionEvent(event);
  }
}

void KSeptCTRL::OnSessionEvent(ks_session_event* event) {
  if (!event) return;
  const int call_id = event->call_id;
  const int state = event->state;
  bool answer_wait = false;
  {
    // The history lock covers the lookup and the state change together. It is released before the
    // reply is built and sent, since WaitReply takes it itself.
    SmSIPhistoryLock lock;
    SmSIPhistory* record = SmSIPhistory::Find(call_id);
    if (!record) {
      ks_log(KS_LOG_WARN, "CTRL:session(%d)-not-found\n", call_id);
      return;
    }
    if (state < KS_SESSION_ALERTING || state > KS_SESSION_VQ_ALARM_CLEARED) {
      record->AddCtrlError(CKSString::Sprintf("unknown-event(%d)", state));
      return;
    }
    // A negative old state means that no session event has been recorded for this call yet. Each
    // case sets whether the step is allowed from old, and next, the state to record.
    const int old = record->CtrlState();
    bool ok = false;
    int next = old;
    switch (state) {
      case KS_SESSION_ALERTING:
        ok = old < 0;
        next = KS_SESSION_ALERTING;
        break;
      case KS_SESSION_CONNECTED:
        ok = old == KS_SESSION_ALERTING || old == KS_SESSION_IN_PROGRESS;
        next = KS_SESSION_CONNECTED;
        break;
      case KS_SESSION_DISCONNECTED:
        ok = true;
        next = KS_SESSION_DISCONNECTED;
        break;
      case KS_SESSION_IN_PROGRESS:
        ok = old < 0 || old == KS_SESSION_CONNECTED;
        next = KS_SESSION_IN_PROGRESS;
        break;
      case KS_SESSION_HELD:
      case KS_SESSION_OFFER_WAITING:
        ok = old == KS_SESSION_CONNECTED;
        next = state;
        break;
      // These are reported during alerting without being states of their own, so next stays at
      // old: alerting, ringing, connected is recorded as alerting, alerting, connected.
      case KS_SESSION_MEDIA_OFFER:
      case KS_SESSION_RINGING:
        ok = old == KS_SESSION_ALERTING;
        break;
      case KS_SESSION_MEDIA_ACCEPTED:
      case KS_SESSION_MEDIA_REJECTED:
        ok = old == KS_SESSION_OFFER_WAITING;
        next = KS_SESSION_CONNECTED;
        break;
      // A state inside the checked range without a case of its own also lands here, so a new one
      // added between the bounds needs its own case.
      default:  // the voice-quality alarms
        ok = old == KS_SESSION_CONNECTED;
        break;
    }
    // The new state is recorded even when the step was not allowed, so the record follows the
    // events. A held event during alerting leaves the call as held and adds "bad-session-event" to
    // its errors.
    record->SetCtrlState(next);
    ks_log(KS_LOG_DEBUG, "session-ev-handled(old:%d,new:%d,%s)\n", old, state, ok ? "ok" : "ERR");
    if (!ok) {
      const CKSString text =
          CKSString::Sprintf("bad-session-event(%s->%s)", ks_session_state_name(old), ks_session_state_name(state));
      ks_log(KS_LOG_WARN, "CTRL:session(%d):%s\n", call_id, text.GetString());
      record->AddCtrlError(text);
    } else {
      // Only an allowed step can end a wait. A negative m_wait_call accepts the event of whichever
      // call reaches the state.
      answer_wait = m_wait_state >= 0 && next == m_wait_state && (m_wait_call < 0 || m_wait_call == call_id);
    }
  }
  if (!answer_wait) return;
  delete_timer(&m_wait_timer);
  // The order is fixed: WaitReply compares with m_wait_state, and "ref" is read from m_pending, so
  // both must happen before ClearWait resets them.
  XKVList* reply = WaitReply(call_id);
  int flag = 0;
  XKVPair* ref = m_pending ? xkvlist_find(m_pending, "ref", &flag) : nullptr;
  if (ref) xkvlist_append_pair(reply, xkvpair_copy(ref));
  ClearWait();
  SendReply(reply);
}

XKVList* KSeptCTRL::WaitSE(int call_id, XKVList* command) {
  int flag = 0;
  const char* name = command ? xkvlist_get_string(command, "st", &flag) : nullptr;
  const int state = name ? ks_session_state_from_name(name) : 0;
  if (state <= 0) return reply_status(400, "bad state");
  // Only one wait can be open per link, because its state, call and timer are single fields. A
  // second one is refused with 491 and leaves the first as it is.
  if (m_wait_state >= 0) return reply_status(491, "busy");
  // Set before the record is checked, as WaitReply needs m_wait_state even when the state has
  // already been reached and the answer is immediate.
  m_wait_state = state;
  m_wait_call = call_id;
  bool reached = false;
  {
    SmSIPhistoryLock lock;
    SmSIPhistory* record = SmSIPhistory::Find(call_id);
    reached = record && record->CtrlState() == state;
  }
  if (reached) {
    XKVList* reply = WaitReply(call_id);
    ClearWait();
    return reply;
  }
  // The command is copied because OnLine frees it after this reply, while its "ref" is needed
  // again for the final answer. The controller thus gets 100 now and a second reply later.
  m_pending = xkvlist_copy(command);
  m_wait_timer = conn_set_timer(kWaitMs, &KSeptCTRL::OnWaitTimer, this);
  return reply_status(100, "waiting");
}

XKVList* KSeptCTRL::WaitReply(int call_id) {
  SmSIPhistoryLock lock;
  SmSIPhistory* record = SmSIPhistory::Find(call_id);
  const int recorded = record ? record->CtrlState() : -1;
  const CKSString errors = record ? record->CtrlErrors() : CKSString();
  XKVList* reply = xkvlist_new();
  // Code 200 needs both the awaited state and a clean error list. A call that is connected as
  // awaited but went through a disallowed step gets 409, with the collected texts under "err".
  xkvlist_append_pair(reply, xkvpair_new_empty_ikey(recorded == m_wait_state && errors.IsEmpty() ? 200 : 409));
  xkvlist_add_int(reply, "id", call_id);
  xkvlist_add_string(reply, "st", ks_session_state_name(recorded));
  if (!errors.IsEmpty()) xkvlist_add_string(reply, "err", errors);
  // The errors have now been reported, so they are cleared and the next wait on this call starts
  // without them.
  if (record) record->ClearCtrlErrors();
  return reply;
}

// Setting m_wait_state to -1 is what lets WaitSE accept a new wait.
void KSeptCTRL::ClearWait() {
  delete_timer(&m_wait_timer);
  m_wait_state = -1;
  m_wait_call = -1;
  if (m_pending) xkvlist_free(m_pending);
  m_pending = nullptr;
}

void KSeptCTRL::OnWaitTimer(void* data) {
  KSeptCTRL* link = static_cast<KSeptCTRL*>(data);
  link->m_wait_timer = 0;
  bool exists = false;
  {
    SmSIPhistoryLock lock;
    exists = SmSIPhistory::Find(link->m_wait_call) != nullptr;
  }
  // If the call still has a record, the answer describes its present state, usually as 409 because
  // the awaited one was not reached. Without a record it is a plain 408.
  XKVList* reply = exists ? link->WaitReply(link->m_wait_call) : reply_status(408, "timeout");
  int flag = 0;
  XKVPair* ref = link->m_pending ? xkvlist_find(link->m_pending, "ref", &flag) : nullptr;
  if (ref) xkvlist_append_pair(reply, xkvpair_copy(ref));
  link->ClearWait();
  link->SendReply(reply);
}

// Used for logging in both directions. Text that does not start with a parenthesis is returned
// unchanged.
CKSString ks_ctrl_masked(const char* line) {
  if (!line) return CKSString();
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '(') return CKSString(line);
  XKVList* list = xkvlist_from_text(line);
  if (!list) return CKSString(line);
  // The list is written back as text only if something was masked; otherwise the log shows the
  // line exactly as it was spelled.
  CKSString r = mask_list(list) ? text_of(list) : CKSString(line);
  xkvlist_free(list);
  return r;
}
