// TLogConsoleOutput ("stdout", "stderr"): writes the log to the process's standard
// output or standard error stream. Text is formatted into one 8 KiB heap window and
// handed to the stream (fwrite) after every record, text or print; raw bytes wait in
// the window until the next of those, or until the window fills. The stream buffers
// 4096 bytes until Flush when the server's "buffering" is on, and nothing otherwise.
//
// Driven by the server like every output (TLogOutput.h): one thread at a time.
#pragma once
#include <stdio.h>

#include "TLogOutput.h"
#include "TLogWindow.h"

#define LOG_CONSOLE_BLOCK_SIZE 8192

class TLogConsoleOutput : public TLogOutput, public TLogWindow {
 public:
  // Standard output for the name "stdout" in any case, standard error for any other.
  TLogConsoleOutput(TLogServer* server, const TLogOutputEntry* entry);
  ~TLogConsoleOutput() override;

  int WriteRecord(const TLogRecord& record) override;
  int Close() override;
  // Hands the window's bytes to the stream and starts over at the block's start.
  int Drain() override;
  void Flush() override;
  int ApplyEntry(const TLogOutputEntry* entry) override;
  int VPrintf(const char* format, va_list args) override;
  int WriteRaw(const void* bytes, int length) override;
  int Write(const void* bytes, int length) override;
  int WriteText(const char* text) override;
  int NextWindow() override;

  const char* FileName() const { return "memory"; }
  int FileNumber() const { return 0; }
  bool HasStorage() const { return m_block != nullptr; }

  FILE* m_stream;
  char* m_block;  // "$$$LOG_START$$$", the window, "$$$$LOG_END$$$$"; owned

 private:
  void WriteData(const TLogRecord& record);
};

// Serves both "stderr" and "stdout".
class TLogConsoleOutputFactory : public TLogOutputFactory {
 public:
  explicit TLogConsoleOutputFactory(const char* name) : m_kind(name) {}
  const char* name() override { return m_kind; }
  int create(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) override;

 private:
  const char* m_kind;
};
