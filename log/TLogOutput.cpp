/*
 * Supplies the neutral behaviour of a log destination: the primitive operations do nothing and
 * return 0 or false, so a derived output overrides just what it supports. Printf, VPrint, Write
 * and WriteTextEntry are built on the virtual primitives, so overriding VPrintf, WriteRaw,
 * WriteText or EndEntry changes them as well.
 */
#include "TLogOutput.h"
#include "log_codes.h"

#include <string.h>

TLogOutput::TLogOutput(TLogServer* server, const TLogOutputEntry* entry)
    : m_next(nullptr), m_opened(0), m_server(server), m_mask(0) {
  m_name[0] = 0;
  if (entry) {
    // Cut to the name buffer.
    const size_t n = strnlen(entry->name, LOG_OUTPUT_NAME_SIZE - 1);
    memcpy(m_name, entry->name, n);
    m_name[n] = 0;
    m_mask = entry->mask;
  }
}

// The output must have been created with new, and no caller may touch it after this.
void TLogOutput::Dispose(int) { delete this; }
TLogOutput::~TLogOutput() {}
int TLogOutput::WriteRecord(const TLogRecord&) { return 0; }
int TLogOutput::Close() { return 0; }
int TLogOutput::Drain() { return 0; }
void TLogOutput::Flush() {}

int TLogOutput::ApplyEntry(const TLogOutputEntry* entry) {
  if (!entry) return LOG_ERR_FAILED;
  m_mask = entry->mask;
  return 0;
}

int TLogOutput::VPrintf(const char*, va_list) { return 0; }

int TLogOutput::VPrint(const char* format, va_list args) {
  VPrintf(format, args);
  EndEntry();
  return 0;
}

int TLogOutput::WriteRaw(const void*, int) { return 0; }

int TLogOutput::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = VPrintf(format, args);
  va_end(args);
  return n;
}

int TLogOutput::Write(const void* bytes, int length) { return WriteRaw(bytes, length); }
void TLogOutput::EndEntry() {}
void TLogOutput::FlushOnRequest() {}
int TLogOutput::WriteText(const char*) { return 0; }
bool TLogOutput::HasPending() { return false; }

int TLogOutput::WriteTextEntry(const char* text) {
  WriteText(text);
  EndEntry();
  return 0;
}
