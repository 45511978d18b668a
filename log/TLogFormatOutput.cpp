#include "TLogFormatOutput.h"

#include <new>

int TLogFormatOutput::WriteRecord(const TLogRecord& record) {
  ++m_record_count;
  return TLogMemoryOutput::WriteRecord(record);
}

int TLogFormatOutput::WriteField(const char* text) {
  ++m_field_count;
  return Printf("|%s", text ? text : "");
}

int TLogFormatOutput::Close() {
  m_field_count = 0;
  return TLogFileOutput::Close();
}

int TLogFormatOutputFactory::create(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) {
  if (!output) return 28;
  *output = nullptr;
  TLogFormatOutput* o = new (std::nothrow) TLogFormatOutput(server, entry);
  if (!o) return 10;
  if (!o->HasStorage()) {
    delete o;
    return 10;
  }
  if (o->OpenNewFile() != 0) {
    delete o;
    return 16;
  }
  *output = o;
  return 0;
}
