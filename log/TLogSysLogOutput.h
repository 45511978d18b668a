// TLogSysLogOutput ("syslog"): reports alarm messages to the system log of this
// computer, one line per record with the message id (the two top bits set), the text
// and the record's data. Driven by the server like every output (TLogOutput.h).
#pragma once
#include "TLogOutput.h"

class TLogSysLogOutput : public TLogOutput {
 public:
  TLogSysLogOutput(TLogServer* server, const TLogOutputEntry* entry);
  ~TLogSysLogOutput() override;

  // Reopens the log and keeps only the Alarm bit of the mask; 15 when the log does not
  // open (another computer's log cannot be reached), 28 for a null entry.
  int ApplyEntry(const TLogOutputEntry* entry) override;
  // 0 (nothing written) until the server's event source is registered; 1 when the
  // log is not open or the report failed.
  int WriteRecord(const TLogRecord& record) override;
  int Close() override;

  int m_handle;  // -1 while none is open
};

class TLogSysLogOutputFactory : public TLogOutputFactory {
 public:
  const char* name() override { return "syslog"; }
  int create(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) override;
};
