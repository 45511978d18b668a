// Writes the banner, a catalogue message and a stamp of "now" to standard output, for a
// test that runs it under a faked clock.
#include <stdio.h>

#include "TLogServer.h"
#include "log_api.h"
#include "log_clock.h"
#include "log_handle_table.h"

int main() {
  TKVList* options = kvlist_new();
  TKVList* section = kvlist_new();
  const char* const pairs[][2] = {{"verbose", "all"},      {"all", "stdout"},
                                  {"buffering", "no"},     {"time-format", "iso8601"},
                                  {"time-convert", "utc"}, {"message-format", "full"}};
  for (const auto& p : pairs) kvlist_add_string(section, p[0], p[1]);
  kvlist_add_list(options, "log", section);
  kvlist_free(section);
  TLogApplication app{1, "probe", 0, nullptr, options, nullptr};
  int handle = 0;
  int result = log_create(&handle, &app, nullptr);
  kvlist_free(options);
  if (result != 0) return 1;
  {
    TLogHandleGuard guard(handle);
    if (guard.server() && guard.server()->Outputs())
      guard.server()->WriteBanner(guard.server()->Outputs(), 0, "memory");
  }
  log_write_safe(handle, 4116);
  int64_t now = 0;
  log_clock_now(&now, nullptr);
  char stamp[64];
  log_format_stamp(handle, now, stamp, sizeof stamp);
  log_printf(handle, "stamp: %s\n", stamp);
  log_close(handle);
  return 0;
}
