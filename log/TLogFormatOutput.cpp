/*
 * Adds a record count and a field count to the file output.
 */
#include "TLogFormatOutput.h"

#include <new>

int TLogFormatOutput::WriteRecord(const TLogRecord& record) {
  ++m_record_count;
  return TLogMemoryOutput::WriteRecord(record);
}

int TLogFormatOutput::WriteField(const char* text) {
  ++m_field_count;
  // A null text still writes its bar, so later fields keep their position.
  return Printf("|%s", text ? text : "");
}

int TLogFormatOutput::Close() {
  // Rollover also comes through here, so it resets the field count but not the record count.
  m_field_count = 0;
  return TLogFileOutput::Close();
}

int TLogFormatOutputFactory::create(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) {
  return log_create_file_output<TLogFormatOutput>(server, entry, output);
}
