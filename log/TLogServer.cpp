/*
 * Runs the log server's life: start-up, configuration, option changes, the set of outputs, level
 * reassignment, the banner, timers and shutdown. An options list is copied into the server, its
 * sections are read, and ApplyOptions turns them into a table of wanted outputs that is matched
 * against the live list. The level masks are then recomputed from the outputs that remain. Outputs
 * are changed only while the writer is paused, and timer callbacks find the server through its
 * handle. logInitServer comes before any configuration, and FinalRelease undoes it.
 */
#include "TLogServer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "common2/src/base/KCMessage.h"
#include "KLogProxy.h"
#include "TLogWindow.h"
#include "ks_stub.h"
#include "common2/src/base/xkvlist.h"
#include "log_server_params.h"
#include "log_api.h"
#include "log_builtin_messages.h"
#include "log_clock.h"
#include "log_diagnostics.h"
#include "log_format_engine.h"
#include "log_handle_table.h"
#include "log_level_names.h"
#include "log_options_merge.h"
#include "log_output_factory.h"
#include "platform/hostinfo/plat_hostinfo.h"
#include "log_codes.h"

namespace {

}  // namespace

// Sets defaults, the lock and the start time only; events, queue, handle and catalogue wait for
// logInitServer. The reference count starts at 0, so the creator has to call AddRef itself.
TLogServer::TLogServer()
    : m_handle(0), m_state(0), m_initial_config(1), m_refs(0), m_start_time(0),
      m_banner_title(nullptr), m_event_source_registered(0), m_app_options(nullptr),
      m_log_section(nullptr), m_log_extended(nullptr), m_peer_params(nullptr),
      m_transport_params(nullptr), m_properties(nullptr), m_verbose_level(0), m_server_mask(0),
      m_effective_mask(0), m_no_memory_mapping(0), m_buffering(1), m_expire_files(-1),
      m_expire_days(-1), m_share_expire(1), m_segment_on(0), m_segment_bytes(0),
      m_segment_hours(0), m_spool_changes(0), m_thread_wanted(0), m_throttle_threshold(0),
      m_throttle_period(30), m_recovery_timeout(30), m_keep_startup_file(0),
      m_keep_startup_taken(0), m_memory_storage_size(2097152), m_compatible_priority(0),
      m_print_attributes(0), m_check_point(0), m_reassign_disabled(0),
      m_memory_on_network_drive(0), m_outputs(nullptr), m_entries(nullptr), m_entry_count(0),
      m_reassign(nullptr), m_reassign_count(0), m_reassign_allocated(0), m_loaded_file_count(0),
      m_common_result(9), m_message_result(9), m_flush_timer(0), m_check_point_timer(0),
      m_startup(nullptr), m_pool(nullptr), m_req_threshold(0), m_req_period(30), m_req_pause(0),
      m_pause_depth(0),
      m_writer_thread_id(0), m_thread(nullptr), m_writer_idle(LOG_WRITER_BUSY), m_lock_depth(0) {
  strcpy(m_tag, "LogServer");
  strcpy(m_version, "7.1.000");
  m_app_version[0] = 0;
  m_spool[0] = m_snapshot[0] = m_memory_dir[0] = m_message_file[0] = m_event_log_host[0] = 0;
  for (char*& f : m_loaded_files) f = nullptr;
  m_writer.server = this;
  m_writer.stop_state = 0;
  m_writer.threshold = 0;
  m_writer.period = 30;
  m_writer.pause = 0;
  m_writer.changed = 0;
  m_writer.stopped = 0;
  m_writer.paused_ack = 0;
  cmn_cs_init(&m_lock, CMN_DEFAULT_SPIN_COUNT);
  int32_t us = 0;
  log_clock_now(&m_start_time, &us);
}

TLogServer::~TLogServer() {
  // After Release this is already done: FinalRelease leaves state 0 and an empty output list, so
  // the shutdown does not run twice.
  if (m_state != 0 || m_outputs) FinalRelease();
  delete m_pool;
  m_queue.Clear();
  free(m_reassign);
  free(m_entries);
  for (char* f : m_loaded_files) free(f);
  cmn_cs_delete(&m_lock);
}

void TLogServer::Lock() {
  cmn_cs_enter(&m_lock);
  // The depth is changed while the lock is held. AddTimer and DeleteTimer read it to know how many
  // levels they must give up.
  ++m_lock_depth;
}

void TLogServer::Unlock() {
  --m_lock_depth;
  cmn_cs_leave(&m_lock);
}

int TLogServer::QueryInterface(const KGUID& iid, void** out) {
  if (!out) return 0;
  if (iid == IID_TLogServer) {
    AddRef();
    *out = static_cast<IKUnknown*>(this);
    return 0;
  }
  // The caller gets a new proxy object, not the server, and a failed allocation is answered like
  // an unknown interface.
  if (iid == IID_IKLog) {
    // The proxy writes through the handle; the server's own count stays as it is.
    KLogProxy* proxy = new (std::nothrow) KLogProxy(m_handle);
    if (!proxy) return LOG_E_NOINTERFACE;
    *out = static_cast<IKLog*>(proxy);
    return 0;
  }
  return LOG_E_NOINTERFACE;
}

int TLogServer::AddRef() { return ++m_refs; }

int TLogServer::Release() {
  const int n = --m_refs;
  // A count of zero or below destroys the server, so the object must not be used after a return of
  // 0.
  if (n > 0) return n;
  FinalRelease();
  delete this;
  return 0;
}

// Expects a non-null application and keeps copies of its name and options. The old options list is
// freed here while m_log_extended may still point into it, so ReadLogExtended has to follow before
// extended options are read again.
void TLogServer::SetApplication(const TLogApplication* app) {
  snprintf(m_app_name, sizeof m_app_name, "%s", app->name ? app->name : "");
  m_app_type = app->type;
  m_app_dbid = app->dbid;
  if (m_app_options) kvlist_free(m_app_options);
  m_app_options = app->options ? kvlist_copy(app->options) : nullptr;
}

namespace {
// Finds the first sublist of that name, ignoring case. The result points into the given list and
// lives no longer than that list.
const TKVList* nested(const TKVList* list, const char* key) {
  if (!list) return nullptr;
  for (TKVPair* p = list->first; p; p = p->next)
    if (p->type == KVLIST_LIST && strcasecmp(p->key, key) == 0)
      return static_cast<const TKVList*>(p->value);
  return nullptr;
}
}  // namespace

int TLogServer::logInitServer(const TLogApplication* app, const TKVList* peer_params,
                              const char* message_file, const char* version,
                              const char* app_version) {
  if (!app) return LOG_ERR_BAD_ARGUMENT;
  m_wakeup.Create(false, false);
  m_stopped.Create(false, false);
  m_queue.Init(LOG_WRITER_QUEUE_SIZE);
  if (!m_properties) m_properties = kvlist_new();
  if (!m_packer) log_attr_packer_create(&m_packer);
  if (!plat::host_name(m_host_name, sizeof m_host_name)) {
    strcpy(m_host_name, "localhost");
    log_stderr_printf("logInitServer: Can't init host name, network layer not initalized\n");
  }
  SetApplication(app);
  if (m_app_type == 43)
    m_event_source_registered = log_register_event_source(m_app_name, nullptr, "") ? 1 : 0;
  // The handle is needed before the first timer is added, because timers carry it as their
  // callback data.
  m_handle = log_handle_alloc(this);
  // The field goes back to 0, and the state is still 0, so destruction does not run FinalRelease
  // on account of the state.
  if (m_handle < 0) {
    m_handle = 0;
    return LOG_ERR_NO_HANDLE;
  }
  const TKVList* section = nested(m_app_options, "log");
  snprintf(m_version, sizeof m_version, "%s", version ? version : "7.1.000");
  snprintf(m_app_version, sizeof m_app_version, "%s", app_version ? app_version : "");
  m_catalogue.folder = m_app_directory;
  m_common_result = log_catalogue_load(&m_catalogue, "common.lms", m_version);
  // Without a usable common.lms the built-in message set takes its place, and the result kept is
  // that of the fallback.
  if (m_common_result != 0) m_common_result = lms_register_builtin_set(&m_catalogue);
  snprintf(m_message_file, sizeof m_message_file, "%.254s", message_file ? message_file : "");
  SetOptionDefaults(section);
  m_state = 1;
  ReadTransportParams(app, peer_params, nullptr);
  // Start-up messages are queued only when a "log" section is there to create outputs for them.
  // Without one the initial phase stays open, and the first Configure or UpdateOptions opens the
  // queue.
  if (section) CreateStartupQueue();
  AddTimer("logFlush", log_flush_timer, 1000, &m_flush_timer);
  ApplyOptions(section);
  ReadLogExtended(nested(m_app_options, "log-extended"));
  if (section) {
    FlushStartupQueue();
    m_initial_config = 0;
  }
  // Written last, when the options are applied and the outputs named in them have been created.
  WriteMessage(4100);
  return 0;
}

// Order matters: the new options are copied first, then everything that points into them is looked
// up again, and the outputs are rebuilt last. The result is that of ApplyOptions.
int TLogServer::Configure(const TLogApplication* app, const TKVList* peer_params, const void* extra) {
  if (!app || !app->name) return LOG_ERR_NO_HANDLE;
  if (m_initial_config) CreateStartupQueue();
  SetApplication(app);
  const TKVList* section = nested(m_app_options, "log");
  ReadTransportParams(app, peer_params, extra);
  ReadLogExtended(nested(m_app_options, "log-extended"));
  const int result = ApplyOptions(section);
  // A first configuration with a "log" section ends the initial phase. Without the section the
  // queue is still emptied, but the phase stays open and the next call starts a new queue.
  if (m_initial_config && section) {
    FlushStartupQueue();
    m_initial_config = 0;
  } else if (m_startup) {
    FlushStartupQueue();
  }
  return result;
}

// Null changes simply apply the current options again. Otherwise additions are merged first, then
// deletions, then changed values.
int TLogServer::UpdateOptions(const TLogOptionChanges* changes) {
  if (m_initial_config) CreateStartupQueue();
  if (changes) {
    if (changes->added) log_options_merge_added(&m_app_options, changes->added->options);
    log_options_merge_deleted(&m_app_options, changes->deleted);
    log_options_merge_changed(&m_app_options, changes->changed);
  }
  // Looked up after the merges, since they are given the address of the list pointer and may alter
  // the list the section belongs to.
  const TKVList* section = nested(m_app_options, "log");
  ReadLogExtended(nested(m_app_options, "log-extended"));
  const int result = ApplyOptions(section);
  if (m_initial_config && section) {
    FlushStartupQueue();
    m_initial_config = 0;
  } else if (m_startup) {
    FlushStartupQueue();
  }
  return result;
}

namespace {

// The TLS settings copied into the transport list, in this order.
const char* const kSecuritySettings[] = {"certificate", "certificate-key", "trusted-ca",
                                         "crl", "tls-mutual", "tls-target-name-check",
                                         "cipher-list", "client-auth", "sec-protocol"};

// The "transport" sublist of the transport list, made when absent.
XKVList* transport_sublist(XKVList* list) {
  int found = 0;
  XKVList* nested = xkvlist_get_list(list, "transport", &found);
  if (nested) return nested;
  nested = xkvlist_new();
  if (!nested) return nullptr;
  // A result other than 1 means the parent did not take the new list, so it is freed here. On
  // success callers reach it through the parent and do not free it.
  if (xkvlist_add_list_ref(list, "transport", nested) != 1) {
    xkvlist_free(nested);
    return nullptr;
  }
  return nested;
}

// Copies text values only; a setting that is missing or of another type is passed over, as is a
// missing "security" section.
void copy_security(const TKVList* options, XKVList* transport) {
  const TKVList* security = nested(options, "security");
  if (!security || !transport) return;
  for (const char* key : kSecuritySettings) {
    TKVPair* p = kvlist_find_typed(security, key, KVLIST_TEXT, nullptr);
    if (p) xkvlist_add_string(transport, key, static_cast<const char*>(p->value));
  }
}

const TLogAppRecord* find_app_record(const TLogAppRecordList* records, int32_t dbid) {
  // A dbid of 0 means no server is named, so it never matches a record.
  if (!records || !records->records || dbid == 0) return nullptr;
  for (int32_t i = 0; i < records->count; ++i)
    if (records->records[i].dbid == dbid) return &records->records[i];
  return nullptr;
}

}  // namespace

// Rebuilds the transport options from scratch at each call, while the copy of the peer parameters
// is replaced only when they differ. The base is the option list of the primary server's record,
// or of the backup's when the primary has none. With neither there is nothing to extend, and the
// answer is still 0.
int TLogServer::ReadTransportParams(const TLogApplication* app, const TKVList* peer_params,
                                    const void* extra) {
  if (log_server_params_differ(peer_params, m_peer_params)) {
    if (m_peer_params) kvlist_free(m_peer_params);
    m_peer_params = peer_params ? kvlist_copy(peer_params) : nullptr;
  }
  if (m_transport_params) xkvlist_free(m_transport_params);
  m_transport_params = nullptr;
  TLogServerParams servers;
  log_read_server_params(&servers, m_peer_params);
  if (app && app->applications) {
    const TLogAppRecord* record = find_app_record(app->applications, servers.primary.dbid);
    if (!record) record = find_app_record(app->applications, servers.backup.dbid);
    if (record) m_transport_params = ks_stub_get_options(record);
  }
  if (!m_transport_params) return 0;
  const char* wanted = servers.primary.transport_params;
  if (wanted && strstr(wanted, "tls=1")) {
    XKVList* transport = transport_sublist(m_transport_params);
    if (transport) {
      // Setting works on an existing key; when it does not report 1, the key is added instead.
      if (xkvlist_set_string(transport, "tls", "1") != 1) xkvlist_add_string(transport, "tls", "1");
      ReadSecurityParams(app, transport);
      ReadExtraSecurityParams(extra, transport);
    }
  }
  // The application's own "ip-version" is applied whether or not TLS was asked for.
  const TKVList* app_transport = app ? nested(app->options, "transport") : nullptr;
  TKVPair* version = kvlist_find_typed(app_transport, "ip-version", KVLIST_TEXT, nullptr);
  if (version) {
    XKVList* transport = transport_sublist(m_transport_params);
    if (transport) xkvlist_add_string(transport, "ip-version", static_cast<const char*>(version->value));
  }
  return 0;
}

void TLogServer::ReadSecurityParams(const TLogApplication* app, XKVList* transport) {
  if (app) copy_security(app->options, transport);
}

void TLogServer::ReadExtraSecurityParams(const void* extra, XKVList* transport) {
  if (extra) copy_security(static_cast<const TLogApplication*>(extra)->options, transport);
}

// Turns the level options into one row per output name, and needs m_entries to be allocated
// already. If "alarm" and "trace" both list "memory", the first adds the row and the second ORs
// its mask into it, so the output takes both sets of levels.
void TLogServer::BuildOutputTable(const TKVList* section) {
  static const char* const kLevelOptions[] = {"alarm", "standard", "interaction",
                                              "trace", "debug", "all"};
  m_entry_count = 0;
  struct Ctx {
    TLogServer* s;
    uint32_t mask;
  } ctx{this, 0};
  for (const char* option : kLevelOptions) {
    const char* text = GetOption(option, nullptr);
    if (!text || !*text) continue;
    // In compatible mode an option stands for its own level bit alone; otherwise it gives the
    // whole mask belonging to that verbose level.
    ctx.mask = uint32_t(m_compatible_priority ? log_level_bit(option)
                                              : log_verbose_mask(log_verbose_level(option)));
    log_split_list(
        text,
        [](void* c, const char* item) {
          Ctx* x = static_cast<Ctx*>(c);
          TLogServer* s = x->s;
          for (int i = 0; i < s->m_entry_count; ++i) {
            if (strcasecmp(s->m_entries[i].name, item) == 0) {
              s->m_entries[i].mask |= x->mask;
              return 0;
            }
          }
          // Once the table is full, new names are dropped, while names already in it still gain
          // levels.
          if (s->m_entry_count >= LOG_OUTPUT_TABLE_MAX) return 0;
          TLogOutputEntry& e = s->m_entries[s->m_entry_count++];
          snprintf(e.name, sizeof e.name, "%s", item);
          e.mask = x->mask;
          e.used = 0;
          return 0;
        },
        &ctx);
  }
}

// Brings the running server in line with the options. Outputs whose name is still wanted are kept
// and given their new mask, the others are closed, and rows left unused become new outputs. The
// writer is paused twice, once for the option values and once for the output list, and it is
// started or stopped between the two.
int TLogServer::ApplyOptions(const TKVList* section) {
  // The writer reads option values while it formats its own messages: it waits
  // while they change.
  PauseWriter();
  SetOptionDefaults(section);
  ResumeWriter();
  if (m_thread_wanted != int(m_writer_running)) {
    if (m_thread_wanted)
      StartWriter();
    else
      StopWriter(true);
  }
  LoadMessageFile();
  // Allocated at the first use and kept for later calls. On failure the existing outputs stay as
  // they are.
  if (!m_entries) {
    m_entries = static_cast<TLogOutputEntry*>(calloc(LOG_OUTPUT_TABLE_MAX, sizeof(TLogOutputEntry)));
    if (!m_entries) return LOG_ERR_NO_MEMORY;
  }
  BuildOutputTable(m_log_section);
  PauseWriter();
  TLogOutput* aside = nullptr;
  // Walks by the address of the link, so an output can be unhooked without a pointer to its
  // predecessor. Unwanted outputs move to a separate list and are closed after the walk.
  for (TLogOutput** link = &m_outputs; *link;) {
    TLogOutput* o = *link;
    TLogOutputEntry* found = nullptr;
    for (int i = 0; i < m_entry_count && !found; ++i)
      if (strcasecmp(m_entries[i].name, o->m_name) == 0) found = &m_entries[i];
    if (found) {
      // Marks the row as served, so that the creation loop below does not build a second output of
      // the same name.
      found->used = 1;
      o->ApplyEntry(found);
      link = &o->m_next;
    } else {
      *link = o->m_next;
      o->m_next = aside;
      aside = o;
    }
  }
  while (aside) {
    TLogOutput* o = aside;
    aside = o->m_next;
    o->m_next = nullptr;
    // The output has already left the server's list, so the notice goes to those that remain. Its
    // name is read for that notice, which is why Dispose comes last.
    o->Close();
    WriteMessage(4113, o->m_name);
    o->Dispose(1);
  }
  for (int i = 0; i < m_entry_count; ++i)
    if (!m_entries[i].used) CreateOutput(&m_entries[i]);
  // Has to wait until outputs are removed and created, since the masks are gathered from the final
  // list.
  RecomputeMasks();
  ResumeWriter();
  const int state = GetIntOption("state", 0, 1, -1);
  if (state == 1) m_state = 2;
  if (m_memory_on_network_drive) {
    m_memory_on_network_drive = 0;
    WriteMessage(4119);
  }
  // Cleared at the end of the pass and not when it is taken, so outputs created in the same pass
  // all see the same value.
  if (m_keep_startup_taken) m_keep_startup_file = 0;
  return 0;
}

// A level passes when some output takes it and the verbose level admits it. Output masks 0110 and
// 1000 join to 1110, and a verbose mask of 0111 leaves 0110. Attributes follow the whole server
// mask when they are printed, and otherwise just the levels of the "network" output.
void TLogServer::RecomputeMasks() {
  uint32_t mask = 0, network = 0;
  const uint32_t verbose = uint32_t(log_verbose_mask(m_verbose_level));
  for (TLogOutput* o = m_outputs; o; o = o->m_next) {
    mask |= o->m_mask;
    if (strcasecmp(o->m_name, "network") == 0) network = o->m_mask & verbose;
  }
  m_server_mask = mask & verbose;
  m_effective_mask = m_server_mask.load();
  m_attribute_mask = m_print_attributes ? m_server_mask.load() : network;
}

void TLogServer::LoadMessageFile() {
  if (!m_message_file[0] || log_catalogue_has_set(&m_catalogue, m_message_file) == 33) return;
  // A file loaded once from this path is not loaded again as a further set.
  for (int i = 0; i < m_loaded_file_count; ++i)
    if (strcmp(m_loaded_files[i], m_message_file) == 0) return;
  // The lock covers the catalogue change alone and is released before the result is reported.
  m_catalogue_lock.Lock();
  const int r = log_catalogue_load(&m_catalogue, m_message_file, m_app_version);
  m_catalogue_lock.Unlock();
  m_message_result = r;
  // Only a successful load is remembered by path, so a file that failed can be tried again when
  // options are next applied.
  if (r == 0) {
    if (m_loaded_file_count < LOG_LOADED_FILES_MAX)
      m_loaded_files[m_loaded_file_count++] = strdup(m_message_file);
    WriteMessage(4106, m_message_file);
  } else {
    WriteMessage(4107, m_message_file, r);
  }
}

void TLogServer::SetProperty(const char* name, const char* value) {
  if (!name) return;
  if (!m_properties) m_properties = kvlist_new();
  if (!m_properties) return;
  // The old value goes first, so a name has a single value; a null value therefore just removes
  // the property. Text properties appear in the banner.
  kvlist_delete(m_properties, name);
  if (value) kvlist_add_string(m_properties, name, value);
}

// With spool "/var/log" and name "app.log" the result is "/var/log/app.log"; without a spool it is
// the name alone. A path too long for the buffer is cut and still terminated.
char* TLogServer::SpoolPath(char* buffer, int length, const char* name) {
  if (!buffer || length <= 0) return buffer;
  if (m_spool[0])
    snprintf(buffer, size_t(length), "%s/%s", m_spool, name);
  else
    snprintf(buffer, size_t(length), "%s", name);
  return buffer;
}

// Records that the setting was used; ApplyOptions clears it at the end of its pass.
int TLogServer::TakeKeepStartupFile() {
  m_keep_startup_taken = 1;
  return m_keep_startup_file;
}

// Gives up the server lock completely around the call to the timer service and then takes it back
// to the same depth: a caller two levels deep sees two unlocks and two locks. Other threads may
// change the server in between, so values read before the call may be stale after it.
int TLogServer::AddTimer(const char* name, log_timer_callback_t callback, int ms, int* id) {
  const int depth = m_lock_depth;
  for (int i = 0; i < depth; ++i) Unlock();
  // The callback data is the handle and not a pointer, so a late callback looks the server up and
  // can find that it is gone.
  const int r = log_timer_service()->AddTimer(name, callback,
                                              reinterpret_cast<void*>(intptr_t(m_handle)), ms, id);
  for (int i = 0; i < depth; ++i) Lock();
  return r;
}

// Releases the lock as AddTimer does, so a callback waiting for it is not held up by this thread
// while its timer is removed.
int TLogServer::DeleteTimer(int* id) {
  const int depth = m_lock_depth;
  for (int i = 0; i < depth; ++i) Unlock();
  const int r = log_timer_service()->DeleteTimer(id);
  for (int i = 0; i < depth; ++i) Lock();
  return r;
}

void TLogServer::FinalRelease() {
  m_tag[0] = 0;
  // The farewell message must be written while the outputs still exist; a server that never
  // started, with state 0, writes none.
  if (m_state != 0) WriteMessage(4109);
  m_handle = 0;
  m_state = 2;
  // The writer and the timers end before the outputs are destroyed, as both reach those outputs.
  if (m_writer_running) StopWriter(false);
  if (m_flush_timer) DeleteTimer(&m_flush_timer);
  if (m_check_point_timer) DeleteTimer(&m_check_point_timer);
  Lock();
  PauseWriter();
  while (m_outputs) {
    TLogOutput* o = m_outputs;
    // Unlinked before it is closed, so the list never holds an output that is being destroyed.
    m_outputs = o->m_next;
    o->Close();
    o->Dispose(1);
  }
  ResumeWriter();
  Unlock();
  if (m_startup) {
    m_startup->Clear();
    delete m_startup;
    m_startup = nullptr;
  }
  free(m_banner_title);
  m_banner_title = nullptr;
  if (m_packer) log_attr_packer_destroy(m_packer);
  m_packer = nullptr;
  log_catalogue_free(&m_catalogue);
  m_state = 0;
  TKVList** lists[] = {&m_peer_params, &m_properties, &m_log_section, &m_app_options};
  for (TKVList** l : lists) {
    if (*l) kvlist_free(*l);
    *l = nullptr;
  }
  // This one points into the application options just freed, so it is cleared and must not be
  // freed itself.
  m_log_extended = nullptr;
  if (m_transport_params) xkvlist_free(m_transport_params);
  m_transport_params = nullptr;
}

// ---- Level reassignment ----

TLogReassignEntry* TLogServer::FindReassign(int id) {
  // The pointer is good only until the table grows or a row is removed, since both can move rows.
  for (int i = 0; i < m_reassign_count; ++i)
    if (m_reassign[i].id == id) return &m_reassign[i];
  return nullptr;
}

void TLogServer::ReadLogExtended(const TKVList* section) {
  // Borrowed from the application options and not copied.
  m_log_extended = section;
  for (TKVPair* p = section ? section->first : nullptr; p; p = p->next) {
    if (strcasecmp(p->key, "level-reassign-disable") == 0) continue;
    // The prefix has 15 characters and at least one digit must follow, with nothing else after it.
    // "level-reassign-4100" is accepted, while "level-reassign-41x" and a bare prefix are reported
    // as unknown options.
    bool digits = strncasecmp(p->key, "level-reassign-", 15) == 0 && p->key[15];
    for (const char* c = p->key + 15; digits && *c; ++c) digits = *c >= '0' && *c <= '9';
    if (!digits) WriteMessage(4105, p->key);
  }
  const char* text = GetExtOption("level-reassign-disable", "no");
  const char* yn = log_yes_no(text, nullptr);
  // A value that is neither yes nor no is reported and treated as "no", so reassignment stays
  // enabled.
  if (!yn) {
    WriteMessage(4104, "level-reassign-disable", text);
    yn = "no";
  }
  const int disabled = strcmp(yn, "yes") == 0;
  if (Reporting(disabled != m_reassign_disabled)) WriteMessage(4110, "level-reassign-disable", yn);
  m_reassign_disabled = disabled;
  SetLevelReassign();
}

// Works by mark and sweep: each row is marked stale, rows found again in the options are
// refreshed, and those still stale get their catalogue level back. When reassignment is disabled
// or has no section, the first loop sees no options and all rows are undone.
void TLogServer::SetLevelReassign() {
  for (int i = 0; i < m_reassign_count; ++i) m_reassign[i].stale = 1;
  for (TKVPair* p = m_log_extended && !m_reassign_disabled ? m_log_extended->first : nullptr; p;
       p = p->next) {
    if (strncasecmp(p->key, "level-reassign-", 15) != 0 || !p->key[15]) continue;
    bool digits = true;
    for (const char* c = p->key + 15; digits && *c; ++c) digits = *c >= '0' && *c <= '9';
    if (!digits) continue;
    const int id = atoi(p->key + 15);
    const char* value = p->type == KVLIST_TEXT ? static_cast<const char*>(p->value) : nullptr;
    const int level = log_level_from_name(value);
    // A bad level leaves the row stale, so an earlier reassignment of the same message is also
    // undone.
    if (level < 0) {
      WriteMessage(3010, p->key, value ? value : "NULL");
      continue;
    }
    bool change = false;
    TLogReassignEntry* e = FindReassign(id);
    if (e) {
      change = e->level != level;
      e->level = level;
      e->stale = 0;
    } else {
      // The table grows by 16 rows until the limit is reached. If memory runs out, the old table
      // stays valid and this option is skipped.
      if (m_reassign_count == m_reassign_allocated) {
        if (m_reassign_allocated >= LOG_REASSIGN_MAX) continue;
        void* grown = realloc(m_reassign, sizeof(TLogReassignEntry) * size_t(m_reassign_allocated + 16));
        if (!grown) continue;
        m_reassign = static_cast<TLogReassignEntry*>(grown);
        m_reassign_allocated += 16;
      }
      m_reassign[m_reassign_count++] = TLogReassignEntry{id, level, 0};
      change = true;
    }
    m_catalogue_lock.Lock();
    // Applied even when the level has not changed, because RegisterMessages may have just added
    // messages that still lack it. The level "none" is passed as 0.
    log_catalogue_reassign(&m_catalogue, id, level == LOG_VERBOSE_NONE ? 0 : level);
    m_catalogue_lock.Unlock();
    if (Reporting(change)) WriteMessage(4110, p->key, value);
  }
  for (int i = 0; i < m_reassign_count;) {
    if (!m_reassign[i].stale) {
      ++i;
      continue;
    }
    const int id = m_reassign[i].id;
    m_catalogue_lock.Lock();
    log_catalogue_restore(&m_catalogue, id);
    m_catalogue_lock.Unlock();
    // The last row fills the gap and the index stays put, so the moved row is examined next. With
    // rows A, B, C and A stale, the table becomes C, B and C is checked at index 0. The id was
    // saved above because the row is overwritten.
    m_reassign[i] = m_reassign[--m_reassign_count];
    char key[40];
    snprintf(key, sizeof key, "level-reassign-%d", id);
    WriteMessage(4111, key, "N/A (no default value)");
  }
}

int TLogServer::RegisterMessages(const TLogMessageRow* table, int count) {
  m_catalogue_lock.Lock();
  const int r = lms_register_internal_set(&m_catalogue, table, count, m_app_type);
  m_catalogue_lock.Unlock();
  if (r != 0) return LOG_ERR_NO_MEMORY;
  // Reassignments named in the options may concern the messages just registered, so they are
  // applied again.
  SetLevelReassign();
  return 0;
}

// ---- Banner and check point ----

int TLogServer::WriteBanner(TLogOutput* output, int file_number, const char* file_name) {
  if (!output) return 0;
  if (const char* title = log_app_name(this)) {
    const size_t n = strlen(title);
    // A newline is added only if the title lacks one. The title is passed as an argument, so
    // percent signs in it are printed as they are.
    output->Printf(n && title[n - 1] == '\n' ? "%s" : "%s\n", title);
  }
  output->Printf("Application name: %s\n", m_app_name);
  if (m_app_type != 0)
    output->Printf("Application type: %s (%d)\n", ks_stub_app_type(0, m_app_type), m_app_type);
  output->Printf("Host name:        %s\n", m_host_name);
  // Loads the zone globals daylight, timezone and tzname that are printed below.
  tzset();
  int64_t now = 0;
  int32_t us = 0;
  log_clock_now(&now, &us);
  struct tm local, utc;
  const time_t t = time_t(now);
  localtime_r(&t, &local);
  gmtime_r(&t, &utc);
  output->Printf("DST:              TZ = %d, timeb = %d\n", daylight, local.tm_isdst);
  output->Printf("Time zone:        %d, %.99s, %.99s\n", int(timezone), tzname[0], tzname[1]);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  output->Printf("UTC time:         %s.%03d\n", text, us / 1000);
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  output->Printf("Local time:       %s.%03d\n", text, us / 1000);
  const time_t start = time_t(m_start_time);
  struct tm st;
  gmtime_r(&start, &st);
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &st);
  output->Printf("Start time (UTC): %s\n", text);
  int64_t run = now - m_start_time;
  // If the clock was set back since the start, the running time shows as zero and not as a
  // negative value.
  if (run < 0) run = 0;
  // Days, hours, minutes and seconds: 93784 seconds print as 1:02:03:04.
  snprintf(text, sizeof text, "%d:%.2d:%.2d:%.2d", int(run / 86400), int(run / 3600 % 24),
           int(run / 60 % 60), int(run % 60));
  output->Printf("Running time:     %s\n", text);
  log_host_info(output);
  int r = output->Printf("File:             (%d) %s\n", file_number, file_name ? file_name : "");
  for (TKVPair* p = m_properties ? m_properties->first : nullptr; p; p = p->next)
    if (p->type == KVLIST_TEXT) output->Printf("%s: %s\n", p->key, static_cast<const char*>(p->value));
  r = output->Printf("\n");
  return r;
}

extern "C" {

void log_host_info(TLogOutput* output) {
  if (!output) return;
  char text[600];
  // Tries the release text first, then the uname text, and settles for a fixed line when neither
  // is available.
  if (plat::host_os_release_text(text, sizeof text, nullptr))
    output->Printf("Host info:       %s\n", text);
  else if (plat::host_uname_text(text, sizeof text))
    output->Printf("Host info:        %s\n", text);
  else
    output->Printf("Host info:        Linux version detect failed");
}

int log_register_event_source(const char* application, const char*, const char*) {
  // Registers nothing; it only answers whether an application name was given.
  return application ? 1 : 0;
}

// The timer fires once per request, so the callback adds itself again for another second. It does
// not when the server is gone or the writer thread has taken over.
int log_flush_timer(CONN_EVENT* event) {
  if (!event || event->event != LOG_TIMER_EVENT) return LOG_ERR_TIMER_ARG;
  TLogHandleGuard guard(int(intptr_t(event->data)));
  TLogServer* s = guard.server();
  // While the writer runs it flushes the outputs itself; this timer stays off.
  if (!s || s->m_writer_running) return 0;
  s->AddTimer("logFlush", log_flush_timer, 1000, &s->m_flush_timer);
  s->FlushAll();
  return 0;
}

// Writes the current time as message 4120, in UTC or local time as configured, then sets up the
// next one. The server is held through the guard for the whole callback.
int log_check_point_timer(CONN_EVENT* event) {
  if (!event || event->event != LOG_TIMER_EVENT) return LOG_ERR_TIMER_ARG;
  TLogHandleGuard guard(int(intptr_t(event->data)));
  TLogServer* s = guard.server();
  if (!s) return 0;
  int64_t now = 0;
  log_clock_now(&now, nullptr);
  const time_t t = time_t(now);
  struct tm tm;
  if (s->m_utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  s->WriteMessage(4120, text);
  // The period is in hours and the timer takes milliseconds, so 2 becomes 7200000; the product
  // fits an int up to 596 hours. With the period at 0 the timer id is cleared, so FinalRelease has
  // nothing to delete.
  if (s->m_check_point > 0)
    s->AddTimer("logCheckPoint", log_check_point_timer, s->m_check_point * 3600000,
                &s->m_check_point_timer);
  else
    s->m_check_point_timer = 0;
  return 0;
}

}  // extern "C"
