// TLogFormatOutput ("format"): a file output that counts its records and writes
// fields behind vertical bars.
#pragma once
#include <stdint.h>

#include "TLogFileOutput.h"

class TLogFormatOutput : public TLogFileOutput {
 public:
  TLogFormatOutput(TLogServer* server, const TLogOutputEntry* entry) : TLogFileOutput(server, entry) {}
  int WriteRecord(const TLogRecord& record) override;
  int Close() override;
  // "|" and the text; the engine's answer.
  virtual int WriteField(const char* text);

  int32_t m_field_count = 0;
  int32_t m_record_count = 0;
};

class TLogFormatOutputFactory : public TLogOutputFactory {
 public:
  const char* name() override { return "format"; }
  int create(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) override;
};
