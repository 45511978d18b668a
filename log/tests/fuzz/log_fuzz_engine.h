// Runs the log format engine on a format the scanner accepted, with exactly the
// arguments the scanner names, and checks that the engine took no more and no less:
// the argument after them is printed last.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include <string>

#include "common2/src/base/tests/fuzz/fuzz_check.h"
#include "log/TLogServerData.h"
#include "log/TLogWindow.h"
#include "log/log_format_engine.h"
#include "log/log_scan_format.h"

namespace log_fuzz {

inline va_list*& nested() {
  static va_list* list = nullptr;
  return list;
}

inline const unsigned char* block() {
  static unsigned char bytes[1024] = {0x41, 0x42};
  return bytes;
}

inline std::string engine(const char* format, ...) {
  static TLogServerData* server = new TLogServerData;
  static char buffer[1 << 16];
  TLogWindow window(server, buffer, sizeof buffer);
  va_list args;
  va_start(args, format);
  int n = log_format_engine(&window, format, args);
  va_end(args);
  return n < 0 ? "<stopped>" : std::string(buffer, size_t(window.Written()));
}

template <class... A>
std::string with_arguments(const char* format, const int32_t* kinds, int n, A... a) {
  if (n == 0) return engine(format, a..., 222);
  if constexpr (sizeof...(A) < LOG_SCAN_MAX_ARGS) {
    switch (kinds[0]) {
      case LOG_ARG_INT: return with_arguments(format, kinds + 1, n - 1, a..., 11);
      case LOG_ARG_INT64: return with_arguments(format, kinds + 1, n - 1, a..., int64_t(111));
      case LOG_ARG_DOUBLE: return with_arguments(format, kinds + 1, n - 1, a..., 1.5);
      case LOG_ARG_TEXT: return with_arguments(format, kinds + 1, n - 1, a..., "text");
      case LOG_ARG_WIDE_TEXT: return with_arguments(format, kinds + 1, n - 1, a..., u"wide");
      case LOG_ARG_POINTER:
        return with_arguments(format, kinds + 1, n - 1, a..., static_cast<const void*>(block()));
      case LOG_ARG_ARG_LIST: return with_arguments(format, kinds + 1, n - 1, a..., nested());
      default: break;
    }
  }
  return "<kinds>";
}

// Each conversion of a format the scanner accepted, run through the engine with the
// arguments the scanner names and then "|%d" of 222: the engine must print 222 last.
inline void check_agreement(const char* format, ...) {
  static LogFormatTable table;
  if (log_scan_format(format, &table) != 0) return;
  va_list list;
  va_start(list, format);
  nested() = &list;
  for (int i = 0; i < table.count; ++i) {
    const LogFormatConversion& row = table.rows[i];
    std::string one = std::string(row.text) + "|%d";
    std::string out = with_arguments(one.c_str(), row.args, row.arg_count);
    if (out == "<stopped>") continue;  // a width larger than the output window
    FUZZ_CHECK(out.size() >= 4 && out.compare(out.size() - 4, 4, "|222") == 0, "%s gave %s", row.text,
               out.c_str());
  }
  nested() = nullptr;
  va_end(list);
}

}  // namespace log_fuzz
