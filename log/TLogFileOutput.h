// TLogFileOutput: the log in a series of time-stamped files "<name>.<stamp>.log", one
// segment at a time. It is a memory output in snapshot mode: text is formatted into a
// 128 KiB storage (normally the mapped "<name>.<stamp>.snapshot.log", which holds the
// newest text even when the process dies) and handed to the file in 32 KiB windows.
// A new file starts when the current one reaches the segment size or age; every file
// goes to the expiry registry. A full disk, too many open files or a failed write
// leave the output waiting and it retries after the "recovery-timeout".
//
// Called by the server under its lock or from its writer thread.
#pragma once
#include <stdint.h>

#include <new>

#include "common2/src/base/CKSString.h"
#include "TLogMemoryOutput.h"
#include "log_codes.h"

struct TLogExpiryRegistry;

#define LOG_FILE_STORAGE_SIZE 131072
#define LOG_FILE_WINDOW_SIZE 32768

class TLogFileOutput : public TLogMemoryOutput {
 public:
  TLogFileOutput(TLogServer* server, const TLogOutputEntry* entry);
  ~TLogFileOutput() override;

  int Close() override;
  int Drain() override;
  void Flush() override;
  int ApplyEntry(const TLogOutputEntry* entry) override;
  void EndEntry() override;
  void FlushOnRequest() override;
  bool HasPending() override { return m_deferred_flush != 0; }
  const char* FileName() override { return m_file_name; }
  int FileNumber() override { return m_file_count; }

  // 0, or 16 when no file could be opened.
  int OpenNewFile();
  int OpenFile(const char* name);
  int Rollover();
  int ApplyExpiry();
  // Whole hours since the current file was opened; -1 without one.
  int HoursOpen();

  int32_t m_fd;
  int64_t m_open_time;
  int64_t m_error_time;
  int64_t m_last_write;
  int32_t m_bytes_written;
  char m_file_name[LOG_STORAGE_NAME_SIZE];
  CKSString m_startup_name;
  int32_t m_file_count;
  int32_t m_segment_on;
  int32_t m_segment_unit;  // 1 bytes, -1 hours
  int32_t m_segment_value;
  int32_t m_keep_startup;  // 0 no, 1 yes, 2 or more: the start-up file's size limit
  TLogExpiryRegistry* m_expiry;
  uint8_t m_recovery_guard;
  uint8_t m_deferred_flush;

 private:
  // Writes the window to the file; 0, or the error number after reporting it.
  int WriteWindow();
  // A new file that starts with its banner and then holds the window's text.
  void ReopenKeepingWindow();
  void RollOverForSegment();
  bool m_open_clash;
};

class TLogFileOutputFactory : public TLogOutputFactory {
 public:
  const char* name() override { return "*"; }
  int create(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) override;
};

// The create of the factories of file outputs (T is TLogFileOutput or built on it): a new
// output with its storage and its first file open. When the first file does not open
// the output is destroyed and nothing is handed back.
template <class T>
int log_create_file_output(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) {
  if (!output) return LOG_ERR_FAILED;
  *output = nullptr;
  T* o = new (std::nothrow) T(server, entry);
  if (!o) return LOG_ERR_NO_MEMORY;
  if (!o->HasStorage()) {
    delete o;
    return LOG_ERR_NO_MEMORY;
  }
  if (o->OpenNewFile() != 0) {
    delete o;
    return LOG_ERR_OUTPUT_FILE;
  }
  *output = o;
  return 0;
}
