#include "plat_select.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "plat_socket.h"

namespace plat {

bool fd_set_has(const fd_set_ws* set, int socket) {
  if (!set) return false;
  for (uint32_t i = 0; i < set->fd_count && i < kSetSize; ++i)
    if (set->fd_array[i] == socket) return true;
  return false;
}

bool fd_set_add(fd_set_ws* set, int socket) {
  if (!set) return false;
  if (fd_set_has(set, socket)) return true;
  if (set->fd_count >= kSetSize) return false;
  set->fd_array[set->fd_count++] = socket;
  return true;
}

namespace {

// One pollfd per distinct socket; slots maps each set entry to its pollfd, and
// index_of (by descriptor) finds a socket already taken from an earlier set.
void collect(fd_set_ws* set, short events, std::vector<pollfd>* fds, std::vector<int>* slots,
             std::vector<int>* index_of) {
  slots->clear();
  if (!set) return;
  uint32_t n = set->fd_count > kSetSize ? kSetSize : set->fd_count;
  for (uint32_t i = 0; i < n; ++i) {
    int fd = set->fd_array[i];
    int found = -1;
    if (fd >= 0) {
      if (static_cast<size_t>(fd) >= index_of->size()) index_of->resize(static_cast<size_t>(fd) + 1, -1);
      found = (*index_of)[static_cast<size_t>(fd)];
    }
    if (found < 0) {
      pollfd p;
      p.fd = fd;
      p.events = 0;
      p.revents = 0;
      fds->push_back(p);
      found = static_cast<int>(fds->size() - 1);
      if (fd >= 0) (*index_of)[static_cast<size_t>(fd)] = found;
    }
    pollfd& p = (*fds)[static_cast<size_t>(found)];
    p.events = static_cast<short>(p.events | events);
    slots->push_back(found);
  }
}

// As in Winsock, the exception set reports a failed connect (an error on a socket
// without a peer) and urgent data, not the errors of a connected socket, which its
// next read or write reports.
bool is_exception(const pollfd& p) {
  if (p.revents & POLLPRI) return true;
  return (p.revents & POLLERR) && connect_pending(p.fd);
}

int keep_ready(fd_set_ws* set, const std::vector<pollfd>& fds, const std::vector<int>& slots, short mask) {
  if (!set) return 0;
  uint32_t out = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    const pollfd& p = fds[static_cast<size_t>(slots[i])];
    if (mask ? (p.revents & mask) != 0 : is_exception(p)) set->fd_array[out++] = p.fd;
  }
  set->fd_count = out;
  return static_cast<int>(out);
}

}  // namespace

int select(int, fd_set_ws* read, fd_set_ws* write, fd_set_ws* except, const timeval_ws* timeout) {
  // Per-thread arrays: no allocation per cycle once they have grown.
  thread_local std::vector<pollfd> fds;
  thread_local std::vector<int> rslots, wslots, xslots, index_of;
  fds.clear();
  collect(read, POLLIN, &fds, &rslots, &index_of);
  collect(write, POLLOUT, &fds, &wslots, &index_of);
  // Exceptions need no request: poll reports errors and hang-ups unasked.
  collect(except, 0, &fds, &xslots, &index_of);
  for (const pollfd& p : fds)
    if (p.fd >= 0) index_of[static_cast<size_t>(p.fd)] = -1;

  int ms = -1;
  if (timeout) {
    long long total = static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
    if (total < 0) total = 0;
    ms = total > 0x7fffffff ? 0x7fffffff : static_cast<int>(total);
  }
  int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), ms);
  if (r < 0) {
    wsa_capture_errno();
    return -1;
  }
  if (r == 0) {
    if (read) read->fd_count = 0;
    if (write) write->fd_count = 0;
    if (except) except->fd_count = 0;
    return 0;
  }
  // A hang-up or error makes a socket readable as in Winsock (the read reports it);
  // a socket that asked for write sees an error as its exception.
  int n = keep_ready(read, fds, rslots, POLLIN | POLLHUP | POLLERR);
  n += keep_ready(write, fds, wslots, POLLOUT | POLLERR | POLLHUP);
  n += keep_ready(except, fds, xslots, 0);
  // A connect that reported its end is no longer under way.
  for (const pollfd& p : fds)
    if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) && connect_pending(p.fd)) connect_started(p.fd, false);
  return n;
}

}  // namespace plat
