/*
 * Gives the POSIX socket calls Winsock manners: a wrapper that fails turns errno into a Winsock
 * number, keeps it for the calling thread and answers -1. Nearly all failures pass through fail,
 * which has to run before another call can change errno. The one mutable state that threads share
 * is the locked set of descriptors with a connect under way. connect adds to it, closesocket
 * removes from it, and select reads it to tell a failed connect from an error on a connected
 * socket, then clears the entry.
 */
#include "plat_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <mutex>
#include <unordered_set>

namespace plat {

namespace {

thread_local int t_last_error = 0;

struct ErrnoRow {
  int error;
  int wsa;
};

// Searched from the top and the first match wins, so two names for one errno value do no harm.
// EPIPE shares the number of ECONNRESET: both read as 10054.
static const ErrnoRow kErrnoTable[] = {
    {EAGAIN, WSAEWOULDBLOCK_},
    {EWOULDBLOCK, WSAEWOULDBLOCK_},
    {EINPROGRESS, WSAEWOULDBLOCK_},
    {EINTR, WSAEINTR_},
    {EALREADY, WSAEALREADY_},
    {ENOTSOCK, WSAENOTSOCK_},
    {EMSGSIZE, WSAEMSGSIZE_},
    {EADDRINUSE, WSAEADDRINUSE_},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL_},
    {ENETDOWN, WSAENETDOWN_},
    {ENETUNREACH, WSAENETUNREACH_},
    {ENETRESET, WSAENETRESET_},
    {ECONNABORTED, WSAECONNABORTED_},
    {ECONNRESET, WSAECONNRESET_},
    {EPIPE, WSAECONNRESET_},
    {ENOBUFS, WSAENOBUFS_},
    {EISCONN, WSAEISCONN_},
    {ENOTCONN, WSAENOTCONN_},
    {ESHUTDOWN, WSAESHUTDOWN_},
    {ETIMEDOUT, WSAETIMEDOUT_},
    {ECONNREFUSED, WSAECONNREFUSED_},
    {EHOSTDOWN, WSAEHOSTDOWN_},
    {EHOSTUNREACH, WSAEHOSTUNREACH_},
};

// Outside the Winsock range, so that no errno reads as one of its numbers.
const int kOtherBase = 100000;

// The kernel's limit of one gathered write (UIO_MAXIOV).
const uint32_t kMaxVector = 1024;

// A template so that the int and the ssize_t wrappers can return their own failure value in one
// expression.
template <class T>
T fail(T value) {
  wsa_capture_errno();
  return value;
}

// Sockets with a non-blocking connect under way: only their errors are exceptions.
std::mutex g_connecting_lock;
// Keyed by descriptor number, which the system hands out again after a close, so an entry must not
// outlive its socket.
std::unordered_set<int> g_connecting;

}  // namespace

// Adding twice or removing an absent socket changes nothing, so closesocket can call it for any
// socket.
void connect_started(int s, bool on) {
  std::lock_guard<std::mutex> guard(g_connecting_lock);
  if (on)
    g_connecting.insert(s);
  else
    g_connecting.erase(s);
}

bool connect_pending(int s) {
  std::lock_guard<std::mutex> guard(g_connecting_lock);
  return g_connecting.count(s) != 0;
}

int wsa_error_from_errno(int error) {
  if (error == 0) return 0;
  for (const ErrnoRow& row : kErrnoTable)
    if (row.error == error) return row.wsa;
  // For example EINVAL, 22 on Linux, becomes 100022.
  return kOtherBase + error;
}

int WSAGetLastError() { return t_last_error; }

void WSASetLastError(int error) { t_last_error = error; }

// Call it straight after the failed call; anything in between may overwrite errno.
int wsa_capture_errno() {
  t_last_error = wsa_error_from_errno(errno);
  return t_last_error;
}

// Reading SO_ERROR also clears it in the kernel, so a second query answers 0 unless a new error
// has come up.
int socket_pending_error(int s) {
  int value = 0;
  socklen_t length = sizeof(value);
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return fail(-1);
  return wsa_error_from_errno(value);
}

int ioctlsocket_fionbio(int s, unsigned long* argument) {
  if (!argument) {
    // No system call has failed here and errno is stale, so the error is stored directly.
    t_last_error = kOtherBase + EFAULT;
    return -1;
  }
  int current = ::fcntl(s, F_GETFL, 0);
  if (current < 0) return fail(-1);
  int wanted = *argument ? (current | O_NONBLOCK) : (current & ~O_NONBLOCK);
  // The second system call is skipped when the socket is already in the wanted mode.
  if (wanted != current && ::fcntl(s, F_SETFL, wanted) < 0) return fail(-1);
  return 0;
}

// Success may still be a partial send on a non-blocking stream: 0 is returned and the caller must
// compare *sent with the total of its buffers.
int WSASend(int s, const WSABUF_ws* buffers, uint32_t count, uint32_t* sent) {
  if (sent) *sent = 0;
  if (count > kMaxVector || (!buffers && count > 0)) {
    t_last_error = kOtherBase + EINVAL;
    return -1;
  }
  // On the stack, without allocation; the count check above keeps the loop inside it.
  iovec vector[kMaxVector];
  for (uint32_t i = 0; i < count; ++i) {
    vector[i].iov_base = buffers[i].buf;
    vector[i].iov_len = buffers[i].len;
  }
  msghdr message = {};
  message.msg_iov = vector;
  message.msg_iovlen = count;
  // sendmsg rather than writev, because it accepts MSG_NOSIGNAL.
  ssize_t n = ::sendmsg(s, &message, MSG_NOSIGNAL);
  if (n < 0) return fail(-1);
  if (sent) *sent = static_cast<uint32_t>(n);
  return 0;
}

ssize_t send(int s, const void* data, size_t length, int flags) {
  ssize_t n = ::send(s, data, length, flags | MSG_NOSIGNAL);
  return n < 0 ? fail(n) : n;
}

// A null address forces the length to 0 whatever addressLength says, which suits a connected
// socket.
ssize_t sendto(int s, const void* data, size_t length, int flags, const void* address, int addressLength) {
  ssize_t n = ::sendto(s, data, length, flags | MSG_NOSIGNAL, static_cast<const sockaddr*>(address),
                       address ? static_cast<socklen_t>(addressLength) : 0);
  return n < 0 ? fail(n) : n;
}

// On a stream, 0 means the peer has closed its side; it is no failure and leaves the last error as
// it was.
ssize_t recv(int s, void* data, size_t length, int flags) {
  ssize_t n = ::recv(s, data, length, flags);
  return n < 0 ? fail(n) : n;
}

ssize_t recvfrom(int s, void* data, size_t length, int flags, void* address, int* addressLength) {
  socklen_t l = addressLength ? static_cast<socklen_t>(*addressLength) : 0;
  ssize_t n = ::recvfrom(s, data, length, flags, static_cast<sockaddr*>(address), addressLength ? &l : nullptr);
  if (n < 0) return fail(n);
  // The caller's length is rewritten only on success; a failure leaves it unchanged.
  if (addressLength) *addressLength = static_cast<int>(l);
  return n;
}

int closesocket(int s) {
  // Before the close: afterwards another thread could receive the same number and start a connect,
  // whose mark would then be erased here.
  connect_started(s, false);
  return ::close(s) == 0 ? 0 : fail(-1);
}

int socket(int family, int type, int protocol) {
  int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return s < 0 ? fail(-1) : s;
}

int connect(int s, const void* address, int length) {
  if (::connect(s, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length)) == 0) return 0;
  // errno is tested first and stored next, since locking and inserting into the set could change
  // it. A connect under way thus answers -1 with last error 10035.
  bool started = errno == EINPROGRESS;
  fail(-1);
  if (started) connect_started(s, true);
  return -1;
}

int bind(int s, const void* address, int length) {
  return ::bind(s, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length)) == 0 ? 0 : fail(-1);
}

int listen(int s, int backlog) { return ::listen(s, backlog) == 0 ? 0 : fail(-1); }

int accept(int s, void* address, int* length) {
  socklen_t l = length ? static_cast<socklen_t>(*length) : 0;
  // accept4 sets close-on-exec in the same step, so a fork and exec in another thread cannot
  // inherit the socket. On Linux the new socket does not take over the listener's non-blocking
  // mode.
  int r = ::accept4(s, static_cast<sockaddr*>(address), length ? &l : nullptr, SOCK_CLOEXEC);
  if (r < 0) return fail(-1);
  if (length) *length = static_cast<int>(l);
  return r;
}

// Here length must not be null, unlike in accept: it is read before the call.
int getsockname(int s, void* address, int* length) {
  socklen_t l = static_cast<socklen_t>(*length);
  if (::getsockname(s, static_cast<sockaddr*>(address), &l) != 0) return fail(-1);
  *length = static_cast<int>(l);
  return 0;
}

int getpeername(int s, void* address, int* length) {
  socklen_t l = static_cast<socklen_t>(*length);
  if (::getpeername(s, static_cast<sockaddr*>(address), &l) != 0) return fail(-1);
  *length = static_cast<int>(l);
  return 0;
}

int setsockopt(int s, int level, int name, const void* value, int length) {
  return ::setsockopt(s, level, name, value, static_cast<socklen_t>(length)) == 0 ? 0 : fail(-1);
}

int getsockopt(int s, int level, int name, void* value, int* length) {
  socklen_t l = static_cast<socklen_t>(*length);
  if (::getsockopt(s, level, name, value, &l) != 0) return fail(-1);
  *length = static_cast<int>(l);
  return 0;
}

// Both descriptors share the status flags, so non-blocking mode set through one holds for the
// other. A connect mark stays with the old number only.
int dup_socket(int s) {
  int r = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
  return r < 0 ? fail(-1) : r;
}

int socket_pair(int pair[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0 ? 0 : fail(-1);
}

}  // namespace plat
