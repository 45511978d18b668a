// TLogOutput: the base of every log destination, and TLogOutputFactory, which builds
// one kind of output by name. The server keeps its outputs in one list linked through
// m_next and drives them only through the virtual operations below, in this order.
//
// Outputs do not lock: the server calls them under its own lock or from its single
// writer thread, never both at once.
#pragma once
#include <stdarg.h>
#include <stdint.h>

struct TLogRecord;
class TLogServer;

#define LOG_OUTPUT_NAME_SIZE 256

// One row of the server's output-list table.
struct TLogOutputEntry {
  char name[LOG_OUTPUT_NAME_SIZE];
  uint32_t mask;
  int used;
};

class TLogOutput {
 public:
  // Takes the entry's name (at most 255 characters) and mask; without one both are empty.
  TLogOutput(TLogServer* server, const TLogOutputEntry* entry);

  // Deletes the output; the argument is ignored.
  virtual void Dispose(int flag);
  virtual ~TLogOutput();
  virtual int WriteRecord(const TLogRecord& record);
  virtual int Close();
  virtual int Drain();
  virtual void Flush();
  // Takes the entry's mask; 28 for a null entry, which changes nothing.
  virtual int ApplyEntry(const TLogOutputEntry* entry);
  virtual int VPrintf(const char* format, va_list args);
  // VPrintf then EndEntry; always 0.
  virtual int VPrint(const char* format, va_list args);
  virtual int WriteRaw(const void* bytes, int length);
  virtual int Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual int Write(const void* bytes, int length);
  virtual void EndEntry();
  virtual void FlushOnRequest();
  virtual int WriteText(const char* text);
  virtual bool HasPending();

  // WriteText then EndEntry; 0.
  int WriteTextEntry(const char* text);

  TLogOutput* m_next;
  int32_t m_opened;
  char m_name[LOG_OUTPUT_NAME_SIZE];
  TLogServer* m_server;
  uint32_t m_mask;

  TLogOutput(const TLogOutput&) = delete;
  TLogOutput& operator=(const TLogOutput&) = delete;
};

class TLogOutputFactory {
 public:
  TLogOutputFactory() : m_next(nullptr) {}
  virtual const char* name() = 0;
  // 0 and the new output, or an error code.
  virtual int create(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) = 0;
  virtual ~TLogOutputFactory() {}

  TLogOutputFactory* m_next;

  TLogOutputFactory(const TLogOutputFactory&) = delete;
  TLogOutputFactory& operator=(const TLogOutputFactory&) = delete;
};
