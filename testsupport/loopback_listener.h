// A TCP listener of a test on a free 127.0.0.1 port, non-blocking, for peers of the test's
// own that the code under test connects to (a controller, a server).
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sp_test {

// The listening socket (the caller closes it) with its port in *port; -1 on failure.
inline int open_loopback_listener(int* port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  fcntl(s, F_SETFL, O_NONBLOCK);
  return s;
}

}  // namespace sp_test
