// TLogServer: one log server per log handle. It reads its "log" options, builds its
// outputs from the level options, and turns catalogue messages, free text and raw
// bytes into records that it hands to the outputs, on the caller's thread or on its
// LogWriter thread ("enable-thread"). Records written while the outputs are being
// rebuilt wait in a start-up spool and are replayed afterwards.
//
// Every public operation runs with the server lock held (the handle guard takes it);
// the writer thread never takes it: the outputs list changes only while the writer is
// paused, and the catalogue has a lock of its own for the writer's lookups.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include <atomic>

#include "common2/src/base/CKMutex.h"
#include "CKSafeQueue.h"
#include "CKSafeSpooledQueue.h"
#include "IKLog.h"
#include "TLogEvent.h"
#include "TLogOutput.h"
#include "TLogRecordPool.h"
#include "TLogServerData.h"
#include "TLogTimerService.h"
#include "common2/src/base/cmn_thread.h"
#include "common2/src/base/kvlist.h"
#include "log_msgsrv_params.h"
#include "log_option_text.h"

#define LOG_OUTPUT_TABLE_MAX 20
#define LOG_WRITER_QUEUE_SIZE 50000
#define LOG_VERSION_MAX 20
#define LOG_REASSIGN_MAX 102400
#define LOG_LOADED_FILES_MAX 16

// The application a server logs for.
struct TLogApplication {
  int32_t dbid;
  const char* name;
  int32_t type;
  const TLogAppRecordList* applications;  // where the message server's application is found
  TKVList* options;          // the application's option list (may be null)
  void* conn_value;
};

// The changes of TLogServer::UpdateOptions.
struct TLogOptionChanges {
  const TLogApplication* added;  // its option list holds added pairs
  const TKVList* deleted;
  const TKVList* changed;
};

struct LogQueueElement {
  TLogRecord* record;
  TLogOutput* excluded;
};

struct TLogReassignEntry {
  int32_t id;
  int32_t level;
  int32_t stale;
};

// What the writer thread reads; changed only under the writer mutex.
struct TLogWriterSettings {
  TLogServer* server;
  int stop_state;  // 0 none, 1 requested, 2 done
  int threshold;
  int period;
  int pause;
  int changed;
  int stopped;
  std::atomic<int> paused_ack;
};

#define LOG_POOL_KEEP 5000
// The writer's idle states. Dozing, it wakes itself within LOG_WRITER_DOZE_MS and the
// writing threads wake it only for a batch; asleep, the next record wakes it.
#define LOG_WRITER_BUSY 0
#define LOG_WRITER_DOZING 1
#define LOG_WRITER_ASLEEP 2
#define LOG_WRITER_DOZE_MS 1
#define LOG_WRITER_WAKE_BATCH 64

namespace log_test {
// Replaces the thread start of the writer (null restores it).
using thread_start_t = int (*)(cmn_thread_routine_t routine, void* argument, cmn_thread_t* out);
void set_writer_thread_start(thread_start_t fn);
}  // namespace log_test

class TLogServer : public IKUnknown, public TLogServerData {
 public:
  TLogServer();
  ~TLogServer() override;

  // IUnknown-style interface (the handle table holds the first reference).
  int QueryInterface(const KGUID& iid, void** out) override;
  int AddRef() override;
  int Release() override;

  // Life cycle.
  int logInitServer(const TLogApplication* application, const TKVList* peer_params,
                    const char* message_file, const char* version, const char* app_version);
  int Configure(const TLogApplication* application, const TKVList* peer_params, const void* extra);
  int UpdateOptions(const TLogOptionChanges* changes);
  int ApplyOptions(const TKVList* log_section);
  void Lock();
  void Unlock();

  // Options.
  void SetOptionDefaults(const TKVList* log_section);
  const char* GetOption(const char* name, const char* fallback);
  int GetIntOption(const char* name, int min, int max, int fallback);
  const char* GetExtOption(const char* name, const char* fallback);
  int GetExtIntOption(const char* name, int min, int max, int fallback);
  void ReadLogExtended(const TKVList* section);
  void SetLevelReassign();
  // Keeps the message-server parameters and derives the transport list of the network
  // output from them; extra is an optional TLogApplication whose options hold more
  // "security" settings. 0.
  int ReadTransportParams(const TLogApplication* application, const TKVList* peer_params,
                          const void* extra);
  void ReadSecurityParams(const TLogApplication* application, XKVList* transport);
  void ReadExtraSecurityParams(const void* extra, XKVList* transport);

  // Accessors for outputs.
  uint32_t GetVerboseMask() const { return m_server_mask; }
  int GetMemoryStorageSize() const { return m_memory_storage_size; }
  const TKVList* GetPeerParams() const { return m_peer_params; }
  XKVList* GetTransportParams() const { return m_transport_params; }
  void SetProperty(const char* name, const char* value);
  char* SpoolPath(char* buffer, int length, const char* name);
  int TakeKeepStartupFile();
  int AddTimer(const char* name, log_timer_callback_t callback, int milliseconds, int* timer_id);
  int DeleteTimer(int* timer_id);

  // Writing.
  int WriteMessage(int id, ...);
  int WriteMessageV(int id, const TLogAttrDescriptor* attributes, va_list args);
  int WriteMessageExcept(TLogOutput* output, int id, ...);
  int PrintV(const char* format, va_list args);
  int WriteRaw(const void* data, int length);
  char* FormatMessage(int id, char* buffer, int length, va_list args);
  int RegisterMessages(const TLogMessageRow* table, int count);
  void WriteRecord(TLogRecord* record);

  // Outputs.
  int AddOutput(TLogOutput* output);
  int UnlinkOutput(TLogOutput* output);
  int DeleteOutput(TLogOutput* output);
  int CreateOutput(TLogOutputEntry* entry);
  int FlushOutputs();
  void ResetOutputs();
  void FlushAll();
  TLogOutput* Outputs() const { return m_outputs; }

  // Start-up spool and writer.
  void CreateStartupQueue();
  void SpoolStartupRecord(TLogRecord* record);
  void FlushStartupQueue();
  void PauseWriter();
  void ResumeWriter();
  void WriterLoop(TLogWriterSettings* settings);
  bool Doze(int state, int milliseconds);
  void SetThrottle(int threshold, int period);

  // Banner and check point.
  int WriteBanner(TLogOutput* output, int file_number, const char* file_name);

  // State.
  char m_tag[16];
  int32_t m_handle;
  std::atomic<int32_t> m_state;  // also read by the writer thread
  int32_t m_initial_config;
  int32_t m_refs;
  char m_version[LOG_VERSION_MAX + 1];
  char m_app_version[LOG_VERSION_MAX + 1];
  int64_t m_start_time;
  char* m_banner_title;  // owned
  int m_event_source_registered;

  // Option lists.
  TKVList* m_app_options;  // owned copy
  TKVList* m_log_section;  // owned copy
  const TKVList* m_log_extended;  // into m_app_options
  TKVList* m_peer_params;  // owned copy
  XKVList* m_transport_params;  // owned; null without application records
  TKVList* m_properties;

  // Option values.
  int m_verbose_level;
  std::atomic<uint32_t> m_server_mask;
  std::atomic<uint32_t> m_effective_mask;
  int m_no_memory_mapping;
  int m_buffering;
  int m_expire_files;  // -1 when not by files
  int m_expire_days;   // -1 when not by days
  int m_share_expire;
  int m_segment_on;
  int64_t m_segment_bytes;
  int m_segment_hours;
  char m_spool[LOG_PATH_MAX + 1];
  int m_spool_changes;
  char m_snapshot[LOG_PATH_MAX + 1];
  char m_memory_dir[LOG_PATH_MAX + 1];
  int m_thread_wanted;
  int m_throttle_threshold;
  int m_throttle_period;
  int m_recovery_timeout;
  int m_keep_startup_file;
  int m_keep_startup_taken;
  char m_message_file[LOG_PATH_MAX + 1];
  char m_event_log_host[257];
  int m_memory_storage_size;
  int m_compatible_priority;
  int m_print_attributes;
  int m_check_point;
  int m_reassign_disabled;
  int m_memory_on_network_drive;

  // Outputs and tables.
  TLogOutput* m_outputs;
  TLogOutputEntry* m_entries;
  int m_entry_count;
  TLogReassignEntry* m_reassign;
  int m_reassign_count;
  int m_reassign_allocated;
  char* m_loaded_files[LOG_LOADED_FILES_MAX];
  int m_loaded_file_count;
  int m_common_result;
  int m_message_result;  // of the application's message file; 9 until loaded

  // Timers.
  int m_flush_timer;
  int m_check_point_timer;

  // Writer.
  CKSafeQueue<LogQueueElement> m_queue;
  CKSafeSpooledQueue<TKSSQueuePackedData>* m_startup;
  TLogRecordPool* m_pool;
  CKMutex m_writer_lock;
  TLogWriterSettings m_writer;
  int m_req_threshold;
  int m_req_period;
  int m_req_pause;
  int m_pause_depth;  // nested PauseWriter calls of the configuring thread
  std::atomic<int32_t> m_writer_thread_id;
  cmn_thread_t m_thread;
  TLogEvent m_wakeup;
  // Set by the writer just before it sleeps on an empty queue: only then does a queued
  // record need to wake it; otherwise it finds the record on its own.
  // LOG_WRITER_BUSY, LOG_WRITER_DOZING or LOG_WRITER_ASLEEP: when a writing thread wakes it.
  std::atomic<int> m_writer_idle;
  TLogEvent m_stopped;
  CKMutex m_catalogue_lock;  // lookups of the writer against loads of the configuration

  cmn_cs_t m_lock;
  int m_lock_depth;

 private:
  void ReadVerbose(const char* text);
  void ReadBuffering(const char* text);
  void ReadExpire(const char* text);
  void ReadShareExpire(const char* text);
  void ReadSegment(const char* text);
  void ReadSpool(const char* text);
  void ReadSnapshot(const char* text);
  void ReadEnableThread(const char* text);
  void ReadThrottleThreshold(const char* text);
  void ReadThrottlePeriod(const char* text);
  void ReadRecoveryTimeout(const char* text);
  void ReadKeepStartupFile(const char* text);
  void ReadMessageFile(const char* text);
  void ReadEventLogHost(const char* text);
  void ReadTimeFormat(const char* text);
  void ReadTimeConvert(const char* text);
  void ReadMessageFormat(const char* text);
  void ReadMemoryStorageSize(const char* text);
  void ReadBoolOption(const char* name, int* value, int fallback);
  void ReadCheckPoint(const char* text);
  void ReadMemory(const char* text);
  void ReadPath(const char* name, const char* text, char* value, bool* changed);
  bool Reporting(bool changed) const { return changed || m_initial_config; }

  void SetApplication(const TLogApplication* application);
  void BuildOutputTable(const TKVList* section);
  void RecomputeMasks();
  void StartWriter();
  // restart_flush: the "logFlush" timer takes over again (not at final release).
  void StopWriter(bool restart_flush);
  void DeliverQueued(const LogQueueElement& element);
  void WriterMessage(int id, ...);
  void FinalRelease();
  void LoadMessageFile();
  void Deliver(TLogRecord* record, TLogOutput* except);
  void DropRecord(TLogRecord* record);
  TLogRecord* NewRecord();
  void QueueRecord(TLogRecord* record, TLogOutput* except);
  bool OnWriter() const;
  void RaiseThrottling(int steps);
  void EndThrottling();
  TLogReassignEntry* FindReassign(int id);
};

extern "C" {

// The "logFlush" timer: 1014 unless a timer event; re-arms for 1000 ms and flushes.
int log_flush_timer(CONN_EVENT* event);
// The "logCheckPoint" timer: writes 4120 with the time.
int log_check_point_timer(CONN_EVENT* event);
int log_writer_thread(void* settings);
// Event sources need no registration here: 1, or 0 for a null application name.
int log_register_event_source(const char* application, const char* catalogue_file,
                              const char* message_file);
// The host-info line through the output's Printf.
void log_host_info(TLogOutput* output);

}  // extern "C"
