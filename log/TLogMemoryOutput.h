// TLogMemoryOutput ("memory"): the newest log text in a fixed block of memory, where
// possible a file mapped shared, so that the text survives a crash of the process.
// The storage is used in windows one after another; the memory output has one window
// as large as its storage (a ring), the file output (TLogFileOutput) hands 32 KiB
// windows of a snapshot storage to its disk file, and the console output one 8 KiB
// window to its stream. Built over a caller's buffer it is a bounded formatter that
// stops at the buffer's end.
//
// Called by the server under its lock or from its writer thread, like every output.
#pragma once
#include <stdint.h>

#include "TLogOutput.h"
#include "TLogWindow.h"

#define LOG_STORAGE_NAME_SIZE 256

// Storage modes.
enum {
  LOG_STORAGE_HEAP = -1,      // no file: a heap block between two markers
  LOG_STORAGE_SNAPSHOT = 0,   // ".snapshot.log", deleted when the output goes
  LOG_STORAGE_MEMORY = 1      // ".memory.log", kept
};

// Heap block markers, each 16 bytes with its NUL; a reader finds the text between
// them in a memory dump of the process.
#define LOG_STORAGE_START_MARKER "$$$LOG_START$$$"
#define LOG_STORAGE_END_MARKER "$$$$LOG_END$$$$"
#define LOG_STORAGE_MARKER_SIZE 16

struct TLogStorage {
  int32_t file;     // -1 none
  int32_t mapping;  // -1 none; the mapping lives on the file's descriptor here
  int32_t mapped;
  char* block;      // the mapped view or the heap block with its markers
  char file_name[LOG_STORAGE_NAME_SIZE];
  int32_t mode;
  int32_t network_drive;
};

class TLogMemoryOutput : public TLogOutput, public TLogWindow {
 public:
  TLogMemoryOutput(TLogServer* server, const TLogOutputEntry* entry, int storage_size,
                   const char* base_path, int storage_mode);
  // Formatter form over the caller's buffer: no entry, no storage, no next window.
  TLogMemoryOutput(TLogServer* server, char* buffer, int size);
  ~TLogMemoryOutput() override;

  int WriteRecord(const TLogRecord& record) override;
  int Close() override;
  int Drain() override;
  int ApplyEntry(const TLogOutputEntry* entry) override;
  int VPrintf(const char* format, va_list args) override;
  int WriteRaw(const void* bytes, int length) override;
  void EndEntry() override;
  int WriteText(const char* text) override;
  int NextWindow() override;
  virtual const char* FileName();
  virtual int FileNumber();

  // The memory output's own step to the next window, without writing anything out.
  int MoveWindow();
  bool HasStorage() const { return m_storage_base != nullptr; }

  TLogStorage m_storage;
  char m_snapshot_folder[LOG_STORAGE_NAME_SIZE];
  char m_base_path[LOG_STORAGE_NAME_SIZE];
  int32_t m_lap;
  char* m_fixed;
  int32_t m_window_size;
  int32_t m_storage_mode;
  char* m_storage_base;
  int32_t m_storage_size;

 protected:
  // Makes the storage named after the base path and points the first window at it.
  void SetupStorage();
  void OpenStorage(const char* name, int size, int mode);
  // The heap block with both markers; false when it cannot be allocated.
  bool WriteMarkers(int size);
  void ReleaseStorage();

 private:
  bool m_in_next_window;
};

class TLogMemoryOutputFactory : public TLogOutputFactory {
 public:
  const char* name() override { return "memory"; }
  int create(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) override;
};
