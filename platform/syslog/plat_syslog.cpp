/*
 * Writes event records to the system log through a fixed table of handles that share one
 * process-wide log connection. Opening takes a slot, reporting formats one line and sends it, and
 * closing frees the slot; the first open and the last close also open and close the log itself.
 * One mutex guards the table, the ident and the test path, so reports go out one at a time. While
 * a test path is set, records go to that datagram socket instead of the system log.
 */
#include "plat_syslog.h"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <mutex>

namespace plat {

namespace {

const int kSlots = 32;
const int kIdentMax = 128;
// The longest record text a report carries, with room for the id and the data.
const int kLineMax = 10240 + 2 * kSyslogDataMax + 32;

struct SyslogState {
  std::mutex lock;
  bool used[kSlots] = {};
  int open_count = 0;
  // openlog keeps the pointer: the ident must stay put while the log is open.
  char opened_ident[kIdentMax] = {};
  char test_path[sizeof(sockaddr_un::sun_path)] = {};
};

SyslogState& state() {
  static SyslogState s;
  return s;
}

int build_line(char* line, int size, uint32_t event_id, const char* text, const void* data,
               int length) {
  int n = snprintf(line, size_t(size), "[%u] %s", event_id, text ? text : "");
  if (n < 0) return -1;
  // snprintf returns the length it wanted, so a cut text is brought back to what the buffer holds.
  if (n >= size) n = size - 1;
  if (data && length > 0) {
    static const char kHex[] = "0123456789ABCDEF";
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const int count = length < kSyslogDataMax ? length : kSyslogDataMax;
    // The hex goes in whole or not at all: id 7, text "x" and bytes 0A FF give "[7] x 0AFF", 5 + 1
    // + 4 characters plus the terminator.
    if (n + 1 + 2 * count < size) {
      line[n++] = ' ';
      for (int i = 0; i < count; ++i) {
        line[n++] = kHex[bytes[i] >> 4];
        line[n++] = kHex[bytes[i] & 15];
      }
      line[n] = 0;
    }
  }
  return n;
}

// The caller holds the state lock.
int send_test(const char* path, int priority, const char* line, int length) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  char datagram[kLineMax + 8];
  // The priority is facility and level combined, so a user error starts with "<11>" (8 | 3).
  const int n = snprintf(datagram, sizeof datagram, "<%d>%.*s", priority, length, line);
  const ssize_t sent = n > 0 ? sendto(fd, datagram, size_t(n), 0,
                                      reinterpret_cast<const sockaddr*>(&address), sizeof address)
                             : -1;
  close(fd);
  return sent == n ? 0 : -1;
}

}  // namespace

int syslog_open(const char* ident) {
  if (!ident || !*ident) return -1;
  SyslogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  for (int i = 0; i < kSlots; ++i) {
    if (s.used[i]) continue;
    s.used[i] = true;
    // Only the open that finds no other handle sets the ident; later ones share it until the last
    // handle closes.
    if (s.open_count++ == 0) {
      snprintf(s.opened_ident, sizeof s.opened_ident, "%s", ident);
      openlog(s.opened_ident, LOG_PID | LOG_NDELAY, LOG_USER);
    }
    return i;
  }
  return -1;
}

int syslog_report(int handle, bool error, uint32_t event_id, const char* text, const void* data,
                  int length) {
  SyslogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (handle < 0 || handle >= kSlots || !s.used[handle]) return -1;
  char line[kLineMax];
  const int n = build_line(line, sizeof line, event_id, text, data, length);
  if (n < 0) return -1;
  const int level = error ? LOG_ERR : LOG_INFO;
  if (s.test_path[0]) return send_test(s.test_path, LOG_USER | level, line, n);
  // The line is data, never a format.
  syslog(level, "%s", line);
  return 0;
}

void syslog_close(int handle) {
  SyslogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (handle < 0 || handle >= kSlots || !s.used[handle]) return;
  s.used[handle] = false;
  if (--s.open_count == 0) closelog();
}

void syslog_set_test_socket(const char* path) {
  SyslogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  // Null or an empty path sends reports back to the system log.
  snprintf(s.test_path, sizeof s.test_path, "%s", path ? path : "");
}

}  // namespace plat
