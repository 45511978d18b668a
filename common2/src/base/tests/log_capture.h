// Collects every line written to the common log sink while it lives.
#pragma once
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "cmn_log.h"

class LogCapture {
 public:
  LogCapture() { cmn_set_log_callback(this, &LogCapture::Collect); }
  ~LogCapture() { cmn_set_log_callback(nullptr, nullptr); }
  // The log sink holds this object's address, so it must not be copied: a copy's destructor would
  // also switch the capture off.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  static int Collect(void* context, int, const char* format, va_list args) {
    char line[4096];
    // Text beyond 4095 characters is cut, though n is still the full length.
    int n = vsnprintf(line, sizeof line, format, args);
    static_cast<LogCapture*>(context)->text_ += line;
    return n;
  }
  std::string text_;
};
