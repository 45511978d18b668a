// The system log as the log library's event-log stand-in: one line per report,
// "[<event id>] <text>", followed by up to 256 data bytes in hex, at LOG_ERR for error
// reports and LOG_INFO otherwise, under the application's name (LOG_USER, with the
// process id).
//
// The system log is one per process: every open shares it, and the last close ends it.
// Thread-safe.
#pragma once
#include <stdint.h>

namespace plat {

// Data bytes beyond this many are not reported.
constexpr int kSyslogDataMax = 256;

// A handle (>= 0) for reports under that name, or -1 for a null or empty name.
int syslog_open(const char* ident);
// 0, or -1 for a handle that is not open or a line that could not be sent.
int syslog_report(int handle, bool error, uint32_t event_id, const char* text,
                  const void* data, int length);
void syslog_close(int handle);

// Tests: sends every report as one datagram "<priority>line" to the AF_UNIX datagram
// socket at path instead of the system log; null goes back to the system log.
void syslog_set_test_socket(const char* path);

}  // namespace plat
