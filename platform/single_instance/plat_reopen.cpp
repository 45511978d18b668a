/*
 * Lets a second start ask the running frame to re-open and wait until it has, using datagrams
 * between processes of one user. The listener binds a socket named after its pid, and a receiving
 * thread polls it together with an eventfd that tells it to stop. An accepted request goes to the
 * callback with a function that sends one byte back to the sender's address. The sender polls for
 * that byte until its deadline. Stopping joins the thread before closing the socket, then marks it
 * closed for late answers.
 */
#include "plat_single_instance.h"

#include "plat_instance_log.h"
#include "platform/os/plat_runtime_folder.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace plat {

namespace {

// Three 32-bit little-endian values in order: message, param1 and param2.
constexpr size_t kRequestSize = 12;

// The listening socket, shared with the handled() functions that answer through it after
// the receiving thread has moved on (or the listener has stopped: fd is then -1).
struct ListenSocket {
  std::mutex lock;
  int fd = -1;
};

// The receiving thread works on this through a raw pointer, so the object must outlive the thread;
// reopen_stop joins before it lets go of it.
struct Listener {
  std::shared_ptr<ListenSocket> socket;
  std::string path;
  int wake = -1;
  std::thread thread;
  ReopenCallback callback;
};

std::mutex g_listener_lock;
std::unique_ptr<Listener> g_listener;

// Listener and sender build the same name from the pid alone, so both must get the same runtime
// folder.
bool frame_address(uint32_t pid, sockaddr_un* address, std::string* why) {
  std::string folder = runtime_folder(why);
  if (folder.empty()) return false;
  std::string path = folder + "/frame." + std::to_string(pid) + ".sock";
  // Equal length is refused too, because the terminating null is copied along: a sun_path of 108
  // bytes holds at most 107 characters.
  if (path.size() >= sizeof(address->sun_path)) {
    *why = path + ": path too long for a socket";
    return false;
  }
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The top byte is made unsigned before its shift, since a value of 0x80 or more shifted by 24 does
// not fit an int. The bytes 0F 05 00 00 give 0x50F.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void receive_one(Listener* listener) {
  // Read without the socket's lock, because reopen_stop changes fd only after it has joined this
  // thread.
  int fd = listener->socket->fd;
  // One byte larger than a request, so that a longer datagram shows up as a wrong length (13 or
  // more) instead of passing as 12.
  uint8_t data[kRequestSize + 1];
  iovec iov = {data, sizeof(data)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  sockaddr_un from = {};
  msghdr msg = {};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  // Must not block: a thread waiting here would not notice the wake descriptor.
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return;
  const ucred* cred = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred)))
      cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
  // Only this user's processes may raise the frame; the folder keeps others out, and the
  // kernel's credentials catch whoever got a socket in before changing its user.
  if (!cred || cred->uid != ::getuid()) {
    instance_log(2, "re-open request from uid %d ignored", cred ? static_cast<int>(cred->uid) : -1);
    return;
  }
  if (n != static_cast<ssize_t>(kRequestSize) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    instance_log(2, "re-open request of %zd bytes from pid %d ignored", n, static_cast<int>(cred->pid));
    return;
  }
  ReopenRequest request;
  request.message = get32(data);
  request.param1 = get32(data + 4);
  request.param2 = get32(data + 8);
  request.sender_pid = cred->pid;
  instance_log(4, "re-open request 0x%X from pid %d", request.message, static_cast<int>(cred->pid));
  std::shared_ptr<ListenSocket> socket = listener->socket;
  socklen_t from_length = msg.msg_namelen;
  // Shared by the copies of handled, so that calling several of them, or one repeatedly, sends a
  // single answer.
  auto answered = std::make_shared<std::once_flag>();
  // Captures by value because it may run after this function has returned and the Listener is
  // gone. The socket's lock keeps reopen_stop from closing the descriptor during the send, and the
  // -1 it leaves keeps a late call from writing to a descriptor number that has since been reused.
  ReopenHandled handled = [socket, from, from_length, answered]() {
    std::call_once(*answered, [&]() {
      std::lock_guard<std::mutex> guard(socket->lock);
      // An unnamed sender cannot be answered; it times out instead.
      if (socket->fd < 0 || from_length <= sizeof(sa_family_t)) return;
      const uint8_t answer = 1;
      ::sendto(socket->fd, &answer, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
               from_length);
    });
  };
  if (listener->callback) listener->callback(request, handled);
}

void receive_loop(Listener* listener) {
  pollfd fds[2] = {{listener->socket->fd, POLLIN, 0}, {listener->wake, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The stop signal is tested before the socket, so a stop takes effect even while more requests
    // are waiting.
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (fds[0].revents & POLLIN) receive_one(listener);
  }
}

}  // namespace

bool reopen_listen(ReopenCallback callback, std::string* reason) {
  std::lock_guard<std::mutex> guard(g_listener_lock);
  std::string why;
  sockaddr_un address;
  int s = -1;
  if (g_listener) {
    why = "already listening";
  } else if (frame_address(static_cast<uint32_t>(::getpid()), &address, &why)) {
    s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Credentials are asked for before the bind gives the socket a name, so no request can arrive
    // without them and be dropped for that reason.
    if (s < 0 || ::setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
      why = std::string("socket: ") + ::strerror(errno);
    } else if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      int error = errno;
      struct stat st;
      // The name carries our pid, so a socket already there is a dead process's: nobody
      // answers at it. Anything else at the name is left alone.
      if (error == EADDRINUSE && ::lstat(address.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Connecting to a socket file whose socket is gone gives ECONNREFUSED, and that result
        // alone leads to the unlink and second bind. Otherwise error keeps EADDRINUSE and the
        // listener is not started.
        bool refused = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 &&
                       errno == ECONNREFUSED;
        if (probe >= 0) ::close(probe);
        if (refused && ::unlink(address.sun_path) == 0)
          error = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
      }
      if (error != 0) why = std::string(address.sun_path) + ": " + ::strerror(error);
      else why.clear();
    }
    if (!why.empty() && s >= 0) {
      ::close(s);
      s = -1;
    }
  }
  // From here s alone tells the outcome: it is -1 on each failed path, the one for a listener
  // already running included.
  if (s < 0) {
    instance_log(1, "re-open listener: %s", why.c_str());
    if (reason) *reason = why;
    return false;
  }
  auto listener = std::make_unique<Listener>();
  listener->socket = std::make_shared<ListenSocket>();
  listener->socket->fd = s;
  listener->path = address.sun_path;
  listener->callback = std::move(callback);
  listener->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listener->wake < 0) {
    why = std::string("eventfd: ") + ::strerror(errno);
    ::unlink(address.sun_path);
    ::close(s);
    instance_log(1, "re-open listener: %s", why.c_str());
    if (reason) *reason = why;
    return false;
  }
  // The pointer stays valid when the unique_ptr moves into g_listener. The fields the thread reads
  // are set before it starts.
  Listener* raw = listener.get();
  listener->thread = std::thread([raw]() { receive_loop(raw); });
  g_listener = std::move(listener);
  instance_log(4, "re-open listener on %s", address.sun_path);
  return true;
}

void reopen_stop() {
  std::unique_ptr<Listener> listener;
  {
    std::lock_guard<std::mutex> guard(g_listener_lock);
    if (!g_listener) return;
    // A thread cannot join itself, so a call from the callback changes nothing and listening goes
    // on.
    if (g_listener->thread.get_id() == std::this_thread::get_id()) {
      instance_log(1, "reopen_stop called from the re-open callback: ignored");
      return;
    }
    // Taken out under the lock but joined outside it: a callback that calls reopen_listen or
    // reopen_stop in the meantime needs this lock, and the join would otherwise wait for it
    // forever.
    listener = std::move(g_listener);
  }
  uint64_t one = 1;
  if (::write(listener->wake, &one, sizeof(one)) < 0) {
    // An eventfd write fails only on overflow, which leaves it readable anyway.
  }
  listener->thread.join();
  {
    std::lock_guard<std::mutex> guard(listener->socket->lock);
    ::unlink(listener->path.c_str());
    ::close(listener->socket->fd);
    listener->socket->fd = -1;
  }
  ::close(listener->wake);
}

bool reopen_send(uint32_t pid, uint32_t message, int timeout_ms) {
  std::string why;
  sockaddr_un address;
  if (!frame_address(pid, &address, &why)) {
    instance_log(2, "re-open request: %s", why.c_str());
    return false;
  }
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // An address of our own (autobind) for the answer; connecting also makes the socket
  // take datagrams from the frame's socket only.
  sockaddr_un own = {};
  own.sun_family = AF_UNIX;
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&own), sizeof(sa_family_t)) == 0 &&
            ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (ok) {
    // Just the message is filled in below; both parameters stay 0.
    uint8_t data[kRequestSize] = {};
    put32(data, message);
    // If the frame's queue is full, MSG_DONTWAIT makes the send fail at once, where a blocking
    // send could wait beyond timeout_ms.
    ok = ::send(s, data, sizeof(data), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(data));
  }
  if (!ok) {
    instance_log(3, "re-open request to pid %u: %s", pid, ::strerror(errno));
    ::close(s);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
  bool answered = false;
  for (;;) {
    // Worked out anew each round, so interruptions do not lengthen the wait. The cast cuts towards
    // zero: 0.4 ms past the deadline gives 0, not -1, so even a timeout_ms of 0 normally gets one
    // look at the socket.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) break;
    pollfd p = {s, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    uint8_t answer = 0;
    ssize_t n = ::recv(s, &answer, 1, MSG_DONTWAIT);
    // The arrival of a byte is the answer; its value is not examined.
    if (n == 1) {
      answered = true;
      break;
    }
    // ECONNREFUSED: the frame's socket closed while we waited.
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  ::close(s);
  if (!answered) instance_log(2, "re-open request to pid %u: no answer", pid);
  return answered;
}

}  // namespace plat
