/*
 * Carries log records from the server to a management connection, with a spool in between. Write
 * packs a record and pushes it; SendPending, run from a repeating timer, pops the bytes and sends
 * them once OnSetup has marked the connection ready. Connecting goes from timer to timer: Start
 * arms the first, Connect asks TMCManager for an asynchronous connection, and a refusal or OnLost
 * arms the next try. Timers hold a bare output pointer, so Close and the destructor delete them
 * before disconnecting. The server lock is released around these calls and taken by callbacks that
 * write messages.
 */
#include "TLogNetOutput.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "TMCManager.h"
#include "common2/src/base/KCMessage.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"
#include "common2/src/conn/instance/ConnTimerEntry.h"
#include "log/TLogRecord.h"
#include "log/TLogServer.h"
#include "log/log_codes.h"
#include "log/log_diagnostics.h"
#include "log/log_output_factory.h"
#include "log/log_server_params.h"

namespace {

const char kNetServerKind[] = "Relion server";
const char kNetTimerName[] = "logNetOutput";

// Releases the server lock held by this thread for the scope, and takes it again.
class NetServerUnlocked {
 public:
  // The depth is read before the first Unlock, because a recursive lock held twice needs two
  // Unlocks to be free and two Locks to be restored. A null server gives depth 0 and both loops do
  // nothing.
  explicit NetServerUnlocked(TLogServer* server) : m_server(server), m_depth(server ? server->m_lock_depth : 0) {
    for (int i = 0; i < m_depth; ++i) m_server->Unlock();
  }
  ~NetServerUnlocked() {
    for (int i = 0; i < m_depth; ++i) m_server->Lock();
  }

 private:
  TLogServer* m_server;
  int m_depth;
};

// Holds the server lock for a message written from the connection library's thread:
// writing runs under the lock everywhere else, and the lock is recursive.
class NetServerLocked {
 public:
  explicit NetServerLocked(TLogServer* server) : m_server(server) {
    if (m_server) m_server->Lock();
  }
  ~NetServerLocked() {
    if (m_server) m_server->Unlock();
  }

 private:
  TLogServer* m_server;
};

// The output a timer event names, or null.
TLogNetOutput* net_output_of(CONN_EVENT* event) {
  // The id is the pointer AddTimer stored from a TLogNetOutput*, so it must be read back as that
  // same type: with two base classes, a pointer to a base can have another address.
  return reinterpret_cast<TLogNetOutput*>(static_cast<intptr_t>(event->id));
}

// xkvlist_set_string replaces only.
void net_put_text(XKVList* list, const char* key, const char* text) {
  if (xkvlist_set_string(list, key, text) != 1) xkvlist_add_string(list, key, text);
}

// Keys whose values a log line never shows.
bool net_is_secret(const char* key) {
  return key && (strcasecmp(key, "certificate-key") == 0 || strcasestr(key, "password") != nullptr);
}

// The list with every secret value, also in nested lists, replaced by "*****"; a pair
// that cannot be replaced is dropped.
void net_mask_secrets(XKVList* list) {
  XKVPair* p = list ? list->first : nullptr;
  while (p) {
    // Read before the pair is touched: replacing or removing p may leave it unusable for stepping
    // on.
    XKVPair* next = p->next;
    const unsigned kind = (p->type >> 4) & 7u;
    if (kind == XKV_KEY_TEXT && (p->type & 0xFu) == XKV_LIST) {
      net_mask_secrets(p->value.list);
    } else if (kind == XKV_KEY_TEXT && net_is_secret(p->key)) {
      XKVPair* masked = xkvpair_new_string(p->key, "*****");
      if (!masked || xkvlist_replace_pair(list, p, masked) != 1) xkvlist_remove_pair(list, p);
    }
    p = next;
  }
}

}  // namespace

TLogNetOutput::TLogNetOutput(TLogServer* server, const TLogOutputEntry* entry)
    : TLogOutput(server, entry),
      m_handle(TMC_INVALID_HANDLE),
      m_state(LOG_NET_NOT_CONNECTED),
      m_spool(new (std::nothrow) TLogNetSpool()),
      m_params(nullptr),
      m_cluster_id(-1),
      m_index(0),
      m_port(0),
      m_attempts_per_server(1),
      m_reconnect_timeout_ms(LOG_NET_TIMEOUT_MIN_MS),
      m_attempts(0),
      m_switched(0),
      m_connect_timer(0),
      m_send_timer(0),
      m_reconnect_timer(0),
      m_sent_on_connection(0) {
  m_host[0] = 0;
  m_server_name[0] = 0;
  char path[CKSPOOL_BASE_MAX];
  if (server) server->SpoolPath(path, sizeof path, "lognet");
  else snprintf(path, sizeof path, "lognet");
  if (m_spool && m_spool->Init(LOG_NET_SPOOL_ELEMENTS, path, LOG_NET_SPOOL_FLAGS) != 0) {
    delete m_spool;
    m_spool = nullptr;
  }
}

TLogNetOutput::~TLogNetOutput() {
  {
    // The inner block ends the unlocked stretch before the spool and the parameters are freed. The
    // timers go first, since one firing later would use a deleted output.
    NetServerUnlocked unlocked(m_server);
    DeleteTimer(&m_send_timer);
    DeleteTimer(&m_reconnect_timer);
    DeleteTimer(&m_connect_timer);
    // A connection in any state goes: its proxy must not keep this consumer.
    Disconnect();
  }
  if (m_spool) {
    m_spool->Clear();
    delete m_spool;
  }
  if (m_params) kvlist_free(m_params);
}

void TLogNetOutput::Dispose(int) { delete this; }

// Arms a timer that carries this object's address in its id, split into halves: 0x0000000500000010
// gives id_low 0x10 and id_high 0x5. An answer of 1000 or more from ConnAddTimer is a failure and
// returns 0, the value the timer fields use for no timer.
uint32_t TLogNetOutput::AddTimer(int milliseconds, conn_event_proc_t callback) {
  CONN_TIMER_INFO info = {};
  info.name = kNetTimerName;
  const uint64_t self = uint64_t(reinterpret_cast<uintptr_t>(this));
  info.id_low = uint32_t(self);
  info.id_high = uint32_t(self >> 32);
  uint32_t id = 0;
  if (ConnAddTimer(&info, callback, milliseconds, &id) >= 1000) return 0;
  return id;
}

void TLogNetOutput::DeleteTimer(uint32_t* id) {
  if (*id) ConnDeleteTimer(id);
  *id = 0;
}

void TLogNetOutput::RefreshParams() {
  const TKVList* current = m_server ? m_server->GetPeerParams() : nullptr;
  if (!log_server_params_differ(current, m_params)) return;
  if (m_params) kvlist_free(m_params);
  m_params = current ? kvlist_copy(current) : nullptr;
}

// Begins a fresh round at the primary server. Nothing is connected here: the short timer makes
// Connect run from a timer callback, outside the caller's lock.
int TLogNetOutput::Start() {
  RefreshParams();
  m_attempts = 0;
  m_switched = 0;
  m_index = 0;
  m_mask &= ~1u;  // Debug: free text and raw bytes never go to the network
  if (!m_spool) return LOG_ERR_NO_MEMORY;
  NetServerUnlocked unlocked(m_server);
  DeleteTimer(&m_connect_timer);
  m_connect_timer = AddTimer(LOG_NET_CONNECT_DELAY_MS, &TLogNetOutput::OnConnectTimer);
  return 0;
}

// Applies changed settings in one of three ways. Different server parameters restart the
// connection from the primary; equal ones keep it and pass the transport parameters on to a live
// handle; none at all close it and set the mask to 0.
int TLogNetOutput::Open(const TLogOutputEntry* entry) {
  const int r = TLogOutput::ApplyEntry(entry);
  if (r != 0) return r;
  m_mask &= ~1u;
  const TKVList* current = m_server ? m_server->GetPeerParams() : nullptr;
  if (current) {
    if (log_server_params_differ(current, m_params)) {
      RefreshParams();
      Close();
      Start();
    } else if (m_handle != TMC_INVALID_HANDLE && m_handle != 0 && m_server->GetTransportParams()) {
      conn_configure_protocol(m_handle, m_server->GetTransportParams());
    }
    return 0;
  }
  if (m_params) kvlist_free(m_params);
  m_params = nullptr;
  if (m_server) m_server->WriteMessage(9900, "Network output disabled, cluster undefined");
  Close();
  m_mask = 0;
  return 0;
}

// The state changes before the close, so a record delivered while closing does not find
// LOG_NET_READY. Both 0 and TMC_INVALID_HANDLE mean no connection.
void TLogNetOutput::Disconnect() {
  m_state = LOG_NET_NOT_CONNECTED;
  if (m_handle != 0 && m_handle != TMC_INVALID_HANDLE) tmc_close_server(m_handle);
  m_handle = 0;
}

// The spool is left alone, so records still waiting can be sent after a later Start has connected.
int TLogNetOutput::Close() {
  NetServerUnlocked unlocked(m_server);
  DeleteTimer(&m_send_timer);
  DeleteTimer(&m_reconnect_timer);
  DeleteTimer(&m_connect_timer);
  Disconnect();
  return 0;
}

int TLogNetOutput::Write(const TLogRecord& record) {
  unsigned char buffer[LOG_NET_PACK_BUFFER];
  KCMessage message(0, buffer, sizeof buffer);
  log_record_pack(const_cast<TLogRecord*>(&record), &message);
  const int length = int(message.used());
  if (length < 1) return LOG_ERR_FAILED;
  if (!m_spool) return LOG_ERR_NO_MEMORY;
  void* copy = malloc(size_t(length));
  if (!copy) return LOG_ERR_NO_MEMORY;
  memcpy(copy, message.buffer(), size_t(length));
  TKSSQueuePackedData element = {length, copy};
  // A refused element is freed by the spool.
  return m_spool->Push(element) == 0 ? 0 : LOG_ERR_NO_MEMORY;
}

// With keep, reloads the settings of the current server; without it, steps to the next one first.
// With two servers m_index goes 0, 1, 0; with one it stays 0. Each step raises m_switched, even
// with one server, and the connection attempt messages stop once it reaches ServerCount.
void TLogNetOutput::ChooseServer(bool keep) {
  if (!keep) {
    if (m_index < ServerCount() - 1) ++m_index;
    else m_index = 0;
    ++m_switched;
  }
  TLogServerParams servers;
  log_read_server_params(&servers, m_params);
  const TLogServerParamsHalf& s = m_index == 0 ? servers.primary : servers.backup;
  snprintf(m_host, sizeof m_host, "%s", s.host ? s.host : "");
  snprintf(m_server_name, sizeof m_server_name, "%s", s.name ? s.name : "");
  m_port = s.port;
  m_attempts_per_server = s.reconnect_attempts >= 1 && s.reconnect_attempts <= LOG_NET_ATTEMPTS_MAX
                              ? s.reconnect_attempts
                              : 1;
  // Seconds become milliseconds in 64 bits, so a large value cannot wrap into the valid range. 30
  // gives 30000; 0 and 100000 (100000000 ms, above the maximum) both give 1000.
  const int64_t ms = int64_t(s.reconnect_timeout) * 1000;
  m_reconnect_timeout_ms = ms >= LOG_NET_TIMEOUT_MIN_MS && ms <= LOG_NET_TIMEOUT_MAX_MS ? int(ms) : LOG_NET_TIMEOUT_MIN_MS;
}

int TLogNetOutput::ServerCount() const {
  TLogServerParams s;
  log_read_server_params(&s, m_params);
  if (s.backup.dbid || (s.backup.host && s.backup.port)) return 2;
  if (s.primary.dbid || (s.primary.host && s.primary.port)) return 1;
  return 0;
}

XKVList* TLogNetOutput::ReadOptions() {
  XKVList* params = m_server ? m_server->GetTransportParams() : nullptr;
  int found = 0;
  XKVList* transport = params ? xkvlist_get_list(params, "transport", &found) : nullptr;
  if (!transport) return params;
  const char* port = xkvlist_get_string(transport, m_index == 1 ? "backup-port" : "primary-port", &found);
  net_put_text(transport, "port", found == 1 && port ? port : "");
  return params;
}

void TLogNetOutput::WriteConnectionMessage(int id, const char* reason) {
  if (!m_server) return;
  NetServerLocked locked(m_server);
  if (reason) m_server->WriteMessage(id, kNetServerKind, m_server_name, m_host, m_port, reason);
  else m_server->WriteMessage(id, kNetServerKind, m_server_name, m_host, m_port);
}

// Reports once for each server, at its last attempt and only in the first round. With two servers
// and 3 attempts each, it writes at the third failure on the primary (m_switched 0) and on the
// backup (m_switched 1), then stays quiet from m_switched 2 until OnSetup or Start resets the
// counters.
void TLogNetOutput::CannotConnectMessage() {
  if (m_switched >= ServerCount() || m_attempts != m_attempts_per_server) return;
  char reason[16];
  snprintf(reason, sizeof reason, "%d", conn_current_reason());
  WriteConnectionMessage(4502, reason);
}

void TLogNetOutput::ArmReconnect() {
  // Only one reconnect timer may be pending: overwriting the id of a running one would leave it
  // impossible to delete.
  if (m_reconnect_timer) {
    log_stderr_printf("delete timer reconnect_timer_id\n");
    DeleteTimer(&m_reconnect_timer);
  }
  m_reconnect_timer = AddTimer(m_reconnect_timeout_ms, &TLogNetOutput::OnReconnectTimer);
}

int TLogNetOutput::Connect() {
  ChooseServer(true);
  XKVList* options = ReadOptions();
  TMCManager* manager = tmc_manager_instance();
  // In asynchronous mode a positive handle only means that the attempt has begun; OnSetup or
  // OnLost brings the outcome. A refusal gives no handle to wait on, so the branch below reports
  // it and arms the next try itself.
  const int handle = manager ? manager->AddServer(m_host, m_port, this, TMC_MODE_ASYNC, options) : -1;
  // Counted first, so that the last attempt on a server is the one that reports.
  const bool first_attempt = m_attempts == 0;
  ++m_attempts;
  if (handle <= 0) {
    CannotConnectMessage();
    ArmReconnect();
  } else {
    m_handle = handle;
    if (first_attempt && m_switched < ServerCount()) WriteConnectionMessage(4500);
  }
  return 0;
}

int TLogNetOutput::OnConnectTimer(CONN_EVENT* event) {
  if (!event || event->event != LOG_TIMER_EVENT) return LOG_ERR_TIMER_ARG;
  TLogNetOutput* self = net_output_of(event);
  if (!self) {
    fprintf(stderr, "Wrong output info\n");
    return 0;
  }
  self->m_connect_timer = 0;
  self->Connect();
  XKVList* params = self->m_server ? self->m_server->GetTransportParams() : nullptr;
  if (params) {
    // Certificate keys and passwords stay out of the log.
    XKVList* shown = xkvlist_copy_linked(params);
    net_mask_secrets(shown);
    char* text = shown ? xkvlist_to_text(shown) : nullptr;
    if (shown) xkvlist_free(shown);
    // 9900 carries one text: the line is made here.
    static const char kHead[] = "Connection to Relion Server protocol parameters:\n";
    // sizeof kHead already counts the closing zero, so a text of 10 characters needs exactly
    // sizeof kHead + 10 bytes.
    const size_t n = sizeof kHead + (text ? strlen(text) : 0);
    if (char* line = static_cast<char*>(malloc(n))) {
      snprintf(line, n, "%s%s", kHead, text ? text : "");
      NetServerLocked locked(self->m_server);
      self->m_server->WriteMessage(9900, line);
      free(line);
    }
    free(text);
  }
  return 0;
}

int TLogNetOutput::OnReconnectTimer(CONN_EVENT* event) {
  if (!event || event->event != LOG_TIMER_EVENT) return LOG_ERR_TIMER_ARG;
  TLogNetOutput* self = net_output_of(event);
  if (!self) {
    fprintf(stderr, "Wrong output info\n");
    return 0;
  }
  self->m_reconnect_timer = 0;
  if (self->m_attempts >= self->m_attempts_per_server) {
    self->ChooseServer(false);
    self->m_attempts = 0;
  }
  self->Connect();
  return 0;
}

int TLogNetOutput::OnOutTimer(CONN_EVENT* event) {
  if (!event || event->event != LOG_TIMER_EVENT) return LOG_ERR_TIMER_ARG;
  TLogNetOutput* self = net_output_of(event);
  if (!self) return 0;
  self->m_send_timer = 0;
  // SendPending arms the next timer itself. When the connection is not ready it returns early,
  // which ends the chain until OnSetup starts it again.
  self->SendPending(0);
  return 0;
}

void TLogNetOutput::OnRecord(TMCRecord* record) {
  if (!record) return;
  switch (record->type) {
    case TMC_TYPE_SETUP: OnSetup(record); break;
    case TMC_TYPE_LOST: OnLost(record); break;
    case TMC_TYPE_CLOSED: Discard(record); break;
    default: tmc_record_free(record); break;
  }
}

void TLogNetOutput::OnSetup(TMCRecord* record) {
  m_state = LOG_NET_READY;
  m_sent_on_connection = 0;
  DeleteTimer(&m_send_timer);
  m_send_timer = AddTimer(LOG_NET_SEND_PERIOD_MS, &TLogNetOutput::OnOutTimer);
  WriteConnectionMessage(4503);
  // Resetting the counters lets the next loss start a new round with messages. m_index stays, so
  // that round begins with the server that just answered.
  m_switched = 0;
  m_attempts = 0;
  tmc_record_free(record);
}

// Serves both a broken connection and an attempt that never became ready; the previous state picks
// the message. m_handle is cleared before the close, so anything that runs during it sees no
// connection here.
void TLogNetOutput::OnLost(TMCRecord* record) {
  const int old = m_state;
  m_state = LOG_NET_LOST;
  DeleteTimer(&m_send_timer);
  if (old == LOG_NET_READY) WriteConnectionMessage(4504);
  else CannotConnectMessage();
  ArmReconnect();
  tmc_record_free(record);
  const int handle = m_handle;
  m_handle = 0;
  if (handle != 0 && handle != TMC_INVALID_HANDLE) tmc_close_server(handle);
}

void TLogNetOutput::Discard(TMCRecord* record) { tmc_record_free(record); }

void TLogNetOutput::SendPending(int flush) {
  if (m_state != LOG_NET_READY || !m_spool) return;
  int taken = 0;
  // The limit is tested before each element, so a pass can exceed it by the last one: at 9900
  // bytes a 300-byte record is still taken, making 10200. A nonzero flush ignores the limit and
  // goes on until the spool is empty.
  while (m_spool->Count() > 0 && (taken < LOG_NET_SEND_PASS_BYTES || flush)) {
    TKSSQueuePackedData element = {0, nullptr};
    if (m_spool->Pop(&element) != 0 || !element.data) continue;
    if (element.length > 0) {
      taken += element.length;
      TLogRecord record;
      memset(&record, 0, sizeof record);
      // Unpacking serves to fill value1 and value2; the payload is the packed bytes themselves.
      // Bytes that do not unpack are freed unsent.
      if (log_record_unpack(&record, element.data, element.length) == 0) {
        TMCRecord* r = tmc_record_new();
        if (r) {
          r->type = TMC_TYPE_LOG_RECORD;
          r->sender = m_server ? m_server->m_app_dbid : 0;
          r->flags = TMC_FLAG_VALUE1 | TMC_FLAG_VALUE2;
          r->value1 = int32_t(record.app_dbid);
          r->value2 = record.message_id;
          r->payload = element.data;
          r->payload_length = element.length;
          tmc_send_record(m_handle, r);
          ++m_sent_on_connection;
          r->payload = nullptr;  // the bytes are freed below
          r->payload_length = 0;
          tmc_record_free(r);
        }
        log_record_release(&record);
      }
    }
    free(element.data);
  }
  if (m_send_timer) {
    log_stderr_printf("delete timer out_timer_id\n");
    DeleteTimer(&m_send_timer);
  }
  // Armed after the pass, also when the spool was empty. Passes of about 10000 bytes every 100 ms
  // give roughly 100000 bytes a second at most, unless flush is set.
  m_send_timer = AddTimer(LOG_NET_SEND_PERIOD_MS, &TLogNetOutput::OnOutTimer);
}

int TLogNetOutputFactory::create(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) {
  if (!output) return LOG_ERR_BAD_ARGUMENT;
  *output = nullptr;
  TLogNetOutput* o = new (std::nothrow) TLogNetOutput(server, entry);
  if (!o) return LOG_ERR_NO_MEMORY;
  if (o->Start() != 0) {
    delete o;
    return LOG_NET_NOT_STARTED;
  }
  *output = o;
  return 0;
}

extern "C" int log_net_output_register(void) {
  TLogOutputFactory* f = new (std::nothrow) TLogNetOutputFactory();
  if (!f) return LOG_ERR_NO_MEMORY;
  // An answer of 0 means the factory was taken over; otherwise it still belongs to this function
  // and is deleted.
  if (log_replace_output_factory(f) != 0) delete f;
  return 0;
}

namespace {
// Linked in with the network output: from then on "network" names it.
const int g_network_registered = log_net_output_register();
}  // namespace
