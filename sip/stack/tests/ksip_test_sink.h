// Test helper: captures the common log sink and replaces the pseudo-conversion "%.3T"
// by a time stamp, as the endpoint's log callback does.
#pragma once
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "common2/src/base/cmn_log.h"
#include "common2/src/base/timestr.h"

class KsipTestSink {
 public:
  KsipTestSink() { cmn_set_log_callback(this, &KsipTestSink::Callback); }
  ~KsipTestSink() { cmn_set_log_callback(nullptr, nullptr); }
  const std::string& Text() const { return m_text; }
  void ClearText() { m_text.clear(); }

 private:
  static int Callback(void* context, int level, const char* format, va_list args) {
    std::string f(format ? format : "");
    for (size_t at; (at = f.find("%.3T")) != std::string::npos;) f.replace(at, 4, timestr_stamp());
    char line[4096];
    int n = vsnprintf(line, sizeof(line), f.c_str(), args);
    static_cast<KsipTestSink*>(context)->m_text += line;
    return n;
  }
  std::string m_text;
};
