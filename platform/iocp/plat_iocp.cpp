#include "plat_iocp.h"

#include "platform/os/plat_runtime_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace plat {
namespace iocp {

// A send that waits for room: the buffers still to go, or the datagram's destination.
struct Pending {
  uint32_t count;
  uint32_t first;  // the first buffer not fully taken
  iovec vector[kMaxSendBuffers];
  sockaddr_storage to;
  socklen_t toLength;
};

namespace {

enum Op {
  OP_POSTED = 1,
  OP_ACCEPT,
  OP_CONNECT,
  OP_RECV,
  OP_READ_PIPE,  // a receive for which the end of the stream is an error
  OP_PEEK,  // a receive of zero bytes: readiness only
  OP_WATCH,  // input readiness of a descriptor its owner reads (level-triggered)
  OP_RECV_FROM,
  OP_SEND,
  OP_SEND_TO,
};

// What an attempt at an operation came to.
enum Attempt { DONE, AGAIN };

const uint64_t kWakeMarker = ~0ULL;
const int kEventBatch = 256;

struct HandleState {
  int fd;
  uint32_t generation;
  // The file behind the descriptor: a descriptor closed by its owner without
  // close_handle and then reused names another file.
  dev_t device;
  ino_t inode;
  Port* port;
  void* key;
  bool file;      // a regular file: transfers are done at once
  bool stream;    // a short stream read means the input is drained
  bool readable;  // readiness seen and not yet used up
  // The peer's end was reported shut: that report does not come again, so a short
  // read no longer means drained (the end of input still waits to be read).
  bool peerClosed;
  bool writable;
  bool restoreBlocking;  // the connect made the socket non-blocking
  bool nonBlockingListener;
  bool watched;  // an input watch: level-triggered and one-shot, its owner reads
  OVERLAPPED_ws* readHead;
  OVERLAPPED_ws* readTail;
  OVERLAPPED_ws* writeHead;
  OVERLAPPED_ws* writeTail;
  OVERLAPPED_ws* connect;
  int outstanding;
  int elsewhere;  // operations waiting on another handle that report for this one
};

}  // namespace

struct Port {
  int epoll;
  int wake;
  OVERLAPPED_ws* head;  // completions, oldest first
  OVERLAPPED_ws* tail;
  int sleepers;  // threads inside epoll_wait
  bool woken;
  int handles;
};

namespace {

// Guards every port, handle and operation; never held across epoll_wait.
std::mutex g_lock;
std::vector<HandleState*> g_table;  // by descriptor
uint32_t g_generation = 0;
std::unordered_map<int, std::string> g_pipe_servers;  // listening socket -> its entry

bool g_connect_missing = false;
int g_fail_receives = 0;
int g_fail_error = 0;
bool g_hold_sends = false;

int map_errno(int error) { return wsa_error_from_errno(error); }

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

HandleState* lookup(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= g_table.size()) return nullptr;
  return g_table[static_cast<size_t>(fd)];
}

uint64_t event_data(const HandleState* s) { return (static_cast<uint64_t>(s->generation) << 32) | static_cast<uint32_t>(s->fd); }

bool watch(HandleState* s) {
  epoll_event e = {};
  // An input watch is armed for one report at a time, and reported while input waits.
  e.events = s->watched ? (EPOLLIN | EPOLLRDHUP | EPOLLONESHOT) : (EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
  e.data.u64 = event_data(s);
  if (epoll_ctl(s->port->epoll, EPOLL_CTL_ADD, s->fd, &e) == 0) return true;
  if (errno == EEXIST) return epoll_ctl(s->port->epoll, EPOLL_CTL_MOD, s->fd, &e) == 0;
  return false;
}

bool same_file(const HandleState* s, const struct stat& st) { return s->device == st.st_dev && s->inode == st.st_ino; }

void wake(Port* port) {
  if (port->sleepers == 0 || port->woken) return;
  uint64_t one = 1;
  if (::write(port->wake, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) port->woken = true;
}

void enqueue(Port* port, OVERLAPPED_ws* ov) {
  ov->link = nullptr;
  if (port->tail)
    port->tail->link = ov;
  else
    port->head = ov;
  port->tail = ov;
  wake(port);
}

void free_pending(OVERLAPPED_ws* ov) {
  delete ov->pending;
  ov->pending = nullptr;
}

// The state the completion of an operation is reported to.
HandleState* reporter(HandleState* on, OVERLAPPED_ws* ov) {
  if (ov->handle == on->fd) return on;
  HandleState* other = lookup(ov->handle);
  return other ? other : on;
}

// Queues the completion of a finished operation that was outstanding on `on`.
void complete(HandleState* on, OVERLAPPED_ws* ov, int error) {
  free_pending(ov);
  ov->error = error;
  HandleState* to = reporter(on, ov);
  if (to != on) --to->elsewhere;
  --on->outstanding;
  ov->key = to->key;
  enqueue(to->port, ov);
}

// Queues the completion of an operation that finished as it was started.
void complete_now(HandleState* s, OVERLAPPED_ws* ov) {
  HandleState* to = reporter(s, ov);
  ov->error = 0;
  ov->key = to->key;
  enqueue(to->port, ov);
}

void append(OVERLAPPED_ws** head, OVERLAPPED_ws** tail, OVERLAPPED_ws* ov) {
  ov->link = nullptr;
  if (*tail)
    (*tail)->link = ov;
  else
    *head = ov;
  *tail = ov;
}

OVERLAPPED_ws* pop(OVERLAPPED_ws** head, OVERLAPPED_ws** tail) {
  OVERLAPPED_ws* ov = *head;
  if (!ov) return nullptr;
  *head = ov->link;
  if (!*head) *tail = nullptr;
  ov->link = nullptr;
  return ov;
}

void start(OVERLAPPED_ws* ov, int op, int handle) {
  ov->link = nullptr;
  ov->key = nullptr;
  ov->pending = nullptr;
  ov->handle = handle;
  ov->target = -1;
  ov->op = op;
  ov->error = 0;
  ov->bytes = 0;
  ov->data = nullptr;
  ov->length = 0;
  ov->address = nullptr;
  ov->addressLength = nullptr;
}

void set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return;
  int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags) ::fcntl(fd, F_SETFL, wanted);
}

// One address into an accept area: a 32-bit length, then the address (cut to fit).
void store_address(char* area, uint32_t size, const sockaddr_storage* address, socklen_t length) {
  if (size < sizeof(uint32_t)) return;
  uint32_t room = size - static_cast<uint32_t>(sizeof(uint32_t));
  uint32_t n = length < room ? static_cast<uint32_t>(length) : room;
  memcpy(area, &n, sizeof(n));
  memcpy(area + sizeof(n), address, n);
}

void read_address(const char* area, uint32_t size, void* out, int* outSize) {
  uint32_t n = 0;
  if (size >= sizeof(n)) memcpy(&n, area, sizeof(n));
  uint32_t room = size >= sizeof(n) ? size - static_cast<uint32_t>(sizeof(n)) : 0;
  if (n > room) n = room;
  if (outSize) {
    if (static_cast<int>(n) > *outSize) n = static_cast<uint32_t>(*outSize);
    *outSize = static_cast<int>(n);
  }
  if (out && n) memcpy(out, area + sizeof(n), n);
}

// Accept: the new connection replaces the accept socket under its descriptor.
Attempt do_accept(HandleState* s, OVERLAPPED_ws* ov) {
  sockaddr_storage peer;
  socklen_t peerLength = sizeof(peer);
  int fresh;
  do {
    fresh = ::accept4(s->fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  } while (fresh < 0 && errno == EINTR);
  if (fresh < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return AGAIN;
    ov->error = map_errno(errno);
    return DONE;
  }
  // A client that reset before the accept: the connection is already gone.
  int pending = 0;
  socklen_t pendingLength = sizeof(pending);
  if (::getsockopt(fresh, SOL_SOCKET, SO_ERROR, &pending, &pendingLength) == 0 && pending != 0) {
    ::close(fresh);
    ov->error = map_errno(pending);
    return DONE;
  }
  sockaddr_storage self;
  socklen_t selfLength = sizeof(self);
  if (::getsockname(fresh, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0) selfLength = 0;
  if (::dup3(fresh, ov->target, O_CLOEXEC) < 0) {
    ov->error = map_errno(errno);
    ::close(fresh);
    return DONE;
  }
  ::close(fresh);
  if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
    int on = 1;
    ::setsockopt(ov->target, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  char* area = static_cast<char*>(ov->address);
  store_address(area, ov->length & 0xFFFF, &self, selfLength);
  store_address(area + (ov->length & 0xFFFF), ov->length >> 16, &peer, peerLength);
  // An associated accept socket now is another file: watch that one.
  if (HandleState* target = lookup(ov->target)) {
    target->generation = ++g_generation;
    struct stat st;
    if (::fstat(ov->target, &st) == 0) {
      target->device = st.st_dev;
      target->inode = st.st_ino;
    }
    target->readable = target->writable = true;
    target->stream = true;
    target->peerClosed = false;
    watch(target);
  }
  return DONE;
}

Attempt do_read(HandleState* s, OVERLAPPED_ws* ov) {
  for (;;) {
    ssize_t n;
    switch (ov->op) {
      case OP_ACCEPT:
        return do_accept(s, ov);
      case OP_PEEK:
        // Known to be readable (recv_now keeps that true to the socket); a report that
        // turns out stale costs the owner one receive that would block.
        return DONE;
      case OP_RECV_FROM: {
        socklen_t length = ov->addressLength ? static_cast<socklen_t>(*ov->addressLength) : 0;
        n = ::recvfrom(s->fd, ov->data, ov->length, MSG_DONTWAIT, static_cast<sockaddr*>(ov->address),
                       ov->address ? &length : nullptr);
        if (n >= 0) {
          if (ov->addressLength) *ov->addressLength = static_cast<int>(length);
          ov->bytes = static_cast<uint32_t>(n);
          return DONE;
        }
        // A refused earlier datagram: reported as a reset, as the peers' stacks do.
        if (errno == ECONNREFUSED) {
          ov->error = WSAECONNRESET_;
          return DONE;
        }
        break;
      }
      default:  // OP_RECV, OP_READ_PIPE
        n = ::recv(s->fd, ov->data, ov->length, MSG_DONTWAIT);
        if (n == 0 && ov->op == OP_READ_PIPE) {
          ov->error = ERROR_BROKEN_PIPE_;
          return DONE;
        }
        if (n >= 0) {
          ov->bytes = static_cast<uint32_t>(n);
          // A short stream read took all there was; new input brings a new report.
          if (s->stream && !s->peerClosed && n > 0 && static_cast<uint32_t>(n) < ov->length) s->readable = false;
          return DONE;
        }
        break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return AGAIN;
    ov->error = map_errno(errno);
    return DONE;
  }
}

Attempt do_write(HandleState* s, OVERLAPPED_ws* ov) {
  for (;;) {
    ssize_t n;
    if (ov->op == OP_SEND_TO) {
      Pending* p = ov->pending;
      n = ::sendto(s->fd, ov->data, ov->length, MSG_NOSIGNAL | MSG_DONTWAIT,
                   p && p->toLength ? reinterpret_cast<const sockaddr*>(&p->to) : nullptr, p ? p->toLength : 0);
      if (n >= 0) {
        ov->bytes = static_cast<uint32_t>(n);
        return DONE;
      }
    } else {
      Pending* p = ov->pending;
      msghdr message = {};
      message.msg_iov = p->vector + p->first;
      message.msg_iovlen = p->count - p->first;
      n = ::sendmsg(s->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        ov->bytes += static_cast<uint32_t>(n);
        size_t left = static_cast<size_t>(n);
        while (p->first < p->count && left >= p->vector[p->first].iov_len) {
          left -= p->vector[p->first].iov_len;
          ++p->first;
        }
        if (p->first == p->count) return DONE;
        p->vector[p->first].iov_base = static_cast<char*>(p->vector[p->first].iov_base) + left;
        p->vector[p->first].iov_len -= left;
        // Taken in part: the socket is full until it reports room.
        return AGAIN;
      }
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return AGAIN;
    ov->error = map_errno(errno);
    return DONE;
  }
}

// A connect under way: finished when the socket has a peer or an error.
Attempt check_connect(HandleState* s) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == 0) {
    sockaddr_storage peer;
    socklen_t peerLength = sizeof(peer);
    if (::getpeername(s->fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
      if (errno == ENOTCONN) return AGAIN;
      error = errno;
    }
  }
  s->connect->error = map_errno(error);
  if (s->restoreBlocking) set_blocking(s->fd, true);
  s->restoreBlocking = false;
  return DONE;
}

void run(HandleState* s) {
  while (s->connect && s->writable) {
    if (check_connect(s) == AGAIN) {
      s->writable = false;
      break;
    }
    OVERLAPPED_ws* ov = s->connect;
    s->connect = nullptr;
    complete(s, ov, ov->error);
  }
  while (s->readHead && s->readable) {
    if (do_read(s, s->readHead) == AGAIN) {
      s->readable = false;
      break;
    }
    OVERLAPPED_ws* ov = pop(&s->readHead, &s->readTail);
    complete(s, ov, ov->error);
  }
  while (s->writeHead && s->writable && !g_hold_sends) {
    if (do_write(s, s->writeHead) == AGAIN) {
      s->writable = false;
      break;
    }
    OVERLAPPED_ws* ov = pop(&s->writeHead, &s->writeTail);
    complete(s, ov, ov->error);
  }
}

void handle_event(Port* port, uint64_t data, uint32_t events) {
  int fd = static_cast<int>(data & 0xFFFFFFFFu);
  HandleState* s = lookup(fd);
  // A report for a closed handle, or for a file the descriptor held before.
  if (!s || s->port != port || s->generation != static_cast<uint32_t>(data >> 32)) return;
  if (s->watched) {
    // Disarmed by the report until the owner watches again.
    if (OVERLAPPED_ws* ov = pop(&s->readHead, &s->readTail)) complete(s, ov, 0);
    return;
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI)) s->readable = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s->peerClosed = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) s->writable = true;
  run(s);
}

// Takes out of a list every operation that `take` accepts (it is the taker's from then
// on); the others stay, in their order. Answers the count taken.
template <class Take>
int take_from(OVERLAPPED_ws** head, OVERLAPPED_ws** tail, Take take) {
  int taken = 0;
  OVERLAPPED_ws* kept = nullptr;
  OVERLAPPED_ws* last = nullptr;
  for (OVERLAPPED_ws* ov = *head; ov;) {
    OVERLAPPED_ws* next = ov->link;
    if (take(ov))
      ++taken;
    else
      append(&kept, &last, ov);
    ov = next;
  }
  *head = kept;
  *tail = last;
  return taken;
}

// Removes from a list every operation that reports for the handle; answers the count.
int remove_reporting(OVERLAPPED_ws** head, OVERLAPPED_ws** tail, int fd) {
  return take_from(head, tail, [fd](OVERLAPPED_ws* ov) {
    if (ov->handle != fd) return false;
    free_pending(ov);
    return true;
  });
}

// Operations on other handles that report for fd (accepts onto a pipe instance).
void for_each_elsewhere(int fd, bool cancel) {
  for (HandleState* other : g_table) {
    if (!other || other->fd == fd) continue;
    take_from(&other->readHead, &other->readTail, [other, fd, cancel](OVERLAPPED_ws* ov) {
      if (ov->handle != fd) return false;
      if (cancel) {
        complete(other, ov, ERROR_OPERATION_ABORTED_);
      } else {
        --other->outstanding;
        free_pending(ov);
      }
      return true;
    });
  }
}

void cancel_all(HandleState* s) {
  if (s->connect) {
    OVERLAPPED_ws* ov = s->connect;
    s->connect = nullptr;
    if (s->restoreBlocking) set_blocking(s->fd, true);
    s->restoreBlocking = false;
    complete(s, ov, ERROR_OPERATION_ABORTED_);
  }
  while (OVERLAPPED_ws* ov = pop(&s->readHead, &s->readTail)) complete(s, ov, ERROR_OPERATION_ABORTED_);
  while (OVERLAPPED_ws* ov = pop(&s->writeHead, &s->writeTail)) complete(s, ov, ERROR_OPERATION_ABORTED_);
  if (s->elsewhere > 0) for_each_elsewhere(s->fd, true);
}

// Forgets a handle: what waits on it and what it has queued is dropped, except that
// accepts reporting for other handles complete as cancelled.
void forget(HandleState* s) {
  if (s->connect) free_pending(s->connect);
  s->connect = nullptr;
  while (OVERLAPPED_ws* ov = pop(&s->readHead, &s->readTail)) {
    if (ov->handle != s->fd && lookup(ov->handle)) {
      complete(s, ov, ERROR_OPERATION_ABORTED_);
    } else {
      free_pending(ov);
    }
  }
  while (OVERLAPPED_ws* ov = pop(&s->writeHead, &s->writeTail)) free_pending(ov);
  if (s->elsewhere > 0) for_each_elsewhere(s->fd, false);
  Port* port = s->port;
  remove_reporting(&port->head, &port->tail, s->fd);
  epoll_ctl(port->epoll, EPOLL_CTL_DEL, s->fd, nullptr);
  --port->handles;
  g_table[static_cast<size_t>(s->fd)] = nullptr;
  delete s;
}

// Starts a read-side operation: performed at once when the handle is known to be
// ready and nothing waits before it.
int start_read(HandleState* s, OVERLAPPED_ws* ov) {
  if (!s->readHead && s->readable) {
    if (do_read(s, ov) == DONE) {
      if (ov->error != 0) return ov->error;
      complete_now(s, ov);
      return 0;
    }
    s->readable = false;
  }
  append(&s->readHead, &s->readTail, ov);
  ++s->outstanding;
  HandleState* to = reporter(s, ov);
  if (to != s) ++to->elsewhere;
  return ERROR_IO_PENDING_;
}

// Starts a send: performed at once unless an earlier one waits or the socket is full;
// the buffers (on the caller's stack) are kept only for a send that waits.
int start_write(HandleState* s, OVERLAPPED_ws* ov, Pending* local) {
  ov->pending = local;
  if (!s->writeHead && s->writable && !g_hold_sends) {
    if (do_write(s, ov) == DONE) {
      ov->pending = nullptr;
      if (ov->error != 0) return ov->error;
      complete_now(s, ov);
      return 0;
    }
    s->writable = false;
  }
  ov->pending = new (std::nothrow) Pending(*local);
  if (!ov->pending) return ERROR_NOT_ENOUGH_MEMORY_;
  append(&s->writeHead, &s->writeTail, ov);
  ++s->outstanding;
  return ERROR_IO_PENDING_;
}

int connect_ex(int socket, const void* address, int length, OVERLAPPED_ws* ov) {
  if (!ov || !address) return ERROR_INVALID_PARAMETER_;
  std::lock_guard<std::mutex> guard(g_lock);
  HandleState* s = lookup(socket);
  if (!s) return ERROR_INVALID_HANDLE_;
  if (s->connect) return WSAEALREADY_;
  start(ov, OP_CONNECT, socket);
  int flags = ::fcntl(socket, F_GETFL, 0);
  bool blocking = flags >= 0 && !(flags & O_NONBLOCK);
  if (blocking) set_blocking(socket, false);
  int r;
  do {
    r = ::connect(socket, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length));
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    if (blocking) set_blocking(socket, true);
    complete_now(s, ov);
    return 0;
  }
  if (errno != EINPROGRESS) {
    int error = map_errno(errno);
    if (blocking) set_blocking(socket, true);
    return error;
  }
  s->restoreBlocking = blocking;
  // What was seen before belongs to the unconnected socket.
  s->readable = s->writable = s->peerClosed = false;
  s->connect = ov;
  ++s->outstanding;
  return ERROR_IO_PENDING_;
}

// The private folder of the pipe sockets, made when missing; empty when it is unsafe.
std::string pipe_folder() {
  std::string base = plat::runtime_folder();
  if (base.empty()) return std::string();
  std::string folder = base + "/pipes";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  struct stat st;
  // Another user's folder, or one others may write to, would let them take the names.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::string();
  return folder;
}

bool prefixed(const char* name, const char* prefix) { return strncasecmp(name, prefix, strlen(prefix)) == 0; }

int make_pipe_address(const char* name, sockaddr_un* address) {
  char path[sizeof(address->sun_path) + 1];
  int r = pipe_path(name, path, sizeof(path));
  if (r != 0) return r;
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path, path, strlen(path) + 1);
  return 0;
}

// Whether a server answers at the address.
bool server_alive(const sockaddr_un* address) {
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  int r = ::connect(probe, reinterpret_cast<const sockaddr*>(address), sizeof(*address));
  bool alive = r == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(probe);
  return alive;
}

// The state of a handle for the port: the one it has, or a new one registered with
// epoll (an input watch or a handle for overlapped operations, as asked for a new one). A
// state left by a descriptor that was closed without close_handle, whose number now names
// another file, is dropped first; one of another port is moved over.
int add_handle(Port* port, int handle, void* key, bool watched, HandleState** result, bool* added = nullptr) {
  struct stat st;
  if (::fstat(handle, &st) != 0) return ERROR_INVALID_HANDLE_;
  HandleState* s = lookup(handle);
  if (added) *added = false;
  if (s && s->port == port && same_file(s, st)) {
    s->key = key;
    *result = s;
    return 0;
  }
  if (s) forget(s);
  s = new (std::nothrow) HandleState();
  if (!s) return ERROR_NOT_ENOUGH_MEMORY_;
  s->fd = handle;
  s->generation = ++g_generation;
  s->device = st.st_dev;
  s->inode = st.st_ino;
  s->port = port;
  s->key = key;
  s->watched = watched;
  s->file = S_ISREG(st.st_mode);
  if (S_ISSOCK(st.st_mode)) {
    int type = 0;
    socklen_t length = sizeof(type);
    s->stream = ::getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
  }
  // Unknown readiness counts as ready: a first attempt that finds nothing clears it. An
  // input watch learns it from epoll.
  s->readable = s->writable = !watched;
  if (!s->file && !watch(s)) {
    int error = errno;
    if (error != EPERM) {
      delete s;
      return map_errno(error);
    }
    s->file = true;  // not pollable: done at once like a file
  }
  if (static_cast<size_t>(handle) >= g_table.size()) g_table.resize(static_cast<size_t>(handle) + 64, nullptr);
  g_table[static_cast<size_t>(handle)] = s;
  ++port->handles;
  *result = s;
  if (added) *added = true;
  return 0;
}

}  // namespace

Port* create_port(int, int* error) {
  Port* port = new (std::nothrow) Port();
  if (!port) {
    if (error) *error = ERROR_NOT_ENOUGH_MEMORY_;
    return nullptr;
  }
  port->epoll = epoll_create1(EPOLL_CLOEXEC);
  port->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event e = {};
  e.events = EPOLLIN;
  e.data.u64 = kWakeMarker;
  if (port->epoll < 0 || port->wake < 0 || epoll_ctl(port->epoll, EPOLL_CTL_ADD, port->wake, &e) != 0) {
    if (error) *error = map_errno(errno);
    if (port->epoll >= 0) ::close(port->epoll);
    if (port->wake >= 0) ::close(port->wake);
    delete port;
    return nullptr;
  }
  return port;
}

void close_port(Port* port) {
  if (!port) return;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    for (HandleState* s : g_table)
      if (s && s->port == port) forget(s);
    port->head = port->tail = nullptr;
  }
  ::close(port->epoll);
  ::close(port->wake);
  delete port;
}

int port_descriptor(Port* port) { return port ? port->epoll : -1; }

int associate(Port* port, int handle, void* key) {
  if (!port || handle < 0) return ERROR_INVALID_HANDLE_;
  std::lock_guard<std::mutex> guard(g_lock);
  HandleState* s = nullptr;
  int r = add_handle(port, handle, key, false, &s);
  if (r != 0 || !s->watched) return r;
  // An input watch becomes a handle for overlapped operations.
  OVERLAPPED_ws* waiting = pop(&s->readHead, &s->readTail);
  if (waiting) complete(s, waiting, ERROR_OPERATION_ABORTED_);
  s->watched = false;
  s->readable = s->writable = true;
  if (!s->file) watch(s);
  return 0;
}

int watch_input(Port* port, int handle, void* key, OVERLAPPED_ws* ov) {
  if (!port || handle < 0) return ERROR_INVALID_HANDLE_;
  if (!ov) return ERROR_INVALID_PARAMETER_;
  std::lock_guard<std::mutex> guard(g_lock);
  HandleState* s = nullptr;
  bool armed = false;  // a new state is armed by its registration
  int r = add_handle(port, handle, key, true, &s, &armed);
  if (r != 0) return r;
  // A handle of overlapped operations, or one whose watch is outstanding.
  if (!s->watched || s->readHead) return ERROR_INVALID_PARAMETER_;
  start(ov, OP_WATCH, handle);
  if (s->file) {
    complete_now(s, ov);
    return 0;
  }
  append(&s->readHead, &s->readTail, ov);
  ++s->outstanding;
  if (!armed && !watch(s)) {
    int error = map_errno(errno);
    pop(&s->readHead, &s->readTail);
    --s->outstanding;
    return error;
  }
  return ERROR_IO_PENDING_;
}

int dissociate(int handle) {
  std::lock_guard<std::mutex> guard(g_lock);
  HandleState* s = lookup(handle);
  if (!s) return ERROR_INVALID_HANDLE_;
  forget(s);
  return 0;
}

int post(Port* port, uint32_t bytes, void* key, OVERLAPPED_ws* ov) {
  if (!port || !ov) return ERROR_INVALID_PARAMETER_;
  std::lock_guard<std::mutex> guard(g_lock);
  start(ov, OP_POSTED, -1);
  ov->key = key;
  ov->bytes = bytes;
  enqueue(port, ov);
  return 0;
}

int get_queued_completion(Port* port, int timeout_ms, uint32_t* bytes, void** key, OVERLAPPED_ws** overlapped) {
  if (overlapped) *overlapped = nullptr;
  if (!port) return ERROR_INVALID_HANDLE_;
  // The clock is read only when the wait may have to sleep.
  int64_t deadline = -2;
  epoll_event events[kEventBatch];
  std::unique_lock<std::mutex> guard(g_lock);
  for (;;) {
    if (OVERLAPPED_ws* ov = port->head) {
      port->head = ov->link;
      if (!port->head) port->tail = nullptr;
      ov->link = nullptr;
      if (bytes) *bytes = ov->bytes;
      if (key) *key = ov->key;
      if (overlapped) *overlapped = ov;
      // One wake-up may have stood for several completions.
      if (port->head) wake(port);
      return ov->error;
    }
    if (deadline == -2) deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    int wait = -1;
    if (deadline >= 0) {
      int64_t left = deadline - now_ms();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    ++port->sleepers;
    guard.unlock();
    int n = epoll_wait(port->epoll, events, kEventBatch, wait);
    int error = errno;
    guard.lock();
    --port->sleepers;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeMarker) {
        uint64_t count;
        while (::read(port->wake, &count, sizeof(count)) > 0) {
        }
        port->woken = false;
        continue;
      }
      handle_event(port, events[i].data.u64, events[i].events);
    }
    if (n < 0 && error != EINTR) return map_errno(error);
    if (!port->head && deadline >= 0 && now_ms() >= deadline) return WAIT_TIMEOUT_;
  }
}

void drop_key(Port* port, void* key) {
  if (!port) return;
  std::lock_guard<std::mutex> guard(g_lock);
  take_from(&port->head, &port->tail, [key](OVERLAPPED_ws* ov) { return ov->key == key; });
}

int cancel_io(int handle) {
  std::lock_guard<std::mutex> guard(g_lock);
  HandleState* s = lookup(handle);
  if (!s) return ERROR_INVALID_HANDLE_;
  cancel_all(s);
  return 0;
}

int close_handle(int handle) {
  if (handle < 0) return ERROR_INVALID_HANDLE_;
  std::string entry;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (HandleState* s = lookup(handle)) forget(s);
    auto it = g_pipe_servers.find(handle);
    if (it != g_pipe_servers.end()) {
      entry = it->second;
      g_pipe_servers.erase(it);
    }
  }
  if (!entry.empty()) ::unlink(entry.c_str());
  return closesocket(handle) == 0 ? 0 : WSAGetLastError();
}

int accept_ex(int listener, int accept_socket, void* output, uint32_t local_length, uint32_t remote_length,
              OVERLAPPED_ws* ov) {
  if (!ov || !output || accept_socket < 0 || local_length > 0xFFFF || remote_length > 0xFFFF)
    return ERROR_INVALID_PARAMETER_;
  std::lock_guard<std::mutex> guard(g_lock);
  HandleState* s = lookup(listener);
  if (!s) return ERROR_INVALID_HANDLE_;
  // Accepts never block: the listening socket is only ever used through them.
  if (!s->nonBlockingListener) {
    set_blocking(listener, false);
    s->nonBlockingListener = true;
  }
  start(ov, OP_ACCEPT, lookup(accept_socket) ? accept_socket : listener);
  ov->target = accept_socket;
  ov->address = output;
  ov->length = local_length | (remote_length << 16);
  return start_read(s, ov);
}

void get_accept_addresses(const void* output, uint32_t local_length, uint32_t remote_length, void* local,
                          int* local_size, void* remote, int* remote_size) {
  const char* area = static_cast<const char*>(output);
  if (!area) return;
  read_address(area, local_length, local, local_size);
  read_address(area + local_length, remote_length, remote, remote_size);
}

ConnectExFunction connect_ex_function() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_connect_missing ? nullptr : &connect_ex;
}

int recv(int socket, void* data, uint32_t length, OVERLAPPED_ws* ov) {
  if (!ov || (!data && length)) return ERROR_INVALID_PARAMETER_;
  std::lock_guard<std::mutex> guard(g_lock);
  HandleState* s = lookup(socket);
  if (!s) return ERROR_INVALID_HANDLE_;
  start(ov, data && length ? OP_RECV : OP_PEEK, socket);
  ov->data = static_cast<char*>(data);
  ov->length = length;
  return start_read(s, ov);
}

long recv_now(int socket, void* data, uint32_t length) {
  ssize_t n;
  do {
    n = ::recv(socket, data, length, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  int error = n < 0 ? errno : 0;
  std::lock_guard<std::mutex> guard(g_lock);
  if (HandleState* s = lookup(socket)) {
    // Drained by this read: new input brings a new report.
    if ((n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) ||
        (s->stream && !s->peerClosed && n > 0 && static_cast<uint32_t>(n) < length))
      s->readable = false;
  }
  if (n < 0) {
    WSASetLastError(map_errno(error));
    return -1;
  }
  return static_cast<long>(n);
}

int send(int socket, const WSABUF_ws* buffers, uint32_t count, OVERLAPPED_ws* ov) {
  if (!ov || count > kMaxSendBuffers || (!buffers && count)) return ERROR_INVALID_PARAMETER_;
  std::lock_guard<std::mutex> guard(g_lock);
  HandleState* s = lookup(socket);
  if (!s) return ERROR_INVALID_HANDLE_;
  start(ov, OP_SEND, socket);
  // The buffers are copied only when the send has to wait.
  Pending local;
  local.count = count;
  local.first = 0;
  for (uint32_t i = 0; i < count; ++i) {
    local.vector[i].iov_base = buffers[i].buf;
    local.vector[i].iov_len = buffers[i].len;
  }
  local.toLength = 0;
  return start_write(s, ov, &local);
}

int recv_from(int socket, void* data, uint32_t length, void* address, int* address_length, OVERLAPPED_ws* ov) {
  if (!ov || !data) return ERROR_INVALID_PARAMETER_;
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_fail_receives > 0) {
    --g_fail_receives;
    return g_fail_error;
  }
  HandleState* s = lookup(socket);
  if (!s) return ERROR_INVALID_HANDLE_;
  start(ov, OP_RECV_FROM, socket);
  ov->data = static_cast<char*>(data);
  ov->length = length;
  ov->address = address;
  ov->addressLength = address_length;
  return start_read(s, ov);
}

int send_to(int socket, const void* data, uint32_t length, const void* address, int address_length,
            OVERLAPPED_ws* ov) {
  if (!ov || (!data && length) || address_length < 0 || address_length > static_cast<int>(sizeof(sockaddr_storage)))
    return ERROR_INVALID_PARAMETER_;
  std::lock_guard<std::mutex> guard(g_lock);
  HandleState* s = lookup(socket);
  if (!s) return ERROR_INVALID_HANDLE_;
  start(ov, OP_SEND_TO, socket);
  ov->data = static_cast<char*>(const_cast<void*>(data));
  ov->length = length;
  Pending local;
  local.count = 0;
  local.first = 0;
  local.toLength = 0;
  if (address && address_length > 0) {
    memcpy(&local.to, address, static_cast<size_t>(address_length));
    local.toLength = static_cast<socklen_t>(address_length);
  }
  return start_write(s, ov, &local);
}

int open_file(const char* name, int* handle) {
  if (!name || !handle) return ERROR_INVALID_PARAMETER_;
  int fd = ::open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
        return ERROR_FILE_NOT_FOUND_;
      case EACCES:
      case EPERM:
      case EISDIR:
        return ERROR_ACCESS_DENIED_;
      case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE_;
      default:
        return map_errno(errno);
    }
  }
  *handle = fd;
  return 0;
}

int write_file(int handle, const void* data, uint32_t length, OVERLAPPED_ws* ov) {
  if (!ov || (!data && length)) return ERROR_INVALID_PARAMETER_;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    HandleState* s = lookup(handle);
    if (!s) return ERROR_INVALID_HANDLE_;
    if (s->file) {
      uint64_t offset = ov->offset;
      start(ov, OP_SEND, handle);
      const char* p = static_cast<const char*>(data);
      uint32_t done = 0;
      while (done < length) {
        ssize_t n = ::pwrite(handle, p + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return map_errno(n < 0 ? errno : ENOSPC);
        done += static_cast<uint32_t>(n);
      }
      ov->bytes = done;
      complete_now(s, ov);
      return 0;
    }
  }
  WSABUF_ws one = {length, static_cast<char*>(const_cast<void*>(data))};
  return send(handle, &one, 1, ov);
}

int read_file(int handle, void* data, uint32_t length, OVERLAPPED_ws* ov) {
  if (!ov || !data) return ERROR_INVALID_PARAMETER_;
  std::lock_guard<std::mutex> guard(g_lock);
  HandleState* s = lookup(handle);
  if (!s) return ERROR_INVALID_HANDLE_;
  if (!s->file) {
    start(ov, OP_READ_PIPE, handle);
    ov->data = static_cast<char*>(data);
    ov->length = length;
    return start_read(s, ov);
  }
  uint64_t offset = ov->offset;
  start(ov, OP_RECV, handle);
  ssize_t n;
  do {
    n = ::pread(handle, data, length, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return map_errno(errno);
  ov->bytes = static_cast<uint32_t>(n);
  complete_now(s, ov);
  return 0;
}

int pipe_path(const char* name, char* path, size_t size) {
  if (!name || !path || size == 0) return ERROR_INVALID_PARAMETER_;
  const char* rest = prefixed(name, "\\\\.\\pipe\\") ? name + 9 : name;
  if (!*rest || strchr(rest, '/') || strchr(rest, '\\') || strcmp(rest, ".") == 0 || strcmp(rest, "..") == 0)
    return ERROR_INVALID_NAME_;
  std::string folder = pipe_folder();
  if (folder.empty()) return ERROR_ACCESS_DENIED_;
  std::string full = folder + "/" + rest;
  if (full.size() >= sizeof(sockaddr_un::sun_path) || full.size() >= size) return ERROR_FILENAME_EXCED_RANGE_;
  memcpy(path, full.c_str(), full.size() + 1);
  return 0;
}

int create_pipe_server(const char* name, int* handle) {
  if (!handle) return ERROR_INVALID_PARAMETER_;
  sockaddr_un address;
  int r = make_pipe_address(name, &address);
  if (r != 0) return r;
  {
    // A server of this process is known without knocking at it.
    std::lock_guard<std::mutex> guard(g_lock);
    for (const auto& entry : g_pipe_servers)
      if (entry.second == address.sun_path) return ERROR_ACCESS_DENIED_;
  }
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return map_errno(errno);
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    int error = errno;
    // Another process's server answers; the entry of one that is gone is taken over.
    if (error == EADDRINUSE && !server_alive(&address)) {
      ::unlink(address.sun_path);
      error = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
    }
    if (error != 0) {
      ::close(s);
      return error == EADDRINUSE ? ERROR_ACCESS_DENIED_ : map_errno(error);
    }
  }
  if (::listen(s, SOMAXCONN) != 0) {
    int error = map_errno(errno);
    ::unlink(address.sun_path);
    ::close(s);
    return error;
  }
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_pipe_servers[s] = address.sun_path;
  }
  *handle = s;
  return 0;
}

int create_pipe_instance(int server, int* handle) {
  if (!handle) return ERROR_INVALID_PARAMETER_;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_pipe_servers.find(server) == g_pipe_servers.end()) return ERROR_INVALID_HANDLE_;
  }
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return map_errno(errno);
  *handle = s;
  return 0;
}

int open_pipe(const char* name, int* handle) {
  if (!handle) return ERROR_INVALID_PARAMETER_;
  sockaddr_un address;
  int r = make_pipe_address(name, &address);
  if (r != 0) return r;
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return map_errno(errno);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    int error = errno;
    ::close(s);
    if (error == EAGAIN) return ERROR_PIPE_BUSY_;
    if (error == ENOENT || error == ECONNREFUSED) return ERROR_FILE_NOT_FOUND_;
    return error == EACCES ? ERROR_ACCESS_DENIED_ : map_errno(error);
  }
  set_blocking(s, true);
  *handle = s;
  return 0;
}

namespace test {

void set_connect_ex_missing(bool missing) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_connect_missing = missing;
}

void fail_receives(int count, int error) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_fail_receives = count;
  g_fail_error = error;
}

void hold_sends(bool on) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_hold_sends = on;
  if (on) return;
  for (HandleState* s : g_table)
    if (s && s->writeHead) run(s);
}

int associated_count(Port* port) {
  std::lock_guard<std::mutex> guard(g_lock);
  return port ? port->handles : 0;
}

int outstanding(int handle) {
  std::lock_guard<std::mutex> guard(g_lock);
  HandleState* s = lookup(handle);
  return s ? s->outstanding + s->elsewhere : 0;
}

}  // namespace test

}  // namespace iocp
}  // namespace plat
