// Winsock-style socket calls over the POSIX ones: the last socket error in Winsock
// numbers, non-blocking mode, the gathered send, sends that never raise SIGPIPE.
// Thread-safe; the last error is per thread, like errno.
#pragma once
#include <sys/types.h>

#include <cstdint>

namespace plat {

// Winsock error numbers the connection library tests.
enum {
  WSAEINTR_ = 10004,
  WSAEWOULDBLOCK_ = 10035,
  WSAEALREADY_ = 10037,
  WSAENOTSOCK_ = 10038,
  WSAEMSGSIZE_ = 10040,
  WSAEADDRINUSE_ = 10048,
  WSAEADDRNOTAVAIL_ = 10049,
  WSAENETDOWN_ = 10050,
  WSAENETUNREACH_ = 10051,
  WSAENETRESET_ = 10052,
  WSAECONNABORTED_ = 10053,
  WSAECONNRESET_ = 10054,
  WSAENOBUFS_ = 10055,
  WSAEISCONN_ = 10056,
  WSAENOTCONN_ = 10057,
  WSAESHUTDOWN_ = 10058,
  WSAETIMEDOUT_ = 10060,
  WSAECONNREFUSED_ = 10061,
  WSAEHOSTDOWN_ = 10064,
  WSAEHOSTUNREACH_ = 10065,
};

// errno to its Winsock number; a connect's EINPROGRESS counts as would-block. Other
// values are kept clear of the Winsock range (errno + 100000).
int wsa_error_from_errno(int error);
// The last socket error of this thread, in Winsock numbers.
int WSAGetLastError();
void WSASetLastError(int error);
// Stores errno's Winsock number as the last error; answers it.
int wsa_capture_errno();

// The socket's pending error (SO_ERROR) in Winsock numbers, 0 when none; -1 when the
// query fails (last error set).
int socket_pending_error(int socket);

struct WSABUF_ws {
  uint32_t len;
  char* buf;
};

// FIONBIO: *argument non-zero makes the socket non-blocking. 0 or -1.
int ioctlsocket_fionbio(int socket, unsigned long* argument);
// One sendmsg of the buffers (at most 1024); 0 with the count written, or -1.
int WSASend(int socket, const WSABUF_ws* buffers, uint32_t count, uint32_t* sent);
// send/sendto with MSG_NOSIGNAL; the count or -1 (last error set).
ssize_t send(int socket, const void* data, size_t length, int flags);
ssize_t sendto(int socket, const void* data, size_t length, int flags, const void* address, int addressLength);
ssize_t recv(int socket, void* data, size_t length, int flags);
ssize_t recvfrom(int socket, void* data, size_t length, int flags, void* address, int* addressLength);
// Also forgets a connect under way on the socket.
int closesocket(int socket);
// A non-blocking connect under way (set by connect, cleared by select once the socket
// reported writable or failed, and by closesocket).
void connect_started(int socket, bool on);
bool connect_pending(int socket);
// A socket of the family, type and protocol; IPV6_V6ONLY is cleared by the callers.
int socket(int family, int type, int protocol);
int connect(int socket, const void* address, int length);
int bind(int socket, const void* address, int length);
int listen(int socket, int backlog);
int accept(int socket, void* address, int* length);
int getsockname(int socket, void* address, int* length);
int getpeername(int socket, void* address, int* length);
int setsockopt(int socket, int level, int name, const void* value, int length);
int getsockopt(int socket, int level, int name, void* value, int* length);
// The same socket under a second descriptor of this process, or -1.
int dup_socket(int socket);
// A connected AF_UNIX stream pair; 0 or -1.
int socket_pair(int pair[2]);

}  // namespace plat
