// The injected source: one line per event on a pipe, fields separated by tabs.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "plat_devnotify.h"

namespace plat {

DevNotifyInjected::~DevNotifyInjected() { Close(); }

int DevNotifyInjected::Open() {
  if (m_pipe[0] >= 0) return 0;
  return pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) == 0 ? 0 : -1;
}

void DevNotifyInjected::Close() {
  for (int& fd : m_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool DevNotifyInjected::Push(const std::string& action, const std::string& subsystem, const std::string& devpath) {
  if (m_pipe[1] < 0) return false;
  const std::string line = action + "\t" + subsystem + "\t" + devpath + "\n";
  return write(m_pipe[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

int DevNotifyInjected::Read(DevNotifyEvent* event) {
  if (m_pipe[0] < 0) return -1;
  // Byte by byte, so that a second event stays in the pipe and keeps it readable.
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = read(m_pipe[0], &c, 1);
    if (n != 1) {
      if (line.empty()) return 0;
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (event) {
    const size_t a = line.find('\t');
    const size_t b = a == std::string::npos ? std::string::npos : line.find('\t', a + 1);
    event->action = line.substr(0, a);
    event->subsystem = a == std::string::npos ? "" : line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    event->devpath = b == std::string::npos ? "" : line.substr(b + 1);
  }
  return 1;
}

}  // namespace plat
