// A capture output for the server tests: outputs named "cap-a", "cap-b" and "cap-c"
// record every record and Printf line in one process-wide journal.
#pragma once
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "TLogOutput.h"
#include "TLogRecord.h"
#include "log_output_factory.h"

namespace log_capture {

struct Event {
  std::string output;
  int id;  // -1 for a Printf line, -2 for a close
  unsigned level;
  std::string text;
};

inline std::vector<Event>& journal() {
  static std::vector<Event> events;
  return events;
}

class CaptureOutput : public TLogOutput {
 public:
  CaptureOutput(TLogServer* server, const TLogOutputEntry* entry) : TLogOutput(server, entry) {}
  int WriteRecord(const TLogRecord& r) override {
    journal().push_back({m_name, r.message_id, r.level, r.text});
    return 0;
  }
  int VPrintf(const char* format, va_list args) override {
    char line[1024];
    vsnprintf(line, sizeof line, format, args);
    journal().push_back({m_name, -1, 0, line});
    return 0;
  }
  int Close() override {
    journal().push_back({m_name, -2, 0, ""});
    return 0;
  }
};

class CaptureFactory : public TLogOutputFactory {
 public:
  explicit CaptureFactory(const char* name) : m_own(name) {}
  const char* name() override { return m_own; }
  int create(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) override {
    *output = new CaptureOutput(server, entry);
    return 0;
  }

 private:
  const char* m_own;
};

inline void register_factories() {
  static bool done = false;
  if (done) return;
  done = true;
  for (const char* name : {"cap-a", "cap-b", "cap-c"}) log_register_output_factory(new CaptureFactory(name));
}

// The records with that id, in journal order.
inline std::vector<Event> with_id(int id) {
  std::vector<Event> out;
  for (const Event& e : journal())
    if (e.id == id) out.push_back(e);
  return out;
}

}  // namespace log_capture
