/*
 * Keeps log text in a block of storage, a mapped file or heap memory, and formats it into a window
 * on that block. SetupStorage builds the storage name, OpenStorage maps the file or falls back to
 * the heap, and the window then starts at the storage base. When a record does not fit, NextWindow
 * calls the virtual Drain, where a derived output can save the text before MoveWindow goes on. A
 * window smaller than the storage travels through it in laps; one of equal size is reused in
 * place. A null m_window_start means there is no storage, and the writing methods test it first.
 */
#include "TLogMemoryOutput.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "TLogRecord.h"
#include "TLogServer.h"
#include "common2/src/base/cmn_path.h"
#include "log_file_names.h"
#include "log_format_engine.h"
#include "platform/mapped_file/plat_mapped_file.h"
#include "log_codes.h"

namespace {

// A storage name that keeps clashing with files made meanwhile: heap storage then.
const int kCreateTries = 8;

// Size counts the terminating null and must be at least 1: a buffer of 8 keeps 7 characters. Null
// gives an empty string.
void copy_text(char* to, const char* from, size_t size) {
  to[0] = 0;
  if (!from) return;
  const size_t n = strnlen(from, size - 1);
  memcpy(to, from, n);
  to[n] = 0;
}

// Appends text, cutting it at the buffer's end.
void append_text(char* to, size_t size, const char* text) {
  const size_t n = strlen(to);
  if (n + 1 >= size || !text) return;
  const size_t k = strnlen(text, size - n - 1);
  memcpy(to + n, text, k);
  to[n + k] = 0;
}

}  // namespace

TLogMemoryOutput::TLogMemoryOutput(TLogServer* server, const TLogOutputEntry* entry, int storage_size,
                                   const char* base_path, int storage_mode)
    : TLogOutput(server, entry),
      m_lap(0),
      m_fixed(nullptr),
      m_window_size(storage_size),
      m_storage_mode(storage_mode),
      m_storage_base(nullptr),
      m_storage_size(storage_size),
      m_in_next_window(false) {
  m_time_source = server;
  memset(&m_storage, 0, sizeof m_storage);
  // 0 is a valid descriptor, so -1 marks that nothing is open after the memset.
  m_storage.file = -1;
  m_storage.mapping = -1;
  m_storage.mode = LOG_STORAGE_HEAP;
  if (server && server->m_no_memory_mapping) m_storage_mode = LOG_STORAGE_HEAP;
  copy_text(m_snapshot_folder, server ? server->m_snapshot : "", sizeof m_snapshot_folder);
  copy_text(m_base_path, base_path, sizeof m_base_path);
  // Has to come last, as it reads the mode, folder and base path set above.
  SetupStorage();
}

// Works in the caller's buffer, which stays the caller's: m_fixed keeps ReleaseStorage from
// freeing it and MoveWindow from starting over, so earlier text is not overwritten when the buffer
// is full.
TLogMemoryOutput::TLogMemoryOutput(TLogServer* server, char* buffer, int size)
    : TLogOutput(server, nullptr),
      m_lap(0),
      m_fixed(buffer),
      m_window_size(size),
      m_storage_mode(LOG_STORAGE_HEAP),
      m_storage_base(buffer),
      m_storage_size(size),
      m_in_next_window(false) {
  m_time_source = server;
  memset(&m_storage, 0, sizeof m_storage);
  m_storage.file = -1;
  m_storage.mapping = -1;
  m_storage.mode = LOG_STORAGE_HEAP;
  m_snapshot_folder[0] = m_base_path[0] = 0;
  m_window_start = m_write_pos = buffer;
  m_window_end = buffer && size > 0 ? buffer + size : buffer;
}

TLogMemoryOutput::~TLogMemoryOutput() { ReleaseStorage(); }

void TLogMemoryOutput::SetupStorage() {
  char name[LOG_STORAGE_NAME_SIZE];
  name[0] = 0;
  if (m_storage_mode == LOG_STORAGE_SNAPSHOT && m_snapshot_folder[0] && strcasecmp(m_snapshot_folder, "0") != 0) {
    char file[LOG_STORAGE_NAME_SIZE];
    cmn_path_name(m_base_path, file, LOG_STORAGE_NAME_SIZE - 1);
    const size_t n = strlen(m_snapshot_folder);
    const bool sep = n && (m_snapshot_folder[n - 1] == '/' || m_snapshot_folder[n - 1] == '\\');
    // The base path's file name moves into the snapshot folder, with a separator added only if the
    // folder lacks one: "/snap" is extended to "/snap/" first, "/snap/" is not.
    append_text(name, sizeof name - 1, m_snapshot_folder);
    if (!sep) append_text(name, sizeof name - 1, "/");
    append_text(name, sizeof name - 1, file);
  } else if (m_storage_mode == LOG_STORAGE_SNAPSHOT && !m_snapshot_folder[0]) {
    // Without a snapshot folder the storage file goes into the base path's own folder.
    char folder[LOG_STORAGE_NAME_SIZE], file[LOG_STORAGE_NAME_SIZE];
    cmn_path_split(m_base_path, folder, nullptr, nullptr, LOG_STORAGE_NAME_SIZE - 1);
    cmn_path_name(m_base_path, file, LOG_STORAGE_NAME_SIZE - 1);
    append_text(name, sizeof name - 1, folder);
    append_text(name, sizeof name - 1, file);
  } else {
    // Heap and memory modes use the base path as it is, and so does a snapshot folder of "0".
    copy_text(name, m_base_path, sizeof name - 1);
  }
  OpenStorage(name, m_storage_size, m_storage_mode);
  if (m_storage.network_drive && m_server) m_server->m_memory_on_network_drive = 1;
  m_window_start = m_write_pos = m_storage_base;
  m_window_end = m_storage_base ? m_storage_base + m_window_size : nullptr;
  ClearTimeCache();
  m_lap = 0;
}

void TLogMemoryOutput::OpenStorage(const char* name, int size, int mode) {
  m_storage.mode = mode;
  if (size <= 0) return;
  if (mode != LOG_STORAGE_HEAP && name && *name) {
    const char* suffix = mode == LOG_STORAGE_MEMORY ? ".memory.log" : ".snapshot.log";
    for (int i = 0; i < kCreateTries; ++i) {
      if (!log_unique_file_name(m_storage.file_name, sizeof m_storage.file_name, name, suffix)) break;
      if (log_path_is_remote(m_storage.file_name)) {
        // A remote path is not mapped; the flag is passed on to the server by SetupStorage, and
        // the storage comes from the heap.
        m_storage.network_drive = 1;
        break;
      }
      plat::MappedFile mapped;
      const int e = plat::mapped_file_create(m_storage.file_name, size_t(size), &mapped);
      if (e == 0) {
        m_storage.file = mapped.fd;
        m_storage.mapped = 1;
        m_storage.block = static_cast<char*>(mapped.base);
        // A mapped block has no markers, so the storage begins at its first byte.
        m_storage_base = m_storage.block;
        return;
      }
      // A file made under this name since the search: take the next stamp.
      if (e != EEXIST) break;
    }
  }
  m_storage.file_name[0] = 0;
  // Only the mode in use drops to heap. m_storage_mode keeps the requested one, so a later
  // SetupStorage tries to map again.
  m_storage.mode = LOG_STORAGE_HEAP;
  WriteMarkers(size);
}

// Allocates the heap block as well as marking it: start marker, size bytes of storage, end marker.
// On failure m_storage_base stays null, which is how callers notice.
bool TLogMemoryOutput::WriteMarkers(int size) {
  char* block = static_cast<char*>(calloc(1, size_t(size) + 2 * LOG_STORAGE_MARKER_SIZE));
  if (!block) return false;
  memcpy(block, LOG_STORAGE_START_MARKER, LOG_STORAGE_MARKER_SIZE);
  memcpy(block + LOG_STORAGE_MARKER_SIZE + size, LOG_STORAGE_END_MARKER, LOG_STORAGE_MARKER_SIZE);
  m_storage.block = block;
  m_storage.mapped = 0;
  m_storage_base = block + LOG_STORAGE_MARKER_SIZE;
  return true;
}

void TLogMemoryOutput::ReleaseStorage() {
  if (m_fixed) return;
  if (m_storage.mapped) {
    plat::MappedFile mapped{m_storage.file, m_storage.block, size_t(m_storage_size)};
    plat::mapped_file_close(&mapped, m_storage.mode == LOG_STORAGE_SNAPSHOT ? m_storage.file_name : nullptr);
  } else {
    free(m_storage.block);
  }
  m_storage.block = nullptr;
  m_storage.file = -1;
  m_storage.mapped = 0;
  m_storage.file_name[0] = 0;
  m_storage_base = nullptr;
  // With the window null, the writing methods refuse until SetupStorage has run again.
  m_window_start = m_write_pos = m_window_end = nullptr;
}

int TLogMemoryOutput::MoveWindow() {
  if (m_fixed || !m_storage_base) return 1;
  char* start = m_storage_base;
  if (m_window_size < m_storage_size) {
    // A window that would end exactly at the storage end starts over too.
    if (m_write_pos + m_window_size < m_storage_base + m_storage_size) start = m_write_pos;
  }
  m_window_start = m_write_pos = start;
  m_window_end = start + m_window_size;
  return 0;
}

int TLogMemoryOutput::Drain() { return MoveWindow(); }

int TLogMemoryOutput::NextWindow() {
  // Text written by this step itself (banner, lap marker) must not start another.
  if (m_fixed || m_in_next_window) return 1;
  Drain();
  // Drain is virtual and may have done much more than move the window, so the storage is tested
  // again.
  if (m_fixed || !m_storage_base) return 1;
  m_in_next_window = true;
  // Back at the base, the window is about to overwrite the start of the storage, so a mapped file
  // gets a new banner there.
  const bool at_base = m_window_start == m_storage_base;
  if (m_window_size < m_storage_size) {
    if (at_base && m_storage.mapped && m_server) m_server->WriteBanner(this, FileNumber(), FileName());
    log_format(this, "\nLS:%d\n", m_lap);
    // The marker shows 0 once, then runs from 1 to 99 and back to 1, so 0 appears only in the
    // first lap after a setup.
    if (++m_lap > 99) m_lap = 1;
    // Banner and marker stay in the storage; the device never gets them.
    m_window_start = m_write_pos;
  } else if (at_base && m_storage.mapped && m_server) {
    m_server->WriteBanner(this, FileNumber(), FileName());
  }
  m_in_next_window = false;
  return 0;
}

int TLogMemoryOutput::WriteRaw(const void* bytes, int length) {
  if (!bytes || length <= 0) return 0;
  if (!m_window_start) return 1;
  return TLogWindow::WriteRaw(bytes, length);
}

int TLogMemoryOutput::WriteText(const char* text) {
  if (!text) return 0;
  const int n = int(strlen(text));
  return WriteRaw(text, n) != 0 ? -1 : n;
}

int TLogMemoryOutput::VPrintf(const char* format, va_list args) {
  if (!m_window_start) return -1;
  return log_format_engine(this, format, args);
}

// Does nothing here; it is the point after a record where the file output checks its segment
// limit.
void TLogMemoryOutput::EndEntry() {}

int TLogMemoryOutput::WriteRecord(const TLogRecord& record) {
  if (!m_window_start) return 0;
  const size_t h = strnlen(record.header, sizeof record.header);
  const size_t t = strnlen(record.text, sizeof record.text);
  if (int64_t(h + t + 1) >= int64_t(m_window_end - m_write_pos)) NextWindow();
  // Tested again because NextWindow can leave the window as it was, for instance with a fixed
  // buffer. Header, text and newline are copied only if they fit together with a byte to spare.
  if (int64_t(h + t + 1) < int64_t(m_window_end - m_write_pos)) {
    memcpy(m_write_pos, record.header, h);
    memcpy(m_write_pos + h, record.text, t);
    m_write_pos[h + t] = '\n';
    m_write_pos += h + t + 1;
  }
  const unsigned char* data = static_cast<const unsigned char*>(record.data);
  const int length = record.data_length;
  if (data && length > 0) {
    switch (record.data_kind) {
      case LOG_DATA_BYTES:
        log_format_byte_lines(this, data, length);
        break;
      case LOG_DATA_ATTRIBUTES:
        if (m_server && m_server->m_print_attributes) log_format_attribute_lines(this, data, length);
        break;
      case LOG_DATA_TELEPHONY_EVENT:
      case LOG_DATA_ATTRIBUTE_MESSAGE:
        break;
      default:
        // The precision ends the text at its first null or at data_length, so data without a null
        // is not read past its end.
        log_format(this, "%.*s\n", int(strnlen(reinterpret_cast<const char*>(data), size_t(length))),
                   reinterpret_cast<const char*>(data));
        break;
    }
  }
  // Comes after the data lines, so a rollover at the segment limit leaves them in the same file as
  // their record.
  EndEntry();
  return 0;
}

// Leaves the storage in place, so the output can go on writing; the destructor or a changed
// snapshot folder releases it.
int TLogMemoryOutput::Close() {
  Drain();
  return 0;
}

int TLogMemoryOutput::ApplyEntry(const TLogOutputEntry* entry) {
  const int r = TLogOutput::ApplyEntry(entry);
  if (r != 0 || m_storage_mode != LOG_STORAGE_SNAPSHOT || !m_server) return r;
  // Compares only as many characters as copy_text can keep, so a setting too long for the buffer
  // does not look changed each time.
  if (strncmp(m_server->m_snapshot, m_snapshot_folder, sizeof m_snapshot_folder - 1) == 0) return 0;
  copy_text(m_snapshot_folder, m_server->m_snapshot, sizeof m_snapshot_folder);
  // Drain must come before the release, since a file output still has to write the window's text
  // from the old storage.
  Drain();
  ReleaseStorage();
  SetupStorage();
  return 0;
}

const char* TLogMemoryOutput::FileName() { return "memory"; }
int TLogMemoryOutput::FileNumber() { return 0; }

int TLogMemoryOutputFactory::create(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) {
  if (!output) return LOG_ERR_FAILED;
  *output = nullptr;
  // The storage size and the folder both come from the server, so there is no output without one.
  if (!server) return LOG_ERR_NO_MEMORY;
  TLogMemoryOutput* o = new (std::nothrow)
      TLogMemoryOutput(server, entry, server->GetMemoryStorageSize(), server->m_memory_dir, LOG_STORAGE_MEMORY);
  if (!o) return LOG_ERR_NO_MEMORY;
  if (!o->HasStorage()) {
    delete o;
    return LOG_ERR_NO_MEMORY;
  }
  // The banner goes in before the output is handed over, so it precedes the first record.
  server->WriteBanner(o, o->FileNumber(), o->FileName());
  *output = o;
  return 0;
}
