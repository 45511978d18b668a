/*
 * Delivers window messages, timer ticks and socket readiness through per-thread queues built on
 * epoll. PostMessage and the reports made from epoll events push into a queue and write its
 * eventfd; GetMessage takes the first matching message or sleeps, and DispatchMessage calls the
 * window's procedure, then watches a socket again once its messages are handled. Windows, timers
 * and socket entries sit in process-wide tables under g_lock and share ownership of their queue,
 * so it can outlive its thread. Procedures are called with no lock held, so they may call back in
 * here.
 */
#include "plat_msgwin.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plat {
namespace msgwin {

namespace {

// Kinds of the epoll entries of a thread's set; the low 32 bits hold the descriptor.
enum : uint64_t { kWake = 0, kTimer = 1, kSocket = 2 };

// The cast to uint32_t keeps a sign extension out of the kind half. A timer on descriptor 7 gives
// 0x100000007, which GetMessage splits back into 1 and 7.
uint64_t tag(uint64_t kind, int fd) { return (kind << 32) | static_cast<uint32_t>(fd); }

struct ThreadQueue {
  std::mutex lock;  // guards posted
  std::deque<MSG_ws> posted;
  int epfd = -1;
  // An eventfd in the epoll set, written after a push so that a sleeping GetMessage looks at
  // posted again.
  int wake = -1;
  ~ThreadQueue() {
    if (wake >= 0) ::close(wake);
    if (epfd >= 0) ::close(epfd);
  }
};
typedef std::shared_ptr<ThreadQueue> QueueRef;

struct Window {
  WNDPROC_ws procedure;
  QueueRef queue;
};

struct Timer {
  HWND_ws window;
  uintptr_t id;
  int fd;
  bool queued;  // a WM_TIMER of it waits in the queue
  QueueRef queue;
};

struct SocketEntry {
  HWND_ws window;
  uint32_t message;
  long events;
  bool listening;
  bool connecting;  // FD_CONNECT not yet reported
  bool closed;      // FD_CLOSE reported: it comes once
  // True while the one-shot watch is live; a report ends it and arm restores it.
  bool armed;
  int outstanding;  // its messages not yet dispatched
  QueueRef queue;
};

// The process-wide tables, taken before any queue's lock.
std::mutex g_lock;
std::map<std::string, WNDPROC_ws> g_classes;
std::map<HWND_ws, Window> g_windows;
std::vector<Timer> g_timers;
std::map<int, SocketEntry> g_sockets;
// Handles count upwards and are not given back on destroy. 0 is kept out because it means failure
// in CreateWindow and no filter in GetMessage.
HWND_ws g_next_window = 0x100;

thread_local int t_error = 0;
thread_local QueueRef t_queue;

// For functions whose failure value is 0; those that answer -1 set t_error themselves.
int fail(int error) {
  t_error = error;
  return 0;
}

// Built on a thread's first use. t_queue is assigned only after the last step succeeds, so a
// half-made queue is closed by its destructor and the next call starts afresh.
QueueRef this_queue() {
  if (t_queue) return t_queue;
  QueueRef q = std::make_shared<ThreadQueue>();
  q->epfd = epoll_create1(EPOLL_CLOEXEC);
  q->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (q->epfd < 0 || q->wake < 0) return nullptr;
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = tag(kWake, q->wake);
  if (epoll_ctl(q->epfd, EPOLL_CTL_ADD, q->wake, &ev) != 0) return nullptr;
  t_queue = q;
  return q;
}

void wake(ThreadQueue* q) {
  uint64_t one = 1;
  // If the counter were full the write would fail, but the descriptor would then be readable
  // already and the waiter would still wake.
  ssize_t n = ::write(q->wake, &one, sizeof(one));
  (void)n;
}

// Under g_lock.
void push(const QueueRef& q, const MSG_ws& m) {
  {
    std::lock_guard<std::mutex> held(q->lock);
    q->posted.push_back(m);
  }
  wake(q.get());
}

// One-shot, because a socket that stays readable would otherwise report again on each wait and
// flood the queue before its owner has read anything. EPOLLHUP and EPOLLERR arrive without being
// asked for. FD_READ_ with FD_CLOSE_ on a new entry gives EPOLLONESHOT, EPOLLIN and EPOLLRDHUP.
uint32_t epoll_mask(const SocketEntry& e) {
  uint32_t mask = EPOLLONESHOT;
  if (e.events & (FD_READ_ | FD_ACCEPT_)) mask |= EPOLLIN;
  if ((e.events & FD_CLOSE_) && !e.closed) mask |= EPOLLRDHUP;
  if ((e.events & FD_WRITE_) || ((e.events & FD_CONNECT_) && e.connecting)) mask |= EPOLLOUT;
  return mask;
}

// Under g_lock: watches the socket (again) in its queue's set.
int arm(int socket, SocketEntry* e) {
  epoll_event ev = {};
  ev.events = epoll_mask(*e);
  ev.data.u64 = tag(kSocket, socket);
  // A fired one-shot entry stays in the set, so modifying is tried first; ENOENT means the socket
  // was not added yet.
  if (epoll_ctl(e->queue->epfd, EPOLL_CTL_MOD, socket, &ev) != 0) {
    if (errno != ENOENT || epoll_ctl(e->queue->epfd, EPOLL_CTL_ADD, socket, &ev) != 0) return errno;
  }
  e->armed = true;
  return 0;
}

intptr_t select_param(long event) { return static_cast<intptr_t>(event); }

// Under g_lock: the messages of one readiness report of the socket. The error half of
// the event word stays 0: reading the socket's pending error would clear it, and the
// socket's owner reads it when it handles the event.
void report_socket(int socket, uint32_t ready) {
  auto found = g_sockets.find(socket);
  // The registration may have been cancelled between epoll_wait and taking g_lock, so a missing
  // entry is normal.
  if (found == g_sockets.end()) return;
  SocketEntry& e = found->second;
  e.armed = false;
  std::vector<intptr_t> params;
  bool failed = (ready & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  // Writability or an error settles a pending connect, and FD_CONNECT_ is then the only message of
  // this report. Other readiness shows up after the socket is armed again.
  if (e.connecting && (e.events & FD_CONNECT_) && (ready & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    e.connecting = false;
    params.push_back(select_param(FD_CONNECT_));
  } else {
    if (e.listening) {
      if (ready & EPOLLIN) {
        if (e.events & FD_ACCEPT_)
          params.push_back(select_param(FD_ACCEPT_));
        else if (e.events & FD_READ_)
          params.push_back(select_param(FD_READ_));
      }
    } else if (ready & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      int unread = 0;
      if (ioctl(socket, FIONREAD, &unread) != 0) unread = 0;
      // Data still unread is FD_READ; the close follows once it is read.
      bool closed = failed && unread == 0;
      // Example: the peer closes with 10 bytes unread, so failed is true but closed is false and
      // FD_READ_ goes out. Once those bytes are read, the next report finds unread 0 and sends
      // FD_CLOSE_.
      if (closed && (e.events & FD_CLOSE_) && !e.closed) {
        e.closed = true;
        params.push_back(select_param(FD_CLOSE_));
      } else if (((ready & EPOLLIN) || closed) && (e.events & FD_READ_)) {
        params.push_back(select_param(FD_READ_));
      }
    }
    if ((ready & EPOLLOUT) && (e.events & FD_WRITE_)) params.push_back(select_param(FD_WRITE_));
  }
  for (intptr_t p : params) {
    MSG_ws m = {e.window, e.message, static_cast<uintptr_t>(socket), p};
    // One report can queue two messages, such as FD_READ_ and FD_WRITE_; the count lets
    // DispatchMessage wait for both before arming.
    ++e.outstanding;
    push(e.queue, m);
  }
}

// Under g_lock.
void report_timer(int fd) {
  // The read clears the timer's readiness; left unread, the descriptor would make epoll_wait
  // return at once again and again. The number of expirations is dropped.
  uint64_t expirations = 0;
  ssize_t n = ::read(fd, &expirations, sizeof(expirations));
  (void)n;
  for (Timer& t : g_timers) {
    // Ticks merge: three expirations while one WM_TIMER_ waits still give one message.
    if (t.fd != fd || t.queued) continue;
    t.queued = true;
    MSG_ws m = {t.window, WM_TIMER_, t.id, 0};
    push(t.queue, m);
  }
}

// A filtered wait leaves WM_QUIT_ in the queue for a wait with window 0.
bool takes(const MSG_ws& m, HWND_ws window) { return window == 0 || (m.hwnd == window && m.message != WM_QUIT_); }

// Under g_lock.
void close_timer(std::vector<Timer>::iterator t) {
  // Taken out of the set while the descriptor is still open, since its number can be reused after
  // the close.
  epoll_ctl(t->queue->epfd, EPOLL_CTL_DEL, t->fd, nullptr);
  ::close(t->fd);
  g_timers.erase(t);
}

}  // namespace

int GetLastError() { return t_error; }

int RegisterClass(const char* className, WNDPROC_ws procedure) {
  if (!className || !procedure) return fail(ERROR_INVALID_PARAMETER_);
  std::lock_guard<std::mutex> held(g_lock);
  if (!g_classes.emplace(className, procedure).second) return fail(ERROR_CLASS_ALREADY_EXISTS_);
  return 1;
}

HWND_ws CreateWindow(const char* className, const char*) {
  if (!className) return fail(ERROR_INVALID_PARAMETER_);
  QueueRef q = this_queue();
  if (!q) return fail(ERROR_NOT_ENOUGH_MEMORY_);
  std::lock_guard<std::mutex> held(g_lock);
  auto found = g_classes.find(className);
  if (found == g_classes.end()) return fail(ERROR_CANNOT_FIND_WND_CLASS_);
  HWND_ws window = g_next_window++;
  g_windows[window] = Window{found->second, q};
  return window;
}

int DestroyWindow(HWND_ws window) {
  WNDPROC_ws procedure = nullptr;
  {
    std::lock_guard<std::mutex> held(g_lock);
    auto found = g_windows.find(window);
    if (found == g_windows.end()) return fail(ERROR_INVALID_WINDOW_HANDLE_);
    procedure = found->second.procedure;
  }
  // Sent while the window is still registered and with g_lock released, so the procedure can use
  // the handle in calls that take the lock, such as KillTimer.
  procedure(window, WM_DESTROY_, 0, 0);
  std::lock_guard<std::mutex> held(g_lock);
  // Looked up again because the window may have been destroyed while the lock was free; that
  // counts as success.
  auto found = g_windows.find(window);
  if (found == g_windows.end()) return 1;
  QueueRef q = found->second.queue;
  g_windows.erase(found);
  for (auto t = g_timers.begin(); t != g_timers.end();) {
    if (t->window != window) {
      ++t;
      continue;
    }
    close_timer(t);
    // The erase in close_timer invalidates t, so the scan starts over on a vector that is one
    // shorter.
    t = g_timers.begin();
  }
  for (auto s = g_sockets.begin(); s != g_sockets.end();) {
    if (s->second.window != window) {
      ++s;
      continue;
    }
    epoll_ctl(s->second.queue->epfd, EPOLL_CTL_DEL, s->first, nullptr);
    s = g_sockets.erase(s);
  }
  // Messages still waiting for the window go as well, so GetMessage does not hand out the dead
  // handle from this queue.
  std::lock_guard<std::mutex> queued(q->lock);
  for (auto m = q->posted.begin(); m != q->posted.end();)
    m = (m->hwnd == window) ? q->posted.erase(m) : m + 1;
  return 1;
}

int PostMessage(HWND_ws window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::lock_guard<std::mutex> held(g_lock);
  auto found = g_windows.find(window);
  if (found == g_windows.end()) return fail(ERROR_INVALID_WINDOW_HANDLE_);
  push(found->second.queue, MSG_ws{window, message, wParam, lParam});
  return 1;
}

void PostQuitMessage(int code) {
  QueueRef q = this_queue();
  if (!q) return;
  std::lock_guard<std::mutex> held(g_lock);
  // Window 0 ties the quit to the calling thread, so destroying a window does not discard it.
  push(q, MSG_ws{0, WM_QUIT_, static_cast<uintptr_t>(code), 0});
}

// Returns 1 for a message, 0 for WM_QUIT_ and -1 on error. Each round scans the queue from the
// oldest message, and only when nothing fits does it sleep, turn the epoll events into messages
// and scan again.
int GetMessage(MSG_ws* message, HWND_ws window) {
  QueueRef q;
  if (window != 0) {
    // A wait for one window takes its messages from the queue that holds them, on
    // whatever thread waits: a library may be started on one thread and polled on another.
    std::lock_guard<std::mutex> held(g_lock);
    auto found = g_windows.find(window);
    if (found != g_windows.end()) q = found->second.queue;
  }
  if (!q) q = this_queue();
  if (!q || !message) {
    t_error = ERROR_INVALID_PARAMETER_;
    return -1;
  }
  for (;;) {
    {
      // g_lock covers the timer flags changed below; the order of the two locks matches push and
      // must stay so to avoid deadlock.
      std::lock_guard<std::mutex> held(g_lock);
      std::lock_guard<std::mutex> queued(q->lock);
      for (auto m = q->posted.begin(); m != q->posted.end(); ++m) {
        if (!takes(*m, window)) continue;
        *message = *m;
        q->posted.erase(m);
        // The tick has left the queue, so the next expiration may post another.
        if (message->message == WM_TIMER_) {
          for (Timer& t : g_timers)
            if (t.window == message->hwnd && t.id == message->wParam) t.queued = false;
        }
        return message->message == WM_QUIT_ ? 0 : 1;
      }
    }
    epoll_event events[32];
    // Sleeps with neither lock held; otherwise no other thread could push the message that ends
    // the wait.
    int n = epoll_wait(q->epfd, events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      t_error = errno;
      return -1;
    }
    std::lock_guard<std::mutex> held(g_lock);
    for (int i = 0; i < n; ++i) {
      int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
      switch (events[i].data.u64 >> 32) {
        case kWake: {
          uint64_t count = 0;
          // Resets the counter to 0, so several pushes may share one wake-up; the scan at the top
          // of the loop picks up their messages.
          ssize_t r = ::read(fd, &count, sizeof(count));
          (void)r;
          break;
        }
        case kTimer:
          report_timer(fd);
          break;
        default:
          report_socket(fd, events[i].events);
          break;
      }
    }
  }
}

intptr_t DispatchMessage(const MSG_ws* message) {
  if (!message) return 0;
  WNDPROC_ws procedure = nullptr;
  {
    std::lock_guard<std::mutex> held(g_lock);
    auto found = g_windows.find(message->hwnd);
    if (found != g_windows.end()) procedure = found->second.procedure;
  }
  intptr_t answer = procedure ? procedure(message->hwnd, message->message, message->wParam, message->lParam) : 0;
  std::lock_guard<std::mutex> held(g_lock);
  auto s = g_sockets.find(static_cast<int>(message->wParam));
  // wParam is a descriptor only in socket messages, so the window and message number must match
  // too before the message is counted against the entry.
  if (s != g_sockets.end() && s->second.window == message->hwnd && s->second.message == message->message) {
    SocketEntry& e = s->second;
    // The count can be 0 already when the socket was cancelled and registered anew while an older
    // message was waiting.
    if (e.outstanding > 0) --e.outstanding;
    // Armed only after the procedure has run, so data it has just read is not reported a second
    // time.
    if (e.outstanding == 0 && !e.armed) arm(s->first, &e);
  }
  return answer;
}

intptr_t DefWindowProc(HWND_ws, uint32_t, uintptr_t, intptr_t) { return 0; }

// A window and id pair that already exists keeps its descriptor and just gets the new period.
uintptr_t SetTimer(HWND_ws window, uintptr_t id, uint32_t periodMs) {
  std::lock_guard<std::mutex> held(g_lock);
  auto found = g_windows.find(window);
  if (found == g_windows.end()) return fail(ERROR_INVALID_WINDOW_HANDLE_);
  Timer* timer = nullptr;
  for (Timer& t : g_timers)
    if (t.window == window && t.id == id) timer = &t;
  if (!timer) {
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return fail(errno);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = tag(kTimer, fd);
    if (epoll_ctl(found->second.queue->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      int error = errno;
      ::close(fd);
      return fail(error);
    }
    g_timers.push_back(Timer{window, id, fd, false, found->second.queue});
    // Taken after push_back, which may move the elements.
    timer = &g_timers.back();
  }
  // A zero it_value would disarm a timerfd, so 0 becomes 1 ms.
  if (periodMs == 0) periodMs = 1;
  itimerspec spec = {};
  // 1500 ms becomes 1 s and 500000000 ns, which keeps tv_nsec below one second. The first tick
  // comes one full period from now.
  spec.it_interval.tv_sec = periodMs / 1000;
  spec.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000L;
  spec.it_value = spec.it_interval;
  timerfd_settime(timer->fd, 0, &spec, nullptr);
  return id;
}

// Returns 0 when there is no such timer. A WM_TIMER_ already queued is left there.
int KillTimer(HWND_ws window, uintptr_t id) {
  std::lock_guard<std::mutex> held(g_lock);
  for (auto t = g_timers.begin(); t != g_timers.end(); ++t) {
    if (t->window != window || t->id != id) continue;
    close_timer(t);
    return 1;
  }
  return 0;
}

int WSAAsyncSelect(int socket, HWND_ws window, uint32_t message, long events) {
  if (socket < 0) {
    t_error = ERROR_INVALID_PARAMETER_;
    return -1;
  }
  std::lock_guard<std::mutex> held(g_lock);
  auto found = g_windows.find(window);
  if (found == g_windows.end()) {
    // Cancelling for a window that is gone still ends the registration.
    auto s = g_sockets.find(socket);
    if (events == 0 && s != g_sockets.end()) {
      epoll_ctl(s->second.queue->epfd, EPOLL_CTL_DEL, socket, nullptr);
      g_sockets.erase(s);
      return 0;
    }
    t_error = ERROR_INVALID_WINDOW_HANDLE_;
    return -1;
  }
  auto s = g_sockets.find(socket);
  if (events == 0) {
    if (s != g_sockets.end()) {
      epoll_ctl(s->second.queue->epfd, EPOLL_CTL_DEL, socket, nullptr);
      g_sockets.erase(s);
    }
    return 0;
  }
  // The new window belongs to another queue and so to another epoll set; the old watch is removed
  // there before a fresh entry is made.
  if (s != g_sockets.end() && s->second.queue != found->second.queue) {
    epoll_ctl(s->second.queue->epfd, EPOLL_CTL_DEL, socket, nullptr);
    g_sockets.erase(s);
    s = g_sockets.end();
  }
  if (s == g_sockets.end()) {
    SocketEntry e = {};
    int listening = 0;
    socklen_t length = sizeof(listening);
    if (getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0) listening = 0;
    e.listening = listening != 0;
    sockaddr_storage peer;
    socklen_t peerLength = sizeof(peer);
    // A socket that does not listen and has no peer is taken as still connecting. This is judged
    // when the entry is made, not on later calls that reuse it.
    e.connecting = !e.listening && getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0;
    e.queue = found->second.queue;
    s = g_sockets.emplace(socket, e).first;
  }
  SocketEntry& e = s->second;
  // A repeated call replaces these three but keeps closed and outstanding, so FD_CLOSE_ is not
  // sent twice for one entry.
  e.window = window;
  e.message = message;
  e.events = events;
  if (!(events & FD_CONNECT_)) e.connecting = false;
  int error = arm(socket, &e);
  // An entry that epoll refused is dropped, since no report could ever come for it.
  if (error != 0) {
    g_sockets.erase(s);
    t_error = error;
    return -1;
  }
  return 0;
}

}  // namespace msgwin
}  // namespace plat
