/*
 * Puts a file behind the memory output's window. Drain writes the window to the file and then lets
 * the memory output move on, while EndEntry checks after a record whether the segment is full or
 * old enough for a new file. A failed write, a full disk or too many open files set m_error_time,
 * and a value other than 0 there holds back writing until the recovery timeout has passed.
 * Reopening writes text itself and can come back into Drain, so m_recovery_guard must be set
 * around it.
 */
#include "TLogFileOutput.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "TLogServer.h"
#include "common2/src/base/cmn_path.h"
#include "log_clock.h"
#include "log_expiry.h"
#include "log_file_names.h"
#include "platform/fs/plat_file.h"
#include "log_codes.h"

namespace {

// Names that clash with files made meanwhile (another process, a planted file) take
// the next stamp; this many times at most.
const int kOpenTries = 8;

int64_t now_seconds() {
  int64_t s = 0;
  log_clock_now(&s, nullptr);
  return s;
}

}  // namespace

TLogFileOutput::TLogFileOutput(TLogServer* server, const TLogOutputEntry* entry)
    : TLogMemoryOutput(server, entry, LOG_FILE_STORAGE_SIZE, entry ? entry->name : "", LOG_STORAGE_SNAPSHOT),
      m_fd(-1),
      m_open_time(0),
      m_error_time(0),
      m_last_write(now_seconds()),
      m_bytes_written(0),
      m_file_count(0),
      m_segment_on(0),
      m_segment_unit(0),
      m_segment_value(0),
      m_keep_startup(server ? server->TakeKeepStartupFile() : 0),
      m_expiry(nullptr),
      m_recovery_guard(0),
      m_deferred_flush(0),
      m_open_clash(false) {
  m_file_name[0] = 0;
  m_window_size = LOG_FILE_WINDOW_SIZE;
  // The base constructor laid the window over the whole 131072 bytes of storage; from here on it
  // covers 32768, so that it can move through the storage.
  if (m_storage_base) m_window_end = m_window_start + m_window_size;
  int file_limit = LOG_EXPIRY_NONE, day_limit = LOG_EXPIRY_NONE, share = 0;
  if (server) {
    file_limit = server->m_expire_files >= 0 ? server->m_expire_files : LOG_EXPIRY_NONE;
    day_limit = server->m_expire_days >= 0 ? server->m_expire_days : LOG_EXPIRY_NONE;
    share = server->m_share_expire;
  }
  m_expiry = log_expiry_acquire(file_limit, day_limit, share, server);
}

TLogFileOutput::~TLogFileOutput() {
  // Close reports the file to the registry, so it has to run before the release.
  if (m_fd >= 0) Close();
  log_expiry_release(m_expiry);
}

int TLogFileOutput::HoursOpen() {
  if (m_fd < 0 || m_open_time == 0) return -1;
  const int64_t d = now_seconds() - m_open_time;
  // Rounds down, so 7199 seconds give 1; a clock set back gives 0 instead of a negative age.
  return d < 0 ? 0 : int(d / 3600);
}

int TLogFileOutput::OpenNewFile() {
  ++m_file_count;
  m_bytes_written = 0;
  char name[LOG_STORAGE_NAME_SIZE];
  int r = 16;
  for (int i = 0; i < kOpenTries; ++i) {
    if (!log_unique_file_name(name, sizeof name, m_name, ".log")) return LOG_ERR_OUTPUT_FILE;
    // OpenFile sets this flag when the name already exists. Only that case is worth another name,
    // so any other result ends the loop.
    m_open_clash = false;
    r = OpenFile(name);
    if (!m_open_clash) break;
  }
  if (r != 0) return r;
  // A full disk answers 0 without a file: the output waits for the recovery timeout.
  if (m_fd < 0) return 0;
  m_open_time = now_seconds();
  if (m_server) m_server->WriteBanner(this, m_file_count, m_file_name);
  m_opened = 1;
  // OpenFile has just stored the name in m_startup_name if the start-up file is to be kept. That
  // file is not added to the registry's list here, whereas later files are, since Close clears
  // m_keep_startup.
  if (!(m_keep_startup && strcmp(m_startup_name.GetString(), name) == 0)) {
    log_expiry_add_file(m_expiry, name);
    // The budget counts the new file too.
    ApplyExpiry();
  }
  return 0;
}

int TLogFileOutput::OpenFile(const char* name) {
  const int fd = plat::file_create_log(name);
  if (fd < 0) {
    const int e = -fd;
    // A name clash is not reported, because OpenNewFile tries again with another name.
    if (e == EEXIST && !m_open_clash) {
      m_open_clash = true;
      return LOG_ERR_OUTPUT_FILE;
    }
    m_open_clash = false;
    // These two shortages may pass, so the time is noted for a later retry by Drain.
    if (e == ENOSPC || e == EMFILE) m_error_time = now_seconds();
    if (m_server) m_server->WriteMessageExcept(this, 2016, "log", name, e);
    // A full disk counts as success, so a newly created output survives it; with any other error
    // log_create_file_output destroys the output.
    return e == ENOSPC ? 0 : LOG_ERR_OUTPUT_FILE;
  }
  m_fd = fd;
  m_error_time = 0;
  strncpy(m_file_name, name, sizeof m_file_name - 1);
  m_file_name[sizeof m_file_name - 1] = 0;
  if (m_keep_startup) m_startup_name = name;
  if (log_path_is_remote(name) && m_server) m_server->WriteMessage(4118, name);
  ApplyExpiry();
  return 0;
}

int TLogFileOutput::WriteWindow() {
  const int n = Written();
  if (n <= 0 || m_fd < 0) return 0;
  const int e = plat::file_write_log(m_fd, m_window_start, size_t(n));
  if (e == 0) {
    m_bytes_written += n;
    return 0;
  }
  m_error_time = now_seconds();
  // 0 stands for "no error", so a clock reading of 0 is stored as 1.
  if (m_error_time == 0) m_error_time = 1;
  if (m_server) m_server->WriteMessageExcept(this, 2019, "log", FileName(), e);
  return e;
}

void TLogFileOutput::ReopenKeepingWindow() {
  // The window's text goes behind the new file's banner, so that every file starts
  // with its banner; without memory for the copy it stands before the banner.
  const int n = Written();
  char* saved = n > 0 ? static_cast<char*>(malloc(size_t(n))) : nullptr;
  if (saved) {
    memcpy(saved, m_window_start, size_t(n));
    m_write_pos = m_window_start;
  }
  if (m_fd >= 0) {
    // The file is closed directly, as Close would drain the window and move it on.
    plat::file_close_log(m_fd);
    m_fd = -1;
    log_expiry_file_closed(m_expiry, m_file_name);
    m_opened = 0;
    m_file_name[0] = 0;
    m_bytes_written = 0;
    m_keep_startup = 0;
  }
  OpenNewFile();
  if (saved) {
    // Banner and saved text together can exceed the window, and WriteRaw may then drain. The
    // caller's m_recovery_guard keeps that inner Drain from reopening again.
    WriteRaw(saved, n);
    free(saved);
  }
}

int TLogFileOutput::Drain() {
  const int64_t now = now_seconds();
  // Without a file the retry waits for more than the timeout: with the default of 30 and an error
  // at second 100, the first Drain from second 131 on reopens.
  if (m_fd < 0 && m_error_time != 0 && now - m_error_time > (m_server ? m_server->m_recovery_timeout : 30) &&
      !m_recovery_guard) {
    m_recovery_guard = 1;
    ReopenKeepingWindow();
    m_recovery_guard = 0;
  }
  if (m_fd >= 0) {
    m_last_write = now;
    // With a file still open after an error, EndEntry does the waiting and rolls over once the
    // timeout is past. It can replace the file, so the next line tests m_fd and m_error_time
    // afresh.
    if (m_error_time) EndEntry();
    if (m_fd >= 0 && m_error_time == 0 && WriteWindow() != 0 && !m_recovery_guard) {
      m_recovery_guard = 1;
      ReopenKeepingWindow();
      // One more attempt, in the new file; the guard is still set, so a second failure does not
      // open a third.
      if (m_fd >= 0 && m_error_time == 0) WriteWindow();
      m_recovery_guard = 0;
    }
  }
  return TLogMemoryOutput::Drain();
}

void TLogFileOutput::Flush() {
  m_deferred_flush = 1;
  // Limits how often flushes reach the file: after a write at second 100, a flush at 101 is only
  // marked as pending and one at 102 drains.
  if (now_seconds() > m_last_write + 1) {
    Drain();
    m_deferred_flush = 0;
  }
}

void TLogFileOutput::RollOverForSegment() {
  ApplyExpiry();
  Rollover();
}

void TLogFileOutput::EndEntry() {
  if (!m_segment_on) return;
  // Text still in the window counts too: 90000 bytes written and 12000 waiting make 102000.
  const int64_t in_file = int64_t(Written()) + m_bytes_written;
  // While the start-up file is open its own size limit replaces the segment settings. The rollover
  // clears m_keep_startup, so the next file follows the normal rules.
  if (m_keep_startup >= 2) {
    if (in_file >= m_keep_startup) RollOverForSegment();
    return;
  }
  if (m_error_time) {
    const int64_t now = now_seconds();
    if (now - m_error_time <= (m_server ? m_server->m_recovery_timeout : 30)) return;
    // Restarting the wait first matters, because Close drains and comes back here: the inner call
    // finds 0 seconds elapsed and returns instead of rolling over again.
    m_error_time = now;
    RollOverForSegment();
    return;
  }
  if (m_segment_unit == 1) {
    if (in_file >= m_segment_value) RollOverForSegment();
  } else if (m_segment_unit == -1) {
    const int hours = HoursOpen();
    if (hours >= 0 && hours >= m_segment_value) RollOverForSegment();
  }
}

int TLogFileOutput::Rollover() {
  Close();
  return OpenNewFile();
}

void TLogFileOutput::FlushOnRequest() {
  // Acts once at most for a start-up file, since closing it in Rollover clears m_keep_startup.
  if (!m_keep_startup) return;
  ApplyExpiry();
  Rollover();
}

int TLogFileOutput::Close() {
  // This answer stands when no file is open.
  int r = LOG_ERR_FILE_CLOSE;
  if (m_fd >= 0) {
    NextWindow();
    // The window may have been written into a file the retry opened meanwhile.
    if (m_fd >= 0) {
      r = plat::file_close_log(m_fd) == 0 ? 0 : LOG_ERR_FILE_CLOSE;
      log_expiry_file_closed(m_expiry, m_file_name);
    }
    m_fd = -1;
  } else if (m_error_time) {
    // Closing is no time to reopen.
    const uint8_t guard = m_recovery_guard;
    m_recovery_guard = 1;
    NextWindow();
    m_recovery_guard = guard;
  }
  m_opened = 0;
  m_file_name[0] = 0;
  m_bytes_written = 0;
  m_keep_startup = 0;
  return r;
}

int TLogFileOutput::ApplyExpiry() {
  if (!m_server || (m_server->m_expire_files < 0 && m_server->m_expire_days < 0)) return 0;
  // A day limit takes precedence over a file limit: with 10 files and 7 days set, only the 7 days
  // are registered.
  const bool days = m_server->m_expire_days >= 0;
  const int file_limit = days ? LOG_EXPIRY_NONE : m_server->m_expire_files;
  const int day_limit = days ? m_server->m_expire_days : LOG_EXPIRY_NONE;
  // One allocation holds both strings, folder first and base in the second half, so a single free
  // releases them.
  char* folder = static_cast<char*>(malloc(2 * LOG_STORAGE_NAME_SIZE));
  if (!folder) return LOG_ERR_NO_MEMORY;
  char* base = folder + LOG_STORAGE_NAME_SIZE;
  cmn_path_split(m_name, folder, nullptr, nullptr, LOG_STORAGE_NAME_SIZE - 1);
  cmn_path_name(m_name, base, LOG_STORAGE_NAME_SIZE - 1);
  if (!folder[0]) strcpy(folder, ".");
  log_expiry_register(m_expiry, folder, base, file_limit, day_limit,
                      m_startup_name.IsEmpty() ? nullptr : m_startup_name.GetString());
  free(folder);
  return 0;
}

int TLogFileOutput::ApplyEntry(const TLogOutputEntry* entry) {
  if (m_server) {
    m_segment_on = m_server->m_segment_on;
    // Hours win over bytes when both are set. The byte limit is capped to fit 32 bits: 3000000000
    // becomes 2147483647.
    if (m_server->m_segment_hours > 0) {
      m_segment_unit = -1;
      m_segment_value = m_server->m_segment_hours;
    } else {
      m_segment_unit = 1;
      m_segment_value = m_server->m_segment_bytes > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(m_server->m_segment_bytes);
    }
  }
  return TLogMemoryOutput::ApplyEntry(entry);
}

int TLogFileOutputFactory::create(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) {
  return log_create_file_output<TLogFileOutput>(server, entry, output);
}
